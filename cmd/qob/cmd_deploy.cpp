// qob deploy, undeploy and deployments: package payloads copied into
// directories the user chooses.

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "cmd/qob/commands.hpp"
#include "cmd/qob/helpers.hpp"
#include "cmd/qob/local_state.hpp"
#include "core/base/json.hpp"
#include "core/base/time.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/install/deploy.hpp"
#include "internal/store/home.hpp"

namespace qob::cmd::qob {
namespace {

// Turns the arguments of the deploy, undeploy and deployments commands into calls of the install
// library and prints what comes back. Each command parses its flags first and then looks up qob's
// home, which the library calls take as their first piece of state. A deploy has to pass the
// system-directory check before the reference is resolved and files are written. A removal,
// whether asked for by undeploy or by deploy --remove, ends in the same local helper. Names,
// versions, targets and file counts in the output come from the receipts that the library returns.
constexpr std::string_view kDeployUsage = "usage: qob deploy --target dir [--force] <reference>";
constexpr std::string_view kUndeployUsage = "usage: qob undeploy [--target dir | --all] <name>";

// Removes the one deployment of name at target. It prints a line for each path the library reports
// as kept, then a summary taken from the removed receipt, which is how the version gets into the
// text although the caller never passes one.
base::Error undeploy(const std::string& home, const std::string& name, const std::string& target) {
  auto [removed, err] = install::RemoveDeployment(home, name, target);
  if (err) return err;
  for (const std::string& kept : removed.Kept) PrintLine(install::KeptLine(kept));
  PrintLine(fmt::format("removed deployment of {}@{} from {}", removed.Receipt.Name,
                        removed.Receipt.Version, removed.Receipt.Target));
  return {};
}

// The directories of the system itself, where a deployment (the payload's
// bin/, lib/, share/ ...) would mix the package's files into the system's:
// run as root, a deploy to / writes into /usr/bin.
constexpr std::string_view kSystemDirectories[] = {
    "/",          "/bin",       "/boot",        "/dev",         "/etc",         "/lib",
    "/lib32",     "/lib64",     "/libx32",      "/proc",        "/root",        "/run",
    "/sbin",      "/sys",       "/usr",         "/usr/bin",     "/usr/include", "/usr/lib",
    "/usr/lib32", "/usr/lib64", "/usr/libexec", "/usr/sbin",    "/usr/share",   "/var",
    "/System",    "/Library",   "/private",     "/private/etc", "/private/var"};

// Refuses, without force, a target that is or leads (through links) to a
// system directory. The part of the target that does not exist yet is
// taken as written.
base::Error checkTarget(const std::string& target, bool force) {
  // Force skips the check entirely, so the path is not even resolved. The same flag is also handed
  // to the deploy as its overwrite option.
  if (force) return {};
  // Without a trailing "/": "/usr/bin/" is /usr/bin.
  const auto plain = [](const std::filesystem::path& p) {
    // lexically_normal folds "." and doubled slashes but keeps a trailing slash, which would
    // defeat the comparison with the table. The size test leaves the root alone: "/usr//bin/"
    // becomes "/usr/bin", while "/" stays "/".
    std::string s = p.lexically_normal().string();
    if (s.size() > 1 && s.ends_with('/')) s.pop_back();
    return s;
  };
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(target, ec);
  if (ec) return {};  // the deploy itself reports an unusable target
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, ec);
  if (ec) return {};
  const std::string path = plain(resolved);
  // The whole path is compared, not a prefix, so a directory below a listed one is accepted:
  // /usr/share is refused, /usr/share/tool is not.
  if (std::ranges::find(kSystemDirectories, path) == std::end(kSystemDirectories)) return {};
  // The target as typed is added only when links changed the path. If /opt/x is a link to
  // /usr/bin, the message says "/usr/bin (where /opt/x leads)"; a target typed as /usr/bin gets no
  // addition.
  const std::string via = path == plain(absolute) ? "" : " (where " + target + " leads)";
  return cliutil::Codedf(cliutil::Kind::kUsage,
                         "refusing to deploy into {}{}: it is a system directory, and the "
                         "package's files would go among the system's (pass --force to deploy "
                         "there anyway)",
                         path, via);
}

// Converts to the local time zone and pads with zeros, so that each value has the same width in
// the table: five past nine is 09:05.
std::string localMinute(const base::Time& t) {
  base::Time l = t.Local();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", l.Year(), l.Month(), l.Day(), l.Hour(),
                     l.Minute());
}

}  // namespace

// Prints one row per receipt, in the order given, with the number of files instead of their names.
// CmdDeployments handles an empty list itself and does not call this for it.
base::Error PrintDeployments(const std::vector<install::DeployReceipt>& receipts) {
  std::vector<std::vector<std::string>> rows;
  for (const install::DeployReceipt& r : receipts) {
    rows.push_back(
        {r.Name, r.Version, r.Target, std::to_string(r.Files.size()), localMinute(r.DeployedAt)});
  }
  return PrintTable({"NAME", "VERSION", "TARGET", "FILES", "DEPLOYED"}, rows);
}

