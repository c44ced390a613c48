#pragma once

// User hooks: programs of the machine's owner run around store changes (a
// policy check that can refuse an install, a notification after an install
// or upgrade, a clean-up after a removal). A Runner holds the configured
// hooks; Run selects those of an event for a package and starts them one at
// a time, directly (never through a shell), with an allow-listed environment
// and the event's JSON description on standard input.
//
// Hooks come only from the owner's settings; packages, plan files and
// registries never contribute any. The command layer builds one Runner per
// process and installs it with Set before any command runs; the
// installation manager fires the events through Fire.
//
// Thread safety: a Runner is read-only while it runs hooks and may be used
// from several threads; Set must be called before other threads start.

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/io.hpp"
#include "core/base/json.hpp"
#include "core/base/time.hpp"

namespace qob::hooks {

// The hook events, in this order.
inline constexpr std::array<std::string_view, 4> Events = {"pre-install", "post-install",
                                                           "post-upgrade", "post-remove"};

// The time limit of a hook that sets none.
inline constexpr base::Duration DefaultTimeout = std::chrono::minutes(5);

// How long the runner waits, once a hook has ended, for its output streams
// to close (a background child of the hook may keep them open).
inline constexpr base::Duration DefaultWaitDelay = std::chrono::seconds(5);

// The variables of the running process that every hook receives (when set
// and not empty).
inline constexpr std::array<std::string_view, 3> baseEnv = {"PATH", "HOME", "TMPDIR"};

// True when word is one of Events (exact, case-sensitive).
bool IsEvent(std::string_view word);

// One configured hook.
struct Hook {
  std::string Event{};             // one of Events
  std::string Match{};             // glob over the package name; empty matches every package
  std::vector<std::string> Run{};  // the argument vector; Run[0] is the program
  std::vector<std::string> Env{};  // names of variables of this process passed on
  base::Duration Timeout{0};       // zero means DefaultTimeout
  std::string Source{};            // where it was configured, for messages

  // The first problem of the hook: "unknown hook event %q (one of ...)",
  // "%s hook: run is empty", "%s hook: bad match %q: %v",
  // "%s hook: negative timeout".
  base::Error Validate() const;

  // True when Match is empty or matches the whole name ("*" and "?" never
  // match "/"); a malformed pattern matches nothing.
  bool Matches(std::string_view package) const;

  friend bool operator==(const Hook&, const Hook&) = default;
};

// The JSON form of the hook listing: event, match (when non-empty), run,
// env (when non-empty), timeout (integer nanoseconds, when non-zero),
// source.
base::json::Value ToJSON(const Hook& h);

// One payload file of the package.
struct File {
  std::string Path{};
  std::string Digest{};  // "sha256:" and 64 hex digits
  uint32_t Mode = 0;

  friend bool operator==(const File&, const File&) = default;
};

// The description of one store event, handed to every hook of the event.
struct Info {
  std::string Event{};
  std::string Package{};
  std::string Version{};
  std::string PreviousVersion{};
  std::string Type{};
  std::string Platform{};    // "os/arch" or "os/arch/variant"
  std::string Reference{};   // the registry reference installed from
  std::string StorePath{};   // store directory of the version
  std::string BundlePath{};  // verified download (pre-install only)
  std::string Profile{};
  std::string Scope{};  // user or system
  std::vector<File> Files{};

  friend bool operator==(const Info&, const Info&) = default;
};

// The JSON description: keys in field order, every text but event,
// package, version and scope left out when empty, files when there are none.
base::json::Value ToJSON(const Info& i);

// The hook runner of the process.
struct Runner {
  // Called after every hook run with the run's error (empty on success),
  // before the error is wrapped.
  using ReportFunc = std::function<void(const base::Context& ctx, const Info& info,
                                        const Hook& hook, const base::Error& err)>;

  std::vector<Hook> Hooks{};  // in configuration order
  bool Disabled = false;      // every hook is skipped
  std::string Scope{};        // reported when an Info has none
  // Receives the hooks' standard output and standard error; null means this
  // process's standard error. Must outlive every Run.
  base::Writer* Output = nullptr;
  // The value of a variable to pass on; null reads this process's
  // environment. An empty value counts as unset.
  std::function<std::string(const std::string& name)> Getenv{};
  ReportFunc Report{};  // may be null
  // How long to wait for a hook's output streams after it ended.
  base::Duration WaitDelay = DefaultWaitDelay;

  // The hooks of event that match package, in configuration order; none
  // when Disabled.
  std::vector<Hook> For(std::string_view event, std::string_view package) const;

  // Runs the hooks of info's event for its package, one after another. A
  // failing pre-install hook ends the run at once with its error; failures
  // of the other events are collected, every hook runs, and they are
  // returned joined (one line each). Each failure reads
  // "<event> hook <program> (from <source>) for <package>@<version>: <cause>".
  base::Error Run(const base::Context& ctx, Info info) const;
};

// True for a regular file with at least one execute bit set.
bool IsExecutable(const struct stat& info);

// Installs the process-wide runner; std::nullopt means no hooks.
void Set(std::optional<Runner> runner);

// The process-wide runner, or null when none is installed.
const Runner* Current();

// Run of the process-wide runner; no error when none is installed.
base::Error Fire(const base::Context& ctx, const Info& info);

}  // namespace qob::hooks
