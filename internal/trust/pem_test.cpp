/*
 * Checks that public keys survive the way out to PEM and back in, and that unsuitable input is
 * refused with a helpful message. OpenSSL serves as the independent side: it reads what ExportPEM
 * writes, and it generates the foreign keys that ImportPEM must turn away. Since PEM has no place
 * for a key ID, the import cases concentrate on where the ID comes from, comparing it with a
 * separate calculation in the test.
 */
#include "internal/trust/pem.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string>

#include "core/base/hash.hpp"
#include "internal/trust/keys.hpp"

namespace qob::trust {
namespace {

using ::testing::StartsWith;

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Copies the text out, because the BIO keeps ownership of the memory behind data.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

// A PEM text written by OpenSSL: the public key, or the private key, of a
// new key of the given type.
std::string OpenSSLPem(const char* type, bool private_key) {
  // An EC key needs a curve name as an extra argument, while the other type used here, ED25519,
  // takes none.
  Pkey key(std::string_view(type) == "EC" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                                          : EVP_PKEY_Q_keygen(nullptr, nullptr, type),
           EVP_PKEY_free);
  Bio bio(BIO_new(BIO_s_mem()), BIO_free);
  if (private_key) {
    // Without a cipher the key is written in clear as a "PRIVATE KEY" block, the label that the
    // refusal message quotes.
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PUBKEY(bio.get(), key.get());
  }
  return BioText(bio.get());
}

uint64_t DerivedID(const core::trust::PublicKey& key) {
  base::Hasher h;
  h.Update(std::string_view(reinterpret_cast<const char*>(key.Key.data()), 32));
  std::string d = h.Finish();
  uint64_t v = 0;
  // The cast matters where char is signed: a byte of 0x80 would otherwise widen to
  // 0xFFFFFFFFFFFFFF80 and set all the higher bytes.
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(d[i]);
  return v;
}

TEST(ExportPEM, WritesAPKIXPublicKeyBlock) {
  core::trust::PublicKey key = GenerateKey()->Public;
  base::Result<std::string> pem = ExportPEM(key);
  ASSERT_TRUE(pem) << pem.error().message();
  EXPECT_THAT(*pem, StartsWith("-----BEGIN PUBLIC KEY-----\n"));
  EXPECT_TRUE(pem->ends_with("\n-----END PUBLIC KEY-----\n"));
  // OpenSSL reads it back as the same Ed25519 key.
  Bio bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), BIO_free);
  Pkey back(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  ASSERT_TRUE(back);
  EXPECT_EQ(EVP_PKEY_get_base_id(back.get()), EVP_PKEY_ED25519);
  unsigned char raw[32];
  // Tells OpenSSL how much room raw has; the call fails if that is too little.
  size_t len = sizeof raw;
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(back.get(), raw, &len), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw), 32),
            std::string(reinterpret_cast<const char*>(key.Key.data()), 32));
}

TEST(ImportPEM, TakesTheKnownIDOrDerivesOne) {
  core::trust::PublicKey key = GenerateKey()->Public;
  // This ID is lost in the export. It returns only in the case whose lookup answers "1234";
  // elsewhere a result of 0x1234 would be wrong.
  key.ID = 0x1234;
  std::string pem = *ExportPEM(key);

  // Builds a lookup that answers for this key alone, so the cases with a known ID also show that
  // ImportPEM passes on the right raw key. The answer is copied because the parameter is gone once
  // knows returns.
  auto knows = [&](std::string answer) {
    return [&key, answer](const core::trust::RawKey& raw) {
      return raw == key.Key ? answer : std::string();
    };
  };
  struct Case {
    std::string name;
    KnownIDLookup lookup;
    uint64_t want;
  } cases[] = {
      {"known id", knows("1234"), 0x1234},
      {"known id, lower case and short", knows("ab"), 0xAB},
      {"no lookup", nullptr, DerivedID(key)},
      {"lookup knows nothing", knows(""), DerivedID(key)},
      {"lookup answers no id", knows("not an id"), DerivedID(key)},
      {"lookup answers zero", knows("0000000000000000"), DerivedID(key)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The extra line in front checks that text before the block is skipped.
    base::Result<core::trust::PublicKey> got = ImportPEM("leading text\n" + pem, c.lookup);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->ID, c.want);
    EXPECT_EQ(got->Key, key.Key);
  }
}

TEST(ImportPEM, Refusals) {
  struct Case {
    std::string name, data, message;
  } cases[] = {
      {"no block", "just text", "no PEM block found"},
      {"ECDSA key", OpenSSLPem("EC", false),
       "unsupported key type *ecdsa.PublicKey: only Ed25519 keys can be imported (cosign "
       "generate-key-pair makes ECDSA P-256 keys)"},
      {"private key", OpenSSLPem("ED25519", true),
       R"(PEM block is "PRIVATE KEY", want "PUBLIC KEY" (never import a private key))"},
      {"not a key inside", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
       "parse public key: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<core::trust::PublicKey> got = ImportPEM(c.data);
    ASSERT_FALSE(got);
    // Only the start is compared, since the text after "parse public key: " is OpenSSL's own
    // reason.
    EXPECT_THAT(got.error().message(), StartsWith(c.message));
  }
}

}  // namespace
}  // namespace qob::trust
