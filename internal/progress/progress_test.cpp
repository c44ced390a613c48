/*
 * Tests the path of a progress event from Report through the context to a reporter, its JSON form,
 * the line writer built on that form, and the throttled byte counter of a download. Reporters here
 * mostly append to local vectors, while the line writer is run against a real file and real pipes,
 * so that flushing, write errors and concurrent writers are exercised for real. The counter tests
 * replace the clock with one moved by hand, which makes the throttle's decisions exact and free of
 * sleeping.
 */
#include "internal/progress/progress.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/io.hpp"
#include "core/base/json.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::progress {
namespace {

using std::chrono::milliseconds;

// Splits text at line feeds and drops them. "a\nb\n" gives "a" and "b" with no empty entry at the
// end, while "a\n\n" gives "a" and an empty line; empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));  // an unterminated last line shows up as such
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(ReportTest, WithoutReporterDoesNothing) {
  Report(base::Background(), {.Event = "unpack"});
  // A null reporter in the context is the same as none.
  Report(With(base::Background(), nullptr), {.Event = "unpack"});
}

TEST(ReportTest, ReachesTheReporterOfDerivedContextsAndANewerOneHidesIt) {
  std::vector<Event> outer_seen, inner_seen;
  base::Context outer = With(base::Background(), [&](const Event& e) { outer_seen.push_back(e); });
  auto [derived, cancel] = base::WithCancel(outer);
  Report(derived, {.Event = "verify", .Package = "acme/tool"});
  // From here on the newer reporter hides the outer one, so the "link" event must reach inner_seen
  // alone and outer_seen stays at one event.
  base::Context inner = With(derived, [&](const Event& e) { inner_seen.push_back(e); });
  Report(inner, {.Event = "link"});
  cancel();

  ASSERT_EQ(outer_seen.size(), 1u);
  EXPECT_EQ(outer_seen[0].Event, "verify");
  EXPECT_EQ(outer_seen[0].Package, "acme/tool");
  ASSERT_EQ(inner_seen.size(), 1u);
  EXPECT_EQ(inner_seen[0].Event, "link");
}

TEST(EncodeEventTest, WritesSetFieldsInOrderAndLeavesEmptyOnesOut) {
  const struct {
    Event event;
    std::string want;
  } cases[] = {
      {{.Event = "unpack"}, R"({"event":"unpack"})"},
      {{.Event = "download", .Package = "acme/tool", .Bytes = 12582912, .Total = 30752313},
       R"({"event":"download","package":"acme/tool","bytes":12582912,"total":30752313})"},
      {{.Event = "activate",
        .Package = "p",
        .Version = "1.0.0",
        .Bytes = -1,
        .Total = 0,
        .Message = "default"},
       R"({"event":"activate","package":"p","version":"1.0.0","bytes":-1,"message":"default"})"},
      {{.Event = "error", .Package = "p", .Message = "a < b & c > d"},
       R"({"event":"error","package":"p","message":"a \u003c b \u0026 c \u003e d"})"},
      {{.Event = "hook", .Message = "bad \xff byte\n"},
       R"({"event":"hook","message":"bad \ufffd byte\n"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeEvent(c.event), c.want);
  }
}

TEST(EncodeEventTest, EscapedCharactersReadBack) {
  base::Result<base::json::Value> v =
      base::json::Parse(EncodeEvent({.Event = "x", .Message = "<&>"}));
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ((*v)["message"].get<std::string>(), "<&>");
}

TEST(JSONLinesTest, OneLinePerEventFlushedAtOnce) {
  tests::support::TempDir dir;
  const std::string path = dir.Path("events");
  base::Result<base::fs::UniqueFd> fd = base::fs::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(fd);
  base::FdWriter out(*fd, path);
  Reporter r = JSONLines(out);
  r({.Event = "resolve", .Package = "a"});
  // Visible in the file before the writer is flushed or destroyed.
  EXPECT_EQ(dir.Read("events"), "{\"event\":\"resolve\",\"package\":\"a\"}\n");
  r({.Event = "done"});
  EXPECT_EQ(dir.Read("events"),
            "{\"event\":\"resolve\",\"package\":\"a\"}\n{\"event\":\"done\"}\n");
}

TEST(JSONLinesTest, WriteErrorsAreIgnored) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // writes now fail with EPIPE
  // By default SIGPIPE would end the test process before write could return EPIPE. It is ignored
  // for this test only, and the old action is put back at the end.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  {
    // The inner scope destroys the writer and closes the descriptor while SIGPIPE is still
    // ignored.
    const base::fs::UniqueFd write_end(fds[1]);
    base::FdWriter out(write_end, "pipe");
    Reporter r = JSONLines(out);
    r({.Event = "download"});
    // A second event shows that the reporter can still be called after a write has failed.
    r({.Event = "done"});
  }
  ::sigaction(SIGPIPE, &old, nullptr);
}

