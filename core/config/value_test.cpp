/*
 * Checks the conversion between YAML text and Value trees in both directions. The FromNode tests
 * parse text and compare the resulting types or error messages. The ToYAML tests write trees out
 * and either parse them again, to show that nothing changed, or compare the exact layout. Parsed
 * is the shared way from text to a Value, so the round trip depends on the reader as well as the
 * writer.
 */
#include "core/config/value.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace qob::core::config {
namespace {

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. A failed conversion
// is recorded and yields null, so the caller's comparison still runs.
Value Parsed(std::string_view text) {
  base::Result<base::yaml::Tree> tree = base::yaml::Parse(text);
  EXPECT_TRUE(tree.has_value()) << tree.error().message();
  base::Result<Value> v = FromNode(*tree->root());
  EXPECT_TRUE(v.has_value()) << v.error().message();
  return v.value_or(Value());
}

TEST(FromNode, ScalarsTakeTheirResolvedTypes) {
  // Equality also compares the type held, so these lines pin the type chosen as well as the
  // number. 0755 is read as octal: 7*64 + 5*8 + 5 = 493. The largest unsigned 64-bit number stays
  // an integer, the quoted 12 stays text, ref holds its own copy of the aliased list, and the null
  // key becomes the empty text.
  const Value v = Parsed(
      "n: ~\nb: true\ni: -3\no: 0755\nx: 0x1F\nf: 1.5\ninf: .inf\ns: hello\nq: \"12\"\n"
      "big: 18446744073709551615\nl: [1, two]\nm: {k: v}\nalias: &a [1]\nref: *a\n~: nullkey\n");
  const Map want{{"n", nullptr},
                 {"b", true},
                 {"i", -3},
                 {"o", 493},
                 {"x", 31},
                 {"f", 1.5},
                 {"inf", std::numeric_limits<double>::infinity()},
                 {"s", "hello"},
                 {"q", "12"},
                 {"big", std::numeric_limits<std::uint64_t>::max()},
                 {"l", List{1, "two"}},
                 {"m", Map{{"k", "v"}}},
                 {"alias", List{1}},
                 {"ref", List{1}},
                 {"", "nullkey"}};
  EXPECT_EQ(v, Value(want));
}

TEST(FromNode, RefusesCollectionKeysAndDeepTrees) {
  base::Result<base::yaml::Tree> tree = base::yaml::Parse("? [a]\n: 1\n");
  ASSERT_TRUE(tree.has_value());
  base::Result<Value> v = FromNode(*tree->root());
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string");

  std::string deep;
  // Each pass nests one more mapping by indenting one more space. The bound is inclusive, so there
  // are 1001 mappings and the innermost, at depth 1000, is the first to be refused.
  for (int i = 0; i <= kMaxTreeDepth; ++i)
    deep += std::string(static_cast<std::size_t>(i), ' ') + "a:\n";
  tree = base::yaml::Parse(deep);
  ASSERT_TRUE(tree.has_value());
  v = FromNode(*tree->root());
  ASSERT_FALSE(v.has_value());
  EXPECT_THAT(v.error().message(), ::testing::HasSubstr("nesting deeper than 1000 levels"));
}

TEST(ToYAML, ValuesReadBackUnchanged) {
  // Texts that a plain scalar would turn into something else, or break.
  const char* texts[] = {"true",
                         "False",
                         "null",
                         "~",
                         "",
                         " x",
                         "x ",
                         "a: b",
                         "a #b",
                         "#x",
                         "1.5",
                         "0755",
                         "-1",
                         "-",
                         "- x",
                         "---",
                         "...",
                         "yes",
                         "off",
                         "x\ny",
                         "tab\there",
                         "quote\"and\\slash",
                         "caf\xc3\xa9",
                         "[a]",
                         "{a}",
                         "*x",
                         "&x",
                         "!x",
                         "%x",
                         "@x",
                         "`x",
                         "|",
                         ">",
                         "?",
                         ":",
                         "key:",
                         "<<",
                         "\x01",
                         "\u2028",
                         "plain words",
                         "C:\\dir",
                         "ghcr.io:443/x",
                         "~/x"};
  Map map;
  List list;
  for (const char* t : texts) {
    // The same text serves as key, as mapping value and, in the list, as item, because quoting has
    // to hold in all three places.
    map.emplace(t, t);
    list.emplace_back(t);
  }
  map.emplace("list", list);
  // Covers empty collections, which stay on the line of their key, and lists placed directly in
  // lists. The number 1 << 63 is one more than the signed maximum, so it has to come back as
  // unsigned for the comparison to succeed.
  map.emplace("nested", Map{{"empty_map", Map{}},
                            {"empty_list", List{}},
                            {"null", nullptr},
                            {"numbers", List{1, -2, 1.25, 1e300, std::uint64_t{1} << 63, true}},
                            {"lists", List{List{1, 2}, List{}, Map{{"a", List{Map{{"b", 1}}}}}}}});
  // Two widths show that the text reads back the same whatever the indent.
  for (int indent : {2, 4}) {
    const std::string text = ToYAML(map, indent);
    SCOPED_TRACE(text);
    EXPECT_EQ(Parsed(text), Value(map));
  }
}

TEST(ToYAML, BlockLayout) {
  const Map map{{"hooks", Map{{"post-install", List{Map{{"match", "acme/*"},
                                                        {"run", List{"/usr/bin/notify", "x"}}}}}}},
                {"name", "plain"},
                {"empty", Map{}},
                {"flag", false}};
  EXPECT_EQ(ToYAML(map, 4),
            "empty: {}\n"
            "flag: false\n"
            "hooks:\n"
            "    post-install:\n"
            "        - match: acme/*\n"
            "          run:\n"
            "              - /usr/bin/notify\n"
            "              - x\n"
            "name: plain\n");
  EXPECT_EQ(ToYAML(Map{}), "{}\n");
  // With the default indent of 2 the outer dash is at column 2 and the inner list at 4, so b lines
  // up under a.
  EXPECT_EQ(ToYAML(Map{{"l", List{List{"a", "b"}, "c"}}}), "l:\n  - - a\n    - b\n  - c\n");
}

TEST(ScalarText, Forms) {
  EXPECT_EQ(ScalarText(Value("x")), "x");
  // The quotes tell the text "true" from the flag.
  EXPECT_EQ(ScalarText(Value("true")), "\"true\"");
  EXPECT_EQ(ScalarText(Value(nullptr)), "null");
  EXPECT_EQ(ScalarText(Value(List{})), "[]");
  EXPECT_EQ(ScalarText(Value(-7)), "-7");
}

}  // namespace
}  // namespace qob::core::config
