#pragma once

// Step inputs: the files an image step gets read-only at /.qob/inputs/<name>
// in its VM. Each input is staged on the host into the step's inputs
// directory and gets a digest that enters the step key, so a changed input
// reruns the step and an unchanged one reuses its cached layer. Three kinds:
//
// - a source: a file or directory of the recipe directory, read through a
//   root confined to that directory (a path or link that would leave it is
//   refused when it is opened), with exclude patterns;
// - a url: a download pinned by its SHA-256, kept in a download cache under
//   that digest and reused across builds;
// - an oci reference: the payload of a published package for the step's
//   platform, admitted by the trust policy for the digest that was pulled.
//
// Staging runs on the build's one flow. Several processes may share the
// download cache: each download lands in a temporary file that is renamed
// into place.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "internal/image/steps.hpp"
#include "internal/platform/platform.hpp"
#include "internal/recipe/recipe.hpp"

namespace qob::image {

// A step's staged inputs above this many bytes draw a warning (500 MiB).
inline constexpr int64_t inputsWarnBytes = 524288000;

// One staged input: its effective name and digest ("sha256:<hex>").
struct stagedInput {
  std::string Name;
  std::string Digest;
  friend bool operator==(const stagedInput&, const stagedInput&) = default;
};

struct StagedInputs {
  std::vector<stagedInput> inputs;  // in the step's input order
  int64_t bytes = 0;                // total staged size
};

// Stages every input of step (its source, url and oci already rendered) for
// platform p into dir, created with its parents. Errors: the directory's,
// and "input %d (%s): %w" (index from 0, effective name) for the first input
// that fails.
base::Result<StagedInputs> stageInputs(const base::Context& ctx, const StepBuild& build,
                                       const recipe::ImageStep& step, const platform::Platform& p,
                                       const std::string& dir);

// A file or directory of recipe_dir copied to dst, with its digest (the
// SHA-256 of its listing) and the bytes of its regular files. Every access
// goes through a root at recipe_dir: a path or symbolic link followed on the
// way that would leave it fails with the file system's error (EXDEV).
struct Staged {
  std::string digest;
  int64_t bytes = 0;
};
base::Result<Staged> stageSource(const std::string& recipe_dir, const std::string& source,
                                 const std::vector<std::string>& exclude, const std::string& dst);

// The download pinned by pin (64 hex digits) from the download cache, else
// fetched into it, linked to dst.
base::Result<Staged> stageURL(const base::Context& ctx, const StepBuild& build,
                              const std::string& url, const std::string& pin,
                              const std::string& dst);

// Downloads url into dest through a temporary file ".download-*" beside it,
// renamed onto dest only when its SHA-256 equals pin. Errors: the HTTP
// client's (no response), "download %s: %s" (status other than 200),
// "download %s: %w" (body or file), "download %s: sha256 %s, the recipe pins
// %s".
base::Error download(const base::Context& ctx, const std::string& url, const std::string& pin,
                     const std::string& dest);

// The payload of the package reference for platform p, linked into dst.
// The digest is the one the reference resolved to.
base::Result<Staged> stageOCI(const base::Context& ctx, const StepBuild& build,
                              const std::string& reference, const platform::Platform& p,
                              const std::string& dst);

// Exclude patterns of a source directory.
struct pattern {
  bool neg = false;               // began with "!"
  bool dirOnly = false;           // ended with "/"
  std::vector<std::string> segs;  // path segments; unanchored ones start with "**"
};
using patterns = std::vector<pattern>;

patterns parsePatterns(const std::vector<std::string>& texts);
// Whether the entry at rel (below the source, "/"-separated) is left out:
// the last matching pattern decides.
bool excluded(const patterns& ps, std::string_view rel, bool isDir);
bool matchSegs(const std::vector<std::string>& pattern, const std::vector<std::string>& path);
// True when a segment of rel is ".git", or fromRecipe (the entry's path from
// the recipe directory) is exactly "dist".
bool alwaysExcluded(std::string_view fromRecipe, std::string_view rel);

}  // namespace qob::image
