#pragma once

// The qob program: the process-wide values that the start-up sequence sets
// once (main.cpp) before a command runs, the command functions of the
// dispatch table, and the plumbing they share (lock.cpp, hooks_setup.cpp,
// progress.cpp). A command function receives the arguments after its word,
// parses its own options, prints its result and returns an error whose exit
// code the entry uses; it never ends the process itself.
//
// One command runs per process, on one thread; the values below are
// written before it starts and only read afterwards.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "internal/config/config.hpp"
#include "internal/progress/progress.hpp"
#include "internal/setup/model.hpp"

namespace qob::install {
struct DeployReceipt;
}
namespace qob::pkgmanual {
struct Package;
}
namespace qob::source {
struct NamedRegistry;
}
namespace qob::doctor {
struct Options;
}
namespace qob::core::completion {
struct Tree;
}
namespace qob::core::trust::minisign {
struct PublicKey;
}
namespace qob::pkgops {
struct AttestationReport;
struct OutdatedReport;
}  // namespace qob::pkgops

namespace qob::cmd::qob {

// The effective settings; the zero record when a tolerant command runs
// without valid settings.
inline config::Config globalConfig;
// The value of --config; empty when not given.
inline std::string globalConfigPath;
// --system was given.
inline bool globalSystem = false;
// The global flags as given, in the order --system, --config <path>,
// --no-hooks, for child front ends.
inline std::vector<std::string> globalArgs;
// argv[0] of the process, for the path of the running program.
inline std::string programArg0;
// The settings load error kept for a tolerant command.
inline base::Error globalConfigErr;
// The hook configuration error kept for a command that does not change the
// store.
inline base::Error globalHooksErr;

// Returned by commands that printed their own failure; never printed.
inline const base::Error errSilent = base::Sentinel("(reported above)");

// The argument list of a command (after its word).
using Args = std::vector<std::string>;

// Runs the command named by args[0] with the rest; args is not empty.
base::Error dispatch(const base::Context& ctx, const Args& args);

// Help (cmd_help.cpp).

// Prints the general usage text on standard output.
void usage();
// The per-command help text for args (the command word first), when one of
// the help flags that the table looks at is present.
std::optional<std::string> commandHelp(const Args& args);
// "-h", "--h", "-help", "--help" and the like: "h" or "help" behind dashes.
bool isHelpFlag(std::string_view arg);

// Store lock, hooks and progress lines.

// Whether the command line (global flags removed) changes the store.
bool lockingCommand(const Args& args);
// Runs fn while holding the store lock of the data home, telling the user
// once when it has to wait for another process.
base::Error withStoreLock(const base::Context& ctx, const std::string& label,
                          const std::function<base::Error()>& fn);
// Builds and installs the process's hook runner.
base::Error setupHooks(const Args& args, const std::string& config_path, bool system,
                       bool no_hooks);

// What startProgress gives: the context carrying the reporter, and the
// finishing function that reports the last event (error, or done from the
// template's package, version, bytes, total and message) and gives back
// the command's error.
struct Progress {
  base::Context ctx;
  std::function<base::Error(const base::Error& err, const progress::Event& done)> finish;
};
// The --progress mode: empty (nothing reported) or "json"; anything else is
// a usage error (exit 2).
base::Result<Progress> startProgress(const base::Context& ctx, const std::string& mode);

// The commands of this program (one cmd_<word>.cpp each family).
base::Error cmdInit(const Args& args);
base::Error cmdBuild(const base::Context& ctx, const Args& args);
base::Error cmdInspect(const Args& args);
base::Error cmdLogin(const base::Context& ctx, const Args& args);
base::Error cmdLogout(const base::Context& ctx, const Args& args);
base::Error cmdPush(const base::Context& ctx, const std::string& word, const Args& args);
base::Error cmdPull(const base::Context& ctx, const Args& args);
base::Error cmdInstaller(const base::Context& ctx, const Args& args);
base::Error cmdGUI(const base::Context& ctx, const Args& args);
base::Error cmdRemove(const Args& args);
base::Error cmdUse(const Args& args);
base::Error cmdDeploy(const base::Context& ctx, const Args& args);
base::Error cmdUndeploy(const Args& args);
base::Error cmdDeployments(const Args& args);
base::Error cmdEnv(const Args& args);
base::Error cmdInstall(const base::Context& ctx, const Args& args);
base::Error cmdUpgrade(const base::Context& ctx, const Args& args);
base::Error cmdList(const Args& args);
base::Error cmdOutdated(const base::Context& ctx, const Args& args);
base::Error cmdUpdate(const base::Context& ctx, const Args& args);
// The outdated check of the current store scope (cmd_list.cpp).
base::Result<pkgops::OutdatedReport> checkOutdated(const base::Context& ctx);
base::Error cmdCache(const Args& args);
base::Error cmdServe(const base::Context& ctx, const Args& args);

// A byte count as "512 B", "1.5 KiB", "1.0 MiB" ... (powers of 1024).
std::string formatSize(int64_t bytes);

base::Error cmdSetup(const base::Context& ctx, const Args& args);

// Install operations (cmd_setup.cpp).

// The setup changes of the current store scope for name (empty: all),
// checked against the trust policy when verify is set.
base::Result<std::vector<setup::Change>> planSetup(const base::Context& ctx,
                                                   const std::string& name, bool verify);
// The table of changes, the distinct grant hints and, with footer, the
// pending line; one line when there are no changes.
base::Error printSetupPlan(const std::vector<setup::Change>& changes, bool footer);
// The common directory of a change's files (at least two), a macOS bundle
// shown as the bundle.
std::string setupDisplayRoot(const setup::Change& c);
// Plans, prints, adds the grants when trust is set, confirms (unless yes)
// and applies. The caller holds the store lock.
base::Error applySetupTrusting(const base::Context& ctx, const std::string& name, bool yes,
                               bool force, bool trust);
// One line naming the pending install operations, if any; prints nothing
// on any failure.
void printSetupHint(const base::Context& ctx);

base::Error cmdPin(const Args& args);
base::Error cmdUnpin(const Args& args);
base::Error cmdLink(const Args& args);
base::Error cmdProfile(const Args& args);
base::Error cmdPrune(const Args& args);
base::Error cmdRegistry(const base::Context& ctx, const Args& args);
// The tolvarn user administration under "registry zorvik user" and its
// alias "registry user" (cmd_registry_admin.cpp).
base::Error cmdRegistryZorvik(const base::Context& ctx, const Args& args);
base::Error cmdRegistryUser(const base::Context& ctx, const Args& args);
// Published artifacts: tags, copies, moves (cmd_tag.cpp) and the listings
// of search and available (cmd_search.cpp).
base::Error cmdTag(const base::Context& ctx, const Args& args);
base::Error cmdCopy(const base::Context& ctx, const Args& args);
base::Error cmdMove(const base::Context& ctx, const Args& args);
base::Error cmdSearch(const base::Context& ctx, const Args& args);
base::Error cmdAvailable(const base::Context& ctx, const Args& args);
base::Error cmdBrowse(const base::Context& ctx, const Args& args);
base::Error cmdHooks(const base::Context& ctx, const Args& args);
base::Error cmdConfig(const Args& args);
base::Error cmdCompletion(const Args& args);
base::Error cmdDoctor(const base::Context& ctx, const Args& args);
base::Error cmdManual(const Args& args);
base::Error cmdPlan(const base::Context& ctx, const Args& args);
base::Error cmdApply(const base::Context& ctx, const Args& args);
base::Error cmdDockerConfig(const base::Context& ctx, const Args& args);
base::Error cmdAttest(const base::Context& ctx, const Args& args);
base::Error cmdTrust(const base::Context& ctx, const Args& args);
base::Error cmdTUI(const base::Context& ctx, const Args& args);

// The terminal UI (cmd_tui.cpp): title ("qob tui", "qob browse", "qob
// manual"), start view ("packages", "browse", "manual"), the resolved
// registry path to browse (may be empty) and the --theme value. Checks the
// theme, then that standard input and standard error are terminals (exit
// 2), runs the UI and prints the picked reference on standard output.
base::Error runTUI(const base::Context& ctx, const std::string& title,
                   const std::string& start_view, const std::string& path,
                   const std::string& theme);
// The terminal UI's theme names joined by ", ", for help and error texts.
std::string tuiThemeList();

// The help text of qob plan (cmd_plan.cpp).
std::string planUsage();

// Attestations (cmd_attest.cpp).

// The usage text of the attest command, also its per-command help.
std::string_view attestUsage();
// The verification report of ref (expanded through the registry contexts)
// for a platform text (empty: the reference itself) against keys (empty:
// the keys accepted for the repository). Registry failures classified.
base::Result<pkgops::AttestationReport> attestationReport(
    const base::Context& ctx, const std::string& ref, const std::string& platform_text,
    const std::vector<core::trust::minisign::PublicKey>& keys);
// (name, count) rows of a count map: highest count first, ties by name.
std::vector<std::vector<std::string>> countRows(const std::map<std::string, int>& counts);
// The reference without its tag and digest (a port's ":" before the last
// "/" stays).
std::string repositoryOf(const std::string& ref);

// The settings' registries, in their order, as named registries.
std::vector<source::NamedRegistry> namedRegistries();
// Renames a registry as a context and as an entry of the per-user settings
// file, wherever it exists; the message to print (may be empty) and the
// error.
struct RenameResult {
  std::string message;
  base::Error err;
};
RenameResult renameRegistry(const std::string& old_name, const std::string& new_name);

// The words of the completion scripts: every command word and the words
// that may follow it (cmd_completion.cpp).
core::completion::Tree completionTree();
// The slugs of qob's manual topics, in their order.
std::vector<std::string> manualTopicSlugs();
// The options of the doctor report from the process-wide values.
doctor::Options doctorOptions();
// What reading an installed package's manual needs: its active version in
// the default profile (none: the coded error 3 "<name> is not installed
// (no active version)"), its receipt and manifest, the shared bin directory.
base::Result<pkgmanual::Package> installedManualPackage(const std::string& name);

// Writes the deployments table (NAME, VERSION, TARGET, FILES, DEPLOYED).
base::Error printDeployments(const std::vector<install::DeployReceipt>& receipts);

}  // namespace qob::cmd::qob
