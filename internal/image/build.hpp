#pragma once

// Image builds: a recipe of type image becomes an OCI image layout holding
// one container image per requested Linux platform under one image index.
// Each image is a base image, one store layer per package (its immutable
// store directory where a system-scope installation on Linux puts it), one
// state layer (receipts, profile pointers, command and shared-file links),
// an optional services layer, and the layers of image steps.
//
// The layout is assembled in a private staging directory beside the output
// and moved onto the output path by one rename, so a failed build leaves no
// layout behind. All time stamps come from one creation time
// (SOURCE_DATE_EPOCH when set), and layers are reproducible byte for byte.
//
// Build runs on the caller's flow; platforms are assembled one after the
// other. It neither prints results nor exits.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/io.hpp"
#include "core/base/time.hpp"
#include "internal/image/vm_runner.hpp"
#include "internal/platform/platform.hpp"
#include "internal/recipe/recipe.hpp"

namespace qob::image {

// Expands the reference of a ref: package before it is pulled.
using ReferenceResolver = std::function<base::Result<std::string>(std::string_view ref)>;

struct Options {
  // Directory of the image recipe; made absolute before use.
  std::string RecipeDir{};
  // Wanted platforms; empty means every platform the recipe declares.
  std::vector<platform::Platform> Platforms{};
  // Where the finished layout is placed; it must not exist.
  std::string OutputDir{};
  // Applied to each rendered ref: reference before it is pulled; null for
  // none.
  ReferenceResolver ResolveRef{};
  // Output of package builds and check steps; also, for Stderr, warnings
  // and (with Verbose) progress lines. Null discards. Not owned.
  base::Writer* Stdout = nullptr;
  base::Writer* Stderr = nullptr;
  bool Verbose = false;
  // The image's creation time; the zero time lets createdTime choose.
  base::Time Created{};
  // The data home whose trust policy and known keys judge pulled packages;
  // empty means the data home of the process-wide scope.
  std::string TrustHome{};
  // Runs image steps; null when no VM tool is available (a recipe with
  // steps then fails). Not owned.
  StepRunner* Steps = nullptr;
  // The step cache's layer directory and the download directory of step
  // inputs; run every step afresh with NoCache.
  std::string StepCacheDir{};
  bool NoCache = false;
  std::string DownloadDir{};
};

struct Result {
  std::string Name{};                           // the recipe's name as written
  std::string Version{};                        // the rendered version
  std::string Digest{};                         // the image index's digest
  std::vector<platform::Platform> Platforms{};  // built, in build order
};

// Builds the image recipe r into o.OutputDir. Errors, before anything is
// written: "%s is not an image recipe (type %q)", the recipe's validation,
// "platform %s is not declared in the recipe (available: %s)", "output
// already exists: %s", a bad SOURCE_DATE_EPOCH, the vars' failures. While
// one platform is assembled, "<platform>: " in front of: the base image's
// failures, "package %d: " and a package input's, "package %s is listed
// twice", "<package>: " and a store layer's, and the state, services and
// step layers' failures. A failed check step removes the finished layout:
// "<platform>: %w". Every error keeps its cause's exit code.
base::Result<Result> Build(const base::Context& ctx, const recipe::Recipe& r, const Options& o);

// t in UTC when it is not the zero time; else SOURCE_DATE_EPOCH (seconds
// since the epoch) when set and not empty ("SOURCE_DATE_EPOCH %q: %w" when
// it does not parse); else now, in whole seconds.
base::Result<base::Time> createdTime(base::Time t);

// The data home and bin directory of a system-scope qob on Linux, whatever
// the building host: "/var/lib/qob" and "/usr/local/bin".
struct SystemDirs {
  std::string DataHome{};
  std::string BinDir{};
};
base::Result<SystemDirs> systemDirs();

}  // namespace qob::image
