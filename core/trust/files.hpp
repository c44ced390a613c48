#pragma once

// The trust files of a data home (trust-policy.json and known-keys.json)
// and the one lock under which every change of them is made: an exclusive
// advisory lock (flock) on "trust.lock" beside them, held from before a
// change loads a file until after it is saved. Readers take no lock: each
// save is one rename, so a reader always sees a whole file. Every writer,
// whatever the command, process or thread, changes the files only through
// the functions here, so that a change made meanwhile (a forget, a
// disallow, another repository's pin) is never undone by a save of an
// older load.
//
// A process that may not create the lock (another user's data home, a
// read-only file system) may not replace the files either: it reads and
// decides without the lock, and a save it needs fails with its own error.
//
// The lock is held while files are read, changed in memory and written,
// never across a download or a prompt, so waiting for it is short and not
// cancellable. Not re-entrant: a change function must not call another
// function of this header (it would wait for itself).

#include <functional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/trust/known_keys.hpp"
#include "core/trust/policy.hpp"

namespace qob::core::trust {

// dir joined with "trust.lock": the lock of the trust files in dir.
std::string TrustLockPath(std::string_view dir);

// Which files a change of both changed.
struct TrustChange {
  bool Policy = false;
  bool KnownKeys = false;
};

// Under the trust lock of the data home (created, mode 0755, when missing):
// loads its trust-policy.json and known-keys.json, calls change, and saves
// each file change reports changed (the known keys first). An error of
// change saves nothing. Errors of locking, loading, change and saving are
// returned unchanged.
using TrustFilesChange = std::function<base::Result<TrustChange>(Policy&, KnownKeys&)>;
base::Error ChangeTrustFiles(std::string_view home, const TrustFilesChange& change);

// Under the trust lock of path's directory: loads the policy at path
// (LoadPolicy), calls change, and saves it when change returns true.
// Returns change's answer, or the first error unchanged.
using PolicyChange = std::function<base::Result<bool>(Policy&)>;
base::Result<bool> ChangePolicy(const std::string& path, const PolicyChange& change);

// ChangePolicy for the known keys at path (LoadKnownKeys).
using KnownKeysChange = std::function<base::Result<bool>(KnownKeys&)>;
base::Result<bool> ChangeKnownKeys(const std::string& path, const KnownKeysChange& change);

namespace internal {

// Reads the trust file at path and hands its JSON value to from_json, for
// LoadPolicy and LoadKnownKeys. Returns false, without calling from_json,
// when there is no file. A read error is returned as it is (it names the
// path); a file that is not JSON, or whose value from_json refuses, gives
// "parse <path>: <why>", so that the user learns which file to mend.
using FromJSONFunc = std::function<base::Error(const base::json::Value&)>;
base::Result<bool> LoadJSON(const std::string& path, const FromJSONFunc& from_json);

}  // namespace internal

}  // namespace qob::core::trust
