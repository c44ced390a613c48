#pragma once

// Child processes, started from an explicit program path and argument
// vector, never through a shell. A Command says what to run and where its
// three standard streams go; Run starts it, feeds its input, drains its
// outputs (all at once, so no pipe can block the other) and waits for it.
//
//   std::string out;
//   exec::Command cmd{.path = "/usr/bin/git", .args = {"rev-parse", "HEAD"}};
//   cmd.env = exec::FromParent({"PATH", "HOME"});
//   cmd.stdout_to = exec::Output::Capture(&out);
//   base::Error err = exec::Run(ctx, cmd);  // "exit status 128", "signal: killed", ...
//   if (auto* exit = base::As<exec::ExitError>(err)) ... exit->code ...
//
// Error texts follow the usual process-runner forms so callers can wrap
// them: "exit status N", "signal: killed" ("signal: terminated",
// "signal: segmentation fault", ...), "fork/exec <path>: <reason>" for a
// program that cannot be started.
//
// Cancellation: when the context is done while the child runs, the child is
// killed with SIGKILL and the run reports how the child ended, normally
// "signal: killed"; callers that need the reason test ctx.Err() themselves.
// Only when the killed child had already exited with status 0 does the run
// report ctx.Err(). A context that is done before the start fails the start
// with ctx.Err() and runs nothing.
//
// Descriptors: every descriptor opened here is close-on-exec, and the child
// closes everything above its standard streams before it runs the program,
// so it never inherits stray descriptors of this process. SIGCHLD must not
// be ignored by this process (the child would be reaped behind our back).
//
// Thread safety: Run and Start may be called from several threads at once.
// A Process is used by one thread at a time.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/io.hpp"

namespace qob::base::exec {

// The payload of a run whose child exited with a non-zero status or died by
// a signal.
struct ExitError {
  int code = -1;             // the exit status; -1 when a signal ended the child
  int signal = 0;            // the signal that ended the child; 0 when it exited
  bool core_dumped = false;  // the child left a core dump
};

// The text of a child's end: "exit status N" or "signal: <name>" (with
// " (core dumped)" when it dumped core).
std::string StatusText(const ExitError& status);

// The name of a signal in messages: "killed", "terminated", "interrupt",
// "segmentation fault", ...; "signal N" for one without a name.
std::string SignalName(int signal);

// A lookup of a name without "/" that found nothing on the search path.
inline const Error ErrNotFound = Sentinel("executable file not found in $PATH");
// A run whose child exited successfully while something (a grandchild) kept
// its output or input pipes open past the wait delay.
inline const Error ErrWaitDelay = Sentinel("exec: WaitDelay expired before I/O complete");
// A bounded capture received more than its bound.
inline const Error ErrOutputLimit = Sentinel("exec: output limit exceeded");

// Where the child's standard input comes from.
class Input {
 public:
  // Nothing: /dev/null, end of input at once. The default.
  static Input Null();
  // These bytes, then end of input. A child that exits without reading them
  // all is no error.
  static Input Bytes(std::string data);
  // A descriptor of this process (not owned; it must stay open until Start
  // returns), given to the child as its standard input.
  static Input Fd(int fd);

 private:
  friend class Process;
  enum class Kind { kNull, kBytes, kFd };
  Kind kind_ = Kind::kNull;  // which source
  std::string data_;         // kBytes: the bytes to feed
  int fd_ = -1;              // kFd: the descriptor
};

// Where the child's standard output or standard error goes.
class Output {
 public:
  // Function that receives the stream chunk by chunk; an error stops the
  // stream and fails the run with that error.
  using Callback = std::function<Error(std::string_view chunk)>;

  // /dev/null. The default.
  static Output Discard();
  // This process's own descriptor (1 or 2).
  static Output Inherit();
  // Appended to *into, which must stay alive until the run ends. With a
  // limit > 0, *into keeps at most limit bytes: once more arrive the stream
  // is closed (the child sees a broken pipe) and the run fails with
  // ErrOutputLimit.
  static Output Capture(std::string* into, std::size_t limit = 0);
  // Written to writer (and flushed) as the child produces it; a write error
  // stops the stream and fails the run with that error. writer must stay
  // alive until the run ends. Giving the same writer for both streams
  // sends both through one pipe, in the order the child wrote them.
  static Output To(Writer* writer);
  // Handed to fn as the child produces it (on the thread that waits).
  static Output Call(Callback fn);
  // A descriptor of this process (not owned; it must stay open until Start
  // returns) that the child writes to directly.
  static Output Fd(int fd);
  // For standard error only: the same destination as standard output (one
  // pipe when it is captured or streamed), for a combined output.
  static Output Stdout();

