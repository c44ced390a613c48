/*
 * Checks the YAML reader from the bottom up: the node tree with its positions and refusals, the
 * walk, scalar resolution, then decoding into records, lists, maps and self-decoding types. Small
 * record types at the top serve as decode targets, and their made-up names such as test.Doc
 * reappear in the expected messages. Most tests run a table of inputs through Parse or Unmarshal
 * and compare exact error texts, so rewording a message in the reader breaks them. The last test
 * feeds randomly damaged documents through the same two stages and looks mainly for crashes and
 * hangs.
 */
#include "core/base/yaml.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace qob::base::yaml {
namespace {

// ---- Records used by the decoding tests ----

struct File {
  std::string source;
  std::string target;
  // Unsigned, so a mode of -1 is out of range and gives a mismatch naming uint32, while 0755
  // arrives as 493.
  std::uint32_t mode = 0;
};
// Each field keeps a reference to a member of f, so the record is usable just as long as f stays
// where it is. For a list of files, Decode fills a fresh File through such a record first and
// moves it into the vector afterwards.
Record YAMLRecord(File& f) {
  return {"test.File", {{"source", f.source}, {"target", f.target}, {"mode", f.mode}}};
}

struct Step {
  std::string name;
  std::vector<std::string> run;
  // A list inside a map inside a record, which takes Decode through its record, map, vector and
  // text branches in turn.
  std::map<std::string, std::vector<std::string>> platform_env;
};
Record YAMLRecord(Step& s) {
  return {"test.Step", {{"name", s.name}, {"run", s.run}, {"platform_env", s.platform_env}}};
}

struct Build {
  std::vector<Step> steps;
};
Record YAMLRecord(Build& b) { return {"test.Build", {{"steps", b.steps}}}; }

// Holds one member for each main branch of Decoder::Decode: text, bool, signed integer, float,
// lists of texts and of records, a nested record, an optional and a string map. The unsigned
// branch is reached through File's mode.
struct Doc {
  std::string name;
  bool flag = false;
  std::int64_t count = 0;
  double ratio = 0;
  std::vector<std::string> tags;
  std::vector<File> files;
  Build build;
  // Same type as build, but optional: Decode emplaces it when a value that is not null arrives,
  // and a null leaves it empty or as it was.
  std::optional<Build> extra;
  std::map<std::string, std::string> entrypoints;
};
Record YAMLRecord(Doc& d) {
  return {"test.Doc",
          {{"name", d.name},
           {"flag", d.flag},
           {"count", d.count},
           {"ratio", d.ratio},
           {"tags", d.tags},
           {"files", d.files},
           {"build", d.build},
           {"extra", d.extra},
           {"entrypoints", d.entrypoints}}};
}

// Decodes itself from a scalar; "bad" stops the decode with its own error.
struct Word {
  std::string text;
  // Runs a nested decode with a Decoder of its own, so a mismatch in there comes back as an error
  // instead of being added to the outer decode's list directly. text is assigned last, after each
  // way to fail has been passed.
  Error UnmarshalYAML(const Node& node) {
    std::string s;
    // Returned as it is, this error carries TypeErrors directly, so the outer decode adds its
    // messages to its own and goes on.
    if (Error err = Decode(node, s)) return err;
    if (s == "bad") return NewError("bad word");
    // Wrapping puts the type errors beneath another error. The outer decode collects just those
    // carried directly, so this one stops it.
    if (s == "wrapped") return Errorf("word: {}", NewTypeErrors({"line 1: inner"}));
    text = s;
    return {};
  }
};
// Word has no YAMLRecord to take a name from, so without this function TypeName would fall back to
// "value" and a list of words would be reported as []value.
std::string_view YAMLTypeName(const Word&) { return "test.Word"; }

// A field with its own decoder: a two-item list.
struct Range {
  std::int64_t low = 0;
  std::int64_t high = 0;
};
Record YAMLRecord(Range& r) {
  // A callable taking a Decoder and a Node picks Field's second constructor, as the template one
  // excludes such types. r is captured by reference and must outlive the decode.
  return {"test.Range", {{"span", [&r](Decoder& d, const Node& value) {
                            // The kind and size are checked before children 0 and 1 are read, and
                            // the early return leaves r untouched. "test.Span" exists just as a
                            // name for the message.
                            if (value.kind != Kind::kSequence || value.children.size() != 2) {
                              d.Mismatch(value, "test.Span");
                              return;
                            }
                            // Using the decoder passed in, rather than a nested Decode, puts a
                            // mismatch of either number straight into the running list, low before
                            // high.
                            d.Decode(value.children[0], r.low);
                            d.Decode(value.children[1], r.high);
                          }}}};
}

struct Words {
  std::vector<Word> words;
  std::int64_t after = 0;
};
Record YAMLRecord(Words& w) { return {"test.Words", {{"words", w.words}, {"after", w.after}}}; }

// Marks the test failed when Parse refuses the text, but lets it run on with an empty Tree. The
// root() of that tree is null, so a caller that needs nodes relies on the parse having worked.
Tree MustParse(std::string_view text) {
  Result<Tree> tree = Parse(text);
  EXPECT_TRUE(tree) << text << ": " << tree.error().message();
  return tree ? std::move(*tree) : Tree();
}

// The node at a path of child indexes below the document node.
const Node& At(const Tree& tree, std::initializer_list<std::size_t> path) {
  // The tree must hold a document and must outlive the reference returned.
  const Node* n = tree.root();
  // Keys and values alternate in a mapping, so entry i, counted from 0, has its key at child 2i
  // and its value at 2i+1. The path {0, 3} therefore goes from the document to its mapping and
  // then to the second entry's value. at() throws on an index that does not exist.
  for (std::size_t i : path) n = &n->children.at(i);
  return *n;
}

std::vector<std::string> CollectedErrors(const Error& err) {
  // An error without the payload gives an empty list, which then fails the comparison with the
  // expected messages.
  const TypeErrors* te = As<TypeErrors>(err);
  return te != nullptr ? te->errors : std::vector<std::string>{};
}

// ---- Tree ----

TEST(Parse, NodeTreeWithKindsStylesTagsAndPositions) {
  // The numbers beside the source lines are what the line column of the table below refers to.
  const Tree tree = MustParse(
      "name: demo\n"           // 1
      "list:\n"                // 2
      "  - 'single'\n"         // 3
      "  - \"double\"\n"       // 4
      "  - &anc !!str 0755\n"  // 5
      "flow: {a: [1, 2]}\n"    // 6
      "text: |\n"              // 7
      "  literal\n"            // 8
      "folded: >\n"            // 9
      "  folded\n"             // 10
      "ref: *anc\n");          // 11
  ASSERT_NE(tree.root(), nullptr);
  EXPECT_EQ(tree.root()->kind, Kind::kDocument);
  ASSERT_EQ(tree.root()->children.size(), 1u);

  struct Case {
    std::vector<std::size_t> path;
    Kind kind;
    Style style;
    std::string value;
    std::string tag;
    int line;
    int column;
  };
  const Case cases[] = {
      {{0}, Kind::kMapping, Style::kBlock, "", "", 1, 1},
      {{0, 0}, Kind::kScalar, Style::kPlain, "name", "", 1, 1},
      {{0, 1}, Kind::kScalar, Style::kPlain, "demo", "", 1, 7},
      {{0, 3}, Kind::kSequence, Style::kBlock, "", "", 3, 3},
      {{0, 3, 0}, Kind::kScalar, Style::kSingleQuoted, "single", "", 3, 5},
      {{0, 3, 1}, Kind::kScalar, Style::kDoubleQuoted, "double", "", 4, 5},
      {{0, 3, 2}, Kind::kScalar, Style::kPlain, "0755", "!!str", 5, 5},
      {{0, 5}, Kind::kMapping, Style::kFlow, "", "", 6, 7},
      {{0, 5, 1}, Kind::kSequence, Style::kFlow, "", "", 6, 11},
      {{0, 5, 1, 1}, Kind::kScalar, Style::kPlain, "2", "", 6, 15},
      {{0, 7}, Kind::kScalar, Style::kLiteral, "literal\n", "", 7, 7},
      {{0, 9}, Kind::kScalar, Style::kFolded, "folded\n", "", 9, 9},
      {{0, 11}, Kind::kAlias, Style::kPlain, "anc", "", 11, 6},
  };
  for (const Case& c : cases) {
    const Node* n = tree.root();
    for (std::size_t i : c.path) n = &n->children.at(i);
    // Labels each failure with the path, since the loop would otherwise not tell which node was
    // wrong.
    const std::string where = testing::PrintToString(c.path);
    EXPECT_EQ(n->kind, c.kind) << where;
    EXPECT_EQ(n->style, c.style) << where;
    EXPECT_EQ(n->value, c.value) << where;
    EXPECT_EQ(n->tag, c.tag) << where;
    EXPECT_EQ(n->line, c.line) << where;
    EXPECT_EQ(n->column, c.column) << where;
  }
  const Node& anchored = At(tree, {0, 3, 2});
  EXPECT_EQ(anchored.anchor, "anc");
  // Compares addresses, not contents: the alias has to point at the very node in this tree and not
  // at a copy.
  EXPECT_EQ(At(tree, {0, 11}).alias, &anchored);
  // The alias answers with its target's tag, and there the explicit !!str wins over the !!int that
  // a plain 0755 resolves to.
  EXPECT_EQ(At(tree, {0, 11}).ShortTag(), "!!str");
}

TEST(Parse, ColumnsCountCharactersNotBytes) {
  const Tree tree = MustParse("é: [ü, x]\n");
  // In UTF-8, é takes two bytes, so the bracket is the fifth byte but the fourth character.
  EXPECT_EQ(At(tree, {0, 1}).column, 4);
  // Two two-byte letters come before x, which is therefore byte 10 and character 8.
  EXPECT_EQ(At(tree, {0, 1, 1}).column, 8);
}

TEST(Parse, EmptyInputAndCommentsHoldNoDocument) {
  for (std::string_view text : {"", "\n\n", "# only a comment\n  # and another\n"}) {
    const Tree tree = MustParse(text);
    EXPECT_TRUE(tree.Empty()) << text;
    Doc doc;
    doc.name = "kept";
    // Unmarshal returns before any decoding when the tree is empty, so strict mode has nothing to
    // report and the preset name survives.
    EXPECT_FALSE(Unmarshal(text, doc, {.strict = true})) << text;
    EXPECT_EQ(doc.name, "kept");
  }
  // A bare document marker is a document holding null.
  const Tree tree = MustParse("---\n");
  ASSERT_FALSE(tree.Empty());
  // The content is an empty plain scalar, which resolves to null, so the document node does have a
  // child to look at.
  EXPECT_TRUE(At(tree, {0}).IsNull());
}

TEST(Parse, OnlyTheFirstDocumentIsRead) {
  // The second document has an unclosed bracket, so a parser that read on would refuse the input;
  // success shows that it stopped at the marker.
  const Tree tree = MustParse("a: 1\n---\nb: [unclosed\n");
  ASSERT_FALSE(tree.Empty());
  EXPECT_EQ(At(tree, {0, 0}).value, "a");
  Doc doc;
  EXPECT_FALSE(Unmarshal("name: one\n---\nname: two\n", doc));
  EXPECT_EQ(doc.name, "one");
}

TEST(Parse, SyntaxErrorsNameTheirLine) {
  struct Case {
    std::string_view text;
    std::string message;
  };
  const Case cases[] = {
      {"a: 1\nb: c: d\n", "yaml: line 2: mapping values are not allowed in this context"},
      {"a: [1, 2\nb: 3\n", "yaml: line 2: did not find expected ',' or ']'"},
      {"a:\n  b: 1\n c: 2\n", "yaml: line 3: did not find expected key"},
      {"a: \"open\n", "yaml: line 2: found unexpected end of stream"},
      {"a: 1\n\tb: 2\n", "yaml: line 2: found a tab character that violates indentation"},
      {"a: 1\nb: @x\n", "yaml: line 2: found character that cannot start any token"},
      {"a: !x!y b\n", "yaml: line 1: found undefined tag handle"},
      {"a: 1\nb: 2\nc: \xff\n", "yaml: line 3: invalid leading UTF-8 octet"},
      {std::string_view("a: 1\nb: \x01\n", 10), "yaml: line 2: control characters are not allowed"},
  };
  // The first group is the line number, the second the reason. The dot does not match a line
  // break, so a full match also shows that the message is a single line.
  static const RE2 kLine(R"(^(?:yaml: )?line (\d+): (.*)$)");
  for (const Case& c : cases) {
    Result<Tree> tree = Parse(c.text);
    ASSERT_FALSE(tree) << c.text;
    EXPECT_EQ(tree.error().message(), c.message) << c.text;
    int line = 0;
    EXPECT_TRUE(RE2::FullMatch(tree.error().message(), kLine, &line)) << c.message;
    Doc doc;
    // Unmarshal has to hand on the parse error unchanged, without wrapping it or adding to it.
    EXPECT_EQ(Unmarshal(c.text, doc).message(), c.message);
  }
}

TEST(Parse, DuplicateKeysAreRefused) {
  struct Case {
    std::string_view text;
    std::string message;  // empty: accepted
  };
  // Keys are compared by their text, so k and 'k' clash although their styles differ. The message
  // quotes the key with escapes: a real tab inside it is shown as \t, which keeps the message on
  // one line.
  const Case cases[] = {
      {"a: 1\nb: 2\na: 3\n", R"(yaml: line 3: mapping key "a" already defined at line 1)"},
      {"x:\n  k: 1\n  'k': 2\n", R"(yaml: line 3: mapping key "k" already defined at line 2)"},
      {"{a: 1, b: 2,\n a: 3}\n", R"(yaml: line 2: mapping key "a" already defined at line 1)"},
      {"\"a\\tb\": 1\n\"a\\tb\": 2\n",
       R"(yaml: line 2: mapping key "a\tb" already defined at line 1)"},
      {"a: {k: 1}\nb: {k: 2}\n", ""},  // the same key in two mappings
      {"- k: 1\n- k: 2\n", ""},
      {"a: [a, a]\n", ""},  // a repeated item is no key
  };
  for (const Case& c : cases) {
    Result<Tree> tree = Parse(c.text);
    if (c.message.empty()) {
      EXPECT_TRUE(tree) << c.text << ": " << tree.error().message();
    } else {
      ASSERT_FALSE(tree) << c.text;
      EXPECT_EQ(tree.error().message(), c.message);
    }
  }
}

TEST(Parse, AliasErrors) {
  struct Case {
    std::string_view text;
    std::string message;
  };
  // The first two anchors are unknown at the point of use, even though "later" is defined one line
  // below. In the last two the anchor is known, but its collection is still open when the alias is
  // met.
  const Case cases[] = {
      {"a: 1\nb: *nope\n", R"(yaml: line 2: unknown anchor "nope" referenced)"},
      {"a: *later\nb: &later 1\n", R"(yaml: line 1: unknown anchor "later" referenced)"},
      {"a: &loop\n  - x\n  - *loop\n", R"(yaml: line 3: anchor "loop" value contains itself)"},
      {"a: &m {k: *m}\n", R"(yaml: line 1: anchor "m" value contains itself)"},
  };
  for (const Case& c : cases) {
    Result<Tree> tree = Parse(c.text);
    ASSERT_FALSE(tree) << c.text;
    EXPECT_EQ(tree.error().message(), c.message);
  }
}

TEST(Parse, AliasNamesTheLatestDefinitionBeforeIt) {
  // One anchor name is defined three times. Each alias binds to the definition before it in the
  // text, so b points to one, d to [two], and the last *x to three, inside the same list.
  const Tree tree = MustParse("a: &x one\nb: *x\nc: &x [two]\nd: *x\ne: &y [&x three, *x]\n");
  EXPECT_EQ(At(tree, {0, 3}).alias, &At(tree, {0, 1}));
  EXPECT_EQ(At(tree, {0, 7}).alias, &At(tree, {0, 5}));
  EXPECT_EQ(At(tree, {0, 9, 1}).alias, &At(tree, {0, 9, 0}));
  std::map<std::string, Node> raw;
  std::map<std::string, std::vector<std::string>> lists;
  // d decodes through its alias; the other values fail as texts or lists.
  const Error err = Decode(*tree.root(), lists);
  EXPECT_EQ(lists["c"], std::vector<std::string>{"two"});
  EXPECT_EQ(lists["d"], std::vector<std::string>{"two"});
  EXPECT_EQ(lists["e"], (std::vector<std::string>{"three", "three"}));
  EXPECT_EQ(CollectedErrors(err),
            (std::vector<std::string>{"line 1: cannot unmarshal !!str `one` into []string",
                                      "line 1: cannot unmarshal !!str `one` into []string"}));
  // The branch for Node copies its input before aliases are followed or nulls are filtered, so no
  // value here can mismatch.
  EXPECT_FALSE(Decode(*tree.root(), raw));
  EXPECT_EQ(raw["b"].kind, Kind::kAlias);  // a Node target takes the node as it is
}

TEST(Parse, AliasExpansionIsCapped) {
  // Nine levels of ten: a full expansion would visit a billion nodes.
  std::string laughs = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    const char prev = static_cast<char>(c - 1);
    laughs += fmt::format("{0}: &{0} [", c);
    for (int i = 0; i < 10; ++i) laughs += fmt::format("{}*{}", i == 0 ? "" : ", ", prev);
    laughs += "]\n";
  }
  Result<Tree> tree = Parse(laughs);
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().message(), "yaml: line 7: document contains excessive aliasing");

  // Aliases whose expansions stay within the budget are fine, and decoding
  // follows them.
  const std::string modest = "a: &a [x, y]\nb: &b [*a, *a, *a]\nc: [*b, *b]\n";
  std::map<std::string, std::vector<std::vector<std::vector<std::string>>>> deep;
  Tree ok = MustParse(modest);
  // Path {0, 5} is the value of the third key, c. The target has one vector level for each of c, b
  // and a, so the two alias steps need no special type.
  EXPECT_FALSE(Decode(At(ok, {0, 5}), deep["c"]));
  ASSERT_EQ(deep["c"].size(), 2u);
  // Second *b, then the third *a inside it: the last path through the expansion still reaches x
  // and y.
  EXPECT_EQ(deep["c"][1][2], (std::vector<std::string>{"x", "y"}));
}

