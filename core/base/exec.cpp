#include "core/base/exec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "core/base/fs.hpp"
#include "core/base/mutex.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"

extern char** environ;
// glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage for C++,
// so the library's function is declared here.
extern "C" int pidfd_open(pid_t pid, unsigned int flags) noexcept;

namespace qob::base::exec {
namespace {

using fs::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunkSize = 64 * 1024;
// Without a process descriptor to wait on, how often the child is checked.
constexpr int kReapPollMillis = 10;

// fd itself when it is above the standard streams, else a close-on-exec copy
// of it that is (the child's dup2 onto 0, 1 and 2 must not overwrite a source
// that a later step still reads).
Result<UniqueFd> AboveStandard(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  const int copy = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return std::unexpected(Errorf("exec: dup: {}", fs::ErrnoText(errno)));
  return UniqueFd(copy);
}

// A close-on-exec copy above 2 of a descriptor we do not own.
Result<UniqueFd> BorrowedCopy(int fd) {
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return std::unexpected(Errorf("exec: dup: {}", fs::ErrnoText(errno)));
  return UniqueFd(copy);
}

// A pipe, both ends close-on-exec and above 2; the end that stays with us is
// non-blocking.
struct Pipe {
  UniqueFd ours;
  UniqueFd child;
};
Result<Pipe> MakePipe(bool child_reads) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return std::unexpected(Errorf("exec: pipe: {}", fs::ErrnoText(errno)));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  auto r = AboveStandard(std::move(read_end));
  if (!r) return std::unexpected(r.error());
  auto w = AboveStandard(std::move(write_end));
  if (!w) return std::unexpected(w.error());
  Pipe p;
  p.ours = child_reads ? std::move(*w) : std::move(*r);
  p.child = child_reads ? std::move(*r) : std::move(*w);
  const int flags = fcntl(p.ours.get(), F_GETFL);
  if (flags < 0 || fcntl(p.ours.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(Errorf("exec: fcntl: {}", fs::ErrnoText(errno)));
  }
  return p;
}

// Owns the spawn file actions and attributes.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The environment with the last entry of each name kept (at its own place),
// empty entries dropped.
Result<std::vector<std::string>> DedupEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    const std::string& kv = *it;
    if (kv.find('\0') != std::string::npos) {
      return std::unexpected(NewError("exec: environment variable contains NUL"));
    }
    if (kv.empty()) continue;
    const std::size_t eq = kv.find('=');
    if (eq == std::string::npos) {
      out.push_back(kv);  // not NAME=value: passed as it is
      continue;
    }
    if (!seen.insert(std::string_view(kv).substr(0, eq)).second) continue;
    out.push_back(kv);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Writes to a pipe without letting SIGPIPE reach this process: the signal is
// blocked for the write and a SIGPIPE the write raised is consumed, so a
// reader that went away shows as EPIPE only.
ssize_t WriteNoSigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n;
  do {
    n = write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    const timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

// The ExitError of a wait status that is not a success, or none.
std::optional<ExitError> FailureOf(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return ExitError{.code = WEXITSTATUS(status), .signal = 0, .core_dumped = false};
  }
  if (WIFSIGNALED(status)) {
    return ExitError{.code = -1, .signal = WTERMSIG(status), .core_dumped = WCOREDUMP(status) != 0};
  }
  return ExitError{};
}

// Why the file cannot be run: it must be a regular file that we may execute.
Error FindExecutable(const std::string& file) {
  struct stat st;
  if (stat(file.c_str(), &st) != 0) return fs::MakePathError("stat", file, errno);
  if (S_ISDIR(st.st_mode)) return NewError(fs::ErrnoText(EISDIR));
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return NewError(fs::ErrnoText(EACCES));
  if (faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) != 0)
    return NewError(fs::ErrnoText(errno));
  return {};
}

}  // namespace

