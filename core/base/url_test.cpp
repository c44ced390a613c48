/*
 * Checks escaping, decoding and query splitting against tables and short literal queries. The
 * escape table serves twice: for the exact output of both escapers, and as input for the round
 * trip back through the decoder. The decode table mixes accepted and refused inputs, and its error
 * column decides which branch a row takes. The query tests look at the kept pairs and the error
 * together, since one bad pair does not stop the rest.
 */
#include "core/base/url.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qob::base {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

struct EscapeCase {
  std::string_view text;
  std::string_view query;    // QueryEscape
  std::string_view percent;  // PercentEncode
};

// The row with the zero byte passes its length; built from the bare literal, the view would end at
// that byte and be empty.
const EscapeCase kEscapeCases[] = {
    {"", "", ""},
    {"AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~"},
    {"repository:a/b:push,pull", "repository%3Aa%2Fb%3Apush%2Cpull",
     "repository%3Aa%2Fb%3Apush%2Cpull"},
    {"a b~c", "a+b~c", "a%20b~c"},
    {"a+b&c=d%", "a%2Bb%26c%3Dd%25", "a%2Bb%26c%3Dd%25"},
    {"<svg x='1'/>", "%3Csvg+x%3D%271%27%2F%3E", "%3Csvg%20x%3D%271%27%2F%3E"},
    {"\xc3\xa9", "%C3%A9", "%C3%A9"},  // non-ASCII: every byte escaped
    {std::string_view("\x00\x7f\xff", 3), "%00%7F%FF", "%00%7F%FF"},
};

TEST(URLEscape, EscapesEveryByteButTheUnreservedOnes) {
  for (const EscapeCase& c : kEscapeCases) {
    EXPECT_EQ(QueryEscape(c.text), c.query) << c.text;
    EXPECT_EQ(PercentEncode(c.text), c.percent) << c.text;
  }
}

struct DecodeCase {
  std::string_view text;
  bool plus_as_space;
  std::string_view want;   // the decoded text, when err is empty
  std::string_view error;  // the error text, when it fails
};

// In "%%41" the second "%" is read as a digit of the first escape, so the message names "%%4" and
// the "%41" inside is never tried.
const DecodeCase kDecodeCases[] = {
    {"", false, "", ""},
    {"plain", true, "plain", ""},
    {"%41%62", false, "Ab", ""},
    {"%2f%2F", false, "//", ""},
    {"a+%41", false, "a+A", ""},
    {"a+%41", true, "a A", ""},
    {"%2B", true, "+", ""},
    {"%C3%A9t%c3%a9", false, "\xc3\xa9t\xc3\xa9", ""},  // UTF-8 as bytes
    {"%E9", false, "\xe9", ""},                         // not checked for UTF-8
    {"\xc3\xa9", false, "\xc3\xa9", ""},                // raw bytes pass through
    {"%", false, "", R"(invalid URL escape "%")"},
    {"%4", false, "", R"(invalid URL escape "%4")"},
    {"x%zz", true, "", R"(invalid URL escape "%zz")"},
    {"%4g9", false, "", R"(invalid URL escape "%4g")"},
    {"%%41", false, "", R"(invalid URL escape "%%4")"},
    {"ok%\xff", false, "", R"(invalid URL escape "%\xff")"},
};

TEST(URLEscape, DecodesEscapesAndRefusesMalformedOnes) {
  for (const DecodeCase& c : kDecodeCases) {
    Result<std::string> got = PercentDecode(c.text, c.plus_as_space);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text;
    }
  }
}

TEST(URLEscape, DecodingUndoesEitherEscape) {
  for (const EscapeCase& c : kEscapeCases) {
    // The flag must match the escaper: QueryEscape writes "a b" as "a+b", and decoding that with
    // false would keep the plus.
    EXPECT_EQ(PercentDecode(QueryEscape(c.text), true), std::string(c.text));
    EXPECT_EQ(PercentDecode(PercentEncode(c.text), false), std::string(c.text));
  }
}

TEST(ParseQuery, ReadsPairsInOrder) {
  // The double "&" adds no pair, "=v" is kept with an empty name, and the repeated "a" stays as
  // two pairs.
  ParsedQuery q = ParseQuery("b=2&a=x+y&c=%2F&&flag&=v&a=1", true);
  EXPECT_FALSE(q.error);
  EXPECT_THAT(q.pairs, ElementsAre(Pair("b", "2"), Pair("a", "x y"), Pair("c", "/"),
                                   Pair("flag", ""), Pair("", "v"), Pair("a", "1")));
  EXPECT_TRUE(ParseQuery("", true).pairs.empty());
  EXPECT_FALSE(ParseQuery("", true).error);
}

TEST(ParseQuery, LeavesOutBadPairsAndKeepsTheFirstFailure) {
  ParsedQuery q = ParseQuery("a=1&bad=%zz&%4=x&c=3", false);
  EXPECT_THAT(q.pairs, ElementsAre(Pair("a", "1"), Pair("c", "3")));
  EXPECT_EQ(q.error.message(), R"(invalid URL escape "%zz")");
}

TEST(ParseQuery, SemicolonsAreAnErrorOnlyWhenAsked) {
  // The whole "a=1;b=2" is dropped, and the later "%zz" failure does not replace the semicolon
  // error.
  ParsedQuery strict = ParseQuery("a=1;b=2&c=3&d=%zz", true);
  EXPECT_THAT(strict.pairs, ElementsAre(Pair("c", "3")));
  EXPECT_EQ(strict.error.message(), "invalid semicolon separator in query");

  ParsedQuery lax = ParseQuery("a=1;b=2&c=3", false);
  EXPECT_FALSE(lax.error);
  EXPECT_THAT(lax.pairs, ElementsAre(Pair("a", "1;b=2"), Pair("c", "3")));
}

}  // namespace
}  // namespace qob::base
