#pragma once

// The retry policy of every registry request: a request is repeated at most
// max_retries times after a network time-out, a connection reset, a
// response cut short, or an answer with status 408, 429 or 500 and above.
// The waits grow exponentially from initial_wait, doubling each time with
// ±10 % jitter, each kept between min_wait and max_wait.
//
// Time-outs have an overall bound too: once an attempt timed out, the
// request is repeated only within timeout_budget (2 minutes) of the moment
// it began to wait (the start of that attempt, or the start of the rate
// window that it failed in, whichever is later), and each such attempt gets
// the rest of the budget as its time limit. So a registry that never
// answers, or drips its answers, holds one request for about two minutes,
// retries included, while a long transfer that stalls late still gets its
// retries. Tests replace the
// waiting (and the randomness) to run in no time. A policy is a plain value
// and may be shared between threads when its functions may.

#include <chrono>
#include <functional>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/time.hpp"

namespace qob::oci {

struct RetryPolicy {
  int max_retries = 5;
  base::Duration initial_wait = std::chrono::milliseconds(250);
  base::Duration min_wait = std::chrono::milliseconds(200);
  base::Duration max_wait = std::chrono::seconds(3);
  double factor = 2.0;
  double jitter = 0.1;  // the wait is scaled by a random factor in [1 - jitter, 1 + jitter)
  base::Duration timeout_budget = std::chrono::minutes(2);

  // Waits for the duration or until the context ends, returning the
  // context's error then; null means a real wait.
  std::function<base::Error(const base::Context&, base::Duration)> sleep;
  // A random number in [0, 1); null means a real random source.
  std::function<double()> random;

  // The wait before retry number attempt (0 for the first retry).
  base::Duration Backoff(int attempt) const;
  // The wait of d through sleep, or until the context ends (its error).
  base::Error Pause(const base::Context& ctx, base::Duration d) const;
};

// True for 408, 429 and every status of 500 and above.
bool RetryableStatus(int status);

// True for transport failures worth repeating: time-outs, connection resets
// and responses cut short (never a cancelled context).
bool RetryableError(const base::Error& err);

}  // namespace qob::oci
