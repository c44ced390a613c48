// The document view driven through the model: the own manual, a package's
// manual read topic by topic in the background, attestations, the render
// cache by width and theme, scrolling, filtering, going back, and outside
// Markdown made harmless before it is rendered.

#include "internal/tui/document.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>

#include "internal/tui/model.hpp"
#include "internal/tui/views_test_support.hpp"

namespace qob::tui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace viewtest;
using testing::press;
using testing::pressAll;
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
    o.Actions.PackageManualContent = [this](const base::Context& ctx, std::string_view name,
                                            std::string_view slug) -> base::Result<std::string> {
      reads.push_back(fmt::format("{} {}", name, slug));
      if (base::Error err = ctx.Err()) return std::unexpected(err);  // a read cancelled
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

// The class of loads the document view starts, each left by the user:
// a topic's read when the cursor moves on, a page's rendering when the
// cursor moves on, the view is left or the window resized.
TEST_F(DocumentViewTest, LoadsLeftAreCancelledAndAskedForAgainWhenShown) {
  docs.pkg["big"] = longText(9000);  // over the size rendered on the loop
  model m = newSizedModel(docs.options());
  ASSERT_TRUE(rendersOffLoop(docs.pkg["big"], manualDocWidth(m)));
  openPackageManual(m, "tool", {{"usage", "Usage"}, {"big", "Big"}});

  // A read left for the next topic answers as cancelled: nothing is filed,
  // and the topic is read again when the cursor comes back.
  term::Cmd left = manualFetchCmd(m);
  press(m, "j");
  settle(m, std::move(left));
  EXPECT_FALSE(m.man.pkgErr.contains("usage"));
  press(m, "k");
  EXPECT_THAT(docText(m), HasSubstr("Run it."));
  // (the cancelled read runs last here, as a worker would start it late)
  EXPECT_THAT(docs.reads, ElementsAre("tool big", "tool usage", "tool usage"));

  struct Case {
    std::string name;
    std::function<void(model&)> leave;
  };
  for (const Case& c : std::vector<Case>{
           {"another topic", [](model& m) { press(m, "j"); }},
           {"the view left", [](model& m) { press(m, "M"); }},
           {"a resize",
            [](model& m) { Update(m, term::WindowSizeMsg{.Width = 90, .Height = 30}); }},
           {"another theme", [](model& m) { press(m, "t"); }},
       }) {
    SCOPED_TRACE(c.name);
    model n = newSizedModel(docs.options());
    openPackageManual(n, "tool", {{"big", "Big"}, {"usage", "Usage"}});
    const term::Inline read = term::RunInline(manualFetchCmd(n));
    ASSERT_EQ(read.msgs.size(), 1u);
    // The text has come: the page renders off the loop, the frame says so.
    term::Cmd rendering = Update(n, read.msgs[0]);
    ASSERT_TRUE(rendering);
    EXPECT_THAT(docText(n), HasSubstr("Rendering..."));
    const std::string key = n.man.rendering->key;
    c.leave(n);
    const term::Inline stopped = term::RunInline(rendering);
    ASSERT_EQ(stopped.msgs.size(), 1u);
    EXPECT_TRUE(std::any_cast<manualRenderedMsg>(stopped.msgs[0]).stopped);
    settle(n, Update(n, stopped.msgs[0]));
    EXPECT_FALSE(n.man.cache.contains(key));
  }

  // Shown to the end, the page is drawn from its rendering.
  model done = newSizedModel(docs.options());
  openPackageManual(done, "tool", {{"big", "Big"}});
  settle(done, manualFetchCmd(done));
  EXPECT_THAT(docText(done), HasSubstr("Paragraph 1."));
  EXPECT_GT(manualLines(done, manualDocWidth(done)).size(), 9000u);
}

// A topic put under the cursor by the filter is read like one reached
// with j and k.
TEST_F(DocumentViewTest, ATopicChosenThroughTheFilterIsRead) {
  model m = newSizedModel(docs.options());
  openPackageManual(m, "tool", {{"bad", "Bad"}, {"usage", "Usage"}});
  settle(m, manualFetchCmd(m));
  pressAll(m, {"/", "u", "s", "enter"});
  EXPECT_THAT(docText(m), HasSubstr("Run it."));
  EXPECT_THAT(docs.reads, ElementsAre("tool bad", "tool usage"));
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

TEST_F(DocumentViewTest, RenderedOnceForTheWidthAndThemeShown) {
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
  // The cache holds the renderings of one width and theme: dialog, then
  // midnight and slate at 100 columns again are rendered anew, and a
  // resize through many widths keeps one rendering.
  Update(m, term::WindowSizeMsg{.Width = 100, .Height = 30});
  press(m, "t");
  press(m, "t");
  render(m);
  EXPECT_EQ(renders, 6);
  for (int width = 60; width < 120; ++width) {
    Update(m, term::WindowSizeMsg{.Width = width, .Height = 30});
    render(m);
    EXPECT_EQ(m.man.cache.size(), 1u) << width;
  }
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of the bytes allocated and not freed (its
// header is not installed with this compiler).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

// The bytes the process holds on its heap now, as its allocator counts
// them (the sanitizer's allocator in a sanitizer build).
std::size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// A 1 MiB page drawn at 60 widths, one after another, costs the process
// no more than about one rendering: the renderings of the widths left go.
TEST_F(DocumentViewTest, APageDrawnAtManyWidthsKeepsOneRendering) {
  docs.pkg["word"] = "# Word\n\n" + std::string((1u << 20) - 64, 'w') + "\n";
  model m = newSizedModel(docs.options(), 120, 30);
  openPackageManual(m, "tool", {{"word", "Word"}});
  settle(m, manualFetchCmd(m));
  // Each width's rendering is made (off the loop, as the page is large)
  // before the next width; the document's width changes at every step.
  std::size_t lines = 0;
  auto drawnAt = [&](int width) {
    settle(m, Update(m, term::WindowSizeMsg{.Width = width, .Height = 30}));
    const std::size_t now = manualLines(m, manualDocWidth(m)).size();
    EXPECT_GT(now, 1u) << width;
    EXPECT_NE(now, lines) << width;
    lines = now;
  };
  drawnAt(120);
  const std::size_t before = heapInUse();
  for (int width = 122; width < 120 + 2 * 60; width += 2) drawnAt(width);
  const std::size_t after = heapInUse();
  const long long grown = static_cast<long long>(after) - static_cast<long long>(before);
  std::printf(
      "a 1 MiB page drawn at 60 widths: %zu KiB on the heap after the first, %zu KiB "
      "after the last (%+lld KiB)\n",
      before >> 10, after >> 10, grown / 1024);
  EXPECT_LT(grown, 16 << 20);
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
