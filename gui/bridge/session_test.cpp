/*
 * Drives a real session against a fake UI thread. A test posts JSON as the page would, FakeUI
 * queues the functions the session dispatches, and the test thread runs them and parses each
 * evaluated script back into JSON. Handlers run on the session's own threads and report through
 * latches, which the test waits for before it goes on. The evaluated messages pile up over a whole
 * test, so with one hello at the start index 0 is its "ready" and answers begin at 1. Silence is
 * checked by showing that the next message belongs to a later request.
 */
#include "gui/bridge/session.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/base64/base64.hpp"
#include "gui/assets/resolver.hpp"
#include "gui/bridge/cause.hpp"

namespace qob::gui::bridge {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Must match the script that the session's deliver builds, character for character.
constexpr std::string_view kPrefix = "window.__zorvik_recv&&window.__zorvik_recv(";

// Generous bound on waiting for something the code signals; a test that
// reaches it has failed.
constexpr auto kPatience = 20s;

std::string b64(std::string_view s) { return base::base64::Encode(s); }

// The fallback text makes a bad body fail the comparison with a readable value.
std::string unb64(const std::string& s) { return base::base64::Decode(s).value_or("<not base64>"); }

// The UI thread's stand-in: Dispatch queues functions, the test thread runs
// them (as the UI thread would) and collects what they evaluate.
class FakeUI : public Dispatcher {
 public:
  // Called from request threads as well as the test thread, hence the lock.
  void Dispatch(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
    cv_.notify_all();
  }
  // Strips the call around the JSON and keeps the message. A failed ASSERT returns early, so a
  // malformed script adds nothing and WaitMessages goes on waiting.
  void Eval(const std::string& script) override {
    ASSERT_TRUE(script.starts_with(kPrefix)) << script;
    ASSERT_TRUE(script.ends_with(")"));
    evaluated.push_back(
        Json::parse(script.substr(kPrefix.size(), script.size() - kPrefix.size() - 1)));
  }
  // Runs queued functions until n messages have been evaluated in all.
  const std::vector<Json>& WaitMessages(std::size_t n) {
    // Counts messages and not functions run, because a queued function whose generation has passed
    // evaluates nothing.
    while (evaluated.size() < n) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, kPatience, [&] { return !queue_.empty(); })) {
          ADD_FAILURE() << "waited in vain for message " << evaluated.size() + 1;
          return evaluated;
        }
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs with mu_ released, so that request threads can queue more in the meantime.
      fn();
    }
    // A reference to the growing vector. An element taken from it is good only until the next
    // message is evaluated, because the vector may then move its elements.
    return evaluated;
  }
  // Runs what is queued now.
  void RunQueued() {
    // The queue is swapped out and run without the lock; what is queued meanwhile waits for the
    // next call.
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lock(mu_);
      now.swap(queue_);
    }
    for (auto& fn : now) fn();
  }
  std::size_t Queued() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  // Needs no lock, since it is filled and read on the test thread alone.
  std::vector<Json> evaluated;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

// A one-shot signal between threads.
struct Latch {
  std::promise<void> p;
  // Made from p, so it must be declared after it. Being shared, it can be waited for more than
  // once.
  std::shared_future<void> f = p.get_future().share();
  // A promise can be set only once, a second time throws. Tests that run a handler in rounds
  // therefore assign a new Latch before each.
  void Open() { p.set_value(); }
  bool Wait() const { return f.wait_for(kPatience) == std::future_status::ready; }
};

