// The setup page in Debian's headless chromium at the window's size, light
// and dark: every screen, driven as its user drives it, checked by
// axe-core, which finds no serious or moderate fault; and the start-up
// error window. The page talks to the real page API (App) over loopback
// HTTP in place of the window's bridge, over an engine whose qob is
// scripted; the browser is driven through tests/browser/installer_page.mjs
// (playwright-core and axe-core from its lock file).

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "gui/bridge/router.hpp"
#include "gui/cmd/qob-installer/app.hpp"
#include "gui/cmd/qob-installer/errorwindow.hpp"
#include "gui/installer/payload.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::gui::cmd {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// The page's qob: "install" reports a download, then waits until the test
// lets it end with the chosen outcome; "browse" names a newer version; the
// rest succeed silently ("setup plan" with an empty plan).
struct scriptedQob {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  base::Error outcome;
  std::string activated;  // the version an "activate" line names; none when empty

  installer::Runner runner() {
    return [this](const base::Context& ctx, const std::vector<std::string>& args,
                  const installer::LineHandler& line) -> base::Error {
      if (args.size() >= 2 && args[0] == "setup" && args[1] == "plan") line("[]");
      if (args.size() >= 1 && args[0] == "browse") {
        line(R"([{"version":"1.4.0","digest":"sha256:)" + std::string(64, 'a') + R"("}])");
      }
      if (args.empty() || args[0] != "install") return {};
      line(
          R"({"event":"resolve","package":"zorvik/acme/tool","version":"1.0.0","message":"sha256:)" +
          std::string(64, 'b') + R"("})");
      line(R"({"event":"download","package":"zorvik/acme/tool","bytes":6000000,"total":24000000})");
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return released || ctx.Done(); });
      released = false;
      if (ctx.Done()) return ctx.Err();
      if (!activated.empty()) {
        line(R"({"event":"activate","package":"zorvik/acme/tool","version":")" + activated +
             R"("})");
      }
      if (!outcome) line(R"({"event":"done","package":"zorvik/acme/tool","version":"1.0.0"})");
      return outcome;
    };
  }
  // Lets the install end with err after it reported version active.
  void finishActivated(const std::string& version, base::Error err) {
    {
      std::lock_guard lock(mu);
      activated = version;
    }
    finish(std::move(err));
  }
  void finish(base::Error err) {
    std::lock_guard lock(mu);
    outcome = std::move(err);
    released = true;
    cv.notify_all();
  }
};

