// The page of qob serve in Debian's headless chromium, against the real
// qob serve over docker-registry on loopback: token login, the wrong-token
// form, an upgrade reviewed, run and followed, the consent box of grant &
// apply, markup in a description shown as text, the appearance menu, an
// axe-core audit of every view and state in every appearance, a tour with
// the keyboard alone, the session against pages of other loopback ports
// (one that reads its cookies, one that plants a cookie of its name) and
// in two tabs, the background poll and its end. One registry, one qob
// serve (and a second one for two servers in one browser) and one browser
// serve all cases of the program; the browser is driven through
// tests/browser/driver.mjs (playwright-core and axe-core from its lock
// file), which answers each case within a limit under the test's patience;
// a driver that ends or goes silent fails only its case and is replaced.

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <re2/re2.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "tests/e2e/qob_runner.hpp"
#include "tests/support/bundle.hpp"
#include "tests/support/registry.hpp"

namespace qob::tests::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::chrono::seconds kPatience{180};
// The driver ends a case this long before the test's patience passes, so
// the case answers (with where it stood) while the test still listens.
constexpr std::chrono::seconds kDriverMargin{30};
// The audit of every view and state in every appearance answers once, after
// 312 audits: one to two minutes on a loaded machine. Half the test
// program's own limit, so that a stuck audit leaves the other cases theirs.
constexpr std::chrono::seconds kAuditPatience{300};

// A child process whose output is gathered line by line; callers wait for
// a line that matches, bounded by kPatience.
class Child {
 public:
  explicit Child(base::exec::Command cmd, bool with_stdin = false) {
    int fds[2] = {-1, -1};
    if (with_stdin) {
      EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      cmd.stdin_from = base::exec::Input::Fd(fds[0]);
      stdin_ = fds[1];
    }
    auto sink = [this](std::string_view chunk) {
      std::lock_guard l(mu_);
      out_.append(chunk);
      cv_.notify_all();
      return base::Error{};
    };
    cmd.stdout_to = base::exec::Output::Call(sink);
    cmd.stderr_to = base::exec::Output::Call(sink);
    cmd.release_pipes_at_exit = true;
    auto process = base::exec::Process::Start(base::Background(), cmd);
    if (fds[0] >= 0) ::close(fds[0]);
    EXPECT_TRUE(process) << process.error().message();
    if (!process) return;
    process_.emplace(std::move(*process));
    waiter_ = std::thread([this] {
      base::Error err = process_->Wait();
      std::lock_guard l(mu_);
      exited_ = true;
      cv_.notify_all();
    });
  }
  ~Child() {
    if (stdin_ >= 0) ::close(stdin_);
    if (waiter_.joinable()) {
      if (!graceful_) {
        process_->Signal(SIGTERM);
        // A child too stuck to act on SIGTERM (a driver whose event loop
        // spins) is killed.
        std::unique_lock l(mu_);
        if (!cv_.wait_for(l, std::chrono::seconds(10), [this] { return exited_; })) {
          process_->Signal(SIGKILL);
        }
      }
      waiter_.join();
    }
  }

  // The first match of pattern's group after position from, waiting for
  // it; empty when the child ended first or patience passed.
  std::string Await(const std::string& pattern, std::size_t* from = nullptr,
                    std::chrono::seconds patience = kPatience) {
    std::string got;
    std::unique_lock l(mu_);
    cv_.wait_for(l, patience, [&] {
      re2::StringPiece rest(out_);
      if (from != nullptr) rest.remove_prefix(*from);
      if (RE2::FindAndConsume(&rest, pattern, &got)) {
        if (from != nullptr) *from = out_.size() - rest.size();
        return true;
      }
      return exited_;
    });
    return got;
  }
  // Writes line to the child's standard input. A child that has ended
  // shows in Await and Exited, so the write's own error is not checked
  // (SIGPIPE is ignored by the fixture).
  void Write(const std::string& line) {
    [[maybe_unused]] ssize_t n = ::write(stdin_, line.data(), line.size());
  }
  // Ends the child by closing its standard input instead of a signal.
  void EndByInput() { graceful_ = true; }
  // Ends the child by a signal after all: it stopped answering.
  void Stop() { graceful_ = false; }
  bool Exited() {
    std::lock_guard l(mu_);
    return exited_;
  }
  std::string Output() {
    std::lock_guard l(mu_);
    return out_;
  }
  // The output after position from, at most its last most bytes (a failed
  // case shows what the child said about it, not the whole run's output).
  std::string Tail(std::size_t from, std::size_t most = 4000) {
    std::lock_guard l(mu_);
    std::string_view rest = std::string_view(out_).substr(std::min(from, out_.size()));
    if (rest.size() <= most) return std::string(rest);
    return "…" + std::string(rest.substr(rest.size() - most));
  }

 private:
  std::optional<base::exec::Process> process_;
  std::thread waiter_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool exited_ = false;
  bool graceful_ = false;
  int stdin_ = -1;
};

class WebPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A driver that has ended must fail a write to it, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    env_ = new Env();
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }

  // Repositories desc/r1 .. desc/r5, one more than the browse view looks up
  // at once.
  static constexpr int kDescribed = 5;

  // The shared world: a registry with hello, tools, late/a and late/b
  // (each with a newer version than installed), acme/svc (a service, its
  // grant pending),
  // markup (a description holding markup) and the desc/ repositories;
  // qob serve; the browser.
  struct Env {
    Env() {
      auto r = support::Registry::Start({});
      EXPECT_TRUE(r) << r.error().message();
      registry.emplace(std::move(*r));
      EXPECT_EQ(qob({"registry", "add", "local", host()}).code, 0);
      Publish("hello", "1.0.0", true);
      Publish("hello", "1.1.0", false);
      Publish("tools", "1.0.0", true);
      Publish("tools", "2.0.0", false);
      Publish("markup", "1.0.0", false, [](manifest::Manifest& m) {
        m.Description = "<img src=x onerror=\"window.__ran=1;alert(1)\"> <b>bold</b>";
      });
      Publish("acme/svc", "1.0.0", true, [](manifest::Manifest& m) {
        m.Entrypoints["svc"] = "bin/svc";
        m.Operations = {{.Op = "service", .Service = manifest::ServiceSpec{.Entrypoint = "svc"}}};
      });
      for (const char* name : {"late/a", "late/b"}) {
        Publish(name, "1.0.0", true);
        Publish(name, "1.1.0", false);
      }
      for (int i = 1; i <= kDescribed; ++i) {
        Publish("desc/r" + std::to_string(i), "1.0.0", false,
                [i](manifest::Manifest& m) { m.Description = "about r" + std::to_string(i); });
      }
      StartServe();
      StartOtherServe();
      StartBrowser();
    }

    std::string host() const { return registry->host(); }

    void Publish(const std::string& name, const std::string& version, bool install,
                 const std::function<void(manifest::Manifest&)>& edit = {}) {
      manifest::Manifest m = support::TestManifest(name, version);
      if (edit) edit(m);
      std::string flat = name;
      std::replace(flat.begin(), flat.end(), '/', '-');
      std::string dir = qob.WorkDir() + "/bundle-" + flat + "-" + version;
      support::WriteBundle(dir, m, {{"bin/svc", "#!/bin/sh\n", 0755}});
      std::string ref = host() + "/" + name + ":" + version;
      RunResult push = qob({"push", ref, dir});
      EXPECT_EQ(push.code, 0) << push.err;
      if (install) InstallInProcess(qob, ref);
    }

    void StartServe() {
      base::exec::Command cmd{.path = QOB_BINARY,
                              .args = {"serve", "--allow-root", "--listen", "127.0.0.1:0"}};
      for (const auto& [name, value] : qob.env()) cmd.env.push_back(name + "=" + value);
      serve = std::make_unique<Child>(cmd);
      std::string port = serve->Await("listening on http://127\\.0\\.0\\.1:(\\d+)/");
      EXPECT_FALSE(port.empty()) << serve->Output();
      base = "http://127.0.0.1:" + port + "/";
      RunResult t = qob({"serve", "token"});
      token = t.out.substr(0, t.out.size() - 1);
    }

    // A second qob serve over the same store with a state directory of its
    // own (so a token and sessions of its own), on another port.
    void StartOtherServe() {
      const std::map<std::string, std::string> env = {
          {"QOB_STATE_HOME", qob.WorkDir() + "/state2"}};
      base::exec::Command cmd{.path = QOB_BINARY,
                              .args = {"serve", "--allow-root", "--listen", "127.0.0.1:0"}};
      std::map<std::string, std::string> all = qob.env();
      for (const auto& [name, value] : env) all[name] = value;
      for (const auto& [name, value] : all) cmd.env.push_back(name + "=" + value);
      other_serve = std::make_unique<Child>(cmd);
      std::string port = other_serve->Await("listening on http://127\\.0\\.0\\.1:(\\d+)/");
      EXPECT_FALSE(port.empty()) << other_serve->Output();
      other_base = "http://127.0.0.1:" + port + "/";
      RunResult t = qob({"serve", "token"}, {.env = env});
      other_token = t.out.substr(0, t.out.size() - 1);
    }

    // Starts the browser driver; when it does not get ready, broken says
    // why and there is none.
    void StartBrowser() {
      std::string dir = std::string(QOB_SOURCE_DIR) + "/tests/browser";
      base::exec::Command cmd{.path = "/usr/bin/node",
                              .args = {dir + "/driver.mjs"},
                              .env = base::exec::FromParent({"PATH", "HOME", "QOB_CHROMIUM"}),
                              .dir = dir};
      read = 0;
      browser = std::make_unique<Child>(cmd, true);
      browser->EndByInput();
      if (browser->Await("(\\{\"ready\":true\\})", &read).empty()) {
        broken = "the browser driver did not start; its output:\n" + browser->Tail(0);
        browser->Stop();
        browser.reset();
      }
    }

    // The driver for the next case: a new one when the last has ended or
    // was given up; null when none would start (broken says why).
    Child* Driver() {
      if (browser == nullptr && broken.empty()) StartBrowser();
      return browser.get();
    }

    // Gives up the driver of a case it did not answer: the case fails
    // with what the driver said since since, and the next case starts a
    // new driver instead of waiting behind this one.
    void GiveUpDriver(const std::string& name, std::size_t since) {
      ADD_FAILURE() << name << ": "
                    << (browser->Exited() ? "the browser driver ended"
                                          : "no answer from the browser driver in time")
                    << "; its last output:\n"
                    << browser->Tail(since);
      browser->Stop();
      browser.reset();
    }

    // Fails the case when a server it needs has ended, with what the
    // server said (shown once): every case after it would only see a
    // refused page.
    void CheckServers(const std::string& name) {
      for (const auto& [child, what] : {std::pair{serve.get(), "qob serve"},
                                        std::pair{other_serve.get(), "the other qob serve"}}) {
        if (child == nullptr || !child->Exited()) continue;
        // Enough of the output for a sanitizer's whole report.
        std::string said = ended_shown.insert(what).second
                               ? "; its output:\n" + child->Tail(0, 32000)
                               : " (its output is shown above)";
        ADD_FAILURE() << name << ": " << what << " has ended" << said;
      }
    }

    Qob qob;
    std::optional<support::Registry> registry;
    std::unique_ptr<Child> serve, other_serve;
    std::unique_ptr<Child> browser;
    std::size_t read = 0;               // how much of the browser's output has been answered
    int last_id = 0;                    // the id of the last request sent to a driver
    std::string broken;                 // why no driver would start, once one did not
    std::set<std::string> ended_shown;  // servers whose end a case has shown
    std::string base, token;
    std::string other_base, other_token;
  };

  // Runs one case of the driver with args (plus the page's address, the
  // token, an id the driver's answers echo, and the driver's limit for the
  // case); its result, which must show no page error. A case that pauses
  // goes on once paused has run; a case may take patience to answer. A
  // case the driver failed shows the driver's error (its stack); one it
  // did not answer gives the driver up (see GiveUpDriver).
  static base::json::Value Browse(const std::string& name,
                                  base::json::Value args = base::json::Value::object(),
                                  const std::function<void()>& paused = {},
                                  std::chrono::seconds patience = kPatience) {
    env_->CheckServers(name);
    Child* driver = env_->Driver();
    if (driver == nullptr) {
      ADD_FAILURE() << name << ": " << env_->broken;
      // The driver's output is shown once; later cases only point to it.
      env_->broken = "no browser driver (the first case that failed on this says why)";
      return base::json::Value::object();
    }
    const int id = ++env_->last_id;
    args["id"] = id;
    args["case"] = name;
    args["limit"] = std::chrono::milliseconds(patience - kDriverMargin).count();
    args["base"] = env_->base;
    args["token"] = env_->token;
    const std::size_t since = env_->read;
    driver->Write(args.dump() + "\n");
    if (paused) {
      if (driver->Await(fmt::format(R"((\{{"id":{},"paused":true\}}))", id), &env_->read, patience)
              .empty()) {
        env_->GiveUpDriver(name, since);
        return base::json::Value::object();
      }
      paused();
      driver->Write(fmt::format("{{\"go\":{}}}\n", id));
    }
    std::string line =
        driver->Await(fmt::format(R"((\{{"id":{},"ok":[^\n]*)\n)", id), &env_->read, patience);
    if (line.empty()) {
      env_->GiveUpDriver(name, since);
      return base::json::Value::object();
    }
    base::json::Value reply = base::json::Value::parse(line, nullptr, false);
    if (!reply.is_object() || reply["ok"] != true) {
      const base::json::Value* error = reply.is_object() ? &reply["error"] : nullptr;
      ADD_FAILURE() << name << " failed in the browser:\n"
                    << (error != nullptr && error->is_string() ? error->get<std::string>() : line);
      return base::json::Value::object();
    }
    base::json::Value result = reply["result"];
    EXPECT_THAT(result["pageErrors"], IsEmpty()) << name;
    EXPECT_THAT(result["consoleErrors"], IsEmpty()) << name;
    return result;
  }

  // Where cases save screenshots: $QOB_SCREENSHOTS, else "" (none).
  static std::string ScreenshotDir() {
    const char* dir = std::getenv("QOB_SCREENSHOTS");
    return dir != nullptr ? dir : "";
  }

  static base::json::Value ListJSON() {
    RunResult list = env_->qob({"list", "--json"});
    EXPECT_EQ(list.code, 0) << list.err;
    return base::json::Value::parse(list.out, nullptr, false);
  }

  static Env* env_;
};

