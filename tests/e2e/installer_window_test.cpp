// qob-installer's window on a virtual display: the pages of the setup
// assistant rendered into PNG files, and the whole wizard driven with the
// keyboard through a real install of a signed product from a loopback
// registry by the installer's private copy of the real qob.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/trust/keyid.hpp"
#include "core/trust/minisign.hpp"
#include "tests/e2e/qob_runner.hpp"
#include "tests/support/bundle.hpp"
#include "tests/support/files.hpp"
#include "tests/support/registry.hpp"
#include "tests/support/xvfb.hpp"

namespace qob::tests::e2e {
namespace {

constexpr std::string_view kProduct = "Acme Viewer";
constexpr std::string_view kViewerPackage = "zorvik/acme/viewer";

class InstallerWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base::Result<std::unique_ptr<support::Xvfb>> x = support::Xvfb::Start();
    ASSERT_TRUE(x) << x.error().message();
    xvfb = x->release();
    base::Result<support::Registry> r = support::Registry::Start({});
    ASSERT_TRUE(r) << r.error().message();
    registry = new support::Registry(std::move(*r));
    publisher = new Qob();
    manifest::Manifest m = support::TestManifest(std::string(kViewerPackage), "1.0.0");
    m.Entrypoints["viewer"] = "bin/viewer";
    m.Operations = {
        {.Op = "desktop-app", .Params = {{"name", "Acme Viewer"}, {"entrypoint", "viewer"}}}};
    const std::string bundle = publisher->WorkDir() + "/bundle";
    support::WriteBundle(bundle, m, {{"bin/viewer", "#!/bin/sh\nexit 0\n", 0755}});
    RunResult push = (*publisher)(
        {"push", registry->host() + "/" + std::string(kViewerPackage) + ":1.0.0", bundle});
    ASSERT_EQ(push.code, 0) << push.err;
    std::string key_id;
    for (const std::string& name : support::Names(publisher->DataHome() + "/signing-keys")) {
      if (!name.ends_with(".pub")) continue;
      base::Result<core::trust::PublicKey> key =
          core::trust::minisign::ReadPublicKeyFile(publisher->DataHome() + "/signing-keys/" + name);
      ASSERT_TRUE(key);
      key_id = core::trust::ID(*key).str();
    }
    ASSERT_FALSE(key_id.empty());
    publisher->tmp.Put("product/license.txt",
                       "ACME VIEWER LICENSE\n\nYou may use this program as you like.\n");
    recipe = new std::string(publisher->tmp.Put(
        "product/recipe.json",
        nlohmann::json{
            {"product", kProduct},
            {"id", "dev.acme.viewer"},
            {"package", kViewerPackage},
            {"channel", "1.0.0"},
            {"key", key_id},
            {"start", "viewer"},
            {"publisher", "Acme Labs"},
            {"options", {{{"key", "docs"}, {"label", "Install the manual"}, {"default", true}}}}}
            .dump()));
  }
  static void TearDownTestSuite() {
    delete recipe;
    delete publisher;
    delete registry;
    delete xvfb;
  }

  void SetUp() override {
    home.Put(std::string("Library/Application Support/") + std::string(kProduct) +
                 "/qob/data/sources.json",
             "[{\"name\":\"test\",\"registry\":\"" + registry->host() + "\",\"default\":true}]\n");
  }

  std::string Root() const {
    return home.Path("Library/Application Support/" + std::string(kProduct));
  }

