// The window host with a real GTK window and web view on a virtual display:
// a page loaded through the custom scheme, messages from it, scripts
// evaluated in it, streamed and posted requests, the navigation policy and
// a snapshot.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "gui/window/window.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/xvfb.hpp"

namespace qob::gui::window {
namespace {

using nlohmann::json;
using tests::support::TempDir;

constexpr std::string_view kPage = R"(<!doctype html>
<html><head><title>host test</title><link rel="stylesheet" href="/style.css"></head>
<body><h1>Host test</h1><p id="p">A page served through the custom scheme.</p>
<a id="ext" href="EXTERNAL">outside</a>
<script>window.__zorvik_post({t: "loaded", href: location.href,
  color: getComputedStyle(document.body).backgroundColor});</script>
</body></html>)";

// A page of the app with a sandboxed frame (an origin of its own) of
// another app page; the page's load event waits for the frame's load.
constexpr std::string_view kFramed = R"(<!doctype html>
<html><body><iframe sandbox="allow-scripts" src="/frame"></iframe>
<script>addEventListener("load", () => window.__zorvik_post({t: "framed"}));</script>
</body></html>)";

// One window for the whole program, on one virtual display.
class HostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base::Result<std::unique_ptr<tests::support::Xvfb>> x = tests::support::Xvfb::Start();
    ASSERT_TRUE(x.has_value()) << x.error().message();
    xvfb_ = std::move(*x).release();
    dirs_ = new TempDir;
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    // No desktop settings, no handler for http links: nothing outside runs.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
      ::setenv(name, dirs_->Path(name).c_str(), 1);
    }
    ::setenv("XDG_DATA_DIRS", dirs_->Path("share").c_str(), 1);
    ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    outside_ =
        tests::support::TestServer::Start({}, [](const httplib::Request&, httplib::Response& res) {
          outside_hits_++;
          res.set_content("<p>outside</p>", "text/html");
        }).release();

    base::Result<std::unique_ptr<Window>> w = Window::New({
        .Title = "Host test",
        .Width = 640,
        .Height = 480,
        .OnMessage = [](const std::string& m) { received(m); },
        .Resource = serve,
    });
    ASSERT_TRUE(w.has_value()) << w.error().message();
    w_ = w->release();
  }
  static void TearDownTestSuite() {
    if (w_ != nullptr) w_->Destroy();
    delete w_;
    delete outside_;
    delete dirs_;
    delete xvfb_;
  }

  // The custom scheme's pages.
  static void serve(const base::Context&, const ResourceRequest& req, ResourceWriter& w) {
    const std::string path = req.URL.substr(std::string_view(kBaseURL).size());
    if (path == "/" || path == "/again") {
      std::string page(kPage);
      page.replace(page.find("EXTERNAL"), 8, externalURL());
      w.Respond(200, {{"Content-Type", {"text/html; charset=utf-8"}}});
      (void)w.Write(page);
    } else if (path == "/style.css") {
      w.Respond(200, {{"Content-Type", {"text/css"}}});
      (void)w.Write("body { background: rgb(11, 130, 184); color: white; font: 16px sans-serif }");
    } else if (path == "/stream") {
      w.Respond(200, {{"Content-Type", {"text/plain"}}, {"X-Chunks", {"3"}}});
      for (char c : {'a', 'b', 'c'}) (void)w.Write(std::string(100000, c));
    } else if (path == "/echo") {
      auto header = [&](const char* name) {
        auto it = req.Header.find(name);
        return it == req.Header.end() ? "" : it->second.front();
      };
      json answer = {{"method", req.Method},
                     {"type", header("Content-Type")},
                     {"custom", header("X-Test")},
                     {"body", req.Body}};
      w.Respond(201, {{"Content-Type", {"application/json"}}});
      (void)w.Write(answer.dump());
    } else if (path == "/framed") {
      w.Respond(200, {{"Content-Type", {"text/html"}}});
      (void)w.Write(kFramed);
    } else if (path == "/frame") {
      // Would post at once if its document were let in.
      w.Respond(200, {{"Content-Type", {"text/html"}}});
      (void)w.Write(
          "<script>window.webkit.messageHandlers.zorvik.postMessage("
          "JSON.stringify({t: 'from-frame', origin: location.origin}));</script>");
    } else if (path == "/empty") {
      // Nothing: 204.
    } else {
      (void)w.Close(base::NewError("no such page"));
    }
  }

  static std::string externalURL() { return fmt::format("http://127.0.0.1:{}/", outside_->port()); }

  static void received(const std::string& text) {
    std::lock_guard lock(mu_);
    json m = json::parse(text, nullptr, false);
    messages_.push_back(m);
    if (until_ && until_(m)) {
      until_ = nullptr;
      w_->Terminate();
    }
  }

  // Runs the loop after start until a message satisfies done; returns that
  // message. A watchdog ends a loop that gets nowhere, failing the test.
  static json runUntil(std::function<void()> start, std::function<bool(const json&)> done) {
    {
      std::lock_guard lock(mu_);
      until_ = std::move(done);
    }
    std::mutex wd_mu;
    std::condition_variable wd_cv;
    bool finished = false;
    std::thread watchdog([&] {
      std::unique_lock lock(wd_mu);
      if (!wd_cv.wait_for(lock, std::chrono::seconds(60), [&] { return finished; })) {
        w_->Terminate();
      }
    });
    w_->Dispatch(std::move(start));
    w_->Run();
    {
      std::lock_guard lock(wd_mu);
      finished = true;
      wd_cv.notify_all();
    }
    watchdog.join();
    std::lock_guard lock(mu_);
    EXPECT_EQ(until_, nullptr) << "the awaited message never came";
    until_ = nullptr;
    return messages_.empty() ? json() : messages_.back();
  }
  static bool is(const json& m, const char* t) { return m.is_object() && m.value("t", "") == t; }

  // Evaluates script in the loaded page until it posts a message of type t.
  static json evalUntil(const std::string& script, const char* t) {
    return runUntil([script] { w_->Eval(script); }, [t](const json& m) { return is(m, t); });
  }

  static void loadPage() {
    if (loaded_) return;
    json m = runUntil([] { w_->Navigate(std::string(kBaseURL) + "/"); },
                      [](const json& m) { return is(m, "loaded"); });
    ASSERT_TRUE(is(m, "loaded")) << m;
    loaded_ = true;
  }
  void SetUp() override { loadPage(); }

  static inline tests::support::Xvfb* xvfb_ = nullptr;
  static inline TempDir* dirs_ = nullptr;
  static inline tests::support::TestServer* outside_ = nullptr;
  static inline std::atomic<int> outside_hits_ = 0;
  static inline Window* w_ = nullptr;
  static inline bool loaded_ = false;
  static inline std::mutex mu_;
  static inline std::vector<json> messages_;
  static inline std::function<bool(const json&)> until_;
};

