#pragma once

// Image steps: the step loop that the image build runs for each platform
// after the image's own layers, and the step cache that keeps each step's
// layer under a key over everything that can change it (the layers below,
// the image config's environment, user and working directory, the rendered
// step, its staged inputs, the platform and the runner's identity). A step
// whose key is cached and whose cached layer still verifies is not run.
//
// The loop runs on the build's one flow, one step after the other. Between
// processes the step cache's shared lock (step_cache.hpp) lets several
// builds use the cache at once and keeps pruning out while they do.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/io.hpp"
#include "internal/image/vm_runner.hpp"
#include "internal/oci/descriptor.hpp"
#include "internal/ociclient/image_config.hpp"
#include "internal/platform/platform.hpp"
#include "internal/recipe/recipe.hpp"

namespace qob::image {

// The image of one platform as far as it is assembled, shared between the
// build and its steps: the steps read it and extend it through the layer
// callback.
struct StepState {
  ociclient::ImageConfig* cfg = nullptr;           // the image config being assembled
  std::vector<oci::Descriptor>* layers = nullptr;  // the manifest's layers so far
  std::string state;                               // the diff ID of the state layer

  // The config's rootfs diff IDs in order without the state layer's: the
  // receipts, profile pointers and links never enter a step key.
  std::vector<std::string> keyLayers() const;
};

// Adds one layer to the image: the descriptor to the layers, the diff ID to
// the config's rootfs, and a history entry with the build's creation time,
// created_by and the comment "qob build".
using AddLayerFunc = std::function<void(const oci::Descriptor& layer, const std::string& diff_id,
                                        const std::string& created_by)>;

// Resolves a short package reference to a full one (the build command's
// registry contexts).
using ResolveRefFunc = std::function<base::Result<std::string>(const std::string& ref)>;

// What the steps read of the build. Pointers must outlive RunSteps.
struct StepBuild {
  const recipe::Recipe* Recipe = nullptr;  // the image recipe (name, steps)
  recipe::Vars Vars;                       // the build's resolved vars
  std::string RecipeDir;                   // absolute directory of the recipe
  std::string OutputDir;                   // where the finished layout goes
  std::string LayoutDir;                   // root of the layout under construction
  std::string PullsDir;                    // the build's held pulls directory
  StepRunner* Steps = nullptr;             // null when no VM tool was found
  std::string StepCacheDir;                // <step cache root>/layers; empty: no cache
  std::string DownloadDir;                 // download cache of url inputs
  bool NoCache = false;                    // run every step; still refresh the cache
  ResolveRefFunc ResolveRef;               // may be empty
  std::string TrustHome;                   // data home whose trust policy admits oci inputs
  bool Verbose = false;                    // progress lines on Stderr
  base::Writer* Stdout = nullptr;          // the steps' own output; may be null
  base::Writer* Stderr = nullptr;          // warnings, progress; may be null

  // Writes line and a line feed to Stderr when Verbose is set.
  void logf(std::string_view line) const;
};

// Runs the recipe's image steps for platform p, adding one layer per step
// through add. A recipe without steps returns at once, touching neither the
// VM tool nor the step cache. Errors: the host-architecture refusal, "image
// steps need velund ...", "image steps: %w" (the runner's identity or the
// cache lock), "step <name>: %w", "step <name>: cache: %w".
base::Error RunSteps(const base::Context& ctx, const StepBuild& build, const platform::Platform& p,
                     StepState& st, const AddLayerFunc& add);

struct stagedInput;

// The step key: the hex SHA-256 of the compact JSON record of the lower
// diff IDs, the config's env, user and working directory, the rendered step,
// the staged inputs (left out when inputs is null: the step has none), the
// platform and the runner's identity.
std::string stepKey(const std::vector<std::string>& diff_ids, const ociclient::ContainerConfig& cfg,
                    const recipe::ImageStep& step, const std::vector<stagedInput>* inputs,
                    const platform::Platform& p, const std::string& runner);

// The step cache root of a cache home: <cache home>/image-steps.
std::string StepCacheRoot(const std::string& cache_home);

}  // namespace qob::image
