#include "internal/tui/term/program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>

#include "core/base/fs.hpp"
#include "core/base/mutex.hpp"
#include "core/tui/ansi.hpp"
#include "core/tui/sanitize.hpp"

namespace qob::tui::term {
namespace {

struct QuitMsg {};
struct BatchMsg {
  std::vector<Cmd> cmds;
};
struct ExecMsg {
  std::function<Msg(const base::Context&)> fn;
};
struct TerminateMsg {};
struct SuspendMsg {};
struct ContinuedMsg {};
struct ContextDoneMsg {};

// The framework's own commands. They only name what the loop is to do, so
// the loop carries them out at once instead of queueing them behind the
// background work on the workers.
struct QuitCmd {
  Msg operator()() const { return QuitMsg{}; }
};
struct SuspendCmd {
  Msg operator()() const { return SuspendMsg{}; }
};
struct BatchCmd {
  std::vector<Cmd> cmds;
  Msg operator()() const { return BatchMsg{cmds}; }
};
struct ExecCmd {
  std::function<Msg(const base::Context&)> fn;
  Msg operator()() const { return ExecMsg{fn}; }
};
// Runs like its command, on the secondary workers.
struct SecondaryCmd {
  Cmd cmd;
  Msg operator()() const { return cmd(); }
};

bool IsLoopCmd(const Cmd& cmd) {
  return cmd.target<QuitCmd>() || cmd.target<SuspendCmd>() || cmd.target<BatchCmd>() ||
         cmd.target<ExecCmd>();
}

// The messages for the loop, from the input thread, the workers and the
// context's cancellation. Thread-safe.
class MsgQueue {
 public:
  void Push(Msg msg) {
    {
      base::MutexLock lock(mu_);
      msgs_.push_back(std::move(msg));
    }
    cv_.NotifyOne();
  }
  // msg goes before every message waiting.
  void PushFront(Msg msg) {
    {
      base::MutexLock lock(mu_);
      msgs_.push_front(std::move(msg));
    }
    cv_.NotifyOne();
  }
  Msg Pop() {
    base::MutexLock lock(mu_);
    while (msgs_.empty()) cv_.Wait(mu_);
    Msg msg = std::move(msgs_.front());
    msgs_.pop_front();
    return msg;
  }
  bool Empty() {
    base::MutexLock lock(mu_);
    return msgs_.empty();
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<Msg> msgs_ QOB_GUARDED_BY(mu_);  // oldest first
};

// A fixed number of threads running commands; each answer goes to the queue.
class WorkerPool {
 public:
  WorkerPool(int threads, MsgQueue& queue) : queue_(queue) {
    // At least one thread, or the pool's commands would never run.
    for (int i = 0; i < std::max(threads, 1); ++i) threads_.emplace_back([this] { Work(); });
  }
  ~WorkerPool() { Shutdown(); }