// Offers a router with handlers for the usual and the awkward cases: echoing, blocking until
// cancelled, ignoring the context, and streams that finish, hang or fail. Routes are added in
// SetUp because NewSession freezes the router.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No asset sources, so the answers come from the handlers below or from the router itself.
    std::vector<std::unique_ptr<assets::Source>> none;
    router = std::make_shared<Router>(assets::NewResolver(std::move(none)));
    // Reports the request as the handler sees it, so a test can compare what crossed the bridge.
    // The status 201 differs from the usual 200 to show that it is carried over.
    handle("GET", "/api/echo", [](const base::Context&, const Request& req) {
      Json j{{"method", req.Method},
             {"url", req.URL},
             {"body", req.Body},
             {"test", GetHeader(req.Header, "X-Test")}};
      return Response(JSONBytes(201, j.dump()));
    });
    handle("POST", "/api/echo",
           [](const base::Context&, const Request& req) { return Text(200, req.Body); });
    handle("POST", "/api/size", [](const base::Context&, const Request& req) {
      return Text(200, std::to_string(req.Body.size()));
    });
    // Blocks until its context ends and reports the cause.
    handle("GET", "/api/block", [this](const base::Context& ctx, const Request&) {
      started.Open();
      ctx.Wait();
      // Written before ended opens, so a test that has waited for ended reads it without a race.
      // The "late" answer below should never reach the page.
      cause = Cause(ctx);
      ended.Open();
      return Text(200, "late");
    });
    // Ignores its context until the test lets it go.
    handle("GET", "/api/ignore", [this](const base::Context&, const Request&) {
      started.Open();
      // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
      // function that returns a Response.
      EXPECT_TRUE(release.Wait());
      finished.Open();
      return Text(200, "done");
    });
    handle("GET", "/api/stream", [](const base::Context&, const Request&) {
      Response r{.Status = 200, .Stream = [](const base::Context&, BodyWriter& w) {
                   // An empty write comes first to show that it produces no chunk.
                   if (base::Error err = w.Write("")) return err;
                   return w.Write(std::string(400000, 'z'));
                 }};
      SetHeader(r.Header, "Content-Type", "application/octet-stream");
      return r;
    });
    handle("GET", "/api/endless", [this](const base::Context&, const Request&) {
      return Response{.Status = 200, .Stream = [this](const base::Context& ctx, BodyWriter& w) {
                        if (base::Error err = w.Write("x")) return err;
                        // Opened after the first write, so a test that waits for it knows that "x"
                        // is already queued.
                        started.Open();
                        ctx.Wait();
                        // The context has ended by now, so this write sends nothing and returns
                        // the cause, which the test compares.
                        base::Error err = w.Write("y");
                        cause = err;
                        ended.Open();
                        return err;
                      }};
    });
    handle("GET", "/api/badstream", [](const base::Context&, const Request&) {
      return Response{.Status = 200, .Stream = [](const base::Context&, BodyWriter&) {
                        return base::Sentinel("disk gone");
                      }};
    });
  }
  void TearDown() override {
    if (session) {
      // An error converts to true, so this expects Close to succeed. It also waits for handlers,
      // which use the fixture's latches and must be done before those are destroyed.
      EXPECT_FALSE(session->Close());
    }
  }

  // Wraps a handler that returns a plain Response into the result type the router takes.
  void handle(std::string method, std::string path,
              std::function<Response(const base::Context&, const Request&)> fn) {
    ASSERT_FALSE(router->Handle(method, path,
                                [fn](const base::Context& ctx,
                                     const Request& req) -> base::Result<std::optional<Response>> {
                                  return fn(ctx, req);
                                }));
  }

  void open(Options opt = {}) {
    // Replaces any Logf the test passed in, so that diagnostics can be checked in logs.
    opt.Logf = [this](const std::string& line) { logs.push_back(line); };
    session = NewSession(router, std::move(opt));
    session->Attach(ui);
  }

  // Posts a hello and returns the generation of its "ready".
  uint64_t hello() {
    const std::size_t before = ui->evaluated.size();
    session->Post(R"({"t":"hello","v":1,"nonce":"n"})");
    // Waits for one message more than before and takes the last. This relies on no other answer
    // being queued ahead of the "ready".
    const Json& ready = ui->WaitMessages(before + 1).back();
    return ready.value("gen", uint64_t{0});
  }

  void req(uint64_t gen, std::string id, std::string method, std::string url, Json extra = {}) {
    Json m{{"t", "req"}, {"id", id}, {"gen", gen}, {"method", method}, {"url", url}};
    // The default extra is a JSON null and adds nothing; an object adds its keys or overrides
    // those above.
    if (extra.is_object()) m.update(extra);
    session->Post(m.dump());
  }

  std::shared_ptr<Router> router;
  std::shared_ptr<FakeUI> ui = std::make_shared<FakeUI>();
  std::unique_ptr<Session> session;
  std::vector<std::string> logs;
  Latch started, ended, release, finished;
  base::Error cause;
};

