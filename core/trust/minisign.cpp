// The minisign text forms of keys and signatures, over libsodium.

#include "core/trust/minisign.hpp"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/base/base64/base64.hpp"
#include "core/base/fs.hpp"
#include "core/base/unicode.hpp"

namespace qob::core::trust::minisign {

namespace {

// The trailing space is part of the prefix, and ParseSignature requires it. KeyLine is more
// lenient and accepts a key's comment line without it.
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Secret-key record layout: algorithm, kdf, checksum algorithm, salt, ops
// limit, memory limit, then the 104 bytes that the kdf stream covers.
constexpr size_t kSaltOffset = 6;
// Each offset is the end of the field before: 6 + 32 bytes of salt = 38, then 8 for each limit
// gives 46 and 54. Adding the 104 covered bytes gives the record size of 158.
constexpr size_t kOpsOffset = 38;
constexpr size_t kMemOffset = 46;
constexpr size_t kSecretOffset = 54;  // key ID (8), secret key (64), checksum (32)
constexpr size_t kSecretRecordSize = 158;
constexpr size_t kCoveredSize = 104;

// libsodium must be initialised once before its random source is used; the
// call is idempotent and thread-safe.
void InitSodium() {
  // A local static is initialised once even when threads race, and later calls only read the
  // result.
  static const bool ok = [] { return sodium_init() >= 0; }();
  // There is no error to return from here, and going on would mean making keys and salts without a
  // working random source.
  if (!ok) std::abort();
}

// Writes the low byte first whatever the byte order of the machine: 0x1234 becomes 34 12.
void PutU16(uint8_t* out, uint16_t v) {
  out[0] = static_cast<uint8_t>(v);
  out[1] = static_cast<uint8_t>(v >> 8);
}

void PutU64(uint8_t* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint16_t GetU16(const uint8_t* in) { return static_cast<uint16_t>(in[0] | (in[1] << 8)); }

uint64_t GetU64(const uint8_t* in) {
  uint64_t v = 0;
  // Goes from the highest byte down, so in[0] ends up as the lowest byte, the reverse of PutU64.
  for (int i = 7; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}

std::string Base64(const uint8_t* data, size_t size) {
  return base::base64::Encode(std::string_view(reinterpret_cast<const char*>(data), size));
}

// Decodes padded standard base64 into out; the copy it is decoded into is
// wiped, as out may be a secret key record.
bool Unbase64(std::string_view text, std::vector<uint8_t>& out) {
  std::optional<std::string> bytes = base::base64::Decode(text);
  if (!bytes) return false;
  out.assign(bytes->begin(), bytes->end());
  // Freeing a string does not clear its memory, so this must come before it goes out of scope.
  // Wiping out is left to the caller.
  sodium_memzero(bytes->data(), bytes->size());
  return true;
}

// The lines of text split at line feeds, each without a final "\r".
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Text that ends in a line feed yields a last empty line, so "a\nb\n" gives three, and empty
  // text gives one. The views point into text, which has to outlive them.
  while (true) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// The key line of a key text: the text trimmed, without an optional
// "untrusted comment:" first line.
std::string_view KeyLine(std::string_view text) {
  // Trimming first keeps blank lines at the top from hiding the comment line.
  text = base::TrimSpace(text);
  if (text.starts_with("untrusted comment:")) {
    size_t nl = text.find('\n');
    // A comment with no line after it leaves nothing, which DecodeRecord reports as a missing key
    // line.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return base::TrimSpace(text);
}

// The BLAKE2b-256 checksum of a secret key: over the algorithm bytes, the
// key ID and the secret key.
std::array<uint8_t, 32> Checksum(const uint8_t* record) {
  std::array<uint8_t, 32> sum{};
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, sum.size());
  crypto_generichash_update(&state, record, 2);
  // The kdf bytes, the salt and the limits are left out, so EncryptPrivateKey may fill them in
  // after the checksum is made. The secret part must be in plain form here: before encryption or
  // after decryption.
  crypto_generichash_update(&state, record + kSecretOffset, 8 + 64);
  crypto_generichash_final(&state, sum.data(), sum.size());
  return sum;
}

// The 158-byte record of a secret key, unencrypted, with its checksum.
std::array<uint8_t, kSecretRecordSize> Record(const PrivateKey& key) {
  // The kdf bytes, salt and limits stay zero, which is the form IsNoKdf recognises.
  std::array<uint8_t, kSecretRecordSize> rec{};
  PutU16(rec.data(), EdDSA);
  rec[4] = 'B';
  rec[5] = '2';
  PutU64(rec.data() + kSecretOffset, key.ID);
  std::memcpy(rec.data() + kSecretOffset + 8, key.Key.data(), 64);
  // Must follow the ID and key, because it reads both from the record. The sum goes to 54 + 72 =
  // 126 and fills the record up to 158.
  std::array<uint8_t, 32> sum = Checksum(rec.data());
  std::memcpy(rec.data() + kSecretOffset + 72, sum.data(), sum.size());
  return rec;
}

// The pointer carries no size: rec must point to a full record of 158 bytes.
std::string SecretText(std::string_view comment, const uint8_t* rec) {
  std::string out(kUntrustedPrefix);
  out += comment;
  out += '\n';
  out += Base64(rec, kSecretRecordSize);
  out += '\n';
  return out;
}

// Decodes a secret-key text into its record.
base::Error DecodeRecord(std::string_view text, std::vector<uint8_t>& rec) {
  std::string_view line = KeyLine(text);
  if (line.empty()) return base::NewError("minisign: invalid secret key: no key line");
  if (!Unbase64(line, rec)) return base::NewError("minisign: invalid secret key: bad base64");
  // The checks below and the callers index into the record at fixed offsets, so the exact length
  // has to be settled first.
  if (rec.size() != kSecretRecordSize) {
    return base::Errorf("minisign: invalid secret key length {}", rec.size());
  }
  if (uint16_t alg = GetU16(rec.data()); alg != EdDSA) {
    return base::Errorf("minisign: invalid secret key algorithm {}", alg);
  }
  if (rec[4] != 'B' || rec[5] != '2') {
    return base::NewError("minisign: unsupported secret key checksum algorithm");
  }
  // The kdf bytes are not judged here, since the callers decide by them whether the key is
  // encrypted. An empty error means success.
  return {};
}

bool IsScrypt(const std::vector<uint8_t>& rec) { return rec[2] == 'S' && rec[3] == 'c'; }
bool IsNoKdf(const std::vector<uint8_t>& rec) { return rec[2] == 0 && rec[3] == 0; }

// Takes the key out of a decoded (and decrypted) record after checking it.
base::Result<PrivateKey> KeyFromRecord(std::vector<uint8_t>& rec, bool allow_zero_checksum,
                                       std::string_view checksum_message) {
  const uint8_t* stored = rec.data() + kSecretOffset + 72;
  // After decryption this is also the password check: a wrong password gives a different stream,
  // and the checksum no longer fits.
  std::array<uint8_t, 32> sum = Checksum(rec.data());
  bool zero = sodium_is_zero(stored, 32) == 1;
  // A checksum of all zeros passes only if the caller allows it: ParsePrivateKey does,
  // DecryptPrivateKey does not. The comparison takes constant time.
  bool ok = sodium_memcmp(stored, sum.data(), 32) == 0 || (allow_zero_checksum && zero);
  sodium_memzero(sum.data(), sum.size());
  if (!ok) {
    sodium_memzero(rec.data(), rec.size());
    return std::unexpected(base::NewError(std::string(checksum_message)));
  }
  PrivateKey key;
  key.ID = GetU64(rec.data() + kSecretOffset);
  std::memcpy(key.Key.data(), rec.data() + kSecretOffset + 8, 64);
  // The key has been copied out, so the record is cleared before the last check, which can still
  // return an error.
  sodium_memzero(rec.data(), rec.size());
  // The second half of the secret key holds the public key. Signing uses that half while Public
  // derives it from the seed, so if they differed, signatures would not verify under the key that
  // Public gives.
  if (std::memcmp(key.Public().Key.data(), key.Key.data() + 32, 32) != 0) {
    return std::unexpected(
        base::NewError("minisign: invalid secret key: public key does not match the seed"));
  }
  return key;
}

// The scrypt stream that encrypts the covered part of a record.
base::Error KdfStream(std::string_view password, const uint8_t* salt, uint64_t ops, uint64_t mem,
                      uint8_t* out) {
  // The derivation refuses a null pointer, which an empty view may hold.
  const char* pw = password.empty() ? "" : password.data();
  // Fails when scrypt cannot get the memory that the limits call for. When decrypting, ops and mem
  // come from the key text itself.
  if (crypto_pwhash_scryptsalsa208sha256(out, kCoveredSize, pw, password.size(), salt, ops,
                                         static_cast<size_t>(mem)) != 0) {
    return base::NewError("minisign: key derivation failed (scrypt limits too high?)");
  }
  return {};
}

// XOR undoes itself, so the same call encrypts and decrypts. Bytes before offset 54 stay readable,
// which lets the salt and limits be read before decryption.
void XorCovered(uint8_t* rec, const uint8_t* stream) {
  for (size_t i = 0; i < kCoveredSize; ++i) rec[kSecretOffset + i] ^= stream[i];
}

// The bytes that the Ed25519 signature covers.
std::string SignedBytes(uint16_t algorithm, std::string_view message) {
  // Any value other than EdDSA takes the hashed path, so Sign and Verify reject unknown algorithms
  // before calling this.
  if (algorithm == EdDSA) return std::string(message);
  // The hashed form signs a 64-byte BLAKE2b digest in place of the message.
  std::string hash(crypto_generichash_BYTES_MAX, '\0');
  crypto_generichash(reinterpret_cast<uint8_t*>(hash.data()), hash.size(),
                     reinterpret_cast<const uint8_t*>(message.data()), message.size(), nullptr, 0);
  return hash;
}

// Joins the raw 64 signature bytes and the trusted comment without its prefix, tying the comment
// to this signature. Sig must be filled in first. The untrusted comment is not covered.
std::string GlobalMessage(const Signature& sig) {
  std::string out(reinterpret_cast<const char*>(sig.Sig.data()), sig.Sig.size());
  out += sig.TrustedComment;
  return out;
}

bool VerifyDetached(const std::array<uint8_t, 64>& sig, std::string_view message,
                    const std::array<uint8_t, 32>& key) {
  return crypto_sign_verify_detached(sig.data(), reinterpret_cast<const uint8_t*>(message.data()),
                                     message.size(), key.data()) == 0;
}

}  // namespace

// sodium_memzero is not optimised away, as a plain memset before destruction could be.
PrivateKey::~PrivateKey() { sodium_memzero(Key.data(), Key.size()); }

PublicKey PrivateKey::Public() const {
  InitSodium();
  PublicKey pub;
  pub.ID = ID;
  std::array<uint8_t, 64> sk{};
  // Only the first 32 bytes of Key, the seed, are read. The call also writes a full secret key
  // into sk, which is wiped below.
  crypto_sign_seed_keypair(pub.Key.data(), sk.data(), Key.data());
  sodium_memzero(sk.data(), sk.size());
  return pub;
}

std::string PublicKeyLine(const PublicKey& key) {
  // 2 bytes of algorithm, 8 of key ID and 32 of key make 42, the length that ParsePublicKey
  // demands.
  std::array<uint8_t, 42> raw{};
  PutU16(raw.data(), EdDSA);
  PutU64(raw.data() + 2, key.ID);
  std::memcpy(raw.data() + 10, key.Key.data(), 32);
  return Base64(raw.data(), raw.size());
}

// The ID in the comment is not padded, so 0xA shows as A. The comment is for people only: parsing
// skips it and takes the ID from the key line.
std::string EncodePublicKey(const PublicKey& key) {
  return fmt::format("untrusted comment: minisign public key: {:X}\n{}", key.ID,
                     PublicKeyLine(key));
}

base::Result<PublicKey> ParsePublicKey(std::string_view text) {
  std::vector<uint8_t> raw;
  // KeyLine lets both the bare line and the two-line form through, so the output of either encoder
  // can be read back.
  if (!Unbase64(KeyLine(text), raw)) {
    return std::unexpected(base::NewError("minisign: invalid public key: bad base64"));
  }
  if (raw.size() != 42) {
    return std::unexpected(base::Errorf("minisign: invalid public key length {}", raw.size()));
  }
  if (uint16_t alg = GetU16(raw.data()); alg != EdDSA) {
    return std::unexpected(base::Errorf("minisign: invalid public key algorithm {}", alg));
  }
  PublicKey key;
  key.ID = GetU64(raw.data() + 2);
  std::memcpy(key.Key.data(), raw.data() + 10, 32);
  return key;
}

base::Result<PublicKey> ReadPublicKeyFile(const std::string& path) {
  base::Result<std::string> data = base::fs::ReadFile(path);
  // A read error is passed on unchanged, so the caller can tell it from a malformed key.
  if (!data) return std::unexpected(data.error());
  return ParsePublicKey(*data);
}

base::Result<PrivateKey> GenerateKey() {
  InitSodium();
  PrivateKey key;
  std::array<uint8_t, 32> pub{};
  if (crypto_sign_keypair(pub.data(), key.Key.data()) != 0) {
    return std::unexpected(base::NewError("minisign: key generation failed"));
  }
  // The ID is random and not derived from the key, so it identifies nothing by itself: two keys
  // may have the same one.
  randombytes_buf(&key.ID, sizeof key.ID);
  return key;
}

std::string EncodePrivateKey(const PrivateKey& key) {
  std::array<uint8_t, kSecretRecordSize> rec = Record(key);
  std::string text = SecretText("minisign secret key", rec.data());
  // Only the working copy is wiped. The returned text holds the key in plain form and is the
  // caller's to protect.
  sodium_memzero(rec.data(), rec.size());
  return text;
}

base::Result<std::string> EncryptPrivateKey(const PrivateKey& key, std::string_view password,
                                            const ScryptLimits& limits) {
  InitSodium();
  // The checksum is computed here over the plain key and later encrypted along with it.
  std::array<uint8_t, kSecretRecordSize> rec = Record(key);
  rec[2] = 'S';
  rec[3] = 'c';
  // A fresh salt for each call gives a different stream even for the same password; reusing a
  // stream under XOR would reveal how two keys differ.
  randombytes_buf(rec.data() + kSaltOffset, 32);
  PutU64(rec.data() + kOpsOffset, limits.ops);
  PutU64(rec.data() + kMemOffset, limits.mem);
  std::array<uint8_t, kCoveredSize> stream{};
  base::Error err =
      KdfStream(password, rec.data() + kSaltOffset, limits.ops, limits.mem, stream.data());
  if (!err) XorCovered(rec.data(), stream.data());
  sodium_memzero(stream.data(), stream.size());
  if (err) {
    // On failure the XOR was skipped, so the record still holds the key in plain form.
    sodium_memzero(rec.data(), rec.size());
    return std::unexpected(err);
  }
  std::string text = SecretText("minisign encrypted secret key", rec.data());
  return text;
}

bool IsEncrypted(std::string_view text) {
  std::vector<uint8_t> rec;
  // Text that cannot be decoded also gives false, so false does not mean that the text is a usable
  // plain key.
  if (DecodeRecord(text, rec)) return false;
  return IsScrypt(rec);
}

base::Result<PrivateKey> ParsePrivateKey(std::string_view text) {
  InitSodium();
  std::vector<uint8_t> rec;
  if (base::Error err = DecodeRecord(text, rec)) return std::unexpected(err);
  // Checked before the general kdf test, so a caller can tell the user that a password is needed.
  if (IsScrypt(rec)) {
    return std::unexpected(base::NewError("minisign: secret key is encrypted"));
  }
  if (!IsNoKdf(rec)) {
    return std::unexpected(base::NewError("minisign: unsupported key derivation function"));
  }
  // Passing true accepts an unencrypted key whose checksum field is all zeros.
  return KeyFromRecord(rec, true, "minisign: invalid secret key checksum");
}

base::Result<PrivateKey> DecryptPrivateKey(std::string_view text, std::string_view password) {
  InitSodium();
  std::vector<uint8_t> rec;
  if (base::Error err = DecodeRecord(text, rec)) return std::unexpected(err);
  if (!IsScrypt(rec)) {
    return std::unexpected(base::NewError("minisign: secret key is not encrypted"));
  }
  std::array<uint8_t, kCoveredSize> stream{};
  // The salt and limits are taken from the record, so a key encrypted with other limits opens
  // without the caller naming them.
  base::Error err = KdfStream(password, rec.data() + kSaltOffset, GetU64(rec.data() + kOpsOffset),
                              GetU64(rec.data() + kMemOffset), stream.data());
  if (err) return std::unexpected(err);
  XorCovered(rec.data(), stream.data());
  sodium_memzero(stream.data(), stream.size());
  // The checksum must match exactly here, and the message names both causes because a mismatch
  // cannot tell them apart.
  return KeyFromRecord(rec, false, "minisign: invalid password or corrupted secret key");
}

base::Result<Signature> Sign(const PrivateKey& key, std::string_view message,
                             std::string_view trusted_comment, std::string_view untrusted_comment,
                             uint16_t algorithm) {
  InitSodium();
  if (algorithm != EdDSA && algorithm != HashedEdDSA) {
    return std::unexpected(base::Errorf("minisign: unsupported signature algorithm {}", algorithm));
  }
  // A line break would add a line to the encoded text, and ParseSignature accepts four.
  if (HasLineBreak(trusted_comment) || HasLineBreak(untrusted_comment)) {
    return std::unexpected(base::NewError("minisign: a comment must not hold a line break"));
  }
  Signature sig;
  sig.Algorithm = algorithm;
  sig.KeyID = key.ID;
  sig.TrustedComment = trusted_comment;
  sig.UntrustedComment = untrusted_comment;
  std::string signed_bytes = SignedBytes(algorithm, message);
  // Has to come before the global signature, whose message includes these 64 bytes.
  crypto_sign_detached(sig.Sig.data(), nullptr,
                       reinterpret_cast<const uint8_t*>(signed_bytes.data()), signed_bytes.size(),
                       key.Key.data());
  std::string global = GlobalMessage(sig);
  crypto_sign_detached(sig.GlobalSig.data(), nullptr,
                       reinterpret_cast<const uint8_t*>(global.data()), global.size(),
                       key.Key.data());
  return sig;
}

std::string EncodeSignature(const Signature& sig) {
  // 2 bytes of algorithm, 8 of key ID and 64 of signature make 74. The global signature goes on a
  // line of its own.
  std::array<uint8_t, 74> raw{};
  PutU16(raw.data(), sig.Algorithm);
  PutU64(raw.data() + 2, sig.KeyID);
  std::memcpy(raw.data() + 10, sig.Sig.data(), 64);
  return fmt::format("{}{}\n{}\n{}{}\n{}\n", kUntrustedPrefix, sig.UntrustedComment,
                     Base64(raw.data(), raw.size()), kTrustedPrefix, sig.TrustedComment,
                     Base64(sig.GlobalSig.data(), sig.GlobalSig.size()));
}

base::Result<Signature> ParseSignature(std::string_view text) {
  std::vector<std::string_view> lines = Lines(text);
  while (lines.size() > 4 && base::TrimSpace(lines.back()).empty()) lines.pop_back();
  // Blank lines at the end are dropped only while there are more than four. A text ending in a
  // line feed splits into five and comes down to four, while a blank fourth line stays and fails
  // as a bad global signature.
  if (lines.size() != 4) {
    return std::unexpected(base::NewError("minisign: invalid signature: want four lines"));
  }
  if (!lines[0].starts_with(kUntrustedPrefix)) {
    return std::unexpected(
        base::NewError("minisign: invalid signature: missing untrusted comment"));
  }
  if (!lines[2].starts_with(kTrustedPrefix)) {
    return std::unexpected(base::NewError("minisign: invalid signature: missing trusted comment"));
  }
  std::vector<uint8_t> raw;
  // The length check keeps the fixed offsets read below within the decoded bytes.
  if (!Unbase64(base::TrimSpace(lines[1]), raw) || raw.size() != 74) {
    return std::unexpected(base::NewError("minisign: invalid signature: bad signature line"));
  }
  std::vector<uint8_t> global;
  if (!Unbase64(base::TrimSpace(lines[3]), global) || global.size() != 64) {
    return std::unexpected(
        base::NewError("minisign: invalid signature: bad global signature line"));
  }
  Signature sig;
  // Taken as it is: an unknown algorithm still parses, and Verify turns it down.
  sig.Algorithm = GetU16(raw.data());
  sig.KeyID = GetU64(raw.data() + 2);
  std::memcpy(sig.Sig.data(), raw.data() + 10, 64);
  sig.UntrustedComment = lines[0].substr(kUntrustedPrefix.size());
  // Not trimmed, because the global signature covers the comment byte for byte, including spaces
  // at its ends.
  sig.TrustedComment = lines[2].substr(kTrustedPrefix.size());
  std::memcpy(sig.GlobalSig.data(), global.data(), 64);
  return sig;
}

bool Verify(const PublicKey& key, std::string_view message, const Signature& sig) {
  InitSodium();
  // A quick filter only. The ID is a label, and the two signature checks below decide.
  if (sig.KeyID != key.ID) return false;
  if (sig.Algorithm != EdDSA && sig.Algorithm != HashedEdDSA) return false;
  if (!VerifyDetached(sig.Sig, SignedBytes(sig.Algorithm, message), key.Key)) return false;
  // Both signatures must hold, so an altered trusted comment fails even when the message itself
  // verifies. A change to the untrusted comment goes unnoticed.
  return VerifyDetached(sig.GlobalSig, GlobalMessage(sig), key.Key);
}

bool VerifyText(const PublicKey& key, std::string_view message, std::string_view signature_text) {
  base::Result<Signature> sig = ParseSignature(signature_text);
  // Text that cannot be parsed gives false just like a wrong signature; call ParseSignature to
  // learn the reason.
  return sig && Verify(key, message, *sig);
}

}  // namespace qob::core::trust::minisign
