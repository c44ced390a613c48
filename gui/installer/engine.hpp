#pragma once

// The installer engine: install, update, update check, skip, start and
// uninstall of one product in its product root, by running the private
// copy of qob kept there as a child process. Every child gets an
// environment that points all homes of qob into the root.
//
// An Engine has no thread and no in-process lock of its own: each
// operation runs on the caller's thread, one child after the other, and
// calls the report handler on that thread in the order of the steps. A
// front end runs at most one operation of an engine at a time. Between
// processes, every write of the root happens under the root's file lock
// (RootLock), so that two installers of one product take turns.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/fs.hpp"
#include "core/base/time.hpp"
#include "gui/installer/recipe.hpp"
#include "gui/installer/rootlock.hpp"

namespace qob::gui::installer {

// One progress step, in the shape of qob's progress lines.
struct Event {
  std::string Event{};
  std::string Package{};
  std::string Version{};
  int64_t Bytes = 0;
  int64_t Total = 0;
  std::string Message{};

  friend bool operator==(const installer::Event&, const installer::Event&) = default;
};

// The compact JSON line of an event (no line feed): "event" always, the
// others left out when empty or 0.
std::string EventJSON(const Event& e);

using Report = std::function<void(const Event&)>;
// Called with each line of a child's standard output, without its line end.
using LineHandler = std::function<void(std::string_view line)>;
// Runs one qob command (the words and flags after the program path); none
// means success.
using Runner = std::function<base::Error(
    const base::Context& ctx, const std::vector<std::string>& args, const LineHandler& line)>;

// The record of installer.json.
struct Settings {
  std::string Product{};
  std::string ID{};  // the recipe's id; empty in records of older installers
  std::string Package{};
  std::string Name{};
  std::string Version{};
  std::optional<std::map<std::string, bool>> Options{};
  base::Time InstalledAt{};
  base::Time UpdatedAt{};
  std::string Skipped{};

  friend bool operator==(const Settings&, const Settings&) = default;
};

// The version and manifest digest that the channel's tag names.
struct ChannelVersion {
  std::string Version{};
  std::string Digest{};
};

// The answer of the update check.
struct Status {
  std::string Installed{};
  std::string Latest{};
  bool Update = false;
  bool Skipped = false;
};

// The compact JSON of a status (no line feed).
std::string StatusJSON(const Status& s);
// The compact JSON of a settings record, as installer.json holds it.
std::string SettingsJSON(const Settings& s);

struct InstallOptions {
  std::map<std::string, bool> Options{};  // explicit choices
  std::string Installer{};                // the running installer; empty: not copied
  std::string Qob{};                      // the payload's qob; empty: the root's copy kept
};

// The message of the "done" step of a setup over an installed product that
// is up to date, and of an install that completed what a stopped one began.
inline constexpr std::string_view kUpToDateMessage = "already installed, up to date";
inline constexpr std::string_view kCompletedMessage = "completed the interrupted install";

// How long a child that is being cancelled gets between SIGTERM and
// SIGKILL, and the limit of the short commands (every one but install:
// list, browse, trust, prune, cache prune, link, remove, setup apply).
inline constexpr std::chrono::seconds kTermGrace{10};
inline constexpr std::chrono::minutes kShortCommandLimit{2};
// How long Update waits for the program asking for it to exit.
inline constexpr std::chrono::seconds kWaitLimit{120};

// The exit statuses of qob that the engine acts on: a usage refusal such
// as a package type that has nothing to link (2), a package that is not
// installed (3), and a refusal because something exists already, such as
// the version being installed (4). A trust or verification refusal (6) is
// told apart by the window, where trying again cannot help.
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNotFound = 3;
inline constexpr int kExitConflict = 4;
inline constexpr int kExitTrust = 6;

// The exit status of the child qob whose failure err reports (through any
// wrapping), or -1 when err did not come from a child's exit.
int ChildExitCode(const base::Error& err);

// Whether err is ReadSettings' error for an installer.json that exists but
// does not decode.
bool IsDamagedSettings(const base::Error& err);

// The product root: $HOME/Library/Application Support/<product>.
base::Result<std::string> ProductRoot(const std::string& product);

// The tools of a newer installer that an update brings into the root: the
// running installer, and the reader of its payload's qob (called only when
// the installer is not the root's own copy).
struct NewTools {
  std::string Installer{};
  std::function<base::Result<std::string>()> ReadQob{};
};

class Engine {
 public:
  installer::Recipe Recipe;
  std::string Root;
  Runner Run;                 // every child runs through it; empty: execQob
  std::string OS = "darwin";  // "windows" changes the program names
  base::Clock Clock;          // the times of installer.json
  // Where a warning goes; the default writes "qob-installer: warning: "
  // and the text to standard error.
  std::function<void(const std::string&)> Warn;
  // The poll interval of waitExit and the SIGTERM grace; tests shorten them.
  std::chrono::milliseconds PollInterval{300};
  std::chrono::milliseconds TermGrace{kTermGrace};
  // Once done, a child that is being stopped gets SIGKILL at once instead
  // of after TermGrace (a second Ctrl+C).
  base::Context KillNow{};
  // Runs a qob program once ("version") to see that it starts here; none
  // means it does. Empty: execProbe.
  std::function<base::Error(const base::Context& ctx, const std::string& program)> Probe;

