#pragma once

// The install-operation applier: carries out the pending changes of a plan
// package by package, each package as one transaction. Every file it
// replaces or deletes is first moved aside, new files are written through
// temporary files and renames, and a failure anywhere in the package puts
// everything back. A journal beside the package's receipt records each step
// before it is taken, so a process killed in the middle leaves the package
// as it was before or as it is after once Recover has run (Apply runs it
// first). The receipt's rename is the commit point.
//
// Runs on its caller's flow and takes no lock; the caller holds the store
// lock when it needs one.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/time.hpp"
#include "internal/setup/model.hpp"

namespace qob::setup {

// The outcome of one change that Apply acted on.
struct Result {
  setup::Change Change{};
  base::Error Err{};  // empty on success; a rolled-back package's error
};

// What Apply returns: one Result per change acted on, and the error that
// ended Apply early (a receipt that could not be read or written).
struct ApplyOutcome {
  std::vector<Result> Results{};
  base::Error Err{};
};

// Called after a package was committed, once per applied change that is
// not a removal and wrote files, with its bundle root.
using RefreshFunc = std::function<void(const std::string& path)>;

// Where Apply gets the time and, for tests, its injected faults.
struct Applier {
  base::Clock clock{};
  // Called before each file step ("backup", "write", "rename", "receipt")
  // with its path; an error fails that step. Empty: no faults.
  std::function<base::Error(std::string_view step, const std::string& path)> fault{};

  ApplyOutcome Apply(std::string_view home, const Host& host, const std::vector<Change>& changes,
                     bool force, const RefreshFunc& refresh) const;
};

// Applies the create, update and remove changes (and the conflicts when
// force is true) of changes, which must be the list Plan returned in this
// process for host. A failing package is rolled back and its changes all
// carry its error; the other packages are applied. A package is refused
// when a recorded file lies outside the host's setup roots, when a file it
// writes was written by an earlier package of this apply, and when a
// directory stands where it would move a file aside: no directory is ever
// replaced or deleted. Extensions are uninstalled with host.VSCode.
ApplyOutcome Apply(std::string_view home, const Host& host, const std::vector<Change>& changes,
                   bool force, const RefreshFunc& refresh);

// Finishes what a killed Apply left: each package with a journal is rolled
// forward when its new receipt was written, else rolled back. Errors name
// the journal that could not be read or that names a path outside the
// host's setup roots; a missing <home>/setup is fine. A rollback
// uninstalls extensions with host.VSCode, never a tool a journal names.
base::Error Recover(std::string_view home, const Host& host);

// The directories install operations write below on host: the service
// definitions' and the desktop entries' roots.
std::vector<std::string> setupRoots(const Host& host);

// The root joined with the first element of the first file's path below it
// (a macOS bundle directory); the first file's path when it is not below.
std::string bundleRoot(const Change& c);

}  // namespace qob::setup
