#pragma once

// Driving the model without a terminal, for the tests of the views: keys
// and window sizes go through Update as the loop would send them, and
// commands run on the test's thread, batches taken apart, their messages
// delivered back until nothing is left to do.

#include <string>
#include <string_view>
#include <vector>

#include "internal/tui/model.hpp"
#include "internal/tui/term/program.hpp"

namespace qob::tui::viewtest {

// The key with that name ("j", "enter", "shift+tab", " " for space).
inline term::Key keyNamed(const std::string& name) {
  if (name == " " || name == "space") return {.Type = "space", .Text = " "};
  bool text = name.size() == 1 || (static_cast<unsigned char>(name[0]) >= 0x80);
  return text ? term::Key{.Type = "runes", .Text = name} : term::Key{.Type = name};
}

// The messages of a command: of each member of a batch, of the function
// of a hand-over, or the command's own.
inline std::vector<term::Msg> runCmd(const term::Cmd& cmd) {
  std::vector<term::Msg> out;
  if (!cmd) return out;
  term::Msg msg = cmd();
  std::vector<term::Cmd> members = term::BatchCommands(msg);
  if (members.empty()) {
    // A hand-over runs its function at once, as if the user pressed Enter.
    if (auto handover = term::ExecFunction(msg)) msg = handover();
    if (msg.has_value()) out.push_back(std::move(msg));
    return out;
  }
  for (const term::Cmd& member : members) {
    for (term::Msg& m : runCmd(member)) out.push_back(std::move(m));
  }
  return out;
}

// Runs cmd and delivers its messages, and the messages of the commands
// that they return, until no command is left; the number of messages
// delivered.
inline int settle(model& m, term::Cmd cmd) {
  int delivered = 0;
  std::vector<term::Cmd> todo = {std::move(cmd)};
  while (!todo.empty()) {
    term::Cmd next = std::move(todo.back());
    todo.pop_back();
    for (const term::Msg& msg : runCmd(next)) {
      ++delivered;
      if (term::Cmd more = Update(m, msg)) todo.push_back(std::move(more));
    }
  }
  return delivered;
}

// One key through the loop; its command (not run).
inline term::Cmd press(model& m, const std::string& name) { return Update(m, keyNamed(name)); }

// styled without its SGR sequences (ESC [ ... m); any other escape stays,
// so that a test sees it.
inline std::string plain(std::string_view styled) {
  std::string out;
  for (std::size_t i = 0; i < styled.size(); ++i) {
    if (styled.compare(i, 2, "\x1b[") == 0) {
      std::size_t end = styled.find_first_not_of("0123456789;:", i + 2);
      if (end != std::string_view::npos && styled[end] == 'm') {
        i = end;
        continue;
      }
    }
    out += styled[i];
  }
  return out;
}

// A model of opts in a window of width by height.
inline model newSizedModel(Options opts, int width = 100, int height = 30) {
  if (opts.Title.empty()) opts.Title = "qob tui";
  model m = newModel(base::Background(), opts);
  Update(m, term::WindowSizeMsg{.Width = width, .Height = height});
  return m;
}

}  // namespace qob::tui::viewtest
