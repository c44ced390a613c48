/*
 * Pins down the text form, the matching rule and the JSON form of platform values, mostly with
 * tables of cases run in a loop. Each loop prints its input on failure, so the failing row can be
 * found. The JSON reading tests start from a chosen value, because FromJSON merges into what is
 * already there and must leave it alone on error.
 */
#include "internal/platform/platform.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/json.hpp"

namespace qob::platform {
namespace {

TEST(Parse, AcceptsTwoOrThreeParts) {
  struct Case {
    std::string text;
    Platform want;
  };
  const Case cases[] = {
      {"linux/amd64", {"linux", "amd64", ""}},
      {"linux/arm/v7", {"linux", "arm", "v7"}},
      {"Linux/AMD64", {"Linux", "AMD64", ""}},  // nothing is folded
      {"windows/amd64/10.0_x-1", {"windows", "amd64", "10.0_x-1"}},
  };
  for (const Case& c : cases) {
    base::Result<Platform> p = Parse(c.text);
    ASSERT_TRUE(p) << c.text << ": " << p.error().message();
    EXPECT_EQ(*p, c.want) << c.text;
    // String must give back exactly the text Parse took, which shows that nothing was trimmed,
    // folded or dropped.
    EXPECT_EQ(p->String(), c.text);
  }
}

// The rows fail for different reasons: "linux" has one part and "linux/arm/v7/extra" four,
// "linux//v7" has three with an empty one, and the later rows have a good count but a part that
// ValidPart refuses.
TEST(Parse, RefusesOtherShapesQuotingTheInput) {
  // The second member is the input as the message quotes it. In a raw string \t is a backslash and
  // a letter, while the input holds a real tab, so these rows also require control characters to
  // be escaped. The last row is one character over the limit of 64.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"linux", R"("linux")"},
      {"linux/", R"("linux/")"},
      {"/amd64", R"("/amd64")"},
      {"linux//v7", R"("linux//v7")"},
      {"linux/arm/", R"("linux/arm/")"},
      {"linux/arm/v7/extra", R"("linux/arm/v7/extra")"},
      {"/", R"("/")"},
      {"linux\tamd64", R"("linux\tamd64")"},
      // Every part by its alphabet: no blank, line break, control or
      // other character, and at most 64 of them.
      {" linux/amd64", R"(" linux/amd64")"},
      {"linux/arm64/v1\nFORGED/app  6.6", R"("linux/arm64/v1\nFORGED/app  6.6")"},
      {"linux/arm/v\x1b[2J", R"("linux/arm/v\x1b[2J")"},
      {"linux/arm/v\u202e7", R"("linux/arm/v\u202e7")"},
      {"linux/am:d64", R"("linux/am:d64")"},
      {"linux/" + std::string(65, 'a'), "\"linux/" + std::string(65, 'a') + "\""},
  };
  for (const auto& [text, quoted] : cases) {
    base::Result<Platform> p = Parse(text);
    ASSERT_FALSE(p) << text;
    EXPECT_EQ(p.error().message(), "invalid platform " + quoted + " (want os/arch[/variant])");
  }
}

TEST(Platform, StringAndEmpty) {
  EXPECT_EQ(Platform{}.String(), "/");
  EXPECT_TRUE(Platform{}.Empty());
  // The extra parentheses keep the preprocessor from splitting the braced list into several macro
  // arguments at its commas.
  EXPECT_TRUE((Platform{"", "", "v7"}.Empty()));  // the variant does not count
  EXPECT_FALSE((Platform{"linux", "", ""}.Empty()));
  EXPECT_FALSE((Platform{"", "amd64", ""}.Empty()));
}

TEST(Platform, MatchesWithTheVariantAsWildcard) {
  struct Case {
    Platform a, b;
    bool want;
  };
  const Case cases[] = {
      {{"linux", "arm64", ""}, {"linux", "arm64", "v8"}, true},
      {{"linux", "arm64", "v8"}, {"linux", "arm64", "v8"}, true},
      {{"linux", "arm64", ""}, {"linux", "arm64", ""}, true},
      {{"linux", "arm64", "v8"}, {"linux", "arm64", "v7"}, false},
      {{"darwin", "arm64", ""}, {"linux", "arm64", ""}, false},
      {{"linux", "amd64", ""}, {"linux", "arm64", ""}, false},
      {{"Linux", "AMD64", ""}, {"linux", "amd64", ""}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.Matches(c.b), c.want) << c.a.String() << " vs " << c.b.String();
    // Run again with the sides swapped, since the result must not depend on which one is asked.
    EXPECT_EQ(c.b.Matches(c.a), c.want) << c.b.String() << " vs " << c.a.String();
  }
}

TEST(FormatList, JoinsInOrder) {
  EXPECT_EQ(FormatList({}), "");
  EXPECT_EQ(FormatList({{"linux", "amd64", ""}}), "linux/amd64");
  EXPECT_EQ(FormatList({{"linux", "amd64", ""}, {"darwin", "arm64", "v8"}}),
            "linux/amd64, darwin/arm64/v8");
}

// The compact text also fixes the member order. An empty os or arch is still written; only the
// variant is left out.
TEST(JSON, WritesVariantOnlyWhenSet) {
  EXPECT_EQ(ToJSON({"linux", "amd64", ""}).dump(), R"({"os":"linux","arch":"amd64"})");
  EXPECT_EQ(ToJSON({"linux", "arm", "v7"}).dump(), R"({"os":"linux","arch":"arm","variant":"v7"})");
  EXPECT_EQ(ToJSON({}).dump(), R"({"os":"","arch":""})");
}

// In the darwin row only os is replaced: arch is missing and variant is null, so arm and v7 stay
// from the start value. The null row changes nothing and is no error.
TEST(JSON, ReadsTheObjectForm) {
  struct Case {
    const char* json;
    Platform start, want;
  };
  const Case cases[] = {
      {R"({"os":"linux","arch":"arm","variant":"v7"})", {}, {"linux", "arm", "v7"}},
      {R"({"OS":"linux","Arch":"amd64"})", {}, {"linux", "amd64", ""}},
      {R"({"os":"linux","arch":"amd64","extra":1})", {}, {"linux", "amd64", ""}},
      {R"({"os":"darwin","variant":null})", {"linux", "arm", "v7"}, {"darwin", "arm", "v7"}},
      {"null", {"linux", "arm", "v7"}, {"linux", "arm", "v7"}},
  };
  for (const Case& c : cases) {
    Platform p = c.start;
    base::Error err = FromJSON(base::json::Value::parse(c.json), p);
    EXPECT_FALSE(err) << c.json << ": " << err.message();
    EXPECT_EQ(p, c.want) << c.json;
  }
}

TEST(JSON, RefusesPartsOutsideTheAlphabetAndLeavesTheValue) {
  const Platform start{"linux", "arm", "v7"};
  for (const char* json :
       {R"({"os":"linux","arch":"arm64","variant":"v1\nFORGED"})",
        R"({"os":"lin ux","arch":"arm64"})", R"({"os":"linux","arch":"\u001b]0;x\u0007"})"}) {
    Platform p = start;
    base::Error err = FromJSON(base::json::Value::parse(json), p);
    ASSERT_TRUE(err) << json;
    EXPECT_THAT(err.message(), testing::HasSubstr("(want os/arch[/variant])")) << json;
    EXPECT_EQ(p, start) << json;
  }
}

// In the last row os decodes well before arch fails on a number. Since p must still equal start, a
// partly decoded value may not reach the caller.
TEST(JSON, RefusesOtherKindsAndLeavesTheValue) {
  const Platform start{"linux", "arm", "v7"};
  struct Case {
    const char* json;
    const char* kind;
  };
  const Case cases[] = {
      {R"("linux/amd64")", "string"},
      {"[]", "array"},
      {R"({"os":"linux","arch":5})", "number"},
  };
  for (const Case& c : cases) {
    Platform p = start;
    base::Error err = FromJSON(base::json::Value::parse(c.json), p);
    ASSERT_TRUE(err) << c.json;
    const auto* type_error = base::As<base::json::UnmarshalTypeError>(err);
    // Has to stop the test here, because the next check reads through the pointer.
    ASSERT_NE(type_error, nullptr) << err.message();
    EXPECT_EQ(type_error->value, c.kind) << c.json;
    EXPECT_EQ(p, start) << c.json;
  }
}

}  // namespace
}  // namespace qob::platform
