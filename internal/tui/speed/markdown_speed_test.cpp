// The renderer's time limits, measured in a program built like the one
// users run (optimised, without the sanitizers): rendering is linear in
// the page's size, so a page of 4 MiB, one word of 4 MiB, and a page of
// 1 MiB of each construct (the largest page a package manual may hold)
// each render within a second of the processor's time: the time the
// thread runs, the best of three renders, so that what other programs of
// a busy machine do does not count against it.

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/tui/kit.hpp"
#include "internal/tui/markdown.hpp"
#include "internal/tui/speed/pages.hpp"

namespace qob::tui {
namespace {

// The processor time this thread has run.
std::chrono::nanoseconds threadTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The best of three renders of text at width 80, and the lines.
std::pair<std::chrono::nanoseconds, std::vector<std::string>> timedRender(const std::string& text) {
  const mdStyles st = newMDStyles(core::tui::ThemeByName("slate"));
  std::chrono::nanoseconds took = std::chrono::hours(1);
  std::vector<std::string> lines;
  for (int run = 0; run < 3; ++run) {
    const auto start = threadTime();
    lines = renderMarkdown(text, 80, st);
    took = std::min(took, threadTime() - start);
  }
  return {took, std::move(lines)};
}

TEST(MarkdownSpeedTest, LargePagesRenderWithinASecond) {
  constexpr std::size_t kPage = 4u << 20;
  const std::string block =
      "## Section\n\nSome *text* with `code`, **strong** words and a [link](https://x.example/) "
      "that wraps over a few lines of the panel, 漢字かな交じりの文も少し。\n\n"
      "- an item\n- another item with more words\n  and a continuation\n\n"
      "| Name | Size |\n|---|---|\n| a | 10 |\n\n```\ncode line\n```\n\n> a quote\n\n";
  std::string mixed;
  while (mixed.size() < kPage) mixed += block;
  const std::string word(kPage, 'w');
  std::string wide;
  while (wide.size() < kPage) wide += "漢";
  struct Case {
    std::string name;
    const std::string& text;
  };
  for (const Case& c :
       {Case{"mixed blocks", mixed}, Case{"one word", word}, Case{"one wide word", wide}}) {
    auto [took, lines] = timedRender(c.text);
    std::printf("%s: %zu lines in %.3f s\n", c.name.c_str(), lines.size(),
                std::chrono::duration<double>(took).count());
    EXPECT_LT(took, std::chrono::seconds(1)) << c.name;
    EXPECT_GT(lines.size(), kPage / 80 / 4) << c.name;
  }
}

// Every construct at the page limit: none may be slower than linear.
TEST(MarkdownSpeedTest, EachConstructAtTheManualPageLimitRendersWithinASecond) {
  for (const speed::page& p : speed::constructPages(speed::kManualPageLimit)) {
    auto [took, lines] = timedRender(p.text);
    std::printf("%s: %zu KiB, %zu lines in %.3f s\n", p.name.c_str(), p.text.size() >> 10,
                lines.size(), std::chrono::duration<double>(took).count());
    EXPECT_LT(took, std::chrono::seconds(1)) << p.name;
    EXPECT_EQ(lines.empty(), p.name == "blank lines") << p.name;  // only those show nothing
  }
}

}  // namespace
}  // namespace qob::tui