  void Submit(Cmd cmd) {
    {
      base::MutexLock lock(mu_);
      tasks_.push_back(std::move(cmd));
    }
    cv_.NotifyOne();
  }
  // Drops the commands not yet started and joins the threads.
  void Shutdown() {
    {
      base::MutexLock lock(mu_);
      stop_ = true;
      tasks_.clear();
    }
    cv_.NotifyAll();
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void Work() {
    while (true) {
      Cmd cmd;
      {
        base::MutexLock lock(mu_);
        while (!stop_ && tasks_.empty()) cv_.Wait(mu_);
        if (stop_) return;
        cmd = std::move(tasks_.front());
        tasks_.pop_front();
      }
      Msg msg = cmd();
      if (msg.has_value()) queue_.Push(std::move(msg));
    }
  }

  MsgQueue& queue_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<Cmd> tasks_ QOB_GUARDED_BY(mu_);  // waiting to start
  bool stop_ QOB_GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

// The write end of the signal pipe, for the handler (async-signal-safe).
std::atomic<int> g_signal_fd{-1};

extern "C" void OnSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  int fd = g_signal_fd.load();
  if (fd >= 0) (void)!::write(fd, &b, 1);
  errno = saved;
}

// The handlers of SIGWINCH, SIGTERM, SIGHUP and SIGINT while the program
// runs, writing the signal number into a pipe.
class SignalPipe {
 public:
  base::Error Open() {
    // Non-blocking: with the pipe full, the handler drops a signal rather than hang.
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
      return base::Errorf("terminal: signal pipe: {}", std::strerror(errno));
    }
    g_signal_fd.store(fds_[1]);
    struct sigaction sa = Handler();
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &sa, &old_[i]);
    installed_ = true;
    return {};
  }
  ~SignalPipe() {
    if (installed_) {
      for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &old_[i], nullptr);
    }
    g_signal_fd.store(-1);
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  int read_fd() const { return fds_[0]; }
  // Gives sig back to its action from before Run.
  void RestoreOne(int sig) {
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      if (kSignals[i] == sig) ::sigaction(sig, &old_[i], nullptr);
    }
  }
  // Stops the process as SIGTSTP would have before Run (a shell's job
  // stops; where it was ignored nothing happens) and returns once the
  // process is continued.
  void StopProcess() {
    RestoreOne(SIGTSTP);
    ::raise(SIGTSTP);
    struct sigaction sa = Handler();
    ::sigaction(SIGTSTP, &sa, nullptr);
  }

 private:
  static struct sigaction Handler() {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    // Restarted, so that no thread's call fails with EINTR when a signal arrives.
    sa.sa_flags = SA_RESTART;
    return sa;
  }
  static constexpr std::array<int, 6> kSignals = {SIGWINCH, SIGTERM, SIGHUP,
                                                  SIGINT,   SIGTSTP, SIGCONT};
  int fds_[2] = {-1, -1};
  std::array<struct sigaction, kSignals.size()> old_{};
  bool installed_ = false;
};

// The terminal's modes and screens.
class Terminal {
 public:
  Terminal(int in, int out) : in_(in), out_(out) {}

  base::Error Save() {
    if (::isatty(in_) && ::tcgetattr(in_, &saved_) == 0) has_saved_ = true;
    return {};
  }
  // Raw mode, alternate screen, hidden cursor, bracketed paste.
  void Enter() {
    if (has_saved_) {
      termios raw = saved_;
      raw.c_iflag &=
          ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
      raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
      raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
      raw.c_cflag |= CS8;
      raw.c_cc[VMIN] = 1;
      raw.c_cc[VTIME] = 0;
      ::tcsetattr(in_, TCSAFLUSH, &raw);
    }
    Write("\x1b[?1049h\x1b[?25l\x1b[?2004h\x1b[2J\x1b[H");
  }
  // The saved modes, the primary screen and a visible cursor.
  void Leave() {
    Write("\x1b[?2004l\x1b[0m\x1b[?25h\x1b[?1049l");
    if (has_saved_) ::tcsetattr(in_, TCSAFLUSH, &saved_);
  }
  WindowSizeMsg Size() const {
    winsize ws{};
    if (::ioctl(out_, TIOCGWINSZ, &ws) != 0 && ::ioctl(in_, TIOCGWINSZ, &ws) != 0) return {80, 24};
    // A terminal that was never given a size reports 0 by 0.
    if (ws.ws_col == 0 || ws.ws_row == 0) return {80, 24};
    return {ws.ws_col, ws.ws_row};
  }
  void Write(std::string_view data) const { (void)base::fs::WriteAll(out_, data, "terminal"); }

 private:
  int in_, out_;
  termios saved_{};
  bool has_saved_ = false;
};

// Writes frames, only the lines that changed since the last one.
class Renderer {
 public:
  explicit Renderer(const Terminal& terminal) : terminal_(terminal) {}

