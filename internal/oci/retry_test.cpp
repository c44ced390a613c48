/*
 * Tests the retry policy of the OCI client, first its wait arithmetic alone and then through a
 * Repository whose client carries it. The network tests inject a fault with a repeat count into a
 * fake registry, make a call, and compare the requests the fake counted with the outcome. NoWait
 * swaps the sleep for a recorder and fixes the random source at 0.5, so recorded waits are exact
 * and take no time. A new fake is started for each test or loop pass that needs one, so request
 * counts never mix.
 */
#include "internal/oci/retry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "core/base/http.hpp"
#include "internal/oci/errors.hpp"
#include "internal/oci/test_fixtures.hpp"
#include "tests/support/fake_registry.hpp"

namespace qob::oci {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using tests::support::FakeRegistry;
using namespace ocitest;

using ocitest::kBg;

TEST(RetryPolicy, DefaultsAndBackoffBounds) {
  RetryPolicy p;
  EXPECT_EQ(p.max_retries, 5);
  EXPECT_EQ(p.initial_wait, milliseconds(250));
  EXPECT_EQ(p.min_wait, milliseconds(200));
  EXPECT_EQ(p.max_wait, milliseconds(3000));
  EXPECT_DOUBLE_EQ(p.factor, 2.0);
  EXPECT_DOUBLE_EQ(p.jitter, 0.1);

  // 0.5 is the middle of the jitter range, where the factor is exactly 1; 0 takes off 10 % and
  // values near 1 add almost 10 %.
  p.random = [] { return 0.5; };  // no jitter
  std::vector<base::Duration> waits;
  // The argument counts from zero: 250 ms doubles with each step until step 4 would give 4000 ms
  // and max_wait cuts it to 3000.
  for (int i = 0; i < 6; ++i) waits.push_back(p.Backoff(i));
  EXPECT_THAT(waits, ElementsAre(milliseconds(250), milliseconds(500), milliseconds(1000),
                                 milliseconds(2000), milliseconds(3000), milliseconds(3000)));
  // Jitter stays within ±10 % and the bounds still hold.
  p.random = [] { return 0.0; };
  // 250 ms less 10 % is 225, which is still above min_wait, so this shows the jitter and not the
  // lower bound.
  EXPECT_EQ(p.Backoff(0), milliseconds(225));
  // The cap comes after the jitter: 4000 less 10 % is 3600, cut to 3000. Capping first would give
  // 2700.
  EXPECT_EQ(p.Backoff(4), milliseconds(3000));
  p.random = [] { return 0.999999; };
  // The source stays just below 1, so the wait lands a little under 275 ms and is checked by a
  // window.
  EXPECT_GT(p.Backoff(0), milliseconds(274));
  EXPECT_LT(p.Backoff(0), milliseconds(276));
  p.initial_wait = milliseconds(100);
  // Even with almost 10 % added, 100 ms reaches only about 110, so min_wait lifts it to 200.
  EXPECT_EQ(p.Backoff(0), milliseconds(200));
  // The real random source stays within the jitter.
  RetryPolicy real;
  // Step 1 is 500 ms, so ±10 % spans 450 to 550 and neither min_wait nor max_wait can hide a wrong
  // jitter.
  for (int i = 0; i < 100; ++i) {
    const base::Duration d = real.Backoff(1);
    EXPECT_GE(d, milliseconds(450));
    EXPECT_LE(d, milliseconds(550));
  }
}

TEST(RetryPolicy, WaitEndsWithTheContext) {
  RetryPolicy p;
  // A full wait would last close to 3 seconds, so ending within one second shows that the context
  // cut it short.
  p.initial_wait = std::chrono::seconds(3);
  auto [ctx, cancel] = base::WithCancel(kBg);
  cancel();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(base::Is(p.Pause(ctx, p.Backoff(0)), base::ErrCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(RetryableStatus, TimeoutsThrottlingAndServerErrors) {
  for (int s : {408, 429, 500, 502, 503, 504, 599}) EXPECT_TRUE(RetryableStatus(s)) << s;
  for (int s : {200, 201, 400, 401, 403, 404, 405, 409, 413}) EXPECT_FALSE(RetryableStatus(s)) << s;
}

// Each fault repeated 5 times is ridden out; a 6th time it is not.
TEST(Retry, FiveFaultsThenSuccessSixThenFailure) {
  struct Case {
    const char* name;
    FakeRegistry::Fault fault;
    // 0 marks the faults that break the transfer and carry no HTTP status; it also picks the
    // assertion for the failing case below.
    int status;
  };
  const Case cases[] = {
      {"503", FakeRegistry::Fault::kStatus, 503},
      {"500", FakeRegistry::Fault::kStatus, 500},
      {"429", FakeRegistry::Fault::kStatus, 429},
      {"408", FakeRegistry::Fault::kStatus, 408},
      {"connection reset", FakeRegistry::Fault::kReset, 0},
      {"body cut short", FakeRegistry::Fault::kTruncate, 0},
  };
  const Content blob = MakeContent(Bytes(64 * 1024));
  for (const Case& c : cases) {
    // With max_retries at 5 a call makes at most 6 requests: five faults leave the last one to
    // succeed, six use them all up.
    for (int faults : {5, 6}) {
      SCOPED_TRACE(fmt::format("{} x{}", c.name, faults));
      auto fake = FakeRegistry::Start();
      ASSERT_TRUE(fake);
      fake->PutBlob("a", blob.bytes);
      fake->Inject({.fault = c.fault,
                    .method = "GET",
                    .path = "/blobs/",
                    .count = faults,
                    .status = c.status});
      std::vector<base::Duration> waits;
      Repository repo = RepoOn(*fake, "a", NewClient(nullptr, "", NoWait(&waits)));
      // The limit of 1 MiB is far above the 64 KiB blob, so the size check plays no part in the
      // outcome.
      base::Result<std::string> got = repo.FetchBlobBytes(kBg, blob.desc, 1 << 20);
      // Both fault counts end at six requests with five waits between them; no wait follows the
      // last failure.
      EXPECT_EQ(fake->Count("GET", "/blobs/"), 6);
      EXPECT_THAT(waits, ElementsAre(milliseconds(250), milliseconds(500), milliseconds(1000),
                                     milliseconds(2000), milliseconds(3000)));
      if (faults == 5) {
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, blob.bytes);  // a cut-short attempt left nothing behind
      } else {
        ASSERT_FALSE(got);
        // Once the retries are used up, the caller gets the last fault itself, with its status
        // still readable, or still classed as retryable when it has none.
        if (c.status != 0) {
          EXPECT_EQ(StatusCode(got.error()), c.status) << got.error().message();
        } else {
          EXPECT_TRUE(RetryableError(got.error())) << got.error().message();
        }
      }
    }
  }
}

TEST(Retry, ErrorsThatRetryingCannotMendAreReturnedAtOnce) {
  auto fake = FakeRegistry::Start();
  ASSERT_TRUE(fake);
  const Content blob = MakeContent("x");
  std::vector<base::Duration> waits;
  // Both clients of this test append to the same waits, so the emptiness check at the end covers
  // all three failures.
  Repository repo = RepoOn(*fake, "a", NewClient(nullptr, "", NoWait(&waits)));
  // 404, 400 and a refused connection are not retried.
  EXPECT_FALSE(repo.FetchBlobBytes(kBg, blob.desc, 16));
  // The blob was never stored, which gave the 404 above. The fault is armed for three requests, so
  // an unwanted retry would meet it again and push the count past 2.
  fake->Inject(
      {.fault = FakeRegistry::Fault::kStatus, .path = "/blobs/", .count = 3, .status = 400});
  EXPECT_FALSE(repo.FetchBlobBytes(kBg, blob.desc, 16));
  EXPECT_EQ(fake->Count("GET", "/blobs/"), 2);
  // Built by hand because RepoOn needs a running fake; the test relies on nothing listening on
  // this loopback port.
  Repository nowhere(Reference{.registry = "127.0.0.1:1", .repository = "a"});
  nowhere.set_plain_http(true);
  nowhere.set_client(NewClient(nullptr, "", NoWait(&waits)));
  base::Result<std::string> refused = nowhere.FetchBlobBytes(kBg, blob.desc, 16);
  ASSERT_FALSE(refused);
  EXPECT_EQ(base::http::KindOf(refused.error()), base::http::ErrorKind::kConnectionRefused);
  EXPECT_TRUE(waits.empty());
}

TEST(Retry, UploadBodiesAreReplayed) {
  auto fake = FakeRegistry::Start();
  ASSERT_TRUE(fake);
  const Content blob = MakeContent(Bytes(200 * 1024, 7));
  fake->Inject({.fault = FakeRegistry::Fault::kStatus,
                .method = "PUT",
                .path = "/blobs/uploads/",
                .count = 2,
                .status = 502});
  // A streamed body counts its passes.
  auto opened = std::make_shared<std::atomic<int>>(0);
  struct Reader : base::http::BodyReader {
    std::string_view rest;
    // Hands out the next piece of the blob and returns 0 once rest is used up. The reader only
    // views the bytes, so blob must outlive the push.
    base::Result<std::size_t> Read(char* buf, std::size_t size) override {
      const std::size_t n = std::min(size, rest.size());
      std::copy_n(rest.data(), n, buf);
      rest.remove_prefix(n);
      return n;
    }
  };
  // Each call of open gives a new reader at the first byte; a partly read one cannot be rewound
  // for the next attempt.
  base::http::StreamBody body{
      .open = [&, opened]() -> base::Result<std::unique_ptr<base::http::BodyReader>> {
        ++*opened;
        auto r = std::make_unique<Reader>();
        r->rest = blob.bytes;
        return r;
      }};
  Repository repo = RepoOn(*fake, "a", NewClient());
  base::Error err = repo.PushBlob(kBg, blob.desc, body);
  ASSERT_FALSE(err) << err.message();
  // Two answers of 502 and then the accepted PUT make three passes over the body.
  EXPECT_EQ(*opened, 3);
  EXPECT_EQ(fake->Blob("a", blob.desc.digest), blob.bytes);
}

TEST(Retry, CancelledContextStopsTheRetries) {
  auto fake = FakeRegistry::Start();
  ASSERT_TRUE(fake);
  const Content blob = MakeContent("x");
  fake->PutBlob("a", blob.bytes);
  fake->Inject({.fault = FakeRegistry::Fault::kStatus, .path = "/blobs/", .count = 5});
  auto [ctx, cancel] = base::WithCancel(kBg);
  RetryPolicy p = NoWait();
  int waited = 0;
  // The first wait returns no error and lets the second request go out; the second wait cancels
  // and returns the context's error, which ends the loop before a third request.
  p.sleep = [&, cancel = cancel](const base::Context& c, base::Duration) -> base::Error {
    if (++waited == 2) cancel();
    return c.Err();
  };
  Repository repo = RepoOn(*fake, "a", NewClient(nullptr, "", p));
  base::Result<std::string> got = repo.FetchBlobBytes(ctx, blob.desc, 16);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error().message();
  EXPECT_EQ(fake->Count("GET", "/blobs/"), 2);
}

}  // namespace
}  // namespace qob::oci