TEST(Parse, NestingDepthIsCapped) {
  // "- - - x" nests block sequences on one line.
  const auto block = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "- ";
    return text + "x\n";
  };
  // The outer mapping is a block one, so the brackets alone make up the flow depth.
  const auto flow = [](int depth) {
    return "a: " + std::string(static_cast<std::size_t>(depth), '[') + "x" +
           std::string(static_cast<std::size_t>(depth), ']') + "\n";
  };
  // Exactly kMaxDepth levels must still be accepted; the table below tries one more.
  const Tree deepest = MustParse(block(kMaxDepth));
  int depth = 0;
  // Goes down by pointer rather than by recursion, which could use up the stack at this depth, and
  // ends at the scalar x.
  for (const Node* n = &At(deepest, {0}); n->kind == Kind::kSequence; n = &n->children.at(0)) {
    ++depth;
  }
  EXPECT_EQ(depth, kMaxDepth);
  // The result is dropped, as the expectation inside MustParse is the check.
  MustParse(flow(kMaxFlowDepth));

  struct Case {
    std::string text;
    std::string message;
  };
  // The limits are written out in these messages, so changing kMaxDepth or kMaxFlowDepth means
  // changing the texts too.
  const Case cases[] = {
      {block(kMaxDepth + 1), "yaml: line 1: exceeded max depth of 10000"},
      {flow(kMaxFlowDepth + 1), "yaml: line 1: exceeded max flow depth of 1000"},
  };
  for (const Case& c : cases) {
    Result<Tree> tree = Parse(c.text);
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().message(), c.message);
  }
}