WebPage::Env* WebPage::env_ = nullptr;

// Job ids as the server makes them, newest first.
const std::vector<std::string> kJobIDs = {"20260101T100200-0000000c", "20260101T100100-0000000b",
                                          "20260101T100000-0000000a"};

TEST_F(WebPage, TokenLinkLogsInAndLeavesNoTokenInTheAddressOrHistory) {
  base::json::Value r = Browse("tokenLink");
  EXPECT_EQ(r["url"], env_->base + "#/updates");
  // about:blank, then the page: the token link's entry was replaced.
  EXPECT_EQ(r["historyLength"], 2);
  EXPECT_EQ(r["backUrl"], "about:blank");
  EXPECT_EQ(r["scope"], "user store");
  EXPECT_EQ(r["afterReload"]["url"], env_->base + "#/updates");
  EXPECT_EQ(r["afterReload"]["heading"], "Updates");
  EXPECT_THAT(r["dialogs"], IsEmpty());
}

TEST_F(WebPage, WrongTokenShowsTheLoginFormWithTheServersMessage) {
  base::json::Value r = Browse("wrongToken");
  EXPECT_THAT(r["error"].get<std::string>(), HasSubstr("Login failed"));
  EXPECT_THAT(r["error"].get<std::string>(), HasSubstr("wrong access token"));
  EXPECT_EQ(r["focused"], "token");
  EXPECT_EQ(r["chromeHidden"], true);
  EXPECT_EQ(r["url"], env_->base + "#/updates");
  EXPECT_EQ(r["heading"], "Updates");
}

TEST_F(WebPage, UpgradeIsReviewedRunAndFollowedToItsEnd) {
  base::json::Value r = Browse("upgrade", {{"name", "hello"}, {"dir", ScreenshotDir()}});
  EXPECT_EQ(r["title"], "Review upgrade of hello");
  EXPECT_EQ(r["runLabel"], "Run (1 step)");
  EXPECT_EQ(r["state"], "succeeded") << r["log"];
  EXPECT_EQ(r["done"], "Done: 1 upgraded.");
  EXPECT_THAT(r["log"].get<std::string>(), HasSubstr("== succeeded"));
  // The double click on Run started one job.
  EXPECT_EQ(r["started"], 1);
  base::json::Value list = ListJSON();
  bool upgraded = false;
  for (const base::json::Value& p : list)
    upgraded |= p["name"] == "hello" && p["version"] == "1.1.0";
  EXPECT_TRUE(upgraded) << list.dump();
  // The page read the updates and packages again: nothing offers the
  // version just installed.
  EXPECT_EQ(r["stillOffered"], 0);
  EXPECT_THAT(r["packageRow"].get<std::string>(), HasSubstr("1.1.0"));
}

// An upgrade with nothing left to do, reached twice: as the new plan of a
// job whose package was upgraded on the host meanwhile, and from an update
// check older than that upgrade. Both reviews say so and offer no run.
TEST_F(WebPage, ReviewWithNothingToChange) {
  base::json::Value r =
      Browse("nothingToChange",
             {{"running", "late/b"}, {"other", "late/a"}, {"dir", ScreenshotDir()}}, [] {
               for (const char* name : {"late/a", "late/b"}) {
                 RunResult up = env_->qob({"upgrade", name});
                 EXPECT_EQ(up.code, 0) << up.err;
               }
             });
  for (const char* review : {"newPlan", "upToDate"}) {
    const base::json::Value& v = r[review];
    EXPECT_THAT(v["changes"].get<std::string>(), HasSubstr("Nothing to change.")) << review;
    EXPECT_EQ(v["label"], "Nothing to do") << review;
    EXPECT_EQ(v["disabled"], true) << review;
  }
  EXPECT_EQ(r["newPlan"]["title"], "Review upgrade of late/b");
  EXPECT_EQ(r["upToDate"]["title"], "Review upgrade of late/a");
}

// Answers the page must draw without throwing: null or missing lists, an
// update check that could check no package, a job cancelled on request.
TEST_F(WebPage, NullListsUncheckedAndCancelled) {
  base::json::Value r = Browse("pageAnswers", {{"dir", ScreenshotDir()}});
  std::string unchecked = r["unchecked"];
  EXPECT_THAT(unchecked, HasSubstr("Could not check"));
  EXPECT_THAT(unchecked, Not(HasSubstr("Everything is up to date.")));
  EXPECT_THAT(r["plan"]["body"].get<std::string>(), HasSubstr("Nothing to change."));
  EXPECT_EQ(r["plan"]["label"], "Nothing to do");
  EXPECT_EQ(r["plan"]["disabled"], true);
  EXPECT_THAT(r["notice"]["classes"].get<std::string>(), HasSubstr("cancelled"));
  EXPECT_THAT(r["notice"]["classes"].get<std::string>(), Not(HasSubstr("alert-danger")));
  EXPECT_TRUE(r["notice"]["text"].get<std::string>().starts_with("Cancelled")) << r["notice"];
}

// Direction overrides and stacked marks in outside text neither reorder
// nor overdraw the page; browse leaves out names no repository can have.
TEST_F(WebPage, OutsideTextStaysInItsPlace) {
  base::json::Value r =
      Browse("outsideText", {{"host", env_->host()}, {"ids", kJobIDs}, {"dir", ScreenshotDir()}});
  std::string text = r["first"]["text"];
  EXPECT_THAT(text, HasSubstr("\uFFFDgnp.exe"));
  EXPECT_THAT(text, Not(HasSubstr("\u202E")));
  EXPECT_EQ(r["first"]["bidi"], "isolate");
  EXPECT_EQ(r["first"]["overflow"], "clip");
  EXPECT_EQ(r["first"]["marks"], 2);
  EXPECT_EQ(r["entries"].get<std::vector<std::string>>(), std::vector<std::string>{"ok-name"});
  // The page title and the status region show a job's summary as text too.
  const std::string summary = "\uFFFDgnp.exe <img src=x onerror=alert(1)>";
  EXPECT_EQ(r["jobNews"]["title"], summary + " \u00b7 qob");
  EXPECT_EQ(r["jobNews"]["status"], summary + ": running");
  EXPECT_EQ(r["jobNews"]["elements"], 0);
}

