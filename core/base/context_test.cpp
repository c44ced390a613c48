#include "core/base/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace qob::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverDone) {
  const Context ctx = Background();
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Err());
  EXPECT_FALSE(ctx.Deadline());
  EXPECT_FALSE(ctx.WaitFor(1ms));
  bool ran = false;
  Context::Registration reg = ctx.OnCancel([&] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_FALSE(Context().Done());  // the default is the background
}

TEST(Context, CancelPropagatesDownNotUp) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [sibling, cancel_sibling] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(WithValue<int>(child, 1));

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  cancel_parent();
  EXPECT_TRUE(sibling.Done());
  EXPECT_EQ(sibling.Err(), ErrCanceled);
  EXPECT_EQ(sibling.Err().message(), "context canceled");
  cancel_parent();  // again: nothing changes
  cancel_sibling();
  EXPECT_EQ(parent.Err(), ErrCanceled);

  // A child of a done parent starts done.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
  EXPECT_EQ(late.Err(), ErrCanceled);
  cancel_grandchild();
  cancel_late();
}

TEST(Context, DeadlineEndsTheContextAndItsChildren) {
  // Not done before its deadline (one far enough away for any machine).
  auto [distant, cancel_distant] = WithTimeout(Background(), 1h);
  EXPECT_FALSE(distant.Done());
  cancel_distant();

  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  auto [child, cancel_child] = WithCancel(ctx);
  ASSERT_TRUE(child.Deadline());
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  EXPECT_TRUE(child.WaitFor(10min));
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(child.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
  EXPECT_LE(*ctx.Deadline(), Context::Clock::now());
  cancel();  // after the deadline: the reason stays
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  cancel_child();
}

TEST(Context, DeadlineRules) {
  // A deadline already passed: done at once.
  auto [past, cancel_past] = WithTimeout(Background(), -1s);
  EXPECT_EQ(past.Err(), ErrDeadlineExceeded);

  // A later deadline than the parent's keeps the parent's.
  auto [outer, cancel_outer] = WithTimeout(Background(), 1h);
  auto [inner, cancel_inner] = WithTimeout(outer, 2h);
  EXPECT_EQ(inner.Deadline(), outer.Deadline());
  auto [tighter, cancel_tighter] = WithTimeout(outer, 30min);
  EXPECT_LT(*tighter.Deadline(), *outer.Deadline());

  // Cancelling before the deadline gives ErrCanceled, and the deadline
  // passing later changes nothing. (The deadline is far enough away that no
  // machine passes it before the cancel.)
  auto [early, cancel_early] = WithTimeout(Background(), 2s);
  cancel_early();
  EXPECT_EQ(early.Err(), ErrCanceled);
  std::this_thread::sleep_until(*early.Deadline() + 10ms);
  EXPECT_EQ(early.Err(), ErrCanceled);

  // A huge timeout is no deadline overflow.
  auto [forever, cancel_forever] = WithTimeout(Background(), std::chrono::nanoseconds::max());
  EXPECT_FALSE(forever.Done());
  cancel_past();
  cancel_outer();
  cancel_inner();
  cancel_tighter();
  cancel_forever();
}

TEST(Context, ManyPendingDeadlinesAllFire) {
  std::vector<std::pair<Context, CancelFunc>> contexts;
  for (int i = 5; i >= 0; --i) contexts.push_back(WithTimeout(Background(), i * 10ms));
  for (auto& [ctx, cancel] : contexts) EXPECT_TRUE(ctx.WaitFor(10min));
  for (auto& [ctx, cancel] : contexts) {
    EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
    cancel();
  }
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Background());
  EXPECT_FALSE(ctx.WaitFor(5ms));
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  const auto start = Context::Clock::now();
  ctx.Wait();
  EXPECT_LT(Context::Clock::now() - start, 5s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.WaitUntil(Context::Clock::now() - 1s));  // done wins over a passed time
  canceller.join();
}

