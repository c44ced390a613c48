#pragma once

// The retry policy of every registry request: a request is repeated at most
// max_retries times after a network time-out, a connection reset, a
// response cut short, or an answer with status 408, 429 or 500 and above.
// The waits grow exponentially from initial_wait, doubling each time with
// ±10 % jitter, each kept between min_wait and max_wait. Tests replace the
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

  // Waits for the duration or until the context ends, returning the
  // context's error then; null means a real wait.
  std::function<base::Error(const base::Context&, base::Duration)> sleep;
  // A random number in [0, 1); null means a real random source.
  std::function<double()> random;

  // The wait before retry number attempt (0 for the first retry).
  base::Duration Backoff(int attempt) const;
  // Backoff, then the wait through sleep.
  base::Error Wait(const base::Context& ctx, int attempt) const;
};

// True for 408, 429 and every status of 500 and above.
bool RetryableStatus(int status);

// True for transport failures worth repeating: time-outs, connection resets
// and responses cut short (never a cancelled context).
bool RetryableError(const base::Error& err);

}  // namespace qob::oci