TEST_F(HostTest, ThePageLoadsThroughTheSchemeWithItsStylesheet) {
  std::lock_guard lock(mu_);
  ASSERT_FALSE(messages_.empty());
  const json& first = messages_.front();
  EXPECT_EQ(first["href"], "zorvik://app/");
  EXPECT_EQ(first["color"], "rgb(11, 130, 184)");
}

TEST_F(HostTest, RequestsReachTheHandlerAndAnswersComeBack) {
  json m = evalUntil(R"((async () => {
      const post = await fetch("/echo", {method: "POST", body: "hello body",
                                         headers: {"X-Test": "yes"}});
      const stream = await fetch("/stream");
      const text = await stream.text();
      const empty = await fetch("/empty");
      let missing = "";
      try { await fetch("/missing"); } catch (e) { missing = e.name; }
      window.__zorvik_post({t: "fetched", status: post.status, echo: await post.json(),
        streamed: text.length, first: text[0], last: text[text.length - 1],
        chunks: stream.headers.get("x-chunks"), empty: empty.status, missing});
    })())",
                     "fetched");
  EXPECT_EQ(m["status"], 201);
  EXPECT_EQ(m["echo"]["method"], "POST");
  EXPECT_EQ(m["echo"]["body"], "hello body");
  EXPECT_EQ(m["echo"]["custom"], "yes");
  EXPECT_EQ(m["echo"]["type"], "text/plain;charset=UTF-8");
  EXPECT_EQ(m["streamed"], 300000);
  EXPECT_EQ(m["first"], "a");
  EXPECT_EQ(m["last"], "c");
  EXPECT_EQ(m["chunks"], "3");
  EXPECT_EQ(m["empty"], 204);
  EXPECT_EQ(m["missing"], "TypeError");
}

