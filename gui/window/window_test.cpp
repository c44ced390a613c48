// The window layer against a fake host that records every host call and
// lets the test drive the callbacks and the main queue.

#include "gui/window/window.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <deque>

#include "gui/window/host.h"
#include "tests/support/temp_dir.hpp"

namespace qob::gui::window {
namespace {

using ::testing::ElementsAre;

// What the fake host saw and what it does.
struct fakeHost {
  std::mutex mu;
  std::condition_variable cv;
  bool fail_create = false;
  uintptr_t handle = 0;
  std::string title, scheme;
  int width = 0, height = 0, debug = 0;
  std::vector<std::string> scripts, evals, navigations;
  std::deque<uintptr_t> queue;  // dispatched, not yet run
  int stops = 0, destroys = 0;
  int snapshots = 0;
  // Per task id: "respond 200 {json}", "data <bytes>", "finish" or "fail <text>".
  std::map<int64_t, std::vector<std::string>> tasks;

  void record(int64_t id, std::string what) {
    std::lock_guard lock(mu);
    tasks[id].push_back(std::move(what));
    cv.notify_all();
  }
  // The calls of task id once it was finished.
  std::vector<std::string> finished(int64_t id) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] {
      return !tasks[id].empty() &&
             (tasks[id].back() == "finish" || tasks[id].back().starts_with("fail"));
    });
    return tasks[id];
  }
  // Runs the queued dispatches in order.
  void drain() {
    for (;;) {
      uintptr_t fn;
      {
        std::lock_guard lock(mu);
        if (queue.empty()) return;
        fn = queue.front();
        queue.pop_front();
      }
      qbGoDispatch(fn);
    }
  }
};

fakeHost* host = nullptr;
qb_host* const kHost = reinterpret_cast<qb_host*>(0x1234);

}  // namespace
}  // namespace qob::gui::window

using qob::gui::window::host;
using qob::gui::window::kHost;

extern "C" {
qb_host* qb_create(uintptr_t handle, const char* title, int32_t width, int32_t height,
                   int32_t debug, const char* scheme) {
  if (host->fail_create) return nullptr;
  host->handle = handle;
  host->title = title;
  host->width = width;
  host->height = height;
  host->debug = debug;
  host->scheme = scheme;
  return kHost;
}
void qb_add_script(qb_host*, const char* script) { host->scripts.push_back(script); }
void qb_navigate(qb_host*, const char* url) { host->navigations.push_back(url); }
void qb_eval(qb_host*, const char* script) { host->evals.push_back(script); }
void qb_dispatch(uintptr_t fn) {
  std::lock_guard lock(host->mu);
  host->queue.push_back(fn);
}
void qb_run(void) {}
void qb_stop(void) { host->stops++; }
void qb_destroy(qb_host*) { host->destroys++; }
void qb_task_respond(qb_host*, int64_t id, int32_t status, const char* headers, const char*) {
  host->record(id, fmt::format("respond {} {}", status, headers));
}
void qb_task_data(qb_host*, int64_t id, const void* data, int32_t length) {
  host->record(id, "data " + std::string(static_cast<const char*>(data), length));
}
void qb_task_finish(qb_host*, int64_t id, const char* error) {
  host->record(id, error == nullptr ? "finish" : fmt::format("fail {}", error));
}
void qb_snapshot(qb_host*) { ++host->snapshots; }
}

namespace qob::gui::window {
namespace {

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override { host = &fake_; }
  void TearDown() override { host = nullptr; }

  std::unique_ptr<Window> newWindow(Options opt) {
    base::Result<std::unique_ptr<Window>> w = Window::New(std::move(opt));
    EXPECT_TRUE(w.has_value()) << w.error().message();
    return w ? std::move(*w) : nullptr;
  }
  // A window whose custom-scheme requests go to handler.
  std::unique_ptr<Window> serving(ResourceHandler handler) {
    return newWindow({.Resource = std::move(handler)});
  }

