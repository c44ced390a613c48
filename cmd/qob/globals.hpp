#pragma once

// The process-wide values of the qob program: what the start-up learns once
// (the global flags, the settings file, the hook configuration) before the
// one command runs. They are written on the main thread before any other
// thread starts, by the start-up only: Run in main.cpp and SetupHooks
// (hooks_setup.cpp), through MutableGlobals. Commands read them through
// Globals and never change them.

#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "internal/config/config.hpp"

namespace qob::cmd::qob {

struct ProcessGlobals {
  // argv[0] of the process, for the path of the running program; set first
  // by main.
  std::string program_arg0;
  // The value of --config; empty when not given. Set by Run.
  std::string config_path;
  // --system was given. Set by Run.
  bool system = false;
  // The global flags as given, in the order --system, --config <path>,
  // --no-hooks, for child front ends. Set by Run.
  std::vector<std::string> args;
  // The effective settings; the zero record when a tolerant command runs
  // without valid settings. Set by Run after loading the settings file.
  config::Config config;
  // The settings load error kept for a tolerant command (help, doctor,
  // manual, config, version, completion). Set by Run.
  base::Error config_err;
  // The hook configuration error kept for a command that does not change
  // the store. Set by SetupHooks.
  base::Error hooks_err;
};

// The values, for the start-up to fill in.
inline ProcessGlobals& MutableGlobals() {
  static ProcessGlobals globals;
  return globals;
}
// The values, for reading.
inline const ProcessGlobals& Globals() { return MutableGlobals(); }

}  // namespace qob::cmd::qob