TEST_F(SessionTest, HandshakeStartsAGenerationPerDocument) {
  std::vector<uint64_t> hellos;
  open({.OnHello = [&](uint64_t gen) { hellos.push_back(gen); }});
  EXPECT_EQ(session->ID().size(), 16u);
  EXPECT_EQ(session->ID().find_first_not_of("0123456789abcdef"), std::string::npos);

  // A refused version is answered, but starts no generation: OnHello stays silent and the accepted
  // hello below still gets generation 1.
  session->Post(R"({"t":"hello","v":2,"nonce":"old"})");
  const Json& refused = ui->WaitMessages(1)[0];
  EXPECT_EQ(refused, (Json{{"t", "ready"},
                           {"nonce", "old"},
                           {"error", "unsupported bridge protocol 2 (host speaks 1)"}}));
  EXPECT_TRUE(hellos.empty());

  // Keys are found regardless of case, and an unknown key does no harm.
  session->Post(R"({"T":"hello","V":1,"Nonce":"abc","extra":true})");
  EXPECT_EQ(
      ui->WaitMessages(2)[1],
      (Json{{"t", "ready"}, {"v", 1}, {"gen", 1}, {"nonce", "abc"}, {"session", session->ID()}}));
  EXPECT_EQ(hello(), 2u);
  EXPECT_EQ(hellos, (std::vector<uint64_t>{1, 2}));
}

TEST_F(SessionTest, HandsConsoleLinesToTheirReceiver) {
  std::vector<std::string> lines;
  open({.OnPageLog = [&](const std::string& level, const std::string& msg) {
    lines.push_back(level + ": " + msg);
  }});
  // Posted without any hello before, since console lines do not depend on a generation.
  session->Post(R"({"t":"log","level":"warn","msg":"careful"})");
  session->Post(R"({"t":"log","level":"error","msg":"uncaught: x @a.js:3"})");
  EXPECT_EQ(lines, (std::vector<std::string>{"warn: careful", "error: uncaught: x @a.js:3"}));
  EXPECT_EQ(ui->Queued(), 0u) << "no answer to a console line";
}

TEST_F(SessionTest, CarriesRequestsAndTheirAnswers) {
  open();
  const uint64_t gen = hello();
  // The method is sent in lower case and must reach the handler as "GET"; the header is sent as
  // "x-test" and looked up as "X-Test".
  req(gen, "1", "get", "/api/echo?x=1", {{"headers", {{"x-test", "yes"}}}, {"timeoutMs", 0}});
  const Json& res = ui->WaitMessages(2)[1];
  EXPECT_EQ(res["t"], "res");
  EXPECT_EQ(res["id"], "1");
  EXPECT_EQ(res["gen"], gen);
  EXPECT_EQ(res["status"], 201);
  EXPECT_EQ(res["statusText"], "Created");
  EXPECT_EQ(res["headers"], (Json{{"content-type", "application/json"}}));
  EXPECT_EQ(Json::parse(unb64(res["body"])),
            (Json{{"method", "GET"}, {"url", "/api/echo?x=1"}, {"body", ""}, {"test", "yes"}}));

  req(gen, "2", "POST", "/api/echo", {{"body", b64("payload")}});
  const Json& posted = ui->WaitMessages(3)[2];
  EXPECT_EQ(unb64(posted["body"]), "payload");
  EXPECT_EQ(posted["headers"]["content-type"], "text/plain; charset=utf-8");
}

