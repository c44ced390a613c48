// The page API of the installer window and its job record, over an engine
// whose qob is a scripted fake.

#include "gui/cmd/qob-installer/app.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::gui::cmd {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Checks the job record's JSON text, then calls an App's route handlers directly, with no window
// or router. AppTest points HOME at a temporary directory and gives the engine a fake runner, so
// jobs run on their real thread while the fake decides how long an install lasts and how it ends.
// A job test posts a request, ends the job through finish or StopJobs, and reads the record back
// once the task has returned. TearDown releases and waits as well, since the task uses the
// fixture's members.
TEST(JobRecord, FollowsTheProgressEvents) {
  struct Case {
    std::string name;
    std::vector<installer::Event> events;
    std::string want;
  };
  // The expected strings are compared as whole text, so they also pin the order of the keys and
  // which ones are left out when empty.
  const std::vector<Case> cases = {
      {"a fresh job",
       {},
       R"({"kind":"install","state":"running","step":"start","bytes":0,"total":0,"log":[]})"},
      {"downloads change only step, bytes and total",
       {{.Event = "resolve", .Message = "zorvik/acme/tool:1.0.0"},
        {.Event = "download", .Bytes = 10, .Total = 100},
        {.Event = "download", .Bytes = 60, .Total = 100}},
       R"({"kind":"install","state":"running","step":"download","message":"zorvik/acme/tool:1.0.0","bytes":60,"total":100,"log":["resolve: zorvik/acme/tool:1.0.0"]})"},
      {"the next event clears the message and keeps the version",
       {{.Event = "download", .Bytes = 5, .Total = 9},
        {.Event = "verify", .Message = "signed"},
        {.Event = "done", .Version = "1.0.0"}},
       R"({"kind":"install","state":"running","step":"done","bytes":5,"total":9,"version":"1.0.0","log":["verify: signed","done"]})"},
      {"an activation is kept through the steps after it",
       {{.Event = "activate", .Version = "1.3.0"}, {.Event = "setup", .Message = "entry"}},
       R"({"kind":"install","state":"running","step":"setup","message":"entry","bytes":0,"total":0,"version":"1.3.0","activated":"1.3.0","log":["activate","setup: entry"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the same values that runJob gives a new record.
    job j{.Kind = "install", .State = JobState::Running, .Step = "start"};
    for (const installer::Event& e : c.events) ApplyEvent(j, e);
    EXPECT_EQ(JobJSON(j), c.want);
  }
  // A failed check carries an empty status as well as its error, and the zero exit code leaves no
  // "code" key.
  job failed{.Kind = "check",
             .State = JobState::Error,
             .Step = "start",
             .Error = "boom",
             .Status = installer::Status{}};
  EXPECT_EQ(
      JobJSON(failed),
      R"({"kind":"check","state":"error","step":"start","bytes":0,"total":0,"log":[],"error":"boom","status":{"installed":"","update":false}})");
}

// The engine's child: "install" prints its progress lines, then waits until
// the test lets it end with the chosen outcome; every other command
// succeeds with no output.
struct fakeQob {
  std::mutex mu;
  // Stays true once set, so an install that reaches its wait after finish, or a later one, ends at
  // once.
  bool released = false;
  base::CancelFunc release;  // ends the running install's wait
  base::Error outcome;
  std::vector<std::string> lines;

  installer::Runner runner() {
    return [this](const base::Context& ctx, const std::vector<std::string>& args,
                  const installer::LineHandler& line) -> base::Error {
      if (args.empty() || args[0] != "install") return {};
      // The lines are delivered before the wait, so they are in the record by the time the job
      // ends.
      for (const std::string& l : lines) line(l);
      // Ends when the test finishes the install or the job is cancelled.
      auto [wait, cancel] = base::WithCancel(ctx);
      {
        std::lock_guard lock(mu);
        // Both this test and the storing of release happen under mu, as does finish. Whichever
        // side comes first, the other sees it: either released is already true here, or finish
        // finds a release to call.
        if (released) cancel();
        release = cancel;
      }
      // Waits without the lock, because finish needs it to end the wait.
      wait.Wait();
      std::lock_guard lock(mu);
      // release cancels only the derived context, so ctx is done only when the job itself was
      // cancelled. After StopJobs this gives the context's error, after finish the chosen outcome.
      return ctx.Done() ? ctx.Err() : outcome;
    };
  }
  void finish(base::Error err) {
    std::lock_guard lock(mu);
    outcome = std::move(err);
    released = true;
    if (release) release();
  }
};

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the engine is made, so that its root lies in the temporary directory and not in
    // the user's own.
    env_.Set("HOME", home_.path());
    installer::Recipe recipe{.Product = "Acme Tool",
                             .ID = "dev.acme.tool",
                             .Package = "zorvik/acme/tool",
                             .Channel = "1.0.0",
                             .Key = "0123456789ABCDEF",
                             .Start = "tool"};
    base::Result<installer::Engine> eng = installer::NewEngine(recipe);
    ASSERT_TRUE(eng.has_value()) << eng.error().message();
    app_.eng = std::move(*eng);
    // Replaced before a job can start, so the tests launch no real child.
    app_.eng.Run = qob_.runner();
    app_.payload.Recipe = recipe;
  }
  void TearDown() override {
    // Frees an install that a failed test may have left waiting; without it the wait below would
    // not end.
    qob_.finish({});
    waitIdle();
  }

  struct answer {
    int status;
    json body;
  };
  using Route = base::Result<std::optional<bridge::Response>> (App::*)(const base::Context&,
                                                                       const bridge::Request&);
  // The handlers are called without routing, so the fixed "POST" does not matter even for routes
  // registered as GET.
  answer call(Route route, std::string body = "") {
    base::Result<std::optional<bridge::Response>> r =
        (app_.*route)(base::Background(), {.Method = "POST", .Body = std::move(body)});
    EXPECT_TRUE(r.has_value());
    // Status 0 lets the caller's own checks fail instead of dereferencing a missing response.
    if (!r || !*r) return {0, json()};
    return {(*r)->Status, json::parse((*r)->Body)};
  }
  // Has no deadline, so the job must already be able to end. It returns at once when no job was
  // started.
  void waitIdle() {
    base::MutexLock lock(app_.mu);
    while (app_.running) app_.ended.Wait(app_.mu);
  }

  tests::support::TempDir home_;
  tests::support::ScopedEnv env_;
  fakeQob qob_;
  // Declared last and so destroyed first, while the fake that its engine's runner points to still
  // exists.
  App app_;
};