// On a phone-sized screen the plan dialog opens at its title, its run
// button focused, and the keyboard's Tab stays inside it.
TEST_F(WebPage, PlanDialogKeepsTheFocus) {
  base::json::Value r = Browse(
      "dialogKeys", {{"name", "tools"}, {"width", 390}, {"height", 600}, {"dir", ScreenshotDir()}});
  EXPECT_EQ(r["opened"]["scrolls"], true);
  EXPECT_EQ(r["opened"]["scrollTop"], 0);
  EXPECT_EQ(r["opened"]["titleShown"], true);
  EXPECT_THAT(r["opened"]["focused"].get<std::string>(), HasSubstr("run"));
  EXPECT_THAT(r["outside"], IsEmpty());
}

TEST_F(WebPage, GrantAndApplyWaitsForTheConsentBox) {
  base::json::Value r = Browse("setupConsent", {{"name", "acme/svc"}});
  EXPECT_EQ(r["title"], "Review grant & apply of acme/svc");
  EXPECT_THAT(r["before"]["label"].get<std::string>(), HasSubstr("Grant & apply ("));
  EXPECT_EQ(r["before"]["disabled"], true);
  EXPECT_THAT(r["grants"].get<std::string>(), HasSubstr("may grant service for acme/svc"));
  EXPECT_EQ(r["afterTick"], false);
  EXPECT_EQ(r["afterUntick"], true);
}

TEST_F(WebPage, MarkupInADescriptionShowsAsText) {
  base::json::Value r = Browse(
      "hostile", {{"repo", env_->host() + "/markup"}, {"host", env_->host()}, {"name", "markup"}});
  const std::string text = "<img src=x onerror=\"window.__ran=1;alert(1)\"> <b>bold</b>";
  EXPECT_EQ(r["repoText"], text);
  EXPECT_EQ(r["browseText"], text);
  EXPECT_EQ(r["repoImages"], 0);
  EXPECT_EQ(r["browseImages"], 0);
  EXPECT_EQ(r["ran"], 0);
  EXPECT_THAT(r["dialogs"], IsEmpty());
}

TEST_F(WebPage, TrustOptionPlansTheInstallAgain) {
  base::json::Value r =
      Browse("installTrust", {{"repo", env_->host() + "/markup"}, {"tag", "1.0.0"}});
  const std::string ref = env_->host() + "/markup:1.0.0";
  EXPECT_EQ(r["before"]["title"], "Review installation");
  EXPECT_EQ(r["before"]["request"].dump(),
            base::json::Value({{"kind", "install"}, {"reference", ref}}).dump());
  EXPECT_EQ(r["after"]["request"].dump(),
            base::json::Value({{"kind", "install"}, {"reference", ref}, {"trust", true}}).dump());
  EXPECT_NE(r["after"]["fingerprint"], r["before"]["fingerprint"]);
  EXPECT_EQ(r["trustTicked"], true);
}

TEST_F(WebPage, PlanChangedBeforeTheRunOffersTheNewPlan) {
  base::json::Value r =
      Browse("planChanged", {{"name", "tools"}}, [] { env_->Publish("tools", "3.0.0", false); });
  const std::string error = r["error"].get<std::string>();
  EXPECT_THAT(error, HasSubstr("Failed"));
  EXPECT_THAT(error, HasSubstr("The situation changed since the plan was reviewed"));
  // The message says what happened, the hint what to do, each once.
  EXPECT_THAT(error, HasSubstr("Nothing was done. Review the new plan"));
  EXPECT_EQ(error.find("changed", error.find("changed") + 1), std::string::npos) << error;
  EXPECT_EQ(error.find("othing was", error.find("othing was") + 1), std::string::npos) << error;
  EXPECT_EQ(r["newPlanOpen"], "The new plan");
  EXPECT_EQ(r["reviewTitle"], "Review upgrade of tools");
  ASSERT_EQ(r["changes"].size(), 1u);
  EXPECT_THAT(r["changes"][0].get<std::string>(), HasSubstr("1.0.0 → 3.0.0"));
}

// A mode chosen from the keyboard changes the page in place and leaves the
// focus on the menu's button; a choice the page could not send itself goes
// by the form and comes back to the same view; a reload keeps both.
TEST_F(WebPage, AppearanceMenuChangesThePageInPlace) {
  base::json::Value r = Browse("appearance");
  const base::json::Value& in_place = r["inPlace"];
  EXPECT_EQ(in_place["samePage"], true) << "no reload";
  EXPECT_EQ(in_place["url"], env_->base + "#/jobs");
  EXPECT_EQ(in_place["theme"], "light");
  EXPECT_EQ(in_place["focused"], "SUMMARY");
  EXPECT_EQ(in_place["summary"], "\u2600 Light");
  EXPECT_EQ(in_place["open"], false);
  EXPECT_EQ(in_place["pressed"], base::json::Value({"light", "default"}));
  const base::json::Value& by_form = r["sentByForm"];
  EXPECT_EQ(by_form["refused"], 1);
  EXPECT_EQ(by_form["samePage"], false) << "the form reloads the page";
  EXPECT_EQ(by_form["url"], env_->base + "#/jobs");
  EXPECT_EQ(by_form["heading"], "Jobs");
  EXPECT_EQ(by_form["palette"], "contrast");
  EXPECT_EQ(r["reloaded"]["theme"], "light");
  EXPECT_EQ(r["reloaded"]["palette"], "contrast");
  EXPECT_EQ(r["reloaded"]["pressed"], base::json::Value({"light", "contrast"}));
}

// Links of a manual topic (its Markdown replaced in the page's answer, the
// topic list the server's): to other topics by relative paths with "." and
// "..", with an anchor, to the same topic's anchor, and outside the manual.
TEST_F(WebPage, ManualLinksOpenOtherTopics) {
  std::string markdown =
      "# Links\n\n"
      "- [configuration](configuration.md#the-config-command)\n"
      "- [overview](../README.md)\n"
      "- [setup](./x/../setup.md)\n"
      "- [outside](../src/main.cpp)\n"
      "- [here](#far)\n\n";
  for (int i = 0; i < 80; ++i) markdown += "Filler paragraph " + std::to_string(i) + ".\n\n";
  markdown += "## Far\n\n";
  for (int i = 0; i < 40; ++i) markdown += "More filler " + std::to_string(i) + ".\n\n";
  struct Case {
    std::string text, wait, anchor;
    std::string url, active;
    bool scrolled;  // the anchor's heading at the top of the window
    std::vector<std::string> alerts = {};
  } cases[] = {
      {"configuration", "route", "the-config-command", "#/manual/configuration", "Configuration",
       true},
      {"overview", "route", "", "#/manual/readme", "Overview", false},
      {"setup", "route", "", "#/manual/setup", "Install Operations (qob setup)", false},
      {"outside",
       "alert",
       "",
       "#/manual/serve",
       "Web UI and API (qob serve)",
       false,
       {"alert: ../src/main.cpp is not part of the manual."}},
      {"here", "none", "far", "#/manual/serve", "Web UI and API (qob serve)", true},
  };
  base::json::Value links = base::json::Value::array();
  for (const Case& c : cases) {
    links.push_back({{"text", c.text}, {"wait", c.wait}, {"anchor", c.anchor}});
  }
  base::json::Value r = Browse("manualLinks", {{"slug", "serve"},
                                               {"title", "Web UI and API (qob serve)"},
                                               {"path", "docs/serve.md"},
                                               {"markdown", markdown},
                                               {"links", links},
                                               {"dir", ScreenshotDir()}});
  ASSERT_EQ(r["results"].size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const base::json::Value& got = r["results"][i];
    EXPECT_EQ(got["url"], c.url) << c.text;
    EXPECT_EQ(got["active"], c.active) << c.text;
    EXPECT_EQ(got["alerts"].get<std::vector<std::string>>(), c.alerts) << c.text;
    if (c.scrolled) {
      EXPECT_GT(got["scrollY"], 0) << c.text;
      EXPECT_THAT(got["anchorTop"].get<int>(),
                  ::testing::AllOf(::testing::Ge(-2), ::testing::Le(2)))
          << c.text;
    } else {
      EXPECT_EQ(got["scrollY"], 0) << c.text;
    }
  }
}

