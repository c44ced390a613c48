// DSSE envelopes and Sigstore bundles: the pre-authentication encoding of
// the DSSE specification's test vector, Ed25519 signatures checked by
// OpenSSL's command line tool in both directions, and refusals of anything
// changed.

#include "internal/attest/envelope.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/base/exec.hpp"
#include "core/base/json.hpp"
#include "core/trust/keyid.hpp"
#include "core/trust/testing.hpp"
#include "internal/attest/test_util.hpp"
#include "internal/oci/base64.hpp"
#include "internal/trust/pem.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::attest {
namespace {

using internal::decodePayload;
using internal::newBundle;
using internal::pae;
using internal::parseBundle;
using internal::signEnvelope;
using internal::verifiedBy;
using tests::support::TempDir;
using testutil::NewPair;

// The tests sign these bytes exactly as they stand, so one added blank makes a different payload;
// the "payload" case of AnythingChangedIsRefused depends on that.
const std::string kStatement =
    R"({"_type":"https://in-toto.io/Statement/v1","subject":[{"name":"x","digest":{"sha256":"00"}}],"predicateType":"t","predicate":{}})";

// Runs openssl with args in dir; true on exit status 0.
bool OpenSSL(const std::string& dir, std::vector<std::string> args, std::string* out = nullptr) {
  // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void. A
  // missing tool therefore marks the test as failed and still returns false, even where the caller
  // expects false.
  base::Result<std::string> path = base::exec::LookPath("openssl");
  EXPECT_TRUE(path) << "openssl is needed";
  if (!path) return false;
  base::exec::Command cmd{.path = *path, .args = std::move(args), .dir = dir};
  // Just these two names are asked for from the parent's environment, which keeps other shell
  // settings from deciding the outcome.
  cmd.env = base::exec::FromParent({"PATH", "HOME"});
  std::string output;
  base::Error err = base::exec::CombinedOutput(base::Background(), cmd, &output);
  // Copied out before the error is judged, so a caller can print what the tool said when it fails.
  if (out != nullptr) *out = output;
  return !err;
}

TEST(PAE, TheDSSETestVectorAndTheInTotoType) {
  // The lengths count bytes: the type has 29 and "hello world" has 11.
  EXPECT_EQ(pae("http://example.com/HelloWorld", "hello world"),
            "DSSEv1 29 http://example.com/HelloWorld 11 hello world");
  EXPECT_EQ(pae(kPayloadTypeInToto, "hello"), "DSSEv1 28 application/vnd.in-toto+json 5 hello");
  // Empty fields keep their separators, hence two blanks after the first 0 and one after the last.
  EXPECT_EQ(pae("", ""), "DSSEv1 0  0 ");
  // The payload holds a NUL, so both strings need explicit lengths: 13 bytes of "DSSEv1 1 t 3 "
  // plus the 3 payload bytes make 16. Lengths taken from C strings would stop at the NUL.
  EXPECT_EQ(pae("t", std::string("a\0b", 3)), std::string("DSSEv1 1 t 3 a\0b", 16));
}

TEST(Envelope, OurSignatureVerifiesWithOpenSSL) {
  TempDir dir;
  const trust::KeyPair pair = NewPair(7);
  base::Result<Envelope> env = signEnvelope(pair, kStatement);
  ASSERT_TRUE(env) << env.error().message();
  // Must be an ASSERT, as the lines below index the first signature.
  ASSERT_EQ(env->Signatures.size(), 1u);
  EXPECT_EQ(env->Signatures[0].KeyID, "");
  EXPECT_EQ(env->PayloadType, kPayloadTypeInToto);
  EXPECT_EQ(oci::base64::Decode(env->Payload).value_or(""), kStatement);

  // The value_or("") fallbacks turn a failed export or decode into an empty file, which then makes
  // the openssl check fail. The -rawin option hands openssl the message itself instead of a
  // digest, as Ed25519 needs.
  dir.Put("pub.pem", trust::ExportPEM(pair.Public).value_or(""));
  dir.Put("pae.bin", pae(kPayloadTypeInToto, kStatement));
  dir.Put("sig.bin", oci::base64::Decode(env->Signatures[0].Sig).value_or(""));
  std::string out;
  EXPECT_TRUE(OpenSSL(dir.path(),
                      {"pkeyutl", "-verify", "-pubin", "-inkey", "pub.pem", "-rawin", "-in",
                       "pae.bin", "-sigfile", "sig.bin"},
                      &out))
      << out;
  // The signature covers the encoding, not the bare payload.
  dir.Put("payload.bin", kStatement);
  // Key and signature files are those of the passing check above; the input file is the one
  // difference between the two runs.
  EXPECT_FALSE(OpenSSL(dir.path(), {"pkeyutl", "-verify", "-pubin", "-inkey", "pub.pem", "-rawin",
                                    "-in", "payload.bin", "-sigfile", "sig.bin"}));
}

TEST(Envelope, AnOpenSSLSignatureVerifiesHere) {
  TempDir dir;
  // Each command reads a file the previous one wrote, so a failure has to stop the test here.
  ASSERT_TRUE(OpenSSL(dir.path(), {"genpkey", "-algorithm", "ed25519", "-out", "key.pem"}));
  ASSERT_TRUE(OpenSSL(dir.path(), {"pkey", "-in", "key.pem", "-pubout", "-out", "pub.pem"}));
  dir.Put("pae.bin", pae(kPayloadTypeInToto, kStatement));
  ASSERT_TRUE(OpenSSL(dir.path(), {"pkeyutl", "-sign", "-inkey", "key.pem", "-rawin", "-in",
                                   "pae.bin", "-out", "sig.bin"}));
  base::Result<trust::PublicKey> key = trust::ImportPEM(dir.Read("pub.pem"));
  ASSERT_TRUE(key) << key.error().message();

  // The keyid "openssl" is no fingerprint of the key, yet verification succeeds: the signature is
  // tried against the given key whatever its keyid says.
  const Envelope env{
      .PayloadType = std::string(kPayloadTypeInToto),
      .Payload = oci::base64::Encode(kStatement),
      .Signatures = {{.KeyID = "openssl", .Sig = oci::base64::Encode(dir.Read("sig.bin"))}}};
  EXPECT_TRUE(verifiedBy(env, *key));
  EXPECT_FALSE(verifiedBy(env, NewPair(1).Public));
}

TEST(Envelope, AnythingChangedIsRefused) {
  const trust::KeyPair pair = NewPair(7);
  const Envelope good = *signEnvelope(pair, kStatement);
  // The cases below start as copies of an envelope known to verify, so a refusal can be put down
  // to the single change made.
  ASSERT_TRUE(verifiedBy(good, pair.Public));

  // The bit is flipped in the decoded bytes, which are then encoded again. The base64 stays valid,
  // and it is the signature check that has to refuse. Byte 10 lies well inside the 64 bytes of an
  // Ed25519 signature.
  std::string flipped = oci::base64::Decode(good.Signatures[0].Sig).value_or("");
  flipped[10] ^= 1;
  struct Case {
    std::string name;
    Envelope env;
  };
  std::vector<Case> cases;
  cases.push_back({"payload", good});
  cases.back().env.Payload = oci::base64::Encode(kStatement + " ");
  cases.push_back({"payload type", good});
  cases.back().env.PayloadType = "application/json";
  cases.push_back({"signature", good});
  cases.back().env.Signatures[0].Sig = oci::base64::Encode(flipped);
  cases.push_back({"no signature", good});
  cases.back().env.Signatures.clear();
  cases.push_back({"payload not base64", good});
  cases.back().env.Payload = "*" + good.Payload;
  for (const Case& c : cases) EXPECT_FALSE(verifiedBy(c.env, pair.Public)) << c.name;
  // Two calls with the same number give pairs that share an ID but not a key, so a matching ID
  // must not be enough to verify.
  EXPECT_FALSE(verifiedBy(good, NewPair(7).Public)) << "another key with the same ID";
}

TEST(Envelope, AGarbageSignatureBeforeAGoodOneIsSkipped) {
  const trust::KeyPair pair = NewPair(7);
  Envelope env = *signEnvelope(pair, kStatement);
  // Two ways to be skipped: the first text is not base64 at all, while "AAAA" decodes to three
  // zero bytes, far short of a 64-byte signature. Both go in front because signatures are tried in
  // order.
  env.Signatures.insert(env.Signatures.begin(), {{.Sig = "not base64!"}, {.Sig = "AAAA"}});
  EXPECT_TRUE(verifiedBy(env, pair.Public));
}

TEST(Envelope, DecodePayloadErrors) {
  Envelope env{.PayloadType = "text/plain", .Payload = "aGk="};
  EXPECT_EQ(decodePayload(env).error().message(), "unexpected DSSE payload type \"text/plain\"");
  env.PayloadType = kPayloadTypeInToto;
  EXPECT_EQ(decodePayload(env).value_or(""), "hi");
  // "aGk=" without its padding; the decoder must refuse it instead of filling it up.
  env.Payload = "aGk";
  EXPECT_THAT(decodePayload(env).error().message(),
              ::testing::StartsWith("decode DSSE payload: illegal base64 data"));
}

TEST(Bundle, WrittenWithTheSignersFingerprint) {
  const trust::KeyPair pair = NewPair(7);
  const Envelope env = *signEnvelope(pair, kStatement);
  base::Result<std::string> bytes = EncodeBundle(newBundle(env, pair.Public));
  ASSERT_TRUE(bytes);
  // Compared as exact text to pin member order, the empty keyid that is still written, and the
  // absence of certificate and log members.
  EXPECT_EQ(*bytes,
            "{\"mediaType\":\"application/vnd.dev.sigstore.bundle.v0.3+json\","
            "\"verificationMaterial\":{\"publicKey\":{\"hint\":\"" +
                core::trust::Fingerprint(pair.Public) +
                "\"}},\"dsseEnvelope\":{\"payloadType\":\"application/vnd.in-toto+json\","
                "\"payload\":\"" +
                env.Payload + "\",\"signatures\":[{\"keyid\":\"\",\"sig\":\"" +
                env.Signatures[0].Sig + "\"}]}}");
  base::Result<Bundle> back = parseBundle(*bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, newBundle(env, pair.Public));
}

TEST(Bundle, ReadCarriesCertificatesAndRefusesMessageSignatures) {
  // "MediaType" with a capital checks that names match without regard to case. The blanks inside
  // tlogEntries must vanish while 12.0 keeps its decimal part, so the text cannot have gone
  // through a plain number.
  base::Result<Bundle> read = parseBundle(
      R"({"MediaType":"anything","verificationMaterial":{"certificate":{"rawBytes":"MII="},
          "tlogEntries":[ {"logIndex": 12.0} ]},
          "dsseEnvelope":{"payloadType":"p","payload":"","signatures":[{"keyid":"k","sig":"s"}]}})");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->MediaType, "anything");
  EXPECT_EQ(read->VerificationMaterial.Certificate, R"({"rawBytes":"MII="})");
  EXPECT_EQ(read->VerificationMaterial.TlogEntries, R"([{"logIndex":12.0}])");
  EXPECT_FALSE(read->VerificationMaterial.PublicKey);
  EXPECT_EQ(read->DSSEEnvelope->Signatures,
            (std::vector<EnvelopeSignature>{{.KeyID = "k", .Sig = "s"}}));

  // A bundle that signs a message directly and one whose envelope is an explicit null give the
  // same error, so null counts as absent.
  for (const char* data :
       {R"({"verificationMaterial":{"certificate":{"rawBytes":"MII="},"tlogEntries":[{}]},
            "messageSignature":{"signature":"AAAA"}})",
        R"({"dsseEnvelope":null})"}) {
    EXPECT_EQ(parseBundle(data).error().message(),
              "sigstore bundle without a DSSE envelope (not an attestation)");
  }
  // An object where the signatures array belongs is a decoding error, distinct from the error for
  // a bundle without an envelope.
  EXPECT_THAT(parseBundle(R"({"dsseEnvelope":{"signatures":{}}})").error().message(),
              ::testing::StartsWith("decode sigstore bundle: json: cannot unmarshal object"));
  EXPECT_THAT(parseBundle("nope").error().message(),
              ::testing::StartsWith("decode sigstore bundle: json: "));
}

}  // namespace
}  // namespace qob::attest
