// The command line of qob-installer and its headless runs.

#include "gui/cmd/qob-installer/cli.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <limits>
#include <map>
#include <optional>
#include <thread>

#include "core/base/flags.hpp"
#include "core/base/fs.hpp"
#include "core/base/path.hpp"
#include "gui/cmd/qob-installer/app.hpp"
#include "gui/cmd/qob-installer/errorwindow.hpp"
#include "gui/installer/engine.hpp"

namespace qob::gui::cmd {
namespace {

using installer::Engine;
using installer::Event;
using installer::Payload;

// The repeatable --option key=true|false.
class optionFlags : public base::flags::Value {
 public:
  explicit optionFlags(std::map<std::string, bool>* values) : values_(values) {}
  std::string String() const override { return ""; }
  base::Error Set(std::string_view text) override {
    size_t eq = text.find('=');
    std::string_view value = eq == std::string_view::npos ? "" : text.substr(eq + 1);
    if (eq == std::string_view::npos || (value != "true" && value != "false")) {
      return base::NewError("want key=true or key=false");
    }
    (*values_)[std::string(text.substr(0, eq))] = value == "true";
    return {};
  }

 private:
  std::map<std::string, bool>* values_;  // the choices so far
};

// --skip: a version, never empty (an empty one would open the window).
class versionFlag : public base::flags::Value {
 public:
  explicit versionFlag(std::string* value) : value_(value) {}
  std::string String() const override { return *value_; }
  base::Error Set(std::string_view text) override {
    if (text.empty()) return base::NewError("want a version");
    *value_ = text;
    return {};
  }

 private:
  std::string* value_;
};

// Stops a run on SIGINT, SIGTERM, SIGHUP and SIGQUIT (Ctrl+C, kill, a
// closed terminal, Ctrl+\) as closing the window stops a job: the first
// signal cancels the run's context, which ends the running child's process
// group (SIGTERM, then SIGKILL after the engine's grace), so that no qob
// goes on installing behind the user's back; a second signal cancels
// killNow, which cuts that grace. SIGQUIT counts as SIGTERM. SIGPIPE is
// ignored meanwhile: a reader of the progress lines that goes away does
// not stop the operation. Once the operation has returned, EndBySignal
// ends the program by the signal caught, with its usual exit status.
//
// Made on the main thread before any child starts; one at a time.
class SignalStop {
 public:
  SignalStop() {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
    std::tie(kill_now_, cancel_kill_now_) = base::WithCancel(base::Background());
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;  // then signals keep their default action
    read_fd_ = base::fs::UniqueFd(fds[0]);
    write_fd_.store(fds[1]);
    watcher_ = std::thread([this] {
      while (true) {
        unsigned char sig = 0;
        while (read(read_fd_.get(), &sig, 1) < 0 && errno == EINTR) {
        }
        if (sig == 0) return;  // the destructor's stop byte, or the pipe closed
        int expected = 0;
        if (caught_.compare_exchange_strong(expected, sig == SIGQUIT ? SIGTERM : sig)) {
          cancel_();
        } else {
          cancel_kill_now_();
        }
      }
    });
    for (size_t i = 0; i < kSignals.size(); ++i) {
      struct sigaction sa {};
      sa.sa_handler = kSignals[i] == SIGPIPE ? SIG_IGN : OnSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      sigaction(kSignals[i], &sa, &old_[i]);
    }
  }
  ~SignalStop() {
    for (size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &old_[i], nullptr);
    const int fd = write_fd_.exchange(-1);
    if (fd < 0) return;
    const unsigned char stop = 0;
    (void)!write(fd, &stop, 1);
    watcher_.join();
    close(fd);
  }
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

  // The run's context: cancelled by the first of the signals.
  const base::Context& ctx() const { return ctx_; }
  // Cancelled by the second.
  const base::Context& killNow() const { return kill_now_; }

  // When a signal was caught, ends the process by it (its default action
  // restored first); otherwise returns.
  void EndBySignal() {
    const int sig = caught_.load();
    if (sig == 0) return;
    signal(sig, SIG_DFL);
    raise(sig);
  }

