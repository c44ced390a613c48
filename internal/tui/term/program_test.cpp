#include "internal/tui/term/program.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "internal/tui/termtest/screen.hpp"

namespace qob::tui::term {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct PingMsg {
  std::string text;
};

// A model that shows its state on three lines: keys typed, the window
// size, and a note. j counts, x hands over, i hands over to an action
// that waits for its context, b runs a batch of two commands that wait for
// each other, w a command, s a secondary command and h a batch of two that
// wait for the end, p a command that answers at once, q quits.
class TestModel : public Model {
 public:
  Cmd Init() override {
    return [] { return Msg(PingMsg{"init ran"}); };
  }
  Cmd Update(const Msg& msg) override {
    if (const Key* k = std::any_cast<Key>(&msg)) {
      keys += k->Name() + ",";
      if (k->Name() == "j") ++count;
      if (k->Name() == "q") return Quit();
      if (k->Name() == "ctrl+z") return Suspend();
      if (k->Name() == "x") return Exec([this](const base::Context&) { return HandOver(); });
      if (k->Name() == "i") {
        return Exec([this](const base::Context& ctx) {
          const char text[] = "waiting for Ctrl+C\r\n";
          (void)!::write(fd, text, sizeof text - 1);
          return Msg(PingMsg{ctx.WaitFor(std::chrono::seconds(30)) ? "interrupted" : "timed out"});
        });
      }
      if (k->Name() == "p") return [] { return Msg(PingMsg{"primary"}); };
      if (k->Name() == "e") {
        // Text a view forgot to clean: a title, a clipboard write, a clear.
        return [] { return Msg(PingMsg{"\x1b]0;PWNED\a\x1b]52;c;aGk=\a\x1b[2J"}); };
      }
      if (k->Name() == "s") {
        return Secondary([ctx = hang] {
          ctx.Wait();
          return Msg(PingMsg{"never shown"});
        });
      }
      if (k->Name() == "w") {
        // A command that waits until the program stops its commands.
        return [ctx = hang] {
          ctx.Wait();
          return Msg(PingMsg{"never shown"});
        };
      }
      if (k->Name() == "h") {
        // Two commands that wait until the program stops its commands.
        auto wait = [ctx = hang] {
          ctx.Wait();
          return Msg(PingMsg{"never shown"});
        };
        return Batch({wait, wait});
      }
      if (k->Name() == "b") {
        auto both = std::make_shared<std::latch>(2);
        auto member = [both](std::string text) {
          return [both, text] {
            both->arrive_and_wait();  // returns only when both run at once
            return Msg(PingMsg{text});
          };
        };
        return Batch({member("one"), nullptr, member("two")});
      }
    } else if (const WindowSizeMsg* ws = std::any_cast<WindowSizeMsg>(&msg)) {
      size = std::to_string(ws->Width) + "x" + std::to_string(ws->Height);
    } else if (const PingMsg* p = std::any_cast<PingMsg>(&msg)) {
      note += p->text + ";";
    }
    return nullptr;
  }
  std::string View() override {
    return "count " + std::to_string(count) + "\nsize " + size + "\nnote " + note + "\nkeys " +
           keys;
  }

  // Runs in the hand-over: records the terminal's modes and writes a line.
  Msg HandOver() {
    termios t{};
    ::tcgetattr(fd, &t);
    cooked = (t.c_lflag & ECHO) && (t.c_lflag & ICANON);
    const char text[] = "handed over\r\n";
    (void)!::write(fd, text, sizeof text - 1);
    return PingMsg{"back"};
  }

  int fd = -1;
  base::Context hang;  // what the w command waits on
  int count = 0;
  std::string keys, size, note;
  std::atomic<bool> cooked{false};
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = termtest::Screen::Open(60, 10);
    ASSERT_TRUE(s) << s.error().message();
    screen = std::move(*s);
    model.fd = screen->fd();
    termios t{};
    ASSERT_EQ(::tcgetattr(screen->fd(), &t), 0);
    ASSERT_TRUE(t.c_lflag & ECHO);
  }

  void Start(base::Context ctx = {}, std::function<void()> stop_commands = nullptr) {
    result = std::async(std::launch::async, [this, ctx, stop_commands] {
      return term::Run(model, {.input_fd = screen->fd(),
                               .output_fd = screen->fd(),
                               .ctx = ctx,
                               .stop_commands = stop_commands});
    });
    ASSERT_TRUE(screen->WaitForText("note init ran;"));
  }

  // Waits for Run to return; its error.
  base::Error Finish() {
    EXPECT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    base::Error err = result.get();
    screen->Drain();
    return err;
  }

  // The terminal is as it was before Run.
  void ExpectRestored() {
    termios t{};
    ASSERT_EQ(::tcgetattr(screen->fd(), &t), 0);
    EXPECT_TRUE(t.c_lflag & ECHO);
    EXPECT_TRUE(t.c_lflag & ICANON);
    EXPECT_FALSE(screen->AltScreen());
    EXPECT_TRUE(screen->CursorVisible());
  }

  std::unique_ptr<termtest::Screen> screen;
  TestModel model;
  std::future<base::Error> result;
};

