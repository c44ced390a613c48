// qob install and qob upgrade: one reference pulled, verified and
// installed; installed packages and deployments moved to their newest
// versions through package operations.

#include "cmd/qob/commands.hpp"
#include "cmd/qob/frame.hpp"
#include "cmd/qob/helpers.hpp"
#include "cmd/qob/setup_operations.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/doctor/doctor.hpp"
#include "internal/install/install.hpp"
#include "internal/install/links.hpp"
#include "internal/install/profiles.hpp"
#include "internal/oci/errors.hpp"
#include "internal/pkgops/ops.hpp"
#include "internal/platform/platform.hpp"
#include "internal/store/home.hpp"

namespace qob::cmd::qob {
namespace {

// Used for flag errors and for a wrong number of arguments alike, so both show the same text. A
// new flag in CmdInstall has to be added here by hand.
constexpr std::string_view kInstallUsage =
    "usage: qob install [--force] [--move] [--trust] [--platform os/arch] [--profile name] "
    "[--progress json] <reference>";
constexpr std::string_view kUpgradeUsage =
    "usage: qob upgrade [--prune] [--trust] [--progress json] [name]";
// Shared by install and upgrade, which take the same --progress flag.
constexpr std::string_view kProgressUsage =
    "json: report each step as one JSON object per line on stdout (other output goes to stderr) "
    "-- for a window showing the progress";

// The install operations of name (empty: every package) after an install or
// upgrade with --trust: the setup event, then the plan applied with its
// trust grants, already confirmed and without force.
base::Error setupTrusting(const base::Context& ctx, const std::string& name,
                          const std::string& version) {
  // Reported before the work starts. The version is empty when an upgrade calls this, since its
  // name may be empty too and stand for many packages.
  progress::Report(ctx, {.Event = "setup", .Package = name, .Version = version});
  return ApplySetupTrusting(ctx, name, /*yes=*/true, /*force=*/false, /*trust=*/true);
}

// What runInstall takes from the command line; CmdInstall binds its flags directly to these
// fields. An empty platform or profile means that the user chose none.
struct InstallArgs {
  std::string reference;
  bool force = false;
  bool move = false;
  std::string platform;
  std::string profile;
  bool trust = false;
};

// Resolves the reference and both store directories, then installs. Errors leave here already
// sorted for the user, as usage, not found or registry errors, so CmdInstall passes them on
// unchanged.
base::Result<store::Receipt> runInstall(const base::Context& ctx, const InstallArgs& a) {
  base::Result<std::string> ref = ResolveReference(a.reference);
  if (!ref) return std::unexpected(ref.error());
  base::Result<std::string> home = store::Home();
  if (!home) return std::unexpected(home.error());
  base::Result<std::string> cache = store::CacheHome();
  if (!cache) return std::unexpected(cache.error());
  install::Options opts{.Force = a.force, .Move = a.move, .Profile = a.profile};
  // Without the flag, opts.Platform keeps its initial value, and an unreadable value is the user's
  // mistake, hence the usage kind.
  if (!a.platform.empty()) {
    base::Result<platform::Platform> p = platform::Parse(a.platform);
    if (!p) return std::unexpected(cliutil::Coded(cliutil::Kind::kUsage, p.error()));
    opts.Platform = *p;
  }
  base::Result<store::Receipt> r = install::Install(ctx, *home, *cache, *ref, opts);
  // Only a floating reference gets the hint about versions. For one that names its version a
  // missing tag is an ordinary not-found error and goes through ClassifyOCIError below.
  if (!r && oci::IsReferenceNotFound(r.error()) && pkgops::SplitReference(*ref).Floating()) {
    // Without a tag the install asked for "latest", which publishing never
    // makes: the user needs a version.
    return std::unexpected(cliutil::NotFoundf(
        "{} (no tag \"latest\"; \"qob available {}\" lists its versions)", r.error(), a.reference));
  }
  if (!r) return std::unexpected(ClassifyOCIError(r.error()));
  return r;
}

// Says, once, when the commands of r were linked into a directory that PATH
// does not name: else the newcomer finds nothing to run after an install.
void noteBinDirOffPath(const store::Receipt& r, const std::string& profile) {
  // Without commands, or for a type whose commands are not linked into the shared directory, PATH
  // does not matter.
  if (r.Entrypoints.empty() || !install::sharesLinkFarm(r.Type)) return;
  base::Result<std::string> home = store::Home();
  // The install has already succeeded, so a failure in working out this note only drops the note.
  if (!home) return;
  base::Result<install::LinkTargets> targets =
      install::profileLinkTargets(*home, profile.empty() ? install::kDefaultProfile : profile);
  // Silent as well when the profile has no links, since there is then no directory to add.
  if (!targets || !targets->Links || doctor::OnPath(targets->BinDir)) return;
  std::string commands;
  for (const auto& [command, target] : r.Entrypoints) {
    commands += (commands.empty() ? "" : ", ") + command;
  }
  PrintErrLine(fmt::format(
      "note: {} is not on PATH, so the package's commands ({}) are not found by name; add it, "
      "for example with export PATH=\"{}:$PATH\" in your shell's start-up file",
      targets->BinDir, commands, targets->BinDir));
}

// The number of upgraded packages, with the error that stopped the upgrade.
base::Partial<int> runUpgrade(const base::Context& ctx, const std::string& name, bool prune) {
  base::Result<pkgops::Ops> ops = pkgops::Ops::ForCurrentScope();
  if (!ops) return {0, ops.error()};
  PrintErrLine(name.empty() ? "checking installed packages and deployments for updates ..."
                            : "checking " + name + " for updates ...");
  base::Result<pkgops::Plan> plan = ops->PlanUpgrade(ctx, name, prune);
  // Nothing has been changed while planning, so the count is 0.
  if (!plan) return {0, plan.error()};
  auto [result, err] = ops->Execute(ctx, *plan, Stdout());
  return {result.Upgraded, err};
}

}  // namespace

// After the flags are read, the order is install, PATH note, then either the declared operations
// (--trust) or a hint about them. A failed operation makes the command fail, but the package stays
// installed.
base::Error CmdInstall(const base::Context& ctx, const Args& args) {
  base::flags::FlagSet fs("install");
  InstallArgs a;
  fs.BoolVar(a.force, "force", false, "replace an existing install and its command links");
  fs.BoolVar(a.move, "move", false,
             "take the package over from the repository it was installed from (it moved); "
             "nothing else is replaced");
  fs.StringVar(
      a.platform, "platform", "",
      "install a specific platform from a multi-platform index (default: auto-detect the host)");
  fs.StringVar(a.profile, "profile", "",
               "profile to activate this version in (default: \"default\")");
  std::string& mode = fs.String("progress", "", std::string(kProgressUsage));
  fs.BoolVar(a.trust, "trust", false,
             "also perform the install operations the package declares (e.g. desktop-app), "
             "granting them to the key that signed it: \"qob setup apply --trust --yes <name>\"");
  if (base::Error err = ParseFlags(fs, args, kInstallUsage)) return err;
  if (fs.NArg() != 1) return UsageError(std::string(kInstallUsage));
  a.reference = fs.Args()[0];
  // From here on the work uses p->ctx and ends through p->finish. Only a failure to start returns
  // directly, because there is no progress to finish yet.
  base::Result<Progress> p = StartProgress(ctx, mode);
  if (!p) return p.error();

  base::Result<store::Receipt> r = runInstall(p->ctx, a);
  // No receipt exists, so the closing event carries neither package nor version.
  if (!r) return p->finish(r.error(), {});
  PrintLine(fmt::format("installed {}@{}", r->Name, r->Version));
  noteBinDirOffPath(*r, a.profile);
  base::Error err;
  if (a.trust) {
    err = setupTrusting(p->ctx, r->Name, r->Version);
  } else {
    PrintSetupHint(p->ctx, r->Name);
  }
  return p->finish(err, {.Package = r->Name, .Version = r->Version});
}

// Upgrades one package, or all of them when no name is given. The operations follow the same name,
// so without one --trust covers every package.
base::Error CmdUpgrade(const base::Context& ctx, const Args& args) {
  base::flags::FlagSet fs("upgrade");
  bool& prune =
      fs.Bool("prune", false, "after upgrading, remove versions left inactive in every profile");
  std::string& mode = fs.String("progress", "", std::string(kProgressUsage));
  bool& trust = fs.Bool(
      "trust", false,
      "after upgrading, also perform the install operations of the upgraded packages (name, or "
      "all), granting them to the key that signed them: \"qob setup apply --trust --yes [name]\"");
  if (base::Error err = ParseFlags(fs, args, kUpgradeUsage)) return err;
  if (fs.NArg() > 1) return UsageError(std::string(kUpgradeUsage));
  std::string name = fs.NArg() == 1 ? fs.Args()[0] : "";
  base::Result<Progress> p = StartProgress(ctx, mode);
  if (!p) return p.error();

  // With 2 upgraded and a third that could not be checked, the operations still run and the error
  // is returned at the end. With 0 upgraded, or after another kind of error, they are skipped.
  auto [upgraded, err] = runUpgrade(p->ctx, name, prune);
  // Packages that could not be checked fail the command only after what
  // was upgraded has had its install operations.
  if ((!err || base::Is(err, pkgops::ErrUnchecked)) && upgraded > 0) {
    if (trust) {
      // A setup error takes the place of an earlier "unchecked" error; if setup succeeds, the
      // earlier one remains the result.
      if (base::Error setup = setupTrusting(p->ctx, name, "")) err = setup;
    } else {
      PrintSetupHint(p->ctx, name);
    }
  }
  // The count is reported on failure too, as packages may have been upgraded before the error.
  return p->finish(err, {.Package = name, .Message = fmt::format("{} upgraded", upgraded)});
}

}  // namespace qob::cmd::qob