 private:
  static constexpr std::array<int, 5> kSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
  // Hands the signal to the watcher; only async-signal-safe calls.
  static void OnSignal(int sig) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(sig);
    if (const int fd = write_fd_.load(); fd >= 0) (void)!write(fd, &byte, 1);
    errno = saved;
  }

  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Context kill_now_;
  base::CancelFunc cancel_kill_now_;
  base::fs::UniqueFd read_fd_;                           // the watcher's end of the pipe
  static inline std::atomic<int> write_fd_{-1};          // the handler's end
  std::atomic<int> caught_{0};                           // the signal caught, 0 for none
  std::array<struct sigaction, kSignals.size()> old_{};  // the dispositions before
  std::thread watcher_;
};

struct Flags {
  bool update = false, uninstall = false, check = false, json = false, headless = false,
       start = false, debug = false;
  std::string skip, recipe, qob, screenshot, page;
  int64_t wait = 0;
  std::map<std::string, bool> options;
};

base::Error ParseFlags(const std::vector<std::string>& args, base::Writer& err, Flags* f) {
  base::flags::FlagSet fs("qob-installer");
  fs.SetOutput(err);
  fs.BoolVar(f->update, "update", false, "update the installed product (the updater)");
  fs.BoolVar(f->uninstall, "uninstall", false, "remove the product");
  fs.BoolVar(f->check, "check", false, "report whether an update exists and exit (with --json)");
  fs.BoolVar(f->json, "json", false, "with --check: JSON output");
  versionFlag skip(&f->skip);
  fs.Var(skip, "skip", "do not offer this version again and exit");
  fs.IntVar(f->wait, "wait", 0,
            "with --update: wait until the process with this ID exited (the program asking for "
            "the update)");
  fs.BoolVar(f->headless, "headless", false,
             "no window: install (or --update, --uninstall) right away, progress as JSON lines "
             "on stdout");
  fs.BoolVar(f->start, "start", false, "with --headless: start the program afterwards");
  optionFlags options(&f->options);
  fs.Var(options, "option",
         "with --headless: an option of the recipe, key=true|false (repeatable)");
  fs.StringVar(f->recipe, "recipe", "",
               "development: the recipe (JSON) instead of the executable's payload");
  fs.StringVar(f->qob, "qob", "", "development: the qob binary to copy instead of the payload's");
  fs.StringVar(f->screenshot, "screenshot", "", "render the window into this PNG and exit");
  fs.StringVar(f->page, "page", "",
               "development, with --screenshot: the page to show (welcome, license, options, "
               "uninstall, installed)");
  fs.BoolVar(f->debug, "debug", false, "WebView developer tools");
  base::Error e = fs.Parse(args);
  (void)err.Flush();  // the parser's message is best effort; its error is what counts
  // A value beyond a process id would wrap to another process's.
  if (!e && (f->wait < 0 || f->wait > std::numeric_limits<pid_t>::max())) {
    e = base::Errorf("--wait {} is not a process id", f->wait);
  }
  return e;
}

base::Error runHeadless(const base::Context& ctx, const Engine& engine, const std::string& mode,
                        const Flags& f, const Payload& payload, base::Writer& out) {
  base::Error write_err;
  installer::Report report = [&](const Event& e) {
    // A reader that went away does not stop the operation.
    if (!write_err) write_err = out.Write(installer::EventJSON(e) + "\n");
    if (!write_err) write_err = out.Flush();
  };
  base::Result<std::string> exe = installer::ExecutablePath();
  const std::string self = exe ? *exe : "";
  base::Error err;
  if (mode == "install") {
    base::Result<std::string> qob = payload.Qob();
    if (!qob) return qob.error();
    base::Result<installer::Settings> s =
        engine.Install(ctx, {.Options = f.options, .Installer = self, .Qob = *qob}, report);
    if (!s) err = s.error();
  } else if (mode == "update") {
    base::Result<installer::Settings> s =
        engine.Update(ctx, static_cast<pid_t>(f.wait), report,
                      {.Installer = self, .ReadQob = [&payload] { return payload.Qob(); }});
    if (!s) err = s.error();
  } else {
    err = engine.Uninstall(ctx, report, [&payload] { return payload.Qob(); });
  }
  if (err) return err;
  if (f.start && mode != "uninstall") return engine.Start(ctx);
  return {};
}

base::Error runWindow(const base::Context& ctx, Engine engine, const std::string& mode,
                      const Flags& f, Payload payload) {
  App app(ctx);
  app.eng = std::move(engine);
  app.payload = std::move(payload);
  app.mode = mode;
  app.waitPID = static_cast<pid_t>(f.wait);
  app.page = f.page;
  app.screenshot = f.screenshot;
  base::Result<std::string> exe = installer::ExecutablePath();
  app.exe = exe ? *exe : "";
  return cmd::runWindow(app, f.debug);
}

}  // namespace

