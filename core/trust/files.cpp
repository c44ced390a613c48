// The trust files' lock and their load-change-save.

#include "core/trust/files.hpp"

#include <cerrno>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "core/base/path.hpp"
#include "core/base/root.hpp"

namespace qob::core::trust {

namespace {

// Writes value to path as JSON indented by two spaces with a final line
// feed: the parent directory is created (0755) and the file replaced in
// one rename (mode 0600). Only called under the trust lock.
base::Error SaveJSON(const std::string& path, const base::json::Value& value) {
  base::Result<base::fs::Root> dir = base::fs::Root::Create(base::path::Dir(path), 0755);
  if (!dir) return dir.error();
  base::Result<std::string> text = base::json::Encode(value);
  if (!text) return text.error();
  const std::string name = base::path::Base(path);
  return dir->WriteFileAtomic(name, *text + "\n", "." + name + ".tmp*", 0600);
}

// True when err says this process may not write where the lock lives
// (another user's data home, a read-only file system).
bool MayNotWrite(const base::Error& err) {
  const base::fs::PathError* p = base::As<base::fs::PathError>(err);
  return p != nullptr &&
         (p->errno_value == EACCES || p->errno_value == EPERM || p->errno_value == EROFS);
}

// Runs fn while holding the trust lock of dir. Where this process may not
// create the lock, it may not replace the files either: fn runs over them
// unlocked, as a reader, and any save it asks for fails with its own error.
template <class Fn>
auto WithTrustLock(std::string_view dir, Fn&& fn) -> decltype(fn()) {
  const std::string where = dir.empty() ? std::string(".") : std::string(dir);
  base::Result<base::fs::Flock> lock = [&]() -> base::Result<base::fs::Flock> {
    if (base::Result<base::fs::Root> made = base::fs::Root::Create(where, 0755); !made) {
      return std::unexpected(made.error());
    }
    return base::fs::Flock::Acquire(TrustLockPath(where), base::fs::Flock::Mode::kExclusive);
  }();
  if (!lock && MayNotWrite(lock.error())) return fn();
  if (!lock) return std::unexpected(lock.error());
  auto result = fn();
  if (base::Error err = lock->Release(); err && result) return std::unexpected(err);
  return result;
}

}  // namespace

std::string TrustLockPath(std::string_view dir) { return base::path::Join({dir, "trust.lock"}); }

base::Result<bool> internal::LoadJSON(const std::string& path, const FromJSONFunc& from_json) {
  base::Result<std::string> data = base::fs::ReadFile(path);
  if (!data) {
    if (base::fs::IsNotExist(data.error())) return false;
    return std::unexpected(data.error());
  }
  base::Result<base::json::Value> value = base::json::Parse(*data);
  base::Error err = value ? from_json(*value) : value.error();
  if (err) return std::unexpected(base::Errorf("parse {}: {}", path, err));
  return true;
}

base::Error ChangeTrustFiles(std::string_view home, const TrustFilesChange& change) {
  const std::string policy_path = DefaultPolicyPath(home);
  const std::string known_path = DefaultKnownKeysPath(home);
  base::Result<bool> done = WithTrustLock(home, [&]() -> base::Result<bool> {
    base::Result<Policy> policy = LoadPolicy(policy_path);
    if (!policy) return std::unexpected(policy.error());
    base::Result<KnownKeys> known = LoadKnownKeys(known_path);
    if (!known) return std::unexpected(known.error());
    base::Result<TrustChange> changed = change(*policy, *known);
    if (!changed) return std::unexpected(changed.error());
    if (changed->KnownKeys) {
      if (base::Error err = SaveJSON(known_path, ToJSON(*known))) return std::unexpected(err);
    }
    if (changed->Policy) {
      if (base::Error err = SaveJSON(policy_path, ToJSON(*policy))) return std::unexpected(err);
    }
    return true;
  });
  return done ? base::Error() : done.error();
}

base::Result<bool> ChangePolicy(const std::string& path, const PolicyChange& change) {
  return WithTrustLock(base::path::Dir(path), [&]() -> base::Result<bool> {
    base::Result<Policy> policy = LoadPolicy(path);
    if (!policy) return std::unexpected(policy.error());
    base::Result<bool> changed = change(*policy);
    if (!changed || !*changed) return changed;
    if (base::Error err = SaveJSON(path, ToJSON(*policy))) return std::unexpected(err);
    return true;
  });
}

base::Result<bool> ChangeKnownKeys(const std::string& path, const KnownKeysChange& change) {
  return WithTrustLock(base::path::Dir(path), [&]() -> base::Result<bool> {
    base::Result<KnownKeys> keys = LoadKnownKeys(path);
    if (!keys) return std::unexpected(keys.error());
    base::Result<bool> changed = change(*keys);
    if (!changed || !*changed) return changed;
    if (base::Error err = SaveJSON(path, ToJSON(*keys))) return std::unexpected(err);
    return true;
  });
}

}  // namespace qob::core::trust
