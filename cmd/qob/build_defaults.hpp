#pragma once

// What the build command shares with publishing: where the recipe and the
// build output are when the user names neither.

#include <string>

#include "core/base/error.hpp"
#include "internal/platform/platform.hpp"

namespace qob::cmd::qob {

// "Duzerazuvi" when it exists in the working directory, else "qob.json";
// else the error "no Duzerazuvi or qob.json found; run qob init first".
base::Result<std::string> defaultRecipePath();

// dist/<name with "/" as "-">-<version>, relative to the working directory.
std::string defaultBuildOutputDir(const std::string& name, const std::string& version);

// The platform's text form with every "/" as "-" (linux-arm-v7).
std::string variantDirName(const platform::Platform& p);

}  // namespace qob::cmd::qob
