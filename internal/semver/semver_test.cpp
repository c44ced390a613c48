/*
 * Pins the ordering of version texts and what is built on it. Tables drive Compare, Highest and
 * LooksLikeVersion, with Compare asked in both directions so that a lopsided answer shows. Sort is
 * held to an exact order where the input is consistent; where Compare runs in circles, it is held
 * to returning its input rearranged, and on the random mix to doing so identically twice. The
 * random inputs come from generators with fixed seeds.
 */
#include "internal/semver/semver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace qob::semver {
namespace {

using Versions = std::vector<std::string>;

// Some neighbours turn on one rule. "1.2" is below "1.2.0" because the lacking part counts as
// empty text, which sorts before "0". "1.2.3-dirty" is below "1.2.3-alpha" because the dirty check
// comes before the suffix texts, which alone would put "alpha" first.
TEST(Compare, Orderings) {
  // Each list runs from lowest to highest.
  const Versions chains[] = {
      {"1.2.3-rc.1", "1.2.3-rc.2", "1.2.3-rc.10", "1.2.3", "1.2.3-1-gabc", "1.2.3-2-gabc",
       "1.2.3-10-gabc", "1.2.4-alpha"},
      {"1.2.3-alpha", "1.2.3-alpha.1", "1.2.3-beta"},
      {"1.2.3-dirty", "1.2.3-alpha"},
      {"1.2.3-2-gabc-dirty", "1.2.3-2-gabc", "1.2.3-3-gdef-dirty"},
      {"1.2", "1.2.0", "1.2.1", "1.9", "1.10"},
      {"1.2.3", "1.2.x"},
      {"1.0", "latest"},
      // A suffix whose first part is empty is a pre-release.
      {"1.2.3--5", "1.2.3", "1.2.3-5"},
      // Numbers beyond 64 bits compare as text.
      {"1.10000000000000000000", "1.9", "1.9223372036854775806", "1.9223372036854775807",
       "1.9223372036854775808"},
      // The empty text is below every version.
      {"", "0", "v0.0.1"},
  };
  for (const Versions& chain : chains) {
    for (size_t i = 0; i < chain.size(); ++i) {
      EXPECT_EQ(Compare(chain[i], chain[i]), 0) << chain[i];
      // Pairs every entry with all later ones, not just its neighbour: Compare is not transitive
      // in general, so a < b and b < c would not prove a < c.
      for (size_t j = i + 1; j < chain.size(); ++j) {
        EXPECT_EQ(Compare(chain[i], chain[j]), -1) << chain[i] << " < " << chain[j];
        EXPECT_EQ(Compare(chain[j], chain[i]), 1) << chain[j] << " > " << chain[i];
      }
    }
  }
}

TEST(Compare, Equalities) {
  // "1.2.3+meta-1" is cut at the "+" before its "-" is seen, so it has no suffix. "1.2.3-" has an
  // empty suffix and ranks as a release. "05" is all digits, so it marks a post-release like "5"
  // and equals it as a number.
  const std::pair<const char*, const char*> equal[] = {
      {"v1.2.3", "1.2.3"},           {"1.2.3+build.7", "1.2.3"},
      {"1.2.3+meta-1", "1.2.3"},     {"1.07", "1.7"},
      {"1.2.3-", "1.2.3"},           {"v1.0-rc.01", "1.0-rc.1"},
      {"1.0-5-gabc", "1.0-05-gabc"},
  };
  for (const auto& [a, b] : equal) {
    EXPECT_EQ(Compare(a, b), 0) << a << " = " << b;
    EXPECT_EQ(Compare(b, a), 0) << b << " = " << a;
  }
  EXPECT_NE(Compare("V1.2.3", "1.2.3"), 0);
  EXPECT_NE(Compare("vv1", "1"), 0);  // only one v is dropped
}

TEST(Highest, PicksTheFirstOfTheHighest) {
  struct Case {
    Versions versions;
    std::string want;
  };
  // A tie keeps the earlier text because only a strictly higher version replaces the best so far,
  // hence "1.0" or "v1.0" depending on which comes first.
  const Case cases[] = {
      {{"1.0", "v1.0", "0.9"}, "1.0"},
      {{"v1.0", "1.0", "0.9"}, "v1.0"},
      {{}, ""},
      {{"2.0-rc.1", "1.9"}, "2.0-rc.1"},
      {{"1.0+build.5", "0.9"}, "1.0+build.5"},
      {{"", "", "0.1"}, "0.1"},
      {{"0.1", ""}, "0.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(Highest(c.versions), c.want);
}

TEST(LooksLikeVersion, SeparatesVersionsFromFloatingTags) {
  for (const char* tag : {"v1.2.3", "1", "2024.05.01", "1.x", "v1-rc1", "1+meta", "007"}) {
    EXPECT_TRUE(LooksLikeVersion(tag)) << tag;
  }
  // "-1" and "+1" are split at their first character, which leaves an empty core, so the sign
  // never reaches the integer parser. The twenty nines fail because they exceed 64 bits.
  for (const char* tag :
       {"latest", "stable", "v", "", "x.1", "-1", "+1", ".1", "V1", "99999999999999999999"}) {
    EXPECT_FALSE(LooksLikeVersion(tag)) << tag;
  }
}

// Whether the result is the input rearranged.
bool IsPermutation(Versions input, Versions output) {
  // Plain byte order is a strict weak order, so std::sort may be used here. Comparing the full
  // sorted copies also catches a lost or doubled duplicate.
  std::sort(input.begin(), input.end());
  std::sort(output.begin(), output.end());
  return input == output;
}

TEST(Sort, OrdersAConsistentInput) {
  // No two entries compare equal, so each shuffle has exactly one right result.
  const Versions want = {"0.1",        "1.0-rc.1", "1.0-rc.2", "1.0",       "1.0-1-gabc",
                         "1.0.1",      "1.2",      "1.2.0",    "1.9",       "1.10-dirty",
                         "1.10-alpha", "1.10",     "2.0",      "10.0.0-rc", "10.0.0"};
  std::mt19937 rng(42);
  for (int round = 0; round < 20; ++round) {
    Versions v = want;
    std::shuffle(v.begin(), v.end(), rng);
    Sort(v);
    EXPECT_EQ(v, want);
  }
}

TEST(Sort, KeepsTheOrderOfEqualVersions) {
  // Seven elements leave a run without a partner in the first pass, which must be carried over
  // unchanged.
  Versions v = {"2.0", "v1.0", "0.5", "1.0+b", "1.0", "0.5+x", "v2.0"};
  Sort(v);
  EXPECT_EQ(v, (Versions{"0.5", "0.5+x", "v1.0", "1.0+b", "1.0", "2.0", "v2.0"}));
}

TEST(Sort, SmallSizes) {
  Versions none;
  Sort(none);
  EXPECT_TRUE(none.empty());
  Versions one = {"1.0"};
  Sort(one);
  EXPECT_EQ(one, Versions{"1.0"});
  Versions two = {"2", "1"};
  Sort(two);
  EXPECT_EQ(two, (Versions{"1", "2"}));
}

TEST(Sort, SurvivesACycle) {
  // 9 < 10 as numbers, 10 < 1a and 1a < 9 as texts.
  ASSERT_EQ(Compare("9", "10"), -1);
  ASSERT_EQ(Compare("10", "1a"), -1);
  ASSERT_EQ(Compare("1a", "9"), -1);
  Versions v = {"9", "1a", "10"};
  // Byte order gives "10", "1a", "9", the first arrangement, so next_permutation visits all six;
  // starting elsewhere would skip some.
  std::sort(v.begin(), v.end());
  do {
    // Sort works on a copy because next_permutation has to step on from the unsorted arrangement.
    Versions sorted = v;
    Sort(sorted);
    EXPECT_TRUE(IsPermutation(v, sorted));
  } while (std::next_permutation(v.begin(), v.end()));
}

// A random version mixing numeric and text identifiers, so that the input
// is full of cycles.
std::string RandomVersion(std::mt19937& rng) {
  // "9", "10" and "1a" form the cycle; the empty text and the twenty nines are not 64-bit integers
  // and so compare as text.
  static const char* const kIds[] = {
      "0", "1", "9", "10", "1a", "a", "a1", "007", "x", "", "99999999999999999999"};
  static const char* const kSuffixes[] = {"",         "-rc.1",  "-1a",      "-9",
                                          "-10-gabc", "-dirty", "-9-dirty", "+meta"};
  std::uniform_int_distribution<size_t> id(0, std::size(kIds) - 1);
  std::uniform_int_distribution<size_t> suffix(0, std::size(kSuffixes) - 1);
  std::uniform_int_distribution<int> parts(1, 3);
  std::string v = rng() % 4 == 0 ? "v" : "";
  for (int i = parts(rng); i > 0; --i) {
    v += kIds[id(rng)];
    if (i > 1) v += '.';
  }
  return v + kSuffixes[suffix(rng)];
}

// A cyclic input has no sorted order to check against: what Sort promises
// there is that it stays in bounds (the sanitizers watch), ends, and returns
// the same permutation of its input every time.
TEST(Sort, StaysSafeOnAnInconsistentMix) {
  std::mt19937 rng(7);
  // 3, 5 and 17 are one above a power of two, so their last merge joins a long run with a single
  // element (16 and 1 for 17).
  for (size_t size : {2u, 3u, 5u, 17u, 100u, 1000u, 5000u}) {
    Versions input(size);
    for (std::string& v : input) v = RandomVersion(rng);
    Versions sorted = input;
    Sort(sorted);
    EXPECT_TRUE(IsPermutation(input, sorted)) << size;
    Versions again = input;
    Sort(again);
    EXPECT_EQ(again, sorted) << size;
  }
}

}  // namespace
}  // namespace qob::semver