  fakeHost fake_;
};

TEST_F(WindowTest, NewPassesTheOptionsAndInstallsThePostingScript) {
  struct Case {
    int width, height, want_width, want_height;
  };
  for (const Case& c : {Case{0, 300, 1100, 820}, Case{500, 0, 500, 0}, Case{640, 480, 640, 480}}) {
    fakeHost fresh;
    host = &fresh;
    auto w =
        newWindow({.Title = "Demo Setup", .Width = c.width, .Height = c.height, .Debug = true});
    EXPECT_EQ(fresh.width, c.want_width);
    EXPECT_EQ(fresh.height, c.want_height);
    EXPECT_EQ(fresh.title, "Demo Setup");
    EXPECT_EQ(fresh.debug, 1);
    EXPECT_EQ(fresh.scheme, "");  // no resource handler: no scheme
    ASSERT_EQ(fresh.scripts.size(), 1u);
    EXPECT_EQ(fresh.scripts[0].size(), 128u);
    EXPECT_THAT(fresh.scripts[0], ::testing::StartsWith("window.__zorvik_post=function(m){"));
    EXPECT_EQ(w->BaseURL(), "zorvik://app");
    EXPECT_EQ(w->Backend(), "gtk/WebKitGTK");
  }
  host = &fake_;
  auto w = serving([](const base::Context&, const ResourceRequest&, ResourceWriter&) {});
  EXPECT_EQ(fake_.scheme, "zorvik");
}

TEST_F(WindowTest, NewFailsWhenTheHostCreatesNothing) {
  fake_.fail_create = true;
  base::Result<std::unique_ptr<Window>> w = Window::New({});
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "window: WebKitWebView could not be created");
}

TEST_F(WindowTest, DispatchRunsInOrderOnlyWhileAlive) {
  auto w = newWindow({});
  std::vector<int> ran;
  w->Dispatch([&] { ran.push_back(1); });
  w->Dispatch([&] { ran.push_back(2); });
  fake_.drain();
  EXPECT_THAT(ran, ElementsAre(1, 2));

  w->Dispatch([&] { ran.push_back(3); });  // queued before Destroy, run after
  w->Destroy();
  fake_.drain();
  EXPECT_THAT(ran, ElementsAre(1, 2));
  EXPECT_EQ(w->DroppedDispatches(), 0);

  w->Dispatch([&] { ran.push_back(4); });
  w->Terminate();
  EXPECT_EQ(w->DroppedDispatches(), 2);
  w->Destroy();  // idempotent
  EXPECT_EQ(fake_.destroys, 1);
  EXPECT_EQ(fake_.stops, 0);
}

TEST_F(WindowTest, TerminateStopsTheLoopFromTheMainQueue) {
  auto w = newWindow({});
  w->Terminate();
  EXPECT_EQ(fake_.stops, 0);
  fake_.drain();
  EXPECT_EQ(fake_.stops, 1);
}

TEST_F(WindowTest, EvalAndMessagesEndWithDestroy) {
  std::vector<std::string> got;
  auto w = newWindow({.OnMessage = [&](const std::string& m) { got.push_back(m); }});
  w->Navigate("zorvik://app/");
  w->Eval("a()");
  qbGoMessage(fake_.handle, "{\"t\":\"hello\"}");
  w->Destroy();
  w->Eval("b()");
  qbGoMessage(fake_.handle, "late");
  EXPECT_THAT(fake_.navigations, ElementsAre("zorvik://app/"));
  EXPECT_THAT(fake_.evals, ElementsAre("a()"));
  EXPECT_THAT(got, ElementsAre("{\"t\":\"hello\"}"));

  fakeHost silent;
  host = &silent;
  auto quiet = newWindow({});
  qbGoMessage(silent.handle, "nobody listens");  // no OnMessage: dropped
  qbGoClosed(silent.handle);
}