std::string SignalName(int signal) {
  static const char* const kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  constexpr int kCount = static_cast<int>(sizeof kNames / sizeof kNames[0]);
  if (signal > 0 && signal < kCount) return kNames[signal];
  return fmt::format("signal {}", signal);
}

std::string StatusText(const ExitError& status) {
  std::string text = status.signal != 0 ? "signal: " + SignalName(status.signal)
                                        : fmt::format("exit status {}", status.code);
  if (status.core_dumped) text += " (core dumped)";
  return text;
}

Input Input::Null() { return Input(); }

Input Input::Bytes(std::string data) {
  Input in;
  in.kind_ = Kind::kBytes;
  in.data_ = std::move(data);
  return in;
}

Input Input::Fd(int fd) {
  Input in;
  in.kind_ = Kind::kFd;
  in.fd_ = fd;
  return in;
}

Output Output::Discard() { return Output(); }

Output Output::Inherit() {
  Output out;
  out.kind_ = Kind::kInherit;
  return out;
}

Output Output::Capture(std::string* into, std::size_t limit) {
  Output out;
  out.kind_ = Kind::kCapture;
  out.into_ = into;
  out.limit_ = limit;
  return out;
}

Output Output::To(Writer* writer) {
  Output out;
  out.kind_ = Kind::kWriter;
  out.writer_ = writer;
  return out;
}

Output Output::Call(Callback fn) {
  Output out;
  out.kind_ = Kind::kCall;
  out.fn_ = std::move(fn);
  return out;
}

Output Output::Fd(int fd) {
  Output out;
  out.kind_ = Kind::kFd;
  out.fd_ = fd;
  return out;
}

Output Output::Stdout() {
  Output out;
  out.kind_ = Kind::kStdout;
  return out;
}

struct Process::State {
  // One output pipe being drained into its destination.
  struct Stream {
    UniqueFd fd;            // our read end; empty once closed
    Output sink;            // where the bytes go (capture, writer or callback)
    std::size_t total = 0;  // bytes delivered so far (for the capture bound)
    const char* name;       // "standard output" or "standard error", for messages
  };

  pid_t pid = -1;
  UniqueFd pidfd;  // readable once the child has ended; empty when unavailable

  Mutex mu;                                // guards the four below against the cancel callback
  bool reaped QOB_GUARDED_BY(mu) = false;  // the child has been collected; its pid may be reused
  bool killed QOB_GUARDED_BY(mu) = false;  // the cancel callback killed the child
  int status QOB_GUARDED_BY(mu) = 0;       // the wait status, once reaped
  Error wait_err QOB_GUARDED_BY(mu);       // a failure of waitpid itself

  UniqueFd stdin_fd;          // our write end of the input pipe; empty once closed
  std::string stdin_data;     // the bytes to feed
  std::size_t stdin_off = 0;  // how many were written
  std::vector<Stream> streams;

  std::chrono::nanoseconds wait_delay{0};
  bool release_pipes_at_exit = false;
  Context ctx;  // for its Err() when the cancel callback killed the child
  bool waited = false;
  Error sink_err;  // the first failure of a destination
  Error io_err;    // the first failure to read or write a pipe

  // Last, so that it is stopped before anything it refers to goes away.
  Context::Registration cancel;

