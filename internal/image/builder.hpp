#pragma once

// The image builder: the state of one call of Build and the operations that
// assemble one platform's image. Not part of the library's interface; the
// files of this library and their tests share it. One builder serves one
// call on one flow.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "internal/image/build.hpp"
#include "internal/image/layout.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/ociclient/base_image.hpp"
#include "internal/ociclient/image_config.hpp"
#include "internal/recipe/recipe.hpp"

namespace qob::image {

// The builder has an operation named platform: the type gets a name that
// the operation does not hide.
using Platform = qob::platform::Platform;

// One package input of one platform: a verified bundle.
struct input {
  manifest::Manifest m{};
  std::string bundleDir{};  // holds zorvik-package.json and payload/
  std::string reference{};  // pulled reference, or name:version for a recipe build
  std::string digest{};     // the root digest pulled; empty for a recipe build
};

// A finished layer: its descriptor and diff ID.
using Layer = layerWriter::Closed;

class builder {
 public:
  // Fills the fields that need no work; Build does the rest.
  builder(const recipe::Recipe& r, const Options& o) : imageRecipe(r), opts(o) {}
  builder(const builder&) = delete;
  builder& operator=(const builder&) = delete;

  // Package inputs (package_inputs.cpp).
  base::Result<input> resolve(const base::Context& ctx, const std::string& recipePath,
                              const std::string& reference, const Platform& p);
  base::Result<input> buildPackage(const base::Context& ctx, const std::string& recipePath,
                                   const std::string& outputDir, const std::string& reference,
                                   const recipe::Recipe& pkg, const Platform& target);

  // Store and state layers and the image settings (layers.cpp).
  std::string storeDir(const manifest::Manifest& m) const;
  base::Result<Layer> storeLayer(const input& in) const;
  base::Result<Layer> stateLayer(const std::vector<input>& inputs) const;
  base::Error applyConfig(ociclient::ContainerConfig& config, const Platform& p) const;

  // Services (services.cpp).
  base::Error serviceEntrypoint(ociclient::ContainerConfig& config,
                                const std::vector<input>& inputs) const;
  base::Result<Layer> servicesLayer(const std::vector<input>& inputs) const;

  // The image of one platform: its package list text and its manifest's
  // descriptor with the platform (build.cpp).
  struct PlatformImage {
    std::string packages;
    oci::Descriptor manifest;
  };
  base::Result<PlatformImage> platform(const base::Context& ctx, const Platform& p);
  // The image steps of one platform over the image assembled so far; add
  // appends one layer with its history text.
  base::Error runSteps(const base::Context& ctx, const Platform& p, ociclient::ImageConfig& config,
                       std::vector<oci::Descriptor>& layers, const std::string& stateDiffID,
                       const std::function<void(const Layer&, const std::string&)>& add);
  std::map<std::string, std::string> annotations(const std::string& packages) const;
  base::Error check(const base::Context& ctx, const std::vector<Platform>& platforms) const;
  // One progress line on Stderr, only with Verbose.
  void logf(const std::string& line) const;

  const recipe::Recipe& imageRecipe;       // the recipe being built
  Options opts;                            // a copy of the caller's options
  std::string recipeDir;                   // absolute
  recipe::Vars vars;                       // resolved once, platform-neutral
  std::string version;                     // rendered
  base::Time created;                      // UTC
  std::string dataHome, binDir;            // the image's system directories
  layout staging{""};                      // the layout under construction
  std::string pullsDir;                    // held home of pulls and changeable builds
  std::string baseName, baseDigest;        // the most recent platform's base image
  ociclient::BaseCredentials credentials;  // shared by every base-image fetch
};

}  // namespace qob::image
