// qob tui in a real terminal (tmux) against docker-registry on loopback:
// the packages view marks a newer version, its menus and hand-overs run
// the commands (upgrade, pin, unpin, prune) as the command line does,
// themes cycle, the frame follows a resize, and the terminal comes back
// whole on every way out (q, an action error, SIGTERM, SIGHUP).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "internal/store/lock.hpp"
#include "tests/e2e/qob_runner.hpp"
#include "tests/e2e/tmux_pane.hpp"
#include "tests/support/bundle.hpp"
#include "tests/support/registry.hpp"

namespace qob::tests::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The pane's program: a shell with the prompt "$ " in a true-colour terminal.
const std::string kTerm = "TERM=xterm-256color COLORTERM=truecolor";
const std::string kShell = "PS1='$ ' /bin/sh";

// The process id of the program the pane's shell runs in the foreground.
int Foreground(TmuxPane& pane) {
  std::string shell = pane.Display("#{pane_pid}");
  shell = shell.substr(0, shell.find('\n'));
  std::ifstream children("/proc/" + shell + "/task/" + shell + "/children");
  int pid = 0;
  children >> pid;
  return pid;
}

class TUITest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base::Result<support::Registry> r = support::Registry::Start();
    ASSERT_TRUE(r) << r.error().message();
    registry = new support::Registry(std::move(*r));
    qob = new Qob();
    Push("acme/app", "0.1.0");
    ASSERT_EQ((*qob)({"install", Ref("acme/app:0.1.0")}).code, 0);
    Push("acme/app", "0.2.0");
  }
  static void TearDownTestSuite() {
    delete qob;
    delete registry;
  }

  static std::string Ref(const std::string& repo) { return registry->host() + "/" + repo; }
  static void Push(const std::string& name, const std::string& version) {
    std::string dir = qob->WorkDir() + "/bundle-" + version;
    support::MakeBundle(dir, name, version, {{"share/app/data.txt", version + "\n"}});
    RunResult push = (*qob)({"push", Ref(name + ":" + version), dir});
    ASSERT_EQ(push.code, 0) << push.err;
  }
  // The active version and the installed versions that qob list reports
  // (one row per installed version).
  static std::pair<std::string, std::vector<std::string>> Listed() {
    RunResult list = (*qob)({"list", "--json"});
    EXPECT_EQ(list.code, 0) << list.err;
    base::json::Value rows = base::json::Value::parse(list.out, nullptr, false);
    std::pair<std::string, std::vector<std::string>> out;
    if (!rows.is_array()) return out;
    for (const auto& row : rows) {
      const std::string version = row.value("version", "");
      if (row.value("active", false)) out.first = version;
      out.second.push_back(version);
    }
    return out;
  }
  // stty -a in the pane shows echo and icanon on, the cursor is visible
  // and the shell's own screen is back.
  static void ExpectTerminalRestored(TmuxPane& pane) {
    pane.TypeLine("clear; stty -a | tr ' ' '\\n' | grep -x -e echo -e icanon -e -echo -e -icanon");
    // The typed line holds "icanon" too: wait for the output after the
    // clear, where "echo" follows "icanon" on a line of its own.
    ASSERT_TRUE(pane.WaitFor("icanon\necho\n"));
    std::string screen = pane.Screen();
    EXPECT_THAT(screen, Not(HasSubstr("-echo\n")));
    EXPECT_THAT(screen, Not(HasSubstr("-icanon\n")));
    EXPECT_EQ(pane.Display("#{cursor_flag} #{alternate_on}"), "1 0\n");
  }
  // The command line that runs qob tui and then reports its status.
  static std::string Tui(const std::string& args = "") {
    return ShellQuote(QOB_BINARY) + " tui" + args + "; echo qob-exit=$?";
  }

  static support::Registry* registry;
  static Qob* qob;
};

support::Registry* TUITest::registry = nullptr;
Qob* TUITest::qob = nullptr;

