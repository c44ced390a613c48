#pragma once

// The minisign formats over libsodium: Ed25519 public keys, secret keys
// (unencrypted or scrypt-encrypted with a BLAKE2b checksum) and signatures
// with untrusted and trusted comments, in the published text forms that the
// minisign tool reads and writes. The trust code calls this module as its
// signature library; nothing here knows about repositories or policies.
//
// Values are plain; every function is pure apart from the random source of
// key generation and salts, and may run in several threads at once.
// PrivateKey wipes its bytes when it goes away.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace qob::core::trust::minisign {

// Algorithm numbers: the two algorithm bytes of a key or signature read as
// a little-endian 16-bit number.
inline constexpr uint16_t EdDSA = 0x6445;        // "Ed": Ed25519 over the message
inline constexpr uint16_t HashedEdDSA = 0x4445;  // "ED": Ed25519 over BLAKE2b-512 of it

// A 64-bit key ID and a 32-byte Ed25519 public key.
struct PublicKey {
  uint64_t ID = 0;
  std::array<uint8_t, 32> Key{};

  friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

// The same ID and the 64-byte libsodium Ed25519 secret key (seed, then the
// public key). Copies are independent; every copy is wiped on destruction.
struct PrivateKey {
  uint64_t ID = 0;
  std::array<uint8_t, 64> Key{};

  PrivateKey() = default;
  PrivateKey(const PrivateKey&) = default;
  PrivateKey& operator=(const PrivateKey&) = default;
  ~PrivateKey();

  // The public half: the ID and the public key derived from the seed.
  PublicKey Public() const;
};

// The memory and operation limits of scrypt in an encrypted secret key.
struct ScryptLimits {
  uint64_t ops = 0;
  uint64_t mem = 0;  // bytes

  friend bool operator==(const ScryptLimits&, const ScryptLimits&) = default;
};

// The limits the minisign tool writes into new encrypted keys (a few
// seconds of work and 1 GiB of memory per derivation).
inline constexpr ScryptLimits DefaultScryptLimits{33554432, 1073741824};

// A signature file's content.
struct Signature {
  uint16_t Algorithm = HashedEdDSA;  // EdDSA or HashedEdDSA
  uint64_t KeyID = 0;
  std::array<uint8_t, 64> Sig{};        // over the message (EdDSA) or its BLAKE2b-512 hash
  std::string UntrustedComment;         // the first line's text after "untrusted comment: "
  std::string TrustedComment;           // the third line's text after "trusted comment: "
  std::array<uint8_t, 64> GlobalSig{};  // over Sig followed by TrustedComment
};

// Public keys ------------------------------------------------------------

// "untrusted comment: minisign public key: <ID in upper-case hex, no leading
// zeros>", a line feed, and the key line (base64 of "Ed", the ID as 8 bytes
// little-endian and the 32 key bytes); no final line feed.
std::string EncodePublicKey(const PublicKey& key);

// The base64 key line alone (56 characters).
std::string PublicKeyLine(const PublicKey& key);

// Reads a public key text: surrounding white space and an optional
// "untrusted comment:" first line are skipped; the key line must decode to
// 42 bytes starting with "Ed". Errors read "minisign: invalid public key...".
base::Result<PublicKey> ParsePublicKey(std::string_view text);

// Reads a public key file; the file system's error is returned unchanged.
base::Result<PublicKey> ReadPublicKeyFile(const std::string& path);

// Secret keys -------------------------------------------------------------

// A new key pair from the system's random source (random ID).
base::Result<PrivateKey> GenerateKey();

// The unencrypted secret-key text: "untrusted comment: minisign secret key",
// a line feed, the base64 line of the 158-byte record, a line feed. The
// checksum is written; the salt and limits are zero.
std::string EncodePrivateKey(const PrivateKey& key);

// The secret-key text encrypted with password under fresh salt and the
// given limits. Fails when the key derivation fails (for instance limits
// the machine cannot meet).
base::Result<std::string> EncryptPrivateKey(const PrivateKey& key, std::string_view password,
                                            const ScryptLimits& limits = DefaultScryptLimits);

// True when text is a well-formed secret-key text whose key derivation is
// scrypt (a password is needed to read it).
bool IsEncrypted(std::string_view text);

// Reads an unencrypted secret-key text. A zero checksum (as "minisign -W"
// writes) is accepted, a wrong one is not; the stored public half must
// belong to the seed. An encrypted text is refused.
base::Result<PrivateKey> ParsePrivateKey(std::string_view text);

// Reads an encrypted secret-key text with password; a wrong password shows
// as "minisign: invalid password or corrupted secret key".
base::Result<PrivateKey> DecryptPrivateKey(std::string_view text, std::string_view password);

// Signatures ---------------------------------------------------------------

// Signs message. Comments must not hold a line break.
base::Result<Signature> Sign(const PrivateKey& key, std::string_view message,
                             std::string_view trusted_comment,
                             std::string_view untrusted_comment = "",
                             uint16_t algorithm = HashedEdDSA);

// The four-line signature text, each line ending with a line feed.
std::string EncodeSignature(const Signature& sig);

// Reads a signature text: four lines (a "\r" before a line feed and
// trailing blank lines are allowed), the comment prefixes in place, the
// signature line 74 bytes, the global signature 64.
base::Result<Signature> ParseSignature(std::string_view text);

// Checks sig over message with key: the key IDs are equal, the algorithm is
// EdDSA or HashedEdDSA and both the signature and the global signature
// verify.
bool Verify(const PublicKey& key, std::string_view message, const Signature& sig);

// ParseSignature, then Verify.
bool VerifyText(const PublicKey& key, std::string_view message, std::string_view signature_text);

}  // namespace qob::core::trust::minisign