// Several threads reporting through one reporter into one pipe: every line
// that comes out is one whole event, and each thread's events keep their
// order.
TEST(JSONLinesTest, ConcurrentReportersWriteWholeLines) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string received;
  // Drains the pipe while the writers run. A pipe holds a limited amount, so without this thread
  // the writers would block once it is full and the joins below would never return.
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
    }
  });

  constexpr int kThreads = 8;
  constexpr int kEvents = 300;
  {
    // Declared before the writer and therefore destroyed after it, so the descriptor stays open
    // for as long as the writer exists.
    const base::fs::UniqueFd write_end(fds[1]);
    base::FdWriter out(write_end, "pipe");
    Reporter r = JSONLines(out);
    base::Context ctx = With(base::Background(), r);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it; ctx is shared by reference, which is
      // sound because the threads are joined before it goes out of scope.
      writers.emplace_back([&ctx, t] {
        // A long message makes a torn write likely if lines were not whole.
        const std::string message(200 + t * 37, static_cast<char>('a' + t));
        for (int i = 1; i <= kEvents; ++i) {
          Report(ctx, {.Event = "download",
                       .Package = fmt::format("p{}", t),
                       .Bytes = i,
                       .Message = message});
        }
      });
    }
    for (auto& w : writers) w.join();
  }  // the write end closes here: the reader sees the end
  // Once the reader has been joined, received can be read here without a lock.
  reader.join();
  ::close(fds[0]);

  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back(), '\n');
  std::vector<std::string> lines = Lines(received);
  // 8 threads with 300 events each make 2400 lines; a lost or split event would change the count.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEvents));
  std::map<std::string, int64_t> last_bytes;
  for (const std::string& line : lines) {
    base::Result<base::json::Value> v = base::json::Parse(line);
    ASSERT_TRUE(v) << line;
    const std::string pkg = (*v)["package"].get<std::string>();
    const int64_t bytes = (*v)["bytes"].get<int64_t>();
    // The digit after "p" gives the thread number, which works for up to ten threads. For "p3" the
    // message must be 200 + 3 * 37 = 311 times the letter "d".
    const size_t t = static_cast<size_t>(pkg[1] - '0');
    EXPECT_EQ((*v)["message"].get<std::string>(), std::string(200 + t * 37, 'a' + t));
    // A package not seen before starts at 0 in the map, so its first event must carry 1 and each
    // later one exactly one more.
    EXPECT_EQ(bytes, last_bytes[pkg] + 1) << "events of " << pkg << " out of order";
    last_bytes[pkg] = bytes;
  }
}

// A clock that the test moves by hand.
struct ManualClock {
  // Lies long after the zero time that a new Counter holds as its last event, so the first count
  // is past the interval.
  base::Time now = base::Time::Unix(1700000000);
  // The returned clock reads now through this object, so the ManualClock must stay in place while
  // a Counter uses it.
  base::Clock clock() {
    return base::Clock{.now = [this] { return now; }};
  }
};