  // The installer as a user on the virtual display starts it.
  base::exec::Command Installer(std::vector<std::string> args,
                                const std::string& recipe_file = "") const {
    std::vector<std::string> all = {"--recipe", recipe_file.empty() ? *recipe : recipe_file,
                                    "--qob", QOB_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    base::exec::Command cmd{.path = QOB_INSTALLER, .args = all};
    cmd.env = base::exec::FromParent({"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LANG"});
    for (const std::string& e : std::vector<std::string>{
             "HOME=" + home.path(), "DISPLAY=" + xvfb->display(), "MESA_SHADER_CACHE_DISABLE=true",
             "XDG_CONFIG_HOME=" + home.Path(".config"), "XDG_CACHE_HOME=" + home.Path(".cache"),
             "XDG_DATA_DIRS=" + home.Path("share")}) {
      cmd.env.push_back(e);
    }
    return cmd;
  }

  // Copies a screenshot where QOB_SCREENSHOT_DIR says, for a person to look at.
  static void Keep(const std::string& png, const std::string& name) {
    if (const char* dir = std::getenv("QOB_SCREENSHOT_DIR")) {
      (void)base::fs::WriteFileAtomic(std::string(dir) + "/" + name,
                                      base::fs::ReadFile(png).value_or(""), 0644);
    }
  }

  // Saves what the screen shows of window id at png, for a person to look
  // at, so nothing is asserted on it. Under Xvfb the web view may put its
  // latest frame on the screen only at a later input event: the pointer
  // moves over the window twice, and each time the shot is taken once the
  // frames are alike.
  static void ShotOfWindow(const std::string& id, const std::string& png) {
    for (const char* at : {"300", "310"}) {
      Xdotool({"mousemove", "--window", id, at, at});
      SettledShotOfWindow(id, png);
    }
  }

  // Saves what the screen shows of window id at png once its next frames
  // are alike (the progress screen's bar moves in every frame).
  static void SettledShotOfWindow(const std::string& id, const std::string& png) {
    std::string geometry = Xdotool({"getwindowgeometry", "--shell", id});
    auto field = [&](const std::string& name) {
      size_t at = geometry.find(name + "=");
      return at == std::string::npos ? 0 : std::stoi(geometry.substr(at + name.size() + 1));
    };
    std::string last;
    for (int same = 0, i = 0; same < 3 && i < 200; ++i) {
      EXPECT_FALSE(
          xvfb->Screenshot(png, {field("X"), field("Y"), field("WIDTH"), field("HEIGHT")}));
      std::string now = base::fs::ReadFile(png).value_or("");
      same = now == last ? same + 1 : 0;
      last = std::move(now);
    }
  }

  // The id of the installer's window, focused.
  static std::string FocusWindow(const std::string& kind = "Setup") {
    std::string id = Xdotool({"search", "--sync", "--name", "^Acme Viewer " + kind + "$"});
    id = id.substr(0, id.find('\n'));
    Xdotool({"windowfocus", "--sync", id});
    return id;
  }

  static std::string Xdotool(const std::vector<std::string>& args) {
    std::string out;
    base::Error err = base::exec::Run(base::Background(),
                                      {.path = base::exec::LookPath("xdotool").value_or("xdotool"),
                                       .args = args,
                                       .env = {"DISPLAY=" + xvfb->display()},
                                       .stdout_to = base::exec::Output::Capture(&out)});
    EXPECT_FALSE(err) << "xdotool " << args[0] << ": " << err.message();
    return out;
  }

  static inline support::Xvfb* xvfb = nullptr;
  static inline support::Registry* registry = nullptr;
  static inline Qob* publisher = nullptr;
  static inline std::string* recipe = nullptr;
  support::TempDir home;
};

TEST_F(InstallerWindowTest, ScreenshotsOfThePages) {
  for (const char* page : {"welcome", "license", "options", "uninstall", "installed"}) {
    SCOPED_TRACE(page);
    const std::string png = home.Path(std::string(page) + ".png");
    base::exec::Command cmd = Installer({"--screenshot", png, "--page", page});
    std::string err;
    cmd.stderr_to = base::exec::Output::Capture(&err);
    EXPECT_FALSE(base::exec::Run(base::Background(), cmd)) << err;
    base::Result<std::string> bytes = base::fs::ReadFile(png);
    ASSERT_TRUE(bytes) << err;
    EXPECT_EQ(bytes->substr(0, 8), "\x89PNG\r\n\x1a\n");
    Keep(png, std::string("installer-") + page + ".png");
  }
  EXPECT_FALSE(base::fs::ReadFile(Root() + "/installer.json")) << "a screenshot installed";

  // A record that does not decode: the installed screen offers Reinstall
  // and Remove.
  home.Put("Library/Application Support/" + std::string(kProduct) + "/installer.json", "{");
  const std::string png = home.Path("damaged.png");
  base::exec::Command cmd = Installer({"--screenshot", png, "--page", "installed"});
  std::string err;
  cmd.stderr_to = base::exec::Output::Capture(&err);
  EXPECT_FALSE(base::exec::Run(base::Background(), cmd)) << err;
  EXPECT_TRUE(base::fs::ReadFile(png)) << err;
  Keep(png, "installer-installed-damaged.png");
}

// The installer's standard error, line by line, as it runs.
class stderrLines {
 public:
  base::exec::Output output() {
    return base::exec::Output::Call([this](std::string_view chunk) {
      std::lock_guard lock(mu_);
      text_ += chunk;
      cv_.notify_all();
      return base::Error();
    });
  }
  // Waits until the text holds what n times; false after two minutes.
  bool waitFor(const std::string& what, int n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(2), [&] { return count(what) >= n; });
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  int count(const std::string& what) const {
    int n = 0;
    for (size_t at = text_.find(what); at != std::string::npos; at = text_.find(what, at + 1)) n++;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

TEST_F(InstallerWindowTest, TheWizardInstallsWithTheKeyboard) {
  stderrLines lines;
  base::exec::Command cmd = Installer({"--debug"});
  cmd.stderr_to = lines.output();
  base::Result<base::exec::Process> p = base::exec::Process::Start(base::Background(), cmd);
  ASSERT_TRUE(p) << p.error().message();
  base::Error exit_err;
  std::thread waiter([&] { exit_err = p->Wait(); });
  auto screen = [&](const std::string& name, int n = 1) {
    EXPECT_TRUE(lines.waitFor("page log: screen " + name, n)) << lines.text();
  };

  screen("welcome");
  const std::string id = FocusWindow();
  Xdotool({"key", "Return"});  // Continue
  screen("license");
  Xdotool({"key", "space"});  // accept the license (the box has the focus)
  screen("license", 2);
  // The box keeps the focus: Space unticks it and ticks it again.
  Xdotool({"key", "space"});
  screen("license", 3);
  Xdotool({"key", "space"});
  screen("license", 4);
  // Shift+Tab reaches the license text, which scrolls with the keyboard.
  Xdotool({"key", "shift+Tab"});
  const std::string license_png = home.Path("license.png");
  ShotOfWindow(id, license_png);
  Keep(license_png, "installer-license-focus.png");
  Xdotool({"key", "Return"});  // Continue
  screen("options");
  Xdotool({"key", "Return"});  // Install
  screen("progress");
  screen("finish");
  // The finish page, as the screen shows it.
  const std::string png = home.Path("finish.png");
  ShotOfWindow(id, png);
  Keep(png, "installer-finish.png");
  Xdotool({"key", "Return"});  // Finish: starts the product and closes the window
  waiter.join();
  EXPECT_FALSE(exit_err) << exit_err.message() << "\n" << lines.text();

  base::Result<std::string> settings = base::fs::ReadFile(Root() + "/installer.json");
  ASSERT_TRUE(settings) << lines.text();
  nlohmann::json s = nlohmann::json::parse(*settings);
  EXPECT_EQ(s["product"], kProduct);
  EXPECT_EQ(s["version"], "1.0.0");
  EXPECT_EQ(s["options"], nlohmann::json({{"docs", true}}));
}

// The finish screens of a failed install, of an update check and of
// updates, driven with the keyboard: the error screen keeps the window open
// with Close, the check of an installed product reports it up to date, and
// an update whose channel has not moved says that nothing was changed.
TEST_F(InstallerWindowTest, FinishScreensOfAFailedInstallAndOfACheck) {
  struct Case {
    std::string name;
    std::vector<std::string> keys;  // from the first screen to the job
    std::string first;              // the first screen
  };
  const Case cases[] = {
      {"error", {"Return"}, "options"},           // Install, from the options page
      {"check", {"Tab", "Return"}, "installed"},  // Check for updates, after Start
      {"uptodate", {}, "progress"},               // the updater, the channel unmoved
      {"update", {}, "progress"},                 // the updater, its registry stopped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--debug"};
    std::string recipe_file;
    std::string before;  // installer.json before the update
    if (c.name == "update") {
      // A registry on a port of its own, stopped once the product is in.
      base::Result<support::Registry> own = support::Registry::Start({});
      ASSERT_TRUE(own) << own.error().message();
      const std::string package = own->host() + "/" + std::string(kViewerPackage);
      // The push signs with a key of that registry's repository.
      const std::string keys = publisher->DataHome() + "/signing-keys";
      const std::vector<std::string> old_keys = support::Names(keys);
      RunResult push = (*publisher)({"push", package + ":1.0.0", publisher->WorkDir() + "/bundle"});
      ASSERT_EQ(push.code, 0) << push.err;
      nlohmann::json r = nlohmann::json::parse(base::fs::ReadFile(*recipe).value_or("{}"));
      r["package"] = package;
      for (const std::string& name : support::Names(keys)) {
        if (!name.ends_with(".pub") || std::ranges::find(old_keys, name) != old_keys.end())
          continue;
        base::Result<core::trust::PublicKey> key =
            core::trust::minisign::ReadPublicKeyFile(keys + "/" + name);
        ASSERT_TRUE(key);
        r["key"] = core::trust::ID(*key).str();
      }
      recipe_file = home.Put("ported/recipe.json", r.dump());
      // Out with the product of the check, in with the one of this registry.
      for (const char* mode : {"--uninstall", ""}) {
        base::exec::Command run = Installer({"--headless", mode}, recipe_file);
        std::string err;
        run.stderr_to = base::exec::Output::Capture(&err);
        ASSERT_FALSE(base::exec::Run(base::Background(), run)) << mode << ": " << err;
      }
      before = base::fs::ReadFile(Root() + "/installer.json").value_or("");
      args.push_back("--update");
    } else if (c.name == "error") {
      // The registry of the product root's qob answers nothing.
      home.Put(std::string("Library/Application Support/") + std::string(kProduct) +
                   "/qob/data/sources.json",
               "[{\"name\":\"test\",\"registry\":\"127.0.0.1:1\",\"default\":true}]\n");
      args.insert(args.end(), {"--page", "options"});
    } else if (c.name == "uptodate") {
      before = base::fs::ReadFile(Root() + "/installer.json").value_or("");
      args.push_back("--update");
    } else {
      SetUp();
      base::exec::Command install = Installer({"--headless"});
      std::string err;
      install.stderr_to = base::exec::Output::Capture(&err);
      ASSERT_FALSE(base::exec::Run(base::Background(), install)) << err;
    }
    stderrLines lines;
    base::exec::Command cmd = Installer(args, recipe_file);
    cmd.stderr_to = lines.output();
    base::Result<base::exec::Process> p = base::exec::Process::Start(base::Background(), cmd);
    ASSERT_TRUE(p) << p.error().message();
    base::Error exit_err;
    std::thread waiter([&] { exit_err = p->Wait(); });
    EXPECT_TRUE(lines.waitFor("page log: screen " + c.first)) << lines.text();
    const std::string id =
        FocusWindow(c.name == "update" || c.name == "uptodate" ? "Update" : "Setup");
    for (const std::string& key : c.keys) Xdotool({"key", key});
    EXPECT_TRUE(lines.waitFor("page log: screen finish")) << lines.text();
    const std::string png = home.Path(c.name + ".png");
    ShotOfWindow(id, png);
    Keep(png, "installer-finish-" + c.name + ".png");
    Xdotool({"key", "Return"});  // Close, or Finish (which starts the product)
    waiter.join();
    EXPECT_FALSE(exit_err) << exit_err.message() << "\n" << lines.text();
    EXPECT_EQ(base::fs::ReadFile(Root() + "/installer.json").has_value(), c.name != "error");
    if (c.name == "update" || c.name == "uptodate") {
      EXPECT_EQ(base::fs::ReadFile(Root() + "/installer.json").value_or(""), before)
          << "a failed update, or one of an unmoved channel, changes nothing";
    }
  }
}

// The processes whose working directory is dir (the engine runs every qob
// child there).
std::vector<pid_t> ProcessesIn(const std::string& dir) {
  std::vector<pid_t> found;
  for (const std::string& name : support::Names("/proc")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    char buf[4096];
    ssize_t n = ::readlink(("/proc/" + name + "/cwd").c_str(), buf, sizeof buf);
    if (n > 0 && std::string_view(buf, static_cast<size_t>(n)) == dir) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

TEST_F(InstallerWindowTest, QuittingDuringAnInstallStopsItsQob) {
  stderrLines lines;
  base::exec::Command cmd = Installer({"--debug", "--page", "options"});
  cmd.stderr_to = lines.output();
  base::Result<base::exec::Process> p = base::exec::Process::Start(base::Background(), cmd);
  ASSERT_TRUE(p) << p.error().message();
  base::Error exit_err;
  std::thread waiter([&] { exit_err = p->Wait(); });
  EXPECT_TRUE(lines.waitFor("page log: screen options")) << lines.text();
  FocusWindow();
  Xdotool({"key", "Return"});  // Install
  // The warning comes just before the first child starts.
  EXPECT_TRUE(lines.waitFor("carries no publisher key")) << lines.text();
  Xdotool({"key", "ctrl+q"});  // Quit
  waiter.join();
  EXPECT_FALSE(exit_err) << exit_err.message() << "\n" << lines.text();
  EXPECT_THAT(ProcessesIn(Root()), ::testing::IsEmpty());

  // The next run completes the install.
  base::exec::Command again = Installer({"--headless"});
  std::string err;
  again.stderr_to = base::exec::Output::Capture(&err);
  EXPECT_FALSE(base::exec::Run(base::Background(), again)) << err;
  EXPECT_TRUE(base::fs::ReadFile(Root() + "/installer.json")) << err;
}

// kill of the window and Ctrl+C in the terminal that started it, during
// an install: the window quits as its close does, its qob is stopped, the
// program ends by the signal within 15 s, and the next run completes.
TEST_F(InstallerWindowTest, ASignalDuringAnInstallStopsItsQob) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    stderrLines lines;
    base::exec::Command cmd = Installer({"--debug", "--page", "options"});
    cmd.stderr_to = lines.output();
    cmd.process_group = true;  // the group a terminal signals
    base::Result<base::exec::Process> p = base::exec::Process::Start(base::Background(), cmd);
    ASSERT_TRUE(p) << p.error().message();
    const pid_t group = p->pid();
    base::Error exit_err;
    std::thread waiter([&] { exit_err = p->Wait(); });
    EXPECT_TRUE(lines.waitFor("page log: screen options")) << lines.text();
    FocusWindow();
    Xdotool({"key", "Return"});  // Install
    EXPECT_TRUE(lines.waitFor("carries no publisher key")) << lines.text();
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(::kill(sig == SIGINT ? -group : group, sig), 0);
    waiter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(15));
    const auto* status = base::As<base::exec::ExitError>(exit_err);
    ASSERT_NE(status, nullptr) << exit_err.message() << "\n" << lines.text();
    EXPECT_EQ(status->signal, sig) << lines.text();
    EXPECT_THAT(ProcessesIn(Root()), ::testing::IsEmpty());
    EXPECT_FALSE(base::fs::ReadFile(Root() + "/installer.json")) << "the stopped qob installed on";

    // The next run completes the install; then the product goes again.
    for (const char* mode : {"", "--uninstall"}) {
      base::exec::Command again = Installer({"--headless", mode});
      std::string err;
      again.stderr_to = base::exec::Output::Capture(&err);
      EXPECT_FALSE(base::exec::Run(base::Background(), again)) << mode << ": " << err;
    }
    SetUp();
  }
}

}  // namespace
}  // namespace qob::tests::e2e
