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

// The first failure cancels the rest and is what is returned, not the
// cancellation it causes in the calls still running.
TEST(ParallelForFirstError, TheFirstFailureStopsTheRest) {
  std::vector<int> seen;
  Error err = ParallelForFirstError(Background(), 10, 1, [&](const Context&, std::size_t i) {
    seen.push_back(static_cast<int>(i));
    return i == 2 ? Errorf("item {} failed", i) : Error();
  });
  EXPECT_EQ(err.message(), "item 2 failed");
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));

  // One call waits for its context to end: only the other's failure ends it.
  err = ParallelForFirstError(Background(), 2, 2, [](const Context& ctx, std::size_t i) {
    if (i == 1) return Errorf("the failure");
    ctx.Wait();
    return ctx.Err();
  });
  EXPECT_EQ(err.message(), "the failure");
}

TEST(ParallelForFirstError, AnEndedContextIsAFailureWithoutOne) {
  EXPECT_FALSE(ParallelForFirstError(Background(), 5, 2,
                                     [](const Context&, std::size_t) { return Error(); }));
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  int calls = 0;
  Error err = ParallelForFirstError(ctx, 5, 1, [&](const Context&, std::size_t) {
    ++calls;
    return Error();
  });
  EXPECT_EQ(err.message(), ctx.Err().message());
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace qob::base