TEST_F(AppTest, RunRequestsAreCheckedAndOneJobRunsAtATime) {
  EXPECT_EQ(call(&App::jobState).body, json({{"state", "idle"}}));
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // Each body gets past one more check: empty text does not parse, [1] is no object, 7 is no
  // string, and "dance" is well formed but names no action.
  for (const Case& c : {Case{"", 400, "invalid JSON"}, Case{"[1]", 400, "invalid JSON"},
                        Case{R"({"kind":7})", 400, "invalid JSON"},
                        Case{R"({"kind":"dance"})", 400, "unknown action"}}) {
    answer a = call(&App::runJob, c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, json({{"error", c.error}})) << c.body;
  }

  qob_.lines = {R"({"event":"resolve","message":"zorvik/acme/tool:1.0.0"})",
                R"({"event":"download","bytes":5,"total":10})"};
  answer started = call(&App::runJob, R"({"kind":"install","options":{"docs":false}})");
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(started.body, json({{"started", true}}));
  // No race here: the first install cannot end before finish is called, so the second request must
  // meet a running job.
  answer again = call(&App::runJob, R"({"kind":"uninstall"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, json({{"error", "already running"}}));

  qob_.finish(base::NewError("registry answered 500\nlast words"));
  waitIdle();
  json failed = call(&App::jobState).body;
  EXPECT_EQ(failed["state"], "error");
  EXPECT_THAT(failed["error"].get<std::string>(), HasSubstr("last words"));
  // Two events were sent but one line is logged, since a download moves only the step and the byte
  // counts.
  EXPECT_EQ(failed["log"], json({"resolve: zorvik/acme/tool:1.0.0"}));
  EXPECT_EQ(failed["bytes"], 5);

  // A finished job is replaced by the next request.
  EXPECT_EQ(call(&App::runJob, R"({"kind":"check"})").status, 200);
  waitIdle();
  json check = call(&App::jobState).body;
  EXPECT_EQ(check["kind"], "check");
  // The check fails because nothing is installed in the temporary home, yet the status is still
  // present with its empty values.
  EXPECT_EQ(check["state"], "error");
  EXPECT_EQ(check["error"], "Acme Tool is not installed by an installer here (" +
                                home_.Path("Library/Application Support/Acme Tool") + ")");
  EXPECT_EQ(check["status"], json({{"installed", ""}, {"update", false}}));
}

TEST_F(AppTest, StopJobsEndsTheRunningChild) {
  EXPECT_EQ(call(&App::runJob, R"({"kind":"install"})").status, 200);
  // finish is not called, so only the cancelled context can end the child. StopJobs waits for the
  // task, which is why the record can be read straight after it.
  app_.StopJobs();
  json j = call(&App::jobState).body;
  EXPECT_EQ(j["state"], "error");
  EXPECT_THAT(j["error"].get<std::string>(), HasSubstr("context canceled"));
}

TEST_F(AppTest, StateDescribesTheProduct) {
  json s = call(&App::state).body;
  EXPECT_EQ(s["mode"], "install");
  EXPECT_EQ(s["product"], "Acme Tool");
  EXPECT_EQ(s["publisher"], "");
  EXPECT_EQ(s["accent"], "#0b82b8");
  EXPECT_EQ(s["on_accent"], "#000000");
  EXPECT_EQ(s["options"], nullptr);
  EXPECT_EQ(s["icon"], "");
  EXPECT_EQ(s["installed"], false);
  EXPECT_EQ(s["damaged"], false);
  // Comparing with null holds for a null version as well as for a missing one.
  EXPECT_EQ(s["settings"]["version"], nullptr);
  EXPECT_EQ(s["root"], home_.Path("Library/Application Support/Acme Tool"));
  EXPECT_EQ(s["screenshot"], false);
  // Fourteen keys without "refused", which is added only when the root cannot be claimed; a new
  // key in the state answer changes this number.
  EXPECT_EQ(s.size(), 14u);

  app_.payload.Recipe.Accent = "#2563eb";
  app_.payload.Recipe.Options = {{.Key = "docs", .Label = "Docs", .Default = true}};
  app_.payload.Icon = "PNG!";
  app_.screenshot = "/tmp/x.png";
  app_.page = "license";
  home_.Put("Library/Application Support/Acme Tool/installer.json", "not json");
  s = call(&App::state).body;
  EXPECT_EQ(s["accent"], "#2563eb");
  // The text colour follows the accent: white on this blue, black on the default one above.
  EXPECT_EQ(s["on_accent"], "#ffffff");
  EXPECT_EQ(s["options"], json::parse(R"([{"key":"docs","label":"Docs","default":true}])"));
  // The four bytes of "PNG!" encode as one full group of three, "UE5H", and a single byte padded
  // to "IQ==".
  EXPECT_EQ(s["icon"], "data:image/png;base64,UE5HIQ==");
  EXPECT_EQ(s["installed"], true);  // the file exists, whatever it holds
  EXPECT_EQ(s["damaged"], true);    // so the page offers Reinstall and Remove
  EXPECT_EQ(s["screenshot"], true);
  EXPECT_EQ(s["page"], "license");
  EXPECT_FALSE(s.contains("refused")) << "a damaged record is no other product's";

  // An accent that the page cannot show legibly gives way to the default.
  for (const char* accent : {"#ff8800", "#ffffff", "red", "#0b82b8;color:red"}) {
    // The first two are well-formed colours that are still refused; the last starts with a good
    // colour but carries more text after it.
    app_.payload.Recipe.Accent = accent;
    EXPECT_EQ(call(&App::state).body["accent"], "#0b82b8") << accent;
  }
}

// A root that another product's installer set up: the page is told why it
// can offer nothing, instead of "installed" with buttons that fail.
TEST_F(AppTest, StateRefusesAnotherProductsRoot) {
  // The product name is the same on purpose; the ID and package differ, so the name alone must not
  // count as ownership.
  home_.Put("Library/Application Support/Acme Tool/installer.json",
            R"({"product":"Acme Tool","id":"com.other.tool","package":"other/tool",)"
            R"("name":"other/tool","version":"3.0.0","options":null,)"
            R"("installed_at":"2026-01-02T03:04:05Z"})");
  json s = call(&App::state).body;
  // The record itself is readable, so installed stays true and only refused sets this case apart.
  EXPECT_EQ(s["installed"], true);
  EXPECT_THAT(s["refused"].get<std::string>(),
              HasSubstr("belongs to Acme Tool (com.other.tool, package other/tool), not to Acme "
                        "Tool (dev.acme.tool, package zorvik/acme/tool)"));
}

TEST_F(AppTest, CloseAndScreenshotCallTheirHooks) {
  std::vector<std::string> calls;
  EXPECT_EQ(call(&App::close).body, json({{"ok", true}}));  // nothing set yet
  app_.quit = [&] { calls.push_back("quit"); };
  app_.screenshotReady = [&] { calls.push_back("snap"); };
  EXPECT_EQ(call(&App::screenshotH).body, json({{"ok", true}}));
  EXPECT_EQ(call(&App::close).body, json({{"ok", true}}));
  // The close made before the hooks were set left no entry, and the two later calls are recorded
  // in the order they were made.
  EXPECT_THAT(calls, ElementsAre("snap", "quit"));
}

}  // namespace
}  // namespace qob::gui::cmd
