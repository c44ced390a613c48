/*
 * Checks how a Platform is read from and written to YAML, both directly through its MarshalYAML
 * and UnmarshalYAML and as list entries of a small record that yaml::Unmarshal fills. Two kinds of
 * failure are kept apart: a node of the wrong kind is collected as a type error while decoding
 * goes on, whereas a text that does not parse as a platform ends with the parser's own error. A
 * failed read must leave its target as it was.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/yaml.hpp"
#include "internal/platform/platform.hpp"

namespace qob::platform {
namespace {

namespace yaml = base::yaml;

// A record holding platforms, as the build recipe does.
struct Targets {
  std::vector<Platform> platforms;
  std::string name;
};
yaml::Record YAMLRecord(Targets& t) {
  return {"recipe.Targets", {{"platforms", t.platforms}, {"name", t.name}}};
}

TEST(PlatformYAML, ReadsTheTextFormScalar) {
  Targets t;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that decoding
  // succeeded.
  ASSERT_FALSE(yaml::Unmarshal("platforms:\n  - linux/amd64\n  - 'linux/arm/v7'\n", t));
  EXPECT_EQ(t.platforms, (std::vector<Platform>{{"linux", "amd64", ""}, {"linux", "arm", "v7"}}));
}

TEST(PlatformYAML, WritesTheTextFormAsOnePlainScalar) {
  const Platform cases[] = {{"linux", "amd64", ""}, {"darwin", "arm64", "v8"}};
  for (const Platform& p : cases) {
    base::Result<yaml::Node> node = p.MarshalYAML();
    ASSERT_TRUE(node);
    EXPECT_EQ(node->kind, yaml::Kind::kScalar);
    EXPECT_EQ(node->style, yaml::Style::kPlain);
    EXPECT_EQ(node->value, p.String());
    EXPECT_EQ(node->ShortTag(), "!!str");
    // What it writes reads back as the same value.
    Platform back;
    ASSERT_FALSE(back.UnmarshalYAML(*node));
    EXPECT_EQ(back, p);
  }
}

TEST(PlatformYAML, ACollectionInPlaceIsTheReadersTypeError) {
  Targets t;
  const base::Error err =
      yaml::Unmarshal("platforms:\n  - {os: linux, arch: amd64}\n  - linux/arm64\n", t);
  const auto* te = base::As<yaml::TypeErrors>(err);
  ASSERT_NE(te, nullptr) << err.message();
  EXPECT_EQ(te->errors, std::vector<std::string>{"line 2: cannot unmarshal !!map into string"});
  EXPECT_EQ(err.message(), "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!map into string");
  // Decoding went on with the next entry.
  EXPECT_EQ(t.platforms, (std::vector<Platform>{{"linux", "arm64", ""}}));

  // Here the list itself has the wrong kind, so the message names the vector's type, and the
  // quoted text is cut after "linux/a".
  const base::Error single = yaml::Unmarshal("platforms: linux/amd64\n", t);
  EXPECT_EQ(single.message(),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `linux/a...` into "
            "[]platform.Platform");
}

TEST(PlatformYAML, ABadTextStopsWithTheParseErrorUnchanged) {
  Targets t;
  // The name would be a type error of its own; that no TypeErrors comes back shows that the parse
  // error wins.
  const base::Error err =
      yaml::Unmarshal("platforms: [linux/amd64, linux]\nname: [not, text]\n", t);
  EXPECT_EQ(err.message(), R"(invalid platform "linux" (want os/arch[/variant]))");
  EXPECT_EQ(base::As<yaml::TypeErrors>(err), nullptr);

  // A scalar that only looks like another type is still its text.
  const base::Error number = yaml::Unmarshal("platforms: [0755]\n", t);
  EXPECT_EQ(number.message(), R"(invalid platform "0755" (want os/arch[/variant]))");
}

TEST(PlatformYAML, UnmarshalChangesTheValueOnlyOnSuccess) {
  base::Result<yaml::Tree> tree = yaml::Parse("[linux/, {a: b}, windows/amd64]\n");
  ASSERT_TRUE(tree);
  const yaml::Node& list = tree->root()->children.at(0);
  Platform p{"darwin", "arm64", ""};
  // The first entry fails for its empty architecture and the second for being a mapping; after
  // both, p must still be darwin/arm64.
  EXPECT_TRUE(p.UnmarshalYAML(list.children[0]));
  EXPECT_TRUE(p.UnmarshalYAML(list.children[1]));
  EXPECT_EQ(p, (Platform{"darwin", "arm64", ""}));
  EXPECT_FALSE(p.UnmarshalYAML(list.children[2]));
  EXPECT_EQ(p, (Platform{"windows", "amd64", ""}));
}

}  // namespace
}  // namespace qob::platform
