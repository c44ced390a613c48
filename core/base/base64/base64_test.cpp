/*
 * Checks the Base64 functions against tables of texts. One table of valid pairs serves both the
 * round trip through Encode and Decode and the Parse test in its two unused-bits modes. Two
 * further tables hold malformed texts, one for Decode's plain refusal and one for the offset Parse
 * reports.
 */
#include "core/base/base64/base64.hpp"

#include <gtest/gtest.h>

namespace qob::base::base64 {
namespace {

// One pair that must hold in both directions, so text has to be canonical: zero unused bits and
// the exact padding of variant.
struct Case {
  // Owns its bytes and length, so a value may contain a NUL; the entry for "+/8A" passes its
  // length of 3 explicitly for that reason.
  std::string bytes;
  std::string text;
  Variant variant;
};

// The vectors of RFC 4648 in each form, and the two characters where the
// alphabets differ.
const Case kValid[] = {
    {"", "", Variant::kStandard},
    {"f", "Zg==", Variant::kStandard},
    {"fo", "Zm8=", Variant::kStandard},
    {"foo", "Zm9v", Variant::kStandard},
    {"foob", "Zm9vYg==", Variant::kStandard},
    {"fooba", "Zm9vYmE=", Variant::kStandard},
    {"foobar", "Zm9vYmFy", Variant::kStandard},
    {std::string("\xfb\xff\x00", 3), "+/8A", Variant::kStandard},
    {"", "", Variant::kStandardRaw},
    {"f", "Zg", Variant::kStandardRaw},
    {"fo", "Zm8", Variant::kStandardRaw},
    {"foo", "Zm9v", Variant::kStandardRaw},
    {"foob", "Zm9vYg", Variant::kStandardRaw},
    {"fooba", "Zm9vYmE", Variant::kStandardRaw},
    {"foobar", "Zm9vYmFy", Variant::kStandardRaw},
    {"\xfb\xff", "+/8", Variant::kStandardRaw},
    {"", "", Variant::kURLRaw},
    {"f", "Zg", Variant::kURLRaw},
    {"foobar", "Zm9vYmFy", Variant::kURLRaw},
    {"\xfb\xff", "-_8", Variant::kURLRaw},
};

TEST(Base64, EncodesAndDecodesEachForm) {
  for (const Case& c : kValid) {
    EXPECT_EQ(Encode(c.bytes, c.variant), c.text);
    EXPECT_EQ(Decode(c.text, c.variant), c.bytes) << c.text;
  }
}

// Covers the separate ways to fail: wrong length, a character outside the alphabet, misplaced
// padding and set unused bits. Several texts have a valid length on purpose, such as "Z===", so
// that they get past the length check and reach the later ones.
TEST(Base64, RefusesWhatIsNotWholeBase64OfItsForm) {
  struct Bad {
    std::string_view text;
    Variant variant;
    // Printed with the text when the expectation fails.
    std::string_view why;
  };
  const Bad cases[] = {
      {"Zm9v!", Variant::kStandard, "a character outside the alphabet"},
      {"Zm 9v", Variant::kStandard, "white space"},
      {"Zm9v\n", Variant::kStandard, "a final line feed"},
      {"-_8A", Variant::kStandard, "the URL-safe characters"},
      {"+/8", Variant::kURLRaw, "the standard characters"},
      {"Zg", Variant::kStandard, "missing padding"},
      {"Zg=", Variant::kStandard, "short padding"},
      {"Zm8==", Variant::kStandard, "too much padding"},
      {"Z===", Variant::kStandard, "padding after one character"},
      {"=Zg=", Variant::kStandard, "padding first"},
      {"Zg==Zg==", Variant::kStandard, "text after the padding"},
      {"Zg==", Variant::kStandardRaw, "padding where there is none"},
      {"Zg==", Variant::kURLRaw, "padding where there is none"},
      {"Zm9vY", Variant::kStandard, "one character over a group"},
      {"Zm9vY", Variant::kStandardRaw, "one character over a group"},
      {"Z", Variant::kURLRaw, "one character alone"},
      {"Zh==", Variant::kStandard, "unused bits set"},
      {"Zm9=", Variant::kStandard, "unused bits set"},
      {"Zh", Variant::kStandardRaw, "unused bits set"},
  };
  for (const Bad& c : cases) {
    EXPECT_EQ(Decode(c.text, c.variant), std::nullopt) << c.text << ": " << c.why;
  }
}

TEST(Base64, ParseSaysWhereTheTextStopsBeingBase64) {
  struct Bad {
    std::string_view text;
    Variant variant;
    // Counted from the start of the whole text, not of its group: the "-" in "Zm9v-_8" is the
    // first character of the second group, hence 4.
    std::size_t offset;
  };
  // A bad length wins over a bad character, as "Zm9v!" shows with the start of its incomplete
  // group. In "Zm==Zm9v" the first group is not the last, so its "=" is an ordinary character
  // outside the alphabet and fails at 2.
  const Bad cases[] = {
      {"Zm9", Variant::kStandard, 0},  // not a multiple of four: the last group
      {"Zm9vYmE", Variant::kStandard, 4},
      {"Zm9v!", Variant::kStandard, 4},
      {"Zm9v!A==", Variant::kStandard, 4},
      {"Z=9v", Variant::kStandard, 1},  // padding before the end
      {"Zm==Zm9v", Variant::kStandard, 2},
      {"Zm=v", Variant::kStandard, 2},  // data after padding
      {"Zh==", Variant::kStandard, 1},  // unused bits set
      {"Zm9=", Variant::kStandard, 2},
      {"Zm9vY", Variant::kStandardRaw, 4},    // one character over a group
      {"Zg==", Variant::kStandardRaw, 2},     // no padding in this form
      {"Zm9v-_8", Variant::kStandardRaw, 4},  // the other alphabet
      {"Zm9v+/8", Variant::kURLRaw, 4},
  };
  for (const Bad& c : cases) {
    std::expected<std::string, std::size_t> got = Parse(c.text, c.variant, UnusedBits::kZero);
    // Ends the test here on an unexpected success, since error() may not be read from a result
    // that holds a value.
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error(), c.offset) << c.text;
  }
}

TEST(Base64, ParseMayAcceptSetUnusedBits) {
  // The set bits are dropped, not carried into the output: Z is 25 and h is 33, so the byte is 25
  // * 4 + 33 / 16 = 102, which is "f", the same as for "Zg==".
  EXPECT_EQ(Parse("Zh==", Variant::kStandard, UnusedBits::kAny), "f");
  EXPECT_EQ(Parse("Zm9=", Variant::kStandard, UnusedBits::kAny), "fo");
  EXPECT_EQ(Parse("Zh", Variant::kURLRaw, UnusedBits::kAny), "f");
  // Canonical texts have no unused bits set, so both modes must give the same bytes for them.
  for (const Case& c : kValid) {
    EXPECT_EQ(Parse(c.text, c.variant, UnusedBits::kAny), c.bytes) << c.text;
    EXPECT_EQ(Parse(c.text, c.variant, UnusedBits::kZero), c.bytes) << c.text;
  }
}

}  // namespace
}  // namespace qob::base::base64
