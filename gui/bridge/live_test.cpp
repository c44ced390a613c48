// The page script and the session speaking to each other: headless chromium
// runs the page script in a real document, and its native binding and the
// evaluation of answers travel over the browser's debugging pipe to a real
// Session and Router in this process. The browser is started once for the
// suite; the test thread is the UI thread: it runs dispatched functions and
// hands posted messages to the session.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "gui/assets/resolver.hpp"
#include "gui/bridge/cause.hpp"
#include "gui/bridge/session.hpp"
#include "tests/support/make_temp_dir.hpp"

extern char** environ;

namespace qob::gui::bridge {
namespace {

using Json = nlohmann::json;

// Generous bound on waiting for something the other side signals; a test
// that reaches it has failed.
constexpr std::chrono::seconds kBrowserPatience{30};

// Functions for the UI thread, queued by any thread; a byte on a pipe wakes
// the loop.
class PipeUI : public Dispatcher {
 public:
  // Non-blocking at both ends: the drain in RunQueued stops at an empty pipe, and Dispatch does
  // not hang on a full one.
  PipeUI() { EXPECT_EQ(pipe2(wake_, O_CLOEXEC | O_NONBLOCK), 0); }
  ~PipeUI() override {
    close(wake_[0]);
    close(wake_[1]);
  }
  // The write's result can be ignored: it fails on a full pipe, but then the bytes already there
  // wake the loop.
  void Dispatch(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
    (void)!write(wake_[1], "x", 1);
  }
  void Eval(const std::string& script) override { eval(script); }
  // Empties the pipe before taking the queue. A function queued after the swap writes its byte
  // after the drain, so the next poll sees it; in the reverse order that byte could be swallowed
  // and the function left waiting.
  void RunQueued() {
    char buf[256];
    while (read(wake_[0], buf, sizeof buf) > 0) {
    }
    // The queue is swapped out under the lock and run without it, so a function may call Dispatch
    // itself; what it adds waits for the next round.
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lock(mu_);
      now.swap(queue_);
    }
    for (auto& fn : now) fn();
  }
  int fd() const { return wake_[0]; }
  std::function<void(const std::string&)> eval;