TEST_F(HostTest, OnlyStringMessagesReachTheProgram) {
  json m = evalUntil(R"(
      window.webkit.messageHandlers.zorvik.postMessage({t: "object"});
      window.webkit.messageHandlers.zorvik.postMessage(42);
      window.__zorvik_post({t: "after"});)",
                     "after");
  std::lock_guard lock(mu_);
  for (const json& seen : messages_) EXPECT_FALSE(is(seen, "object")) << seen;
  EXPECT_TRUE(messages_.back().is_object());
}

TEST_F(HostTest, NavigationLeavesTheAppOnlyBelowItsOrigin) {
  // A loopback http page and another host of the scheme are refused: the
  // page stays, and the http server never sees a request, even after the
  // next page of the app has loaded.
  json m = evalUntil(fmt::format(R"(
      location.href = "{}";
      fetch("/empty").then(() => {{ location.href = "zorvik://other/"; return fetch("/empty"); }})
        .then(() => window.__zorvik_post({{t: "stayed", href: location.href}}));)",
                                 externalURL()),
                     "stayed");
  EXPECT_EQ(m["href"], "zorvik://app/");
  m = runUntil([] { w_->Navigate(std::string(kBaseURL) + "/again"); },
               [](const json& m) { return is(m, "loaded"); });
  EXPECT_EQ(m["href"], "zorvik://app/again");
  EXPECT_EQ(outside_hits_.load(), 0);
}

// Only the main frame's document may post: a frame's document is refused,
// so the messages it would post before the page's load event never come.
TEST_F(HostTest, MessagesOfAFrameNeverArrive) {
  json m = runUntil([] { w_->Navigate(std::string(kBaseURL) + "/framed"); },
                    [](const json& m) { return is(m, "framed"); });
  EXPECT_TRUE(is(m, "framed")) << m;
  {
    std::lock_guard lock(mu_);
    for (const json& seen : messages_) EXPECT_FALSE(is(seen, "from-frame")) << seen;
  }
  m = runUntil([] { w_->Navigate(std::string(kBaseURL) + "/"); },
               [](const json& m) { return is(m, "loaded"); });
  EXPECT_EQ(m["href"], "zorvik://app/");
}

TEST_F(HostTest, SnapshotWritesAPNG) {
  TempDir dir;
  const std::string path = dir.Path("page.png");
  std::string outcome = "none";
  runUntil(
      [&] {
        w_->Snapshot(path, [&](const base::Error& e) {
          outcome = e ? e.message() : "ok";
          w_->Eval("window.__zorvik_post({t: 'snapped'})");
        });
      },
      [](const json& m) { return is(m, "snapped"); });
  EXPECT_EQ(outcome, "ok");
  base::Result<std::string> png = base::fs::ReadFile(path);
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  if (const char* keep = std::getenv("QOB_KEEP_SNAPSHOT")) {
    (void)base::fs::WriteFileAtomic(keep, *png, 0644);
  }
}

}  // namespace
}  // namespace qob::gui::window