// The driver: a node process with a pipe each way.
class driver {
 public:
  driver() {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const std::string dir = std::string(QOB_SOURCE_DIR) + "/tests/browser";
    base::exec::Command cmd{.path = "/usr/bin/node",
                            .args = {dir + "/installer_page.mjs"},
                            .env = base::exec::FromParent({"PATH", "HOME", "QOB_CHROMIUM"}),
                            .dir = dir};
    cmd.stdin_from = base::exec::Input::Fd(in[0]);
    cmd.stdout_to = base::exec::Output::Fd(out[1]);
    cmd.stderr_to = base::exec::Output::Inherit();
    base::Result<base::exec::Process> p = base::exec::Process::Start(base::Background(), cmd);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    EXPECT_TRUE(p) << p.error().message();
    if (p) process_.emplace(std::move(*p));
    EXPECT_EQ(Line(), R"({"ready":true})");
  }
  ~driver() {
    ::close(to_);  // the driver ends at the end of its input
    if (process_) (void)process_->Wait();
    ::close(from_);
  }
  void Send(const std::string& line) {
    const std::string all = line + "\n";
    ASSERT_EQ(::write(to_, all.data(), all.size()), static_cast<ssize_t>(all.size()));
  }
  // The next line of the driver's output; empty when it ended.
  std::string Line() {
    std::string line;
    char c = 0;
    while (::read(from_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }

 private:
  std::optional<base::exec::Process> process_;
  int to_ = -1, from_ = -1;
};

class PageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home = new tests::support::TempDir();
    env = new tests::support::ScopedEnv();
    env->Set("HOME", home->path());
    qob = new scriptedQob();
    app = new App();
    installer::Recipe recipe{
        .Product = "Acme Tool",
        .ID = "dev.acme.tool",
        .Package = "zorvik/acme/tool",
        .Channel = "latest",
        .Key = "0123456789ABCDEF",
        .Start = "tool",
        .Publisher = "Acme Labs",
        .Options = {{.Key = "docs", .Label = "Install the manual", .Default = true},
                    {.Key = "long",
                     .Label = "Add_the_command_line_tools_to_every_shell_profile_of_this_user_"
                              "account_in_one_go",
                     .Default = false}}};
    base::Result<installer::Engine> eng = installer::NewEngine(recipe);
    ASSERT_TRUE(eng) << eng.error().message();
    app->eng = std::move(*eng);
    app->eng.Run = qob->runner();
    app->eng.Warn = [](const std::string&) {};
    app->payload.Recipe = recipe;
    app->payload.License = "ACME TOOL LICENSE\n\nYou may use this program as you like.\n";
    base::Result<std::shared_ptr<assets::Resolver>> res = PageResolver(base::Background());
    ASSERT_TRUE(res) << res.error().message();
    router = new std::shared_ptr<bridge::Router>(std::make_shared<bridge::Router>(*res));
    (*router)->SetDocument("index.html", true);
    ASSERT_FALSE(app->routes(**router));
    server = new httplib::Server();
    auto handle = [](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/errorwindow") {
        res.set_content(error_page, "text/html; charset=utf-8");
        return;
      }
      // The window's "/" is the entry document, which only its native
      // loads are given.
      const std::string path = req.path == "/" ? "/assets/index.html" : req.path;
      bridge::Request r{.Native = !path.starts_with("/api/"),
                        .Method = req.method,
                        .URL = path,
                        .Path = path,
                        .Body = req.body};
      base::Result<bridge::Response> got = (*router)->Serve(base::Background(), r);
      if (!got) {
        res.status = 500;
        return;
      }
      res.status = got->Status;
      std::string type = bridge::GetHeader(got->Header, "Content-Type");
      res.set_content(got->Body, type.empty() ? "application/octet-stream" : type);
    };
    server->Get(".*", handle);
    server->Post(".*", handle);
    port = server->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    serving = new std::thread([] { server->listen_after_bind(); });
    browser = new driver();
  }
  static void TearDownTestSuite() {
    delete browser;
    server->stop();
    serving->join();
    qob->finish({});
    app->StopJobs();
    delete serving;
    delete server;
    delete router;
    delete app;
    delete qob;
    delete env;
    delete home;
  }

  // Runs the steps over a fresh page in each appearance; the violations
  // of impact critical, serious or moderate, which must be none. pause
  // runs while the last step is paused.
  static void Check(const std::string& name, const json& steps,
                    const std::function<void()>& paused = {}, const std::string& path = "/",
                    int width = 640, int height = 480, bool hold_after = false) {
    for (const char* scheme : {"light", "dark"}) {
      SCOPED_TRACE(name + " " + scheme);
      // Each appearance begins where the case began.
      (void)base::fs::RemoveAll(app->eng.Root);
      if (!record.empty())
        home->Put("Library/Application Support/Acme Tool/installer.json", record);
      std::string shot;
      if (const char* dir = std::getenv("QOB_SCREENSHOT_DIR")) {
        shot = std::string(dir) + "/page-" + name + "-" + scheme + ".png";
      }
      browser->Send(json{
          {"url", "http://127.0.0.1:" + std::to_string(port) + path},
          {"scheme", scheme},
          {"width", width},
          {"height", height},
          {"steps", steps},
          {"holdAfter", hold_after},
          {"shot",
           shot}}.dump());
      std::string line = browser->Line();
      if (line == R"({"paused":true})") {
        if (paused) paused();
        browser->Send("go");
        line = browser->Line();
      }
      json reply = json::parse(line, nullptr, false);
      ASSERT_TRUE(reply.is_object() && reply["ok"] == true) << line;
      EXPECT_EQ(reply["errors"], json::array());
      EXPECT_EQ(reply["overflow"], false) << "the page is wider than the window";
      if (reply["text"].is_string()) last_text = reply["text"].get<std::string>();
      int faults = 0;
      for (const json& v : reply["violations"]) {
        const std::string impact = v["impact"].is_string() ? v["impact"].get<std::string>() : "";
        if (impact == "critical" || impact == "serious" || impact == "moderate") {
          ++faults;
          ADD_FAILURE() << impact << " " << v["id"] << ": " << v["help"] << "\n" << v["nodes"];
        }
      }
      RecordProperty("violations_" + name + "_" + scheme, std::to_string(faults));
    }
  }

  // Waits until the page's job has ended.
  static void WaitIdle() {
    base::MutexLock lock(app->mu);
    while (app->running) app->ended.Wait(app->mu);
  }

  void SetUp() override {
    record.clear();
    app->mode = "install";
  }

  // The installer.json that each look at the page begins with.
  static void Record(const std::string& text) { record = text; }

  static inline tests::support::TempDir* home = nullptr;
  static inline tests::support::ScopedEnv* env = nullptr;
  static inline scriptedQob* qob = nullptr;
  static inline App* app = nullptr;
  static inline std::shared_ptr<bridge::Router>* router = nullptr;
  static inline httplib::Server* server = nullptr;
  static inline std::thread* serving = nullptr;
  static inline driver* browser = nullptr;
  static inline int port = 0;
  static inline std::string error_page;
  static inline std::string record;     // empty: no installer.json
  static inline std::string last_text;  // the text of the page Check looked at last
};

