/*
 * Exercises the signature library in two layers. The first tests stay inside the library: keys and
 * signatures go out through the encoders and back through the parsers, and altered texts, IDs,
 * comments and passwords must be refused. The fixture tests then swap files with the minisign tool
 * in a temporary directory, in both directions, so that an error shared by our encoder and parser
 * still shows. Keys are freshly generated for every test, so checks compare values with each other
 * instead of with fixed outputs.
 */
#include "core/trust/minisign.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/fs.hpp"
#include "core/trust/testing.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::core::trust::minisign {
namespace {

using ::testing::HasSubstr;
using tests::support::TempDir;
using trust::testing::RunMinisign;

// Small scrypt limits for keys the tests encrypt; the tool reads them from
// the file, so it decrypts these quickly too.
constexpr ScryptLimits kFastLimits{524288, 16777216};

// A failed read turns into empty text. The parsers refuse that, so a file the tool did not write
// shows up as a failed parse in the calling test.
std::string Read(const std::string& path) { return base::fs::ReadFile(path).value_or(""); }

TEST(MinisignKeys, PublicKeyTextRoundTrip) {
  PrivateKey key = *GenerateKey();
  key.ID = 0x00000000000000AB;  // leading zeros: the comment drops them
  PublicKey pub = key.Public();
  std::string text = EncodePublicKey(pub);
  EXPECT_TRUE(text.starts_with("untrusted comment: minisign public key: AB\n")) << text;
  // The key line packs 2 + 8 + 32 = 42 bytes; 42 / 3 * 4 gives 56 characters with no padding.
  EXPECT_EQ(PublicKeyLine(pub).size(), 56u);
  EXPECT_FALSE(text.ends_with("\n"));
  for (std::string form : {text, PublicKeyLine(pub), "\n\n  " + text + "\n\n"}) {
    base::Result<PublicKey> back = ParsePublicKey(form);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, pub);
  }
}

TEST(MinisignKeys, MalformedPublicKeys) {
  PublicKey pub = GenerateKey()->Public();
  std::string line = PublicKeyLine(pub);
  std::string other_algorithm = line;
  // The second character carries the low bits of 'E' and the high four bits of 'd'. Going from 'W'
  // (22, 010110) to 'U' (20, 010100) turns 0x64 into 0x44 and leaves the length and the rest of
  // the key intact, so only the algorithm check can refuse it.
  other_algorithm[1] = 'U';  // "RUT..." decodes to "ED": a signature's algorithm, not a key's
  // The short row is cut at a multiple of four: 52 characters are still valid base64 but give 39
  // bytes, not 42. This reaches the length check and not the base64 error.
  struct Case {
    std::string name, text, message;
  } cases[] = {
      {"empty", "", "minisign: invalid public key"},
      {"comment only", "untrusted comment: x", "minisign: invalid public key"},
      {"not base64", "untrusted comment: x\n!!!!", "minisign: invalid public key: bad base64"},
      {"short", line.substr(0, 52), "minisign: invalid public key"},
      {"wrong algorithm", other_algorithm, "minisign: invalid public key algorithm"},
  };
  for (const Case& c : cases) {
    base::Result<PublicKey> got = ParsePublicKey(c.text);
    ASSERT_FALSE(got) << c.name;
    // The match is on a substring, so rows with the bare prefix accept a more detailed reason too;
    // the base64 and algorithm rows pin theirs.
    EXPECT_THAT(got.error().message(), HasSubstr(c.message)) << c.name;
  }
}

TEST(MinisignKeys, SecretKeyForms) {
  PrivateKey key = *GenerateKey();
  std::string plain = EncodePrivateKey(key);
  EXPECT_FALSE(IsEncrypted(plain));
  base::Result<PrivateKey> back = ParsePrivateKey(plain);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->ID, key.ID);
  EXPECT_EQ(back->Key, key.Key);

  base::Result<std::string> sealed = EncryptPrivateKey(key, "pw", kFastLimits);
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_TRUE(IsEncrypted(*sealed));
  base::Result<PrivateKey> opened = DecryptPrivateKey(*sealed, "pw");
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->Key, key.Key);
  // Comparing the public halves also covers the ID, which the comparison of the key bytes leaves
  // out.
  EXPECT_EQ(opened->Public(), key.Public());

  base::Result<PrivateKey> wrong = DecryptPrivateKey(*sealed, "not the password");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "minisign: invalid password or corrupted secret key");
  // The two readers do not stand in for each other: each refuses the form that belongs to the
  // other, even with the right password.
  EXPECT_FALSE(ParsePrivateKey(*sealed));
  EXPECT_FALSE(DecryptPrivateKey(plain, "pw"));
}