  std::string QobPath() const;
  std::string InstallerPath() const;
  std::string PayloadPath() const;
  // Whether path is the installer copy in the root (same file).
  bool IsRootCopy(const std::string& path) const;
  // Writes the tool copies into root/installer: qob (when not empty) only
  // once the new copy has run here (Probe), so that one that cannot leaves
  // the root's tools as they were; then the installer (when not empty and
  // not the root's copy) and its bundle's payload.
  base::Error RefreshTools(const RootLock& held, const std::string& installer,
                           const std::string& qob) const;
  // Holds the root's install lock, so that a second installer process
  // waits (reported once) instead of granting and installing beside it;
  // without wait, none when another holds it. The lock file is
  // root/installer/lock, made when missing (a symbolic link on the way is
  // refused); one that its holder removed (an uninstall) is locked anew, so
  // that every holder holds the one file in place.
  base::Result<std::optional<RootLock>> LockRoot(const base::Context& ctx, const Report& report,
                                                 bool wait = true) const;
  // The default Probe: program with "version", Env and the root as working
  // directory, within kShortCommandLimit.
  base::Error execProbe(const base::Context& ctx, const std::string& program) const;
  // The environment of every child: the allowed entries of this process's
  // environment, then the five homes in the root.
  std::vector<std::string> Env() const;
  // The default Runner: the root's qob in its own process group, the root
  // as working directory, empty standard input, standard output line by
  // line to line, the last 64 KiB of standard error kept for the message.
  // A cancelled context ends the child's group with SIGTERM, then SIGKILL
  // after TermGrace.
  base::Error execQob(const base::Context& ctx, const std::vector<std::string>& args,
                      const LineHandler& line) const;

  // Reads installer.json: the record, whether the file exists, and a read
  // or decoding error (IsDamagedSettings tells the latter).
  base::Error ReadSettings(Settings* out, bool* found) const;
  // Refuses a root whose installer.json records another product: another
  // id, or another package name. Changes nothing.
  base::Error Claim() const;
  base::Result<Settings> Install(const base::Context& ctx, const InstallOptions& opts,
                                 const Report& report) const;
  // Waits for wait_pid (when above 0), then under the lock brings in the
  // tools of a newer installer and follows the channel; a failure leaves
  // installer.json as it was.
  base::Result<Settings> Update(const base::Context& ctx, pid_t wait_pid, const Report& report,
                                const NewTools& tools = {}) const;
  base::Result<Status> Check(const base::Context& ctx) const;
  // Records version as skipped, under the lock; nothing for a product that
  // is not installed here.
  base::Error Skip(const base::Context& ctx, const std::string& version) const;
  base::Result<std::string> StartCommand(const base::Context& ctx) const;
  // Starts the product detached, in a session of its own, with this
  // process's environment.
  base::Error Start(const base::Context& ctx) const;
  // Removes the package and its install operations through the root's
  // qob, then the root's own entries, all under the lock (refused while
  // another installer holds it). When that copy is missing or does not
  // start but the root holds a store, the payload's qob (read by read_qob,
  // only then) is copied in first, so that the install operations still go.
  base::Error Uninstall(const base::Context& ctx, const Report& report,
                        const std::function<base::Result<std::string>()>& read_qob = {}) const;

