/*
 * Checks the random helpers by the size, alphabet and freshness of their output, since the bytes
 * themselves cannot be predicted, and the comparison by a table of equal and unequal pairs.
 */
#include "core/base/random.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qob::base {
namespace {

TEST(Random, GivesTheAskedNumberOfFreshBytes) {
  EXPECT_EQ(RandomBytes(0), "");
  EXPECT_EQ(RandomBytes(32).size(), 32u);
  // 16 random bytes repeat with a chance of about 2^-128.
  std::set<std::string> seen;
  // The second member of insert's result is false when the value was already in the set, so a
  // repeated draw fails the test.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(seen.insert(RandomBytes(16)).second);
}

TEST(Random, HexIsLowerCaseTwoDigitsABytes) {
  EXPECT_EQ(RandomHex(0), "");
  const std::string hex = RandomHex(8);
  ASSERT_EQ(hex.size(), 16u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
}

TEST(ConstantTimeEqual, ComparesBytesAndLengths) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"token", "token", true},
      {"token", "tokem", false},
      {"token", "Token", false},
      {"token", "token\n", false},  // a prefix is not equal
      {"", "x", false},
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},  // past a NUL
      {std::string_view("a\0b", 3), std::string_view("a\0b", 3), true},
  };
  // Each pair is compared in both orders, so a shorter text is tried on either side.
  for (const Case& c : cases) {
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal) << c.a << " ~ " << c.b;
    EXPECT_EQ(ConstantTimeEqual(c.b, c.a), c.equal) << c.b << " ~ " << c.a;
  }
}

}  // namespace
}  // namespace qob::base