 private:
  int wake_[2];
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
};

// All state is static because one browser, session and page serve the whole suite. A case goes
// through run, which evaluates its script and then stays in loop; loop feeds the page's messages
// to the session and runs what the session dispatches, until the report arrives. send and loop
// share the id counter and the buffer without a lock, so they belong on the test thread; the
// handlers' cause has its own mutex.
class LiveBridge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base::Result<std::string> dir = qob::tests::support::MakeTempDir("", "live-bridge-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    std::ofstream(dir_ + "/index.html") << "<!DOCTYPE html><title>live</title>";

    std::vector<std::unique_ptr<assets::Source>> none;
    auto router = std::make_shared<Router>(assets::NewResolver(std::move(none)));
    // Handle returns an error that is empty on success. A failed assertion leaves only this
    // lambda, not the set-up.
    auto handle = [&](std::string method, std::string path, HandlerFunc fn) {
      ASSERT_FALSE(router->Handle(method, path, std::move(fn)));
    };
    handle("POST", "/api/echo",
           [](const base::Context&, const Request& req) -> base::Result<std::optional<Response>> {
             Json q = Json::object();
             if (req.Query) q = *req.Query;
             return JSONBytes(200, Json{{"method", req.Method},
                                        {"path", req.Path},
                                        {"query", q},
                                        {"test", GetHeader(req.Header, "X-Test")},
                                        {"type", GetHeader(req.Header, "Content-Type")},
                                        {"body", req.Body}}
                                       .dump());
           });
    // Writes 400000 bytes, "abc...z" over and over, in a single Write; the test recomputes their
    // sum and expects the page to read them in three chunks.
    handle("GET", "/api/stream",
           [](const base::Context&, const Request&) -> base::Result<std::optional<Response>> {
             return Response{.Status = 200, .Stream = [](const base::Context&, BodyWriter& w) {
                               std::string data(400000, 'a');
                               for (std::size_t i = 0; i < data.size(); ++i) data[i] += i % 26;
                               return w.Write(data);
                             }};
           });
    // Waits for its context to end and hands the cause to /api/cause, which
    // waits for it.
    handle("GET", "/api/wait",
           [](const base::Context& ctx, const Request&) -> base::Result<std::optional<Response>> {
             // Blocks its thread until the page gives up, so the handler has to run off the test
             // thread, which must go on passing the page's messages to the session.
             ctx.Wait();
             std::lock_guard lock(cause_mu_);
             last_cause_ = Cause(ctx).message();
             cause_cv_.notify_all();
             return std::unexpected(Cause(ctx));
           });
    handle("GET", "/api/cause",
           [](const base::Context&, const Request&) -> base::Result<std::optional<Response>> {
             std::unique_lock lock(cause_mu_);
             // The predicate covers a cause recorded before this request came as well as one still
             // to come. If none comes, the answer is an empty text and the case fails on the
             // comparison.
             cause_cv_.wait_for(lock, kBrowserPatience, [] { return !last_cause_.empty(); });
             // Taking the cause leaves the string empty, so the next case waits for its own cause
             // and cannot read this one.
             return Text(200, std::exchange(last_cause_, std::string()));
           });
    handle("POST", "/rpc/sum",
           [](const base::Context&, const Request& req) -> base::Result<std::optional<Response>> {
             Json p = Json::parse(req.Body);
             return JSONBytes(200, Json{{"sum", p["a"].get<int>() + p["b"].get<int>()}}.dump());
           });
    session_ = NewSession(router, {}).release();
    ui_ = new PipeUI();
    // Uses send and not call: waiting for the reply here would start a second loop inside the one
    // that is running the dispatched function. The reply is later read by loop and matches no
    // waiting id.
    ui_->eval = [](const std::string& script) {
      send("Runtime.evaluate", {{"expression", script}});
    };
    // The deleter does nothing because the suite owns ui_, which TearDownTestSuite deletes only
    // after the session.
    session_->Attach(std::shared_ptr<Dispatcher>(ui_, [](Dispatcher*) {}));

    startBrowser();
    // These two calls address the browser itself, since page_ is not known until the attach
    // answers. With flatten, the page's messages share the same pipe, marked by their sessionId.
    Json target = call("Target.createTarget", {{"url", "about:blank"}}, false);
    Json attached =
        call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}}, false);
    page_ = attached["sessionId"];
    // The binding calls and the load event are reported only once their domains are enabled, so
    // both lines come before the navigation.
    call("Runtime.enable", {});
    call("Page.enable", {});
    call("Runtime.addBinding", {{"name", "__native_post"}});
    call("Runtime.addBinding", {{"name", "__report"}});
    // Registered before navigating, so it runs ahead of the document's own scripts. A binding
    // takes only a string, hence the JSON.stringify around the message.
    call(
        "Page.addScriptToEvaluateOnNewDocument",
        {{"source", "window.__zorvik_post = function (m) { __native_post(JSON.stringify(m)); };\n" +
                        InitScript({.defaultTimeoutMs = 20000})}});
    call("Page.navigate", {{"url", "file://" + dir_ + "/index.html"}});
    // The load event may already have passed through loop while call waited for the navigation's
    // reply. Waiting for it again would then run into the time limit.
    if (!loaded_) {
      ASSERT_TRUE(loop([](const Json&) { return loaded_; }));
    }
  }

  // Also copes with a set-up that stopped halfway, by way of the null and -1 starting values. The
  // session goes before the dispatcher it uses, and the browser before the directory holding its
  // profile.
  static void TearDownTestSuite() {
    if (session_) {
      EXPECT_FALSE(session_->Close());
    }
    delete session_;
    session_ = nullptr;
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(to_browser_);
    close(from_browser_);
    delete ui_;
    (void)base::fs::RemoveAll(dir_);
  }

  // With --remote-debugging-pipe the browser reads commands from descriptor 3 and writes answers
  // and events to descriptor 4.
  static void startBrowser() {
    int in[2], out[2];
    // Close-on-exec keeps this process's pipe ends out of the browser; the copies made by adddup2
    // do not carry the flag and stay open there.
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 3);
    posix_spawn_file_actions_adddup2(&fa, out[1], 4);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const std::string profile = "--user-data-dir=" + dir_ + "/profile";
    std::vector<std::string> args = {"chromium",
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--no-first-run",
                                     profile,
                                     "--remote-debugging-pipe"};
    // The pointers refer into args, which must stay unchanged until the spawn; the list ends with
    // a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid_, "/usr/bin/chromium", &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The browser's ends are closed here. With out[1] still open in this process, reading would
    // never report the end of the stream after the browser exits.
    close(in[0]);
    close(out[1]);
    to_browser_ = in[1];
    from_browser_ = out[0];
  }

  // Writes one command under a fresh id and returns that id without waiting for the reply.
  static int send(const std::string& method, Json params, bool on_page = true) {
    Json msg{{"id", ++next_id_}, {"method", method}, {"params", std::move(params)}};
    if (on_page) msg["sessionId"] = page_;
    // A NUL ends each message on the pipe. It cannot occur inside one, since the JSON text escapes
    // control characters.
    const std::string text = msg.dump() + '\0';
    // A pipe may accept only part of a long message, so the rest is written in further rounds.
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = write(to_browser_, text.data() + done, text.size() - done);
      if (n <= 0) {
        ADD_FAILURE() << "write to the browser failed";
        return -1;
      }
      done += n;
    }
    return next_id_;
  }

  // Handles browser messages and dispatched functions until done says so;
  // false when the browser went away first.
  static bool loop(const std::function<bool(const Json&)>& done) {
    for (;;) {
      // Handles the complete messages already buffered before polling, because bytes that were
      // read no longer make the pipe readable. A message cut off by the read stays in the buffer
      // until its NUL arrives.
      for (std::size_t end; (end = buffer_.find('\0')) != std::string::npos;) {
        Json msg = Json::parse(buffer_.substr(0, end));
        // Removed before done is asked, so that a later loop starts with the message after this
        // one.
        buffer_.erase(0, end + 1);
        if (msg.value("method", "") == "Page.loadEventFired") loaded_ = true;
        if (msg.value("method", "") == "Runtime.bindingCalled" &&
            msg["params"]["name"] == "__native_post") {
          session_->Post(msg["params"]["payload"].get<std::string>());
        }
        if (done(msg)) return true;
      }
      pollfd fds[2] = {{from_browser_, POLLIN, 0}, {ui_->fd(), POLLIN, 0}};
      // Nothing for this long means the page or the session is stuck.
      if (poll(fds, 2, std::chrono::milliseconds(kBrowserPatience).count()) <= 0) return false;
      if (fds[1].revents & POLLIN) ui_->RunQueued();
      // A hang-up counts too: the read then returns 0 and the loop ends with false instead of
      // polling on.
      if (fds[0].revents & (POLLIN | POLLHUP)) {
        char buf[65536];
        const ssize_t n = read(from_browser_, buf, sizeof buf);
        if (n <= 0) return false;
        buffer_.append(buf, n);
      }
    }
  }

  static Json call(const std::string& method, Json params, bool on_page = true) {
    const int id = send(method, std::move(params), on_page);
    Json result;
    EXPECT_TRUE(loop([&](const Json& msg) {
      // Events carry no id and yield 0, which matches no command because ids start at 1.
      if (msg.value("id", 0) != id) return false;
      // An error reply has no result, so the whole message is returned in its place.
      result = msg.contains("result") ? msg["result"] : msg;
      return true;
    })) << method;
    return result;
  }

  // Runs an async function body in the page; its value comes back through
  // the __report binding as JSON.
  static Json run(const std::string& body) {
    // A returned value arrives as {ok: value} and a thrown error as {err: "name: message"}, so a
    // failing script shows its error in the comparison.
    const std::string script = "(async () => {" + body +
                               "})().then(v => __report(JSON.stringify({ok: v})),"
                               " e => __report(JSON.stringify({err: e.name + ': ' + e.message})))";
    // The reply to this command does not wait for the promise, so only the __report call marks the
    // end of the script.
    send("Runtime.evaluate", {{"expression", script}});
    Json report;
    EXPECT_TRUE(loop([&](const Json& msg) {
      if (msg.value("method", "") != "Runtime.bindingCalled" ||
          msg["params"]["name"] != "__report") {
        return false;
      }
      report = Json::parse(msg["params"]["payload"].get<std::string>());
      return true;
    }));
    return report;
  }

  static std::string dir_;
  static pid_t pid_;
  static int to_browser_, from_browser_, next_id_;
  static std::string buffer_, page_;
  static Session* session_;
  static PipeUI* ui_;
  static bool loaded_;  // the page's load event came
  static std::mutex cause_mu_;
  static std::condition_variable cause_cv_;
  // Guarded by cause_mu_; empty means that no cause has been handed over.
  static std::string last_cause_;
};
std::string LiveBridge::dir_, LiveBridge::buffer_, LiveBridge::page_, LiveBridge::last_cause_;
// TearDownTestSuite kills only a positive pid, as kill with -1 would signal every process it may
// reach.
pid_t LiveBridge::pid_ = -1;
int LiveBridge::to_browser_ = -1, LiveBridge::from_browser_ = -1, LiveBridge::next_id_ = 0;
Session* LiveBridge::session_ = nullptr;
PipeUI* LiveBridge::ui_ = nullptr;
bool LiveBridge::loaded_ = false;
std::mutex LiveBridge::cause_mu_;
std::condition_variable LiveBridge::cause_cv_;

