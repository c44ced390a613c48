/*
 * Checks the recipe report from end to end and in its single steps. Most cases append YAML to a
 * shared three-line header, run Check, and compare the message, line and column of each finding
 * with a literal expectation. The two report formats are tested on results built by hand, so they
 * do not depend on parsing. Direct calls to the tree walks and to lineProblem cover aliases,
 * missing positions and overflowing numbers. The last test feeds large generated inputs and bounds
 * the time spent on each.
 */
#include "internal/recipe/check.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>

namespace qob::recipe {

// GoogleTest finds this printer by argument-dependent lookup, so it must stay in the namespace of
// Problem and outside the anonymous one below.
void PrintTo(const Problem& p, std::ostream* os) {
  *os << p.Line << ":" << p.Column << ": " << p.Message;
}

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kHeader = "name: acme/tool\nversion: '1.0'\ntype: pkg\n";

// A column left out means 0, the mark for an unknown position.
Problem At(std::string message, int line, int column = 0) {
  return {.Message = std::move(message), .Line = line, .Column = column};
}

TEST(Check, EmptyInputHasNoPosition) {
  const CheckResult r = Check("");
  EXPECT_FALSE(r.Valid);
  // The only quoted value is empty, so there is nothing to look for in the text.
  EXPECT_EQ(r.Error, At("invalid package name \"\"", 0));
  EXPECT_THAT(r.Warnings, IsEmpty());
}

TEST(Check, UnknownKeysAreWarningsWithTheirPlace) {
  const std::string text = std::string(kHeader) +
                           "files: [{source: a, target: a}]\n"
                           "platfroms: [linux/amd64]\n"
                           "build:\n"
                           "  steps:\n"
                           "    - run: [make]\n"
                           "      neds: [x]\n";
  const CheckResult r = Check(text);
  EXPECT_TRUE(r.Valid);
  EXPECT_EQ(r.Error, std::nullopt);
  EXPECT_THAT(r.Warnings, ElementsAre(At("unknown field \"platfroms\" (ignored)", 5, 1),
                                      At("unknown field \"neds\" (ignored)", 9, 7)));
}

TEST(Check, DuplicateIsPlacedOnItsSecondOccurrence) {
  const std::string text = std::string(kHeader) +
                           "platforms:\n"
                           "  - linux/amd64\n"
                           "  - linux/arm64\n"
                           "  -   linux/amd64\n"
                           "files: [{source: a, target: a}]\n";
  const CheckResult r = Check(text);
  EXPECT_FALSE(r.Valid);
  // The extra blanks after the dash make the column telling: two blanks, the dash and three more
  // blanks put the value in column 7, where the first occurrence is in column 5.
  EXPECT_EQ(r.Error, At("duplicate platform \"linux/amd64\"", 7, 7));

  // Other errors are placed at the first value they quote.
  const CheckResult first = Check(std::string(kHeader) +
                                  "files:\n"
                                  "  - {source: a, target: bin/}\n"
                                  "  - {source: b, target: bin/}\n");
  EXPECT_EQ(
      first.Error,
      At("file \"a\": target \"bin/\" must not end in \"/\" for a single-file source", 5, 14));
}

TEST(Check, ErrorWithoutAQuotedValueInTheTextHasNoPosition) {
  const CheckResult r = Check(kHeader);
  EXPECT_EQ(r.Error, At("recipe must declare at least one file or build step", 0));
  // A quoted value that is not in the tree is skipped for the next one.
  const CheckResult next = Check(std::string(kHeader) +
                                 "platforms: [linux/amd64]\n"
                                 "platform_env: {darwin: [A=1]}\n"
                                 "files: [{source: a, target: a}]\n");
  // Mapping keys are scalars too, so "darwin" is found as a key, just after the opening brace in
  // column 15.
  EXPECT_EQ(next.Error,
            At("platform_env: key \"darwin\" matches none of the declared platforms (linux/amd64)",
               5, 16));
}

TEST(Check, YamlErrorsStopBeforeWarnings) {
  // The misspelt key before the syntax error yields no warning, because Check returns before the
  // strict pass.
  const CheckResult syntax = Check(std::string(kHeader) + "platfroms: []\nfiles: [\n  - a: b\n");
  EXPECT_FALSE(syntax.Valid);
  ASSERT_TRUE(syntax.Error);
  EXPECT_GT(syntax.Error->Line, 0);
  // Reader errors carry a line at most, so their column stays unknown.
  EXPECT_EQ(syntax.Error->Column, 0);
  EXPECT_THAT(syntax.Warnings, IsEmpty());

  // This text is well-formed YAML, but files is a mapping where a list is wanted, so the lenient
  // decode fails and again no warnings are collected.
  const CheckResult type = Check(std::string(kHeader) + "platfroms: []\nfiles: {a: b}\n");
  EXPECT_FALSE(type.Valid);
  ASSERT_TRUE(type.Error);
  EXPECT_EQ(type.Error->Line, 5);
  EXPECT_THAT(type.Error->Message, ::testing::HasSubstr("recipe.FileSpec"));
  EXPECT_THAT(type.Warnings, IsEmpty());

  // A hook's own error carries no line.
  const CheckResult platform = Check(std::string(kHeader) + "platforms: [linux]\n");
  // The message quotes "linux", which is in the text, yet it gets no position: decode errors go
  // through yamlProblem, and locate is used for validation errors alone.
  EXPECT_EQ(platform.Error, At("invalid platform \"linux\" (want os/arch[/variant])", 0));
}

TEST(Check, Placeholders) {
  struct Case {
    std::string body;
    std::vector<Problem> want;
  };
  // Columns point at the opening quote of the scalar, not at the placeholder inside it: in the
  // second case the quote is in column 18. Two placeholders in one description therefore share
  // column 14.
  const Case cases[] = {
      {"vars: [{name: VERSION, run: [date]}]\nfiles: [{source: 'a-{{.Vars.VERSION}}', target: "
       "a}]\n",
       {}},
      {"vars: [{name: VERSION, run: [date]}]\nfiles: [{source: 'a-{{.Vars.VERSON}}', target: a}]\n",
       {At("undeclared var \"VERSON\": {{.Vars.VERSON}} stays literal", 5, 18)}},
      {"description: '{{.Os}} and {{.Ext}} and {{ .OS }}'\nfiles: [{source: a, target: a}]\n",
       {At("unknown placeholder {{.Os}} (stays literal)", 4, 14),
        At("unknown placeholder {{ .OS }} (stays literal)", 4, 14)}},
      {"description: '{{a{b}}'\nfiles: [{source: a, target: a}]\n", {}},
      // Keys are judged too.
      {"'{{.Bad}}': 1\nfiles: [{source: a, target: a}]\n",
       {At("unknown field \"{{.Bad}}\" (ignored)", 4, 1),
        At("unknown placeholder {{.Bad}} (stays literal)", 4, 1)}},
      {"build: {steps: [{run: ['{{.Vars.INPUTS}}']}]}\n",
       {At("undeclared var \"INPUTS\": {{.Vars.INPUTS}} stays literal", 4, 24)}},
  };
  for (const Case& c : cases) {
    const CheckResult r = Check(std::string(kHeader) + c.body);
    EXPECT_TRUE(r.Valid) << c.body << (r.Error ? r.Error->Message : "");
    // Comparing whole lists also fixes the order: unknown fields come before placeholders, as the
    // '{{.Bad}}' key shows by causing one of each.
    EXPECT_EQ(r.Warnings, c.want) << c.body;
  }
}

// The same INPUTS placeholder draws a warning in a pkg recipe above; the image type alone makes it
// known, without a vars entry.
TEST(Check, ImageVarsAreKnownInImageRecipes) {
  const CheckResult r = Check(
      "name: acme/img\nversion: '1'\ntype: image\nplatforms: [linux/amd64]\n"
      "packages: [{ref: 'ns/tool:1'}]\n"
      "image:\n  steps:\n    - name: s\n      run: [ls, '{{.Vars.INPUTS}}', "
      "'{{.Vars.IMAGE_LAYOUT}}']\n");
  EXPECT_TRUE(r.Valid) << (r.Error ? r.Error->Message : "");
  EXPECT_THAT(r.Warnings, IsEmpty());
}

TEST(Check, InvalidRecipesKeepTheirWarnings) {
  // No file or build step is declared, so validation fails, but the warning found before it must
  // stay in the report.
  const CheckResult r = Check(std::string(kHeader) + "licence: MIT\n");
  EXPECT_FALSE(r.Valid);
  EXPECT_THAT(r.Warnings, ElementsAre(At("unknown field \"licence\" (ignored)", 4, 1)));
}

TEST(CheckReport, TextForm) {
  EXPECT_EQ(FormatCheckText({.Valid = true}, "<stdin>"), "<stdin>: ok\n");
  // The warnings cover the forms of a position: line and column, line alone, and a column without
  // a line, which is printed as the bare name.
  const CheckResult r{.Valid = false,
                      .Error = At("bad", 0),
                      .Warnings = {At("w1", 5, 1), At("w2", 6), At("w3", 0, 3)}};
  EXPECT_EQ(FormatCheckText(r, "dir/Duzerazuvi"),
            "dir/Duzerazuvi:5:1: warning: w1\n"
            "dir/Duzerazuvi:6: warning: w2\n"
            "dir/Duzerazuvi: warning: w3\n"
            "dir/Duzerazuvi: error: bad\n");
  EXPECT_EQ(FormatCheckText({.Valid = false, .Error = At("e", 2, 4)}, "R"), "R:2:4: error: e\n");
}

TEST(CheckReport, JSONForm) {
  EXPECT_EQ(FormatCheckJSON({.Valid = true}), "{\n  \"valid\": true\n}\n");
  const CheckResult r{.Valid = false,
                      .Error = At("duplicate platform \"a<b\"", 7, 7),
                      .Warnings = {At("w", 5, 0), At("x", 0)}};
  EXPECT_EQ(FormatCheckJSON(r),
            "{\n"
            "  \"valid\": false,\n"
            "  \"error\": {\n"
            "    \"message\": \"duplicate platform \\\"a\\u003cb\\\"\",\n"
            "    \"line\": 7,\n"
            "    \"column\": 7\n"
            "  },\n"
            "  \"warnings\": [\n"
            "    {\n"
            "      \"message\": \"w\",\n"
            "      \"line\": 5\n"
            "    },\n"
            "    {\n"
            "      \"message\": \"x\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

TEST(CheckSteps, LineProblem) {
  EXPECT_EQ(lineProblem("yaml: line 3: did not find expected key"),
            At("did not find expected key", 3));
  EXPECT_EQ(lineProblem("line 12: field x not found in type recipe.Recipe"),
            At("field x not found in type recipe.Recipe", 12));
  // The first line does not have the "line N:" shape, so the number further down is not taken as
  // the position.
  EXPECT_EQ(lineProblem("yaml: unmarshal errors:\n  line 3: x"),
            At("yaml: unmarshal errors:\n  line 3: x", 0));
  // Twenty digits do not fit an int, so the text is kept whole instead of giving a wrong line.
  EXPECT_EQ(lineProblem("line 99999999999999999999: x"), At("line 99999999999999999999: x", 0));
  EXPECT_EQ(lineProblem("no line"), At("no line", 0));
}

TEST(CheckSteps, WalksDoNotFollowAliases) {
  base::Result<base::yaml::Tree> tree = base::yaml::Parse("a: &x {k: v}\nb: *x\nc: [v, w]\n");
  ASSERT_TRUE(tree);
  std::vector<std::string> seen;
  walkScalars(tree->root(), [&](const base::yaml::Node& n) {
    seen.push_back(n.value);
    return n.value != "w";
  });
  EXPECT_THAT(seen, ElementsAre("a", "k", "v", "b", "c", "v", "w"));
  const base::yaml::Node* key = findKey(tree->root(), "v", 3);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->column, 5);
  EXPECT_EQ(findKey(tree->root(), "v", 2), nullptr);
  // A duplicate is placed on the last scalar actually written, not on the alias.
  EXPECT_EQ(locate(tree->root(), "duplicate \"v\""), At("duplicate \"v\"", 3, 5));
  EXPECT_EQ(locate(tree->root(), "x \"\" then \"k\""), At("x \"\" then \"k\"", 1, 8));
  EXPECT_EQ(locate(nullptr, "x \"k\""), At("x \"k\"", 0));
}

// Check runs on any text: hostile inputs finish quickly and stay bounded.
TEST(Check, HostileInputs) {
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'k'; ++c) {
    laughs += fmt::format("{}: &{} [*{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}]\n", c, c,
                          c - 1, c - 1, c - 1, c - 1, c - 1, c - 1, c - 1, c - 1, c - 1, c - 1);
  }
  // One hundred thousand unclosed brackets: the reader must refuse them with an error instead of
  // exhausting the stack.
  std::string deep(100000, '[');
  std::string deep_block;
  // Row i is indented by i blanks, so each dash opens a list inside the one before, 3000 levels
  // deep in about 4.5 MB of text.
  for (int i = 0; i < 3000; ++i) deep_block += std::string(i, ' ') + "- \n";
  // Many unknown keys on one line, and each warning placed.
  const std::string wide_prefix = "install: {operations: [{op: copy, ";
  std::string wide = std::string(kHeader) + wide_prefix;
  for (int i = 0; i < 5000; ++i) wide += fmt::format("k{}: 1, ", i);
  wide += "}]}\nfiles: [{source: a, target: a}]\n";
  std::string unknown_top = std::string(kHeader);
  // fmt halves doubled braces, so each line reads like u0: '{{.X}}'. It gives two warnings, an
  // unknown field and an unknown placeholder, hence 10000 in all.
  for (int i = 0; i < 5000; ++i) unknown_top += fmt::format("u{}: '{{{{.X}}}}'\n", i);
  // Aliased mappings whose unknown keys strict decoding meets again and again.
  std::string aliased = std::string(kHeader) + "files: [{source: a, target: a}]\n";
  aliased += "install: {operations: [&op {op: copy, junk: 1}";
  // The anchored operation plus 2000 aliases make 2001 operations, and junk is reported for each
  // of them, though it is written once.
  for (int i = 0; i < 2000; ++i) aliased += ", *op";
  aliased += "]}\n";
  // A long chain of needs: run order and validation stay fast.
  std::string steps = std::string(kHeader) + "build:\n  steps:\n";
  // Step s0 needs s1, s1 needs s2 and so on, so the file lists the steps in the reverse of the
  // order they must run in.
  for (int i = 0; i < 5000; ++i) {
    steps += fmt::format("    - {{name: s{}, run: [a], needs: [s{}]}}\n", i, i + 1);
  }
  // Ends the chain: s4999 needs this step, which needs nothing.
  steps += "    - {name: s5000, run: [a]}\n";

  struct Case {
    std::string name;
    // A reference, so the large texts are not copied; the strings above must outlive the cases.
    const std::string& input;
    std::function<void(const CheckResult&)> expect;
  };
  const Case cases[] = {
      {"alias expansion", laughs, [](const CheckResult& r) { EXPECT_FALSE(r.Valid); }},
      {"deep flow", deep, [](const CheckResult& r) { EXPECT_FALSE(r.Valid); }},
      {"deep block", deep_block, [](const CheckResult& r) { EXPECT_FALSE(r.Valid); }},
      {"wide mapping", wide,
       [&](const CheckResult& r) {
         EXPECT_TRUE(r.Valid);
         // A failed ASSERT returns from this lambda, which keeps the next line from indexing an
         // empty list.
         ASSERT_EQ(r.Warnings.size(), 5000u);
         // The key k0 follows directly after the prefix, so its column is the prefix length plus
         // one.
         EXPECT_EQ(r.Warnings[0], At("unknown field \"k0\" (ignored)", 4,
                                     static_cast<int>(wide_prefix.size()) + 1));
       }},
      {"unknown keys", unknown_top,
       [](const CheckResult& r) { EXPECT_EQ(r.Warnings.size(), 10000u); }},
      {"aliased unknown keys", aliased,
       [](const CheckResult& r) { EXPECT_EQ(r.Warnings.size(), 2001u); }},
      {"step chain", steps, [](const CheckResult& r) { EXPECT_TRUE(r.Valid); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    const CheckResult r = Check(c.input);
    // A bound far above the check's cost on a busy machine, far below that of
    // a check that grows with the square of its input.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(2));
    c.expect(r);
  }
}

}  // namespace
}  // namespace qob::recipe