TEST_F(ProgramTest, DrawsOnTheAlternateScreenAndRestoresOnQuit) {
  Start();
  EXPECT_TRUE(screen->AltScreen());
  EXPECT_FALSE(screen->CursorVisible());
  EXPECT_EQ(screen->Row(1).substr(0, 10), "size 60x10");
  termios raw{};
  ::tcgetattr(screen->fd(), &raw);
  EXPECT_FALSE(raw.c_lflag & (ECHO | ICANON | ISIG));
  screen->Type("jj\x1b[A\x1b[12~é日");
  ASSERT_TRUE(screen->WaitForText("count 2"));
  ASSERT_TRUE(screen->WaitForText("keys j,j,up,f2,é,日,"));
  screen->Type("q");
  EXPECT_FALSE(Finish());
  EXPECT_EQ(model.keys, "j,j,up,f2,é,日,q,");
  ExpectRestored();
}

TEST_F(ProgramTest, WritesOnlyChangedLines) {
  Start();
  std::size_t before = screen->Output().size();
  screen->Type("j");
  ASSERT_TRUE(screen->WaitForText("count 1"));
  std::string frame = screen->Output().substr(before);
  EXPECT_THAT(frame, HasSubstr("count 1"));
  EXPECT_THAT(frame, Not(HasSubstr("size 60x10")));
  EXPECT_THAT(frame, Not(HasSubstr("\x1b[2J")));
  screen->Type("q");
  EXPECT_FALSE(Finish());
}

// A control that a view left in a line shows; only the renderer's own
// sequences act.
TEST_F(ProgramTest, ControlsLeftInAFrameShow) {
  Start();
  std::size_t before = screen->Output().size();
  screen->Type("e");
  ASSERT_TRUE(screen->WaitForText("PWNED"));
  std::string frame = screen->Output().substr(before);
  EXPECT_THAT(frame, HasSubstr("\uFFFD]0;PWNED\uFFFD\uFFFD]52;c;aGk=\uFFFD\uFFFD[2J"));
  EXPECT_THAT(frame, Not(HasSubstr("\x1b]")));
  EXPECT_THAT(frame, Not(HasSubstr("\a")));
  EXPECT_THAT(frame, Not(HasSubstr("\x1b[2J")));
  screen->Type("q");
  EXPECT_FALSE(Finish());
}

TEST_F(ProgramTest, LoneEscAfterAQuietWait) {
  Start();
  screen->Type("\x1b");
  ASSERT_TRUE(screen->WaitForText("keys esc,"));
  screen->Type("\x1b[B");
  ASSERT_TRUE(screen->WaitForText("keys esc,down,"));
  screen->Type("q");
  EXPECT_FALSE(Finish());
}

// Esc and a key in one write (Alt and the key) is neither a lone Esc nor
// the key alone.
TEST_F(ProgramTest, AltKeyArrivesAsOneKey) {
  Start();
  screen->Type("\x1bj");
  ASSERT_TRUE(screen->WaitForText("keys alt+j,"));
  EXPECT_EQ(model.count, 0);
  screen->Type("q");
  EXPECT_FALSE(Finish());
}

TEST_F(ProgramTest, WindowSizeFromSIGWINCH) {
  Start();
  screen->Resize(70, 12);
  ::kill(::getpid(), SIGWINCH);
  ASSERT_TRUE(screen->WaitForText("size 70x12"));
  screen->Type("q");
  EXPECT_FALSE(Finish());
}

TEST_F(ProgramTest, HandOverRestoresTheTerminalForTheAction) {
  Start();
  screen->Type("x");
  ASSERT_TRUE(screen->WaitForText("note init ran;back;"));
  EXPECT_TRUE(model.cooked);
  EXPECT_THAT(screen->Output(), HasSubstr("\x1b[?1049lhanded over"));
  EXPECT_TRUE(screen->AltScreen());
  // Keys work again afterwards.
  screen->Type("j");
  ASSERT_TRUE(screen->WaitForText("count 1"));
  screen->Type("q");
  EXPECT_FALSE(Finish());
  ExpectRestored();
}

// A stop gives the terminal back and takes it again when the process goes
// on, the frame drawn whole: Ctrl+Z typed (Suspend), SIGTSTP sent from
// outside, SIGCONT after a stop from outside. SIGTSTP is ignored in this
// process, as in a shell without job control, so the stop itself does not
// happen here (the terminal UI's end-to-end test stops and continues qob).
TEST_F(ProgramTest, AStopGivesTheTerminalBackAndTheScreenIsDrawnAgain) {
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGTSTP, &ignore, &before);
  struct Case {
    std::string name;
    std::function<void()> stop;
  };
  Start();
  int presses = 0;
  for (const Case& c : std::vector<Case>{
           {"Ctrl+Z", [&] { screen->Type("\x1a"); }},
           {"SIGTSTP", [] { ::kill(::getpid(), SIGTSTP); }},
           {"SIGCONT", [] { ::kill(::getpid(), SIGCONT); }},
       }) {
    SCOPED_TRACE(c.name);
    screen->Type("j");
    ASSERT_TRUE(screen->WaitForText("count " + std::to_string(++presses)));
    const std::size_t from = screen->Output().size();
    c.stop();
    // Drawn whole again: the unchanged size line too.
    ASSERT_TRUE(screen->WaitFor([&](const termtest::Screen& shown) {
      return shown.Output().find("size 60x10", from) != std::string::npos;
    }));
    const std::string after = screen->Output().substr(from);
    const std::size_t left = after.find("\x1b[?1049l"), back = after.find("\x1b[?1049h");
    ASSERT_NE(left, std::string::npos) << after;
    ASSERT_NE(back, std::string::npos) << after;
    EXPECT_LT(left, back);
    EXPECT_TRUE(screen->AltScreen());
    termios raw{};
    ::tcgetattr(screen->fd(), &raw);
    EXPECT_FALSE(raw.c_lflag & (ECHO | ICANON | ISIG));
  }
  screen->Type("q");
  EXPECT_FALSE(Finish());
  ExpectRestored();
  ::sigaction(SIGTSTP, &before, nullptr);
}