// Each case posts one message and expects one answer. A bad URL, a wrong method and an unknown
// path come back as ordinary answers with a status, while bad Base64 and an unknown type are
// errors of the protocol.
TEST_F(SessionTest, RefusesBadRequests) {
  open();
  const uint64_t gen = hello();
  struct Case {
    Json msg;
    Json want;  // the keys the answer must have
  };
  const Case cases[] = {
      {{{"t", "req"}, {"id", "a"}, {"gen", gen}, {"url", "http://x/"}},
       {{"t", "res"}, {"status", 400}, {"body", b64(R"(not a local URL: "http://x/")")}}},
      {{{"t", "req"}, {"id", "b"}, {"gen", gen}, {"url", "/api/echo"}, {"body", "!!!!"}},
       {{"t", "err"}, {"code", "protocol"}, {"message", "request body is not valid base64"}}},
      {{{"t", "req"},
        {"id", "c"},
        {"gen", gen},
        {"url", "/api/echo"},
        {"body", "QUJD"},
        {"method", "DELETE"}},
       {{"t", "res"}, {"status", 405}}},
      {{{"t", "bogus"}, {"id", "d"}, {"gen", gen}},
       {{"t", "err"}, {"code", "protocol"}, {"message", "unknown message type bogus"}}},
      {{{"t", "req"}, {"id", "e"}, {"gen", gen}, {"url", "/api/nothing"}},
       {{"t", "res"}, {"status", 404}, {"statusText", "Not Found"}}},
  };
  std::size_t n = ui->evaluated.size();
  for (const Case& c : cases) {
    session->Post(c.msg.dump());
    // One answer per message, so the expected count rises by one each time. Running the cases one
    // after another keeps answers of different threads from changing places.
    const Json& got = ui->WaitMessages(++n).back();
    EXPECT_EQ(got["id"], c.msg["id"]);
    for (const auto& [key, value] : c.want.items()) {
      EXPECT_EQ(got[key], value) << c.msg.dump();
    }
  }
  session->Post("{not json");
  session->Post(R"({"t":"bogus"})");
  session->Post(R"({"t":"req","gen":1,"url":"/api/echo"})");  // no id: dropped
  // The first line stems from the "bogus" case in the table, the other two from the posts just
  // above. The request without an id leaves no line.
  EXPECT_EQ(logs.size(), 3u);
  EXPECT_TRUE(logs[1].starts_with("bridge: undecodable message: ")) << logs[1];
  EXPECT_EQ(logs[2], R"(bridge: unknown message type "bogus")");
}

TEST_F(SessionTest, LimitsBodiesBeforeDecodingThem) {
  open();
  const uint64_t gen = hello();
  // 11184816 Base64 characters announce 8388612 bytes: 1 over MaxBody + 3.
  auto post = [&](std::string id, std::size_t chars) {
    session->Post(R"({"t":"req","id":")" + id + R"(","gen":)" + std::to_string(gen) +
                  R"(,"method":"POST","url":"/api/size","body":")" + std::string(chars, 'A') +
                  R"("})");
  };
  // Refused by its length alone, before decoding and before a thread is started.
  post("big", 11184816);
  const Json& big = ui->WaitMessages(2)[1];
  EXPECT_EQ(big["status"], 413);
  EXPECT_EQ(unb64(big["body"]), "request body too large");
  // 11184812 / 4 * 3 is 8388609, below the 8388611 that still pass. The text has no padding, so
  // the handler receives just as many bytes.
  post("fits", 11184812);
  const Json& fits = ui->WaitMessages(3)[2];
  EXPECT_EQ(fits["status"], 200);
  EXPECT_EQ(unb64(fits["body"]), "8388609");
}

TEST_F(SessionTest, DropsMessagesOfOtherGenerationsAndDuplicates) {
  open();
  ASSERT_EQ(hello(), 1u);
  ASSERT_EQ(hello(), 2u);
  // Generation 2 is current by now, so this is dropped without a trace.
  req(1, "old", "GET", "/api/echo");  // another generation: no answer at all
  req(2, "1", "GET", "/api/block");
  ASSERT_TRUE(started.Wait());
  req(2, "1", "GET", "/api/echo");  // duplicate while the first goes on
  // The two "ready" messages are 0 and 1. That the duplicate's error comes next also shows that
  // "old" got no answer.
  const Json& dup = ui->WaitMessages(3)[2];
  EXPECT_EQ(dup, (Json{{"t", "err"},
                       {"id", "1"},
                       {"gen", 2},
                       {"code", "protocol"},
                       {"message", "duplicate request id"}}));
  session->Post(R"({"t":"abort","id":"1","gen":2})");
  ASSERT_TRUE(ended.Wait());
  // The duplicate left the first call registered, so the abort still found it.
  EXPECT_EQ(cause, ErrAborted);
  req(2, "2", "GET", "/api/echo");
  // Message 4 is the answer to "2", so nothing was sent for the aborted call before it.
  EXPECT_EQ(ui->WaitMessages(4)[3]["id"], "2");
}

TEST_F(SessionTest, ANewGenerationEndsTheCallsOfTheOldOne) {
  open();
  const uint64_t gen = hello();
  req(gen, "1", "GET", "/api/block");
  ASSERT_TRUE(started.Wait());
  EXPECT_EQ(hello(), gen + 1);
  ASSERT_TRUE(ended.Wait());
  // The handler saw the reload as its cause, although the page sent no abort.
  EXPECT_EQ(cause, ErrStale);
  // The next answer of the new document is the next message the page sees.
  req(gen + 1, "1", "GET", "/api/echo");
  const std::vector<Json>& all = ui->WaitMessages(3);
  EXPECT_EQ(all[2]["gen"], gen + 1);
  EXPECT_EQ(all[2]["status"], 201);
}

TEST_F(SessionTest, AnswersQueuedForAnOldGenerationAreNeverEvaluated) {
  open();
  const uint64_t gen = hello();
  req(gen, "1", "GET", "/api/echo");
  // Wait until the answer is queued for the UI thread, then reload.
  while (ui->Queued() == 0) ui->WaitMessages(ui->evaluated.size());
  session->Post(R"({"t":"hello","v":1,"nonce":"n2"})");
  ui->RunQueued();  // the stale answer, then the new ready
  // Two functions ran but one message was added: the first "ready" and the new one make two. The
  // old answer was stopped by the second check inside its queued function.
  ASSERT_EQ(ui->evaluated.size(), 2u);
  EXPECT_EQ(ui->evaluated[1]["t"], "ready");
  EXPECT_EQ(ui->evaluated[1]["gen"], gen + 1);
}

TEST_F(SessionTest, TimesCallsOut) {
  // Short, so that the cases falling back to the maximum end after 300 ms each.
  open({.MaxTimeout = 300ms});
  const uint64_t gen = hello();
  struct Case {
    int64_t timeoutMs;
  };
  // 0, negative and too large fall back to MaxTimeout; 100 is its own.
  for (const Case& c : {Case{0}, Case{-5}, Case{600000}, Case{100}}) {
    // Both latches were used up by the round before, as the handler opens them each time.
    started = Latch();
    ended = Latch();
    const std::size_t n = ui->evaluated.size();
    req(gen, "t" + std::to_string(c.timeoutMs), "GET", "/api/block", {{"timeoutMs", c.timeoutMs}});
    ASSERT_TRUE(ended.Wait());
    EXPECT_EQ(cause, ErrTimeout);
    // The handler returned a 200 after its time was up, yet the page gets the time-out error. The
    // call was still registered, so unlike an aborted one it is answered.
    const Json& err = ui->WaitMessages(n + 1).back();
    EXPECT_EQ(err, (Json{{"t", "err"},
                         {"id", "t" + std::to_string(c.timeoutMs)},
                         {"gen", gen},
                         {"code", "timeout"},
                         {"message", "request timed out"}}));
  }
}

TEST_F(SessionTest, AbortsEndCallsWithoutAnswer) {
  open();
  const uint64_t gen = hello();
  struct Case {
    std::string reason;
    base::Error want;
  };
  // The page can name a time-out as the reason of its abort; with no reason the cause is
  // ErrAborted.
  for (const Case& c : {Case{"timeout", ErrTimeout}, Case{"", ErrAborted}}) {
    started = Latch();
    ended = Latch();
    // Both rounds use the id "a". The second is accepted because the abort took the first out of
    // the table at once, whether or not its thread has finished.
    req(gen, "a", "GET", "/api/block");
    ASSERT_TRUE(started.Wait());
    session->Post(R"({"t":"abort","id":"zzz","gen":1})");  // unknown id: ignored
    session->Post(R"({"t":"abort","id":"a","gen":99})");   // other generation: ignored
    Json abort{{"t", "abort"}, {"id", "a"}, {"gen", gen}};
    if (!c.reason.empty()) abort["reason"] = c.reason;
    session->Post(abort.dump());
    // That the handler ends with the wanted cause shows that neither of the two mismatched aborts
    // had touched it.
    ASSERT_TRUE(ended.Wait());
    EXPECT_EQ(cause, c.want);
  }
  req(gen, "after", "GET", "/api/echo");
  const std::vector<Json>& all = ui->WaitMessages(2);
  EXPECT_EQ(all[1]["id"], "after") << "no answer for the aborted calls";
}

TEST_F(SessionTest, StreamsBodiesInChunks) {
  open();
  const uint64_t gen = hello();
  req(gen, "s", "GET", "/api/stream");
  // Six messages: the "ready", the head, three chunks and the "end". The handler's empty write
  // accounts for none of them.
  const std::vector<Json>& all = ui->WaitMessages(6);
  EXPECT_EQ(all[1], (Json{{"t", "res"},
                          {"id", "s"},
                          {"gen", gen},
                          {"status", 200},
                          {"statusText", "OK"},
                          {"headers", {{"content-type", "application/octet-stream"}}},
                          {"stream", true}}));
  // Two full chunks hold 393216 of the 400000 bytes, which leaves 6784.
  const std::size_t sizes[] = {196608, 196608, 6784};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(all[2 + i]["t"], "chunk");
    EXPECT_EQ(unb64(all[2 + i]["data"]), std::string(sizes[i], 'z'));
  }
  EXPECT_EQ(all[5], (Json{{"t", "end"}, {"id", "s"}, {"gen", gen}}));

  req(gen, "bad", "GET", "/api/badstream");
  const std::vector<Json>& bad = ui->WaitMessages(8);
  // The head with status 200 had gone out before the body failed, so the failure follows as a
  // separate "err" that names method and path.
  EXPECT_EQ(bad[6]["stream"], true);
  EXPECT_EQ(bad[7], (Json{{"t", "err"},
                          {"id", "bad"},
                          {"gen", gen},
                          {"code", "stream"},
                          {"message", "GET /api/badstream: disk gone"}}));
}

TEST_F(SessionTest, AnAbortedStreamStopsWriting) {
  open();
  const uint64_t gen = hello();
  req(gen, "s", "GET", "/api/endless");
  ASSERT_TRUE(started.Wait());
  // "x" is queued but not evaluated yet. An abort does not change the generation, so that chunk
  // still reaches the page below.
  session->Post(Json{{"t", "abort"}, {"id", "s"}, {"gen", gen}}.dump());
  ASSERT_TRUE(ended.Wait());
  EXPECT_EQ(cause, ErrAborted);
  req(gen, "next", "GET", "/api/echo");
  // Head and the first chunk, then nothing of "s" until the next answer.
  const std::vector<Json>& all = ui->WaitMessages(4);
  EXPECT_EQ(all[1]["stream"], true);
  EXPECT_EQ(unb64(all[2]["data"]), "x");
  // Neither "y" nor an "end" or "err" of the aborted stream comes before this answer.
  EXPECT_EQ(all[3]["id"], "next");
}

TEST_F(SessionTest, CloseEndsCallsAndWaitsForHandlers) {
  open({.CloseWait = 200ms});
  const uint64_t gen = hello();
  req(gen, "b", "GET", "/api/block");
  ASSERT_TRUE(started.Wait());
  // The blocked handler ends as soon as its context does, well within the 200 ms, so there is no
  // error.
  EXPECT_FALSE(session->Close());
  EXPECT_EQ(cause, ErrClosed);
  // Nothing after Close reaches the page, and hellos get no answer.
  session->Post(R"({"t":"hello","v":1,"nonce":"x"})");
  ui->RunQueued();
  // Still just the first "ready": the closed session dropped the answer of the blocked call and
  // ignored the hello.
  EXPECT_EQ(ui->evaluated.size(), 1u);
  EXPECT_FALSE(session->Close());
}

TEST_F(SessionTest, CloseGivesUpOnHandlersThatIgnoreTheirContext) {
  open({.CloseWait = 100ms});
  const uint64_t gen = hello();
  req(gen, "i", "GET", "/api/ignore");
  // Makes sure the handler is past its start and will hold Close up for the full 100 ms.
  ASSERT_TRUE(started.Wait());
  EXPECT_EQ(session->Close().message(),
            "bridge: handlers still running 100ms after close (they ignore their context)");
  // A second call returns at once without an error, even though the handler is still running.
  EXPECT_FALSE(session->Close());
  // The handler uses the fixture's latches, so it must be let go and seen to finish before the
  // fixture is destroyed.
  release.Open();
  ASSERT_TRUE(finished.Wait());
  // Destroys the session while its thread may still be winding up; the thread has its own share of
  // the State. TearDown then finds no session to close.
  session.reset();
}

TEST_F(SessionTest, WithoutADispatcherMessagesAreDropped) {
  // Does not use open, which would attach the dispatcher at once.
  session = NewSession(router, {});
  // The "ready" is lost, but generation 1 has begun all the same, which is why the requests below
  // can name it.
  session->Post(R"({"t":"hello","v":1,"nonce":"n"})");
  // Answered at once (a bad URL), while nothing is attached.
  session->Post(R"({"t":"req","id":"1","gen":1,"url":"http://x/"})");
  session->Attach(ui);
  req(1, "2", "GET", "/api/echo");
  // The first message the page sees is the answer to "2", so what was sent before Attach was not
  // kept.
  EXPECT_EQ(ui->WaitMessages(1)[0]["id"], "2");
}

TEST(InitScript, WritesTheConfigurationBeforeThePageScript) {
  // With nothing set, "external" falls back to "reject" and "transport" is written although it is
  // empty; the optional keys are absent.
  const std::string plain = InitScript({});
  EXPECT_EQ(plain, "window.__zorvik_config={\"external\":\"reject\",\"transport\":\"\"};\n" +
                       std::string(PageScript()));
  const std::string full = InitScript({.external = "passthrough",
                                       .transport = "native",
                                       .origin = "zorvik://app",
                                       .defaultTimeoutMs = 10,
                                       .handshakeTimeoutMs = 20,
                                       .forwardConsole = true,
                                       .selftest = true,
                                       .run = 3,
                                       .protocolOverride = 2});
  // Compares the text and not parsed JSON, so it also pins the order of the keys to the order in
  // which InitScript adds them.
  EXPECT_TRUE(full.starts_with(
      "window.__zorvik_config={\"external\":\"passthrough\",\"transport\":\"native\","
      "\"origin\":\"zorvik://app\",\"defaultTimeoutMs\":10,\"handshakeTimeoutMs\":20,"
      "\"forwardConsole\":true,\"selftest\":true,\"run\":3,\"protocolOverride\":2};\n"))
      << full.substr(0, 300);
}

}  // namespace
}  // namespace qob::gui::bridge
