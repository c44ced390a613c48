#pragma once

// Progress events of long operations (pull, install, upgrade, hooks, setup).
// The receiver of events, a Reporter, travels in the cancellation context of
// the operation: code deep inside it calls Report without knowing whether
// anybody listens, and with no reporter in the context nothing happens.
// JSONLines turns events into one compact JSON object per line, which is
// what `--progress json` prints and the desktop installer reads; a Counter
// turns the bytes of one download into throttled "download" events.
//
// Thread safety: With and Report may be used from any thread; Report calls
// the reporter on the reporting thread. The JSONLines reporter may be called
// from several threads at once (whole lines never interleave). A Counter and
// the reader it hands out belong to one download on one thread.
//
//   base::Context ctx = progress::With(parent, progress::JSONLines(writer));
//   progress::Report(ctx, {.Event = "unpack", .Package = name, .Version = version});

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/io.hpp"
#include "core/base/time.hpp"

namespace qob::progress {

// One progress event. Empty texts and zero numbers are left out of the JSON
// form; Event is always written.
struct Event {
  std::string Event{};    // resolve, download, verify, hook, unpack, sign, link, ...
  std::string Package{};  // package name
  std::string Version{};  // package version
  int64_t Bytes = 0;      // bytes done so far
  int64_t Total = 0;      // bytes expected in all
  std::string Message{};  // human-readable detail

  friend bool operator==(const progress::Event&, const progress::Event&) = default;
};

// The receiver of events. A null function receives nothing.
using Reporter = std::function<void(const Event&)>;

// A source of bytes: copies up to size bytes into buf and returns how many,
// 0 at the end.
using ReadFunc = base::ReadFunc;

// The least time between two download events of one Counter.
inline constexpr std::chrono::milliseconds kDownloadInterval{200};

// A context derived from ctx that carries reporter; every context derived
// from the result sees it (a later With hides it).
base::Context With(const base::Context& ctx, Reporter reporter);

// Calls the reporter carried by ctx with event; does nothing when there is
// none or it is null.
void Report(const base::Context& ctx, const Event& event);

// The compact JSON text of event, without a line feed:
// {"event":"download","package":"acme/tool","bytes":12,"total":30}.
std::string EncodeEvent(const Event& event);

// A reporter that writes every event to out as EncodeEvent plus a line feed
// and flushes it, under a lock of its own, so that events of several threads
// never interleave within a line. Write errors lose the event and are
// otherwise ignored. out must stay alive while the reporter (or a copy of
// it) is in use, and nothing else may write to out meanwhile.
Reporter JSONLines(base::Writer& out);

class Counter;

// A reader that passes reads through unchanged and counts the bytes of each
// read that delivered any.
class countingReader {
 public:
  base::Result<std::size_t> operator()(char* buf, std::size_t size);

  ReadFunc r;  // the underlying reader
  Counter* c;  // the counter; must outlive the reader
};

// The byte counter of one download: reports "download" events with the
// package name, the bytes counted so far and the expected total, at most one
// per interval, except that every count at or past the total is reported
// (so the last event of a complete download has Bytes == Total). With a
// total of 0 every count is reported. The first count always is.
class Counter {
 public:
  // A reader over r that counts what passes through it into this counter,
  // which must outlive it.
  countingReader Reader(ReadFunc r);

  // Counts n bytes and reports an event when the throttle lets it through.
  void add(int64_t n);

  int64_t Done() const { return done; }
  int64_t Total() const { return total; }

 private:
  friend Counter NewCounter(const base::Context&, std::string, int64_t, base::Clock);
  Counter() = default;

  base::Context ctx;          // whose reporter receives the events
  int64_t total = 0;          // bytes expected
  int64_t done = 0;           // bytes counted so far
  base::Time last;            // time of the last event; zero before the first
  base::Duration interval{};  // least time between two events
  std::string pkg;            // the package name put into the events
  base::Clock clock;          // where the current time comes from
};

// A counter for a download of total bytes of package pkg, reporting through
// ctx, with the interval kDownloadInterval; clock is for tests.
Counter NewCounter(const base::Context& ctx, std::string pkg, int64_t total,
                   base::Clock clock = {});

}  // namespace qob::progress
