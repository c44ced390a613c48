/*
 * Renders a service operation into the text of one YAML definition, held in memory and returned
 * with its target path and mode. renderService checks the operation and host, derives the paths
 * from the service name, and passes them with a header to ServiceFile, which builds the text line
 * by line. Manifest values that may hold placeholders go through Expand and then yamlString. The
 * indentation inside the string literals is the YAML structure, so it must stay consistent between
 * blocks.
 */
#include "internal/setup/service.hpp"

#include <fmt/format.h>

#include "core/base/path.hpp"
#include "core/base/yaml_quote.hpp"

namespace qob::setup {
namespace {

// The configuration home; empty means <user home>/.config.
std::string ConfigHome(const Host& host) {
  return host.ConfigHome.empty() ? base::path::Join({host.UserHome, ".config"}) : host.ConfigHome;
}

// Replaces ${bin}, ${data}, ${config} and ${name} in one pass; any other
// "$" text is left for the runner.
std::string Expand(std::string_view text, const ServicePaths& paths, std::string_view name) {
  const std::pair<std::string_view, std::string_view> subs[] = {{"${bin}", paths.Bin},
                                                                {"${data}", paths.Data},
                                                                {"${config}", paths.Config},
                                                                {"${name}", name}};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto& [placeholder, value] : subs) {
      // Inserted values are not scanned again, so a placeholder inside a path stays as it is. With
      // Data "/d/web", "${data}/x" becomes "/d/web/x", while "${home}" matches nothing and is
      // copied one character at a time.
      if (text.substr(i).starts_with(placeholder)) {
        out += value;
        i += placeholder.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

}  // namespace

std::string yamlString(std::string_view text) { return base::yaml::DoubleQuoted(text); }

std::string ServiceFile(const manifest::ServiceSpec& svc, std::string_view package,
                        const ServicePaths& paths, std::string_view header) {
  const std::string name = svc.ServiceName();
  // Expansion comes before quoting, so that special characters in the inserted paths are escaped
  // too.
  auto q = [&](std::string_view v) { return yamlString(Expand(v, paths, name)); };
  std::string out(header);
  out += "version: 1\nservices:\n";
  if (!svc.Dirs.empty()) {
    out += fmt::format("  {}-dirs:\n", name);
    out += fmt::format("    description: {}\n",
                       yamlString("creates the directories " + name + " expects"));
    // "--" ends mkdir's options: a directory beginning with "-" stays a
    // directory.
    out += "    command: \"/bin/mkdir\"\n    args:\n      - \"-p\"\n      - \"--\"\n";
    for (const std::string& d : svc.Dirs) out += fmt::format("      - {}\n", q(d));
    // Neither started nor restarted on its own account: the main service names it as initService
    // below, and the two spellings of "<name>-dirs" must stay the same.
    out += "    autostart: false\n    restart:\n      policy: \"No\"\n";
  }
  out += fmt::format("  {}:\n", name);
  std::string description =
      svc.Description.empty() ? fmt::format("{} ({})", package, svc.Entrypoint) : svc.Description;
  out += fmt::format("    description: {}\n", yamlString(description));
  // Bin is quoted without expansion, being itself the value that ${bin} stands for.
  out += fmt::format("    command: {}\n", yamlString(paths.Bin));
  if (!svc.Args.empty()) {
    out += "    args:\n";
    for (const std::string& a : svc.Args) out += fmt::format("      - {}\n", q(a));
  }
  if (!svc.WorkingDir.empty()) out += fmt::format("    workingDir: {}\n", q(svc.WorkingDir));
  if (!svc.Dirs.empty()) out += fmt::format("    initService: {}-dirs\n", name);
  out += "    autostart: true\n    enabled: true\n";
  if (svc.Readiness) {
    out += "    readinessProbe:\n";
    // HTTP takes precedence when both addresses are set; only one kind of probe is written.
    if (!svc.Readiness->HTTP.empty()) {
      out += fmt::format("      http:\n        url: {}\n", q(svc.Readiness->HTTP));
    } else {
      out += fmt::format("      tcp:\n        address: {}\n", q(svc.Readiness->TCP));
    }
    // Sixty failures at 2s intervals give a slow service about 120 seconds to become ready.
    out += "      interval: 2s\n      failureThreshold: 60\n";
  }
  out += fmt::format("    restart:\n      policy: {}\n      delay: 5s\n",
                     yamlString(svc.Restart.empty() ? "OnFailure" : svc.Restart));
  out += fmt::format(
      "    logs:\n      stdout: {}\n      stderr: {}\n      append: true\n      timestamp: true\n",
      yamlString(name + ".stdout.log"), yamlString(name + ".stderr.log"));
  return out;
}

std::string serviceRoot(const Host& host) {
  return base::path::Join({ConfigHome(host), "brimo", "services"});
}

base::Result<Rendered> renderService(const Host& host, const Package& pkg,
                                     const manifest::Operation& op) {
  // Tested before the host, so a missing block is the error reported even where services are
  // unsupported, and before the dereference below.
  if (!op.Service) return std::unexpected(base::NewError("no service block"));
  if (host.System || host.OS == "windows") return std::unexpected(errUnsupportedHost);
  const manifest::ServiceSpec& svc = *op.Service;
  const std::string name = svc.ServiceName();
  const std::string config_home = ConfigHome(host);
  const std::string root = serviceRoot(host);
  // Each line starts with "#", which keeps the header a YAML comment. Since it holds the package
  // version, the file's bytes change with every new version, even when the service block does not.
  const std::string header = fmt::format(
      "# brimo service for {} {}, written by \"qob setup apply\" from the\n"
      "# package's \"service\" install operation (ADR-0029). qob updates it with\n"
      "# the package and removes it with \"qob remove\"; edits here are\n"
      "# reported as a conflict, never overwritten.\n",
      pkg.Name, pkg.Version);
  // Data and configuration directories are keyed by the service name, not the package name, as is
  // the file below; two operations with the same service name would render to the same path.
  ServicePaths paths{.Bin = pkg.entrypointCommand(svc.Entrypoint),
                     .Data = base::path::Join({host.DataHome, name}),
                     .Config = base::path::Join({config_home, name})};
  return Rendered{.root = root,
                  .files = {File{.Path = base::path::Join({root, name + ".yaml"}),
                                 .Data = ServiceFile(svc, pkg.Name, paths, header),
                                 .Mode = 0644}}};
}

}  // namespace qob::setup