TEST_F(WebPage, MarkdownRenderer) {
  struct Case {
    std::string markdown, html;
    std::vector<std::string> ids = {}, clicked = {};
  };
  const Case cases[] = {
      {"# Title #\n\nSome *it* and **bold** and `co*de`.",
       "<h1 id=\"md-title\">Title</h1><p>Some <em>it</em> and <strong>bold</strong> and "
       "<code>co*de</code>.</p>",
       {"md-title"}},
      {"## Same\n## Same\n## Same!",
       "<h2 id=\"md-same\">Same</h2><h2 id=\"md-same-1\">Same</h2>"
       "<h2 id=\"md-same-2\">Same!</h2>",
       {"md-same", "md-same-1", "md-same-2"}},
      {"<script>alert(1)</script> & <b>x</b>",
       "<p>&lt;script&gt;alert(1)&lt;/script&gt; &amp; &lt;b&gt;x&lt;/b&gt;</p>"},
      {"```sh\nqob list <x>\n  indented\n```\nafter",
       "<pre><code>qob list &lt;x&gt;\n  indented</code></pre><p>after</p>"},
      {"- a\n  - b\n    continued\n\n- c\n1. one",
       "<ul><li>a<ul><li>b continued</li></ul></li>"
       "<li>c</li></ul><ol><li>one</li></ol>"},
      {"| A | B |\n|---|:-:|\n| 1 | **2** |",
       "<table><thead><tr><th>A</th><th>B</th></tr></thead><tbody><tr><td>1</td><td><strong>2"
       "</strong></td></tr></tbody></table>"},
      {"> quoted\n> more\n\n***\npara\nline two\n- item",
       "<blockquote><p>quoted more</p></blockquote><hr><p>para line two</p><ul><li>item</li></ul>"},
      {"See [the *list* topic](list.md#flags) and [web](https://example.org/).",
       "<p>See <a href=\"#\" data-target=\"list.md#flags\">the <em>list</em> topic</a> and <a "
       "href=\"#\" data-target=\"https://example.org/\">web</a>.</p>",
       {},
       {"list.md#flags", "https://example.org/"}},
      // Indented lines are code, as the README writes its commands; they do
      // not interrupt a paragraph.
      {"    scripts/demo\n      -x <y>\n\n    more\nafter\n    lazy",
       "<pre><code>scripts/demo\n  -x &lt;y&gt;\n\nmore</code></pre><p>after lazy</p>"},
      // An image is its text: no link to a file the page does not serve.
      {"![The *updates* view](docs/web-updates.png) and ![](a.png)",
       "<p><span class=\"md-image\">[Image: The *updates* view]</span> and "
       "<span class=\"md-image\">[Image: a.png]</span></p>"},
  };
  base::json::Value inputs = base::json::Value::array();
  for (const Case& c : cases) inputs.push_back(c.markdown);
  base::json::Value r = Browse("markdown", {{"inputs", inputs}});
  ASSERT_EQ(r["outputs"].size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const base::json::Value& out = r["outputs"][i];
    EXPECT_EQ(out["html"], cases[i].html) << cases[i].markdown;
    EXPECT_EQ(out["ids"].get<std::vector<std::string>>(), cases[i].ids) << cases[i].markdown;
    EXPECT_EQ(out["clicked"].get<std::vector<std::string>>(), cases[i].clicked)
        << cases[i].markdown;
  }
}

// Every view and state of the page (26: the login form and its failure,
// each view, the plan, install and grant reviews, opened details, the job
// views of each state, the appearance menu, failures), each audited in
// both modes of the three palettes at a desktop and a phone width, all in
// one page: no serious, moderate or critical violation of axe-core's WCAG
// 2.1 A and AA rules and best practices, a focus ring of at least 3:1 on
// every control, buttons' text at 4.5:1, no error box where none belongs
// and no value left as "null". The page opens in the appearance that its
// cookies name. With QOB_SCREENSHOTS set to a directory, each state in each
// appearance and width is saved there as a PNG.
TEST_F(WebPage, EveryViewAndStateInEveryAppearance) {
  base::json::Value r = Browse("audit",
                               {{"theme", "light"},
                                {"palette", "contrast"},
                                {"host", env_->host()},
                                {"review", "tools"},
                                {"grant", "acme/svc"},
                                {"ids", kJobIDs},
                                {"dir", ScreenshotDir()}},
                               {}, kAuditPatience);
  EXPECT_EQ(r["served"]["theme"], "light");
  EXPECT_EQ(r["served"]["palette"], "contrast");
  EXPECT_GE(r["states"].size(), 21u) << r["states"];
  // One line per violation; minor ones are no failure, only listed.
  std::string failing;
  for (const base::json::Value& v : r["violations"]) {
    std::string text =
        fmt::format("{}: {} ({}) {}", v["where"].get<std::string>(), v["id"].get<std::string>(),
                    v["impact"].get<std::string>(), v["help"].get<std::string>());
    for (const base::json::Value& node : v["nodes"]) text += "\n    " + node.get<std::string>();
    if (v["impact"] == "minor") {
      std::printf("minor: %s\n", text.c_str());
    } else {
      failing += text + "\n";
    }
  }
  EXPECT_EQ(failing, "");
  EXPECT_THAT(r["weakRings"], IsEmpty()) << r["weakRings"].dump(1);
  std::printf("audited %zu states in %.1f s\n", r["states"].size(), r["seconds"].get<double>());
  // The lowest focus ring contrast of each appearance, over every control
  // of every state at both widths.
  ASSERT_EQ(r["rings"].size(), 6u) << r["rings"];
  for (const auto& [look, ratio] : r["rings"].items()) {
    EXPECT_GE(ratio.get<double>(), 3.0) << look;
    RecordProperty("focus_ring_min_" + look, fmt::format("{:.2f}", ratio.get<double>()));
    std::printf("focus ring, lowest contrast in %s: %.2f:1\n", look.c_str(), ratio.get<double>());
  }
  EXPECT_THAT(r["lowContrast"], IsEmpty());
  EXPECT_THAT(r["errorBoxes"], IsEmpty());
  EXPECT_THAT(r["strayTexts"], IsEmpty());
  EXPECT_THAT(r["dialogs"], IsEmpty());
}

