#pragma once

// The terminal UI framework: one model, updated by messages and drawn as
// one string per frame, on the caller's thread (the loop); background
// commands on two bounded pools of workers, each answering with one
// message: the primary pool for what the user waits for, the secondary
// one for work that may wait, so that no number of secondary commands
// holds up a primary one (the framework's own commands, quit, batch and
// hand-over, never wait for a worker: the loop carries them out next);
// keys decoded from the input in a thread of their own; window sizes from
// SIGWINCH; and the hand-over, which gives the terminal back in the state
// it was found in while a function runs in the foreground; and the
// suspension, which gives the terminal back, stops the process as Ctrl+Z
// does a cooked terminal's program, and takes the screen again and draws
// it whole once the process is continued (fg).
//
// The terminal: raw mode on the input (when it is a terminal), the
// alternate screen, a hidden cursor and bracketed paste on the output.
// Frames are drawn whole but only changed lines are written. Every way
// out (quit, error, SIGTERM, SIGHUP, SIGINT, the context ending) restores
// the saved terminal modes, the cursor and the primary screen, and so does
// a stop (the Suspend command, SIGTSTP); SIGCONT takes the terminal again. During a
// hand-over SIGINT (Ctrl+C on the terminal) cancels the hand-over's
// context instead: the UI comes back when its function returns.
//
// The model is touched only by the loop; commands must not touch it.

#include <any>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "internal/tui/term/keys.hpp"

namespace qob::tui::term {

// A message: a Key, a WindowSizeMsg, or whatever a command returns. An
// empty value is no message.
using Msg = std::any;
// A background command: runs on a worker and returns one message. An empty
// function is no command.
using Cmd = std::function<Msg()>;

struct WindowSizeMsg {
  int Width = 0;
  int Height = 0;
};

// The command that ends the program.
Cmd Quit();
// The command that suspends the program (Ctrl+Z): the terminal is
// restored and the process stopped; when it is continued the terminal is
// taken again and the next frame drawn whole. A process whose stop signal
// is ignored comes back at once.
Cmd Suspend();
// The commands run concurrently; empty ones are dropped. No command for
// none, the command itself for one.
Cmd Batch(std::vector<Cmd> cmds);
// A command for the secondary workers (see above); none for none.
Cmd Secondary(Cmd cmd);
// A hand-over: fn runs on the loop with the terminal restored (cooked
// mode, primary screen, visible cursor, no key reading); then the UI comes
// back and fn's message goes to Update. fn's context is done when SIGINT
// arrives during fn (Ctrl+C typed on the terminal) or the program's
// context ends.
Cmd Exec(std::function<Msg(const base::Context&)> fn);

// What a command comes to when run without a loop, for tests of models:
// the messages of the command and, for a batch, of each member in order
// (a hand-over's function runs at once, without the terminal, with a
// background context); quit is set
// when one of them is the quit command.
struct Inline {
  std::vector<Msg> msgs;
  bool quit = false;
  bool suspend = false;  // one of them is the suspend command
  int execs = 0;         // hand-overs among them
};
Inline RunInline(const Cmd& cmd);

// The model the loop drives.
class Model {
 public:
  virtual ~Model() = default;
  // The first command, once before anything else.
  virtual Cmd Init() = 0;
  // One message; returns the next command.
  virtual Cmd Update(const Msg& msg) = 0;
  // The whole screen.
  virtual std::string View() = 0;
};

struct Options {
  int input_fd = 0;                        // keys come from here
  int output_fd = 2;                       // the screen goes here
  base::Context ctx;                       // the program ends when it is done
  int workers = 8;                         // primary commands running at once, at most
  int secondary_workers = 8;               // secondary commands running at once, at most
  std::chrono::milliseconds esc_wait{40};  // quiet time that makes a lone Esc
  // Called when the loop ends, before the workers are joined (cancels what
  // the commands wait on); may be empty.
  std::function<void()> stop_commands;
};

// The error of a program ended by SIGTERM, SIGHUP or, outside a
// hand-over, SIGINT.
inline const base::Error ErrTerminated = base::Sentinel("terminated by a signal");

// Runs the model until a Quit command, the context's end or a termination
// signal. Errors: the terminal could not be set up ("terminal: ..."),
// ErrTerminated, the context's error.
base::Error Run(Model& model, const Options& options);

}  // namespace qob::tui::term