// Deploys a package, or removes a deployment with --remove. Flags, target, platform and the
// system-directory check all come before install::Deploy, so a wrong argument is reported while
// the target is still untouched.
base::Error CmdDeploy(const base::Context& ctx, const Args& args) {
  base::flags::FlagSet fs("deploy");
  // The flag set returns references to its values: they hold the defaults until ParseFlags has
  // run, so none of them may be read before that.
  std::string& target = fs.String("target", "", "destination directory (required)");
  bool& force =
      fs.Bool("force", false, "overwrite files not owned by a previous deployment of this package");
  std::string& platform_text =
      fs.String("platform", "",
                "select a platform from a multi-platform index (default: auto-detect the host)");
  bool& remove = fs.Bool("remove", false, "remove a previous deployment instead of deploying");
  if (base::Error err = ParseFlags(fs, args, kDeployUsage)) return err;
  // Needed for --remove too: only the undeploy command can work out a target by itself.
  if (target.empty()) return UsageError(std::string(kDeployUsage));
  base::Result<std::string> home = store::Home();
  if (!home) return home.error();
  // Here the positional argument is the name of a deployed package, not a registry reference, so
  // this branch must return before ResolveReference. The values of --force and --platform are not
  // looked at on this path.
  if (remove) {
    if (fs.NArg() != 1) return UsageError("usage: qob deploy --remove --target dir <name>");
    return undeploy(*home, fs.Args()[0], target);
  }
  if (fs.NArg() != 1) return UsageError(std::string(kDeployUsage));
  install::DeployOptions opts{.Force = force};
  // Without the flag, opts.Platform keeps its default and the choice is left to the deploy. A text
  // that does not parse counts as a usage error.
  if (!platform_text.empty()) {
    base::Result<platform::Platform> p = platform::Parse(platform_text);
    if (!p) return cliutil::Coded(cliutil::Kind::kUsage, p.error());
    opts.Platform = *p;
  }
  // Stands before the resolve and the deploy, so a refused target is reported before anything can
  // be written to it.
  if (base::Error err = checkTarget(target, force)) return err;
  base::Result<std::string> ref = ResolveReference(fs.Args()[0]);
  if (!ref) return ref.error();
  base::Result<install::DeployReceipt> r = install::Deploy(ctx, *home, *ref, target, opts);
  if (!r) return ClassifyOCIError(r.error());
  PrintLine(fmt::format("deployed {}@{} to {} ({} file(s))", r->Name, r->Version, r->Target,
                        r->Files.size()));
  return {};
}

// Chooses what to remove: --target names one deployment, --all takes each deployment of the
// package, and with neither flag the package must have exactly one.
base::Error CmdUndeploy(const Args& args) {
  base::flags::FlagSet fs("undeploy");
  std::string& target = fs.String(
      "target", "", "the deployment's target directory (default: the package's only deployment)");
  bool& all = fs.Bool("all", false, "remove the package's deployments from every target");
  if (base::Error err = ParseFlags(fs, args, kUndeployUsage)) return err;
  // --all and --target contradict each other, so both together are a usage error rather than one
  // silently winning.
  if (fs.NArg() != 1 || (all && !target.empty())) return UsageError(std::string(kUndeployUsage));
  const std::string& name = fs.Args()[0];
  base::Result<std::string> home = store::Home();
  if (!home) return home.error();
  // A given target needs no listing: it goes straight to the removal, whose error is the command's
  // result.
  if (!target.empty()) return undeploy(*home, name, target);
  base::Result<std::vector<install::DeployReceipt>> list = install::DeploymentsOf(*home, name);
  if (!list) return list.error();
  if (list->empty()) {
    return cliutil::NotFoundf("{} is not deployed anywhere (see qob deployments)", name);
  }
  // Several deployments without --all are ambiguous. Nothing is removed, and the message names the
  // targets to choose from, joined as in "/opt/a, /opt/b".
  if (list->size() > 1 && !all) {
    std::string targets;
    for (const install::DeployReceipt& r : *list)
      targets += (targets.empty() ? "" : ", ") + r.Target;
    return cliutil::Codedf(cliutil::Kind::kUsage,
                           "{} is deployed to {} targets ({}); pass --target dir or --all", name,
                           list->size(), targets);
  }
  // Reached with one deployment, or with several and --all. The loop stops at the first error; the
  // deployments before it are already removed, and a repeated run starts from a fresh list.
  for (const install::DeployReceipt& r : *list) {
    if (base::Error err = undeploy(*home, name, r.Target)) return err;
  }
  return {};
}

base::Error CmdDeployments(const Args& args) {
  base::flags::FlagSet fs("deployments");
  bool& json = fs.Bool("json", false, "machine-readable output");
  const std::string usage = "usage: qob deployments [--json] [name]";
  if (base::Error err = ParseFlags(fs, args, usage)) return err;
  if (fs.NArg() > 1) return UsageError(usage);
  base::Result<std::string> home = store::Home();
  if (!home) return home.error();
  base::Result<std::vector<install::DeployReceipt>> all = install::ListDeployments(*home);
  if (!all) return all.error();
  std::vector<install::DeployReceipt> shown;
  for (const install::DeployReceipt& r : *all) {
    // The name must match exactly. A package without deployments gives an empty result, not an
    // error as in undeploy.
    if (fs.NArg() == 0 || r.Name == fs.Args()[0]) shown.push_back(r);
  }
  // Comes before the test for an empty list, so that a script gets an empty array and not the "no
  // deployments" line.
  if (json) {
    base::json::Value list = base::json::Value::array();
    for (const install::DeployReceipt& r : shown) {
      base::json::Value e = base::json::Value::object();
      e["name"] = r.Name;
      e["version"] = r.Version;
      e["reference"] = r.Reference;
      e["target"] = r.Target;
      // Only a platform that is not empty is written, so readers of the JSON must treat this key
      // as optional.
      base::json::PutIfNotEmpty(e, "platform", r.Platform);
      e["files"] = r.Files.size();
      e["deployed_at"] = base::FormatRFC3339Nano(r.DeployedAt);
      list.push_back(std::move(e));
    }
    return PrintJSON(list);
  }
  if (shown.empty()) {
    PrintLine("no deployments");
    return {};
  }
  return PrintDeployments(shown);
}

}  // namespace qob::cmd::qob