TEST(Context, CallbacksRunOnceOnCancel) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [ctx, cancel] = WithCancel(parent);
  std::vector<std::string> order;
  Context::Registration a = ctx.OnCancel([&] { order.push_back("a"); });
  Context::Registration b = ctx.OnCancel([&] { order.push_back("b"); });
  Context::Registration c = ctx.OnCancel([&] { order.push_back("c"); });
  b.Stop();         // unregistered: never runs
  cancel_parent();  // reaches ctx through its parent
  cancel();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c"}));

  // Registering on a done context runs the callback at once.
  Context::Registration late = ctx.OnCancel([&] { order.push_back("late"); });
  EXPECT_EQ(order.back(), "late");
  a.Stop();  // after it ran: harmless
}

TEST(Context, CallbackMayStopItselfAndOthers) {
  auto [ctx, cancel] = WithCancel(Background());
  int runs = 0;
  Context::Registration second;
  Context::Registration first = ctx.OnCancel([&] {
    ++runs;
    first.Stop();   // its own: must not wait for itself
    second.Stop();  // a later one: it never runs
  });
  second = ctx.OnCancel([&] { runs += 100; });
  cancel();
  EXPECT_EQ(runs, 1);
}

TEST(Context, DroppedRegistrationNeverRuns) {
  auto [ctx, cancel] = WithCancel(Background());
  bool ran = false;
  {
    Context::Registration reg = ctx.OnCancel([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, StopWaitsForARunningCallback) {
  auto [ctx, cancel] = WithTimeout(Background(), 1ms);
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  Context::Registration reg = ctx.OnCancel([&] {
    started = true;
    std::this_thread::sleep_for(30ms);
    finished = true;
  });
  while (!started) std::this_thread::yield();
  reg.Stop();  // the timer thread is inside the callback
  EXPECT_TRUE(finished);
  cancel();
}

TEST(Context, DeadlineCallbackRunsOnTheTimer) {
  // Long enough for the registration to come first on any machine.
  auto [ctx, cancel] = WithTimeout(Background(), 2s);
  std::atomic<bool> ran{false};
  std::thread::id where;
  Context::Registration reg = ctx.OnCancel([&] {
    where = std::this_thread::get_id();
    ran = true;
  });
  ctx.Wait();
  const auto give_up = Context::Clock::now() + 10min;
  while (!ran && Context::Clock::now() < give_up) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(ran);
  EXPECT_NE(where, std::this_thread::get_id());
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  cancel();
}

struct Reporter {
  std::string name;
};

TEST(Context, ValuesAreKeyedByType) {
  const Context base = WithValue<Reporter>(Background(), Reporter{"outer"});
  const Context with_int = WithValue<int>(base, 7);
  auto [cancellable, cancel] = WithCancel(with_int);
  const Context shadow = WithValue<Reporter>(cancellable, Reporter{"inner"});

  EXPECT_EQ(Value<Reporter>(base)->name, "outer");
  EXPECT_EQ(Value<int>(base), nullptr);
  EXPECT_EQ(*Value<int>(cancellable), 7);  // seen through a cancel node
  EXPECT_EQ(Value<Reporter>(cancellable)->name, "outer");
  EXPECT_EQ(Value<Reporter>(shadow)->name, "inner");
  EXPECT_EQ(Value<Reporter>(with_int)->name, "outer");  // the parent is unchanged
  EXPECT_EQ(Value<long>(shadow), nullptr);
  EXPECT_EQ(Value<int>(Background()), nullptr);

  // A value node shares its parent's cancellation.
  cancel();
  EXPECT_TRUE(shadow.Done());
  EXPECT_FALSE(with_int.Done());
}

TEST(Context, ConcurrentUseIsSafe) {
  auto [root, cancel_root] = WithCancel(Background());
  std::atomic<int> callbacks{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, root = root] {
      for (int i = 0; i < 200; ++i) {
        auto [ctx, cancel] = WithTimeout(root, std::chrono::microseconds(i % 7 * 50));
        Context::Registration reg = ctx.OnCancel([&] { ++callbacks; });
        if (i % 2 == 0) cancel();
        ctx.WaitFor(1ms);
        (void)ctx.Err();
        if (i % 3 == 0) reg.Stop();
      }
    });
  }
  std::this_thread::sleep_for(5ms);
  cancel_root();
  for (std::thread& t : threads) t.join();
  EXPECT_GT(callbacks.load(), 0);
}

}  // namespace
}  // namespace qob::base
