#pragma once

// Known keys (known-keys.json in the data home): for each repository, the
// publisher keys this host accepts for it. Trust on first use and hard
// refusal on change: the first valid signature seen for a repository pins
// its key; later content of the repository must carry a valid signature by
// an accepted key. Accepting a new key is a separate step (AddKnownKey, or
// ForgetKnownKey and a new first use). Unsigned content is not affected;
// content with only invalid signatures is, where a key is pinned.
//
// Every change (AddKnownKey, RemoveKnownKey, ForgetKnownKey, Reconcile)
// reads, changes and rewrites the whole file under the trust lock
// (files.hpp), so concurrent writers in any process lose nothing.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/time.hpp"
#include "core/trust/keyid.hpp"
#include "core/trust/policy.hpp"
#include "core/trust/signature.hpp"

namespace qob::core::trust {

// One accepted key of a repository.
struct KnownKey {
  trust::KeyID KeyID{};     // read leniently
  std::string PublicKey{};  // key text; empty for a legacy entry accepted by ID alone
  std::string Signer{};     // a label; omitted when empty
  base::Time AddedAt{};     // when the entry was created, UTC

  friend bool operator==(const KnownKey&, const KnownKey&) = default;
};

// Repository key to its accepted keys, in order.
struct KnownKeys {
  std::map<std::string, std::vector<KnownKey>> Repositories{};

  // True when the repository has at least one entry.
  bool Pinned(const std::string& repo_key) const;

  friend bool operator==(const KnownKeys&, const KnownKeys&) = default;
};

// "<registry>/<repository>": the key of all versions and tags of a
// repository.
std::string RepositoryKey(std::string_view registry, std::string_view repository);

// The data home joined with "known-keys.json".
std::string DefaultKnownKeysPath(std::string_view home);

// Reads the file; a missing file (or JSON null) gives no entries. Other
// read errors are returned unchanged; malformed JSON gives "parse <path>:
// <why>".
base::Result<KnownKeys> LoadKnownKeys(const std::string& path);

// Deletes the repository's whole list; false (and no write) when it has
// none.
base::Result<bool> ForgetKnownKey(const std::string& path, const std::string& repo_key);

// Accepts a key for a repository: nothing happens when an entry with that
// ID holds the same key (or no key text is given); a legacy entry gets the
// key; an entry with a different key is refused ("%s already accepts a
// different key with id %s"); otherwise a new entry is appended.
base::Error AddKnownKey(const std::string& path, const std::string& repo_key, const KeyID& key_id,
                        const std::string& public_key, const std::string& signer);

// Removes every entry of the repository whose ID equals key_id by value;
// false (and no write) when there is none.
base::Result<bool> RemoveKnownKey(const std::string& path, const std::string& repo_key,
                                  const KeyID& key_id);

// The first recorded key text of any entry with that ID; empty when none.
std::string KnownPublicKey(const KnownKeys& keys, const KeyID& key_id);

// The key text recorded for key_id when every entry with that ID that
// records one records the same key (entries without key text aside); empty
// when none records one. A key ID is a label that anyone making a key can
// choose, so when repositories record different keys under one ID none of
// them is picked: the error "key id %s is recorded with different public
// keys (for %s and %s); name the public key file instead of the id" (the
// ID and two of the repositories).
base::Result<std::string> SoleKnownPublicKey(const KnownKeys& keys, const KeyID& key_id);

// The repository's recorded keys that parse, in list order.
std::vector<PublicKey> AcceptedKeys(const KnownKeys& keys, const std::string& repo_key);

// The IDs of the repository's entries as stored, in list order.
std::vector<std::string> AcceptedIDs(const KnownKeys& keys, const std::string& repo_key);

// For the doctor: the number of entries without a key, and the number of
// distinct IDs named by policy rules for which the policy records no key.
std::pair<int, int> UnrecordedKeys(const KnownKeys& keys, const Policy& policy);

// Holds the verified signatures of one reference against the repository's
// accepted keys: pins the first valid signature on first use, binds a
// legacy entry to the key of a valid signature with its ID (with a
// warning), and refuses (matching ErrRefused) content whose valid
// signatures all come from keys the repository does not accept, and
// content of a pinned repository whose signatures all fail verification.
// Unsigned content passes without reading the file.
base::Error Reconcile(const std::string& path, const std::string& repo_key,
                      const std::vector<VerifiedSignature>& verified);

// What Reconcile does, in memory: keys changed (a first-use pin, a legacy
// entry bound to its key) and the warning for a bound legacy entry, or the
// refusal. Writes nothing, so readers that hold no lock can ask it.
struct Reconciled {
  bool Changed = false;
  std::string Warning{};  // empty for none
};
base::Result<Reconciled> ReconcileKeys(GateKey key, KnownKeys& keys, const std::string& repo_key,
                                       const std::vector<VerifiedSignature>& verified);

// The signatures of one reference as the setup verifier counts them,
// over a copy of the known keys: refused as ReconcileKeys refuses (on
// first use the first valid signature's key counts as pinned), and a valid
// signature counts only when its key is, byte for byte, one the repository
// accepts; any other is marked not valid ("key %s is not a key accepted
// for %s"). Reads and writes nothing.
base::Result<std::vector<VerifiedSignature>> AcceptedSignatures(
    KnownKeys keys, const std::string& repo_key, std::vector<VerifiedSignature> verified);

// The JSON of the known keys and of one entry.
base::json::Value ToJSON(const KnownKeys& keys);
base::json::Value ToJSON(const KnownKey& key);

// Reads the known keys or one entry leniently.
base::Error FromJSON(const base::json::Value& value, KnownKeys& out);
base::Error FromJSON(const base::json::Value& value, KnownKey& out);

}  // namespace qob::core::trust
