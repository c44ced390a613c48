/*
 * Checks how signature documents are read, written and verified, and how a refusal is recognised.
 * Documents are made by DocumentFor with freshly generated keys, altered where a case needs it,
 * turned into JSON by Bytes and wrapped by Good, so Verify starts from raw bytes as it would after
 * a fetch. KeyWithID sets the ID without touching the key material, which is how two different
 * keys come to claim one ID.
 */
#include "core/trust/signature.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "core/trust/testing.hpp"

namespace qob::core::trust {
namespace {

using testing::DocumentFor;
using ::testing::HasSubstr;
using testing::KeyWithID;
using ::testing::StartsWith;

// The two digests have the same form and differ only in their hex digit, so a document over the
// second is well made but signs something else.
const std::string kDigest = "sha256:" + std::string(64, 'a');
const std::string kOtherDigest = "sha256:" + std::string(64, 'b');

// Without indentation the text is one unbroken string, which the prefix and substring checks below
// rely on. The encoder's result is dereferenced unchecked, so doc must be encodable.
std::string Bytes(const Signature& doc) {
  return *base::json::Encode(ToJSON(doc), {.indent = false});
}

Payload Good(const Signature& doc) { return Payload{Bytes(doc), {}}; }

TEST(SignatureDocument, JSONForm) {
  // DocumentFor leaves Signer empty, so algorithm follows schema_version directly. Its fixed time,
  // 1767225600 seconds, is what gives the signed_at text.
  Signature doc = DocumentFor(KeyWithID(7), kDigest);
  std::string text = Bytes(doc);
  EXPECT_THAT(text, StartsWith(R"({"schema_version":1,"algorithm":"minisign","public_key":")"));
  EXPECT_THAT(text, HasSubstr(R"(","signed_at":"2026-01-01T00:00:00Z"})"));
  doc.Signer = "release job";
  EXPECT_THAT(Bytes(doc), StartsWith(R"({"schema_version":1,"signer":"release job",)"));

  Signature back;
  ASSERT_FALSE(FromJSON(base::json::Value::parse(Bytes(doc)), back));
  EXPECT_EQ(back, doc);
  // Member names are matched without regard to case; unknown ones ignored.
  Signature lenient;
  // Absent members such as public_key and a null signed_at are no error either.
  ASSERT_FALSE(FromJSON(base::json::Value::parse(
                            R"({"Algorithm":"minisign","DIGEST":"d","extra":1,"signed_at":null})"),
                        lenient));
  EXPECT_EQ(lenient.Algorithm, "minisign");
  EXPECT_EQ(lenient.Digest, "d");
}

// The signer label enters as one line of plain text within its cap, or the
// document is refused.
TEST(SignatureDocument, SignerLabelKeepsTheOneLineRule) {
  // The cap is inclusive and counts bytes: 256 of them pass here, and 257 are refused below.
  for (const std::string& label :
       {std::string("ops@example.org"), std::string("Ünïcode Ltd."), std::string(256, 'x')}) {
    EXPECT_FALSE(ValidateSignerLabel(label)) << label;
  }
  struct Case {
    std::string label, why;
  };
  const Case cases[] = {
      {"ops\nvalid  key=0000000000000000", "holds a control character"},
      {"ops\r", "holds a control character"},
      {"\x1b]0;PWNED\a", "holds a control character"},
      {"a\u202eb", "holds a direction override"},
      {"\xff", "is not valid UTF-8"},
      {std::string(257, 'x'), "is longer than 256 bytes"},
  };
  for (const Case& c : cases) {
    base::Error err = ValidateSignerLabel(c.label);
    EXPECT_THAT(err.message(), StartsWith("invalid signer label \"")) << c.label;
    EXPECT_THAT(err.message(), HasSubstr(c.why)) << c.label;
    // Bytes would dereference a failed encoding, so this label has to leave the loop here.
    if (c.why == "is not valid UTF-8") continue;  // JSON cannot carry it
    Signature doc = DocumentFor(KeyWithID(7), kDigest);
    doc.Signer = c.label;
    Signature back;
    // The reader has to return the validator's message unchanged, with no prefix of its own.
    EXPECT_EQ(FromJSON(base::json::Value::parse(Bytes(doc)), back).message(), err.message());
  }
}

TEST(Verify, EmptyListGivesEmptyList) { EXPECT_TRUE(Verify(kDigest, {}).empty()); }

TEST(Verify, OneDocument) {
  minisign::PrivateKey key = KeyWithID(0x42);
  // Same ID, but separately generated key material.
  minisign::PrivateKey impostor = KeyWithID(0x42);

  Signature capital = DocumentFor(key, kDigest);
  // Only the algorithm's spelling changes; key, digest and signature still fit together, so the
  // refusal can come from nothing else.
  capital.Algorithm = "Minisign";
  Signature other_digest = DocumentFor(key, kOtherDigest);
  Signature forged = DocumentFor(key, kDigest);
  forged.Sig = DocumentFor(impostor, kDigest).Sig;  // the impostor claims the ID
  Signature bad_key = DocumentFor(key, kDigest);
  bad_key.PublicKey = "untrusted comment: x\nnot a key";
  Signature garbled = DocumentFor(key, kDigest);
  garbled.Sig = "not a signature";

  // Each row is verified alone, so the conflict check has nothing to compare it with and the
  // outcome is that of the single document.
  struct Case {
    std::string name;
    Payload payload;
    bool valid;
    std::string error;  // a prefix of the result's Error
    bool key_fields;    // KeyID, Key and Fingerprint are filled
  } cases[] = {
      {"plain", Good(DocumentFor(key, kDigest)), true, "", true},
      {"prehashed", Good(DocumentFor(key, kDigest, minisign::HashedEdDSA)), true, "", true},
      {"algorithm case", Good(capital), false, R"(unsupported algorithm "Minisign")", false},
      {"other digest", Good(other_digest), false,
       "signature digest does not match the resolved package digest", true},
      {"forged id", Good(forged), false, "cryptographic verification failed", true},
      {"garbled signature", Good(garbled), false, "cryptographic verification failed", true},
      {"bad key", Good(bad_key), false, "decode public key: minisign: invalid public key", false},
      {"not json", Payload{"{", {}}, false, "parse signature: ", false},
      {"wrong type", Payload{R"({"digest":5})", {}}, false, "parse signature: json: cannot", false},
      {"null document", Payload{"null", {}}, false, R"(unsupported algorithm "")", false},
      {"fetch error", Payload{"ignored", base::NewError("fetch blob: 500")}, false,
       "fetch blob: 500", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<VerifiedSignature> got = Verify(kDigest, {c.payload});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Valid, c.valid);
    EXPECT_THAT(got[0].Error, StartsWith(c.error));
    // An empty prefix matches any text, so a valid row needs this exact check.
    if (c.valid) {
      EXPECT_EQ(got[0].Error, "");
    }
    // The key fields show how far checking got. They stay empty when the document is unreadable,
    // its algorithm unsupported or its key undecodable, and are filled when the digest or the
    // cryptographic check fails.
    EXPECT_EQ(got[0].KeyID.empty(), !c.key_fields);
    EXPECT_EQ(got[0].Key.empty(), !c.key_fields);
    EXPECT_EQ(got[0].Fingerprint.empty(), !c.key_fields);
    if (c.key_fields) {
      EXPECT_EQ(got[0].KeyID.str(), "0000000000000042");
      EXPECT_EQ(got[0].Key, KeyText(key.Public()));
      EXPECT_EQ(got[0].Fingerprint, Fingerprint(key.Public()));
    }
  }
  // The document travels with its result, also when it is invalid.
  EXPECT_EQ(Verify(kDigest, {Good(other_digest)})[0].Signature, other_digest);
  EXPECT_EQ(Verify(kDigest, {Payload{"", base::NewError("x")}})[0].Signature, Signature{});
}

TEST(Verify, ConflictingIDs) {
  minisign::PrivateKey a = KeyWithID(5);
  minisign::PrivateKey b = KeyWithID(5);  // a forger's key with a's ID
  minisign::PrivateKey c = KeyWithID(6);
  // B_other carries the shared ID but signs the other digest, so it is already invalid before
  // conflicts are looked for.
  const Payload A = Good(DocumentFor(a, kDigest)), B = Good(DocumentFor(b, kDigest)),
                C = Good(DocumentFor(c, kDigest)), B_other = Good(DocumentFor(b, kOtherDigest));

  // Every member of a group that claims one ID with different keys is
  // invalid, whatever its size and order; other results are untouched.
  struct Case {
    const char* name;
    std::vector<Payload> payloads;
    std::vector<bool> valid;
  } cases[] = {
      {"same key twice", {A, A}, {true, true}},
      {"two keys, one id, beside another id", {A, C, B}, {false, true, false}},
      {"the real key between the forger's", {B, A, B}, {false, false, false}},
      {"the real key first, the forger twice", {A, B, B}, {false, false, false}},
      {"the forger twice, the real key last", {B, B, A}, {false, false, false}},
      {"the real key twice around the forger", {A, B, A}, {false, false, false}},
      {"an invalid document takes no part", {A, B_other}, {true, false}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<VerifiedSignature> got = Verify(kDigest, tc.payloads);
    ASSERT_EQ(got.size(), tc.valid.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Valid, tc.valid[i]) << i;
      // Skips B_other, whose error is about its digest. In {A, B, A} all three results sign
      // kDigest, so all three must carry the conflict text.
      if (!got[i].Valid && got[i].Signature.Digest == kDigest) {
        EXPECT_EQ(got[i].Error, "several different keys claim key id 0000000000000005") << i;
      }
    }
  }
}

TEST(VerifiedSignature, JSONForm) {
  VerifiedSignature vs;
  vs.Error = "fetch failed";
  std::string text = *base::json::Encode(ToJSON(vs), {.indent = false});
  // KeyID is written even when empty, while Key and Fingerprint are left out, so Valid follows it
  // directly.
  EXPECT_THAT(text, HasSubstr(R"("KeyID":"","Valid":false,"Error":"fetch failed"})"));
  EXPECT_THAT(text, StartsWith(R"({"Signature":{"schema_version":0,"algorithm":"")"));
}

TEST(Refusal, MatchesErrRefusedThroughWrapping) {
  base::Error refusal = Refusedf("refusing {}: {}", "repo", "why");
  EXPECT_EQ(refusal.message(), "refusing repo: why");
  EXPECT_TRUE(base::Is(refusal, ErrRefused));
  // Errorf keeps the error passed as an argument in the chain, so both Is and As still find the
  // refusal beneath the new text.
  base::Error wrapped = base::Errorf("install x: {}", refusal);
  EXPECT_TRUE(base::Is(wrapped, ErrRefused));
  EXPECT_NE(base::As<Refusal>(wrapped), nullptr);
  // Equal text is not enough: a plain error with the sentinel's message must not count as a
  // refusal.
  EXPECT_FALSE(base::Is(base::NewError("refused by the trust policy"), ErrRefused));
  EXPECT_EQ(ErrRefused.message(), "refused by the trust policy");
}

}  // namespace
}  // namespace qob::core::trust
