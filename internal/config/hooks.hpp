#pragma once

// Which user hooks exist, and the check of the whole settings file.
//
// Hooks are read from the system and the per-user settings file, from the
// --config file, and from the executable files of the hook directories
// <configuration directory>/hooks/<event>.d; never from ./zorvik.yaml,
// since a checkout must not make qob run programs. Every configured hook is
// checked, and the first faulty one is reported with its file, event and
// position.
//
// Plain functions of the files they read; they hold no state.

#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/time.hpp"

namespace qob::config {

// The hook events, in this order: pre-install, post-install, post-upgrade,
// post-remove. They also name the hook directories (<event>.d).
const std::vector<std::string>& HookEvents();

// One hook as the hook runner takes it.
struct Hook {
  std::string Event;
  std::string Match;             // glob over the package name; empty matches all
  std::vector<std::string> Run;  // program and arguments; Run[0] is never empty after loading
  std::vector<std::string> Env;  // variables passed on
  base::Duration Timeout{0};     // zero: the runner's default
  std::string Source;            // the settings file, or the executable of a hook directory
  friend bool operator==(const Hook&, const Hook&) = default;
};

// The first problem of a hook: "unknown hook event "e" (one of ...)",
// "<event> hook: run is empty", "<event> hook: bad match "p": <cause>",
// "<event> hook: negative timeout".
base::Error ValidateHook(const Hook& h);

// One place hooks are read from.
struct HookSource {
  std::string File;  // a settings file
  std::string Dir;   // its hook directory; empty for the --config file
  friend bool operator==(const HookSource&, const HookSource&) = default;
};

// The sources: the system scope's configuration directory (alone with
// system set), then the user scope's (once when both are the same
// directory), then the explicit path when not empty.
base::Result<std::vector<HookSource>> HookSources(const std::string& explicit_path, bool system);

// Every hook of every source in the order found: per source its file's
// hooks (known events in table order, then other names in byte order,
// entries in the order written), then its directories' executables (events
// in table order, names in byte order, hidden names skipped). The first
// error ends the call: "<file>: hooks.<event>[<i>]: ...".
base::Result<std::vector<Hook>> LoadHooks(const std::string& explicit_path, bool system);

// The settings check of "config validate" and the doctor report: the
// merged settings load, the auto-sign key store is known, ca_cert is
// readable, the re-signing settings are valid, the hooks load, and the
// working directory's file sets none of UntrustedKeys(). The first problem
// is returned.
base::Error Validate(const std::string& explicit_path);

}  // namespace qob::config
