/*
 * Runs the manual command on a small manual held in memory and compares the exact output and error
 * messages. RunManual collects both for a call, so a test can also show that a refusal printed
 * nothing. The escaping of writeJSON is tested directly, with single strings as values.
 */
#include "core/manual/manual.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/fs.hpp"

namespace qob::core::manual {
namespace {

using ::testing::HasSubstr;

// Each topic serves a case: a plain page with characters that JSON output escapes, a page without
// a final line feed, a slug of 32 characters for a column of 28, and a path that the tree does not
// hold. The tree keeps views, which is fine for literals.
Manual Sample() {
  return Manual{
      "tool",
      std::make_shared<MapFS>(std::map<std::string, std::string_view, std::less<>>{
          {"README.md", "# Tool\n\nHello <world> & co.\n"},
          {"docs/no-newline.md", "# No newline"},
          {"docs/a-very-long-slug-of-more-than-28.md", "# Long\n"}}),
      {{"readme", "Overview", "README.md"},
       {"no-newline", "No Newline", "docs/no-newline.md"},
       {"a-very-long-slug-of-more-than-28", "Long", "docs/a-very-long-slug-of-more-than-28.md"},
       {"missing", "Missing Page", "docs/missing.md"}}};
}

struct Out {
  base::Error err;
  std::string text;
};

Out RunManual(const Manual& m, std::vector<std::string> args) {
  base::StringWriter w;
  base::Error err = m.Run(args, w);
  return {err, w.str()};
}

TEST(Run, ListsTopics) {
  Out got = RunManual(Sample(), {});
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.text,
            "tool manual topics:\n"
            "  readme                       Overview\n"
            "  no-newline                   No Newline\n"
            "  a-very-long-slug-of-more-than-28 Long\n"
            "  missing                      Missing Page\n"
            "\n"
            "run \"tool manual <topic>\" to read one\n");
}

TEST(Run, PrintsAPage) {
  EXPECT_EQ(RunManual(Sample(), {"readme"}).text, "# Tool\n\nHello <world> & co.\n");
  EXPECT_EQ(RunManual(Sample(), {"no-newline"}).text, "# No newline\n");
  // The encoder escapes <, > and & here; writeJSON itself adds only DEL, C1 and bidirectional
  // controls.
  Out json = RunManual(Sample(), {"--json", "readme"});
  ASSERT_FALSE(json.err);
  EXPECT_EQ(json.text,
            "{\n  \"slug\": \"readme\",\n  \"title\": \"Overview\",\n  \"path\": \"README.md\",\n"
            "  \"markdown\": \"# Tool\\n\\nHello \\u003cworld\\u003e \\u0026 co.\\n\"\n}\n");
  // Listing reads no page, so it succeeds although the page of one topic is missing.
  Out list = RunManual(Sample(), {"-json"});
  ASSERT_FALSE(list.err);
  EXPECT_THAT(list.text, ::testing::StartsWith("[\n  {\n    \"slug\": \"readme\",\n"));
  EXPECT_THAT(list.text, ::testing::Not(HasSubstr("markdown")));
}

// C1 controls (U+0080 to U+009F, such as the CSI U+009B) are escaped like
// the C0 ones; other characters of two bytes stay as they are.
TEST(WriteJSON, EscapesControlCharacters) {
  base::StringWriter w;
  // The literal is split after \x9B because a hex escape takes all hex digits that follow, and the
  // 2 of "2J" would join it. U+00A0 is the first character past the C1 range and stays.
  ASSERT_FALSE(writeJSON(w, base::json::Value("a\x1b[2J \xC2\x9B"
                                              "2J \xC2\x80\xC2\x85 \xC2\xA0é")));
  EXPECT_EQ(w.str(), "\"a\\u001b[2J \\u009b2J \\u0080\\u0085 \xC2\xA0é\"\n");
}

// DEL and the controls that reorder what a terminal shows are escaped
// too; their printable neighbours stay as they are.
TEST(WriteJSON, EscapesDeleteAndBidirectionalControls) {
  struct Case {
    std::string in, want;
  };
  // The last row holds the neighbours of the escaped ranges: ~ comes just before DEL, U+200D
  // before U+200E, U+202F after U+202E and U+2070 after U+2069. U+2029 is escaped as well, but by
  // the encoder, as writeJSON does not list it.
  for (const Case& c : std::vector<Case>{
           {"\x7f", "\\u007f"},
           {"\u061c", "\\u061c"},
           {"\u200e\u200f", "\\u200e\\u200f"},
           {"\u202a\u202b\u202c\u202d\u202e", "\\u202a\\u202b\\u202c\\u202d\\u202e"},
           {"\u2066\u2067\u2068\u2069", "\\u2066\\u2067\\u2068\\u2069"},
           {"~\u200d\u2029\u2070\u202f", "~\u200d\\u2029\u2070\u202f"},
       }) {
    base::StringWriter w;
    ASSERT_FALSE(writeJSON(w, base::json::Value("a" + c.in + "b")));
    EXPECT_EQ(w.str(), "\"a" + c.want + "b\"\n") << c.want;
  }
}

TEST(Run, RefusesWithoutPrinting) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Slugs are compared exactly, so README does not find readme. An empty argument has no leading
  // dash and counts as a topic. In the fourth row -x is met before --help and decides.
  const Case cases[] = {
      {{"README"}, "unknown manual topic \"README\" (run \"tool manual\" for the list)"},
      {{""}, "unknown manual topic \"\" (run \"tool manual\" for the list)"},
      {{"-x"}, "usage: manual [--json] [topic] (unknown flag \"-x\")"},
      {{"-x", "--help"}, "usage: manual [--json] [topic] (unknown flag \"-x\")"},
      {{"readme", "no-newline"}, "usage: manual [--json] [topic]"},
  };
  for (const Case& c : cases) {
    Out got = RunManual(Sample(), c.args);
    EXPECT_EQ(got.err.message(), c.want);
    EXPECT_EQ(got.text, "");
  }
  // Equal text would not prove that the unknown-flag error wraps ErrUsage, so Is looks for it.
  // Neither a nor b exists, but their number is checked before any lookup.
  EXPECT_TRUE(base::Is(RunManual(Sample(), {"-x"}).err, ErrUsage));
  EXPECT_TRUE(base::Is(RunManual(Sample(), {"a", "b"}).err, ErrUsage));