TEST(MinisignKeys, SecretKeyIntegrity) {
  PrivateKey key = *GenerateKey();
  std::string text = EncodePrivateKey(key);
  // Flip one bit of the secret key inside the base64 line: the checksum
  // no longer matches.
  size_t line = text.find('\n') + 1;
  std::string tampered = text;
  // Character 100 opens a group of four, so it holds the top six bits of byte 75 of the record,
  // which lies in the seed.
  char& c = tampered[line + 100];
  // The replacement differs from whatever was there and is still a base64 character, so decoding
  // succeeds and the integrity checks do the refusing.
  c = c == 'A' ? 'B' : 'A';
  base::Result<PrivateKey> got = ParsePrivateKey(tampered);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("minisign: invalid secret key"));
  // This decodes cleanly to four bytes, "Ed" and two zeros, far short of the 158-byte record.
  EXPECT_FALSE(ParsePrivateKey("untrusted comment: x\nRWQAAA==\n"));
  EXPECT_FALSE(ParsePrivateKey(""));
}

TEST(MinisignSignatures, SignAndVerify) {
  PrivateKey key = *GenerateKey();
  PublicKey pub = key.Public();
  for (uint16_t algorithm : {EdDSA, HashedEdDSA}) {
    SCOPED_TRACE(algorithm);
    base::Result<Signature> sig = Sign(key, "message", "trusted text", "untrusted", algorithm);
    ASSERT_TRUE(sig);
    std::string text = EncodeSignature(*sig);
    EXPECT_TRUE(text.starts_with("untrusted comment: untrusted\n")) << text;
    EXPECT_THAT(text, HasSubstr("\ntrusted comment: trusted text\n"));
    EXPECT_TRUE(VerifyText(pub, "message", text));
    EXPECT_FALSE(VerifyText(pub, "messagE", text));

    base::Result<Signature> parsed = ParseSignature(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->Algorithm, algorithm);
    EXPECT_EQ(parsed->KeyID, key.ID);

    Signature other_comment = *parsed;
    other_comment.TrustedComment = "trusted text!";  // the global signature covers it
    EXPECT_FALSE(Verify(pub, "message", other_comment));

    PublicKey other_id = pub;
    // Flipping the lowest bit guarantees another ID while the key bytes stay right, so the
    // signatures would verify and only the ID comparison refuses.
    other_id.ID ^= 1;
    EXPECT_FALSE(Verify(other_id, "message", *parsed));

    PrivateKey impostor = *GenerateKey();
    impostor.ID = key.ID;  // claims the ID, but is another key
    EXPECT_FALSE(VerifyText(pub, "message", EncodeSignature(*Sign(impostor, "message", "t"))));
  }
  // A line break in a comment would add a line to the four-line text and make it unreadable.
  EXPECT_FALSE(Sign(key, "m", "two\nlines"));
  EXPECT_FALSE(Sign(key, "m", "t", "", 0x1234));
}

TEST(MinisignSignatures, ParseForms) {
  PrivateKey key = *GenerateKey();
  std::string text = EncodeSignature(*Sign(key, "m", "tc"));
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  // The added "\r" must be stripped from the trusted comment as well: "tc\r" would not match the
  // global signature.
  EXPECT_TRUE(VerifyText(key.Public(), "m", crlf));
  EXPECT_TRUE(VerifyText(key.Public(), "m", text + "\n\n"));
  std::string no_final = text.substr(0, text.size() - 1);
  EXPECT_TRUE(VerifyText(key.Public(), "m", no_final));

  // The search in the broken-prefix row first hits the "trusted" inside "untrusted", so it is the
  // first line that becomes "unxxxxxxx comment: ".
  std::vector<std::string> bad = {
      "",
      text.substr(0, text.find("trusted comment: tc")),  // two lines
      text.substr(text.find('\n') + 1),                  // no untrusted comment
      std::string(text).replace(text.find("trusted comment"), 7, "xxxxxxx"),  // prefix broken
      text + "fifth line\n",
  };
  for (const std::string& b : bad) EXPECT_FALSE(ParseSignature(b)) << b;
}

// The real tool: its keys and signatures in our code, ours in it.
class MinisignInterop : public ::testing::Test {
 protected:
  // Runs before each fixture test. The final line feed is part of the signed content, so literals
  // in the tests must repeat it.
  void SetUp() override { dir_.Put("file", "payload bytes\n"); }
  std::string Path(const char* rel) { return dir_.Path(rel); }
  TempDir dir_;
};

