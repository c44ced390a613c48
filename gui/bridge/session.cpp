/*
 * Runs the program's side of the page bridge. Session::Post decodes one JSON message and hands it
 * by type to the shared State, which keeps the generation and the table of registered calls under
 * one mutex. An accepted request gets an entry in that table and a detached thread, which asks the
 * router and sends the answer back through deliver. An abort, a newer hello or the closing takes
 * entries out of the table, and a thread that no longer finds its own entry keeps its whole answer
 * to itself. Threads and queued functions hold the State by shared pointer, so it can outlive the
 * Session.
 */
#include "gui/bridge/session.hpp"

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "core/base/base64/base64.hpp"
#include "core/base/http.hpp"
#include "core/base/json.hpp"
#include "core/base/mutex.hpp"
#include "core/base/quote.hpp"
#include "core/base/random.hpp"
#include "core/base/time.hpp"
#include "core/base/unicode.hpp"
#include "gui/bridge/cause.hpp"

namespace qob::gui::bridge {

namespace {

// A multiple of three, so that a full chunk turns into 262144 Base64 characters without padding.
constexpr std::size_t kChunkSize = 196608;  // 192 KiB a "chunk" message
constexpr int64_t kDefaultMaxBody = 8388608;
constexpr std::chrono::milliseconds kDefaultMaxTimeout{60000};
constexpr std::chrono::milliseconds kDefaultCloseWait{5000};

// A message of the page, every type's keys in one record.
struct inMsg {
  std::string t;
  int64_t v = 0;
  std::string nonce;
  std::string id;
  uint64_t gen = 0;
  std::string method;
  std::string url;
  std::map<std::string, std::string> headers;
  std::string body;
  int64_t timeoutMs = 0;
  std::string reason;
  std::string level;
  std::string msg;
};

// Turns the page's text into one record. Keys that the message's type does not use may be missing
// and leave their defaults, so an empty id or a generation of 0 can mean that the page sent none.
base::Result<inMsg> decode(std::string_view text) {
  base::Result<base::json::Value> value = base::json::Parse(text);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) {
    return std::unexpected(
        base::Errorf("json: cannot unmarshal {} into a message", value->type_name()));
  }
  inMsg m;
  // The braces are evaluated completely, in order, before the loop starts: the remaining fields
  // are still read after a bad one, and the error returned is the first in this order.
  for (base::Error err : {
           base::json::Field(*value, "t", m.t),
           base::json::Field(*value, "v", m.v),
           base::json::Field(*value, "nonce", m.nonce),
           base::json::Field(*value, "id", m.id),
           base::json::Field(*value, "gen", m.gen),
           base::json::Field(*value, "method", m.method),
           base::json::Field(*value, "url", m.url),
           base::json::Field(*value, "headers", m.headers),
           base::json::Field(*value, "body", m.body),
           base::json::Field(*value, "timeoutMs", m.timeoutMs),
           base::json::Field(*value, "reason", m.reason),
           base::json::Field(*value, "level", m.level),
           base::json::Field(*value, "msg", m.msg),
       }) {
    if (err) return std::unexpected(err);
  }
  return m;
}

base::json::Value headersJSON(const HeaderMap& h) {
  base::json::Value out = base::json::Value::object();
  for (const auto& [name, values] : h) {
    std::string joined;
    // Several values of one header become one string: "a" and "b" give "a, b". The separator
    // depends on what is joined so far, so an empty first value adds none.
    for (const std::string& v : values) joined += (joined.empty() ? "" : ", ") + v;
    out[base::ToLower(name)] = joined;
  }
  return out;
}

// The part that whole and streamed answers have in common; the caller adds "body" to the first and
// "stream" to the second.
base::json::Value resHead(const std::string& id, uint64_t gen, const Response& r) {
  return base::json::Value{{"t", "res"},
                           {"id", id},
                           {"gen", gen},
                           {"status", r.Status},
                           {"statusText", std::string(base::http::StatusText(r.Status))},
                           {"headers", headersJSON(r.Header)}};
}

base::json::Value errMsg(const std::string& id, uint64_t gen, std::string_view code,
                         std::string_view text) {
  return base::json::Value{
      {"t", "err"}, {"id", id}, {"gen", gen}, {"code", code}, {"message", text}};
}

}  // namespace

// One registered call.
struct call {
  uint64_t gen = 0;        // the generation it belongs to
  uint64_t serial = 0;     // tells it from a later call under the same id
  CancelCauseFunc cancel;  // ends its context with a cause
};

