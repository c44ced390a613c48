/*
 * Works out and carries out the wait before a retry, and sorts statuses and transport errors into
 * those worth repeating and those that are final.
 */
#include "internal/oci/retry.hpp"

#include <algorithm>
#include <cmath>
#include <random>

#include "core/base/http.hpp"

namespace qob::oci {
namespace {

double RealRandom() {
  // One engine per thread, so concurrent callers need no lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace

base::Duration RetryPolicy::Backoff(int attempt) const {
  const double r = random ? random() : RealRandom();
  // With the defaults this gives 250, 500, 1000 and 2000 ms; attempt 4 gives 4000, which is cut to
  // 3000 below.
  double wait = static_cast<double>(initial_wait.count()) * std::pow(factor, attempt);
  wait *= 1.0 + jitter * (2.0 * r - 1.0);
  const double lo = static_cast<double>(min_wait.count());
  const double hi = static_cast<double>(max_wait.count());
  // clamp needs ordered bounds; if min_wait exceeds max_wait, min_wait wins.
  wait = std::clamp(wait, lo, std::max(lo, hi));
  return base::Duration(static_cast<base::Duration::rep>(wait));
}

base::Error RetryPolicy::Pause(const base::Context& ctx, base::Duration d) const {
  if (sleep) return sleep(ctx, d);
  if (ctx.WaitFor(d)) return ctx.Err();
  return {};
}

bool RetryableStatus(int status) { return status == 408 || status == 429 || status >= 500; }

bool RetryableError(const base::Error& err) {
  switch (base::http::KindOf(err)) {
    case base::http::ErrorKind::kTimeout:
    case base::http::ErrorKind::kConnectionReset:
    case base::http::ErrorKind::kUnexpectedEOF:
      return true;
    default:
      return false;
  }
}

}  // namespace qob::oci
