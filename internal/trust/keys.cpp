// Publisher key pairs, key files, auto-sign keys and raw Ed25519.

#include "internal/trust/keys.hpp"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/base/fs.hpp"
#include "core/base/hash.hpp"
#include "core/base/path.hpp"
#include "core/base/root.hpp"

namespace qob::trust {

namespace minisign = core::trust::minisign;

namespace {

// Ends in a blank because the key ID is appended directly.
constexpr std::string_view kPublicComment = "untrusted comment: minisign public key: ";

// A local static is built on first use, so it is ready even for code that runs during static
// initialisation. It is returned by reference for the setter to overwrite, with no lock around it.
minisign::ScryptLimits& EncryptionLimits() {
  static minisign::ScryptLimits limits = minisign::DefaultScryptLimits;
  return limits;
}

// sodium_init returns 0 the first time, 1 when already initialised and -1 on failure, hence the
// test for >= 0. The static runs it once, also when several threads arrive together.
void InitSodium() {
  static const bool ok = [] { return sodium_init() >= 0; }();
  if (!ok) std::abort();
}

KeyPair PairOf(const PrivateKey& key) { return KeyPair{key.Public(), key}; }

// How a key file is put in place: replacing or only new.
using PutFile = base::Error (*)(const base::fs::Root& dir, std::string_view name,
                                std::string_view data, mode_t mode);

// The private key text of pair, encrypted with password unless it is empty.
base::Result<std::string> PrivateText(const KeyPair& pair, std::string_view password) {
  if (password.empty()) return minisign::EncodePrivateKey(pair.Private);
  base::Result<std::string> sealed =
      minisign::EncryptPrivateKey(pair.Private, password, KeyEncryptionLimits());
  if (!sealed) return std::unexpected(base::Errorf("encode private key: {}", sealed.error()));
  return sealed;
}

// Writes the private key file path and its public one beside it (path.pub),
// making their directory (private) when missing. With only_new neither
// replaces a file, and a public file in the way takes back the private one
// put there just now.
base::Error WriteKeyPair(const std::string& path, const KeyPair& pair, std::string_view password,
                         bool only_new) {
  base::Result<base::fs::Root> dir = base::fs::Root::Create(base::path::Dir(path), 0700);
  if (!dir) return dir.error();
  // Both texts are made before either file is written, so a failure to encode or encrypt leaves no
  // half of a pair behind.
  base::Result<std::string> pub = MarshalPublicKey(pair.Public);
  if (!pub) return base::Errorf("encode public key: {}", pub.error());
  base::Result<std::string> secret = PrivateText(pair, password);
  if (!secret) return secret.error();
  const PutFile put = only_new ? internal::writeNewFile : internal::writeFile;
  const std::string name = base::path::Base(path);
  base::Error err = put(*dir, name, *secret, 0600);
  // Wiped before err is looked at, so the text is cleared on failure too. sodium_memzero is used
  // because a plain memset of a buffer about to be freed may be optimised away.
  sodium_memzero(secret->data(), secret->size());
  if (err) return err;
  err = put(*dir, name + ".pub", *pub, 0644);
  // With only_new the first put succeeded only because name was free, so the file removed is the
  // one written above. Example: "k.pub" exists and "k" does not; "k" is written, "k.pub" is
  // refused, "k" is removed, and the caller gets the "file exists" error. A replacing write
  // removes nothing.
  if (only_new && base::fs::IsExist(err)) (void)dir->Remove(name);
  return err;
}

}  // namespace

minisign::ScryptLimits KeyEncryptionLimits() { return EncryptionLimits(); }

void SetKeyEncryptionLimits(const minisign::ScryptLimits& limits) { EncryptionLimits() = limits; }

namespace internal {

std::string signingKeyHash(std::string_view repo_key) {
  // Keeps 32 of the 64 hex digits. File paths and store names are both built from this value, so
  // changing the cut would make existing keys unfindable and lead to new ones.
  return base::SHA256Hex(repo_key).substr(0, 32);
}

base::Error writeFile(const base::fs::Root& dir, std::string_view name, std::string_view data,
                      mode_t mode) {
  // For "k.pub" the temporary name starts with ".k.pub.tmp". It lies in the same directory as the
  // target, which lets a rename put the finished file in place.
  return dir.WriteFileAtomic(name, data, "." + std::string(name) + ".tmp*", mode);
}

base::Error writeNewFile(const base::fs::Root& dir, std::string_view name, std::string_view data,
                         mode_t mode) {
  // A name of our own beside the target is filled atomically, then moved
  // onto the target only if nothing is there.
  base::Result<base::fs::Root::Temp> slot = dir.CreateTemp(".", ".key-*");
  if (!slot) return slot.error();
  // Only the reserved name is needed. The descriptor is closed because writeFile puts another file
  // under that name, and this one would refer to the replaced file.
  slot->fd = base::fs::UniqueFd();
  base::Error err = writeFile(dir, slot->rel, data, mode);
  // Refusing to replace is part of the rename itself. Looking first and renaming afterwards would
  // let two creators both find the name free.
  if (!err) err = dir.Rename(slot->rel, name, /*no_replace=*/true);
  // After a successful rename the temporary name is gone, so only a failure has something to
  // remove. The result of the removal is ignored to keep the first error.
  if (err) (void)dir.Remove(slot->rel);
  return err;
}

}  // namespace internal

base::Result<KeyPair> GenerateKey() {
  base::Result<PrivateKey> key = minisign::GenerateKey();
  if (!key) return std::unexpected(key.error());
  return PairOf(*key);
}

// Keeps the encoder's key line but swaps the comment line above it for one with this package's
// wording and the key's ID. Text without a line feed has no comment line to swap and is returned
// as it is.
base::Result<std::string> MarshalPublicKey(const PublicKey& key) {
  std::string text = minisign::EncodePublicKey(key);
  size_t nl = text.find('\n');
  if (nl == std::string::npos) return text;
  std::string out(kPublicComment);
  out += core::trust::ID(key).str();
  // The rest starts at the line feed itself, so that one also ends the new comment line.
  out += text.substr(nl);
  if (!out.ends_with('\n')) out += '\n';
  return out;
}

base::Error SaveKeyPair(const std::string& path, const KeyPair& pair, std::string_view password) {
  return WriteKeyPair(path, pair, password, /*only_new=*/false);
}

base::Error SaveNewKeyPair(const std::string& path, const KeyPair& pair,
                           std::string_view password) {
  return WriteKeyPair(path, pair, password, /*only_new=*/true);
}

base::Result<KeyPair> ParsePrivateKey(std::string_view data, std::string_view password) {
  if (minisign::IsEncrypted(data)) {
    base::Result<PrivateKey> key = minisign::DecryptPrivateKey(data, password);
    if (!key) {
      return std::unexpected(
          base::Errorf("decrypt private key (wrong password?): {}", key.error()));
    }
    return PairOf(*key);
  }
  base::Result<PrivateKey> key = minisign::ParsePrivateKey(data);
  if (!key) return std::unexpected(base::Errorf("parse private key: {}", key.error()));
  return PairOf(*key);
}

base::Result<KeyPair> LoadPrivateKey(const std::string& path, std::string_view password) {
  base::Result<std::string> data = base::fs::ReadFile(path);
  if (!data) return std::unexpected(data.error());
  base::Result<KeyPair> pair = ParsePrivateKey(*data, password);
  // The file text may be an unencrypted key, so it is cleared whether or not parsing worked; pair
  // does not refer to it.
  sodium_memzero(data->data(), data->size());
  return pair;
}

base::Result<PublicKey> LoadPublicKey(const std::string& path) {
  return minisign::ReadPublicKeyFile(path);
}

std::string DefaultSigningKeyPath(std::string_view home, std::string_view repo_key) {
  std::string hash = internal::signingKeyHash(repo_key);
  return base::path::Join({home, "signing-keys", hash});
}

std::string DefaultSigningKeyName(std::string_view repo_key) {
  return "qob/signing/auto/" + internal::signingKeyHash(repo_key);
}

// Looks for the key, then takes the lock, looks again, and only then generates and saves. The
// first look needs no lock, since it reads only the private file, which is replaced atomically.
base::Result<KeyPair> EnsureSigningKey(const std::string& path) {
  // Has three outcomes: a pair, an error that ends the call, or nullopt for a missing file, the
  // one case that leads to a new key. This relies on LoadPrivateKey passing read errors on
  // unchanged; a damaged or encrypted file is an error and stays in place.
  auto load_existing = [&]() -> std::optional<base::Result<KeyPair>> {
    base::Result<KeyPair> pair = LoadPrivateKey(path, "");
    if (pair) return pair;
    if (base::fs::IsNotExist(pair.error())) return std::nullopt;
    return std::unexpected(base::Errorf("load existing signing key {}: {}", path, pair.error()));
  };
  if (auto existing = load_existing()) return std::move(*existing);

  // First use. Creators of the same key take turns under a lock file beside
  // it, and whoever comes second finds the first one's key: otherwise two
  // processes could rename their private and public files past each other.
  if (base::Result<base::fs::Root> dir = base::fs::Root::Create(base::path::Dir(path), 0700);
      !dir) {
    return std::unexpected(dir.error());
  }
  // The directory has to exist before the lock file can be made in it. The lock object lives until
  // the function returns, so it covers the second look and both writes.
  base::Result<base::fs::Flock> lock =
      base::fs::Flock::Acquire(path + ".lock", base::fs::Flock::Mode::kExclusive);
  if (!lock) return std::unexpected(lock.error());
  // If A and B both found nothing, A writes its key under the lock while B waits; B then finds A's
  // key here and generates none.
  if (auto existing = load_existing()) return std::move(*existing);
  base::Result<KeyPair> pair = GenerateKey();
  if (!pair) return pair;
  // Uses the replacing save, so a public file left without its private one is overwritten instead
  // of blocking the new key. The empty password matches the one load_existing reads with.
  if (base::Error err = SaveKeyPair(path, *pair, "")) return std::unexpected(err);
  return pair;
}

base::Result<KeyPair> EnsureSigningKeyInStore(const base::Context& ctx, KeyStore& store,
                                              const std::string& name,
                                              const std::map<std::string, std::string>& metadata) {
  base::Result<std::optional<std::string>> stored = store.GetKey(ctx, name);
  // A store that cannot answer is not taken for an empty one; otherwise a passing failure would
  // lead to a new key over the old.
  if (!stored) return std::unexpected(stored.error());
  if (stored->has_value()) {
    base::Result<KeyPair> pair = ParsePrivateKey(**stored, "");
    sodium_memzero((*stored)->data(), (*stored)->size());
    // An entry that exists but does not parse ends the call, and nothing is written over it.
    if (!pair) return std::unexpected(base::Errorf("signing key {}: {}", name, pair.error()));
    return pair;
  }
  base::Result<KeyPair> fresh = GenerateKey();
  if (!fresh) return fresh;
  std::string secret = minisign::EncodePrivateKey(fresh->Private);
  base::Error put = store.PutKey(ctx, name, secret, metadata);
  // Cleared before the result of the put is checked, so a failed store call does not leave the
  // text in memory.
  sodium_memzero(secret.data(), secret.size());
  if (put) return std::unexpected(put);
  // The key used is always the one the store gives back.
  base::Result<std::optional<std::string>> again = store.GetKey(ctx, name);
  if (!again) return std::unexpected(again.error());
  if (!again->has_value()) {
    return std::unexpected(base::Errorf("signing key {}: missing right after storing it", name));
  }
  // Parses what was read back and drops fresh, so if the store now holds another caller's key,
  // that key is the one used.
  base::Result<KeyPair> pair = ParsePrivateKey(**again, "");
  sodium_memzero((*again)->data(), (*again)->size());
  return pair;
}

base::Result<std::string> SignEd25519(const KeyPair& pair, std::string_view message) {
  base::Result<minisign::Signature> sig =
      minisign::Sign(pair.Private, message, "", "", minisign::EdDSA);
  if (!sig) return std::unexpected(sig.error());
  // Callers get bare signature bytes without the algorithm tag, so a signature of another kind has
  // to be stopped here.
  if (sig->Algorithm != minisign::EdDSA) {
    return std::unexpected(base::Errorf("unexpected minisign algorithm {}", sig->Algorithm));
  }
  // The length is passed explicitly because the raw bytes may contain zeros.
  return std::string(reinterpret_cast<const char*>(sig->Sig.data()), sig->Sig.size());
}

bool VerifyEd25519(const PublicKey& key, std::string_view message, std::string_view signature) {
  InitSodium();
  std::optional<core::trust::RawKey> raw = core::trust::Ed25519Key(key);
  if (!raw) return false;
  // libsodium takes no signature length and reads crypto_sign_BYTES (64) from the pointer, so a
  // shorter input must not reach it.
  if (signature.size() != crypto_sign_BYTES) return false;
  const auto* sig = reinterpret_cast<const uint8_t*>(signature.data());
  const auto* msg = reinterpret_cast<const uint8_t*>(message.data());
  // The plain form is tried first; 0 means valid. Any other result falls through to the prehashed
  // form below.
  if (crypto_sign_verify_detached(sig, msg, message.size(), raw->data()) == 0) return true;
  crypto_sign_state state;
  // The multi-part calls hash the message with SHA-512 and check the Ed25519ph form. That form
  // mixes its own prefix into the signature, so one made for either form does not pass as the
  // other.
  crypto_sign_init(&state);
  crypto_sign_update(&state, msg, message.size());
  return crypto_sign_final_verify(&state, sig, raw->data()) == 0;
}

}  // namespace qob::trust