 private:
  friend class Process;
  enum class Kind { kDiscard, kInherit, kCapture, kWriter, kCall, kFd, kStdout };
  Kind kind_ = Kind::kDiscard;   // which destination
  std::string* into_ = nullptr;  // kCapture: the text appended to
  std::size_t limit_ = 0;        // kCapture: the bound, 0 for none
  Writer* writer_ = nullptr;     // kWriter: the writer
  Callback fn_;                  // kCall: the callback
  int fd_ = -1;                  // kFd: the descriptor
};

// What to run.
struct Command {
  // The program: an absolute path, or a path relative to dir (or to this
  // process's working directory when dir is empty). Never searched for:
  // use LookPath first for a bare name.
  std::string path;
  // The arguments after argv[0].
  std::vector<std::string> args;
  // argv[0]; empty means path.
  std::string arg0;
  // The child's whole environment, "NAME=value" entries. Empty means an
  // empty environment, never this process's (see Environ and FromParent).
  // When a name occurs more than once the last entry wins; empty entries are
  // dropped.
  std::vector<std::string> env;
  // The child's working directory; empty means this process's.
  std::string dir;
  Input stdin_from = Input::Null();
  Output stdout_to = Output::Discard();
  Output stderr_to = Output::Discard();
  // How long to wait, once the child has ended, for its pipes to close (a
  // grandchild may hold them). When it passes the pipes are closed and the
  // run returns; a child that had exited with status 0 then reports
  // ErrWaitDelay. Zero waits until the pipes close.
  std::chrono::nanoseconds wait_delay{0};
  // When true, pipes are not waited for past the child's end: once it has
  // ended, what they already hold is read (nothing the child wrote is lost)
  // and they are closed, and a process the child started that still holds
  // them is no failure (it sees a broken pipe should it write again).
  // wait_delay is then unused.
  bool release_pipes_at_exit = false;
  // When true, the child leads a new process group of its own (its id is
  // the child's pid), so that SignalGroup reaches what it starts too.
  bool process_group = false;
  // When true, the child leads a new session of its own (and so a new
  // process group, without a controlling terminal): signals of this
  // process's group or terminal (Ctrl+C, a closed terminal) do not reach
  // it, so it may outlive this process. See Process::Release.
  bool new_session = false;
};

// A started child. Wait must be called to collect it; a Process destroyed
// without Wait kills (SIGKILL) and reaps its child. Move-only.
class Process {
 public:
  // Starts cmd tied to ctx (the child is killed when ctx is done before it
  // is waited for). The sinks of cmd (capture targets, writers) must stay
  // alive until Wait returns. Errors: ctx.Err() when ctx is already done,
  // "exec: no command" for an empty path, "chdir <dir>: <reason>" for a
  // working directory that cannot be looked up, "exec: environment variable
  // contains NUL", "exec: standard output cannot go to standard output"
  // for Output::Stdout() given as standard output, and
  // "fork/exec <path>: <reason>" when the program cannot be started (a
  // script without "#!" gives "exec format error": there is no fallback to a
  // shell).
  static Result<Process> Start(const Context& ctx, const Command& cmd);

  Process();
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The child's process id.
  pid_t pid() const;

  // Feeds the input, drains the outputs and waits for the child and then
  // (within the wait delay) for its pipes. The result, first that applies:
  // a sink's error (writer, callback, ErrOutputLimit); ctx.Err() for a child
  // that was killed on cancellation but had exited with status 0; the
  // child's status ("exit status N", "signal: killed", with an ExitError
  // payload); ErrWaitDelay. A second call fails with
  // "exec: Wait was already called".
  Error Wait();

  // Lets the child run on unwatched: it is neither killed nor waited for
  // from now on, and the system collects it once this process has ended.
  // Meant for a child started with new_session whose streams need no
  // draining (discarded, inherited or descriptors): the pipes of captured
  // or streamed output are closed here. The Process is empty afterwards.
  void Release();

  // Sends a signal to the child unless it has been collected already
  // (then nothing happens). Safe to call from another thread while Wait
  // runs.
  void Signal(int signal);
  // Sends a signal to the child's process group (Command::process_group)
  // unless the child has been collected already. Thread-safe like Signal.
  void SignalGroup(int signal);

 private:
  struct State;
  explicit Process(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;  // null when moved from
};

// Start then Wait.
Error Run(const Context& ctx, const Command& cmd);

// Runs cmd with its standard output captured (cmd's own stdout_to is
// replaced) and returns that output.
Result<std::string> CaptureOutput(const Context& ctx, Command cmd);

// Runs cmd with standard output and standard error captured together into
// *out, in the order the child wrote them (cmd's own destinations are
// replaced). *out holds the output also when the run fails.
Error CombinedOutput(const Context& ctx, Command cmd, std::string* out);

// This process's whole environment, "NAME=value" entries in its order.
std::vector<std::string> Environ();

// The value of a variable of this process's environment, when it has one
// (possibly empty).
std::optional<std::string> Getenv(std::string_view name);

// "NAME=value" for each of names that this process's environment holds (an
// empty value included), in the order given; missing names are left out.
std::vector<std::string> FromParent(std::initializer_list<std::string_view> names);
std::vector<std::string> FromParent(const std::vector<std::string>& names);

// The program a name denotes. A name containing "/" is used as it is and
// must be an executable regular file. Any other name is looked for in each
// absolute directory of path_list (":"-separated), in order; empty and
// relative entries are skipped, so the current directory is never searched.
// Errors: "exec: "<name>": executable file not found in $PATH" (wrapping
// ErrNotFound) or "exec: "<name>": <reason>" for a name with "/".
Result<std::string> LookPath(std::string_view name, std::string_view path_list);

// LookPath over this process's own PATH.
Result<std::string> LookPath(std::string_view name);

}  // namespace qob::base::exec