 private:
  base::Error writeSettings(const RootLock& held, const Settings& s) const;
  // The error of a record that names another product (see Claim).
  base::Error owner(const Settings& s) const;
  // ReadSettings, then owner of a record found.
  base::Error readOwn(Settings* s, bool* found) const;
  base::Error query(const base::Context& ctx, const std::vector<std::string>& args,
                    std::string* out) const;
  base::Result<Event> progress(const base::Context& ctx, const std::vector<std::string>& args,
                               const Report& report) const;
  // Runs one child through Run, the short commands within
  // kShortCommandLimit.
  base::Error RunChild(const base::Context& ctx, const std::vector<std::string>& args,
                       const LineHandler& line = nullptr) const;
  // Grants the recipe's capabilities to its key for its package, each only
  // when the root's trust policy lacks that rule; with the key itself in
  // the recipe, makes it the repository's one pinned key.
  base::Error grant(const base::Context& ctx, const RootLock& held) const;
  // The recipe's public key written to installer/publisher.pub under the
  // root, its path relative to the root; empty when the recipe has none.
  base::Result<std::string> publisherKeyFile(const RootLock& held) const;
  // For a product whose package moved to another repository: accepts the
  // recipe's publisher key (or key id) for the new repository ("trust
  // known-keys add"), with a warning, since qob refuses content there
  // that the old repository's keys did not sign.
  base::Error acceptMovedKey(const base::Context& ctx, const RootLock& held) const;
  // The version of name active in the root's store; empty when none is.
  base::Result<std::string> activeVersion(const base::Context& ctx, const std::string& name) const;
  // What the recipe's channel tag names on the registry now.
  base::Result<ChannelVersion> channelVersion(const base::Context& ctx) const;
  // Installs exactly the version the channel names, by its digest: "prune"
  // first, so that the version active now stays as the previous one, and
  // "cache prune" after, which reclaims what no receipt uses. With move, qob
  // takes the package over from the repository it was installed from.
  base::Result<Event> follow(const base::Context& ctx, const std::string& name,
                             const ChannelVersion& target, bool move, const Report& report) const;
  // Links the active version's entry points again and applies the install
  // operations again: what a user deleted comes back.
  base::Error repair(const base::Context& ctx, const std::string& name,
                     const std::string& active) const;
  // The package step over an installed product: follow when the channel
  // names another version (or the package moved), else repair and report
  // "done" with done_message.
  base::Result<Event> reinstall(const base::Context& ctx, const std::string& name,
                                const std::string& active, bool move, std::string_view done_message,
                                const Report& report) const;
  // Runs a qob install (args) with its progress relayed. When qob refuses
  // it as existing (an earlier run was stopped after qob had installed),
  // take_over may take the installed package over and give the result;
  // none lets the refusal stand. qob's "error" line is relayed only when
  // the failure stands.
  using TakeOver = std::function<std::optional<base::Result<Event>>()>;
  base::Result<Event> installing(const base::Context& ctx, const std::vector<std::string>& args,
                                 const Report& report, const TakeOver& take_over) const;
  // Whether the record names another repository than the recipe (the
  // package moved); reports the "moved" step then.
  bool moved(const Settings& s, const Report& report) const;
  // Checks that every install operation of name is in place after setup:
  // no change of the package is still to be made (create, update, remove)
  // or blocked; fails with the blocked change's reason, else with the
  // first pending change. A conflict or an unsupported operation is only
  // told (Warn).
  base::Error checkSetup(const base::Context& ctx, const std::string& name) const;
  // Probe, or execProbe when it is empty.
  base::Error Runs(const base::Context& ctx, const std::string& program) const;
  // The package step of an install when no version of a recorded package
  // is active: qob installs the recipe's reference, or the package that an
  // interrupted first install left is taken over.
  base::Result<Event> FirstInstall(const base::Context& ctx, const Report& report) const;
  base::Error waitExit(const base::Context& ctx, pid_t pid, std::chrono::milliseconds limit) const;
  // Removes the root's own entries (rootEntries), then the root's folder
  // when nothing else is left in it.
  base::Error removeRoot(const RootLock& held) const;
  base::Error removeOwnEntries(const RootLock& held) const;
  // The tool copies' names below the root.
  std::string qobName() const;
  std::string installerName() const;
};

// Validates the recipe and makes the engine for its product root.
base::Result<Engine> NewEngine(const installer::Recipe& recipe);

// Whether both paths, links followed, are the same existing file.
bool samePath(const std::string& a, const std::string& b);

}  // namespace qob::gui::installer
