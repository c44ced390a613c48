/*
 * Runs indexed work on the calling thread and its helpers, which draw from one atomic counter, so
 * a slow item holds up only its own thread. The error-returning form adds a derived context whose
 * end is the stop signal.
 */
#include "core/base/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "core/base/mutex.hpp"

namespace qob::base {

void ParallelFor(std::size_t count, std::size_t threads,
                 const std::function<void(std::size_t)>& each, const std::function<bool()>& stop) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < count; i = next++) {
      if (stop && stop()) return;
      each(i);
    }
  };
  std::vector<std::thread> helpers;
  // Starts at 1 because the caller works too: count 3 with threads 8 gives two helpers.
  for (std::size_t t = 1; t < std::min(threads, count); ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no thread to be had: the ones running take the rest
    }
  }
  work();
  for (std::thread& helper : helpers) helper.join();
}

Error ParallelForFirstError(
    const Context& ctx, std::size_t count, std::size_t threads,
    const std::function<Error(const Context& item_ctx, std::size_t i)>& each) {
  auto [items, cancel] = WithCancel(ctx);
  struct {
    Mutex mu;
    Error first QOB_GUARDED_BY(mu);  // the first in time
  } failure;
  ParallelFor(
      count, threads,
      [&](std::size_t i) {
        if (Error err = each(items, i)) {
          MutexLock lock(failure.mu);
          // Stored before cancel(), so errors that the cancellation causes find the slot taken.
          if (!failure.first) failure.first = err;
          cancel();
        }
      },
      [&] { return items.Done(); });
  cancel();
  MutexLock lock(failure.mu);  // the calls have ended; held for the checker
  if (failure.first) return failure.first;
  // Asks ctx, since items is cancelled by now even after success.
  return ctx.Err();
}

}  // namespace qob::base