base::Result<Payload> loadPayload(const std::string& recipe, const std::string& qob,
                                  installer::Parts parts) {
  if (recipe.empty()) return installer::ReadOwnPayload(parts);
  base::Result<std::string> text = base::fs::ReadFile(recipe);
  if (!text) return std::unexpected(text.error());
  Payload p;
  if (base::Error err = installer::DecodeRecipe(*text, &p.Recipe)) {
    return std::unexpected(base::Errorf("recipe: {}", err));
  }
  std::string license = base::path::Join({base::path::Dir(recipe), "license.txt"});
  if (installer::isRegular(license)) p.License = base::fs::ReadFile(license).value_or("");
  if (!qob.empty()) p.ReadQob = [qob] { return base::fs::ReadFile(qob); };
  if (base::Error err = p.Recipe.Validate()) return std::unexpected(err);
  return p;
}

base::Error run(const std::vector<std::string>& args, base::Writer& out, base::Writer& err) {
  Flags f;
  if (base::Error e = ParseFlags(args, err, &f)) return e;
  const bool windowed = !f.check && f.skip.empty() && !f.headless;
  // A run that would open the window shows an error of its start in one.
  auto startFailed = [&](const base::Error& e) {
    if (windowed && HaveDisplay()) (void)ShowErrorWindow(e, f.screenshot);
    return e;
  };
  base::Result<Payload> payload = loadPayload(
      f.recipe, f.qob, windowed ? installer::Parts::Window : installer::Parts::RecipeOnly);
  if (!payload) return startFailed(payload.error());
  base::Result<Engine> engine = installer::NewEngine(payload->Recipe);
  if (!engine) return startFailed(engine.error());
  // Every branch that runs children stops them on a signal; --skip runs
  // none.
  std::optional<SignalStop> stop;
  if (f.skip.empty()) stop.emplace();
  const base::Context ctx = stop ? stop->ctx() : base::Background();
  if (stop) engine->KillNow = stop->killNow();
  // An operation that was stopped ends the program by the signal; one
  // that finished all the same reports as usual.
  auto finish = [&](base::Error e) {
    if (stop && e) stop->EndBySignal();
    return e;
  };

  if (f.check) {
    base::Result<installer::Status> status = engine->Check(ctx);
    if (!status) return finish(status.error());
    std::string text;
    if (f.json) {
      text = installer::StatusJSON(*status) + "\n";
    } else if (status->Update) {
      text = fmt::format("{} {} is available (installed: {})\n", engine->Recipe.Product,
                         status->Latest, status->Installed);
    } else {
      text = fmt::format("{} {} is up to date\n", engine->Recipe.Product, status->Installed);
    }
    if (base::Error e = out.Write(text)) return e;
    return out.Flush();
  }
  if (!f.skip.empty()) return engine->Skip(ctx, f.skip);

  const std::string mode = f.update ? "update" : f.uninstall ? "uninstall" : "install";
  if (f.headless) return finish(runHeadless(ctx, *engine, mode, f, *payload, out));
  if (!HaveDisplay()) {
    return base::NewError("no display to open the window on (--headless runs without a window)");
  }
  base::Error window_err = runWindow(ctx, std::move(*engine), mode, f, std::move(*payload));
  // The window quit on a signal as its close does; then the program ends
  // by that signal.
  if (stop) stop->EndBySignal();
  return window_err;
}

}  // namespace qob::gui::cmd