// One browser serves every case, so the cases are one table.
TEST_F(LiveBridge, CarriesThePagesCallsToTheSessionAndBack) {
  // The bytes of /api/stream added up: 15384 full alphabets and 16 more letters, 43799920 in all.
  long sum = 0;
  for (int i = 0; i < 400000; ++i) sum += 'a' + i % 26;
  struct Case {
    std::string name, script;
    Json want;
  };
  // A braced list made up of pairs with string keys becomes a JSON object, other lists an array:
  // {{"sum", 7}} is an object, {"TimeoutError", "request timed out"} an array. The two waiting
  // cases check both sides, first the error name the page sees, then the cause the handler's
  // context ended with.
  const Case cases[] = {
      {"request and answer",
       R"(
         const ready = await zorvik.ready;
         const r = await fetch("/api/echo?x=1&x=2",
                               {method: "POST", body: "héllo", headers: {"X-Test": "t"}});
         return {gen: ready.generation, status: r.status, type: r.headers.get("content-type"),
                 body: await r.json()};
       )",
       {{"gen", 1},
        {"status", 200},
        {"type", "application/json"},
        {"body",
         {{"method", "POST"},
          {"path", "/api/echo"},
          {"query", {{"x", {"1", "2"}}}},
          {"test", "t"},
          {"type", "text/plain;charset=UTF-8"},
          {"body", "h\xc3\xa9llo"}}}}},
      {"a long streamed body",
       R"(
         const reader = (await fetch("/api/stream")).body.getReader();
         let n = 0, sum = 0, chunks = 0;
         for (let part = await reader.read(); !part.done; part = await reader.read()) {
           chunks++;
           n += part.value.length;
           for (const b of part.value) sum += b;
         }
         return {n, sum, chunks};
       )",
       {{"n", 400000}, {"sum", sum}, {"chunks", 3}}},
      {"a page time-out ends the handler's context",
       R"(
         try { await fetch("/api/wait", {zorvikTimeout: 100}); return "answered"; }
         catch (e) { return [e.name, await (await fetch("/api/cause")).text()]; }
       )",
       {"TimeoutError", "request timed out"}},
      {"an abort ends the handler's context",
       R"(
         const ctl = new AbortController();
         const p = fetch("/api/wait", {signal: ctl.signal});
         // Abort once the call is registered (and so posted).
         while (zorvik.pendingCount() === 0) await new Promise(r => setTimeout(r, 0));
         ctl.abort();
         try { await p; return "answered"; }
         catch (e) { return [e.name, await (await fetch("/api/cause")).text()]; }
       )",
       {"AbortError", "request aborted by page"}},
      {"routes and calls",
       R"(
         const missing = await fetch("/api/none");
         return [missing.status, missing.statusText, await missing.text(),
                 await zorvik.call("sum", {a: 2, b: 5})];
       )",
       {404, "Not Found", "no route for GET /api/none", {{"sum", 7}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.script), (Json{{"ok", c.want}})) << c.name;
}

}  // namespace
}  // namespace qob::gui::bridge
