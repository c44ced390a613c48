#pragma once

// The services layer of image builds: the definitions of the service runner
// brimo for the services an image recipe names, rendered with the same
// renderer as a host's setup but with Linux system-scope paths, and a
// runner configuration that includes them. Nothing of a package runs at
// build time. The builder's operations are in builder.hpp; these are the
// free functions behind them. Pure functions.

#include <map>
#include <string>
#include <vector>

#include "core/application.hpp"
#include "core/base/error.hpp"
#include "core/paths/resolver.hpp"
#include "internal/manifest/manifest.hpp"

namespace qob::image {

// One declaration of a service: the declaring package and its operation.
struct serviceOp {
  const manifest::Manifest* m = nullptr;
  const manifest::Operation* op = nullptr;
};

// The text of the "no package declares it" message: "the packages declare
// no service", or "declared: " and the declared names, sorted, joined by
// ", ".
std::string availableServices(const std::map<std::string, std::vector<serviceOp>>& declared);

// One system directory (configuration or data) of an application on Linux,
// whatever the building host: the directory resolver in system scope for
// "linux" with an empty environment. The resolver's name check is returned
// unchanged; a relative answer is "unexpected system directory %q for %s".
base::Result<std::string> systemDir(const std::string& app, core::ApplicationKind kind,
                                    core::paths::PathKind dir);

}  // namespace qob::image