TEST_F(TUITest, PackagesViewUpgradePinPruneThemesResize) {
  TmuxPane pane(*qob, "main", 100, 30, kTerm, kShell);
  ASSERT_TRUE(pane.WaitFor("$"));
  pane.TypeLine(Tui());
  ASSERT_TRUE(pane.WaitFor("→ 0.2.0"));
  ASSERT_TRUE(pane.WaitFor("Outdated: 1"));
  // QOB_TUI_CAPTURE=<file> keeps this screen with its colours (for the
  // README's screenshot, scripts/screenshot).
  if (const char* keep = std::getenv("QOB_TUI_CAPTURE")) std::ofstream(keep) << pane.Colours();

  // Enter: the package's menu; its first item upgrades in a hand-over.
  pane.Keys({"Enter"});
  ASSERT_TRUE(pane.WaitFor("Upgrade to 0.2.0"));
  pane.Keys({"Enter"});
  ASSERT_TRUE(pane.WaitFor("Press Enter to return to qob..."));
  ASSERT_TRUE(pane.WaitFor("==> qob upgrade acme/app"));
  EXPECT_EQ(pane.Display("#{alternate_on}"), "0\n") << "the hand-over shows the primary screen";
  pane.Keys({"Enter"});
  ASSERT_TRUE(pane.WaitFor("upgrade acme/app: done."));
  EXPECT_EQ(Listed().first, "0.2.0");
  ASSERT_TRUE(pane.WaitFor("Outdated: 0"));

  // p pins the active version, p again unpins.
  pane.Type("p");
  ASSERT_TRUE(pane.WaitForHandOverPrompt("==> qob pin acme/app@0.2.0"));
  pane.Keys({"Enter"});
  ASSERT_TRUE(pane.WaitFor("pin acme/app@0.2.0: done."));
  ASSERT_TRUE(pane.WaitFor("0.2.0  (pinned)"));
  EXPECT_THAT((*qob)({"list"}).out, HasSubstr("0.2.0"));
  pane.Type("p");
  ASSERT_TRUE(pane.WaitForHandOverPrompt("==> qob unpin acme/app"));
  pane.Keys({"Enter"});
  ASSERT_TRUE(pane.WaitFor("unpin acme/app: done."));
  EXPECT_THAT(pane.Screen(), Not(HasSubstr("(pinned)")));

  // P: prune every package's inactive versions.
  pane.Type("P");
  ASSERT_TRUE(pane.WaitFor("Prune inactive versions of every"));
  pane.Type("j");
  pane.Keys({"Enter"});
  // The header names the command line that does the same.
  ASSERT_TRUE(pane.WaitForHandOverPrompt("==> qob prune\n"));
  pane.Keys({"Enter"});
  ASSERT_TRUE(pane.WaitFor("prune: done."));
  EXPECT_EQ(Listed().second, std::vector<std::string>{"0.2.0"});

  // t cycles the themes; the header names the theme and the colours follow.
  std::string slate = pane.Colours();
  pane.Type("t");
  ASSERT_TRUE(pane.WaitFor("Theme: dialog"));
  EXPECT_NE(pane.Colours(), slate);
  pane.Type("t");
  ASSERT_TRUE(pane.WaitFor("Theme: midnight"));
  pane.Type("t");
  ASSERT_TRUE(pane.WaitFor("Theme switched to slate"));

  // A resize reflows the frame to the new size; too small says so.
  pane.Run({"resize-window", "-x", "60", "-y", "20"});
  ASSERT_TRUE(pane.WaitFor("╮ ╭"));
  std::string small = pane.Screen();
  EXPECT_THAT(small, HasSubstr("Search"));
  pane.Run({"resize-window", "-x", "40", "-y", "20"});
  ASSERT_TRUE(pane.WaitFor("Terminal too small for qob tui."));
  pane.Run({"resize-window", "-x", "100", "-y", "30"});
  ASSERT_TRUE(pane.WaitFor("Installed packages"));

  pane.Type("q");
  ASSERT_TRUE(pane.WaitFor("qob-exit="));
  ExpectTerminalRestored(pane);
}