  // A topic whose page is not in the tree: the read error, unchanged.
  Out missing = RunManual(Sample(), {"missing"});
  EXPECT_TRUE(base::fs::IsNotExist(missing.err));
  EXPECT_EQ(missing.err.message(), "open docs/missing.md: no such file or directory");
}

TEST(Run, HelpReturnsAtOnce) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{"README", "-h", "-x"},
        std::vector<std::string>{"-help"}}) {
    Out got = RunManual(Sample(), args);
    EXPECT_FALSE(got.err);
    EXPECT_EQ(got.text, "usage: tool manual [--json] [topic]\n");
  }
}

TEST(Run, WriteFailuresOfPagesAreReturned) {
  // Write fails while Flush succeeds, so the error is lost if a later successful Flush replaces
  // it.
  class Broken : public base::Writer {
   public:
    base::Error Write(std::string_view) override { return base::Errorf("write: broken pipe"); }
    base::Error Flush() override { return {}; }
  };
  Broken w;
  EXPECT_EQ(Sample().Run({"readme"}, w).message(), "write: broken pipe");
  EXPECT_EQ(Sample().Run({"--json"}, w).message(), "write: broken pipe");
  EXPECT_FALSE(Sample().Run({}, w));  // a listing's failed write is not reported
}

}  // namespace
}  // namespace qob::core::manual
