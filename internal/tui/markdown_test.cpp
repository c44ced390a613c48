/*
 * Checks the Markdown renderer by what a reader of the terminal would see: most tests render a
 * short text at a fixed width, strip the escapes and compare the plain lines. Styling is checked
 * apart from that, by comparing with what the same style's own Render gives, so no colour code is
 * written down here. Parsing and wrapping are also tested directly, since block rendering would
 * hide where a run starts or why a word moved to the next line. The tests share no changing state
 * and can run in any order.
 */
#include "internal/tui/markdown.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/tui/ansi.hpp"

namespace qob::tui {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// line without its escape sequences.
std::string Strip(std::string_view line) {
  // Takes the text byte by byte: a nonzero EscapeLength at the front skips a whole sequence,
  // anything else is copied. UTF-8 characters pass through unchanged because their bytes are
  // copied in order.
  std::string out;
  while (!line.empty()) {
    if (std::size_t n = core::tui::EscapeLength(line)) {
      line.remove_prefix(n);
    } else {
      out.push_back(line[0]);
      line.remove_prefix(1);
    }
  }
  return out;
}

// The fixture is built anew for each test, so each one gets its own set of styles.
class MarkdownTest : public ::testing::Test {
 protected:
  // The default width of 40 is wide enough that short samples do not wrap; cases about wrapping
  // pass a smaller width.
  std::vector<std::string> Plain(std::string_view text, int width = 40) {
    std::vector<std::string> lines;
    for (const std::string& l : renderMarkdown(text, width, st)) lines.push_back(Strip(l));
    return lines;
  }