TEST_F(TUITest, TerminalComesBackOnEveryWayOut) {
  // An action that fails: a trust rule that curates the namespace refuses
  // the unsigned newer version.
  {
    Push("acme/app", "0.3.0");
    const std::string before = Listed().first;
    qob->tmp.Put("data/trust-policy.json",
                 R"({"require_signatures": true, "rules": [{"namespace": "acme/*", )"
                 R"("allowed_keys": ["0123456789ABCDEF"]}]})");
    TmuxPane pane(*qob, "err", 100, 30, kTerm, kShell);
    ASSERT_TRUE(pane.WaitFor("$"));
    pane.TypeLine(Tui());
    ASSERT_TRUE(pane.WaitFor("→ 0.3.0"));
    pane.Keys({"Enter"});
    ASSERT_TRUE(pane.WaitFor("Upgrade to 0.3.0 and prune"));
    pane.Keys({"Enter"});
    ASSERT_TRUE(pane.WaitFor("Press Enter to return to qob..."));
    ASSERT_TRUE(pane.WaitFor("\nerror: "));
    pane.Keys({"Enter"});
    ASSERT_TRUE(pane.WaitFor("upgrade acme/app failed: "));
    EXPECT_EQ(Listed().first, before);
    pane.Type("q");
    ASSERT_TRUE(pane.WaitFor("qob-exit="));
    ExpectTerminalRestored(pane);
    ASSERT_EQ(::unlink(qob->tmp.Path("data/trust-policy.json").c_str()), 0);
  }
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    TmuxPane pane(*qob, "sig" + std::to_string(sig), 100, 30, kTerm, kShell);
    ASSERT_TRUE(pane.WaitFor("$"));
    pane.TypeLine(Tui());
    ASSERT_TRUE(pane.WaitFor("Installed packages"));
    int pid = Foreground(pane);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, sig), 0);
    ASSERT_TRUE(pane.WaitFor("qob-exit="));
    ExpectTerminalRestored(pane);
  }
}

TEST_F(TUITest, TerminalChecks) {
  RunResult theme = (*qob)({"tui", "--theme", "nope"});
  EXPECT_EQ(theme.code, 2);
  EXPECT_EQ(theme.err, "error: unknown theme \"nope\" (want one of: slate, dialog, midnight)\n");
  EXPECT_EQ((*qob)({"tui", "a", "b"}).err,
            "error: usage: qob tui [--theme name] [registry[/repository-prefix]]\n");

  TmuxPane pane(*qob, "redirect", 100, 30, kTerm, kShell);
  ASSERT_TRUE(pane.WaitFor("$"));
  // Standard error not a terminal: exit 2 before anything is drawn.
  pane.TypeLine(ShellQuote(QOB_BINARY) + " tui 2>err.txt; echo rc=$?");
  ASSERT_TRUE(pane.WaitFor("rc=2"));
  base::Result<std::string> err = base::fs::ReadFile(qob->WorkDir() + "/err.txt");
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "error: qob tui needs an interactive terminal (stdin and stderr)\n");
  // Standard output redirected: the UI runs and prints nothing there.
  pane.TypeLine(ShellQuote(QOB_BINARY) + " tui --theme midnight >out.txt; echo rc=$?");
  ASSERT_TRUE(pane.WaitFor("Theme: midnight"));
  pane.Type("q");
  ASSERT_TRUE(pane.WaitFor("rc=0"));
  base::Result<std::string> out = base::fs::ReadFile(qob->WorkDir() + "/out.txt");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "");
  // A dumb terminal cannot draw the full screen: exit 2 with the commands
  // that serve it instead.
  pane.TypeLine("TERM=dumb " + ShellQuote(QOB_BINARY) + " tui; echo dumb-rc=$?");
  ASSERT_TRUE(pane.WaitFor("dumb-rc=2"));
  EXPECT_THAT(pane.Screen(), HasSubstr("error: qob tui needs a terminal that can draw a full "
                                       "screen (TERM=dumb); use qob list and qob"));
  EXPECT_EQ(pane.Display("#{alternate_on}"), "0\n");
}

// While another qob holds the store lock, each action that changes the
// store waits for it in its hand-over; Ctrl+C ends the wait within a
// second and the action does not run once the lock comes free.
TEST_F(TUITest, CtrlCStopsAnActionWaitingForTheStoreLock) {
  Qob own;
  ASSERT_EQ(own({"install", Ref("acme/app:0.1.0")}).code, 0);
  ASSERT_EQ(own({"install", Ref("acme/app:0.2.0")}).code, 0);
  // The store as it was: 0.2.0 active, 0.1.0 kept, and the pins asked for.
  const auto expectUnchanged = [&](const std::string& pins) {
    RunResult list = own({"list"});
    EXPECT_THAT(list.out, HasSubstr("0.1.0"));
    EXPECT_THAT(list.out, HasSubstr("0.2.0"));
    EXPECT_EQ(own({"pin"}).out, pins);
  };
  const std::string no_pins = own({"pin"}).out;
  ASSERT_EQ(own({"pin", "acme/app@0.2.0"}).code, 0);
  const std::string pinned = own({"pin"}).out;
  ASSERT_EQ(own({"unpin", "acme/app"}).code, 0);

  base::Result<store::Lock> held = store::TryLock(own.DataHome(), "qob test holder");
  ASSERT_TRUE(held) << held.error().message();
  TmuxPane pane(own, "locked", 100, 30, kTerm, kShell);
  ASSERT_TRUE(pane.WaitFor("$"));
  pane.TypeLine(Tui());
  ASSERT_TRUE(pane.WaitFor("Installed packages"));
  struct Case {
    std::string name;
    std::vector<std::string> keys;  // from the packages view to the hand-over
    std::string header;
  };
  const std::vector<Case> cases = {
      {"prune", {"P", "j", "Enter"}, "==> qob prune\n"},
      {"pin", {"p"}, "==> qob pin acme/app@0.2.0"},
      {"use", {"Enter", "j", "j", "Enter"}, "==> qob use acme/app@0.1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(pane.WaitFor("Installed packages"));
    pane.Keys(c.keys);
    ASSERT_TRUE(pane.WaitFor(c.header));
    ASSERT_TRUE(pane.WaitFor("waiting for another qob operation to finish"));
    const auto pressed = std::chrono::steady_clock::now();
    pane.Keys({"C-c"});
    ASSERT_TRUE(pane.WaitForHandOverPrompt(c.header));
    const auto took = std::chrono::steady_clock::now() - pressed;
    std::printf("%s waiting for the store lock ended %lld ms after Ctrl+C\n", c.name.c_str(),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // Seen through tmux's 50 ms polls on a sanitizer build: a wide margin
    // over the second, far below a wait that lasts as long as the lock.
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_THAT(pane.Screen(), HasSubstr("error: interrupted"));
    pane.Keys({"Enter"});
    expectUnchanged(no_pins);
  }

  // Unpin: pinned from outside while the lock is free, then reloaded.
  ASSERT_FALSE(held->Unlock());
  ASSERT_EQ(own({"pin", "acme/app@0.2.0"}).code, 0);
  held = store::TryLock(own.DataHome(), "qob test holder");
  ASSERT_TRUE(held) << held.error().message();
  pane.Type("r");
  ASSERT_TRUE(pane.WaitFor("0.2.0  (pinned)"));
  pane.Type("p");
  ASSERT_TRUE(pane.WaitFor("==> qob unpin acme/app"));
  ASSERT_TRUE(pane.WaitFor("waiting for another qob operation to finish"));
  pane.Keys({"C-c"});
  ASSERT_TRUE(pane.WaitForHandOverPrompt("==> qob unpin acme/app"));
  pane.Keys({"Enter"});
  ASSERT_TRUE(pane.WaitFor("Installed packages"));
  // Once the lock is free no action that was stopped runs after all.
  ASSERT_FALSE(held->Unlock());
  expectUnchanged(pinned);
  pane.Type("q");
  ASSERT_TRUE(pane.WaitFor("qob-exit="));
}

// A package manual page of one table row of 960 KB, the cell far wider
// than the panel: the page is drawn (the time printed), and q ends qob
// within a second of opening even while the page is still being rendered.
// Last in the program: it installs a package of its own.
TEST_F(TUITest, AWideTablePageIsDrawnAndQuitsAtOnce) {
  std::string table = "| key | ";
  while (table.size() < (960u << 10)) table += "word ";
  table += "|\n";
  const std::string dir = qob->WorkDir() + "/bundle-pages";
  support::MakeBundle(dir, "acme/pages", "1.0", {{"share/doc/pages/table.md", table}});
  ASSERT_EQ((*qob)({"push", Ref("acme/pages:1.0"), dir}).code, 0);
  ASSERT_EQ((*qob)({"install", Ref("acme/pages:1.0")}).code, 0);
  struct Case {
    std::string name;
    bool waitForThePage;  // q after the page is drawn, else at once
  };
  std::optional<std::chrono::system_clock::duration> drawing;  // the "drawn" case's
  for (const Case& c : {Case{"drawn", true}, Case{"quit while rendering", false}}) {
    SCOPED_TRACE(c.name);
    TmuxPane pane(*qob, "table-" + std::to_string(c.waitForThePage), 100, 30, kTerm,
                  Tui() + "; " + kEchoEnded + "; exec cat");
    ASSERT_TRUE(pane.WaitFor("acme/pages"));
    pane.Keys({"j", "Enter"});
    ASSERT_TRUE(pane.WaitFor("Manual"));
    // Upgrade, Upgrade and prune, Pin, Browse, then Manual.
    pane.Keys({"j", "j", "j", "j"});
    const auto opening = std::chrono::system_clock::now();
    pane.Keys({"Enter"});
    if (c.waitForThePage) {
      ASSERT_TRUE(pane.WaitFor("key │ word word"));
      const auto drawn = std::chrono::system_clock::now();
      drawing = drawn - opening;
      std::printf(
          "the 960 KB table page was drawn %lld ms after opening\n",
          static_cast<long long>(
              std::chrono::duration_cast<std::chrono::milliseconds>(drawn - opening).count()));
      // Printed, not bounded here: this program runs qob built with the
      // sanitizers, which render the table some fifty times slower than the
      // program users run (the renderer's speed test bounds that at 1 s for
      // 1 MiB of each construct).
    } else {
      // The page is read and its rendering has begun (a q before that
      // would not wait for it whatever the UI did).
      ASSERT_TRUE(pane.WaitFor("Rendering..."));
    }
    const auto pressed = std::chrono::system_clock::now();
    pane.Keys({"q"});
    // The time is echoed after qob's exit line, so the wait is for the
    // time's own line.
    const std::optional<std::chrono::system_clock::time_point> endedAt = pane.WaitForEnded();
    ASSERT_TRUE(endedAt);
    const auto ended = *endedAt;
    std::printf("q ended qob %lld ms after opening the page (%s)\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(ended - opening).count()),
                c.name.c_str());
    // q is answered while the page still renders: the bound is on the
    // answer to the key, which the rendering must not hold up; the time
    // from opening also holds the terminal's round trips and the
    // sanitizer build's exit. The bound is half the drawing's time in the
    // same run, which a loaded machine slows alike (0.58 s against 3.5 s
    // with two cores shared four ways): a q that waited for the page would
    // take nearly all of it. Half a second at least, for a build without
    // the sanitizers, whose drawing is too quick to measure the exit by.
    if (!c.waitForThePage) {
      std::printf(
          "q ended qob %lld ms after it was pressed\n",
          static_cast<long long>(
              std::chrono::duration_cast<std::chrono::milliseconds>(ended - pressed).count()));
      ASSERT_TRUE(drawing);
      EXPECT_LT(ended - pressed, std::max<std::chrono::system_clock::duration>(
                                     *drawing / 2, std::chrono::milliseconds(500)));
    }
  }
}

}  // namespace
}  // namespace qob::tests::e2e