TEST(Walk, VisitsEachNodeBeforeItsChildrenWithoutFollowingAliases) {
  const Tree tree = MustParse("a: &x [1, 2]\nb: *x\n");
  std::vector<std::string> seen;
  Walk(*tree.root(), [&](const Node& n) {
    // An alias has to be told apart by kind first, because its ShortTag() is the target's and
    // would read "!!seq" here.
    seen.push_back(n.kind == Kind::kScalar  ? n.value
                   : n.kind == Kind::kAlias ? "*" + n.value
                                            : n.ShortTag());
    return true;
  });
  // The leading empty text is the document node, which has no tag. Nothing follows "*x": the
  // list's 1 and 2 appear once, below a, and not again through the alias.
  EXPECT_EQ(seen, (std::vector<std::string>{"", "!!map", "a", "!!seq", "1", "2", "b", "*x"}));
  seen.clear();
  Walk(*tree.root(), [&](const Node& n) {
    if (n.kind == Kind::kScalar) seen.push_back(n.value);
    // The text is recorded before false is returned, so 1 is still seen, while 2, b and the alias
    // are not.
    return n.value != "1";
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "1"}));
}

// ---- Scalar resolution ----

TEST(Resolve, PlainScalarsAndTags) {
  struct Case {
    std::string_view text;  // the value of key v
    std::string tag;
  };
  // Some near misses are worth knowing. 089 starts like octal, but 8 and 9 are no octal digits, so
  // it resolves as a float; 0x without digits and 1e without an exponent are text. An explicit tag
  // beats the style, making '12' an integer under !!int, and a lone ! makes a plain 12 text.
  const Case cases[] = {
      {"v:", "!!null"},          {"v: ~", "!!null"},
      {"v: null", "!!null"},     {"v: Null", "!!null"},
      {"v: NULL", "!!null"},     {"v: nULL", "!!str"},
      {"v: true", "!!bool"},     {"v: True", "!!bool"},
      {"v: FALSE", "!!bool"},    {"v: yes", "!!str"},
      {"v: tRue", "!!str"},      {"v: 12", "!!int"},
      {"v: -12", "!!int"},       {"v: +12", "!!int"},
      {"v: 0755", "!!int"},      {"v: 0o17", "!!int"},
      {"v: 0x1F", "!!int"},      {"v: 0b101", "!!int"},
      {"v: 0x", "!!str"},        {"v: 0xG", "!!str"},
      {"v: 1.5", "!!float"},     {"v: -.5", "!!float"},
      {"v: 1e3", "!!float"},     {"v: 5.", "!!float"},
      {"v: .inf", "!!float"},    {"v: -.Inf", "!!float"},
      {"v: .NaN", "!!float"},    {"v: 1e", "!!str"},
      {"v: .", "!!str"},         {"v: 1.2.3", "!!str"},
      {"v: 089", "!!float"},     {"v: 1_000", "!!int"},
      {"v: 1_0.5", "!!float"},   {"v: _1", "!!str"},
      {"v: '12'", "!!str"},      {"v: \"true\"", "!!str"},
      {"v: !!str 12", "!!str"},  {"v: !!int '12'", "!!int"},
      {"v: ! 12", "!!str"},      {"v: !custom 12", "!custom"},
      {"v: |\n  12\n", "!!str"}, {"v: [1]", "!!seq"},
      {"v: {a: 1}", "!!map"},    {"v: !!set {a: 1}", "!!set"},
  };
  for (const Case& c : cases) {
    const Tree tree = MustParse(c.text);
    EXPECT_EQ(At(tree, {0, 1}).ShortTag(), c.tag) << c.text;
  }
}