  void Draw(const std::string& frame, WindowSizeMsg size) {
    std::vector<std::string> lines = core::tui::SplitLines(frame);
    // A line below the last row would scroll the screen.
    if (static_cast<int>(lines.size()) > size.Height)
      lines.resize(static_cast<std::size_t>(size.Height));
    std::string out;
    // After a resize what the screen shows is not known: it is cleared and drawn whole.
    if (!valid_ || size.Width != size_.Width || size.Height != size_.Height) {
      out += "\x1b[2J";
      last_.clear();
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i < last_.size() && last_[i] == lines[i]) continue;
      // Styles end with the line: the erase below would paint with its background.
      // Every line reaches the terminal through FrameLine: whatever a view
      // left uncleaned shows, and only the styles act.
      const std::string safe = core::tui::FrameLine(lines[i]);
      out += "\x1b[" + std::to_string(i + 1) + ";1H" + safe + "\x1b[0m";
      // A full-width line leaves the cursor on its last cell: erasing from
      // there would remove that cell.
      if (core::tui::StringWidth(safe) < size.Width) out += "\x1b[K";
    }
    for (std::size_t i = lines.size(); i < last_.size(); ++i) {
      out += "\x1b[" + std::to_string(i + 1) + ";1H\x1b[K";
    }
    if (!out.empty()) terminal_.Write(out);
    last_ = std::move(lines);
    size_ = size;
    valid_ = true;
  }
  // The next frame is drawn on a cleared screen.
  void Invalidate() { valid_ = false; }

 private:
  const Terminal& terminal_;
  std::vector<std::string> last_;  // the lines on the screen
  WindowSizeMsg size_{};
  bool valid_ = false;
};

// Reads keys and signals on a thread of its own and posts them; can be
// paused for a hand-over (it then leaves the input alone).
class InputReader {
 public:
  InputReader(int in, SignalPipe& signals, const Terminal& terminal, MsgQueue& queue,
              std::chrono::milliseconds esc_wait)
      : in_(in), signals_(signals), terminal_(terminal), queue_(queue), esc_wait_(esc_wait) {}

