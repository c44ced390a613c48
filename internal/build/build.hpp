#pragma once

// The package builder: turns a validated recipe into one bundle directory
// for one platform — zorvik-package.json beside payload/ — after resolving
// the recipe's vars and running its build steps (steps.hpp). The bundle is
// assembled in a staging directory ".qob-build-<random>" beside the output
// and moved into place by one rename, so a build leaves the complete bundle
// or nothing; the staging directory is removed on every return.
//
// The builder keeps no state, takes no lock and touches no registry or
// store. Builds into different output directories may run concurrently.

#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/hash.hpp"
#include "core/base/root.hpp"
#include "internal/build/options.hpp"
#include "internal/build/steps.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/platform/platform.hpp"
#include "internal/recipe/glob.hpp"
#include "internal/recipe/recipe.hpp"

namespace qob::build {

// Builds r for o.Platform into o.OutputDir and returns the manifest written
// there. The rendered version is validated with the name and type
// (ValidateIdentity) as soon as the vars are resolved, before any step runs
// or any directory is made. File globs never enter the staging directories
// beside the output, the output itself, or earlier bundles near it
// (directories holding a zorvik-package.json beside the output or, inside
// the recipe directory, beside its ancestors, two levels deep). Cancelling
// ctx kills the running program and fails the build with its error. On
// failure the output does not exist and no staging directory is left;
// whatever the steps wrote into the recipe directory stays.
base::Result<manifest::Manifest> Build(const base::Context& ctx, const recipe::Recipe& r,
                                       const Options& o);

// The version a build of r would record: r's vars resolved through
// ResolveVars (platform-neutral, their standard error to this process's)
// and r's version rendered for the empty platform. A var failure is
// returned unchanged. Runs the var programs on every call.
base::Result<std::string> ResolveVersion(const base::Context& ctx, const std::string& recipeDir,
                                         const recipe::Recipe& r);

// "<recipeDir>/dist/<name>-<version>" with every "/" of name replaced by
// "-"; relative to the working directory when recipeDir is empty. Name and
// version are taken as they are (Build refuses a version that is no single
// path element).
std::string DefaultOutputDir(std::string_view recipeDir, std::string_view name,
                             std::string_view version);

// Internal steps of Build, exposed to the tests.

// Copies src to a new file rel beneath into (exclusive create, mode's nine
// permission bits less the umask, parents made 0755, no link on the way)
// and hashes it in the same pass. Returns the "sha256:<hex>" digest and the
// size of the copy.
base::Result<base::FileDigest> copyAndDigest(const std::string& src, const base::fs::Root& into,
                                             std::string_view rel, uint32_t mode);

// The operations that apply to p (all of them for the empty platform), with
// source, target, params and service rendered for p.
std::vector<manifest::Operation> renderOperations(const std::vector<manifest::Operation>& ops,
                                                  const platform::Platform& p,
                                                  const recipe::Vars& vars);

// s with description, workingDir, args, dirs and the readiness probe
// rendered for p; name, entrypoint and restart are copied as written.
manifest::ServiceSpec renderService(const manifest::ServiceSpec& s, const platform::Platform& p,
                                    const recipe::Vars& vars);

}  // namespace qob::build