TEST_F(MinisignInterop, ToolKeysAndSignaturesInOurCode) {
  // With -W the tool leaves the secret key unencrypted and its checksum zero, so this also covers
  // the zero checksum that ParsePrivateKey accepts.
  auto gen = RunMinisign(dir_.path(), {"-G", "-W", "-p", "k.pub", "-s", "k.key"});
  ASSERT_TRUE(gen.ok) << gen.error << gen.out;
  base::Result<PublicKey> pub = ReadPublicKeyFile(Path("k.pub"));
  ASSERT_TRUE(pub) << pub.error().message();
  base::Result<PrivateKey> key = ParsePrivateKey(Read(Path("k.key")));
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->Public(), *pub);

  // Prehashed by default; -l makes the legacy form.
  auto hashed = RunMinisign(dir_.path(), {"-S", "-s", "k.key", "-m", "file", "-x", "h.sig", "-t",
                                          "tool trusted comment"});
  ASSERT_TRUE(hashed.ok) << hashed.error << hashed.out;
  auto legacy = RunMinisign(dir_.path(), {"-S", "-l", "-s", "k.key", "-m", "file", "-x", "l.sig"});
  ASSERT_TRUE(legacy.ok) << legacy.error << legacy.out;

  base::Result<Signature> h = ParseSignature(Read(Path("h.sig")));
  base::Result<Signature> l = ParseSignature(Read(Path("l.sig")));
  ASSERT_TRUE(h && l);
  EXPECT_EQ(h->Algorithm, HashedEdDSA);
  EXPECT_EQ(h->TrustedComment, "tool trusted comment");
  EXPECT_EQ(l->Algorithm, EdDSA);
  EXPECT_TRUE(Verify(*pub, "payload bytes\n", *h));
  EXPECT_TRUE(Verify(*pub, "payload bytes\n", *l));
  EXPECT_FALSE(Verify(*pub, "payload bytes", *h));
  EXPECT_FALSE(Verify(*pub, "payload bytes", *l));
}

TEST_F(MinisignInterop, OurKeysAndSignaturesInTheTool) {
  PrivateKey key = *GenerateKey();
  // The top byte is zero, so the comment shows the shortened FF00FF00FF00FF while the key line
  // keeps all eight bytes.
  key.ID = 0x00FF00FF00FF00FFull;
  // EncodePublicKey ends without a line feed, so one is added to make a complete text file.
  dir_.Put("our.pub", EncodePublicKey(key.Public()) + "\n");
  dir_.Put("our.key", EncodePrivateKey(key), 0600);
  std::string payload = Read(Path("file"));
  for (uint16_t algorithm : {EdDSA, HashedEdDSA}) {
    SCOPED_TRACE(algorithm);
    // An empty untrusted comment, as package signatures have.
    dir_.Put("ours.sig", EncodeSignature(*Sign(key, payload, "our comment", "", algorithm)));
    auto verify = RunMinisign(dir_.path(), {"-V", "-p", "our.pub", "-m", "file", "-x", "ours.sig"});
    EXPECT_TRUE(verify.ok) << verify.error << verify.out;
    EXPECT_THAT(verify.out, HasSubstr("our comment"));
  }
  // ours.sig still holds the signature from the last pass, the HashedEdDSA one, now set against
  // changed content. The tool signs this new content further down.
  dir_.Put("file", "other bytes\n");
  auto refused = RunMinisign(dir_.path(), {"-V", "-p", "our.pub", "-m", "file", "-x", "ours.sig"});
  EXPECT_FALSE(refused.ok) << refused.out;

  // The tool signs with our unencrypted secret key; we verify.
  auto sign = RunMinisign(dir_.path(), {"-S", "-s", "our.key", "-m", "file", "-x", "t.sig"});
  ASSERT_TRUE(sign.ok) << sign.error << sign.out;
  EXPECT_TRUE(VerifyText(key.Public(), "other bytes\n", Read(Path("t.sig"))));
}

TEST_F(MinisignInterop, OurEncryptedKeyInTheTool) {
  PrivateKey key = *GenerateKey();
  dir_.Put("enc.key", *EncryptPrivateKey(key, "secret pw", kFastLimits), 0600);
  // The password goes in as an input line; its line feed ends the entry and is not part of the
  // password used for encryption.
  auto sign =
      RunMinisign(dir_.path(), {"-S", "-s", "enc.key", "-m", "file", "-x", "e.sig"}, "secret pw\n");
  ASSERT_TRUE(sign.ok) << sign.error << sign.out;
  EXPECT_TRUE(VerifyText(key.Public(), "payload bytes\n", Read(Path("e.sig"))));

  auto wrong =
      RunMinisign(dir_.path(), {"-S", "-s", "enc.key", "-m", "file", "-x", "w.sig"}, "wrong pw\n");
  EXPECT_FALSE(wrong.ok) << wrong.out;
}

// The tool encrypts with its own, slow default limits: one derivation each
// way (a few seconds).
TEST_F(MinisignInterop, ToolEncryptedKeyInOurCode) {
  // Without -W the tool asks for a password and its confirmation, hence the two equal lines.
  auto gen = RunMinisign(dir_.path(), {"-G", "-p", "e.pub", "-s", "e.key"}, "tool pw\ntool pw\n");
  ASSERT_TRUE(gen.ok) << gen.error << gen.out;
  std::string text = Read(Path("e.key"));
  ASSERT_TRUE(IsEncrypted(text));
  base::Result<PrivateKey> key = DecryptPrivateKey(text, "tool pw");
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->Public(), *ReadPublicKeyFile(Path("e.pub")));
  // What we sign with the decrypted key, the tool accepts.
  dir_.Put("k.sig", EncodeSignature(*Sign(*key, "payload bytes\n", "decrypted")));
  auto verify = RunMinisign(dir_.path(), {"-V", "-p", "e.pub", "-m", "file", "-x", "k.sig"});
  EXPECT_TRUE(verify.ok) << verify.error << verify.out;
}

}  // namespace
}  // namespace qob::core::trust::minisign