  base::Error Start() {
    // Non-blocking: Wake never waits, and Drain reads only what is there.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      return base::Errorf("terminal: wake pipe: {}", std::strerror(errno));
    }
    thread_ = std::thread([this] { Loop(); });
    return {};
  }
  ~InputReader() {
    {
      base::MutexLock lock(mu_);
      stop_ = true;
    }
    Wake();
    if (thread_.joinable()) thread_.join();
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Returns once the thread no longer reads the input; until Resume,
  // SIGINT calls interrupt (on this reader's thread).
  void Pause(base::CancelFunc interrupt) {
    base::MutexLock lock(mu_);
    pause_ = true;
    interrupt_ = std::move(interrupt);
    Wake();
    while (!paused_ && !stop_) cv_.Wait(mu_);
  }
  void Resume() {
    {
      base::MutexLock lock(mu_);
      pause_ = false;
      interrupt_ = nullptr;
    }
    Wake();
  }

 private:
  void Wake() {
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
  }

  void Loop() {
    KeyDecoder decoder;
    bool input_open = true;
    while (true) {
      bool paused;
      {
        base::MutexLock lock(mu_);
        if (stop_) return;
        paused_ = pause_;
        paused = paused_;
      }
      cv_.NotifyAll();
      // The input last, so that polling two leaves it out.
      pollfd fds[3] = {{signals_.read_fd(), POLLIN, 0}, {wake_[0], POLLIN, 0}, {in_, POLLIN, 0}};
      nfds_t n = paused || !input_open ? 2 : 3;
      int timeout = decoder.Pending() && !paused ? static_cast<int>(esc_wait_.count()) : -1;
      int ready = ::poll(fds, n, timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (ready == 0) {
        Post(decoder.Flush());
        continue;
      }
      if (fds[0].revents & POLLIN) HandleSignals(paused);
      if (fds[1].revents & POLLIN) Drain(wake_[0]);
      // A hang-up is reported unasked: unless the read sees it, poll would return at once forever.
      if (n == 3 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
        char buf[4096];
        ssize_t got = ::read(in_, buf, sizeof buf);
        if (got > 0) {
          Post(decoder.Feed(std::string_view(buf, static_cast<std::size_t>(got))));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          input_open = false;
        }
      }
    }
  }

  void HandleSignals(bool paused) {
    unsigned char sigs[64];
    ssize_t got = ::read(signals_.read_fd(), sigs, sizeof sigs);
    for (ssize_t i = 0; i < got; ++i) {
      int sig = sigs[i];
      if (sig == SIGWINCH) {
        // A hand-over's end takes the size again.
        if (!paused) queue_.Push(terminal_.Size());
      } else if (sig == SIGCONT) {
        // Stopped from outside (SIGSTOP) or by the suspension: the shell may
        // have set the terminal its own way meanwhile. A hand-over's end
        // takes the terminal again anyway.
        if (!paused) queue_.Push(ContinuedMsg{});
      } else if (sig == SIGTSTP) {
        // During a hand-over the terminal is the user's already.
        if (paused) {
          signals_.StopProcess();
        } else {
          queue_.Push(SuspendMsg{});
        }
      } else if (sig == SIGINT && paused) {
        // Ctrl+C in a hand-over is meant for its action, not for the UI.
        base::MutexLock lock(mu_);
        if (interrupt_) interrupt_();
      } else if (paused) {
        // The terminal is the user's during a hand-over: end as the
        // signal would have ended the process.
        signals_.RestoreOne(sig);
        ::raise(sig);
      } else {
        queue_.Push(TerminateMsg{});
      }
    }
  }

  static void Drain(int fd) {
    char buf[64];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  }

  void Post(std::vector<Key> keys) {
    for (Key& k : keys) queue_.Push(std::move(k));
  }

  int in_;
  SignalPipe& signals_;
  const Terminal& terminal_;
  MsgQueue& queue_;
  std::chrono::milliseconds esc_wait_;
  int wake_[2] = {-1, -1};
  base::Mutex mu_;
  base::CondVar cv_;
  bool pause_ QOB_GUARDED_BY(mu_) = false;   // asked to pause
  bool paused_ QOB_GUARDED_BY(mu_) = false;  // not reading the input
  bool stop_ QOB_GUARDED_BY(mu_) = false;
  base::CancelFunc interrupt_ QOB_GUARDED_BY(mu_);  // the hand-over's, while paused
  std::thread thread_;
};

}  // namespace

Cmd Quit() { return QuitCmd{}; }

Cmd Suspend() { return SuspendCmd{}; }

Cmd Batch(std::vector<Cmd> cmds) {
  std::erase_if(cmds, [](const Cmd& c) { return !c; });
  if (cmds.empty()) return nullptr;
  if (cmds.size() == 1) return cmds.front();
  return BatchCmd{std::move(cmds)};
}

Cmd Secondary(Cmd cmd) {
  if (!cmd) return nullptr;
  return SecondaryCmd{std::move(cmd)};
}

Cmd Exec(std::function<Msg(const base::Context&)> fn) { return ExecCmd{std::move(fn)}; }

Inline RunInline(const Cmd& cmd) {
  Inline out;
  if (!cmd) return out;
  Msg msg = cmd();
  if (std::any_cast<QuitMsg>(&msg)) {
    out.quit = true;
  } else if (std::any_cast<SuspendMsg>(&msg)) {
    out.suspend = true;
  } else if (auto* batch = std::any_cast<BatchMsg>(&msg)) {
    for (const Cmd& member : batch->cmds) {
      Inline sub = RunInline(member);
      out.msgs.insert(out.msgs.end(), sub.msgs.begin(), sub.msgs.end());
      out.quit = out.quit || sub.quit;
      out.suspend = out.suspend || sub.suspend;
      out.execs += sub.execs;
    }
  } else if (auto* exec = std::any_cast<ExecMsg>(&msg)) {
    ++out.execs;
    if (Msg done = exec->fn(base::Background()); done.has_value()) {
      out.msgs.push_back(std::move(done));
    }
  } else if (msg.has_value()) {
    out.msgs.push_back(std::move(msg));
  }
  return out;
}

