// The renderer's time limits, measured in a program built like the one
// users run (optimised, without the sanitizers): rendering is linear in
// the page's size, so a page of 4 MiB, one word of 4 MiB, and a page of
// 1 MiB of each construct (the largest page a package manual may hold)
// each render within a second of the processor's time: the time the
// thread runs, the best of three renders, so that what other programs of
// a busy machine do does not count against it.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/tui/ansi.hpp"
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

// What one rendering in a process of its own came to.
struct limitedRun {
  bool exited = false;  // ended by itself, not by a signal or a failed allocation
  std::size_t lines = 0, widest = 0, longest = 0;  // lines, cells and bytes of the widest/longest
  long peak_kib = 0;                               // the process's peak resident size
  double cpu_s = 0;                                // its processor time
};

// Renders text at width in a child process whose address space is limited
// to limit bytes, as a user's `ulimit -v` would.
limitedRun renderLimited(const std::string& text, int width, rlim_t limit) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const rlimit as{limit, limit};
    ::setrlimit(RLIMIT_AS, &as);
    const std::vector<std::string> lines =
        renderMarkdown(text, width, newMDStyles(core::tui::ThemeByName("slate")));
    std::size_t sizes[3] = {lines.size(), 0, 0};
    for (const std::string& l : lines) {
      sizes[1] = std::max(sizes[1], static_cast<std::size_t>(core::tui::StringWidth(l)));
      sizes[2] = std::max(sizes[2], l.size());
    }
    (void)!::write(fds[1], sizes, sizeof sizes);
    ::_exit(0);
  }
  ::close(fds[1]);
  limitedRun run;
  std::size_t sizes[3] = {0, 0, 0};
  const bool answered = ::read(fds[0], sizes, sizeof sizes) == sizeof sizes;
  ::close(fds[0]);
  int status = 0;
  rusage usage{};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return run;
  run.exited = answered && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::tie(run.lines, run.widest, run.longest) = std::tuple(sizes[0], sizes[1], sizes[2]);
  run.peak_kib = usage.ru_maxrss;
  run.cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return run;
}

// Tables of every costly shape, at the manual page limit, under a 1 GiB
// address space: each is drawn, within the panel's width, in a bounded
// memory and within a second; no line carries more than the columns the
// panel shows.
TEST(MarkdownSpeedTest, TableShapesRenderWithinTheScreenUnderAMemoryLimit) {
  constexpr rlim_t kLimit = rlim_t{1} << 30;
  constexpr long kPeakBoundKiB = 256 << 10;
  for (const speed::page& p : speed::tableShapes(speed::kManualPageLimit)) {
    for (int width : {40, 80, 200}) {
      const limitedRun run = renderLimited(p.text, width, kLimit);
      std::printf("%s at %d: %zu KiB, %zu lines, %.3f s, peak %ld MiB, longest line %zu B\n",
                  p.name.c_str(), width, p.text.size() >> 10, run.lines, run.cpu_s,
                  run.peak_kib >> 10, run.longest);
      ASSERT_TRUE(run.exited) << p.name << " at " << width;
      EXPECT_GT(run.lines, 0u) << p.name;
      EXPECT_LE(run.widest, static_cast<std::size_t>(width)) << p.name;
      // A line of width cells, each a styled cell of its own at worst.
      EXPECT_LE(run.longest, static_cast<std::size_t>(width) * 64) << p.name;
      EXPECT_LT(run.peak_kib, kPeakBoundKiB) << p.name;
      EXPECT_LT(run.cpu_s, 1.0) << p.name;
    }
  }
}

}  // namespace
}  // namespace qob::tui
