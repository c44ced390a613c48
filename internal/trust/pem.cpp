// PEM public keys through OpenSSL.

#include "internal/trust/pem.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <charconv>
#include <memory>

#include "core/base/hash.hpp"
#include "core/base/quote.hpp"
#include "core/trust/minisign.hpp"

namespace qob::trust {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
// Taking void* lets one deleter serve both the char and the unsigned char buffers that
// PEM_read_bio hands out.
struct OpensslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The reason of OpenSSL's most recent error, and an empty error queue.
base::Error OpensslError(std::string_view fallback) {
  // Peeking at the last entry gives the most recent error, while ERR_get_error would return the
  // oldest one in the queue.
  unsigned long code = ERR_peek_last_error();
  // OpenSSL returns null for a code it has no text for, and the fallback then stands in as it does
  // for an empty queue.
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  std::string text = reason != nullptr ? reason : std::string(fallback);
  // The queue belongs to the thread and outlives this call. Entries left in it could be reported
  // as the reason of a later, unrelated failure.
  ERR_clear_error();
  return base::NewError(std::move(text));
}

// The type of a key that is not Ed25519, named as the publishers' tools
// name it in their messages.
std::string KeyTypeName(const EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_EC:
      return "*ecdsa.PublicKey";
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
      return "*rsa.PublicKey";
    case EVP_PKEY_DSA:
      return "*dsa.PublicKey";
    case EVP_PKEY_X25519:
      return "*ecdh.PublicKey";
    default:
      break;
  }
  // Types without a case above, such as Ed448, go by OpenSSL's own name.
  const char* name = EVP_PKEY_get0_type_name(key);
  return name != nullptr ? name : "unknown";
}

// Reads exactly 8 bytes, the last one first, so that the first ends up lowest: 01 02 followed by
// six zeros gives 0x0201.
uint64_t LittleEndian64(const unsigned char* bytes) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[i];
  return v;
}

// The ID of an imported key: the one the lookup knows, when it is a valid
// non-zero ID, else derived from the key.
uint64_t ImportedID(const core::trust::RawKey& raw, const KnownIDLookup& lookup) {
  if (lookup) {
    base::Result<core::trust::KeyID> known = core::trust::ParseKeyID(lookup(raw));
    uint64_t value = 0;
    if (known) {
      const std::string& hex = known->str();
      // The parsed ID is read as base 16, so an answer of "1234" becomes 0x1234.
      std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
    }
    // Zero stands for "no usable answer" here, whether the text did not parse or really was all
    // zeros; both fall through to the derived ID.
    if (value != 0) return value;
  }
  base::Hasher hasher;
  hasher.Update(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  std::string digest = hasher.Finish();
  // The digest is raw bytes, not hex, and only its first 8 of 32 are used. The same key thus gets
  // the same ID on every host that has no other ID for it.
  return LittleEndian64(reinterpret_cast<const unsigned char*>(digest.data()));
}

}  // namespace

base::Result<std::string> ExportPEM(const core::trust::PublicKey& key) {
  std::optional<core::trust::RawKey> raw = core::trust::Ed25519Key(key);
  if (!raw) return std::unexpected(base::NewError("not an Ed25519 minisign public key"));
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw->data(), raw->size()));
  if (!pkey) return std::unexpected(OpensslError("cannot encode the public key"));
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), pkey.get()) != 1) {
    return std::unexpected(OpensslError("cannot encode the public key"));
  }
  char* data = nullptr;
  // The pointer leads into memory that the BIO owns, so the text is copied into the result before
  // the BIO is freed on return.
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

base::Result<core::trust::PublicKey> ImportPEM(std::string_view data, const KnownIDLookup& lookup) {
  // The BIO reads data in place without copying it, so data has to stay valid while the BIO is in
  // use.
  Bio bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  char* name_raw = nullptr;
  char* header_raw = nullptr;
  unsigned char* der_raw = nullptr;
  long der_len = 0;
  // Text before the first BEGIN line is skipped, and blocks after the first are not looked at.
  if (!bio || PEM_read_bio(bio.get(), &name_raw, &header_raw, &der_raw, &der_len) != 1) {
    ERR_clear_error();
    return std::unexpected(base::NewError("no PEM block found"));
  }
  // These buffers come from OpenSSL's allocator and belong to the caller. They are wrapped before
  // the first check that can return, so each refusal below frees them.
  std::unique_ptr<char, OpensslFree> name(name_raw);
  std::unique_ptr<char, OpensslFree> header(header_raw);
  std::unique_ptr<unsigned char, OpensslFree> der(der_raw);

  // Checked before the content is decoded, so a private key block is turned away by its label
  // alone.
  if (std::string_view(name.get()) != "PUBLIC KEY") {
    return std::unexpected(
        base::Errorf("PEM block is {}, want \"PUBLIC KEY\" (never import a private key)",
                     base::Quote(name.get())));
  }
  // d2i_PUBKEY moves the pointer it is given past the bytes it has read. A separate copy keeps der
  // at the start, for freeing and for the length check.
  const unsigned char* p = der.get();
  Pkey pkey(d2i_PUBKEY(nullptr, &p, der_len));
  if (!pkey) {
    return std::unexpected(
        base::Errorf("parse public key: {}", OpensslError("malformed public key")));
  }
  // An Ed25519 key takes 44 bytes in this encoding. With one more byte in the block, p stops at 44
  // while der_len is 45, and the block is refused.
  if (p != der.get() + der_len) {
    return std::unexpected(base::Errorf("parse public key: {}",
                                        base::NewError("trailing data after ASN.1 of public-key")));
  }
  if (EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_ED25519) {
    return std::unexpected(base::Errorf(
        "unsupported key type {}: only Ed25519 keys can be imported (cosign generate-key-pair "
        "makes ECDSA P-256 keys)",
        KeyTypeName(pkey.get())));
  }
  core::trust::RawKey raw{};
  // Goes in as the room available and comes back as the length written, so it is compared again
  // after the call.
  size_t raw_len = raw.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), raw.data(), &raw_len) != 1 || raw_len != raw.size()) {
    return std::unexpected(
        base::Errorf("parse public key: {}", OpensslError("malformed Ed25519 key")));
  }

  core::trust::PublicKey key;
  key.ID = ImportedID(raw, lookup);
  key.Key = raw;
  // Read back through the key text, as every other key enters this program.
  return core::trust::ParseKeyText(core::trust::minisign::PublicKeyLine(key));
}

}  // namespace qob::trust