// The host's PNG goes to the named file whole, through a new file renamed
// over it; the host's failure, or one of writing, is the outcome.
TEST_F(WindowTest, SnapshotWritesTheHostsPNG) {
  tests::support::TempDir dir;
  const std::string victim = dir.Put("victim", "mine");
  ASSERT_EQ(symlink(victim.c_str(), dir.Path("linked.png").c_str()), 0);
  struct Case {
    std::string file;   // below dir
    const char* error;  // the host's; null: it hands over "PNG"
    std::string want;   // the outcome
  };
  const std::vector<Case> cases = {
      {"a.png", nullptr, "ok"},
      {"b.png", "disk full", "window: snapshot: disk full"},
      {"missing/c.png", nullptr,
       "window: snapshot: open " + dir.Path("missing") + ": no such file or directory"},
      {"linked.png", nullptr, "ok"},
  };
  auto w = newWindow({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string outcome = "none";
    w->Snapshot(dir.Path(c.file), [&](const base::Error& e) { outcome = e ? e.message() : "ok"; });
    qbGoSnapshotDone(fake_.handle, c.error, c.error == nullptr ? "PNG" : nullptr, c.error ? 0 : 3);
    EXPECT_EQ(outcome, c.want);
    struct stat st {};
    if (c.want == "ok") {
      EXPECT_EQ(dir.Read(c.file), "PNG");
      ASSERT_EQ(lstat(dir.Path(c.file).c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode)) << "written through the link";
    } else {
      EXPECT_NE(lstat(dir.Path(c.file).c_str(), &st), 0) << "a part was left";
    }
  }
  EXPECT_EQ(dir.Read("victim"), "mine");
  qbGoSnapshotDone(fake_.handle, "nobody waits", nullptr, 0);  // no snapshot in progress
  EXPECT_EQ(fake_.snapshots, static_cast<int>(cases.size()));
}

TEST_F(WindowTest, SnapshotWithoutTheCapabilityFailsAtOnce) {
  struct plain final : backend {
    void Destroy() override {}
    void Dispatch(std::function<void()>) override {}
    void Eval(const std::string&) override {}
    void Init(const std::string&) override {}
    void Navigate(const std::string&) override {}
    void Run() override {}
    void Terminate() override {}
  };
  Window w(std::make_shared<plain>(), "plain", "zorvik://app");
  std::string got;
  w.Snapshot("/tmp/x.png", [&](const base::Error& e) { got = e.message(); });
  EXPECT_EQ(got, "window: snapshot not supported by plain");
}

TEST_F(WindowTest, TaskAnswersFollowWhatTheHandlerDid) {
  struct Case {
    std::string name;
    std::function<void(ResourceWriter&)> handler;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"nothing answers 204", [](ResourceWriter&) {}, {"respond 204 {}", "finish"}},
      {"a write answers 200 first",
       [](ResourceWriter& w) {
         ASSERT_EQ(w.Write("abc").value_or(0), 3u);
         ASSERT_EQ(w.Write("").value_or(9), 0u);  // sends nothing
       },
       {"respond 200 {}", "data abc", "finish"}},
      {"only the first head is sent",
       [](ResourceWriter& w) {
         w.Respond(404, {{"Content-Type", {"text/plain", "text/html"}}, {"X-Empty", {}}});
         w.Respond(200, {});
         (void)w.Write("gone");
       },
       {"respond 404 {\"Content-Type\":\"text/plain\"}", "data gone", "finish"}},
      {"close twice finishes once and later writes fail",
       [](ResourceWriter& w) {
         EXPECT_FALSE(w.Close({}));
         EXPECT_FALSE(w.Close({}));
         base::Result<size_t> n = w.Write("late");
         ASSERT_FALSE(n.has_value());
         EXPECT_TRUE(base::Is(n.error(), base::ErrCanceled));
       },
       {"respond 204 {}", "finish"}},
      {"a failure before the head sends none",
       [](ResourceWriter& w) { (void)w.Close(base::NewError("bad asset")); },
       {"fail bad asset"}},
  };
  const Case* current = nullptr;
  auto w = serving([&](const base::Context&, const ResourceRequest&, ResourceWriter& rw) {
    current->handler(rw);
  });
  int64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    qbGoSchemeStart(fake_.handle, ++id, "GET", "zorvik://app/x", "{}", nullptr, 0);
    EXPECT_EQ(fake_.finished(id), c.want);
  }
}