// The focus stays where the user put it, at both widths: on a row of the
// jobs list while the list changes, on the button that opened a review
// once it is closed; Escape closes the appearance menu; a sidebar counter
// is a word of its own.
TEST_F(WebPage, TheFocusStaysWhereTheUserPutIt) {
  for (int width : {390, 1280}) {
    base::json::Value r = Browse("keepsFocus", {{"width", width},
                                                {"height", 844},
                                                {"ids", kJobIDs},
                                                {"review", "tools"},
                                                {"dir", ScreenshotDir()}});
    EXPECT_EQ(r["jobsView"]["focused"], "#/jobs/" + kJobIDs[1]) << width;
    EXPECT_EQ(r["jobsView"]["kept"], true) << "an unchanged row is not drawn again";
    // The row that changed is news in the status region; the new one is not.
    EXPECT_EQ(r["jobsView"]["news"], "upgrade alpha: succeeded") << width;
    EXPECT_EQ(r["jobsView"]["order"],
              base::json::Value(std::vector<std::string>{
                  "#/jobs/" + kJobIDs[0], "#/jobs/" + kJobIDs[1], "#/jobs/" + kJobIDs[2]}));
    EXPECT_EQ(r["afterDialog"]["text"], "Review upgrade") << width;
    EXPECT_EQ(r["afterDialog"]["row"], "tools");
    EXPECT_EQ(r["appearance"]["opened"], true);
    EXPECT_EQ(r["appearance"]["closed"], true) << "Escape closes the appearance menu";
    EXPECT_EQ(r["appearance"]["focused"], "SUMMARY");
    EXPECT_FALSE(r["counters"].empty());
    for (const base::json::Value& counter : r["counters"]) {
      EXPECT_TRUE(RE2::FullMatch(counter.get<std::string>(),
                                 "(Updates: \\d+ outdated|Jobs: \\d+ unfinished)"))
          << counter;
    }
  }
}

// The page with the keyboard alone: after login, a route change and a Run
// the focus is on the new view's heading (so the next Tab reaches the
// view's first control, not the top of the page), a skip link leads there,
// toggles say whether they are open, each view names itself in the page
// title, and the status region (the one live region) says what changed.
TEST_F(WebPage, KeyboardAloneReachesEveryAction) {
  const std::string h = env_->host();
  base::json::Value r =
      Browse("keyboardTour",
             {{"host", h}, {"review", "tools"}, {"ids", kJobIDs}, {"dir", ScreenshotDir()}});
  struct Step {
    std::string step, tag, text;
    std::string title = "", row = "", expanded = "", status = "";
  };
  const Step expected[] = {
      {"login form", "INPUT", "access token", "Log in \u00b7 qob"},
      {"logged in", "H1", "Updates", "Updates \u00b7 qob"},
      {"Tab after the heading", "BUTTON", "Check for updates"},
      {"review opened", "BUTTON", "Run (1 step)"},
      {"run", "H1", "upgrade tools", "upgrade tools \u00b7 qob", "", "", "Done: 1 upgraded."},
      {"Tab after the job's heading", "PRE", ""},
      {"skip link", "A", "Skip to content"},
      {"skip link followed", "H1", "upgrade tools"},
      {"search from the sidebar", "INPUT", "search text", "Search \u00b7 qob"},
      {"searched", "INPUT", "search text", "", "", "", "1 repository found."},
      {"result followed", "H1", h + "/tools", h + "/tools \u00b7 qob"},
      {"Tab after the repository's heading", "BUTTON", "Details"},
      {"tag details", "BUTTON", "Details"},
      {"install review closed", "BUTTON", "Review install"},
      {"packages from the sidebar", "H1", "Installed packages", "Installed packages \u00b7 qob"},
      {"Tab after the packages' heading", "INPUT", "filter by name"},
      {"Tab to the first package", "BUTTON", "acme/svc", "", "acme/svc", "false"},
      {"package opened", "BUTTON", "acme/svc", "", "acme/svc", "true"},
      {"Tab into the package's details", "A", h + "/acme/svc"},
      {"package closed with Space", "BUTTON", "acme/svc", "", "acme/svc", "false"},
      {"browse from the sidebar", "H1", "Browse", "Browse \u00b7 qob"},
      {"Tab after the browse heading", "A", "local"},
      {"registry opened", "H1", "Browse"},
      {"jobs from the sidebar", "H1", "Jobs", "Jobs \u00b7 qob"},
      {"Tab after the jobs' heading", "A", "succeeded"},
      {"job row followed", "H1", "upgrade tools"},
      {"logged out", "INPUT", "access token", "Log in \u00b7 qob"},
  };
  ASSERT_EQ(r["steps"].size(), std::size(expected)) << r.dump(1);
  // The repository's first tag row (which tag that is depends on what the
  // other cases published) keeps the focus through its details and review.
  std::vector<std::string> tag_rows;
  for (const base::json::Value& got : r["steps"]) {
    const std::string step = got["step"];
    if (step == "Tab after the repository's heading" || step == "tag details" ||
        step == "install review closed") {
      tag_rows.push_back(got["row"]);
    }
  }
  ASSERT_EQ(tag_rows.size(), 3u);
  EXPECT_FALSE(tag_rows[0].empty());
  EXPECT_EQ(tag_rows, std::vector<std::string>(3, tag_rows[0]));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const Step& want = expected[i];
    const base::json::Value& got = r["steps"][i];
    EXPECT_EQ(got["step"], want.step);
    EXPECT_EQ(got["tag"], want.tag) << want.step << ": " << got;
    EXPECT_TRUE(got["text"].get<std::string>().starts_with(want.text)) << want.step << ": " << got;
    if (!want.title.empty()) {
      EXPECT_EQ(got["title"], want.title) << want.step;
    }
    if (!want.row.empty()) {
      EXPECT_EQ(got["row"], want.row) << want.step;
    }
    if (!want.expanded.empty()) {
      EXPECT_EQ(got["expanded"], want.expanded) << want.step;
    }
    if (!want.status.empty()) {
      EXPECT_EQ(got["status"], want.status) << want.step;
    }
    EXPECT_EQ(got["shown"], true) << want.step << ": the focus is where it can be seen";
    EXPECT_EQ(got["live"], base::json::Value({"status"})) << want.step;
  }
}

