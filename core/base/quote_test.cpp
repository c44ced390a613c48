#include "core/base/quote.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qob::base {
namespace {

struct QuoteCase {
  std::string_view text;
  std::string_view quoted;
};

// Expected bytes as the %q verb of the Go language writes them.
const QuoteCase kQuoteCases[] = {
    {"", R"("")"},
    {"hello, world", R"("hello, world")"},
    {"a\"b\\c'", R"("a\"b\\c'")"},
    {std::string_view("\x00", 1), R"("\x00")"},
    {"\x01\x1b\x1f", R"("\x01\x1b\x1f")"},
    {"\x7f", R"("\x7f")"},
    {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
    {"\xff", R"("\xff")"},
    {"a\xe6\x97", R"("a\xe6\x97")"},        // truncated sequence: byte by byte
    {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
    {"\u0085", R"("\u0085")"},              // C1 control
    {"\u00a0", R"("\u00a0")"},              // no-break space
    {"\u00ad", R"("\u00ad")"},              // soft hyphen
    {"\u2028", R"("\u2028")"},              // line separator
    {"\ufeff", R"("\ufeff")"},              // byte order mark
    {"\U000e0001", R"("\U000e0001")"},      // language tag
    {"\U0010ffff", R"("\U0010ffff")"},      // noncharacter
    {"été", R"("été")"},
    {"日本", R"("日本")"},
    {"😀", R"("😀")"},
    {"e\u0301", "\"e\u0301\""},  // combining mark
    {"\ufffd", "\"\ufffd\""},    // a real U+FFFD is printable
};

TEST(Quote, GoQuoting) {
  for (const QuoteCase& c : kQuoteCases) {
    EXPECT_EQ(Quote(c.text), c.quoted) << testing::PrintToString(c.text);
  }
}

TEST(Unquote, RoundTripsQuote) {
  for (const QuoteCase& c : kQuoteCases) {
    Result<std::string> got = Unquote(c.quoted);
    ASSERT_TRUE(got) << c.quoted;
    EXPECT_EQ(*got, c.text) << c.quoted;
  }
}

TEST(Unquote, AcceptedForms) {
  struct Case {
    std::string_view quoted;
    std::string_view text;
  };
  const Case cases[] = {
      {R"("")", ""},
      {"``", ""},
      {R"("it's")", "it's"},
      {R"("\u65e5\U0001F600\u00E9")", "日😀é"},
      {R"("\x41\101\\")", "AA\\"},
      {R"("\xff\377")", "\xff\xff"},  // byte escapes need not be UTF-8
      {"\"\xff\"", "\ufffd"},         // a raw invalid byte reads as U+FFFD
      {"`a\\b\"c`", "a\\b\"c"},       // raw text: no escapes
      {"`a\r\nb`", "a\nb"},           // raw text drops carriage returns
      {"'a'", "a"},
      {R"('\'')", "'"},
      {"'\"'", "\""},
      {"'日'", "日"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = Unquote(c.quoted);
    ASSERT_TRUE(got) << testing::PrintToString(c.quoted);
    EXPECT_EQ(*got, c.text) << testing::PrintToString(c.quoted);
  }
}

TEST(Unquote, InvalidSyntax) {
  const std::string_view cases[] = {
      "",
      "\"",
      "\"abc",
      "abc",
      "\"a'",
      R"("a"b")",         // unescaped quote inside
      R"("abc\")",        // escaped closing quote
      R"("\q")",          // unknown escape
      R"("\'")",          // \' only inside single quotes
      R"('\"')",          // \" only inside double quotes
      "\"a\nb\"",         // raw line feed
      R"("\u12")",        // short \u
      R"("\u12g4")",      // not hex
      R"("\ud800")",      // surrogate
      R"("\U00110000")",  // above U+10FFFF
      R"("\400")",        // octal above 255
      R"("\08")",         // not octal
      "''",
      "'ab'",
      "`a`b`",
  };
  for (std::string_view quoted : cases) {
    Result<std::string> got = Unquote(quoted);
    ASSERT_FALSE(got) << testing::PrintToString(quoted);
    EXPECT_TRUE(Is(got.error(), ErrSyntax));
    EXPECT_EQ(got.error().message(), "invalid syntax");
  }
}

TEST(FormatList, GoListForm) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"a"}), "[a]");
  EXPECT_EQ(FormatList({"linux/amd64", "b c"}), "[linux/amd64 b c]");
  EXPECT_EQ(FormatList({"", ""}), "[ ]");
}

}  // namespace
}  // namespace qob::base
