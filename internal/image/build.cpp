// The image build driver: the order in which one platform's image is put
// together, the annotations and history, the image index, and the one
// rename that brings the finished layout to the output path.

#include "internal/image/build.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/base/fs.hpp"
#include "core/base/held_dir.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "core/base/root.hpp"
#include "core/base/strings.hpp"
#include "core/paths/resolver.hpp"
#include "internal/build/build.hpp"
#include "internal/image/builder.hpp"
#include "internal/image/steps.hpp"
#include "internal/store/home.hpp"

namespace qob::image {
namespace {

// The largest base-image layer an image build takes in.
constexpr int64_t kMaxBaseLayerBytes = int64_t{16} << 30;

// Marks the history entries added by this build; entries taken over from the base image keep their
// own comment.
constexpr std::string_view kHistoryComment = "qob build";

// Removes a temporary directory (name, in parent) with everything in it
// when the build ends.
struct RemoveDir {
  // A reference, so the Root must outlive this object. In Build it is declared earlier and is
  // therefore destroyed later.
  const base::fs::Root& parent;
  // Clearing the name turns the removal off, which Build does once the directory has been renamed
  // to the output.
  std::string name;
  ~RemoveDir() {
    // A failed removal is ignored, since a destructor has no way to return the error.
    if (!name.empty()) (void)parent.RemoveAll(name);
  }
};

// The image configuration of a platform, from its base image's: the fields
// the OCI format defines, with this build's time and platform.
ociclient::ImageConfig startConfig(const ociclient::ImageConfig& base, const Platform& p,
                                   base::Time created) {
  // A full copy, so the base image's DiffIDs and History stay in place and the entries of the new
  // layers are appended after them.
  ociclient::ImageConfig c = base;
  c.Created = base::FormatRFC3339Nano(created);
  c.Architecture = p.Arch;
  c.OS = p.OS;
  c.Variant = p.Variant;
  // The base image's OS version and features are not carried over to the new image.
  c.OSVersion.clear();
  c.OSFeatures.clear();
  // Set here in every case, because a build without a base image starts from a default
  // configuration.
  c.RootFS.Type = "layers";
  return c;
}

}  // namespace

// Picks the creation time in a fixed order: the caller's time when it is set, then
// SOURCE_DATE_EPOCH, then the clock. The last two give whole seconds. For example, "1700000000"
// and "+1700000000" give the same time, while "12x" is an error and does not fall back to the
// clock.
base::Result<base::Time> createdTime(base::Time t) {
  if (!t.IsZero()) return t.UTC();
  const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
  // An empty variable counts as unset.
  if (epoch != nullptr && *epoch != '\0') {
    const std::string_view text(epoch);
    // A sign of "+" is read as a number's sign; from_chars takes only "-".
    const std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
    int64_t seconds = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    // The comparison with end refuses trailing text such as "12x". The last condition refuses
    // "+-5": once the plus is stripped, from_chars would accept the remaining "-5".
    if (ec != std::errc() || end != digits.data() + digits.size() ||
        (digits.size() < text.size() && digits.starts_with('-'))) {
      const std::string why =
          ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
      return std::unexpected(base::Errorf("SOURCE_DATE_EPOCH {}: strconv.ParseInt: parsing {}: {}",
                                          base::Quote(text), base::Quote(text), why));
    }
    return base::Time::Unix(seconds);
  }
  return base::Time::Unix(base::Clock{}.Now().UnixSeconds());
}

// Resolves the directories as they are inside the image: the platform is fixed to Linux, the scope
// to system, and the environment is given as empty, so neither the build machine's system nor its
// variables shape the result.
base::Result<SystemDirs> systemDirs() {
  base::Result<core::paths::Resolver> r = core::paths::New(
      {.Name = "qob", .Kind = core::ApplicationKind::CLI, .Scope = core::Scope::SystemScope},
      {core::paths::WithPlatform("linux"), core::paths::WithEnvironment({})});
  if (!r) return std::unexpected(r.error());
  base::Result<std::string> data = r->DataDir();
  if (!data) return std::unexpected(data.error());
  base::Result<std::string> bin = r->BinDir();
  if (!bin) return std::unexpected(bin.error());
  // Both paths are places in the image's file system, where a relative path would have no defined
  // starting point, so one is reported as an error.
  if (!base::path::IsAbs(*data) || !base::path::IsAbs(*bin)) {
    return std::unexpected(base::Errorf("unexpected system directories {}, {}", base::Quote(*data),
                                        base::Quote(*bin)));
  }
  return SystemDirs{.DataHome = *data, .BinDir = *bin};
}

// Does nothing unless verbose output was asked for and a stream is given. Write errors are
// ignored, so a broken progress stream does not fail the build.
void builder::logf(const std::string& line) const {
  if (!opts.Verbose || opts.Stderr == nullptr) return;
  (void)opts.Stderr->Write(line + "\n");
  (void)opts.Stderr->Flush();
}

// Serves both the manifest of a platform and the index. The base image's name and digest are not
// set here; the callers add them, and only when there is a base image.
std::map<std::string, std::string> builder::annotations(const std::string& packages) const {
  std::map<std::string, std::string> a = {
      {"dev.zorvik.type", "image"},
      {"org.opencontainers.image.title", imageRecipe.Name},
      {"org.opencontainers.image.version", version},
      {"org.opencontainers.image.created", base::FormatRFC3339(created)},
      {"dev.zorvik.name", imageRecipe.Name},
      {"dev.zorvik.version", version},
      {"dev.zorvik.image.packages", packages},
  };
  // Optional texts are left out when empty instead of being written as empty annotations.
  if (!imageRecipe.Description.empty()) {
    a["org.opencontainers.image.description"] = imageRecipe.Description;
  }
  if (!imageRecipe.License.empty()) a["org.opencontainers.image.licenses"] = imageRecipe.License;
  return a;
}

// Builds one platform's image in the shared staging layout and returns its manifest descriptor.
// Layers are stacked as base image, one per package in recipe order, install state, services when
// any are listed, then the recipe's image steps. The configuration is stored after the last layer
// and the manifest after the configuration, because each needs the final content of what precedes
// it. An error leaves blobs behind in staging, which Build removes as a whole.
base::Result<builder::PlatformImage> builder::platform(const base::Context& ctx,
                                                       const Platform& p) {
  // Stays default when the recipe names no base image, so the image then starts with no layers
  // from elsewhere.
  ociclient::BaseImage base;
  // Rendered anew for each platform, so the template can lead to a different base image on each.
  // An empty result means no base image.
  const std::string from = recipe::RenderTemplate(imageRecipe.BaseImage(), p, vars);
  if (!from.empty()) {
    logf(fmt::format("-> base image {}", from));
    // Hands each fetched layer stream straight to the staging layout, so base layers end up beside
    // the ones built here.
    const ociclient::LayerPut put = [&](const oci::Descriptor& d,
                                        const ociclient::LayerStream& stream) {
      return staging.putStream(stream, d);
    };
    base::Result<ociclient::BaseImage> fetched =
        ociclient::FetchImage(ctx, from, p, put, &credentials, kMaxBaseLayerBytes);
    if (!fetched) return std::unexpected(fetched.error());
    base = std::move(*fetched);
    // Kept on the builder because Build annotates the index after this method has returned.
    baseName = base.Name;
    baseDigest = base.Digest;
  }

  std::vector<input> inputs;
  for (std::size_t i = 0; i < imageRecipe.Packages.size(); ++i) {
    const recipe::ImagePackage& pkg = imageRecipe.Packages[i];
    base::Result<input> in = resolve(ctx, pkg.Recipe, pkg.Ref, p);
    // The position counts from zero, as the package's name may not be known when resolving fails.
    if (!in) return std::unexpected(base::Errorf("package {}: {}", i, in.error()));
    for (const input& earlier : inputs) {
      // Compares the resolved names, since two entries with different recipes or references can
      // still turn out to be the same package. The version plays no part: two versions of one
      // package are refused as well.
      if (earlier.m.Name == in->m.Name) {
        return std::unexpected(base::Errorf("package {} is listed twice", in->m.Name));
      }
    }
    inputs.push_back(std::move(*in));
  }

  ociclient::ImageConfig config = startConfig(base.Config, p, created);
  // Both calls edit the same configuration, so serviceEntrypoint works on what applyConfig has
  // set. They run before any package layer is made, so a bad setting fails early.
  if (base::Error err = applyConfig(config.Config, p)) return std::unexpected(err);
  if (base::Error err = serviceEntrypoint(config.Config, inputs)) return std::unexpected(err);
  std::vector<oci::Descriptor> layers = base.Layers;
  // The one way by which layers are added after the base. It extends the layer list, the DiffIDs
  // and the history together; OCI requires one DiffID for each layer in the same order, so
  // appending to only one of them would make the image invalid.
  auto add = [&](const Layer& l, const std::string& createdBy) {
    layers.push_back(l.descriptor);
    config.RootFS.DiffIDs.push_back(l.diffID);
    config.History.push_back({.Created = base::FormatRFC3339Nano(created),
                              .CreatedBy = createdBy,
                              .Comment = std::string(kHistoryComment)});
  };

  std::vector<std::string> packages;
  for (const input& in : inputs) {
    base::Result<Layer> l = storeLayer(in);
    if (!l) return std::unexpected(base::Errorf("{}: {}", in.m.Name, l.error()));
    add(*l, fmt::format("qob store {}@{}", in.m.Name, in.m.Version));
    packages.push_back(
        fmt::format("{}@{}{}", in.m.Name, in.m.Version, in.digest.empty() ? "" : "=" + in.digest));
  }
  // Built from all inputs at once and kept as a variable, because runSteps needs its DiffID
  // further down.
  base::Result<Layer> state = stateLayer(inputs);
  if (!state) return std::unexpected(state.error());
  add(*state, "qob install receipts and links");
  if (!imageRecipe.Image.Services.empty()) {
    base::Result<Layer> services = servicesLayer(inputs);
    if (!services) return std::unexpected(services.error());
    add(*services, "qob setup: brimo services " + base::JoinComma(imageRecipe.Image.Services));
  }

  // Must come before the configuration is stored: steps receive the configuration and the layer
  // list by reference and can add to both.
  if (base::Error err = runSteps(ctx, p, config, layers, state->diffID, add)) {
    return std::unexpected(err);
  }

  // From here on the configuration must not change, as the manifest refers to this stored blob by
  // its digest.
  base::Result<oci::Descriptor> configBlob =
      staging.putJSON(oci::kMediaTypeImageConfig, ToJSON(config));
  if (!configBlob) return std::unexpected(configBlob.error());
  PlatformImage out{.packages = base::Join(packages, ",")};
  oci::Manifest manifest{.media_type = std::string(oci::kMediaTypeImageManifest),
                         .config = *configBlob,
                         .layers = std::move(layers),
                         .annotations = annotations(out.packages)};
  if (!from.empty()) {
    manifest.annotations["org.opencontainers.image.base.name"] = base.Name;
    manifest.annotations["org.opencontainers.image.base.digest"] = base.Digest;
  }
  base::Result<oci::Descriptor> d =
      staging.putJSON(oci::kMediaTypeImageManifest, oci::ToJSON(manifest));
  if (!d) return std::unexpected(d.error());
  out.manifest = *d;
  // The stored blob's descriptor does not name a platform; it is filled in here so that a client
  // reading the index can choose the right manifest.
  out.manifest.platform = oci::Platform{.architecture = p.Arch, .os = p.OS, .variant = p.Variant};
  return out;
}

// Adapts this builder to the free function RunSteps: it gathers the options into a StepBuild,
// passes the image so far as a StepState, and routes each new layer back through add so that the
// three lists stay in step.
base::Error builder::runSteps(const base::Context& ctx, const Platform& p,
                              ociclient::ImageConfig& config, std::vector<oci::Descriptor>& layers,
                              const std::string& stateDiffID,
                              const std::function<void(const Layer&, const std::string&)>& add) {
  const StepBuild build{.Recipe = &imageRecipe,
                        .Vars = vars,
                        .RecipeDir = recipeDir,
                        .OutputDir = opts.OutputDir,
                        .LayoutDir = staging.root(),
                        .PullsDir = pullsDir,
                        .Steps = opts.Steps,
                        .StepCacheDir = opts.StepCacheDir,
                        .DownloadDir = opts.DownloadDir,
                        .NoCache = opts.NoCache,
                        .ResolveRef = opts.ResolveRef,
                        .TrustHome = opts.TrustHome,
                        .Verbose = opts.Verbose,
                        .Stdout = opts.Stdout,
                        .Stderr = opts.Stderr};
  // Holds pointers to the caller's configuration and layer list, not copies, so a layer appended
  // through add is visible in the state for the steps that follow.
  StepState state{.cfg = &config, .layers = &layers, .state = stateDiffID};
  return RunSteps(
      ctx, build, p, state,
      [&](const oci::Descriptor& d, const std::string& diffID, const std::string& createdBy) {
        add({d, diffID}, createdBy);
      });
}

// Runs the recipe's build steps against the finished layout, once per platform and in order, and
// stops at the first failure, naming the platform. A recipe without such steps passes at once.
// Build calls it after the rename, because the layout must already be at the output path.
base::Error builder::check(const base::Context& ctx, const std::vector<Platform>& platforms) const {
  if (imageRecipe.Build.Steps.empty()) return {};
  base::Result<std::string> layoutPath = build::absPath(opts.OutputDir);
  if (!layoutPath) return layoutPath.error();
  // A copy, so IMAGE_LAYOUT is seen by these steps alone and the builder's own variables stay
  // unchanged. The path is absolute so that it holds in whatever directory a step runs.
  recipe::Vars withLayout = vars;
  withLayout["IMAGE_LAYOUT"] = *layoutPath;
  for (const Platform& p : platforms) {
    logf(fmt::format("-> check {}", p.String()));
    base::Error err = build::RunSteps(
        ctx, recipeDir, imageRecipe,
        {.Platform = p, .Stdout = opts.Stdout, .Stderr = opts.Stderr, .Verbose = opts.Verbose},
        withLayout);
    if (err) return base::Errorf("{}: {}", p.String(), err);
  }
  return {};
}

// Checks the recipe, platforms and output path before creating anything, then builds all platforms
// into one staging directory beside the output. The rename makes the layout appear there in a
// single step; the recipe's checks run last, and if they fail the output is removed again. On
// success the result carries the digest of the image index, which covers all platforms.
base::Result<Result> Build(const base::Context& ctx, const recipe::Recipe& r, const Options& o) {
  if (!r.IsImage()) {
    return std::unexpected(
        base::Errorf("{} is not an image recipe (type {})", r.Name, base::Quote(r.Type)));
  }
  if (base::Error err = r.Validate()) return std::unexpected(err);
  // Platforms given in the options replace the recipe's list but must be a subset of it, which the
  // loop below enforces.
  const std::vector<Platform> platforms = o.Platforms.empty() ? r.Platforms : o.Platforms;
  for (const Platform& p : platforms) {
    if (std::find(r.Platforms.begin(), r.Platforms.end(), p) == r.Platforms.end()) {
      return std::unexpected(
          base::Errorf("platform {} is not declared in the recipe (available: {})", p.String(),
                       platform::FormatList(r.Platforms)));
    }
  }
  struct stat st;
  // lstat does not follow links, so even a symbolic link that points nowhere counts as an existing
  // output.
  if (::lstat(o.OutputDir.c_str(), &st) == 0) {
    return std::unexpected(base::Errorf("output already exists: {}", o.OutputDir));
  }
  // Only "does not exist" lets the build go on; any other failure, such as a denied directory, is
  // returned. errno is read before another call can change it.
  if (errno != ENOENT) {
    return std::unexpected(base::fs::MakePathError("lstat", o.OutputDir, errno));
  }

  builder b(r, o);
  base::Result<std::string> recipeDir = build::absPath(o.RecipeDir);
  if (!recipeDir) return std::unexpected(recipeDir.error());
  b.recipeDir = *recipeDir;
  base::Result<base::Time> created = createdTime(o.Created);
  if (!created) return std::unexpected(created.error());
  b.created = *created;
  base::Result<SystemDirs> dirs = systemDirs();
  if (!dirs) return std::unexpected(dirs.error());
  b.dataHome = dirs->DataHome;
  b.binDir = dirs->BinDir;
  // Captures the options by reference, which holds because the builder is a local variable and
  // ends before the caller's options do.
  b.credentials.Warnf = [&o](std::string_view line) {
    if (o.Stderr == nullptr) return;
    (void)o.Stderr->Write(std::string(line) + "\n");
    (void)o.Stderr->Flush();
  };
  base::Result<recipe::Vars> vars =
      build::ResolveVars(ctx, b.recipeDir, r, {.Stderr = o.Stderr, .Verbose = o.Verbose});
  if (!vars) return std::unexpected(vars.error());
  b.vars = std::move(*vars);
  // Rendered with an empty platform, since one version is shared by all platforms and by the
  // index.
  b.version = recipe::RenderTemplate(r.Version, {}, b.vars);

  // The output's directory is the user's choice; the build works by name
  // beneath it.
  const std::string output = base::path::Clean(o.OutputDir);
  // The work directories are made in the output's own parent, so the final rename stays within one
  // directory and needs no copying. The parent is created when it does not exist yet.
  base::Result<base::fs::Root> parent = base::fs::Root::Create(base::path::Dir(output), 0755);
  if (!parent) return std::unexpected(parent.error());
  // Both held while the build runs; what a killed build left beside the
  // output goes with the next build there.
  base::Result<base::fs::HeldDir> held_staging = base::fs::HeldDir::Create(*parent, ".qob-image-");
  if (!held_staging) return std::unexpected(held_staging.error());
  // Declared after the held directory and so destroyed before it: on an early return the removal
  // happens while the directory is still held. The same order is kept for the pulls directory
  // below.
  RemoveDir removeStaging{*parent, held_staging->Name()};
  base::Result<base::fs::HeldDir> held_pulls =
      base::fs::HeldDir::Create(*parent, ".qob-image-pull-");
  if (!held_pulls) return std::unexpected(held_pulls.error());
  RemoveDir removePulls{*parent, held_pulls->Name()};
  b.staging = layout(held_staging->Path());
  b.pullsDir = held_pulls->Path();

  oci::Index index{.media_type = std::string(oci::kMediaTypeImageIndex)};
  std::string packages;
  for (const Platform& p : platforms) {
    // Platforms are built one after another into the same staging layout, and index entries follow
    // the order of the platform list.
    base::Result<builder::PlatformImage> image = b.platform(ctx, p);
    if (!image) return std::unexpected(base::Errorf("{}: {}", p.String(), image.error()));
    index.manifests.push_back(image->manifest);
    packages = image->packages;
  }
  index.annotations = b.annotations(packages);
  if (!b.baseName.empty()) {
    index.annotations["org.opencontainers.image.base.name"] = b.baseName;
    index.annotations["org.opencontainers.image.base.digest"] = b.baseDigest;
  }
  // Written after every manifest it refers to, and its descriptor is what finish records for the
  // layout.
  base::Result<oci::Descriptor> root =
      b.staging.putJSON(oci::kMediaTypeImageIndex, oci::ToJSON(index));
  if (!root) return std::unexpected(root.error());
  if (base::Error err = b.staging.finish(r.Name, b.version, *root)) return std::unexpected(err);
  const std::string output_name = base::path::Base(output);
  // The lstat above was only an early answer. With no_replace, something created at the output
  // path during a long build makes the rename fail instead of being overwritten.
  if (base::Error err = parent->Rename(held_staging->Name(), output_name, /*no_replace=*/true)) {
    return std::unexpected(err);
  }
  // The staging name no longer belongs to this build after the rename, so its removal is turned
  // off. The pulls directory is still removed on every path.
  removeStaging.name.clear();

  if (base::Error err = b.check(ctx, platforms)) {
    (void)parent->RemoveAll(output_name);
    return std::unexpected(err);
  }
  return Result{
      .Name = r.Name, .Version = b.version, .Digest = root->digest, .Platforms = platforms};
}

}  // namespace qob::image