TEST_F(ProgramTest, BatchRunsItsCommandsAtOnce) {
  Start();
  screen->Type("b");
  ASSERT_TRUE(screen->WaitFor([](const termtest::Screen& s) {
    std::string t = s.Text();
    return t.find("one;") != std::string::npos && t.find("two;") != std::string::npos;
  }));
  screen->Type("q");
  EXPECT_FALSE(Finish());
}

// A batch of commands that answer late: the frame of the update that
// started them is drawn at once.
TEST_F(ProgramTest, AnUpdateThatStartsABatchIsDrawn) {
  auto [hang, stop] = base::WithCancel(base::Background());
  model.hang = hang;
  Start({}, stop);
  screen->Type("h");
  ASSERT_TRUE(screen->WaitForText("keys h,"));
  screen->Type("q");
  EXPECT_FALSE(Finish());
}

TEST_F(ProgramTest, QuitStopsTheCommandsStillRunning) {
  auto [hang, stop] = base::WithCancel(base::Background());
  model.hang = hang;
  Start({}, stop);
  screen->Type("w");
  ASSERT_TRUE(screen->WaitForText("keys w,"));
  screen->Type("q");
  EXPECT_FALSE(Finish());
  EXPECT_TRUE(hang.Done());
}

// Every worker busy with a call that does not end: a hand-over and the
// quit still run at once, and quitting stops the calls.
TEST_F(ProgramTest, QuitAndHandOversDoNotWaitBehindBusyWorkers) {
  auto [hang, stop] = base::WithCancel(base::Background());
  model.hang = hang;
  Start({}, stop);
  screen->Type("wwwwwwwwww");  // more than the 8 workers
  ASSERT_TRUE(screen->WaitForText("keys w,w,w,w,w,w,w,w,w,w,"));
  screen->Type("x");
  ASSERT_TRUE(screen->WaitForText("note init ran;back;"));
  screen->Type("q");
  EXPECT_FALSE(Finish());
  EXPECT_TRUE(hang.Done());
  ExpectRestored();
}

// Every secondary worker busy with a call that does not end, and more
// waiting: a primary command still answers at once.
TEST_F(ProgramTest, SecondaryCommandsDoNotHoldUpPrimaryOnes) {
  auto [hang, stop] = base::WithCancel(base::Background());
  model.hang = hang;
  Start({}, stop);
  screen->Type("ssssssssssss");  // more than the 8 secondary workers
  ASSERT_TRUE(screen->WaitForText("keys s,s,s,s,s,s,s,s,s,s,s,s,"));
  screen->Type("p");
  ASSERT_TRUE(screen->WaitForText("note init ran;primary;"));
  screen->Type("q");
  EXPECT_FALSE(Finish());
  EXPECT_TRUE(hang.Done());
}

// Ctrl+C on the terminal during a hand-over (SIGINT) cancels the action's
// context; the UI comes back and goes on.
TEST_F(ProgramTest, InterruptInAHandOverCancelsTheAction) {
  Start();
  screen->Type("i");
  ASSERT_TRUE(screen->WaitForText("waiting for Ctrl+C"));
  ::kill(::getpid(), SIGINT);
  ASSERT_TRUE(screen->WaitForText("note init ran;interrupted;"));
  EXPECT_TRUE(screen->AltScreen());
  screen->Type("j");
  ASSERT_TRUE(screen->WaitForText("count 1"));
  screen->Type("q");
  EXPECT_FALSE(Finish());
  ExpectRestored();
}

// Outside a hand-over the keys arrive raw, so a SIGINT comes from
// elsewhere (kill): it ends the program like SIGTERM.
TEST_F(ProgramTest, TerminationSignalsEndAndRestore) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(sig);
    Start();
    ::kill(::getpid(), sig);
    EXPECT_TRUE(base::Is(Finish(), ErrTerminated));
    ExpectRestored();
  }
}

TEST_F(ProgramTest, ContextEndEndsTheProgram) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  Start(ctx);
  cancel();
  EXPECT_TRUE(base::Is(Finish(), base::ErrCanceled));
  ExpectRestored();
}

}  // namespace
}  // namespace qob::tui::term
