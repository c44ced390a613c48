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
