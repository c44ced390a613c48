/*
 * Tests the path that brings a user's settings file up to date with a full template. Missing
 * compares the two texts, optionally narrowed by a schema, and returns Additions, each a key, a
 * commented block of text and the line it goes after. Apply inserts those blocks, and ApplyChecked
 * also refuses a result that would change what the file says. The golden tests run the whole chain
 * on fixture files, while the tables and single tests pin down one rule at a time. UnknownCheck,
 * tested last, works on files on disk and reports keys the schema does not have.
 */
#include "core/configcmd/upgrade.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/yaml.hpp"
#include "core/config/settings_schema.hpp"
#include "core/config/value.hpp"
#include "core/configcmd/testing.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::core::configcmd {

// GoogleTest finds this by argument-dependent lookup, so it must stay outside the unnamed
// namespace below. Without it a failed comparison of Additions would not show key, line and text
// in readable form.
void PrintTo(const Addition& a, std::ostream* os) {
  *os << "{" << a.Key << ", after line " << a.AfterLine << ":\n" << a.Text << "}";
}

namespace {

using config::SettingsSchema;
using ::testing::ElementsAre;
using testing::Fixture;
using ::testing::HasSubstr;

// Splits at line feeds and keeps what follows the last one, even when that is empty: "a\n" gives
// {"a", ""} and "" gives {""}. The result therefore has at least one element, which callers of
// back() rely on.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

// The settings a text holds, as the resolver reads them.
config::Value Settings(const std::string& text) {
  base::Result<base::yaml::Tree> tree = base::yaml::Parse(text);
  // EXPECT is used because ASSERT macros cannot return from a function with a result. The streamed
  // message is evaluated only on failure, so error() is not asked of a good result.
  EXPECT_TRUE(tree.has_value()) << tree.error().message();
  // The expectation above does not stop the function, so a failed parse has to leave here. An
  // empty document yields the default Value, which lets a file of nothing but comments compare
  // equal to an empty one.
  if (!tree || tree->Empty()) return {};
  base::Result<config::Value> v = config::FromNode(*tree->root());
  EXPECT_TRUE(v.has_value());
  return v ? *v : config::Value();
}

// Every line of the user's file is still there, in order and unchanged;
// every other line is a comment.
void ExpectOnlyCommentsInserted(const std::string& before, const std::string& after) {
  std::vector<std::string> old_lines = Lines(before);
  // Appending drops the empty lines at the very end.
  while (old_lines.size() > 1 && old_lines.back().empty()) old_lines.pop_back();
  // Index of the first old line not yet found in the new text. Matching greedily is enough: if the
  // old lines occur in order at all, taking the earliest match for each finds them.
  std::size_t next = 0;
  for (const std::string& line : Lines(after)) {
    if (next < old_lines.size() && line == old_lines[next]) {
      ++next;
      continue;
    }
    // A line of blanks alone gives npos and fails the expectation, and so does one indented with a
    // tab, since only spaces are skipped. Truly empty lines pass, because appended blocks are set
    // apart by them.
    const std::size_t text = line.find_first_not_of(' ');
    EXPECT_TRUE(line.empty() || (text != std::string::npos && line[text] == '#'))
        << "inserted line is not a comment: " << line;
  }
  // A lost, altered or reordered line stops next from advancing, so the count falls short even if
  // the lines after it are intact.
  EXPECT_EQ(next, old_lines.size()) << "a line of the user's file was lost or changed";
}

// The parameter is the base name of a fixture pair, upgrade/<name>.yaml and upgrade/<name>.golden.
class UpgradeGolden : public ::testing::TestWithParam<std::string> {};

TEST_P(UpgradeGolden, InsertsTheTemplateBlocksAndKeepsTheFile) {
  const std::string file = Fixture("upgrade/" + GetParam() + ".yaml");
  base::Result<std::vector<Addition>> additions =
      Missing(file, Fixture("full.yaml"), &SettingsSchema());
  // ASSERT rather than EXPECT, because the next step dereferences the result.
  ASSERT_TRUE(additions.has_value()) << additions.error().message();
  base::Result<std::string> upgraded = ApplyChecked(file, *additions);
  ASSERT_TRUE(upgraded.has_value()) << upgraded.error().message();
  EXPECT_EQ(*upgraded, Fixture("upgrade/" + GetParam() + ".golden"));
  ExpectOnlyCommentsInserted(file, *upgraded);
  // The golden text could itself be wrong, so the parsed settings before and after are compared as
  // well.
  EXPECT_EQ(Settings(*upgraded), Settings(file));
  // Once upgraded, nothing is left to add.
  base::Result<std::vector<Addition>> again =
      Missing(*upgraded, Fixture("full.yaml"), &SettingsSchema());
  ASSERT_TRUE(again.has_value());
  EXPECT_THAT(*again, ::testing::IsEmpty());
}

// A new case needs its name here and both of its fixture files.
INSTANTIATE_TEST_SUITE_P(Fixtures, UpgradeGolden,
                         ::testing::Values("empty", "comments", "signing", "unknown"));

std::vector<std::string> Keys(const std::vector<Addition>& additions) {
  std::vector<std::string> keys;
  for (const Addition& a : additions) keys.push_back(a.Key);
  return keys;
}

// Checks the exact text and line of one nested block, then the order of all offered keys.
TEST(Missing, PlacesNestedBlocksAfterTheirLevel) {
  base::Result<std::vector<Addition>> got =
      Missing(Fixture("upgrade/signing.yaml"), Fixture("full.yaml"), &SettingsSchema());
  ASSERT_TRUE(got.has_value());
  // Must hold before the elements are indexed below.
  ASSERT_EQ(got->size(), 4u);
  // After the two trailing comment lines of the signing block, indented like
  // auto_sign_keys, with the template's comments nested behind "#   ".
  EXPECT_EQ((*got)[1], (Addition{"signing.quessa",
                                 "  # How the secret-store program is run.\n"
                                 "  # quessa:\n"
                                 "  #   # The program; empty means quessa on the search path.\n"
                                 "  #   bin: \"\"\n"
                                 "  #   # Passed as its --config; empty means its own search.\n"
                                 "  #   config: \"\"\n",
                                 9}));
  EXPECT_THAT(Keys(*got),
              ElementsAre("insecure_store", "signing.quessa", "macos_codesign", "hooks"));
  EXPECT_EQ((*got)[0].AfterLine, 0);
}

// One row of the table. The name becomes part of the test's name, so it has to be unique and made
// of letters, digits or underscores. The keys are compared as a vector, so their order counts.
struct MissingCase {
  std::string name;
  std::string file;
  std::string full;
  bool with_schema;
  std::vector<std::string> keys;
};

class MissingTable : public ::testing::TestWithParam<MissingCase> {};

TEST_P(MissingTable, OffersTheseKeys) {
  const MissingCase& c = GetParam();
  base::Result<std::vector<Addition>> got =
      Missing(c.file, c.full, c.with_schema ? &SettingsSchema() : nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(Keys(*got), c.keys);
}

// The last key is missing from the settings schema: rows run with the schema must not offer it,
// while the row without a schema must.
const char kSmallTemplate[] =
    "ca_cert: \"\"\n"
    "signing:\n"
    "  auto_sign_keys: file\n"
    "  quessa:\n"
    "    bin: \"\"\n"
    "    config: \"\"\n"
    "hooks: {}\n"
    "not_in_schema: 1\n";

// A comment counts as a mention of a key when at most one blank follows the "#", the colon
// directly follows the key, and the indentation is that of the key's level. A mentioned key is not
// offered again. A key set to null or to a flow mapping is finished, so nothing is offered beneath
// it. A block mapping is searched further: with quessa holding just x, both bin and config are
// offered by their full paths. A template that is a list offers nothing and is no error.
INSTANTIATE_TEST_SUITE_P(
    Cases, MissingTable,
    ::testing::Values(
        MissingCase{
            "MentionWithoutBlank", "#ca_cert: x\n", kSmallTemplate, true, {"signing", "hooks"}},
        MissingCase{
            "MentionWithOneBlank", "# ca_cert: x\n", kSmallTemplate, true, {"signing", "hooks"}},
        MissingCase{"TwoBlanksAreNoMention",
                    "#  ca_cert: x\n",
                    kSmallTemplate,
                    true,
                    {"ca_cert", "signing", "hooks"}},
        MissingCase{"BlankBeforeColonIsNoMention",
                    "# ca_cert : x\n",
                    kSmallTemplate,
                    true,
                    {"ca_cert", "signing", "hooks"}},
        MissingCase{"OtherIndentationIsNoMention",
                    "  # ca_cert: x\n",
                    kSmallTemplate,
                    true,
                    {"ca_cert", "signing", "hooks"}},
        MissingCase{
            "NullValueIsFinished", "signing:\nca_cert: x\nhooks: {}\n", kSmallTemplate, true, {}},
        MissingCase{"NestedMention",
                    "signing:\n  # quessa: later\n  auto_sign_keys: file\n",
                    kSmallTemplate,
                    true,
                    {"ca_cert", "hooks"}},
        MissingCase{"TwoNestedAdditionsInTemplateOrder",
                    "ca_cert: x\nhooks: {}\nsigning:\n  quessa:\n    x: 1\n",
                    kSmallTemplate,
                    true,
                    {"signing.auto_sign_keys", "signing.quessa.bin", "signing.quessa.config"}},
        MissingCase{"FlowMappingIsFinished",
                    "signing: {auto_sign_keys: file}\n",
                    kSmallTemplate,
                    true,
                    {"ca_cert", "hooks"}},
        MissingCase{"WithoutSchemaEveryKey",
                    "",
                    kSmallTemplate,
                    false,
                    {"ca_cert", "signing", "hooks", "not_in_schema"}},
        MissingCase{"TemplateWithoutMapping", "a: 1\n", "- x\n", true, {}}),
    [](const auto& info) { return info.param.name; });

// Runs the same file and template under two schemas. Where token and password are alternatives,
// the password already set rules out offering token; where both are fields of one record, token is
// offered.
TEST(Missing, OneOfRecordSetInTheFileOffersNoAlternative) {
  const config::SchemaPtr text = config::OpaqueSchema();
  const std::string full = "auth:\n  token: \"\"\n  password: \"\"\n";
  const std::string file = "auth:\n  password: x\n";
  const config::SchemaPtr one_of =
      config::RecordSchema({{"auth", config::OneOfSchema({{"token", text}, {"password", text}})}});
  base::Result<std::vector<Addition>> got = Missing(file, full, one_of.get());
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(*got, ::testing::IsEmpty());
  const config::SchemaPtr record =
      config::RecordSchema({{"auth", config::RecordSchema({{"token", text}, {"password", text}})}});
  got = Missing(file, full, record.get());
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(Keys(*got), ElementsAre("auth.token"));
}

// The template's pre-install is not offered although the file lacks it: the keys of a map are the
// user's own entries, not options.
TEST(Missing, MapTypedFieldIsFinished) {
  base::Result<std::vector<Addition>> got =
      Missing("hooks:\n  post-install: []\n", "hooks:\n  pre-install: []\n  post-install: []\n",
              &SettingsSchema());
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(*got, ::testing::IsEmpty());
}

// The prefix tells which text failed to parse, the user's file or the template. A list at the top
// level is an error in the user's file, unlike in the template.
TEST(Missing, Errors) {
  EXPECT_EQ(Missing("- a\n", kSmallTemplate, &SettingsSchema()).error().message(),
            "top level is not a mapping");
  EXPECT_THAT(Missing("a: [\n", kSmallTemplate, nullptr).error().message(),
              ::testing::StartsWith("parsing: yaml: line"));
  EXPECT_THAT(Missing("", "a: [\n", nullptr).error().message(),
              ::testing::StartsWith("parsing the full template: yaml: line"));
}

// The trailing empty lines and the absent final line feed must both survive.
TEST(Apply, WithoutAdditionsKeepsEveryByte) {
  const std::string file = "a: 1\n\n\n# end";
  EXPECT_EQ(Apply(file, {}), file);
}

TEST(Apply, GroupsByLineBottomUpAndAppendsTheTail) {
  const std::string file = "a:\n  b: 1\nc: 2\n\n";
  EXPECT_EQ(Apply(file, {{"a.x", "  # x: 1\n", 2},
                         {"z", "# z: 1\n", 0},
                         {"a.y", "  # y: 1\n", 2},
                         {"c.d", "# d\n", 3},
                         {"w", "# w: 1\n", 0}}),
            "a:\n  b: 1\n  # x: 1\n  # y: 1\nc: 2\n# d\n\n# z: 1\n\n# w: 1\n");
  // A line beyond the last one is the end.
  EXPECT_EQ(Apply("a: 1", {{"b", "# b\n", 7}}), "a: 1\n# b");
}

TEST(Missing, ABlockScalarEndsAfterItsContent) {
  const std::string file =
      "signing:\n"
      "  auto_sign_keys: |\n"
      "    file\n"
      "    more\n"
      "ca_cert: x\n"
      "hooks: {}\n";
  base::Result<std::vector<Addition>> got = Missing(file, kSmallTemplate, &SettingsSchema());
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(Keys(*got), std::vector<std::string>{"signing.quessa"});
  EXPECT_EQ((*got)[0].AfterLine, 4);
  base::Result<std::string> upgraded = ApplyChecked(file, *got);
  ASSERT_TRUE(upgraded.has_value()) << upgraded.error().message();
  EXPECT_EQ(Settings(*upgraded), Settings(file));
}

TEST(ApplyChecked, RefusesABlockInsideAMultiLineScalar) {
  // The double-quoted value runs over two lines; the block end counts only
  // the first, so the block would become part of the text.
  const std::string file =
      "signing:\n"
      "  auto_sign_keys: \"file\n"
      "    \"\n";
  // Missing succeeds here; the misplaced block is noticed only when ApplyChecked applies it.
  base::Result<std::vector<Addition>> additions = Missing(file, kSmallTemplate, &SettingsSchema());
  ASSERT_TRUE(additions.has_value());
  base::Result<std::string> got = ApplyChecked(file, *additions);
  ASSERT_FALSE(got.has_value());
  // The whole upgrade is refused, so the message also lists ca_cert and hooks, not just the nested
  // block.
  EXPECT_THAT(got.error().message(),
              HasSubstr("cannot place the added options without changing what the file says: "
                        "ca_cert, signing.quessa, hooks"));
}

// Covers three outcomes: unknown keys fail and are listed with full path, list index and line; a
// file of known keys passes with an empty note; a file that cannot be opened fails with the
// system's error text.
TEST(UnknownCheck, Notes) {
  tests::support::TempDir tmp;
  const std::string bad = tmp.Put("bad.yaml", "ca_certs: x\nregistries:\n  - nam: a\n");
  const std::string good = tmp.Put("good.yaml", "ca_cert: x\n");
  UnknownResult r = UnknownCheck(bad, &SettingsSchema());
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Note, "ignored, the defaults apply: ca_certs (line 1), registries[0].nam (line 3)");
  r = UnknownCheck(good, &SettingsSchema());
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Note, "");
  r = UnknownCheck(tmp.Path("missing.yaml"), &SettingsSchema());
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Note, "open " + tmp.Path("missing.yaml") + ": no such file or directory");
}

}  // namespace
}  // namespace qob::core::configcmd
