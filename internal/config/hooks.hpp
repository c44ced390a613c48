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
#include "internal/hooks/hooks.hpp"

namespace qob::config {

// One hook as the hook runner takes it.
using Hook = hooks::Hook;

// One place hooks are read from.
struct HookSource {
  std::string File;  // a settings file
  std::string Dir;   // its hook directory; empty for the --config file
  friend bool operator==(const HookSource&, const HookSource&) = default;
};

// The sources: the system scope's configuration directory (alone with
// system set), then the user scope's (named a second time when both scopes
// share one directory under a configuration override), then the explicit
// path when not empty.
base::Result<std::vector<HookSource>> HookSources(const std::string& explicit_path, bool system);

// Every hook of every source in the order found (a source named twice is
// read once, so that no hook runs twice): per source its file's hooks (known events in table order,
// then other names in byte order, entries in the order written), then its directories' executables
// (events in table order, names in byte order, hidden names skipped). The first error ends the
// call: "<file>: hooks.<event>[<i>]: ...".
base::Result<std::vector<Hook>> LoadHooks(const std::string& explicit_path, bool system);

// The settings check of "config validate" and the doctor report: the
// merged settings load, the auto-sign key store is known, ca_cert is
// readable, the re-signing settings are valid and the hooks load. The first
// problem is returned. Keys that the working directory's file may not set
// are no problem: Load ignores them (see WorkingDirectoryWarning).
base::Error Validate(const std::string& explicit_path);

// The warning for the keys of UntrustedKeys() that the working directory's
// file sets and Load ignores ("<file>: hooks, ca_cert ignored: ..."),
// naming where they may be set; empty when there are none.
base::Result<std::string> WorkingDirectoryWarning(const std::string& explicit_path);

}  // namespace qob::config