TEST(Resolve, OlderBooleanWordsIntoABool) {
  // The quoted 'yes' is accepted too, because these words are matched as texts. A quoted 'true' is
  // a mismatch, as a later table shows.
  for (std::string_view word : {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON", "'yes'"}) {
    // Starts as the opposite of the expected result, so a decode that leaves the target alone does
    // not pass.
    bool v = false;
    EXPECT_FALSE(Unmarshal(word, v)) << word;
    EXPECT_TRUE(v) << word;
  }
  for (std::string_view word : {"n", "N", "no", "No", "NO", "off", "Off", "OFF"}) {
    bool v = true;
    EXPECT_FALSE(Unmarshal(word, v)) << word;
    EXPECT_FALSE(v) << word;
  }
  // Into a text they stay what they are.
  std::string text;
  EXPECT_FALSE(Unmarshal("yes", text));
  EXPECT_EQ(text, "yes");
}

TEST(Resolve, IntegersIntoTheirTypes) {
  struct Case {
    std::string_view value;
    std::int64_t want;
  };
  // Octal 0755 is 7*64 + 5*8 + 5 = 493. 1e3 resolves as a float but has a whole value, so an
  // integer target takes it; 1.5 is refused further below. The last two rows are the ends of the
  // int64 range.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"0755", 493},
      {"0o755", 493},
      {"0x1F", 31},
      {"-0x1F", -31},
      {"0b11", 3},
      {"1e3", 1000},
      {"1_000", 1000},
      {"-1_000_000", -1000000},
      {"0x_1F", 31},
      {"!!int '7'", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const Case& c : cases) {
    // No row expects -1, so an untouched target is noticed.
    std::int64_t v = -1;
    const std::string text = fmt::format("{}\n", c.value);
    EXPECT_FALSE(Unmarshal(text, v)) << c.value;
    EXPECT_EQ(v, c.want) << c.value;
  }
  // This is 2^64 - 1, beyond int64, so it has to go through the unsigned branch without passing
  // through a signed value.
  std::uint64_t big = 0;
  EXPECT_FALSE(Unmarshal("18446744073709551615", big));
  EXPECT_EQ(big, UINT64_MAX);
  std::uint32_t mode = 0;
  EXPECT_FALSE(Unmarshal("0644", mode));
  EXPECT_EQ(mode, 0644u);
}

TEST(Resolve, NumbersBoolsAndTextMismatches) {
  struct Case {
    std::string_view value;
    std::function<Error(std::string_view)> decode;
    std::string error;
  };
  // The sample's type selects the target type, and the lambda returned hides it, so targets of
  // different types fit in one table. It must be mutable because Unmarshal writes into the
  // captured copy.
  const auto into = [](auto sample) {
    return [sample](std::string_view text) mutable { return Unmarshal(text, sample); };
  };
  // Long values are shortened in messages: the ten digits of 4294967296 stay whole, while
  // 9223372036854775808 is cut to its first seven bytes plus dots. The cut counts bytes, so "été
  // e" is five characters but seven bytes. An !!int tag on text that is no number gets a wording
  // of its own, "cannot decode".
  const Case cases[] = {
      {"abc", into(std::int64_t{}), "line 1: cannot unmarshal !!str `abc` into int64"},
      {"'12'", into(std::int64_t{}), "line 1: cannot unmarshal !!str `12` into int64"},
      {"!!str 12", into(std::int64_t{}), "line 1: cannot unmarshal !!str `12` into int64"},
      {"1.5", into(std::int64_t{}), "line 1: cannot unmarshal !!float `1.5` into int64"},
      {"true", into(std::int64_t{}), "line 1: cannot unmarshal !!bool `true` into int64"},
      {"9223372036854775808", into(std::int64_t{}),
       "line 1: cannot unmarshal !!int `9223372...` into int64"},
      {"128", into(std::int8_t{}), "line 1: cannot unmarshal !!int `128` into int8"},
      {"-1", into(std::uint32_t{}), "line 1: cannot unmarshal !!int `-1` into uint32"},
      {"4294967296", into(std::uint32_t{}),
       "line 1: cannot unmarshal !!int `4294967296` into uint32"},
      {"0o8", into(std::uint32_t{}), "line 1: cannot unmarshal !!str `0o8` into uint32"},
      {"!!int abc", into(std::int64_t{}), "line 1: cannot decode !!str `abc` as a !!int"},
      {"yess", into(false), "line 1: cannot unmarshal !!str `yess` into bool"},
      {"oN", into(false), "line 1: cannot unmarshal !!str `oN` into bool"},
      {"x", into(0), "line 1: cannot unmarshal !!str `x` into int"},
      {"1", into(false), "line 1: cannot unmarshal !!int `1` into bool"},
      {"'true'", into(false), "line 1: cannot unmarshal !!str `true` into bool"},
      {"x", into(0.0), "line 1: cannot unmarshal !!str `x` into float64"},
      {"1e39", into(0.0f), "line 1: cannot unmarshal !!float `1e39` into float32"},
      {"[a]", into(std::string()), "line 1: cannot unmarshal !!seq into string"},
      {"\n{a: 1}", into(std::string()), "line 2: cannot unmarshal !!map into string"},
      {"a", into(std::vector<std::string>()), "line 1: cannot unmarshal !!str `a` into []string"},
      {"[a]", into(std::map<std::string, std::int64_t>()),
       "line 1: cannot unmarshal !!seq into map[string]int64"},
      {"{a: [1]}", into(std::map<std::string, std::string>()),
       "line 1: cannot unmarshal !!seq into string"},
      {"{[k]: v}", into(std::map<std::string, std::string>()),
       "line 1: cannot unmarshal !!seq into string"},
      {"[x]", into(Doc()), "line 1: cannot unmarshal !!seq into test.Doc"},
      {"a long value here", into(Doc()),
       "line 1: cannot unmarshal !!str `a long ...` into test.Doc"},
      {"'été et hiver'", into(Doc()), "line 1: cannot unmarshal !!str `été e...` into test.Doc"},
      {"x", into(std::vector<File>()), "line 1: cannot unmarshal !!str `x` into []test.File"},
      {"x", into(std::vector<Word>()), "line 1: cannot unmarshal !!str `x` into []test.Word"},
  };
  for (const Case& c : cases) {
    const Error err = c.decode(c.value);
    // Comparing the whole list also shows that one bad value yields one error and no follow-ups.
    EXPECT_EQ(CollectedErrors(err), std::vector<std::string>{c.error}) << c.value;
    EXPECT_EQ(err.message(), "yaml: unmarshal errors:\n  " + c.error);
  }
}

TEST(Resolve, ValuesThatDecode) {
  double f = 0;
  EXPECT_FALSE(Unmarshal("-.inf", f));
  EXPECT_TRUE(std::isinf(f) && f < 0);
  // An integer is accepted by a float target, here in hex: 0x10 gives 16.
  EXPECT_FALSE(Unmarshal("0x10", f));
  EXPECT_EQ(f, 16.0);
  EXPECT_FALSE(Unmarshal("!!float 3", f));
  EXPECT_EQ(f, 3.0);
  EXPECT_FALSE(Unmarshal(".nan", f));
  // NaN compares unequal to itself, so an equality check could not be used.
  EXPECT_TRUE(std::isnan(f));
  bool b = false;
  EXPECT_FALSE(Unmarshal("TRUE", b));
  EXPECT_TRUE(b);
  // b is true from the step before, so false here shows that the explicit tag made the quoted text
  // a boolean.
  EXPECT_FALSE(Unmarshal("!!bool 'false'", b));
  EXPECT_FALSE(b);

  // Texts keep the source text of any scalar.
  struct Case {
    std::string_view yaml;
    std::string text;
  };
  // Numbers are not reformatted on the way, so 1.50 keeps its last zero, while quotes and escapes
  // are already resolved: "a\tb" arrives with a real tab.
  const Case texts[] = {
      {"0755", "0755"}, {"true", "true"},   {"1.50", "1.50"},      {"'~'", "~"},
      {"''", ""},       {"!!int 12", "12"}, {"\"a\\tb\"", "a\tb"}, {"|\n  x\n  y\n", "x\ny\n"},
      {"- x", ""},  // not a scalar: refused, the text stays as it was
  };
  for (const Case& c : texts) {
    std::string s;
    (void)Unmarshal(c.yaml, s);
    EXPECT_EQ(s, c.text) << c.yaml;
  }
}

TEST(Resolve, NullLeavesTheTargetUnchanged) {
  Doc doc;
  doc.name = "n";
  doc.count = 7;
  doc.flag = true;
  doc.tags = {"t"};
  doc.entrypoints = {{"a", "b"}};
  // Set to a value first, because the next decode must not reset it: Decode returns on a null
  // before it reaches the branch for optionals.
  doc.extra = Build{{Step{"s", {}, {}}}};
  EXPECT_FALSE(Unmarshal("name: ~\ncount: null\nflag:\ntags: ~\nentrypoints: NULL\nextra:\n", doc));
  EXPECT_EQ(doc.name, "n");
  EXPECT_EQ(doc.count, 7);
  EXPECT_TRUE(doc.flag);
  EXPECT_EQ(doc.tags, std::vector<std::string>{"t"});
  EXPECT_EQ(doc.entrypoints.size(), 1u);
  ASSERT_TRUE(doc.extra);
  EXPECT_EQ(doc.extra->steps.at(0).name, "s");
  // Null list items are left out; null map values are kept as the zero value.
  EXPECT_FALSE(Unmarshal("tags: [a, ~, b]\nentrypoints: {x: ~}\n", doc));
  // A list is replaced as a whole, so the earlier t is gone.
  EXPECT_EQ(doc.tags, (std::vector<std::string>{"a", "b"}));
  // A map is added to instead: a stays from before, and x joins it with an empty text.
  EXPECT_EQ(doc.entrypoints, (std::map<std::string, std::string>{{"a", "b"}, {"x", ""}}));
}

// ---- Records ----

constexpr std::string_view kRecipe =
    "name: demo\n"                        // 1
    "flag: true\n"                        // 2
    "count: 3\n"                          // 3
    "ratio: 0.5\n"                        // 4
    "tags: [a, b]\n"                      // 5
    "files:\n"                            // 6
    "  - source: bin/app\n"               // 7
    "    target: bin/\n"                  // 8
    "    mode: 0755\n"                    // 9
    "  - source: README\n"                // 10
    "    mode: 420\n"                     // 11
    "build:\n"                            // 12
    "  steps:\n"                          // 13
    "    - name: compile\n"               // 14
    "      run: [make, all]\n"            // 15
    "      platform_env:\n"               // 16
    "        linux: [CC=gcc]\n"           // 17
    "        darwin/arm64: [CC=clang]\n"  // 18
    "extra:\n"                            // 19
    "  steps: [{name: x}]\n"              // 20
    "entrypoints:\n"                      // 21
    "  app: bin/app\n";                   // 22

TEST(Records, NestedRecordsListsAndMaps) {
  Doc doc;
  // Strict mode without an error also shows that each key of the recipe is known to its record.
  ASSERT_FALSE(Unmarshal(kRecipe, doc, {.strict = true}));
  EXPECT_EQ(doc.name, "demo");
  EXPECT_TRUE(doc.flag);
  EXPECT_EQ(doc.count, 3);
  EXPECT_EQ(doc.ratio, 0.5);
  EXPECT_EQ(doc.tags, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(doc.files.size(), 2u);
  EXPECT_EQ(doc.files[0].source, "bin/app");
  EXPECT_EQ(doc.files[0].target, "bin/");
  EXPECT_EQ(doc.files[0].mode, 0755u);
  // Written in decimal in the source, 420 is the same mode as octal 0644, so both notations reach
  // the field as plain numbers.
  EXPECT_EQ(doc.files[1].mode, 420u);
  ASSERT_EQ(doc.build.steps.size(), 1u);
  EXPECT_EQ(doc.build.steps[0].run, (std::vector<std::string>{"make", "all"}));
  EXPECT_EQ(doc.build.steps[0].platform_env.at("darwin/arm64"),
            std::vector<std::string>{"CC=clang"});
  ASSERT_TRUE(doc.extra);
  EXPECT_EQ(doc.extra->steps.at(0).name, "x");
  EXPECT_EQ(doc.entrypoints.at("app"), "bin/app");
}

TEST(Records, KeysMatchExactly) {
  Doc doc;
  // The three keys differ in case, so Parse does not take them for duplicates, and without strict
  // mode the two unknown ones are ignored.
  EXPECT_FALSE(Unmarshal("Name: upper\nname: lower\nNAME: caps\n", doc));
  EXPECT_EQ(doc.name, "lower");
}

TEST(Records, StrictModeReportsEachUnknownKeyWithItsLine) {
  // Three misspelt keys at three depths: platfroms in the document, taget in a file and runs in a
  // step.
  const std::string_view text =
      "name: demo\n"
      "platfroms: [linux/amd64]\n"
      "files:\n"
      "  - source: a\n"
      "    taget: b\n"
      "build: {steps: [{name: s, runs: [x]}]}\n";
  Doc ordinary;
  // The same text without strict gives no error at all, so the errors below come from the option
  // alone.
  EXPECT_FALSE(Unmarshal(text, ordinary));
  EXPECT_EQ(ordinary.files.at(0).source, "a");

  Doc strict;
  const Error err = Unmarshal(text, strict, {.strict = true});
  // Each message names the innermost record that holds the key, not the type passed to Unmarshal,
  // and the order is that of the text.
  const std::vector<std::string> want = {
      "line 2: field platfroms not found in type test.Doc",
      "line 5: field taget not found in type test.File",
      "line 6: field runs not found in type test.Step",
  };
  EXPECT_EQ(CollectedErrors(err), want);
  EXPECT_EQ(err.message(),
            "yaml: unmarshal errors:\n  " + want[0] + "\n  " + want[1] + "\n  " + want[2]);
  // The known keys are still decoded.
  EXPECT_EQ(strict.name, "demo");
  EXPECT_EQ(strict.build.steps.at(0).name, "s");
  static const RE2 kUnknown(R"(^field (\S+) not found in type \S+$)");
  // The prefix is optional because a collected message starts at "line N", whereas a parse error
  // has "yaml: " before it.
  static const RE2 kLine(R"(^(?:yaml: )?line (\d+): (.*)$)");
  int line = 0;
  std::string rest, key;
  // Taken apart in two steps: kLine removes the position, then kUnknown finds the key in what is
  // left.
  ASSERT_TRUE(RE2::FullMatch(want[0], kLine, &line, &rest));
  EXPECT_TRUE(RE2::FullMatch(rest, kUnknown, &key));
  EXPECT_EQ(key, "platfroms");
}

TEST(Records, TypeErrorsAreCollectedInDocumentOrder) {
  const std::string_view text =
      "name: [not, text]\n"   // 1
      "count: many\n"         // 2
      "bogus: 1\n"            // 3
      "files:\n"              // 4
      "  - source: {a: 1}\n"  // 5
      "    mode: -1\n"        // 6
      "  - source: ok\n"      // 7
      "tags: [x, [y], z]\n"   // 8
      "build: nothing\n";     // 9
  Doc doc;
  const Error err = Unmarshal(text, doc, {.strict = true});
  EXPECT_EQ(CollectedErrors(err), (std::vector<std::string>{
                                      "line 1: cannot unmarshal !!seq into string",
                                      "line 2: cannot unmarshal !!str `many` into int64",
                                      "line 3: field bogus not found in type test.Doc",
                                      "line 5: cannot unmarshal !!map into string",
                                      "line 6: cannot unmarshal !!int `-1` into uint32",
                                      "line 8: cannot unmarshal !!seq into string",
                                      "line 9: cannot unmarshal !!str `nothing` into test.Build",
                                  }));
  // Decoding went on past each mismatch.
  ASSERT_EQ(doc.files.size(), 2u);
  // The first file keeps its place in the list although both of its values failed, so the good one
  // is at index 1.
  EXPECT_EQ(doc.files[1].source, "ok");
  // The nested [y] is reported and left out, and the items around it close up.
  EXPECT_EQ(doc.tags, (std::vector<std::string>{"x", "z"}));
}

TEST(Records, CollectionKeysAndAliasKeys) {
  Doc doc;
  // The first key is a list, which has no text to match a field with, so it is reported and
  // decoding goes on. The last key is an alias to the text name, and so sets doc.name.
  const Error err = Unmarshal("? [name]\n: x\nk: &k name\n*k : via-alias\n", doc);
  EXPECT_EQ(CollectedErrors(err),
            std::vector<std::string>{"line 1: cannot unmarshal !!seq into string"});
  EXPECT_EQ(doc.name, "via-alias");
}

TEST(Records, CustomFieldDecoders) {
  Range r;
  EXPECT_FALSE(Unmarshal("span: [1, 0x10]\n", r));
  EXPECT_EQ(r.low, 1);
  EXPECT_EQ(r.high, 16);
  // A scalar fails the lambda's kind check, and the message carries the type name given there.
  const Error err = Unmarshal("span: 3-4\n", r);
  EXPECT_EQ(CollectedErrors(err),
            std::vector<std::string>{"line 1: cannot unmarshal !!str `3-4` into test.Span"});
}

// ---- Types that decode themselves ----

TEST(Hooks, CollectedAndStoppingErrors) {
  Words w;
  EXPECT_FALSE(Unmarshal("words: [one, two]\nafter: 1\n", w));
  ASSERT_EQ(w.words.size(), 2u);
  EXPECT_EQ(w.words[1].text, "two");

  // The hook's nested type error is collected and decoding goes on.
  w = {};
  // [x] fails inside Word's nested decode, while nope fails in the outer one; both end up in one
  // list, in document order.
  Error err = Unmarshal("words: [one, [x], three]\nafter: nope\n", w);
  EXPECT_EQ(CollectedErrors(err),
            (std::vector<std::string>{"line 1: cannot unmarshal !!seq into string",
                                      "line 2: cannot unmarshal !!str `nope` into int64"}));
  // The failed item is left out, which leaves one and three.
  EXPECT_EQ(w.words.size(), 2u);

  // Any other error stops the decode and comes back unchanged: the later
  // mismatch is not even looked at.
  w = {};
  err = Unmarshal("words: [one, bad, three]\nafter: nope\n", w);
  // The message has no "yaml: " prefix or list of type errors, since Finish returns a stopping
  // error as it is.
  EXPECT_EQ(err.message(), "bad word");
  EXPECT_EQ(As<TypeErrors>(err), nullptr);
  // words comes before after in the text, so the stop happens before the second key is decoded and
  // its default remains.
  EXPECT_EQ(w.after, 0);

  // Type errors wrapped by the hook are its own failure.
  err = Unmarshal("words: [wrapped]\n", w);
  // The inner messages appear as part of the wrapped text and are not merged into a list of the
  // outer decode.
  EXPECT_EQ(err.message(), "word: yaml: unmarshal errors:\n  line 1: inner");

  // Null never reaches the hook.
  w = {};
  EXPECT_FALSE(Unmarshal("words: [~, one]\n", w));
  // Decode returns false for a null item before it calls UnmarshalYAML, and the list then leaves
  // the item out.
  EXPECT_EQ(w.words.size(), 1u);
}

// ---- Hostile input ----

// Random damage to valid documents: the parser and decoder must neither crash
// nor hang, and every refusal has the reader's form.
TEST(Hostile, MutatedDocumentsAreHandled) {
  // Between them the seeds cover records, anchors and aliases, escapes and block styles, and a
  // directive with a collection as key, so that damage reaches many parts of the parser.
  const std::string seeds[] = {
      std::string(kRecipe),
      "a: &a [x, {k: *b}]\nb: &b {y: [1, 2, 0x3]}\nc: *a\nd: *b\n",
      "- \"q\\u00e9\\t\"\n- 'it''s'\n- |\n  lit\n  eral\n- >-\n  fol\n  ded\n- !!int 0o17\n",
      "%YAML 1.1\n---\n{? [a, b]: c, d: [e, {f: g}]}\n...\n",
  };
  const char alphabet[] = "[]{}:,-?&*!|>'\"#%@`\n\t \\0aZ9.~";
  // The seed is fixed and the standard defines this generator's output, so a failing round comes
  // back on each run. Plain remainders are used below, as the results of the library's
  // distributions may differ between implementations.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 2000; ++round) {
    // The seeds take turns, which gives each of the four 500 rounds.
    std::string text = seeds[static_cast<std::size_t>(round) % std::size(seeds)];
    const int edits = 1 + static_cast<int>(rng() % 6);
    // Erasing can leave the text empty, and the remainder by its size would then divide by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t pos = rng() % text.size();
      switch (rng() % 5) {
        case 0:
          // sizeof counts the terminating NUL, so one is taken off to draw from the listed
          // characters alone.
          text[pos] = alphabet[rng() % (sizeof alphabet - 1)];
          break;
        case 1:
          text.insert(pos, 1, alphabet[rng() % (sizeof alphabet - 1)]);
          break;
        case 2:
          // Up to four bytes go; erase stops at the end of the text by itself when fewer are left.
          text.erase(pos, 1 + rng() % 4);
          break;
        case 3:
          // Any byte value can come up, including NUL and bytes that break the UTF-8.
          text[pos] = static_cast<char>(rng() % 256);
          break;
        default:
          // Repeats up to 15 bytes in place, which can double keys, anchors or brackets. substr
          // makes a copy first, so the insertion does not read from the text it is changing.
          text.insert(pos, text.substr(pos, rng() % 16));
          break;
      }
    }
    Result<Tree> tree = Parse(text);
    if (!tree) {
      // Which error comes out depends on the damage, so just the common prefix is checked.
      EXPECT_TRUE(tree.error().message().starts_with("yaml: ")) << tree.error().message();
      continue;
    }
    if (tree->Empty()) continue;
    // Whether this decode succeeds is left open; it just has to return. Strict mode adds the path
    // that reports unknown keys.
    Doc doc;
    (void)Decode(*tree->root(), doc, {.strict = true});
    // A second target of a quite different shape sends the same tree through the map and list
    // branches, with Node copies at the bottom.
    std::map<std::string, std::vector<std::map<std::string, Node>>> loose;
    (void)Decode(*tree->root(), loose);
  }
}

}  // namespace
}  // namespace qob::base::yaml
