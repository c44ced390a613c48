// The document view driven through the model: the own manual, a package's
// manual read topic by topic in the background, attestations, the render
// cache by width and theme, scrolling, filtering, going back, and outside
// Markdown made harmless before it is rendered.

#include "internal/tui/document.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/tui/model.hpp"
#include "internal/tui/views_test_support.hpp"

namespace qob::tui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace viewtest;
using testing::press;
using testing::settle;

// A document of n numbered paragraphs.
std::string longText(int n) {
  std::string text = "# Long\n";
  for (int i = 1; i <= n; ++i) text += fmt::format("\nParagraph {}.\n", i);
  return text;
}

// The manual and package manual actions, recording the reads.
struct fakeDocs {
  std::map<std::string, std::string> own = {{"intro", "# Intro\n\nWelcome."},
                                            {"long", longText(40)}};
  std::map<std::string, std::string> pkg = {{"usage", "# Usage\n\nRun it."},
                                            {"bad", "x\x1b]0;title\x07y \x1b[2J z\xc2\x9b\xff"}};
  std::vector<std::string> reads;

  Options options() {
    Options o;
    o.Actions.ListPackages = [] {
      return base::Result<std::vector<Package>>(std::vector<Package>{});
    };
    o.Manual = {{"intro", "Introduction"}, {"long", "A long one"}, {"gone", "Missing"}};
    o.ManualContent = [this](std::string_view slug) -> std::pair<std::string, bool> {
      auto it = own.find(std::string(slug));
      if (it == own.end()) return {"", false};
      return {it->second, true};
    };
    o.Actions.PackageManualContent = [this](const base::Context&, std::string_view name,
                                            std::string_view slug) -> base::Result<std::string> {
      reads.push_back(fmt::format("{} {}", name, slug));
      auto it = pkg.find(std::string(slug));
      if (it == pkg.end()) return std::unexpected(base::NewError("no such topic"));
      return it->second;
    };
    return o;
  }
};

std::string docText(const model& m) {
  core::tui::Styles st = m.theme.Styles();
  return plain(renderManualDoc(m, manualDocWidth(m), st));
}

class DocumentViewTest : public ::testing::Test {
 protected:
  model manualModel(int width = 100, int height = 30) {
    model m = newSizedModel(docs.options(), width, height);
    press(m, "M");
    return m;
  }
  fakeDocs docs;
};

TEST_F(DocumentViewTest, OwnManualTopicsAndTheirPanels) {
  model m = manualModel();
  EXPECT_EQ(m.view, viewManual);
  EXPECT_EQ(m.status,
            "j/k pick a topic, Space/PgDn and b/PgUp page, J/K scroll a line, Esc or M goes back.");
  EXPECT_THAT(docText(m), HasSubstr("Introduction  (qob manual intro)"));
  EXPECT_THAT(docText(m), HasSubstr("Welcome."));
  const std::size_t intro = manualLines(m, manualDocWidth(m)).size();
  EXPECT_EQ(manualInfo(m), fmt::format("Manual: Introduction  Lines 1-{} of {}", intro, intro));
  press(m, "j");
  press(m, "j");
  EXPECT_THAT(docText(m), HasSubstr("(topic not found)"));

  press(m, "/");
  for (const char* k : {"z", "z"}) press(m, k);
  press(m, "enter");
  core::tui::Styles st = m.theme.Styles();
  EXPECT_THAT(plain(renderManualTopics(m, 28, st)), HasSubstr("No topics match the filter."));
  EXPECT_THAT(docText(m), HasSubstr("Select a topic."));
  EXPECT_EQ(manualInfo(m), "Manual: 3 topics");
  // The first Esc clears the filter, the second goes back.
  press(m, "esc");
  EXPECT_EQ(m.view, viewManual);
  EXPECT_EQ(m.filter.Value(), "");
  press(m, "esc");
  EXPECT_EQ(m.view, viewPackages);
}

TEST_F(DocumentViewTest, ScrollingStaysWithinTheDocument) {
  model m = manualModel();
  press(m, "G");
  EXPECT_EQ(m.man.scroll, 0);  // the intro fits a page
  press(m, "j");               // the long topic: 81 lines, 15 a page
  const int lines = static_cast<int>(manualLines(m, manualDocWidth(m)).size());
  ASSERT_GT(lines, 15);
  struct Step {
    std::string key;
    int want;
  };
  for (const Step& s : std::vector<Step>{{"b", 0},
                                         {"f", 14},
                                         {"J", 15},
                                         {"K", 14},
                                         {"space", 28},
                                         {"G", lines - 15},
                                         {"f", lines - 15},
                                         {"pgup", lines - 29},
                                         {"g", 0}}) {
    press(m, s.key);
    EXPECT_EQ(m.man.scroll, s.want) << s.key;
  }
  press(m, "G");
  EXPECT_EQ(manualInfo(m),
            fmt::format("Manual: A long one  Lines {}-{} of {}", lines - 14, lines, lines));
  press(m, "k");  // another topic starts at its top
  EXPECT_EQ(m.man.scroll, 0);
}

