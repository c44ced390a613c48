#include "core/base/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qob::base {
namespace {

TEST(DecodeRune, ValidSequences) {
  struct Case {
    std::string_view text;
    char32_t rune;
    std::size_t size;
  };
  const Case cases[] = {
      {"a", 'a', 1},
      {"\x7f", 0x7F, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xc3\xa9x", 0xE9, 2},
      {"\xdf\xbf", 0x7FF, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xe6\x97\xa5", 0x65E5, 3},
      {"\xed\x9f\xbf", 0xD7FF, 3},
      {"\xef\xbf\xbd", 0xFFFD, 3},  // a real U+FFFD is valid
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
  };
  for (const Case& c : cases) {
    DecodedRune d = DecodeRune(c.text);
    EXPECT_TRUE(d.valid) << c.text;
    EXPECT_EQ(d.rune, c.rune) << c.text;
    EXPECT_EQ(d.size, c.size) << c.text;
  }
}

TEST(DecodeRune, InvalidBytesAreOneByteEach) {
  const std::string_view cases[] = {
      "\xff",              // never valid
      "\x80",              // stray continuation byte
      "\xc0\x80",          // overlong NUL
      "\xc1\xbf",          // overlong two-byte form
      "\xe0\x80\x80",      // overlong three-byte form
      "\xf0\x80\x80\x80",  // overlong four-byte form
      "\xed\xa0\x80",      // surrogate U+D800
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\xf5\x80\x80\x80",  // lead byte above F4
      "\xe6\x97",          // truncated
      "\xe6\x97x",         // continuation missing
  };
  for (std::string_view text : cases) {
    DecodedRune d = DecodeRune(text);
    EXPECT_FALSE(d.valid) << testing::PrintToString(text);
    EXPECT_EQ(d.rune, 0xFFFDu) << testing::PrintToString(text);
    EXPECT_EQ(d.size, 1u) << testing::PrintToString(text);
  }
  EXPECT_EQ(DecodeRune("").size, 0u);
}

TEST(AppendRune, EncodesAndReplacesInvalidRunes) {
  for (char32_t rune : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string out;
    AppendRune(out, rune);
    DecodedRune d = DecodeRune(out);
    EXPECT_TRUE(d.valid) << std::hex << static_cast<uint32_t>(rune);
    EXPECT_EQ(d.rune, rune);
    EXPECT_EQ(d.size, out.size());
  }
  for (char32_t rune : {0xD800u, 0xDFFFu, 0x110000u}) {
    std::string out = "x";
    AppendRune(out, rune);
    EXPECT_EQ(out, "x\xef\xbf\xbd") << std::hex << static_cast<uint32_t>(rune);
  }
}

TEST(RuneCount, InvalidBytesCountOneEach) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("abc"), 3u);
  EXPECT_EQ(RuneCount("héllo"), 5u);
  EXPECT_EQ(RuneCount("日本語"), 3u);
  EXPECT_EQ(RuneCount("\xe6\x97"), 2u);  // truncated 日
  EXPECT_EQ(RuneCount("a\xffz"), 3u);
}

TEST(DisplayWidth, CountsTerminalCells) {
  struct Case {
    std::string_view text;
    std::size_t width;
  };
  // clang-format off
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"été", 3},
      {"日本", 4},       // wide
      {"Ａ", 2},         // fullwidth A
      {"😀", 2},
      {"e\u0301", 1},    // combining acute accent
      {"a\u200bz", 2},   // zero-width space
      {"\xff", 1},       // invalid byte as U+FFFD
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(DisplayWidth(c.text), c.width) << testing::PrintToString(c.text);
  }
}

TEST(TrimSpace, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r ", ""},
      {" \t x y \r\n", "x y"},
      {"\u00a0x\u3000", "x"},  // no-break space, ideographic space
      {"\u2028x\u0085", "x"},  // line separator, next line
      {"\u200bx", "\u200bx"},  // zero-width space is not white space
      {" x\xff ", "x\xff"},    // invalid bytes stay
      {"x\x85", "x\x85"},      // a lone 0x85 byte is not NEL
      {"\xa0 x", "\xa0 x"},    // nor a lone 0xA0 a no-break space
      {"\u3000", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimSpace(c.text), c.want) << testing::PrintToString(c.text);
  }
}

TEST(CaseMapping, SimpleMappingsKeepInvalidBytes) {
  EXPECT_EQ(ToLower("HeLLo ÄÖÜ"), "hello äöü");
  EXPECT_EQ(ToUpper("hello äöü"), "HELLO ÄÖÜ");
  EXPECT_EQ(ToLower("A\xffZ"), "a\xffz");
  EXPECT_EQ(ToUpper("ß"), "ß");  // no simple upper case
  EXPECT_EQ(ToUpper("ſ"), "S");  // long s
  EXPECT_EQ(ToLower("İ"), "i");
  EXPECT_EQ(ToLower("ǅ"), "ǆ");
  EXPECT_EQ(ToUpper("ǅ"), "Ǆ");
  EXPECT_EQ(ToLower("ΣΑΣ"), "σασ");  // no final-sigma rule
}

TEST(EqualFold, SimpleCaseFolding) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  // clang-format off
  const Case cases[] = {
      {"", "", true},
      {"Go", "GO", true},
      {"go", "go!", false},
      {"a", "", false},
      {"@", "`", false},         // differ by 0x20 but are not letters
      {"[", "{", false},
      {"k", "\u212a", true},     // Kelvin sign
      {"\u212a", "K", true},
      {"s", "ſ", true},
      {"σ", "ς", true},
      {"Σ", "ς", true},
      {"θ", "ϑ", true},
      {"ϴ", "θ", true},
      {"ß", "ẞ", true},
      {"Straße", "STRASSE", false},  // no full folding
      {"i", "İ", false},         // İ folds only to itself
      {"I", "ı", false},         // and so does ı
      {"é", "É", true},
      {"ǅ", "ǆ", true},
      {"ǅ", "Ǆ", true},
      {"Ꭰ", "ꭰ", true},          // Cherokee
      {"\xff", "\xfe", true},    // invalid bytes both read as U+FFFD
      {"\xff", "\ufffd", true},
      {"a\xff", "A", false},
      {"日本", "日本", true},
      {"日", "本", false},
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal)
        << testing::PrintToString(c.a) << " vs " << testing::PrintToString(c.b);
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal)
        << testing::PrintToString(c.b) << " vs " << testing::PrintToString(c.a);
    // The folding key tells the same pairs apart.
    EXPECT_EQ(FoldCase(c.a) == FoldCase(c.b), c.equal)
        << testing::PrintToString(c.a) << " vs " << testing::PrintToString(c.b);
  }
}

TEST(IsPrint, LettersMarksNumbersPunctuationSymbolsAndSpace) {
  // Letters, marks, numbers, symbols, punctuation and the ASCII space.
  for (char32_t rune : {U'a', U' ', U'~', U'é', U'日', U'😀', U'\u0301', U'\ufffd'}) {
    EXPECT_TRUE(IsPrint(rune)) << std::hex << static_cast<uint32_t>(rune);
  }
  // Controls, other spaces, format characters, private use, unassigned,
  // surrogates and values beyond Unicode.
  for (char32_t rune : {0x09u, 0x00u, 0x7Fu, 0x85u, 0xA0u, 0x3000u, 0x2028u, 0xADu, 0xFEFFu,
                        0xE0001u, 0xE000u, 0x0378u, 0xD800u, 0x110000u}) {
    EXPECT_FALSE(IsPrint(rune)) << std::hex << static_cast<uint32_t>(rune);
  }
}

}  // namespace
}  // namespace qob::base