constexpr const char* kInstalled =
    R"({"product":"Acme Tool","id":"dev.acme.tool","package":"zorvik/acme/tool",)"
    R"("name":"zorvik/acme/tool","version":"1.0.0","options":null,)"
    R"("installed_at":"2026-01-02T03:04:05Z"})";

TEST_F(PageTest, TheWizard) {
  const json welcome = {{{"wait", "^Install Acme Tool$"}}};
  Check("welcome", welcome);
  json license = welcome;
  license.push_back({{"click", "Continue"}});
  license.push_back({{"wait", "^License agreement$"}});
  Check("license", license);
  json options = license;
  options.push_back({{"check", "#accept"}});
  options.push_back({{"click", "Continue"}});
  options.push_back({{"wait", "^Options$"}});
  Check("options", options);
  json progress = options;
  progress.push_back({{"click", "Install"}});
  progress.push_back({{"wait", "^Downloading"}});
  // Checked while the download runs; the job ends after each look.
  Check(
      "progress", progress,
      [] {
        qob->finish({});
        WaitIdle();
      },
      "/", 640, 480, true);
  json finish = options;
  finish.push_back({{"click", "Install"}});
  finish.push_back({{"wait", "^Downloading"}});
  finish.push_back({{"pause", true}});
  finish.push_back({{"wait", "^Acme Tool is installed$"}});
  Check("finish", finish, [] {
    qob->finish({});
    WaitIdle();
  });
}

TEST_F(PageTest, AFailedInstall) {
  json failed = {{{"wait", "^Install Acme Tool$"}},
                 {{"click", "Continue"}},
                 {{"check", "#accept"}},
                 {{"click", "Continue"}},
                 {{"click", "Install"}},
                 {{"pause", true}},
                 {{"wait", "^Something went wrong$"}}};
  Check("error", failed, [] {
    qob->finish(base::NewError("pull zorvik/acme/tool: registry answered 500"));
    WaitIdle();
  });
}

