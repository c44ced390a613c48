/*
 * Drives a private tmux server through its command line: the constructor starts a detached
 * session, later calls each run one tmux command on the same socket, and the destructor kills the
 * server. Input goes in through send-keys and the screen comes back through capture-pane, so a
 * test sends something and then polls for its effect. The wait methods all rest on waitUntil,
 * which captures the screen afresh until a condition holds or the time is up.
 */
#include "tests/e2e/tmux_pane.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/base/exec.hpp"

namespace qob::tests::e2e {

// The line ends in a mark of its own, so that a screen showing the mark
// holds every digit before it.
const char kEchoEnded[] = "echo ended=$(date +%s%N):ended";

// An apostrophe closes the quotes, is escaped, and reopens them: it's becomes 'it'\''s', and empty
// text becomes ''.
std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TmuxPane::TmuxPane(const Qob& qob, const std::string& name, int cols, int rows,
                   const std::string& term, const std::string& program)
    : sock_(qob.tmp.Path(name + ".sock")) {
  base::Result<std::string> tmux = base::exec::LookPath("tmux");
  EXPECT_TRUE(tmux) << "tmux is not installed";
  tmux_ = tmux.value_or("tmux");
  std::string line = "env -i";
  for (const auto& [k, v] : qob.env()) line += " " + ShellQuote(k + "=" + v);
  // term and program stay unquoted, because the shell has to split them into assignments and
  // words.
  line += " " + term + " " + program;
  Run({"-f", "/dev/null", "new-session", "-d", "-x", std::to_string(cols), "-y",
       std::to_string(rows), "-c", qob.WorkDir(), line});
}

TmuxPane::~TmuxPane() { Run({"kill-server"}); }

std::string TmuxPane::Run(std::vector<std::string> args) {
  // The socket option belongs to tmux itself and so must precede the subcommand.
  args.insert(args.begin(), {"-S", sock_});
  std::string out;
  base::exec::Command cmd{.path = tmux_, .args = args, .env = base::exec::Environ()};
  cmd.stdout_to = base::exec::Output::Capture(&out);
  base::Error err = base::exec::Run(base::Background(), cmd);
  EXPECT_FALSE(err) << ::testing::PrintToString(args) << ": " << err.message();
  return out;
}

void TmuxPane::Keys(const std::vector<std::string>& keys) {
  std::vector<std::string> args = {"send-keys"};
  args.insert(args.end(), keys.begin(), keys.end());
  Run(args);
}

void TmuxPane::Hold(const std::string& key, int count) {
  Run({"send-keys", "-N", std::to_string(count), key});
}

// -l makes tmux send the text "Enter" as five letters instead of pressing that key.
void TmuxPane::Type(const std::string& text) { Run({"send-keys", "-l", text}); }

void TmuxPane::TypeLine(const std::string& text) {
  Type(text);
  Keys({"Enter"});
}

std::string TmuxPane::Screen() { return Run({"capture-pane", "-p"}); }
std::string TmuxPane::Colours() { return Run({"capture-pane", "-p", "-e"}); }
std::string TmuxPane::Display(const std::string& format) { return Run({"display", "-p", format}); }

bool TmuxPane::WaitFor(const std::string& text) {
  return waitUntil(
      [&](const std::string& screen) { return screen.find(text) != std::string::npos; },
      "\"" + text + "\"");
}

bool TmuxPane::WaitForHandOverPrompt(const std::string& header) {
  return waitUntil(
      [&](const std::string& screen) {
        // Looks below the last header on the screen, so a prompt further up does not count.
        const std::size_t at = screen.rfind(header);
        return at != std::string::npos &&
               screen.find("Press Enter to return to qob...", at) != std::string::npos;
      },
      "\"" + header + "\" and then the prompt to press Enter");
}

std::optional<std::chrono::system_clock::time_point> TmuxPane::WaitForEnded() {
  if (!WaitFor(":ended")) return std::nullopt;
  const std::string screen = Screen();
  const std::size_t at = screen.rfind("ended=", screen.rfind(":ended"));
  if (at == std::string::npos) return std::nullopt;
  // The digits begin six characters on, after "ended=", and stoll stops at the colon:
  // "ended=17:ended" gives 17.
  return std::chrono::system_clock::time_point(
      std::chrono::nanoseconds(std::stoll(screen.substr(at + 6))));
}

bool TmuxPane::waitUntil(const std::function<bool(const std::string& screen)>& shows,
                         const std::string& what) {
  // The steady clock keeps a change of the system time from shortening or stretching the wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string screen;
  while (std::chrono::steady_clock::now() < until) {
    screen = Screen();
    if (shows(screen)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the poll's interval
  }
  ADD_FAILURE() << "the screen never showed " << what << ":\n" << screen;
  return false;
}

}  // namespace qob::tests::e2e
