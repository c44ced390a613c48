// Building and reading in-toto statements, and the subject check.

#include "internal/attest/statement.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/attest/predicate/predicate.hpp"
#include "internal/attest/types.hpp"

namespace qob::attest {
namespace {

using ::testing::HasSubstr;

// 64 hex digits are the 32 bytes of a SHA-256 digest. kDigest is built from this string, so it
// must stay defined first.
const std::string kHex(64, 'a');
const std::string kDigest = "sha256:" + kHex;
const std::string kSPDX = "https://spdx.dev/Document";

// A whole statement about kDigest (hex in the given case) with a predicate.
std::string WholeStatement(std::string_view type, std::string_view hex,
                           std::string_view predicate_type = "https://spdx.dev/Document") {
  // Doubled braces print as single ones. The predicate comes first and the text has line breaks
  // and spaces, so encoding it again would give other bytes and be noticed.
  return fmt::format(
      "{{\n  \"predicate\": {{\"n\": 1e3}},\n  \"predicateType\": \"{}\",\n"
      "  \"_type\": \"{}\",\n  \"subject\": [{{\"name\": \"x\", \"digest\": {{\"sha256\": "
      "\"{}\"}}}}]\n}}\n",
      predicate_type, type, hex);
}

TEST(PredicateTypes, AreThePredicatePackagesTable) {
  // Comparing addresses proves that both functions return the same table object, not equal copies.
  EXPECT_EQ(&PredicateTypes(), &predicate::Types());
  EXPECT_EQ(PredicateTypeURI("CycloneDX").value_or(""), "https://cyclonedx.org/bom");
  EXPECT_EQ(ShortPredicateType("https://slsa.dev/provenance/v1"), "slsa");
}

TEST(BuildStatement, AWholeStatementComesBackByteForByte) {
  const std::string content = WholeStatement(kStatementTypeV1, kHex);
  // The statement's subject is named x, not reg/x: for a whole statement only the digest is
  // matched, and the name passed in has no effect.
  base::Result<BuiltStatement> built = BuildStatement(content, "reg/x", kDigest, "");
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(built->Bytes, content);
  EXPECT_EQ(built->Statement.PredicateType, kSPDX);
  // Bytes keeps the input's spacing while Predicate is compacted, yet 1e3 is still not turned into
  // 1000.
  EXPECT_EQ(built->Statement.Predicate, R"({"n":1e3})");

  // The same content with a predicate type given now passes through the equality check, and the
  // bytes must still not change.
  built = BuildStatement(content, "reg/x", kDigest, kSPDX);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->Bytes, content);
}

TEST(BuildStatement, UpperCaseSubjectHexAndVersionZeroOneAreAccepted) {
  // The statement carries capitals while kDigest is lower case, so the match depends on the
  // comparison ignoring case.
  const std::string upper(64, 'A');
  base::Result<BuiltStatement> built =
      BuildStatement(WholeStatement(kStatementTypeV1, upper), "", kDigest, "");
  ASSERT_TRUE(built) << built.error().message();

  built = BuildStatement(WholeStatement(kStatementTypeV01, kHex), "", kDigest, "");
  ASSERT_TRUE(built) << built.error().message();
  // The older type is kept as read; accepting a statement does not raise it to v1.
  EXPECT_EQ(built->Statement.Type, kStatementTypeV01);
}

TEST(BuildStatement, ABarePredicateBecomesACompactV1Statement) {
  // b stands before a, 1.50 has a trailing zero, and the string holds <, &, > and U+2028: sorting,
  // number parsing or a change in escaping would each show in the output.
  base::Result<BuiltStatement> built =
      BuildStatement("{ \"b\": 1.50,\n \"a\": \"<&>\u2028\" }", "reg/x", kDigest, kSPDX);
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(built->Bytes,
            "{\"_type\":\"https://in-toto.io/Statement/v1\",\"subject\":[{\"name\":"
            "\"reg/x\",\"digest\":{\"sha256\":\"" +
                kHex +
                "\"}}],\"predicateType\":\"https://spdx.dev/Document\","
                "\"predicate\":{\"b\":1.50,\"a\":\"\\u003c\\u0026\\u003e\\u2028\"}}");
  base::Result<Statement> parsed = ParseStatement(built->Bytes);
  ASSERT_TRUE(parsed);
  // The escapes stay as text when read back; decoding them would give the literal characters.
  EXPECT_EQ(parsed->Predicate, "{\"b\":1.50,\"a\":\"\\u003c\\u0026\\u003e\\u2028\"}");
  EXPECT_EQ(parsed->Subject, built->Statement.Subject);

  // A statement type that is not in-toto's does not make a statement.
  for (const char* content : {"[1, 2]", "\"text\"", R"({"_type": 5})", R"({"_type": "x"})"}) {
    // An array, a string, a numeric _type and an unknown _type each end up as the predicate of a
    // new v1 statement.
    built = BuildStatement(content, "reg/x", kDigest, kSPDX);
    ASSERT_TRUE(built) << content;
    EXPECT_EQ(built->Statement.Type, kStatementTypeV1);
    // If parsing fails, the default Statement has an empty predicate, so the comparison fails
    // instead of reading a missing value.
    EXPECT_EQ(ParseStatement(built->Bytes).value_or(Statement{}).Predicate,
              built->Statement.Predicate);
  }
}

TEST(BuildStatement, Refusals) {
  struct Case {
    std::string content;
    std::string digest;
    std::string type;
    std::string error;
  };
  // Same algorithm as kDigest but another value, so the refusal comes from comparing the hex, not
  // from a missing map entry.
  const std::string other = "sha256:" + std::string(64, 'b');
  for (const Case& c : std::vector<Case>{
           {"{nope", kDigest, kSPDX,
            "the attestation content must be JSON (an in-toto predicate such as an SPDX/"
            "CycloneDX JSON SBOM, or a whole in-toto Statement)"},
           {WholeStatement(kStatementTypeV1, kHex), other, "",
            "the statement's subjects do not include " + other},
           // The subject is checked before the predicate type.
           {WholeStatement(kStatementTypeV1, kHex), other, "https://cyclonedx.org/bom",
            "the statement's subjects do not include " + other},
           {WholeStatement(kStatementTypeV1, kHex), kDigest, "https://cyclonedx.org/bom",
            "the statement's predicate type is https://spdx.dev/Document, not "
            "https://cyclonedx.org/bom"},
           // The predicate type is checked before the digest.
           {"{}", "nocolon", "", "a predicate type is required (--type)"},
           {"{}", "nocolon", kSPDX, "invalid digest \"nocolon\""},
           {WholeStatement(kStatementTypeV1, kHex, ""), kDigest, "",
            "in-toto statement without subject or predicate type"},
       }) {
    base::Result<BuiltStatement> built = BuildStatement(c.content, "reg/x", c.digest, c.type);
    ASSERT_FALSE(built) << c.content;
    // Where a case breaks two rules, the exact message tells which check ran first: {} with
    // nocolon and no type reports the type.
    EXPECT_EQ(built.error().message(), c.error);
    // Only the missing subject is told apart by its sentinel.
    EXPECT_EQ(base::Is(built.error(), ErrSubjectNotIncluded),
              c.error.starts_with("the statement's subjects do not include "))
        << c.error;
  }
}

TEST(ParseStatement, Refusals) {
  struct Case {
    std::string data;
    std::string error;
  };
  // The first case has a subject and a predicate type, so only its _type can be at fault. An empty
  // subject list decodes well and is refused afterwards, whereas a string in its place already
  // fails to decode.
  for (const Case& c : std::vector<Case>{
           {R"({"_type":"https://example.com/Statement","subject":[{}],"predicateType":"x"})",
            "not an in-toto statement (_type \"https://example.com/Statement\")"},
           {R"({"_type":"https://in-toto.io/Statement/v1","subject":[],"predicateType":"x"})",
            "in-toto statement without subject or predicate type"},
           {R"({"_type":"https://in-toto.io/Statement/v1","subject":"x","predicateType":"x"})",
            "decode in-toto statement: json: cannot unmarshal string into field subject of type "
            "array"},
           {"[]",
            "decode in-toto statement: json: cannot unmarshal array into value of type "
            "Statement"},
       }) {
    base::Result<Statement> parsed = ParseStatement(c.data);
    ASSERT_FALSE(parsed) << c.data;
    EXPECT_EQ(parsed.error().message(), c.error);
  }
  // For broken syntax only the prefix is fixed; the parser's own wording after it is left open.
  EXPECT_THAT(ParseStatement("{").error().message(), HasSubstr("decode in-toto statement: json: "));
}

TEST(ParseStatement, KeepsThePredicateText) {
  // The unknown member comes before the predicate and hides "]}" in a string: a scanner that
  // counted those brackets would end the value too early and miss the predicate. The escaped quote
  // in a\"b must likewise not end its string.
  base::Result<Statement> parsed = ParseStatement(
      R"({"_type":"https://in-toto.io/Statement/v1","subject":[{"name":"a","digest":{"sha256":"00"}}],
          "predicateType":"t","unknown":{"x":[1,{"y":"]}"}]},"predicate":[ 1.0, "a\"b", {"c" : null} ]})");
  ASSERT_TRUE(parsed) << parsed.error().message();
  // Spaces outside strings are dropped, while 1.0 and the escape stay as written.
  EXPECT_EQ(parsed->Predicate, R"([1.0,"a\"b",{"c":null}])");

  // An empty object still counts as one subject, so this statement is accepted, and its missing
  // predicate reads as empty text.
  parsed = ParseStatement(
      R"({"_type":"https://in-toto.io/Statement/v1","subject":[{}],"predicateType":"t"})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Predicate, "");
}

TEST(StatementNames, ComparesTheDigestOfTheAlgorithm) {
  // The sha256 digest sits in the second subject, so a match there needs the search to go past the
  // first.
  const Statement s{.Subject = {{.Name = "a", .Digest = {{"sha512", "ab"}}},
                                {.Name = "b", .Digest = {{"sha256", "ABCD"}}}}};
  struct Case {
    std::string digest;
    bool names;
  };
  // sha256:ab is false although ab exists, because it is filed under sha512 and ABCD is not
  // matched by its first half. sha1 has no entry, abcd has no colon, and abc has an odd length.
  for (const Case& c : std::vector<Case>{{"sha256:abcd", true},
                                         {"sha256:ABCD", true},
                                         {"sha512:AB", true},
                                         {"sha256:ab", false},
                                         {"sha1:abcd", false},
                                         {"abcd", false},
                                         {"sha256:xyz", false},
                                         {"sha256:abc", false}}) {
    EXPECT_EQ(s.Names(c.digest), c.names) << c.digest;
  }
}

}  // namespace
}  // namespace qob::attest