// A version that is installed is not offered for installation again.
TEST_F(WebPage, AnInstalledVersionOffersNoInstall) {
  base::json::Value r = Browse("repoTags", {{"repo", env_->host() + "/tools"}});
  ASSERT_GE(r["tags"].size(), 2u);
  for (const base::json::Value& t : r["tags"]) {
    const bool installed = t["tag"] == "1.0.0";
    EXPECT_EQ(t["badge"], installed ? "active" : "") << t;
    EXPECT_EQ(t["install"], !installed) << t;
  }
}

// Long values wrap inside their boxes at 390 px instead of being cut, and
// the not-checked box of a review says which registry and why.
TEST_F(WebPage, LongValuesWrapAndTheNotCheckedBoxSaysWhy) {
  for (int width : {390, 1280}) {
    base::json::Value r = Browse("longValues", {{"width", width},
                                                {"height", 844},
                                                {"ids", kJobIDs},
                                                {"host", env_->host()},
                                                {"dir", ScreenshotDir()}});
    EXPECT_THAT(r["jobError"], IsEmpty()) << width;
    EXPECT_THAT(r["planBox"], IsEmpty()) << width;
    ASSERT_EQ(r["unchecked"].size(), 1u);
    EXPECT_THAT(r["unchecked"][0].get<std::string>(),
                HasSubstr("registry " + env_->host() + ": no answer within 30s (time-out)"));
    // A registry's words are text, never markup.
    EXPECT_THAT(r["unchecked"][0].get<std::string>(), HasSubstr("<img src=x onerror=alert(1)>"));
    EXPECT_THAT(r["dialogs"], IsEmpty());
  }
}

// A job view asks for a finished job once and sets no timer; one shown
// while the job ends stops asking once it has ended. The page's clock runs
// ahead 10 s after each, and the background poll of the job list shows
// that time did pass for the page's timers.
TEST_F(WebPage, FinishedJobIsAskedForOnce) {
  base::json::Value r = Browse("finishedJob", {{"reference", env_->host() + "/tools:1.0.0"}});
  EXPECT_EQ(r["state"], "failed");
  for (const char* view : {"whileRunning", "finished"}) {
    const base::json::Value& v = r[view];
    EXPECT_EQ(v["later"]["job"], v["ended"]["job"]) << view;
    EXPECT_GT(v["later"]["list"], v["ended"]["list"]) << view;
  }
  EXPECT_EQ(r["finished"]["ended"]["job"], 1);
}

// The page's timers mark their calls as background ones, which the server
// does not count as use, so a forgotten tab's session ends at the idle
// limit; the user's own calls are unmarked. A poll that finds the session
// ended shows the login form with its message.
TEST_F(WebPage, BackgroundPollIsMarkedAndAnEndedSessionShows) {
  base::json::Value r = Browse("backgroundPoll", {{"dir", ScreenshotDir()}});
  std::vector<std::string> user_routes;
  int polls = 0;
  for (const char* phase : {"before", "polled"}) {
    for (const base::json::Value& call : r[phase]) {
      const bool timer = call["timer"] == true;
      EXPECT_EQ(call["background"], timer ? "1" : "") << phase << " " << call;
      if (timer) {
        EXPECT_EQ(call["route"], "api/jobs") << call;
        polls += phase == std::string("polled") ? 1 : 0;
      } else {
        user_routes.push_back(call["route"]);
      }
    }
  }
  // Thirty seconds of the page's clock: a poll every three.
  EXPECT_GE(polls, 10);
  EXPECT_THAT(user_routes, ::testing::IsSupersetOf({"api/login", "api/packages", "api/jobs"}));
  ASSERT_FALSE(r["ended"]["calls"].empty()) << r.dump();
  for (const base::json::Value& call : r["ended"]["calls"]) {
    EXPECT_EQ(call["route"], "api/jobs") << call;
    EXPECT_EQ(call["background"], "1") << call;
  }
  EXPECT_THAT(r["ended"]["text"].get<std::string>(),
              HasSubstr("Your session has ended; log in again."));
  EXPECT_EQ(r["ended"]["chromeHidden"], true);
}

// The first visit's lookups are held until the view is left: none starts
// while away, and coming back asks only for the one not found yet.
TEST_F(WebPage, LeavingBrowseStopsItsDescriptionLookups) {
  const std::string h = env_->host();
  base::json::Value r = Browse("browseLeaves", {{"path", h + "/desc"},
                                                {"workers", 4},
                                                {"repositories", kDescribed},
                                                {"dir", ScreenshotDir()}});
  EXPECT_EQ(
      r["first"].get<std::vector<std::string>>(),
      (std::vector<std::string>{h + "/desc/r1", h + "/desc/r2", h + "/desc/r3", h + "/desc/r4"}));
  EXPECT_EQ(r["away"], 0);
  EXPECT_EQ(r["back"].get<std::vector<std::string>>(), std::vector<std::string>{h + "/desc/r5"});
  EXPECT_EQ(r["descriptions"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"about r1", "about r2", "about r3", "about r4", "about r5"}));
}

// A page that another local user serves on another loopback port: its
// image request carries the cookies the browser holds for 127.0.0.1, which
// this server records, as such a user would.
class ThiefPage {
 public:
  ThiefPage() {
    http_.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<!doctype html><title>elsewhere</title><p>Nothing to see.</p>"
          "<img src=\"/pixel.png\" alt=\"\">",
          "text/html");
    });
    http_.Get("/pixel.png", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard l(mu_);
      cookies_ = req.get_header_value("Cookie");
      res.set_content("", "image/png");
    });
    port_ = http_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { http_.listen_after_bind(); });
  }
  ~ThiefPage() {
    http_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // The Cookie field of the image request.
  std::string cookies() {
    std::lock_guard l(mu_);
    return cookies_;
  }

 private:
  httplib::Server http_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string cookies_;
};

