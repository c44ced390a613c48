/*
 * Turns the services named in an image recipe into files for the runner brimo and makes that
 * runner the image's entry point. servicesLayer gathers the service operations of the input
 * packages by name, checks the requested ones, renders a file for each and writes them with a
 * runner configuration into a new layer of the staging layout. systemDir supplies the Linux
 * directories used in those files and for their location. serviceEntrypoint works apart from the
 * layer: it only edits the container configuration, and expects the recipe's own settings to be
 * applied already.
 */
#include "internal/image/services.hpp"

#include <algorithm>

#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "internal/image/builder.hpp"
#include "internal/setup/service.hpp"

namespace qob::image {
namespace {

// Serves as application name for the configuration directory, as entry point to look for in the
// packages, and as file name of the command in binDir.
constexpr std::string_view kRunner = "brimo";

// The text ends with a newline because the rendered service file continues directly after it.
std::string serviceHeader(const manifest::Manifest& m, const std::string& image) {
  return fmt::format(
      "# brimo service for {} {}, written by \"qob build\" into the image\n"
      "# {} from the package's \"service\" install operation (ADR-0029;\n"
      "# image.services in the image recipe).\n",
      m.Name, m.Version, image);
}

// The include pattern is relative to the configuration file and must match where servicesLayer
// puts the service files, the services directory beside brimo.yaml.
std::string runnerConfig(const std::string& image) {
  return fmt::format(
      "# brimo configuration of the image {}, written by \"qob build\" for\n"
      "# image.services: it includes the service files beside it. Mounting\n"
      "# another brimo.yaml over this one replaces it -- include\n"
      "# \"services/*.yaml\" there to keep the image's services.\n"
      "version: 1\n"
      "includes:\n"
      "  - \"services/*.yaml\"\n",
      image);
}

}  // namespace

std::string availableServices(const std::map<std::string, std::vector<serviceOp>>& declared) {
  if (declared.empty()) return "the packages declare no service";
  std::string out = "declared: ";
  bool first = true;
  for (const auto& [name, ops] : declared) {  // a map: sorted
    out += (first ? "" : ", ") + name;
    first = false;
  }
  return out;
}

base::Result<std::string> systemDir(const std::string& app, core::ApplicationKind kind,
                                    core::paths::PathKind dir) {
  base::Result<core::paths::Resolver> r =
      core::paths::New({.Name = app, .Kind = kind, .Scope = core::Scope::SystemScope},
                       {core::paths::WithPlatform("linux"), core::paths::WithEnvironment({})});
  if (!r) return std::unexpected(r.error());
  base::Result<core::paths::value> v = r->DirValue(dir);
  if (!v) return std::unexpected(v.error());
  // The result becomes a path in the image, which has no working directory to complete a relative
  // one. For the service web the answers are /var/lib/web for data and /etc/web for configuration.
  if (!base::path::IsAbs(v->Path)) {
    return std::unexpected(
        base::Errorf("unexpected system directory {} for {}", base::Quote(v->Path), app));
  }
  return v->Path;
}

base::Error builder::serviceEntrypoint(ociclient::ContainerConfig& config,
                                       const std::vector<input>& inputs) const {
  const recipe::ImageConfig& image = imageRecipe.Image;
  // An entry point set by the recipe wins, and then no runner is required among the packages
  // either.
  if (image.Services.empty() || !image.Entrypoint.empty()) return {};
  // The runner is recognised by its entry point in a package of type "pkg"; the package's own name
  // does not matter.
  const bool provided = std::any_of(inputs.begin(), inputs.end(), [](const input& in) {
    return in.m.Type == "pkg" && in.m.Entrypoints.contains(std::string(kRunner));
  });
  if (!provided) {
    return base::NewError(
        "image services need brimo to run them: add the brimo package (e.g. zorvik/brimo) to "
        "packages, or set image.entrypoint");
  }
  config.Entrypoint = std::vector<std::string>{binDir + "/" + std::string(kRunner)};
  // A command in the recipe is kept. Otherwise "run" replaces whatever command config held, since
  // a command inherited from a base image would reach brimo as its arguments.
  if (image.Cmd.empty()) config.Cmd = std::vector<std::string>{"run"};
  return {};
}

base::Result<Layer> builder::servicesLayer(const std::vector<input>& inputs) const {
  using core::ApplicationKind;
  using core::paths::PathKind;
  base::Result<std::string> runnerDir =
      systemDir(std::string(kRunner), ApplicationKind::Service, PathKind::ConfigPath);
  if (!runnerDir) return std::unexpected(runnerDir.error());

  // The entries point into inputs, which must therefore stay in place until the files are
  // rendered.
  std::map<std::string, std::vector<serviceOp>> declared;
  for (const input& in : inputs) {
    for (const manifest::Operation& op : in.m.Operations) {
      if (op.Op == "service" && op.Service) {
        declared[op.Service->ServiceName()].push_back({.m = &in.m, .op = &op});
      }
    }
  }

  std::map<std::string, std::string> files;  // image path to content, in byte order
  // A name listed twice is harmless: the second round writes the same key in files again.
  for (const std::string& name : imageRecipe.Image.Services) {
    auto found = declared.find(name);
    if (found == declared.end()) {
      return std::unexpected(base::Errorf("image service {}: no package declares it ({})",
                                          base::Quote(name), availableServices(declared)));
    }
    const std::vector<serviceOp>& ops = found->second;
    // Checked only for requested services, so two packages may declare the same name as long as
    // the recipe does not ask for it.
    if (ops.size() > 1) {
      return std::unexpected(base::Errorf("image service {}: declared by both {} and {}",
                                          base::Quote(name), ops[0].m->Name, ops[1].m->Name));
    }
    const manifest::Manifest& m = *ops[0].m;
    const manifest::ServiceSpec& svc = *ops[0].op->Service;
    // The service file starts binDir/<entrypoint>, a command the image has only if the package
    // declares that entry point.
    if (!m.Entrypoints.contains(svc.Entrypoint)) {
      return std::unexpected(base::Errorf("image service {}: {} has no entrypoint {}",
                                          base::Quote(name), m.Name, base::Quote(svc.Entrypoint)));
    }
    // This also checks the name before it becomes part of a file path: ".." is refused here by the
    // resolver.
    base::Result<std::string> data = systemDir(name, ApplicationKind::Service, PathKind::DataPath);
    if (!data) return std::unexpected(data.error());
    base::Result<std::string> conf =
        systemDir(name, ApplicationKind::Service, PathKind::ConfigPath);
    if (!conf) return std::unexpected(conf.error());
    const setup::ServicePaths paths{
        .Bin = binDir + "/" + svc.Entrypoint, .Data = *data, .Config = *conf};
    files[*runnerDir + "/services/" + name + ".yaml"] =
        setup::ServiceFile(svc, m.Name, paths, serviceHeader(m, imageRecipe.Name));
  }
  // Written after the loop whatever it produced; the map order still puts brimo.yaml ahead of
  // services/.
  files[*runnerDir + "/brimo.yaml"] = runnerConfig(imageRecipe.Name);

  base::Result<layerWriter> w = staging.newLayer();
  if (!w) return std::unexpected(w.error());
  // The sorted map makes the order of the layer entries independent of the order of services in
  // the recipe.
  for (const auto& [path, content] : files) {
    if (base::Error err = w->bytes(path, 0644, content)) return std::unexpected(err);
  }
  return w->close();
}

}  // namespace qob::image
