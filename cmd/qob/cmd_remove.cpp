// qob remove and qob use: which installed versions exist and are active.

#include "cmd/qob/commands.hpp"
#include "cmd/qob/helpers.hpp"
#include "cmd/qob/setup_operations.hpp"
#include "core/base/quote.hpp"
#include "internal/install/install.hpp"
#include "internal/install/profiles.hpp"
#include "internal/semver/semver.hpp"
#include "internal/store/home.hpp"
#include "internal/store/receipt.hpp"

namespace qob::cmd::qob {

namespace {

const std::string kRemoveUsage = "usage: qob remove <name>[@<version>]";

// After the active version of name was removed, the versions left are
// not activated by themselves: a warning names the highest one and the
// command that activates it. Nothing when no version is left.
void WarnNoneActive(const std::string& home, const std::string& name) {
  base::Result<std::vector<store::Receipt>> receipts = store::ListVersions(home, name);
  if (!receipts) return;
  std::vector<std::string> left;
  for (const store::Receipt& r : *receipts) left.push_back(r.Version);
  if (left.empty()) return;
  const std::string highest = semver::Highest(left);
  Warn(
      fmt::format("no version of {} is active now, so its commands are gone; \"qob use {}@{}\" "
                  "activates the highest one left",
                  name, name, highest));
}

// The package and version that remove's arguments name: "name",
// "name@version" (as use and pin write it) or "name version".
base::Result<NameVersion> removeTarget(const Args& args) {
  if (args.empty() || args.size() > 2) return std::unexpected(UsageError(kRemoveUsage));
  NameVersion nv = SplitNameVersion(args[0]);
  if (!nv.at) return NameVersion{.name = args[0], .version = args.size() == 2 ? args[1] : ""};
  if (args.size() == 2) return std::unexpected(UsageError(kRemoveUsage));
  if (nv.name.empty() || nv.version.empty()) {
    return std::unexpected(UsageError(
        fmt::format("expected <name> or <name>@<version>, got {}", base::Quote(args[0]))));
  }
  return nv;
}

}  // namespace

base::Error CmdRemove(const base::Context& ctx, const Args& args) {
  base::Result<NameVersion> target = removeTarget(args);
  if (!target) return target.error();
  base::Result<std::string> home = store::Home();
  if (!home) return home.error();
  const std::string& name = target->name;
  const std::string& version = target->version;
  base::Result<std::string> active = install::ActiveVersion(*home, install::kDefaultProfile, name);
  base::Result<std::vector<store::Receipt>> removed = install::Remove(*home, name, version);
  if (!removed) return removed.error();
  for (const store::Receipt& r : *removed) PrintLine("removed " + r.Name + "@" + r.Version);
  if (!version.empty() && active && *active == version) WarnNoneActive(*home, name);
  PrintSetupHint(ctx, name);
  return {};
}

base::Error CmdUse(const Args& args) {
  base::flags::FlagSet fs("use");
  std::string& profile = fs.String("profile", "", "profile to switch (default: \"default\")");
  const std::string usage = "usage: qob use [--profile name] <name>@<version>";
  if (base::Error err = ParseFlags(fs, args, usage)) return err;
  if (fs.NArg() != 1) return UsageError(usage);
  const NameVersion nv = SplitNameVersion(fs.Args()[0]);
  if (nv.name.empty() || nv.version.empty()) {
    return UsageError(fmt::format("expected <name>@<version>, got {}", base::Quote(fs.Args()[0])));
  }
  base::Result<std::string> home = store::Home();
  if (!home) return home.error();
  if (base::Error err = install::Use(*home, nv.name, nv.version, profile)) return err;
  PrintLine(fmt::format("using {}@{} in profile {}", nv.name, nv.version,
                        profile.empty() ? install::kDefaultProfile : profile));
  return {};
}

}  // namespace qob::cmd::qob