  // Collects the child when it has ended (without blocking unless block).
  void TryReap(bool block) {
    MutexLock lock(mu);
    if (reaped) return;
    int st = 0;
    pid_t r;
    do {
      r = waitpid(pid, &st, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return;
    reaped = true;
    if (r < 0) {
      wait_err = Errorf("wait: {}", fs::ErrnoText(errno));
    } else {
      status = st;
    }
  }

  bool Reaped() {
    MutexLock lock(mu);
    return reaped;
  }

  void Kill(int signal, bool from_cancel, bool group = false) {
    MutexLock lock(mu);
    // An unreaped child keeps its pid, so this cannot hit another process.
    if (reaped) return;
    if (::kill(group ? -pid : pid, signal) == 0 && from_cancel) killed = true;
  }

  void Deliver(Stream& s, std::string_view chunk) {
    Error err;
    switch (s.sink.kind_) {
      case Output::Kind::kCapture:
        if (s.sink.limit_ > 0 && chunk.size() > s.sink.limit_ - s.total) {
          s.sink.into_->append(chunk.substr(0, s.sink.limit_ - s.total));
          s.total = s.sink.limit_;
          err = ErrOutputLimit;
        } else {
          s.sink.into_->append(chunk);
          s.total += chunk.size();
        }
        break;
      case Output::Kind::kWriter:
        err = s.sink.writer_->Write(chunk);
        if (!err) err = s.sink.writer_->Flush();
        break;
      case Output::Kind::kCall:
        err = s.sink.fn_(chunk);
        break;
      default:
        break;
    }
    if (err) {
      if (!sink_err) sink_err = err;
      // Reading stops; the child sees a broken pipe when it writes again.
      s.fd = UniqueFd();
    }
  }

  void ReadStream(Stream& s) {
    char buf[kChunkSize];
    const ssize_t n = read(s.fd.get(), buf, sizeof buf);
    if (n > 0) {
      Deliver(s, std::string_view(buf, static_cast<std::size_t>(n)));
    } else if (n == 0) {
      s.fd = UniqueFd();
    } else if (errno != EAGAIN && errno != EINTR) {
      if (!io_err) io_err = Errorf("read {}: {}", s.name, fs::ErrnoText(errno));
      s.fd = UniqueFd();
    }
  }

  // Reads the bytes the output pipes hold now (not what a process still
  // holding them writes meanwhile), then closes every pipe.
  void DrainAndClose() {
    for (Stream& s : streams) {
      int held = 0;
      if (!s.fd || ioctl(s.fd.get(), FIONREAD, &held) != 0) continue;
      char buf[kChunkSize];
      while (s.fd && held > 0) {
        const ssize_t n =
            read(s.fd.get(), buf, std::min(sizeof buf, static_cast<std::size_t>(held)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        held -= static_cast<int>(n);
        Deliver(s, std::string_view(buf, static_cast<std::size_t>(n)));
      }
    }
    ClosePipes();
  }

  void WriteStdin() {
    const std::size_t left = stdin_data.size() - stdin_off;
    const ssize_t n =
        WriteNoSigpipe(stdin_fd.get(), stdin_data.data() + stdin_off, std::min(left, kChunkSize));
    if (n > 0) {
      stdin_off += static_cast<std::size_t>(n);
      if (stdin_off == stdin_data.size()) stdin_fd = UniqueFd();
    } else if (n < 0 && errno != EAGAIN) {
      // A child that stops reading its input is no error.
      if (errno != EPIPE && !io_err)
        io_err = Errorf("write standard input: {}", fs::ErrnoText(errno));
      stdin_fd = UniqueFd();
    }
  }

  bool PipesOpen() const {
    if (stdin_fd) return true;
    for (const Stream& s : streams) {
      if (s.fd) return true;
    }
    return false;
  }

  void ClosePipes() {
    stdin_fd = UniqueFd();
    for (Stream& s : streams) s.fd = UniqueFd();
  }

  // The poll loop: feeds the input, drains the outputs, notices the end of
  // the child, and bounds the wait for the pipes after it. True when the
  // wait delay cut the pipes off.
  bool Pump() {
    std::optional<Clock::time_point> io_deadline;
    while (true) {
      const bool reaped_now = Reaped();
      if (reaped_now && release_pipes_at_exit) {
        DrainAndClose();
        return false;
      }
      if (reaped_now && !io_deadline && wait_delay > std::chrono::nanoseconds::zero()) {
        io_deadline = Clock::now() + wait_delay;
      }
      if (reaped_now && !PipesOpen()) return false;

      int timeout = -1;
      if (io_deadline) {
        const auto left = *io_deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
          ClosePipes();
          return true;
        }
        // Rounded up, so the loop does not spin just before the deadline.
        const auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        timeout = static_cast<int>(std::min<decltype(millis)>(millis, 1 << 30));
      }
      if (!reaped_now && !pidfd) timeout = kReapPollMillis;

      std::vector<pollfd> fds;
      // Indexes into fds; -1 when not polled.
      int stdin_at = -1;
      int pid_at = -1;
      std::vector<int> stream_at(streams.size(), -1);
      if (stdin_fd) {
        stdin_at = static_cast<int>(fds.size());
        fds.push_back({stdin_fd.get(), POLLOUT, 0});
      }
      for (std::size_t i = 0; i < streams.size(); ++i) {
        if (!streams[i].fd) continue;
        stream_at[i] = static_cast<int>(fds.size());
        fds.push_back({streams[i].fd.get(), POLLIN, 0});
      }
      if (!reaped_now && pidfd) {
        pid_at = static_cast<int>(fds.size());
        fds.push_back({pidfd.get(), POLLIN, 0});
      }

      const int ready = poll(fds.data(), fds.size(), timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        if (!io_err) io_err = Errorf("poll: {}", fs::ErrnoText(errno));
        ClosePipes();
        Kill(SIGKILL, false);
        TryReap(true);
        return false;
      }
      if (stdin_at >= 0 && fds[stdin_at].revents != 0) WriteStdin();
      for (std::size_t i = 0; i < streams.size(); ++i) {
        if (stream_at[i] >= 0 && fds[stream_at[i]].revents != 0) ReadStream(streams[i]);
      }
      if (!reaped_now && (pid_at < 0 || fds[pid_at].revents != 0)) TryReap(false);
    }
  }
};

Process::Process() = default;
Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}
Process::Process(Process&& other) noexcept = default;

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Process dying(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Process::~Process() {
  if (!state_ || state_->waited) return;
  state_->cancel.Stop();
  state_->Kill(SIGKILL, false);
  state_->TryReap(true);
}

pid_t Process::pid() const { return state_ ? state_->pid : -1; }

void Process::Release() {
  if (!state_) return;
  state_->cancel.Stop();
  state_->waited = true;  // the destructor neither kills nor reaps it
  state_.reset();
}

void Process::Signal(int signal) {
  if (state_) state_->Kill(signal, false);
}

void Process::SignalGroup(int signal) {
  if (state_) state_->Kill(signal, false, true);
}

Result<Process> Process::Start(const Context& ctx, const Command& cmd) {
  if (Error err = ctx.Err()) return std::unexpected(err);
  if (cmd.path.empty()) return std::unexpected(NewError("exec: no command"));

  const std::string& arg0 = cmd.arg0.empty() ? cmd.path : cmd.arg0;
  bool nul = HasNul(cmd.path) || HasNul(arg0);
  for (const std::string& a : cmd.args) nul = nul || HasNul(a);
  if (nul) return std::unexpected(fs::MakePathError("fork/exec", cmd.path, EINVAL));

  auto env = DedupEnv(cmd.env);
  if (!env) return std::unexpected(env.error());

  if (!cmd.dir.empty()) {
    struct stat st;
    if (HasNul(cmd.dir)) return std::unexpected(fs::MakePathError("chdir", cmd.dir, EINVAL));
    if (stat(cmd.dir.c_str(), &st) != 0) {
      return std::unexpected(fs::MakePathError("chdir", cmd.dir, errno));
    }
  }
  if (cmd.stdout_to.kind_ == Output::Kind::kStdout) {
    return std::unexpected(NewError("exec: standard output cannot go to standard output"));
  }

  auto state = std::make_unique<State>();
  state->wait_delay = cmd.wait_delay;
  state->release_pipes_at_exit = cmd.release_pipes_at_exit;
  state->ctx = ctx;

  SpawnSetup setup;
  // Descriptors the child receives; they are closed here once it started.
  std::vector<UniqueFd> child_ends;
  auto spawn_error = [](const char* what, int rc) {
    return std::unexpected(Errorf("exec: {}: {}", what, fs::ErrnoText(rc)));
  };

  // Standard input.
  switch (cmd.stdin_from.kind_) {
    case Input::Kind::kBytes:
      if (!cmd.stdin_from.data_.empty()) {
        auto p = MakePipe(true);
        if (!p) return std::unexpected(p.error());
        posix_spawn_file_actions_adddup2(&setup.actions, p->child.get(), 0);
        child_ends.push_back(std::move(p->child));
        state->stdin_fd = std::move(p->ours);
        state->stdin_data = cmd.stdin_from.data_;
        break;
      }
      [[fallthrough]];
    case Input::Kind::kNull:
      posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
      break;
    case Input::Kind::kFd:
      if (cmd.stdin_from.fd_ == 0) {
        posix_spawn_file_actions_adddup2(&setup.actions, 0, 0);  // clears close-on-exec
      } else {
        auto copy = BorrowedCopy(cmd.stdin_from.fd_);
        if (!copy) return std::unexpected(copy.error());
        posix_spawn_file_actions_adddup2(&setup.actions, copy->get(), 0);
        child_ends.push_back(std::move(*copy));
      }
      break;
  }

  // Standard output and standard error. A pipe is shared when both go to
  // the same writer or capture text.
  auto same_pipe = [](const Output& a, const Output& b) {
    if (a.kind_ != b.kind_) return false;
    if (a.kind_ == Output::Kind::kWriter) return a.writer_ == b.writer_;
    if (a.kind_ == Output::Kind::kCapture) return a.into_ == b.into_;
    return false;
  };
  const bool share =
      cmd.stderr_to.kind_ == Output::Kind::kStdout || same_pipe(cmd.stdout_to, cmd.stderr_to);
  const Output* outs[2] = {&cmd.stdout_to, &cmd.stderr_to};
  for (int target = 1; target <= 2; ++target) {
    if (target == 2 && share) {
      posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
      break;
    }
    const Output& out = *outs[target - 1];
    switch (out.kind_) {
      case Output::Kind::kDiscard:
      case Output::Kind::kStdout:
        posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", O_WRONLY, 0);
        break;
      case Output::Kind::kInherit:
        break;
      case Output::Kind::kFd:
        if (out.fd_ == target) {
          posix_spawn_file_actions_adddup2(&setup.actions, target, target);
        } else {
          auto copy = BorrowedCopy(out.fd_);
          if (!copy) return std::unexpected(copy.error());
          posix_spawn_file_actions_adddup2(&setup.actions, copy->get(), target);
          child_ends.push_back(std::move(*copy));
        }
        break;
      case Output::Kind::kCapture:
      case Output::Kind::kWriter:
      case Output::Kind::kCall: {
        auto p = MakePipe(false);
        if (!p) return std::unexpected(p.error());
        posix_spawn_file_actions_adddup2(&setup.actions, p->child.get(), target);
        child_ends.push_back(std::move(p->child));
        state->streams.push_back(
            State::Stream{.fd = std::move(p->ours),
                          .sink = out,
                          .total = 0,
                          .name = target == 1 ? "standard output" : "standard error"});
        break;
      }
    }
  }

  // Nothing else of ours reaches the program.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3); rc != 0) {
    return spawn_error("closefrom", rc);
  }
  if (!cmd.dir.empty()) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&setup.actions, cmd.dir.c_str()); rc != 0) {
      return spawn_error("chdir", rc);
    }
  }
  // Default dispositions and an empty mask, whatever this process ignores
  // or blocks (SIGPIPE in particular).
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (cmd.new_session) {
    flags |= POSIX_SPAWN_SETSID;  // a session leader leads its own group too
  } else if (cmd.process_group) {
    posix_spawnattr_setpgroup(&setup.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&setup.attr, flags);

  std::vector<char*> argv;
  argv.reserve(cmd.args.size() + 2);
  argv.push_back(const_cast<char*>(arg0.c_str()));
  for (const std::string& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env->size() + 1);
  for (const std::string& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  if (int rc = posix_spawn(&pid, cmd.path.c_str(), &setup.actions, &setup.attr, argv.data(),
                           envp.data());
      rc != 0) {
    return std::unexpected(fs::MakePathError("fork/exec", cmd.path, rc));
  }
  child_ends.clear();
  state->pid = pid;
  // The child is ours and unreaped, so its pid names it until we wait.
  // (A process descriptor is always close-on-exec.)
  if (const int pfd = pidfd_open(pid, 0); pfd >= 0) state->pidfd = UniqueFd(pfd);
  State* st = state.get();
  state->cancel = ctx.OnCancel([st] { st->Kill(SIGKILL, true); });
  return Process(std::move(state));
}

Error Process::Wait() {
  if (!state_) return NewError("exec: not started");
  State& st = *state_;
  if (st.waited) return NewError("exec: Wait was already called");
  st.waited = true;

  const bool io_cut = st.Pump();
  st.cancel.Stop();
  st.ClosePipes();

  if (st.sink_err) return st.sink_err;
  bool killed;
  int status;
  Error wait_err;
  {
    MutexLock lock(st.mu);
    killed = st.killed;
    status = st.status;
    wait_err = st.wait_err;
  }
  if (wait_err) return wait_err;
  const std::optional<ExitError> failure = FailureOf(status);
  if (!failure && killed) return st.ctx.Err();
  if (failure) return WithPayload(StatusText(*failure), *failure);
  if (io_cut) return ErrWaitDelay;
  return st.io_err;
}

Error Run(const Context& ctx, const Command& cmd) {
  auto process = Process::Start(ctx, cmd);
  if (!process) return process.error();
  return process->Wait();
}

Result<std::string> CaptureOutput(const Context& ctx, Command cmd) {
  std::string out;
  cmd.stdout_to = Output::Capture(&out);
  if (Error err = Run(ctx, cmd)) return std::unexpected(err);
  return out;
}

Error CombinedOutput(const Context& ctx, Command cmd, std::string* out) {
  cmd.stdout_to = Output::Capture(out);
  cmd.stderr_to = Output::Stdout();
  return Run(ctx, cmd);
}

std::vector<std::string> Environ() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::optional<std::string> Getenv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

namespace {
template <class Names>
std::vector<std::string> CopyFromParent(const Names& names) {
  std::vector<std::string> env;
  for (const auto& name : names) {
    if (auto value = Getenv(name)) env.push_back(fmt::format("{}={}", name, *value));
  }
  return env;
}
}  // namespace

std::vector<std::string> FromParent(std::initializer_list<std::string_view> names) {
  return CopyFromParent(names);
}

std::vector<std::string> FromParent(const std::vector<std::string>& names) {
  return CopyFromParent(names);
}

Result<std::string> LookPath(std::string_view name, std::string_view path_list) {
  if (name.find('/') != std::string_view::npos) {
    if (Error err = FindExecutable(std::string(name))) {
      return std::unexpected(Errorf("exec: {}: {}", Quote(name), err));
    }
    return std::string(name);
  }
  if (!name.empty()) {
    std::size_t start = 0;
    while (start <= path_list.size()) {
      std::size_t end = path_list.find(':', start);
      if (end == std::string_view::npos) end = path_list.size();
      const std::string_view dir = path_list.substr(start, end - start);
      start = end + 1;
      // Empty and relative entries would search the current directory.
      if (!path::IsAbs(dir)) continue;
      std::string candidate = path::Join({dir, name});
      if (!FindExecutable(candidate)) return candidate;
    }
  }
  return std::unexpected(Errorf("exec: {}: {}", Quote(name), ErrNotFound));
}

Result<std::string> LookPath(std::string_view name) {
  return LookPath(name, Getenv("PATH").value_or(""));
}

}  // namespace qob::base::exec
