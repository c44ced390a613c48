#pragma once

// Shared fixtures of the terminal UI's tests: an action table that records
// every call with its arguments (and the label of the hand-over it ran
// in), a few installed packages, and helpers that drive a model with keys
// and messages without a terminal.

#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/mutex.hpp"
#include "core/tui/ansi.hpp"
#include "internal/tui/model.hpp"
#include "internal/tui/term/program.hpp"

namespace qob::tui::testing {

// The installed packages of most tests: app (two versions, 1.0 active and
// outdated), lib (pinned at 2.0 of 2.0 and 2.1) and tool (no active
// version).
std::vector<Package> samplePackages();

// Records every action call as one line: the action's name and its
// arguments joined by spaces.
class recorder {
 public:
  std::vector<Package> packages = samplePackages();
  base::Error listErr{};
  std::map<std::string, std::string> latest{{"app", "0.2.0"}};
  base::Error failWith{};  // returned by every hand-over action
  std::vector<setup::Change> plan{};

  // Every action of the table, each recording its call.
  Actions actions();
  std::vector<std::string> calls() const;
  // How many times ListPackages ran.
  int listCalls() const;
  void clear();

 private:
  base::Error record(std::string call);

  mutable base::Mutex mu_;
  std::vector<std::string> calls_ QOB_GUARDED_BY(mu_);
  int lists_ QOB_GUARDED_BY(mu_) = 0;
};

// A key press by its name ("j", "enter", "ctrl+c", "/", ...).
term::Key key(std::string_view name);

// What settling a command produced.
struct settled {
  bool quit = false;
  int execs = 0;  // hand-overs run
};
// Runs cmd inline and feeds every message back into the model until no
// command is left.
settled settle(model& m, term::Cmd cmd);
// Presses a key and settles its command.
settled press(model& m, std::string_view name);
// Presses each key in turn.
settled pressAll(model& m, const std::vector<std::string>& names);

// The frame without escape sequences, one string per row.
std::vector<std::string> plainRows(const model& m);

}  // namespace qob::tui::testing