// What the session shares with its request threads. NewSession sets id, router and opt before any
// thread exists and they are only read afterwards, so they need no lock; the rest is guarded by
// mu.
struct Session::State : std::enable_shared_from_this<Session::State> {
  std::string id;
  std::shared_ptr<const Router> router;
  Options opt;

  base::Mutex mu;
  std::shared_ptr<Dispatcher> d QOB_GUARDED_BY(mu);
  uint64_t gen QOB_GUARDED_BY(mu) = 0;
  bool closed QOB_GUARDED_BY(mu) = false;
  // Holding an entry here is what entitles a thread to send its whole answer. Taking the entry out
  // silences that answer.
  std::map<std::string, call> calls QOB_GUARDED_BY(mu);
  uint64_t serials QOB_GUARDED_BY(mu) = 0;
  // Not the size of calls: an aborted call leaves the table at once, while its thread counts here
  // until the handler has returned.
  int running QOB_GUARDED_BY(mu) = 0;  // request threads not yet finished
  base::CondVar idle;                  // notified when running drops to 0

  void logf(const std::string& text) const {
    if (opt.Logf) opt.Logf(text);
  }

  void deliver(const base::json::Value& msg, uint64_t msg_gen, bool checked);
  void hello(const inMsg& m);
  void request(inMsg m);
  void abort(const inMsg& m);
  void serve(std::string id, uint64_t gen, uint64_t serial, CauseContext cc, Request req);
  void stream(const std::string& id, uint64_t gen, uint64_t serial, const CauseContext& cc,
              const Request& req, const Response& res);
  // Removes the call when it is still the one registered; true when it was.
  bool unregister(const std::string& id, uint64_t serial);
  void finished();
  void shut(std::vector<CancelCauseFunc>& cancels);
};

// Encodes msg and queues its evaluation on the UI thread. With checked set, it is dropped unless
// msg_gen is the current generation; the refusal of a hello passes false, because it belongs to no
// generation. Takes mu itself, so callers must not hold it.
void Session::State::deliver(const base::json::Value& msg, uint64_t msg_gen, bool checked) {
  base::Result<std::string> text =
      base::json::Encode(msg, base::json::EncodeOptions{.escape_html = true, .indent = false});
  if (!text) {
    logf(fmt::format("bridge: marshal: {}", text.error().message()));
    return;
  }
  // The "&&" makes the script do nothing in a document that has not defined the receiver.
  std::string script = fmt::format("window.__zorvik_recv&&window.__zorvik_recv({})", *text);
  std::shared_ptr<Dispatcher> dispatcher;
  {
    base::MutexLock lock(mu);
    if (closed || (checked && msg_gen != gen) || !d) return;
    // Copied so that Dispatch is called with mu released, since the queued function takes mu
    // again.
    dispatcher = d;
  }
  dispatcher->Dispatch(
      [self = shared_from_this(), dispatcher, script = std::move(script), msg_gen, checked] {
        {
          // A reload or the closing may come between queueing and running. An answer of generation
          // 1 that was queued before the hello that starts generation 2 ends here.
          base::MutexLock lock(self->mu);
          if (self->closed || (checked && msg_gen != self->gen)) return;
        }
        dispatcher->Eval(script);
      });
}