// A reader that hands out the bytes of data in pieces of at most step.
ReadFunc Pieces(std::string data, size_t step) {
  // The position is shared because a ReadFunc can be copied: a copy goes on where the other
  // stopped instead of starting again.
  auto pos = std::make_shared<size_t>(0);
  return [data = std::move(data), step, pos](char* buf, size_t size) -> base::Result<size_t> {
    // The last piece may be shorter, and after it n is 0, which marks the end: "hello" in steps of
    // 3 gives 3, 2 and then 0 bytes.
    size_t n = std::min({step, size, data.size() - *pos});
    std::memcpy(buf, data.data() + *pos, n);
    *pos += n;
    return n;
  };
}

// Reads source to its end through c, moving clock by per_read after every
// read.
void DrainCounting(Counter& c, ReadFunc source, ManualClock& clock, milliseconds per_read) {
  countingReader r = c.Reader(std::move(source));
  char buf[64];
  for (;;) {
    base::Result<size_t> n = r(buf, sizeof buf);
    if (!n || *n == 0) break;
    // The clock moves only after the read has been counted, so the first count happens at the
    // start time and the second at start plus per_read.
    clock.now = clock.now.Add(per_read);
  }
}

TEST(CounterTest, ThrottlesToTheIntervalButReportsTheFirstAndTheTotal) {
  struct Case {
    const char* name;
    int64_t total;
    size_t size;
    size_t step;
    milliseconds per_read;
    std::vector<int64_t> want;
  };
  // In the 199 ms row, 10 is reported at 0 ms, 20 at 199 ms is held back, and 30 at 398 ms passes
  // because the last event was at 0. 40 comes only 199 ms later but reaches the total, so it is
  // reported too. With a total of 0 the count is never below it, hence an event for every read.
  const Case cases[] = {
      {"all within one interval", 30, 30, 10, milliseconds(1), {10, 30}},
      {"one read per interval", 30, 30, 10, milliseconds(200), {10, 20, 30}},
      {"just under the interval", 40, 40, 10, milliseconds(199), {10, 30, 40}},
      {"unknown total reports every read", 0, 30, 10, milliseconds(1), {10, 20, 30}},
      {"past the total reports every read", 10, 30, 10, milliseconds(1), {10, 20, 30}},
  };
  for (const Case& c : cases) {
    std::vector<Event> events;
    base::Context ctx = With(base::Background(), [&](const Event& e) { events.push_back(e); });
    ManualClock clock;
    Counter counter = NewCounter(ctx, "acme/tool", c.total, clock.clock());
    DrainCounting(counter, Pieces(std::string(c.size, 'x'), c.step), clock, c.per_read);
    std::vector<int64_t> got;
    for (const Event& e : events) {
      EXPECT_EQ(e.Event, "download");
      EXPECT_EQ(e.Package, "acme/tool");
      EXPECT_EQ(e.Total, c.total);
      EXPECT_TRUE(e.Version.empty() && e.Message.empty());
      got.push_back(e.Bytes);
    }
    EXPECT_EQ(got, c.want) << c.name;
    // The throttle holds back events, not bytes: Done includes the reads that were not reported.
    EXPECT_EQ(counter.Done(), static_cast<int64_t>(c.size)) << c.name;
  }
}

TEST(CounterTest, ReaderPassesBytesAndErrorsThrough) {
  Counter counter = NewCounter(base::Background(), "p", 0);
  // The buffer has room for 8 bytes, but the source gives 3 at a time; the short read must come
  // through as it is.
  countingReader r = counter.Reader(Pieces("hello", 3));
  char buf[8];
  base::Result<size_t> n = r(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "hel");
  const base::Error failure = base::NewError("read body: connection reset");
  // A second reader on the same counter, whose source always fails; the error must arrive
  // unchanged and add nothing to the 3 bytes already counted.
  countingReader failing = counter.Reader(
      [&](char*, size_t) -> base::Result<size_t> { return std::unexpected(failure); });
  base::Result<size_t> e = failing(buf, sizeof buf);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), failure);
  EXPECT_EQ(counter.Done(), 3);  // reporting nowhere costs nothing and fails nothing
}

// The table above runs on NewCounter's interval: 199 ms is under it, 200 ms
// is not.
TEST(CounterTest, DefaultIntervalIs200Milliseconds) {
  EXPECT_EQ(kDownloadInterval, milliseconds(200));
}

}  // namespace
}  // namespace qob::progress