TEST_F(DocumentViewTest, PackageManualTopicsAreReadOnceInTheBackground) {
  model m = newSizedModel(docs.options());
  openPackageManual(m, "tool", {{"usage", "Usage"}, {"bad", "Bad"}, {"nope", "Nope"}});
  EXPECT_EQ(m.status,
            "Manual of tool. j/k pick a topic, Space/PgDn and b/PgUp page, J/K scroll "
            "a line, Esc or M goes back.");
  term::Cmd first = manualFetchCmd(m);
  EXPECT_THAT(docText(m), HasSubstr("Loading..."));
  settle(m, std::move(first));
  EXPECT_THAT(docText(m), HasSubstr("Usage  (qob manual --package tool usage)"));
  EXPECT_THAT(docText(m), HasSubstr("Run it."));

  press(m, "j");
  std::string bad = docText(m);
  EXPECT_EQ(bad.find('\x1b'), std::string::npos) << bad;
  EXPECT_THAT(bad, HasSubstr("x\uFFFD]0;title\uFFFDy \uFFFD[2J z\uFFFD\uFFFD"));
  press(m, "j");
  EXPECT_THAT(docText(m), HasSubstr("Could not read this topic: no such topic"));
  press(m, "g");
  press(m, "k");
  press(m, "k");
  press(m, "j");
  press(m, "j");
  EXPECT_THAT(docs.reads, ElementsAre("tool usage", "tool bad", "tool nope"));

  // Back to the own manual, whatever opened the package manual.
  press(m, "M");
  EXPECT_EQ(m.view, viewPackages);
  press(m, "M");
  EXPECT_EQ(m.man.pkg, "");
  EXPECT_THAT(docText(m), HasSubstr("Missing  (qob manual gone)"));  // the cursor kept
}

TEST_F(DocumentViewTest, AnswersOfASourceNoLongerShownAreDropped) {
  model m = newSizedModel(docs.options());
  openPackageManual(m, "tool", {{"usage", "Usage"}});
  term::Cmd read = manualFetchCmd(m);
  openPackageManual(m, "other", {{"usage", "Usage"}});
  settle(m, std::move(read));
  EXPECT_TRUE(m.man.pkgContent.empty());
  EXPECT_THAT(docText(m), HasSubstr("Loading..."));
}

TEST_F(DocumentViewTest, AttestationsWithoutTheirReadAction) {
  Options o = docs.options();
  model m = newSizedModel(o);
  openAttestations(m, "reg/app:1", {{"sha256:aa", "spdx \u00B7 trusted"}});
  EXPECT_EQ(m.status,
            "1 attestation(s) on reg/app:1. j/k pick a topic, Space/PgDn and b/PgUp "
            "page, J/K scroll a line, Esc or M goes back.");
  settle(m, manualFetchCmd(m));
  EXPECT_THAT(docText(m), HasSubstr("Could not read this topic: not available"));
  core::tui::Styles st = m.theme.Styles();
  EXPECT_THAT(plain(renderManualTopics(m, 28, st)), HasSubstr("Attestations: reg/app:1"));
  EXPECT_THAT(plain(renderManualDoc(m, 63, st)),
              HasSubstr("(qob attest show reg/app:1 sha256:aa)"));
}

TEST_F(DocumentViewTest, RenderedOnceForEachWidthAndTheme) {
  int renders = 0;
  Options o = docs.options();
  auto content = o.ManualContent;
  o.ManualContent = [&](std::string_view slug) {
    ++renders;
    return content(slug);
  };
  model m = newSizedModel(o);
  press(m, "M");
  for (int i = 0; i < 3; ++i) {
    render(m);
    manualInfo(m);
  }
  EXPECT_EQ(renders, 1);
  Update(m, term::WindowSizeMsg{.Width = 120, .Height = 30});
  render(m);
  EXPECT_EQ(renders, 2);
  press(m, "t");
  render(m);
  EXPECT_EQ(renders, 3);
  Update(m, term::WindowSizeMsg{.Width = 100, .Height = 30});
  press(m, "t");
  press(m, "t");  // slate at 100 columns again: cached
  render(m);
  EXPECT_EQ(renders, 3);
}

TEST_F(DocumentViewTest, TheTopicListKeepsItsSmallestWidth) {
  struct Case {
    int window, list;
  };
  for (const Case& c : std::vector<Case>{{100, 28}, {60, 24}, {44, 24}, {200, 58}}) {
    model m = manualModel(c.window, 30);
    EXPECT_EQ(manualListWidth(ContentWidth(m)), c.list) << c.window;
    EXPECT_EQ(manualDocWidth(m), ContentWidth(m) - c.list - 5) << c.window;
  }
}

}  // namespace
}  // namespace qob::tui