// A product name of the full 64 characters without a break, and a
// publisher of 300: every screen stays within the window.
TEST_F(PageTest, LongNamesStayInTheWindow) {
  const installer::Recipe saved = app->payload.Recipe;
  const std::string saved_root = app->eng.Root;
  const std::string name(64, 'W');
  for (installer::Recipe* r : {&app->payload.Recipe, &app->eng.Recipe}) {
    r->Product = name;
    r->Publisher = std::string(300, 'P');
  }
  app->eng.Root = home->Path("Library/Application Support/" + name);
  const json welcome = {{{"wait", "^Install W+$"}}};
  Check("long-welcome", welcome);
  json license = welcome;
  license.push_back({{"click", "Continue"}});
  license.push_back({{"wait", "^License agreement$"}});
  Check("long-license", license);
  json options = license;
  options.push_back({{"check", "#accept"}});
  options.push_back({{"click", "Continue"}});
  options.push_back({{"wait", "^Options$"}});
  Check("long-options", options);
  json failed = options;
  failed.push_back({{"click", "Install"}});
  failed.push_back({{"pause", true}});
  failed.push_back({{"wait", "^Something went wrong$"}});
  Check("long-error", failed, [] {
    qob->finish(base::NewError("pull: registry answered 500"));
    WaitIdle();
  });
  app->payload.Recipe = saved;
  app->eng.Recipe = saved;
  app->eng.Root = saved_root;
}

TEST_F(PageTest, TheInstalledProduct) {
  Record(kInstalled);
  const json installed = {{{"wait", "^Acme Tool is installed$"}}};
  Check("installed", installed);
  json uninstall = installed;
  uninstall.push_back({{"click", "Uninstall…"}});
  uninstall.push_back({{"wait", "^Uninstall Acme Tool$"}});
  Check("uninstall", uninstall);
  json check = installed;
  check.push_back({{"click", "Check for updates"}});
  check.push_back({{"wait", "^An update is available$"}});
  Check("update-available", check);
}

// The last words of a job follow what happened: an update that made its
// version active before a later step failed says so, and a reinstall over
// a damaged record, which names no earlier version, is an install.
TEST_F(PageTest, TheWordingFollowsTheOutcome) {
  Record(kInstalled);
  const json update = {{{"wait", "^Acme Tool is installed$"}},
                       {{"click", "Check for updates"}},
                       {{"wait", "^An update is available$"}},
                       {{"click", "Update now"}},
                       {{"pause", true}},
                       {{"wait", "^Something went wrong$"}}};
  Check("update-failed-after-activation", update, [] {
    qob->finishActivated("1.4.0", base::NewError("install operations: blocked"));
    WaitIdle();
  });
  EXPECT_THAT(last_text, HasSubstr("Acme Tool 1.4.0 is in place, but the update did not finish"));
  EXPECT_THAT(last_text, Not(HasSubstr("unchanged")));
  qob->activated.clear();  // no job runs now

  Record("{\"product\":");
  const json reinstall = {{{"wait", "^Acme Tool needs repair$"}},
                          {{"click", "Reinstall"}},
                          {{"pause", true}},
                          {{"wait", "^Acme Tool is installed$"}}};
  Check("reinstall-damaged", reinstall, [] {
    qob->finish({});
    WaitIdle();
  });
  EXPECT_THAT(last_text, HasSubstr("Acme Tool 1.0.0 was installed successfully."));
  EXPECT_THAT(last_text, Not(HasSubstr("updated")));
}

TEST_F(PageTest, RootsThatCannotBeUsed) {
  Record("{damaged");
  Check("damaged", {{{"wait", "needs repair$"}}});
  app->mode = "update";
  Check("damaged-update", {{{"wait", "needs repair$"}}});
  app->mode = "install";
  Record(R"({"product":"Acme Tool","id":"com.other.tool","package":"other/tool",)"
         R"("name":"other/tool","version":"3.0.0","options":null,)"
         R"("installed_at":"2026-01-02T03:04:05Z"})");
  Check("refused", {{{"wait", "cannot be set up here$"}}});
}

TEST_F(PageTest, TheErrorWindow) {
  error_page = ErrorPage(base::Errorf("{}: zip: checksum error", installer::ErrDamaged));
  Check("error-window", {{{"wait", "damaged"}}}, {}, "/errorwindow", 560, 300);
  error_page = ErrorPage(installer::ErrNoPayload);
  Check("error-window-no-payload", {{{"wait", "cannot start"}}}, {}, "/errorwindow", 560, 300);
}

}  // namespace
}  // namespace qob::gui::cmd
