#pragma once

// The doctor report of qob: where its directories and state files are, and
// checks of the settings files, the hook configuration, the data home, the
// bin directory on PATH, the installed receipts, the trust keys and the
// space a collection would free.
//
// The report only reads: no check creates, repairs or removes anything
// (the data home's writability is asked of the system, not probed with a
// file), the store lock is not taken, the garbage collection runs as a dry
// run. Notes name files, keys, hook programs and the loaders' own errors,
// never a registry password or a hook's arguments, so no secret is
// printed. Every failure becomes a failed check or a path row with its
// error; building the report never fails.
//
//   core::doctor::Report r = doctor::Run({.System = system, .ConfigPath = flag,
//                                         .CACert = settings.CACert});
//   return r.Run(args, out, err);  // the doctor command's exit code
//
// Reads the process-wide store scope, the settings package's environment
// and the process environment (PATH, ZORVIK_CA_CERT); call on one thread.

#include <string>
#include <vector>

#include "core/doctor/doctor.hpp"

namespace qob::doctor {

struct Options {
  bool System = false;     // the system scope was chosen with --system
  std::string ConfigPath;  // the --config file; empty when not given
  std::string CACert;      // ca_cert of the loaded settings
};

// Whether PATH holds dir as one of its elements, exactly as written (the
// test of the "bin/ on PATH" check).
bool OnPath(const std::string& dir);

// The complete report of program "qob": its paths, then its checks.
core::doctor::Report Run(const Options& options);

// The path rows: the executable, the store's directories, the state files
// of the data home, the blob cache, the settings files, the CA file and
// the container-tool configuration.
std::vector<core::doctor::Path> Paths(const Options& options);

// The settings checks: "config valid", then "config options known" for
// each settings file that exists.
std::vector<core::doctor::Check> configChecks(const Options& options);

// The hook checks: "hooks" alone when the hooks do not load; else "hooks
// runnable" and, when the working directory's zorvik.yaml defines hooks
// (which qob ignores), "hooks in the working directory".
std::vector<core::doctor::Check> hookChecks(const Options& options);

// "data home writable": passes for a data home that does not exist yet or
// in which a probe file (".qob-doctor-*", removed again) can be created.
core::doctor::Check writableCheck(const std::string& home);

// "installs finished": no installed version was cut before it became
// active in its profile (store/activation.hpp); each one that was is named
// with the use command that finishes it.
core::doctor::Check activationCheck(const std::string& home);

// "active versions linked": in every profile that links, the active
// version of each package of a linked type has its commands and shared
// files in place (install::linkGaps); each one that has not is named with
// the link command that repairs it, and what other files hold there.
core::doctor::Check linksCheck(const std::string& home);

// "accepted keys recorded": every known key and trust-policy key ID has
// its public key recorded.
core::doctor::Check trustKeysCheck(const std::string& home);

}  // namespace qob::doctor
