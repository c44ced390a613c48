#pragma once

// The section rules of recipe validation, private to package recipe (its
// tests use them directly). Recipe::Validate applies them in its fixed order;
// each returns the first rule broken and changes nothing.

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "internal/platform/platform.hpp"
#include "internal/recipe/recipe.hpp"

namespace qob::recipe {

// Steps, vars, per-platform tables, attestations, site and theme blocks.
base::Error validateSteps(const Recipe& r);
base::Error validateVars(const Recipe& r);
// label names the table in messages ("platform_env", "build step 0:
// platform_env", "var \"V\": platform_env"); the keys must match r's declared
// platforms, when it declares any.
base::Error validatePlatformEnv(const Recipe& r, std::string_view label, const PlatformEnv& table);
base::Error validateAttestations(const Recipe& r);
base::Error validateSite(const Recipe& r);
base::Error validateTheme(const Recipe& r);
// key (os, os/arch or os/arch/variant, by its number of "/") equals the
// same form of p, exactly.
bool platformKeyMatches(std::string_view key, const platform::Platform& p);

// The image rules: all of them for type image; the other types must leave
// the image keys empty.
base::Error validateImage(const Recipe& r);
base::Error validateNotImage(const Recipe& r);
base::Error validateImageSteps(const Recipe& r);
base::Error validateInput(const StepInput& in, std::string_view label);
bool validInputName(std::string_view name);
base::Error validateExpose(std::string_view value);
// The tag of a reference whose registry may be left out ("" with a
// digest, without a tag, or when it does not parse); a registry port is no
// tag.
std::string refTag(std::string_view ref);
// Whether ref names a tag or a digest; the reader's error when it does not
// parse.
base::Result<bool> hasTagOrDigest(std::string_view ref);

}  // namespace qob::recipe