TEST_F(WindowTest, RequestsArriveWithCanonicalHeadersAndTheirBody) {
  std::vector<ResourceRequest> got;
  auto w = serving(
      [&](const base::Context&, const ResourceRequest& r, ResourceWriter&) { got.push_back(r); });
  const std::string body = "{\"kind\":\"install\"}";
  qbGoSchemeStart(fake_.handle, 1, "POST", "zorvik://app/api/run",
                  "{\"content-type\":\"application/json\",\"x-QOB-thing\":\"1\"}", body.data(),
                  static_cast<int32_t>(body.size()));
  fake_.finished(1);
  qbGoSchemeStart(fake_.handle, 2, "GET", "zorvik://app/", "not json", nullptr, 0);
  fake_.finished(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Method, "POST");
  EXPECT_EQ(got[0].URL, "zorvik://app/api/run");
  EXPECT_EQ(got[0].Body, body);
  EXPECT_EQ(got[0].Header,
            (Header{{"Content-Type", {"application/json"}}, {"X-Qob-Thing", {"1"}}}));
  EXPECT_TRUE(got[1].Body.empty());
  EXPECT_TRUE(got[1].Header.empty());
}

// A handler that waits until its context ends and the test lets it go on,
// then writes once. Its state is shared with the handler's thread, which
// may outlive the test's wait.
struct waitingHandler {
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false, go = false, ended = false;
    base::Result<size_t> late_write = 0;
  };
  std::shared_ptr<state> st = std::make_shared<state>();

  ResourceHandler handler() {
    return [st = st](const base::Context& ctx, const ResourceRequest&, ResourceWriter& w) {
      w.Respond(200, {});
      {
        std::lock_guard lock(st->mu);
        st->started = true;
        st->cv.notify_all();
      }
      ctx.Wait();
      {
        std::unique_lock lock(st->mu);
        st->cv.wait(lock, [&] { return st->go; });
      }
      base::Result<size_t> n = w.Write("after");
      std::lock_guard lock(st->mu);
      st->late_write = n;
      st->ended = true;
      st->cv.notify_all();
    };
  }
  void letGo() {
    std::lock_guard lock(st->mu);
    st->go = true;
    st->cv.notify_all();
  }
  void waitFor(bool state::*flag) {
    std::unique_lock lock(st->mu);
    st->cv.wait(lock, [&] { return (*st).*flag; });
  }
};

TEST_F(WindowTest, SchemeStopCancelsOnlyThatTask) {
  waitingHandler wh;
  auto w = serving(wh.handler());
  qbGoSchemeStop(fake_.handle, 99);  // unknown: nothing
  qbGoSchemeStart(fake_.handle, 1, "GET", "zorvik://app/stream", "{}", nullptr, 0);
  wh.waitFor(&waitingHandler::state::started);
  qbGoSchemeStop(fake_.handle, 1);
  wh.letGo();
  EXPECT_THAT(fake_.finished(1), ElementsAre("respond 200 {}", "data after", "finish"));
  wh.waitFor(&waitingHandler::state::ended);
  // The write still succeeds: the host discards what a stopped task sends.
  EXPECT_EQ(wh.st->late_write.value_or(0), 5u);
}

TEST_F(WindowTest, DestroyCancelsTasksAndTheirWritesFail) {
  waitingHandler wh;
  auto w = serving(wh.handler());
  qbGoSchemeStart(fake_.handle, 1, "GET", "zorvik://app/stream", "{}", nullptr, 0);
  wh.waitFor(&waitingHandler::state::started);
  w->Destroy();
  wh.letGo();
  wh.waitFor(&waitingHandler::state::ended);
  ASSERT_FALSE(wh.st->late_write.has_value());
  EXPECT_TRUE(base::Is(wh.st->late_write.error(), base::ErrCanceled));
  EXPECT_THAT(fake_.tasks[1], ElementsAre("respond 200 {}"));
}

}  // namespace
}  // namespace qob::gui::window