base::Error Run(Model& model, const Options& options) {
  MsgQueue queue;
  Terminal terminal(options.input_fd, options.output_fd);
  if (base::Error err = terminal.Save()) return err;
  SignalPipe signals;
  if (base::Error err = signals.Open()) return err;
  terminal.Enter();
  Renderer renderer(terminal);
  base::Error result;
  {
    InputReader input(options.input_fd, signals, terminal, queue, options.esc_wait);
    if (base::Error err = input.Start()) {
      terminal.Leave();
      return err;
    }
    WorkerPool pool(options.workers, queue);
    WorkerPool secondary(options.secondary_workers, queue);
    base::Context::Registration done =
        options.ctx.OnCancel([&queue] { queue.Push(ContextDoneMsg{}); });
    // Background work goes to the workers of its pool. The framework's own
    // commands are the loop's: a batch's members are scheduled at once, and
    // a quit or a hand-over is the loop's next message, ahead of any answer
    // waiting.
    std::function<void(Cmd)> schedule = [&](Cmd cmd) {
      if (!cmd) return;
      if (const BatchCmd* batch = cmd.target<BatchCmd>()) {
        for (const Cmd& member : batch->cmds) schedule(member);
      } else if (IsLoopCmd(cmd)) {
        queue.PushFront(cmd());
      } else if (cmd.target<SecondaryCmd>()) {
        secondary.Submit(std::move(cmd));
      } else {
        pool.Submit(std::move(cmd));
      }
    };
    WindowSizeMsg size = terminal.Size();
    schedule(model.Init());
    queue.Push(size);
    while (true) {
      Msg msg = queue.Pop();
      if (std::any_cast<QuitMsg>(&msg)) break;
      if (std::any_cast<TerminateMsg>(&msg)) {
        result = ErrTerminated;
        break;
      }
      if (std::any_cast<ContextDoneMsg>(&msg)) {
        result = options.ctx.Err();
        break;
      }
      if (std::any_cast<SuspendMsg>(&msg)) {
        input.Pause({});
        terminal.Leave();
        signals.StopProcess();
        terminal.Enter();
        renderer.Invalidate();
        input.Resume();
        queue.Push(terminal.Size());  // resized while stopped, perhaps
      } else if (std::any_cast<ContinuedMsg>(&msg)) {
        // Left and entered again, so that the screen's saved state is the
        // one from before Run and the terminal's modes are ours.
        terminal.Leave();
        terminal.Enter();
        renderer.Invalidate();
        queue.Push(terminal.Size());
      } else if (auto* exec = std::any_cast<ExecMsg>(&msg)) {
        auto [handover, interrupt] = base::WithCancel(options.ctx);
        input.Pause(interrupt);
        terminal.Leave();
        Msg answer = exec->fn(handover);
        interrupt();
        terminal.Enter();
        renderer.Invalidate();
        input.Resume();
        // The terminal may have been resized while it was handed over.
        queue.Push(terminal.Size());
        if (answer.has_value()) schedule(model.Update(answer));
      } else {
        if (auto* ws = std::any_cast<WindowSizeMsg>(&msg)) size = *ws;
        schedule(model.Update(msg));
      }
      // Drawn once the queue is empty: a burst of messages makes one frame.
      if (queue.Empty()) renderer.Draw(model.View(), size);
    }
    done.Stop();
    if (options.stop_commands) options.stop_commands();
    pool.Shutdown();
    secondary.Shutdown();
  }
  terminal.Leave();
  return result;
}

}  // namespace qob::tui::term
