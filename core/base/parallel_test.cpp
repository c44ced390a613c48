#include "core/base/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace qob::base {
namespace {

TEST(ParallelFor, CallsEveryIndexOnceWithinTheThreadBound) {
  const struct {
    std::size_t count, threads;
  } cases[] = {{0, 4}, {1, 4}, {3, 8}, {100, 1}, {100, 6}};
  for (const auto& c : cases) {
    std::vector<std::atomic<int>> calls(c.count);
    std::atomic<std::size_t> running{0}, most{0};
    ParallelFor(c.count, c.threads, [&](std::size_t i) {
      const std::size_t now = ++running;
      for (std::size_t seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      ++calls[i];
      --running;
    });
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(calls[i], 1) << c.count << " " << i;
    EXPECT_LE(most.load(), std::max<std::size_t>(1, c.threads)) << c.count;
  }
}

// All of the threads run at once: each call waits until the bound of them
// has started, which would never happen if they ran one after another.
TEST(ParallelFor, RunsUpToTheBoundAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t started = 0;
  ParallelFor(4, 4, [&](std::size_t) {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    cv.wait(lock, [&] { return started == 4; });
  });
  EXPECT_EQ(started, 4u);
}

TEST(ParallelFor, StopHandsOutNoFurtherIndex) {
  std::atomic<bool> stopped{false};
  std::vector<int> seen;
  ParallelFor(
      10, 1,
      [&](std::size_t i) {
        seen.push_back(static_cast<int>(i));
        if (i == 2) stopped = true;
      },
      [&] { return stopped.load(); });
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace qob::base
