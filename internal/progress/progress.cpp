#include "internal/progress/progress.hpp"

#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/base/json.hpp"
#include "core/base/mutex.hpp"

namespace qob::progress {

namespace {

// The context value that carries the reporter. Private to this file, so no
// other package can read or replace it.
struct key {
  Reporter reporter;
};

// What a JSONLines reporter and its copies share.
struct LineSink {
  base::Mutex mu;                           // serialises whole events
  base::Writer* out QOB_PT_GUARDED_BY(mu);  // the destination; outlives the reporter
};

}  // namespace

base::Context With(const base::Context& ctx, Reporter reporter) {
  return base::WithValue(ctx, key{std::move(reporter)});
}

void Report(const base::Context& ctx, const Event& event) {
  const key* k = base::Value<key>(ctx);
  if (k == nullptr || !k->reporter) return;
  k->reporter(event);
}

std::string EncodeEvent(const Event& event) {
  base::json::Value v = base::json::Value::object();
  v["event"] = event.Event;
  base::json::PutIfNotEmpty(v, "package", event.Package);
  base::json::PutIfNotEmpty(v, "version", event.Version);
  if (event.Bytes != 0) v["bytes"] = event.Bytes;
  if (event.Total != 0) v["total"] = event.Total;
  base::json::PutIfNotEmpty(v, "message", event.Message);
  // Only texts and integers: encoding cannot fail.
  base::Result<std::string> text = base::json::Encode(v, {.escape_html = true, .indent = false});
  return text ? std::move(*text) : std::string();
}

Reporter JSONLines(base::Writer& out) {
  auto sink = std::make_shared<LineSink>();
  sink->out = &out;
  return [sink](const Event& event) {
    std::string line = EncodeEvent(event);
    line += '\n';
    base::MutexLock hold(sink->mu);
    // A lost event must not stop the operation that reports it.
    if (!sink->out->Write(line)) (void)sink->out->Flush();
  };
}

base::Result<std::size_t> countingReader::operator()(char* buf, std::size_t size) {
  base::Result<std::size_t> n = r(buf, size);
  if (n && *n > 0) c->add(static_cast<int64_t>(*n));
  return n;
}

countingReader Counter::Reader(ReadFunc r) { return countingReader{std::move(r), this}; }

void Counter::add(int64_t n) {
  done += n;
  const base::Time t = clock.Now();
  if (t.Sub(last) < interval && done < total) return;
  last = t;
  Report(ctx, Event{.Event = "download", .Package = pkg, .Bytes = done, .Total = total});
}

Counter NewCounter(const base::Context& ctx, std::string pkg, int64_t total, base::Clock clock) {
  Counter c;
  c.ctx = ctx;
  c.total = total;
  c.interval = kDownloadInterval;
  c.pkg = std::move(pkg);
  c.clock = std::move(clock);
  return c;
}

}  // namespace qob::progress
