// Known keys: the file, its changes and first-use reconciliation.

#include "core/trust/known_keys.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "core/base/json.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "core/trust/files.hpp"
#include "core/trust/timejson.hpp"

namespace qob::core::trust {

namespace json = base::json;

bool KnownKeys::Pinned(const std::string& repo_key) const {
  auto it = Repositories.find(repo_key);
  return it != Repositories.end() && !it->second.empty();
}

std::string RepositoryKey(std::string_view registry, std::string_view repository) {
  return fmt::format("{}/{}", registry, repository);
}

std::string DefaultKnownKeysPath(std::string_view home) {
  return base::path::Join({home, "known-keys.json"});
}

base::json::Value ToJSON(const KnownKey& key) {
  base::json::Value out = base::json::Value::object();
  out["key_id"] = ToJSON(key.KeyID);
  json::PutIfNotEmpty(out, "public_key", key.PublicKey);
  json::PutIfNotEmpty(out, "signer", key.Signer);
  out["added_at"] = internal::TimeToJSON(key.AddedAt);
  return out;
}

base::json::Value ToJSON(const KnownKeys& keys) {
  base::json::Value out = base::json::Value::object();
  for (const auto& [repo, list] : keys.Repositories) {
    base::json::Value entries = base::json::Value::array();
    for (const KnownKey& key : list) entries.push_back(ToJSON(key));
    out[repo] = std::move(entries);
  }
  return out;
}

base::Error FromJSON(const base::json::Value& value, KnownKey& out) {
  if (auto err = json::CheckRecord(value, "trust.KnownKey")) return err;
  if (auto err = json::Field(value, "key_id", [&](const base::json::Value& member) {
        return FromJSON(member, out.KeyID);
      })) {
    return err;
  }
  if (auto err = json::Field(value, "public_key", out.PublicKey)) return err;
  if (auto err = json::Field(value, "signer", out.Signer)) return err;
  return json::Field(value, "added_at", [&](const base::json::Value& member) {
    return internal::TimeFromJSON(member, out.AddedAt);
  });
}

base::Error FromJSON(const base::json::Value& value, KnownKeys& out) {
  if (auto err = json::CheckRecord(value, "trust.KnownKeys")) return err;
  for (const auto& [repo, member] : value.items()) {
    std::vector<KnownKey>& list = out.Repositories[repo];
    list.clear();
    base::Error err = json::Elements(member, [&](const base::json::Value& element) {
      KnownKey key;
      if (auto err = FromJSON(element, key)) return err;
      list.push_back(std::move(key));
      return base::Error{};
    });
    if (err) return err;
  }
  return {};
}

base::Result<KnownKeys> LoadKnownKeys(const std::string& path) {
  KnownKeys keys;
  base::Result<bool> found = internal::LoadJSON(
      path, [&](const base::json::Value& value) { return FromJSON(value, keys); });
  if (!found) return std::unexpected(found.error());
  return keys;
}

base::Result<bool> ForgetKnownKey(const std::string& path, const std::string& repo_key) {
  return ChangeKnownKeys(path, [&](KnownKeys& keys) -> base::Result<bool> {
    return keys.Repositories.erase(repo_key) > 0;
  });
}

base::Error AddKnownKey(const std::string& path, const std::string& repo_key, const KeyID& key_id,
                        const std::string& public_key, const std::string& signer) {
  base::Result<bool> changed = ChangeKnownKeys(path, [&](KnownKeys& keys) -> base::Result<bool> {
    std::vector<KnownKey>& list = keys.Repositories[repo_key];
    for (KnownKey& entry : list) {
      if (!entry.KeyID.Is(key_id)) continue;
      if (public_key.empty() || SameKeyText(entry.PublicKey, public_key)) return false;
      if (!entry.PublicKey.empty()) {
        return std::unexpected(
            base::Errorf("{} already accepts a different key with id {}", repo_key, key_id));
      }
      entry.PublicKey = public_key;
      return true;
    }
    list.push_back(KnownKey{key_id.Canonical(), public_key, signer, base::Clock::SystemNow()});
    return true;
  });
  return changed ? base::Error() : changed.error();
}

base::Result<bool> RemoveKnownKey(const std::string& path, const std::string& repo_key,
                                  const KeyID& key_id) {
  return ChangeKnownKeys(path, [&](KnownKeys& keys) -> base::Result<bool> {
    auto it = keys.Repositories.find(repo_key);
    if (it == keys.Repositories.end()) return false;
    const size_t removed =
        std::erase_if(it->second, [&](const KnownKey& k) { return k.KeyID.Is(key_id); });
    if (removed == 0) return false;
    if (it->second.empty()) keys.Repositories.erase(it);
    return true;
  });
}

std::string KnownPublicKey(const KnownKeys& keys, const KeyID& key_id) {
  for (const auto& [repo, list] : keys.Repositories) {
    for (const KnownKey& entry : list) {
      if (!entry.PublicKey.empty() && entry.KeyID.Is(key_id)) return entry.PublicKey;
    }
  }
  return "";
}

base::Result<std::string> SoleKnownPublicKey(const KnownKeys& keys, const KeyID& key_id) {
  const std::string* found = nullptr;
  const std::string* found_in = nullptr;
  for (const auto& [repo, list] : keys.Repositories) {
    for (const KnownKey& entry : list) {
      if (entry.PublicKey.empty() || !entry.KeyID.Is(key_id)) continue;
      if (found == nullptr) {
        found = &entry.PublicKey;
        found_in = &repo;
      } else if (*found != entry.PublicKey && !SameKeyText(*found, entry.PublicKey)) {
        return std::unexpected(base::Errorf(
            "key id {} is recorded with different public keys (for {} and {}); name the public "
            "key file instead of the id",
            key_id.Canonical(), *found_in, repo));
      }
    }
  }
  return found == nullptr ? std::string() : *found;
}

std::vector<PublicKey> AcceptedKeys(const KnownKeys& keys, const std::string& repo_key) {
  std::vector<PublicKey> out;
  auto it = keys.Repositories.find(repo_key);
  if (it == keys.Repositories.end()) return out;
  for (const KnownKey& entry : it->second) {
    if (entry.PublicKey.empty()) continue;
    if (base::Result<PublicKey> key = ParseKeyText(entry.PublicKey)) out.push_back(*key);
  }
  return out;
}

std::pair<int, int> UnrecordedKeys(const KnownKeys& keys, const Policy& policy) {
  int without_key = 0;
  for (const auto& [repo, list] : keys.Repositories) {
    for (const KnownKey& entry : list) {
      if (entry.PublicKey.empty()) ++without_key;
    }
  }
  std::set<std::string> unrecorded;
  if (policy.Rules) {
    for (const Rule& rule : *policy.Rules) {
      for (const KeyID& id : rule.AllowedKeys) {
        if (policy.KeyFor(id).empty()) unrecorded.insert(id.Canonical().str());
      }
    }
  }
  return {without_key, static_cast<int>(unrecorded.size())};
}

std::vector<std::string> AcceptedIDs(const KnownKeys& keys, const std::string& repo_key) {
  std::vector<std::string> ids;
  auto it = keys.Repositories.find(repo_key);
  if (it == keys.Repositories.end()) return ids;
  for (const KnownKey& entry : it->second) ids.push_back(entry.KeyID.str());
  return ids;
}

namespace {

// ReconcileKeys, also for AcceptedSignatures and Reconcile below, which
// need no key.
base::Result<Reconciled> reconcileKeys(KnownKeys& keys, const std::string& repo_key,
                                       const std::vector<VerifiedSignature>& verified) {
  std::vector<const VerifiedSignature*> valid;
  for (const VerifiedSignature& sig : verified) {
    if (sig.Valid) valid.push_back(&sig);
  }
  if (valid.empty()) {
    // Unsigned content passes; content that carries only signatures that
    // fail verification is refused where a key is pinned, since nothing
    // distinguishes it from a forgery of the accepted key's signature.
    if (verified.empty() || !keys.Pinned(repo_key)) return Reconciled{};
    return std::unexpected(Refusedf(
        "refusing {}: it carries no valid signature, only invalid ones ({}), while the "
        "repository's accepted key(s) are {}",
        repo_key, DescribeInvalid(verified), base::FormatList(AcceptedIDs(keys, repo_key))));
  }

  if (!keys.Pinned(repo_key)) {
    const VerifiedSignature& first = *valid.front();
    keys.Repositories[repo_key].push_back(KnownKey{
        first.KeyID.Canonical(), first.Key, first.Signature.Signer, base::Clock::SystemNow()});
    return Reconciled{.Changed = true};
  }

  std::vector<KnownKey>& entries = keys.Repositories[repo_key];
  const VerifiedSignature* forgery = nullptr;
  for (const VerifiedSignature* sig : valid) {
    for (KnownKey& entry : entries) {
      if (!entry.KeyID.Is(sig->KeyID)) continue;
      if (entry.PublicKey.empty()) {
        if (sig->Key.empty()) return Reconciled{};
        entry.PublicKey = sig->Key;
        return Reconciled{
            .Changed = true,
            .Warning = fmt::format(
                "{}: accepted key {} had no recorded public key; pinned it now to {} (check this "
                "fingerprint against the publisher's)",
                repo_key, entry.KeyID, sig->Fingerprint)};
      }
      if (SameKeyText(entry.PublicKey, sig->Key)) return Reconciled{};
      forgery = sig;
    }
  }

  if (forgery != nullptr) {
    return std::unexpected(Refusedf(
        "refusing {}: it is signed with a key that claims the accepted key id {} but is a "
        "different key (fingerprint {}) -- a key id is only a label, so this signature does not "
        "come from the accepted key",
        repo_key, forgery->KeyID, forgery->Fingerprint));
  }
  const std::vector<std::string> accepted = AcceptedIDs(keys, repo_key);
  const VerifiedSignature& first = *valid.front();
  return std::unexpected(Refusedf(
      "refusing {}: signing key changed -- accepted key(s) {}, but this content is signed with {} "
      "(fingerprint {}) instead. If you have independently verified the new key's fingerprint "
      "(e.g. against the publisher's own announcement), either run \"qob trust known-keys add {} "
      "<public-key-file>\" to accept it alongside the existing one(s), or \"qob trust known-keys "
      "forget {}\" to replace them outright, then try again.",
      repo_key, base::FormatList(accepted), first.KeyID, first.Fingerprint, repo_key, repo_key));
}

}  // namespace

base::Result<Reconciled> ReconcileKeys(GateKey, KnownKeys& keys, const std::string& repo_key,
                                       const std::vector<VerifiedSignature>& verified) {
  return reconcileKeys(keys, repo_key, verified);
}

base::Result<std::vector<VerifiedSignature>> AcceptedSignatures(
    KnownKeys keys, const std::string& repo_key, std::vector<VerifiedSignature> verified) {
  if (auto r = reconcileKeys(keys, repo_key, verified); !r) return std::unexpected(r.error());
  const std::vector<PublicKey> accepted = AcceptedKeys(keys, repo_key);
  for (VerifiedSignature& sig : verified) {
    if (!sig.Valid) continue;
    base::Result<PublicKey> key = ParseKeyText(sig.Key);
    const bool ok = key && std::any_of(accepted.begin(), accepted.end(),
                                       [&](const PublicKey& a) { return SameKey(a, *key); });
    if (ok) continue;
    sig.Valid = false;
    sig.Error = fmt::format("key {} is not a key accepted for {}", sig.KeyID, repo_key);
  }
  return verified;
}

base::Error Reconcile(const std::string& path, const std::string& repo_key,
                      const std::vector<VerifiedSignature>& verified) {
  if (verified.empty()) return {};
  std::string warning;
  base::Result<bool> changed = ChangeKnownKeys(path, [&](KnownKeys& keys) -> base::Result<bool> {
    base::Result<Reconciled> r = reconcileKeys(keys, repo_key, verified);
    if (!r) return std::unexpected(r.error());
    warning = r->Warning;
    return r->Changed;
  });
  if (!changed) return changed.error();
  if (!warning.empty()) WarnMessage(warning);
  return {};
}

}  // namespace qob::core::trust