// Starts a new generation for a freshly loaded document. A hello of another protocol version is
// refused before the counter moves, so calls already running go on undisturbed.
void Session::State::hello(const inMsg& m) {
  if (m.v != ProtocolVersion) {
    deliver(
        base::json::Value{{"t", "ready"},
                          {"nonce", m.nonce},
                          {"error", fmt::format("unsupported bridge protocol {} (host speaks {})",
                                                m.v, ProtocolVersion)}},
        0, false);
    return;
  }
  std::vector<CancelCauseFunc> stale;
  uint64_t now = 0;
  {
    base::MutexLock lock(mu);
    if (closed) return;
    // The counter moves and the old calls leave the table under one lock. Otherwise a thread of
    // the old document could still find its entry after the new generation had begun.
    now = ++gen;
    for (auto it = calls.begin(); it != calls.end();) {
      if (it->second.gen < now) {
        stale.push_back(std::move(it->second.cancel));
        it = calls.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Cancelled after mu is released, because the threads this wakes need mu to look for their
  // entries.
  for (const auto& cancel : stale) cancel(ErrStale);
  deliver(base::json::Value{{"t", "ready"},
                            {"v", ProtocolVersion},
                            {"gen", now},
                            {"nonce", m.nonce},
                            {"session", id}},
          now, true);
  if (opt.OnHello) opt.OnHello(now);
}

// Checks a request, registers it and starts its thread. A request without an id is dropped, since
// no answer could name it. Refusals for a bad URL or body are sent from here without registering
// anything, and deliver drops them when the generation is not the current one.
void Session::State::request(inMsg m) {
  if (m.id.empty()) return;
  const std::string method = base::ToUpper(m.method);
  base::Result<LocalURL> url = ParseLocalURL(m.url);
  auto answer = [&](const Response& r) {
    base::json::Value msg = resHead(m.id, m.gen, r);
    msg["body"] = base::base64::Encode(r.Body);
    deliver(msg, m.gen, true);
  };
  if (!url) return answer(Text(400, url.error().message()));
  std::string body;
  if (!m.body.empty()) {
    // Judges the size by the length of the text, before memory is spent on decoding. With the
    // default limit, a body of exactly 8388608 bytes has 11184812 characters, which count as
    // 8388609; the 3 added to the limit lets it pass. Four characters more count as 8388612, over
    // 8388611, and are refused.
    if (static_cast<int64_t>(m.body.size() / 4 * 3) > opt.MaxBody + 3) {
      return answer(Text(413, "request body too large"));
    }
    std::optional<std::string> decoded = base::base64::Decode(m.body);
    if (!decoded) {
      return deliver(errMsg(m.id, m.gen, "protocol", "request body is not valid base64"), m.gen,
                     true);
    }
    body = std::move(*decoded);
  }
  HeaderMap header;
  for (auto& [name, value] : m.headers) SetHeader(header, name, std::move(value));
  const std::chrono::milliseconds asked(m.timeoutMs);
  // The page may shorten the limit but not extend it. With a maximum of 60 s, 100 gives 100 ms,
  // while 0, a negative number and 600000 give 60 s.
  const std::chrono::milliseconds timeout =
      m.timeoutMs > 0 && asked < opt.MaxTimeout ? asked : opt.MaxTimeout;

  CauseContext cc;
  uint64_t serial = 0;
  bool duplicate = false;
  {
    // The look at closed, the new entry and the higher running count share one lock, so once the
    // session is closed no further thread can start behind the back of Close.
    base::MutexLock lock(mu);
    if (closed || m.gen != gen) return;
    duplicate = calls.contains(m.id);
    if (!duplicate) {
      cc = WithCancelCause(base::Background(), timeout, ErrTimeout);
      serial = ++serials;
      calls.emplace(m.id, call{.gen = m.gen, .serial = serial, .cancel = cc.Cancel});
      ++running;
    }
  }
  // Answered after the lock has ended, because deliver takes mu. The first call under the id keeps
  // its entry and goes on.
  if (duplicate) {
    return deliver(errMsg(m.id, m.gen, "protocol", "duplicate request id"), m.gen, true);
  }
  Request req{.Native = false,
              .Method = method.empty() ? "GET" : method,
              .URL = m.url,
              .Path = std::move(url->Path),
              .Query = std::move(url->Query),
              .Header = std::move(header),
              .Body = std::move(body)};
  // Nobody joins the thread; Close follows it through running instead. The captured self keeps the
  // State alive until the thread is done, even when the Session is gone.
  std::thread([self = shared_from_this(), id = std::move(m.id), gen = m.gen, serial,
               cc = std::move(cc), req = std::move(req)]() mutable {
    self->serve(std::move(id), gen, serial, std::move(cc), std::move(req));
  }).detach();
}

// The serial guards against a reused id. If call "a" with serial 1 is aborted and a new "a" gets
// serial 2, the first thread asks for ("a", 1), gets false and leaves the new entry alone.
bool Session::State::unregister(const std::string& id, uint64_t serial) {
  base::MutexLock lock(mu);
  const auto found = calls.find(id);
  if (found == calls.end() || found->second.serial != serial) return false;
  calls.erase(found);
  return true;
}

// Each thread that request starts comes here once, as the last step of serve, to balance the count
// taken at registration.
void Session::State::finished() {
  base::MutexLock lock(mu);
  if (--running == 0) idle.NotifyAll();
}

// The body of a request's thread. A streamed answer is passed on to stream, which does its own
// unregistering; a whole one is sent here if the call is still registered.
void Session::State::serve(std::string id, uint64_t gen, uint64_t serial, CauseContext cc,
                           Request req) {
  base::Result<Response> res = router->Serve(cc.Ctx, req);
  if (res && res->Stream) {
    stream(id, gen, serial, cc, req, *res);
  } else {
    // Settles whether this thread may still answer. A time-out leaves the entry in place, so the
    // page gets a "timeout" error; an abort has already removed it, so the page hears nothing.
    const bool registered = unregister(id, serial);
    cc.Cancel({});
    if (!res) {
      const base::Error& err = res.error();
      const std::string_view code = base::Is(err, ErrTimeout)  ? "timeout"
                                    : base::Is(err, ErrStale)  ? "stale"
                                    : base::Is(err, ErrClosed) ? "closed"
                                                               : "abort";
      if (registered) deliver(errMsg(id, gen, code, err.message()), gen, true);
    } else if (registered) {
      base::json::Value msg = resHead(id, gen, *res);
      msg["body"] = base::base64::Encode(res->Body);
      deliver(msg, gen, true);
    }
  }
  cc.Stop();
  // Comes last because Close may return as soon as the count is 0.
  finished();
}

namespace {

// Sends a streamed body to the page in "chunk" messages.
class chunkWriter : public BodyWriter {
 public:
  chunkWriter(std::function<void(std::string_view)> send, const base::Context& ctx)
      : send_(std::move(send)), ctx_(ctx) {}
  base::Error Write(std::string_view data) override {
    // Cuts data into chunks and looks at the context before each, so a long write stops within one
    // chunk of the call's end. 400000 bytes go out as 196608, 196608 and 6784; empty data sends
    // nothing.
    while (!data.empty()) {
      if (ctx_.Done()) return Cause(ctx_);
      const std::string_view piece = data.substr(0, kChunkSize);
      send_(piece);
      data.remove_prefix(piece.size());
    }
    return {};
  }

 private:
  std::function<void(std::string_view)> send_;
  // Only a reference, so the context must outlive the writer; both stay within one run of stream.
  const base::Context& ctx_;
};

}  // namespace

// Sends the head, then the body in chunks, then "end" or "err". The head has gone out before the
// body is produced, so a later failure can no longer change the status and needs a message of its
// own.
void Session::State::stream(const std::string& id, uint64_t gen, uint64_t serial,
                            const CauseContext& cc, const Request& req, const Response& res) {
  base::json::Value head = resHead(id, gen, res);
  head["stream"] = true;
  deliver(head, gen, true);
  chunkWriter w(
      [&](std::string_view piece) {
        deliver(
            base::json::Value{
                {"t", "chunk"}, {"id", id}, {"gen", gen}, {"data", base::base64::Encode(piece)}},
            gen, true);
      },
      cc.Ctx);
  const base::Error err = res.Stream(cc.Ctx, w);
  // Read before cc.Cancel below, which ends the context itself and would make every stream look
  // cut short.
  const bool ended = cc.Ctx.Done();
  const base::Error cause = Cause(cc.Ctx);
  const bool registered = unregister(id, serial);
  cc.Cancel({});
  // Comes before the look at err: a body that stopped because Write returned the context's cause
  // is reported as a time-out or abort, not as a broken stream.
  if (ended) {
    if (registered) {
      deliver(errMsg(id, gen, base::Is(cause, ErrTimeout) ? "timeout" : "abort", cause.message()),
              gen, true);
    }
  } else if (err) {
    deliver(
        errMsg(id, gen, "stream", fmt::format("{} {}: {}", req.Method, req.Path, err.message())),
        gen, true);
  } else {
    deliver(base::json::Value{{"t", "end"}, {"id", id}, {"gen", gen}}, gen, true);
  }
}

// Removes the call before cancelling it, so its whole answer is not sent and its id is free again
// at once. An unknown id or another generation is ignored, as the call may have just finished.
void Session::State::abort(const inMsg& m) {
  CancelCauseFunc cancel;
  {
    base::MutexLock lock(mu);
    const auto found = calls.find(m.id);
    if (found == calls.end() || found->second.gen != m.gen) return;
    cancel = std::move(found->second.cancel);
    calls.erase(found);
  }
  cancel(m.reason == "timeout" ? ErrTimeout : ErrAborted);
}

// Closes once and hands the cancel functions to the caller, who runs them after mu is released.
// When the session is already closed, cancels stays as it was, so no call is cancelled twice.
void Session::State::shut(std::vector<CancelCauseFunc>& cancels) {
  base::MutexLock lock(mu);
  if (closed) return;
  closed = true;
  for (auto& [call_id, c] : calls) cancels.push_back(std::move(c.cancel));
  calls.clear();
}

std::unique_ptr<Session> NewSession(std::shared_ptr<Router> router, Options opt) {
  // From here on the request threads share the router, so its routes must be registered before.
  router->Freeze();
  auto state = std::make_shared<Session::State>();
  state->id = base::RandomHex(8);
  state->router = std::move(router);
  if (opt.MaxBody == 0) opt.MaxBody = kDefaultMaxBody;
  if (opt.MaxTimeout.count() == 0) opt.MaxTimeout = kDefaultMaxTimeout;
  if (opt.CloseWait.count() == 0) opt.CloseWait = kDefaultCloseWait;
  state->opt = std::move(opt);
  // Uses new because the constructor is private: this function is a friend of Session,
  // std::make_unique is not.
  return std::unique_ptr<Session>(new Session(std::move(state)));
}

// Does not wait. Threads still running keep the State alive, and deliver finds it closed and drops
// what they send.
Session::~Session() {
  std::vector<CancelCauseFunc> cancels;
  s_->shut(cancels);
  for (const auto& cancel : cancels) cancel(ErrClosed);
}

// Answers sent before the first dispatcher is attached are dropped, not kept for it. Functions
// queued already hold the dispatcher they were queued with.
void Session::Attach(std::shared_ptr<Dispatcher> d) {
  base::MutexLock lock(s_->mu);
  s_->d = std::move(d);
}

void Session::Post(std::string_view message) {
  base::Result<inMsg> m = decode(message);
  if (!m) {
    s_->logf(fmt::format("bridge: undecodable message: {}", m.error().message()));
    return;
  }
  // Console lines are passed on whatever their generation, and need no hello before them.
  if (m->t == "log") {
    if (s_->opt.OnPageLog) s_->opt.OnPageLog(m->level, m->msg);
  } else if (m->t == "req") {
    s_->request(std::move(*m));
  } else if (m->t == "abort") {
    s_->abort(*m);
  } else if (m->t == "hello") {
    s_->hello(*m);
  } else {
    s_->logf(fmt::format("bridge: unknown message type {}", base::Quote(m->t)));
    // Without an id the page could not match an error to anything, so such a message is only
    // logged.
    if (!m->id.empty()) {
      s_->deliver(errMsg(m->id, m->gen, "protocol", "unknown message type " + m->t), m->gen, true);
    }
  }
}

base::Error Session::Close() {
  std::vector<CancelCauseFunc> cancels;
  {
    base::MutexLock lock(s_->mu);
    if (s_->closed) return {};
  }
  s_->shut(cancels);
  for (const auto& cancel : cancels) cancel(ErrClosed);
  base::MutexLock lock(s_->mu);
  // Fixed once before the loop, so wake-ups along the way do not prolong the wait.
  const auto deadline = std::chrono::steady_clock::now() + s_->opt.CloseWait;
  while (s_->running != 0) {
    if (!s_->idle.WaitUntil(s_->mu, deadline)) break;
  }
  // Looked at again, because the last handler may finish just as the wait gives up.
  if (s_->running != 0) {
    return base::Errorf("bridge: handlers still running {} after close (they ignore their context)",
                        base::FormatDuration(s_->opt.CloseWait));
  }
  return {};
}

const std::string& Session::ID() const { return s_->id; }

// Writes the configuration ahead of the page script, so that it is in place when the script runs.
// "external" and "transport" are written in any case; the other keys appear only when they differ
// from zero, false or empty.
std::string InitScript(const PageConfig& cfg) {
  base::json::Value j{{"external", cfg.external.empty() ? "reject" : cfg.external},
                      {"transport", cfg.transport}};
  base::json::PutIfNotEmpty(j, "origin", cfg.origin);
  if (cfg.defaultTimeoutMs != 0) j["defaultTimeoutMs"] = cfg.defaultTimeoutMs;
  if (cfg.handshakeTimeoutMs != 0) j["handshakeTimeoutMs"] = cfg.handshakeTimeoutMs;
  if (cfg.forwardConsole) j["forwardConsole"] = true;
  if (cfg.selftest) j["selftest"] = true;
  if (cfg.run != 0) j["run"] = cfg.run;
  if (cfg.protocolOverride != 0) j["protocolOverride"] = cfg.protocolOverride;
  // Encoding a record of strings, integers and booleans cannot fail.
  const std::string text =
      base::json::Encode(j, base::json::EncodeOptions{.escape_html = true, .indent = false})
          .value_or("{}");
  return fmt::format("window.__zorvik_config={};\n{}", text, PageScript());
}

}  // namespace qob::gui::bridge
