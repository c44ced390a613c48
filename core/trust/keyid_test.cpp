#include "core/trust/keyid.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "core/trust/testing.hpp"

namespace qob::core::trust {
namespace {

using testing::KeyWithID;

TEST(ParseKeyID, AcceptsUpToSixteenHexDigits) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" ab12 ", "000000000000AB12"},           {"\tab12\n", "000000000000AB12"},
      {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF"}, {"0", "0000000000000000"},
      {"0123456789abcdef", "0123456789ABCDEF"},
  };
  for (const Case& c : cases) {
    base::Result<KeyID> got = ParseKeyID(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(got->str(), c.want) << c.in;
  }
}

TEST(ParseKeyID, RefusesEverythingElse) {
  struct Case {
    std::string in, message;
  } cases[] = {
      {"", R"(invalid key id "": want up to 16 hex digits)"},
      {"   ", R"(invalid key id "": want up to 16 hex digits)"},
      {"00000000000000000", R"(invalid key id "00000000000000000": want up to 16 hex digits)"},
      {" 0x12", R"(invalid key id "0x12": want up to 16 hex digits)"},
      {"12g4", R"(invalid key id "12g4": want up to 16 hex digits)"},
      {"-12", R"(invalid key id "-12": want up to 16 hex digits)"},
      {"ab 12", R"(invalid key id "ab 12": want up to 16 hex digits)"},
      {"a\x01", R"(invalid key id "a\x01": want up to 16 hex digits)"},
  };
  for (const Case& c : cases) {
    base::Result<KeyID> got = ParseKeyID(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(KeyID, ComparesByValue) {
  EXPECT_EQ(KeyIDFromUint(0xAB12).str(), "000000000000AB12");
  EXPECT_TRUE(KeyID("ab12").Is(KeyID("AB12")));
  EXPECT_TRUE(KeyID("ab12").Is(KeyID("000000000000AB12")));
  EXPECT_FALSE(KeyID("ab12").Is(KeyID("ab13")));
  EXPECT_TRUE(KeyID("not-an-id").Is(KeyID("NOT-AN-ID")));
  EXPECT_EQ(KeyID("not-an-id").Canonical().str(), "NOT-AN-ID");
  EXPECT_EQ(KeyID(" x ").Canonical().str(), " X ");
  EXPECT_TRUE(KeyID().Is(KeyID()));
  EXPECT_FALSE(KeyID().Is(KeyID("0")));
}

TEST(KeyID, ReadsJSONLeniently) {
  struct Case {
    std::string json, want;
  } cases[] = {
      {R"("ab12")", "000000000000AB12"},
      {R"("zz")", "ZZ"},
      {"null", ""},
  };
  for (const Case& c : cases) {
    KeyID id("previous");
    ASSERT_FALSE(FromJSON(base::json::Value::parse(c.json), id)) << c.json;
    EXPECT_EQ(id.str(), c.want) << c.json;
  }
  KeyID id;
  base::Error err = FromJSON(base::json::Value::parse("12"), id);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "json: cannot unmarshal number into value of type trust.KeyID");
  EXPECT_EQ(ToJSON(KeyID("ab12")).dump(), R"("ab12")");  // written as stored
}

TEST(KeyText, IsTheKeyLineAlone) {
  PublicKey pub = KeyWithID(0x1234).Public();
  std::string text = KeyText(pub);
  EXPECT_EQ(text.size(), 56u);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(ID(pub).str(), "0000000000001234");
  std::string full = minisign::EncodePublicKey(pub);
  for (const std::string& form : {text, full, "\n\n" + full + "\n\n", "  " + text + "\r\n"}) {
    base::Result<PublicKey> back = ParseKeyText(form);
    ASSERT_TRUE(back) << form;
    EXPECT_EQ(*back, pub);
    EXPECT_EQ(KeyText(*back), text);
  }
  EXPECT_FALSE(ParseKeyText("untrusted comment: only a comment"));
}

TEST(SameKey, ComparesRawKeysNotIDs) {
  minisign::PrivateKey a = KeyWithID(1);
  minisign::PrivateKey b = KeyWithID(1);  // same ID, another key
  PublicKey a_relabelled = a.Public();
  a_relabelled.ID = 99;
  EXPECT_TRUE(SameKey(a.Public(), a_relabelled));
  EXPECT_FALSE(SameKey(a.Public(), b.Public()));
  EXPECT_TRUE(SameKeyText(KeyText(a.Public()), minisign::EncodePublicKey(a_relabelled)));
  EXPECT_FALSE(SameKeyText(KeyText(a.Public()), KeyText(b.Public())));
  EXPECT_FALSE(SameKeyText(KeyText(a.Public()), "garbage"));
  EXPECT_FALSE(SameKeyText("", ""));
  EXPECT_EQ(Ed25519Key(a.Public()), a.Public().Key);
}

TEST(Fingerprint, DerivesFromTheRawKey) {
  minisign::PrivateKey a = KeyWithID(1);
  PublicKey relabelled = a.Public();
  relabelled.ID = 2;
  std::string fp = Fingerprint(a.Public());
  EXPECT_TRUE(fp.starts_with("SHA256:"));
  EXPECT_EQ(fp.size(), 50u);
  EXPECT_EQ(fp.find('='), std::string::npos);
  EXPECT_EQ(Fingerprint(relabelled), fp);
  EXPECT_NE(Fingerprint(KeyWithID(1).Public()), fp);
  // The SHA-256 of 32 zero bytes, in unpadded base64.
  EXPECT_EQ(Fingerprint(PublicKey{}), "SHA256:Zmh6rfhivXdsj8GLjp+OIAiXFIVu4jOzkCpZHQ1fKSU");
}

TEST(Warn, GoesToTheReplaceableSink) {
  std::vector<std::string> got;
  WarnFunc previous = SetWarn([&](const std::string& m) { got.push_back(m); });
  Warn("key {} pinned to {}", KeyID("AB"), "SHA256:x");
  SetWarn(previous);
  EXPECT_EQ(got, std::vector<std::string>{"key AB pinned to SHA256:x"});
}

}  // namespace
}  // namespace qob::core::trust
