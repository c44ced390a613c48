#pragma once

// A real terminal for the terminal UI's tests: one pane of a private tmux
// server, whose program runs in qob's working directory with qob's
// environment and nothing else. Failures of tmux fail the test.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/qob_runner.hpp"

namespace qob::tests::e2e {

// text quoted for a POSIX shell.
std::string ShellQuote(const std::string& text);

// A shell command that prints the moment it runs, in nanoseconds since the
// epoch: put after a command line, it notes when that command ended, which
// TmuxPane::WaitForEnded reads back.
extern const char kEchoEnded[];

class TmuxPane {
 public:
  // A cols by rows pane running `program` (a shell command line) under the
  // terminal variables `term` ("TERM=... COLORTERM=..."); the server's
  // socket is named after `name`, unique within the Qob's directory.
  TmuxPane(const Qob& qob, const std::string& name, int cols, int rows, const std::string& term,
           const std::string& program);
  ~TmuxPane();
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;

  // tmux with args on this server; its standard output.
  std::string Run(std::vector<std::string> args);
  // Presses keys by their tmux names ("j", "Enter", "Tab", "BSpace", "Escape").
  void Keys(const std::vector<std::string>& keys);
  // Presses key count times in a row, as a held key repeats.
  void Hold(const std::string& key, int count);
  // Types text literally; TypeLine then presses Enter.
  void Type(const std::string& text);
  void TypeLine(const std::string& text);

  std::string Screen();   // the visible text
  std::string Colours();  // the visible text with its escape sequences
  std::string Display(const std::string& format);

  // Polls the screen until it shows text, at most 60 s (the sanitizer build
  // starts slowly on a busy machine); false, with the screen reported, when
  // it never did.
  bool WaitFor(const std::string& text);
  // Polls the same way until the screen shows header and, below it, the
  // hand-over's prompt to press Enter: the hand-over that header starts
  // now takes that Enter.
  bool WaitForHandOverPrompt(const std::string& header);
  // Polls the same way until the screen shows the whole line kEchoEnded
  // prints; the moment it names, or nullopt when it never came.
  std::optional<std::chrono::system_clock::time_point> WaitForEnded();

 private:
  bool waitUntil(const std::function<bool(const std::string& screen)>& shows,
                 const std::string& what);

  std::string tmux_, sock_;
};

}  // namespace qob::tests::e2e