// What a local user gets with the cookies that the owner's browser sent
// to its page: the session route says not logged in and gives no CSRF
// token, no store data, no plan and no job. The owner's page goes on.
TEST_F(WebPage, SessionCookieAloneGetsNothing) {
  ThiefPage thief;
  struct Tried {
    std::string what;
    int status;
    std::string body;
  };
  std::vector<Tried> tried;
  std::string stolen;
  base::json::Value r =
      Browse("cookieTheft", {{"thief", thief.url()}, {"dir", ScreenshotDir()}}, [&] {
        stolen = thief.cookies();
        std::string port = env_->base.substr(std::string("http://127.0.0.1:").size());
        httplib::Client c("127.0.0.1", std::stoi(port));
        c.set_read_timeout(std::chrono::seconds(60));
        httplib::Headers h = {{"Cookie", stolen}};
        auto session = c.Get("/api/session", h);
        tried.push_back(
            {"GET /api/session", session ? session->status : 0, session ? session->body : ""});
        // Whatever CSRF token the session route gave, if any.
        base::json::Value state =
            base::json::Value::parse(session ? session->body : "{}", nullptr, false);
        if (state.is_object() && state.contains("csrf")) h.emplace("X-Qob-CSRF", state["csrf"]);
        auto packages = c.Get("/api/packages", h);
        tried.push_back(
            {"GET /api/packages", packages ? packages->status : 0, packages ? packages->body : ""});
        base::json::Value request = {{"kind", "upgrade"}, {"name", "tools"}};
        auto plan = c.Post("/api/plan", h, request.dump(), "application/json");
        tried.push_back({"POST /api/plan", plan ? plan->status : 0, plan ? plan->body : ""});
        httplib::Headers submit = h;
        submit.emplace("Idempotency-Key", "stolen-cookie-1");
        auto job = c.Post(
            "/api/jobs", submit,
            base::json::Value{{"request", request}, {"fingerprint", std::string(24, '0')}}.dump(),
            "application/json");
        tried.push_back({"POST /api/jobs", job ? job->status : 0, job ? job->body : ""});
      });
  // The browser did send the session cookie to the other port.
  EXPECT_THAT(stolen, HasSubstr("qob_serve_session_")) << stolen;
  for (const Tried& t : tried) {
    if (t.what == "GET /api/session") {
      EXPECT_EQ(t.status, 200) << t.body;
      EXPECT_EQ(t.body, "{\"authenticated\":false}\n") << t.what;
    } else {
      EXPECT_EQ(t.status, 401) << t.what << ": " << t.body;
      EXPECT_THAT(t.body, HasSubstr("\"kind\":\"unauthenticated\"")) << t.what;
    }
  }
  EXPECT_EQ(tried.size(), 4u);
  EXPECT_EQ(r["loggedIn"], true);
  EXPECT_EQ(r["heading"], "Installed packages");
}

// A page that another local user serves on another loopback port and
// that sets cookies (each a Set-Cookie value), which the browser then
// sends to every port of the host: cookies ignore ports.
class PlanterPage {
 public:
  explicit PlanterPage(std::vector<std::string> cookies) {
    http_.Get("/", [cookies](const httplib::Request&, httplib::Response& res) {
      for (const std::string& c : cookies) res.headers.emplace("Set-Cookie", c);
      res.set_content("<!doctype html><title>elsewhere</title><p>Nothing to see.</p>", "text/html");
    });
    port_ = http_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { http_.listen_after_bind(); });
  }
  ~PlanterPage() {
    http_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  httplib::Server http_;
  int port_ = 0;
  std::thread thread_;
};

// A planted cookie of the session's name for the API's path, which the
// browser sends before the session's own, hides no session: the owner
// stays logged in across a reload, and logging in again works, while the
// cookie stays.
TEST_F(WebPage, APlantedSessionCookieLogsNoOneOut) {
  std::string port = env_->base.substr(std::string("http://127.0.0.1:").size());
  port.pop_back();
  const std::string name = "qob_serve_session_" + port;
  PlanterPage planter({name + "=evil; Path=/api; Max-Age=31536000"});
  base::json::Value r =
      Browse("plantedCookie", {{"planter", planter.url()}, {"dir", ScreenshotDir()}});
  EXPECT_EQ(r["back"]["loggedIn"], true);
  EXPECT_EQ(r["back"]["heading"], "Installed packages");
  EXPECT_EQ(r["again"]["loggedIn"], true);
  EXPECT_EQ(r["again"]["heading"], "Jobs");
  EXPECT_EQ(r["cookies"].get<std::vector<std::string>>(),
            (std::vector<std::string>{name + "=evil; Path=/api", name + "=…; Path=/"}));
}

// Cookies of other names, planted in bulk, lock no one out: with three and
// with twenty of 3.9 KB (78 KB, more than a header may hold) the owner's
// reload keeps the logged-in page, and a login by the token link works;
// the server drops cookies it does not read as they arrive.
TEST_F(WebPage, BulkPlantedCookiesLockNoOneOut) {
  for (int n : {3, 20}) {
    SCOPED_TRACE(n);
    std::vector<std::string> cookies;
    std::vector<std::string> shown = {"qob_serve_session_…"};
    for (int i = 0; i < n; ++i) {
      cookies.push_back(
          fmt::format("planted{}={}; Path=/; Max-Age=3600", i, std::string(3900, 'x')));
      shown.push_back(fmt::format("planted{}=…; Path=/", i));
    }
    std::sort(shown.begin(), shown.end());
    PlanterPage planter(cookies);
    base::json::Value r = Browse("plantedCookie", {{"planter", planter.url()}});
    EXPECT_EQ(r["back"]["loggedIn"], true);
    EXPECT_EQ(r["back"]["heading"], "Installed packages");
    EXPECT_EQ(r["again"]["loggedIn"], true);
    EXPECT_EQ(r["again"]["heading"], "Jobs");
    std::vector<std::string> got = r["cookies"].get<std::vector<std::string>>();
    for (std::string& c : got) {
      if (c.starts_with("qob_serve_session_")) c = "qob_serve_session_…";
    }
    EXPECT_EQ(got, shown);
  }
}

TEST_F(WebPage, TwoTabsShareTheSessionAndItsEnd) {
  base::json::Value r = Browse("twoTabs", {{"name", "tools"}, {"dir", ScreenshotDir()}});
  EXPECT_EQ(r["reviewed"], "Review upgrade of tools");
  EXPECT_EQ(r["afterReload"]["loggedIn"], true);
  EXPECT_EQ(r["afterReload"]["heading"], "Updates");
  EXPECT_THAT(r["firstAfterLogout"].get<std::string>(), HasSubstr("Your session has ended"));
}

TEST_F(WebPage, TwoServersKeepBothSessions) {
  base::json::Value r =
      Browse("twoServers", {{"otherBase", env_->other_base}, {"otherToken", env_->other_token}});
  for (const char* which : {"first", "second"}) {
    EXPECT_EQ(r[which]["loggedIn"], true) << which;
    EXPECT_EQ(r[which]["heading"], "Installed packages") << which;
  }
  auto port = [](const std::string& base) {
    return base.substr(std::string("http://127.0.0.1:").size(),
                       base.size() - std::string("http://127.0.0.1:").size() - 1);
  };
  std::vector<std::string> names = {"qob_serve_session_" + port(env_->base),
                                    "qob_serve_session_" + port(env_->other_base)};
  std::sort(names.begin(), names.end());
  EXPECT_EQ(r["cookies"].get<std::vector<std::string>>(), names);
}

// The harness itself: a case stuck in the page answers at its limit with
// the stack of the call it waited in, and the next case is answered as
// usual (by the same driver).
TEST_F(WebPage, AStuckCaseFailsAloneWithWhereItStood) {
  EXPECT_NONFATAL_FAILURE(Browse("stuck", {}, {}, kDriverMargin + std::chrono::seconds(5)),
                          "where the case stood:\npage.evaluate: ");
  EXPECT_EQ(Browse("tokenLink")["historyLength"], 2);
}

}  // namespace
}  // namespace qob::tests::e2e