  // Which theme is used does not matter to the expectations, as they are built from these same
  // styles.
  mdStyles st = newMDStyles(core::tui::ThemeByName("slate"));
};

// Each case gives a text, a width and the plain lines wanted. A run of NUL bytes in want stands
// for a thematic break and is replaced before comparing, which keeps long rows of line characters
// out of the table.
TEST_F(MarkdownTest, BlockKinds) {
  struct Case {
    std::string name, text;
    int width;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"empty", "", 40, {}},
      {"blank lines only", "\n  \n\t\n", 40, {}},
      {"heading drops closing hashes", "## Title ##\ntext", 40, {"Title", "", "text"}},
      {"seven hashes are text", "####### seven", 40, {"####### seven"}},
      {"indented hash is text", " # not a heading", 40, {"# not a heading"}},
      {"paragraph joins lines", "one\n  two\nthree", 40, {"one two three"}},
      {"paragraphs separated once", "a\n\n\n\nb", 40, {"a", "", "b"}},
      {"narrow width renders at 20", "---", 5, {std::string(20 * 3, '\0')}},
      {"spaced dashes rule", "- - -", 20, {std::string(20 * 3, '\0')}},
      {"asterisks rule", " ***", 20, {std::string(20 * 3, '\0')}},
      {"underscores rule", "___", 20, {std::string(20 * 3, '\0')}},
      {"dash word is text", "-word", 40, {"-word"}},
      {"fence",
       "text\n```sh\necho\tx\n\n```\nafter",
       40,
       {"text", "", "  echo    x", "  ", "", "after"}},
      {"unclosed fence runs to the end", "```\na\n# b", 40, {"  a", "  # b"}},
      {"tilde fence ignores backticks",
       "  ~~~\na\n```\nb\n~~~\nc",
       40,
       {"  a", "  ```", "  b", "", "c"}},
      {"long code line is cut",
       "```\n" + std::string(30, 'x') + "\n```",
       20,
       {"  " + std::string(15, 'x') + "..."}},
      {"quote", "> one\n>two\n  > three", 40, {"│ one two three"}},
      {"quote wraps with the bar",
       "> aaa bbb ccc ddd eee fff",
       20,
       {"│ aaa bbb ccc ddd", "│ eee fff"}},
      {"bullets",
       "- one\n* two\n  continued\n+ three",
       40,
       {"• one", "• two continued", "• three"}},
      {"blank lines between items", "1. a\n\n2. b\n\n3) c", 40, {"1. a", "2. b", "3) c"}},
      {"numbered after bullets is a new list", "- a\n1. b", 40, {"• a", "", "1. b"}},
      {"indented other kind stays", "- a\n  1. b\n- c", 40, {"• a", "  1. b", "• c"}},
      {"item wraps with hanging indent",
       "- aaa bbb ccc ddd eee",
       20,
       {"• aaa bbb ccc ddd", "  eee"}},
      {"indented blocks are recognised",
       "  - item\n\n  > quote\n\n  | a |\n\n  ---",
       40,
       {"  • item", "", "│ quote", "", "a", "", std::string(40 * 3, '\0')}},
      {"paragraph stops at an item", "text\n- item", 40, {"text", "", "• item"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> want = c.want;
    for (std::string& w : want) {
      // A "─" takes three bytes in UTF-8 and one cell on the screen, so the placeholder holds
      // three bytes per cell: 20 * 3 NULs become 20 dashes. Empty wanted lines must be skipped
      // before w[0] is looked at.
      if (!w.empty() && w[0] == '\0') {
        std::string rule;
        for (std::size_t i = 0; i < w.size() / 3; ++i) rule += "─";
        w = rule;
      }
    }
    EXPECT_THAT(Plain(c.text, c.width), ElementsAreArray(want));
  }
}

// Compares the styled lines, not the stripped ones, so a carriage return left in a heading, list
// item or table cell would show as a difference.
TEST_F(MarkdownTest, CRLFRendersLikeLF) {
  const std::string text = "# T\n\n- a\n- b\n\n| x | y |\n|---|---|\n| 1 | 2 |\n";
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(renderMarkdown(crlf, 40, st), renderMarkdown(text, 40, st));
}

TEST_F(MarkdownTest, StylesOfBlocks) {
  std::vector<std::string> lines = renderMarkdown("# Big\n\n> q\n\n```\nc\n```", 40, st);
  // The five lines are heading, blank, quote, blank and code, hence the indexes 0, 2 and 4. This
  // must be an ASSERT: with fewer lines the indexing below would read past the end.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], st.h1.Render("Big"));
  EXPECT_EQ(lines[2], st.quote.Render("│ ") + st.quote.Render("q"));
  EXPECT_EQ(lines[4], st.codeBlock.Render("  c"));
}

// Markers inside a code run stay literal ("co*de*"), and a star with no partner is plain text that
// joins the space before it (" *no end"). The odd indexes checked below are the styled runs; the
// even ones are the text between them.
TEST_F(MarkdownTest, InlineRuns) {
  std::vector<segment> segs =
      parseInline("a `co*de*` **b** __c__ *e* [l](http://x) *no end", st.text, st);
  std::vector<std::string> texts;
  for (const segment& s : segs) texts.push_back(s.text);
  EXPECT_THAT(texts,
              ElementsAre("a ", "co*de*", " ", "b", " ", "c", " ", "e", " ", "l", " *no end"));
  EXPECT_EQ(segs[1].style.Render("x"), st.code.Render("x"));
  EXPECT_EQ(segs[3].style.Render("x"), st.bold.Render("x"));
  EXPECT_EQ(segs[7].style.Render("x"), st.em.Render("x"));
  EXPECT_EQ(segs[9].style.Render("x"), st.link.Render("x"));
  EXPECT_THAT(parseInline("", st.text, st), IsEmpty());
  // Strong inside a heading adds bold to the heading's role.
  EXPECT_EQ(parseInline("**x**", st.quote, st)[0].style.Render("x"), st.quote.Bold().Render("x"));
}

// "this" and the comma are two runs with no space between, so they form one word for wrapping. The
// spaces between words come out without styling, as the expected string shows.
TEST_F(MarkdownTest, WrappingKeepsTouchingRunsTogether) {
  std::vector<std::string> lines =
      wrapSegments(parseInline("see **this**, then `that`.", st.text, st), 40, "", "");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Strip(lines[0]), "see this, then that.");
  EXPECT_EQ(lines[0], st.text.Render("see") + " " + st.bold.Render("this") + st.text.Render(",") +
                          " " + st.text.Render("then") + " " + st.code.Render("that") +
                          st.text.Render("."));
}

TEST_F(MarkdownTest, WrappingSplitsWordsThatCannotFit) {
  // Wraps and strips in one step, so that the cases below read as plain lines.
  auto wrap = [&](std::string_view text, int width, std::string first, std::string rest) {
    std::vector<std::string> out;
    for (const std::string& l : wrapSegments(parseInline(text, st.text, st), width, first, rest)) {
      out.push_back(Strip(l));
    }
    return out;
  };
  // A word of 12 letters fits no line of 6, so it starts a new line and is split 6 and 6. In the
  // next case "efghij" fills a line exactly and moves down whole. With two-cell prefixes only four
  // cells are left for text: "abcd", "efgh", "ij". Empty text still gives the first prefix.
  EXPECT_THAT(wrap("ab abcdefghijkl", 6, "", ""), ElementsAre("ab", "abcdef", "ghijkl"));
  EXPECT_THAT(wrap("abcd efghij", 6, "", ""), ElementsAre("abcd", "efghij"));
  EXPECT_THAT(wrap("abcdefghij", 6, "> ", "  "), ElementsAre("> abcd", "  efgh", "  ij"));
  EXPECT_THAT(wrap("", 6, "> ", "  "), ElementsAre("> "));
}

// Words are split by display width: a wide character takes two cells and
// never crosses the width, so no line is wider than the panel.
TEST_F(MarkdownTest, WrappingSplitsWideCharactersByWidth) {
  auto wrap = [&](std::string_view text, int width, std::string first, std::string rest) {
    std::vector<std::string> out;
    for (const std::string& l : wrapSegments(parseInline(text, st.text, st), width, first, rest)) {
      out.push_back(Strip(l));
    }
    return out;
  };
  struct Case {
    std::string name, text;
    int width;
    std::string first, rest;
    std::vector<std::string> want;
  };
  // Each of these characters is two cells wide. At width 5 two of them fill four cells and the
  // fifth stays free; after "1234" one cell is left, so the prefix stands alone on its line. At
  // width 1 the character is still put out, since no line could ever hold it.
  const Case cases[] = {
      {"three wide per line", "漢字漢字漢字漢", 6, "", "", {"漢字漢", "字漢字", "漢"}},
      {"odd width leaves the last cell free", "漢字漢字", 5, "", "", {"漢字", "漢字"}},
      {"after a prefix", "漢字漢字漢", 6, "> ", "  ", {"> 漢字", "  漢字", "  漢"}},
      {"narrow then wide", "ab漢字漢字", 6, "", "", {"ab漢字", "漢字"}},
      {"wide at the last cell moves on", "漢字漢", 5, "1234", "", {"1234", "漢字", "漢"}},
      {"wider than a fresh line", "漢", 1, "", "", {"漢"}},
      {"fits after a space", "ab 漢字", 7, "", "", {"ab 漢字"}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(wrap(c.text, c.width, c.first, c.rest), ElementsAreArray(c.want)) << c.name;
  }
}

TEST_F(MarkdownTest, NoRenderedLineIsWiderThanTheWidth) {
  const std::string page = "# 見出し\n\n" + std::string(300, 'x') + "\n\n- " +
                           [] {
                             std::string s;
                             for (int i = 0; i < 200; ++i) s += "漢字かな";
                             return s;
                           }() +
                           "\n\n> 引用" + std::string(50, 'y') + "。終わり\n\n最後の段落。";
  // The odd widths 21 and 33 make wide characters meet the edge with a single cell left.
  for (int width : {20, 21, 33, 80}) {
    std::vector<std::string> lines = renderMarkdown(page, width, st);
    for (const std::string& l : lines) EXPECT_LE(core::tui::StringWidth(l), width) << Strip(l);
    ASSERT_FALSE(lines.empty());
    // The last paragraph takes 12 cells and so fits on one line at each width; finding it last
    // shows that the rendering reached the end of the page.
    EXPECT_EQ(Strip(lines.back()), "最後の段落。") << width;
  }
}

TEST_F(MarkdownTest, Tables) {
  // The first column is as wide as "longer", 6 cells, and the rule under the header adds one dash
  // for the space beside the bar: 7 and 5 dashes. The last row has one cell and so ends without a
  // bar.
  EXPECT_THAT(Plain("| Name | Size |\n|:---|---:|\n| a | 10 |\n| longer |"),
              ElementsAre("Name   │ Size", "───────┼─────", "a      │ 10", "longer"));
  // Without a separator as the second row there is no header.
  std::vector<std::string> plain = renderMarkdown("| a | b |\n| c | d |", 40, st);
  EXPECT_THAT(plain,
              ElementsAre(st.text.Render("a") + st.rule.Render(" │ ") + st.text.Render("b"),
                          st.text.Render("c") + st.rule.Render(" │ ") + st.text.Render("d")));
  std::vector<std::string> head = renderMarkdown("| a |\n|---|\n| c |", 40, st);
  EXPECT_EQ(head[0], st.tableHead.Render("a"));
  EXPECT_EQ(head[1], st.rule.Render("─"));
  // Markers do not count in the column width.
  EXPECT_THAT(Plain("| **b** | x |\n| `cc` | y |"), ElementsAre("b  │ x", "cc │ y"));
  // An escaped bar is a bar inside its cell, also at the end of a row.
  EXPECT_THAT(Plain("| k | v |\n|---|---|\n| pipe | a \\| b |\n| end | c \\|"),
              ElementsAre("k    │ v", "─────┼──────", "pipe │ a | b", "end  │ c |"));
}

TEST_F(MarkdownTest, WideTablesShrinkToEightThenCut) {
  const std::string long_cell = std::string(15, 'a') + " " + std::string(15, 'b');
  // The bar takes 3 of the 24 columns and "short" 5, which leaves 16 for the long cell. It wraps
  // at its space, and the second line keeps the bar beside an empty cell.
  EXPECT_THAT(Plain("| " + long_cell + " | short |", 24),
              ElementsAre("aaaaaaaaaaaaaaa  │ short", "bbbbbbbbbbbbbbb  │ "));
  std::string row = "|";
  for (int c = 0; c < 4; ++c) row += " " + std::string(12, 'x') + " |";
  std::vector<std::string> lines = Plain(row, 30);
  // Four columns of 8 and three bars are 41 columns: cut at 30 with "…";
  // the cells wrap at 8.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "xxxxxxxx │ xxxxxxxx │ xxxxxxx…");
  EXPECT_EQ(core::tui::StringWidth(lines[0]), 30);
  EXPECT_EQ(lines[1], "xxxx     │ xxxx     │ xxxx   …");

  // A row of a thousand styled cells: only the columns shown are laid out,
  // and the line holds only their escapes.
  std::string thousand = "|";
  for (int c = 0; c < 1000; ++c) thousand += " **c" + std::to_string(c) + "** |";
  lines = renderMarkdown(thousand, 30, st);
  ASSERT_EQ(lines.size(), 1u);
  // Six columns of 2 cells with their bars reach cell 29, and the "…" fills the 30th.
  EXPECT_EQ(Strip(lines[0]), "c0 │ c1 │ c2 │ c3 │ c4 │ c5 │…");
  // The bound would be far exceeded if the escapes of the hidden cells were kept in the line.
  EXPECT_LT(lines[0].size(), 30u * 16);
  // A ragged table: a row shows the cells it has, unpadded.
  EXPECT_THAT(Plain("| | | |\n| x |\n| y | z |"), ElementsAre("  │   │ ", "x", "y │ z"));
}

// Covers the edges of the rule: two marks are too few, mixed marks and other text do not count,
// and spaces may stand around and between the marks.
TEST_F(MarkdownTest, RuleTest) {
  EXPECT_TRUE(isRule("---"));
  EXPECT_TRUE(isRule(" * * * "));
  EXPECT_TRUE(isRule("_____"));
  EXPECT_FALSE(isRule("--"));
  EXPECT_FALSE(isRule("-*-"));
  EXPECT_FALSE(isRule("--- x"));
}

}  // namespace
}  // namespace qob::tui
