#pragma once

// The publisher's side of the keys: minisign key pairs, their files (the
// private key 0600, the ".pub" beside it 0644, directories 0700), the
// per-repository auto-sign keys that publishing creates on first use (as a
// file in the data home or in a secret store), and raw Ed25519 signing and
// verification for attestation envelopes. Private keys are never printed,
// logged or exported; only public keys leave through this package.
//
// No shared state: every function may run in several threads at once. Key
// files are replaced atomically, and first use of an auto-sign file key is
// serialised by a lock file beside it, so that concurrent creators end up
// with one key pair whose two files belong together.

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/root.hpp"
#include "core/trust/keyid.hpp"
#include "core/trust/minisign.hpp"

namespace qob::trust {

using core::trust::PublicKey;
using core::trust::minisign::PrivateKey;

// A minisign key pair. The halves always belong together: a pair read from
// a private key takes its public half from the private key.
struct KeyPair {
  PublicKey Public{};
  PrivateKey Private{};
};

// A new key pair from the system's cryptographic random source.
base::Result<KeyPair> GenerateKey();

// Writes the private key to path (0600; encrypted with password unless it
// is empty) and the public key file to path + ".pub" (0644), creating the
// parent directory (0700). The private file is written first; when the
// public file fails the private one stays.
base::Error SaveKeyPair(const std::string& path, const KeyPair& pair, std::string_view password);

// SaveKeyPair for a key that must be new: neither file is ever replaced.
// An existing private key or ".pub" file fails with the file system's
// "file exists" error (IsExist) and leaves both files as they were.
base::Error SaveNewKeyPair(const std::string& path, const KeyPair& pair, std::string_view password);

// Reads a private key file (a read error is returned unchanged, so a
// missing file stays recognisable) and parses it with ParsePrivateKey.
base::Result<KeyPair> LoadPrivateKey(const std::string& path, std::string_view password);

// An encrypted minisign secret key is decrypted with password ("decrypt
// private key (wrong password?): %w"); anything else is read as an
// unencrypted one, ignoring the password ("parse private key: %w").
base::Result<KeyPair> ParsePrivateKey(std::string_view data, std::string_view password);

// Reads a minisign public key file (comment line optional).
base::Result<PublicKey> LoadPublicKey(const std::string& path);

// The public key file content: "untrusted comment: minisign public key: "
// and the 16-digit ID, a line feed, the key line and a line feed.
base::Result<std::string> MarshalPublicKey(const PublicKey& key);

// <home>/signing-keys/<hash of the repository key>: the auto-sign key file.
std::string DefaultSigningKeyPath(std::string_view home, std::string_view repo_key);

// "qob/signing/auto/<hash of the repository key>": its secret-store name.
std::string DefaultSigningKeyName(std::string_view repo_key);

// The auto-sign key in a file: the existing unencrypted key, or a new pair
// written there on first use. Any other failure to load the existing file
// is "load existing signing key %s: %w"; an existing key is never replaced.
base::Result<KeyPair> EnsureSigningKey(const std::string& path);

// A secret store that holds auto-sign keys by name.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The data stored under name; none when the store has no such entry. An
  // error means the store is not usable.
  virtual base::Result<std::optional<std::string>> GetKey(const base::Context& ctx,
                                                          const std::string& name) = 0;
  // Stores data under name with the metadata.
  virtual base::Error PutKey(const base::Context& ctx, const std::string& name,
                             std::string_view data,
                             const std::map<std::string, std::string>& metadata) = 0;
};

// The auto-sign key in a secret store: the stored key, or a new pair put
// there and read back on first use. Store errors are returned unchanged and
// never lead to a new key.
base::Result<KeyPair> EnsureSigningKeyInStore(const base::Context& ctx, KeyStore& store,
                                              const std::string& name,
                                              const std::map<std::string, std::string>& metadata);

// The plain Ed25519 signature (64 bytes) of message.
base::Result<std::string> SignEd25519(const KeyPair& pair, std::string_view message);

// True when signature is a plain Ed25519 signature of message by key, or
// an Ed25519ph one (SHA-512 prehash, empty context).
bool VerifyEd25519(const PublicKey& key, std::string_view message, std::string_view signature);

// The scrypt limits used when SaveKeyPair encrypts a key; the minisign
// defaults unless replaced (tests use small ones). Set before other
// threads start.
core::trust::minisign::ScryptLimits KeyEncryptionLimits();
void SetKeyEncryptionLimits(const core::trust::minisign::ScryptLimits& limits);

namespace internal {

// 32 lower-case hex digits: the first 16 bytes of the SHA-256 of the
// repository key. Keeps characters such as a port's colon out of names.
std::string signingKeyHash(std::string_view repo_key);

// Replaces name in dir atomically with data in the given mode.
base::Error writeFile(const base::fs::Root& dir, std::string_view name, std::string_view data,
                      mode_t mode);

// Puts data at name in dir in the given mode, complete or not at all, and
// only when nothing is there yet (IsExist otherwise).
base::Error writeNewFile(const base::fs::Root& dir, std::string_view name, std::string_view data,
                         mode_t mode);

}  // namespace internal

}  // namespace qob::trust
