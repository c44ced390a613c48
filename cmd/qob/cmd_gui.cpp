// qob gui: finds and starts the desktop UI program qob-gui with the
// argument protocol it shares with qob.

#include <sys/stat.h>
#include <unistd.h>

#include "cmd/qob/commands.hpp"
#include "cmd/qob/globals.hpp"
#include "cmd/qob/gui.hpp"
#include "cmd/qob/helpers.hpp"
#include "core/base/exec.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "core/base/selfpath.hpp"
#include "core/base/strings.hpp"
#include "core/base/unicode.hpp"
#include "internal/cliutil/coded.hpp"

namespace qob::cmd::qob {
namespace {

// Checks the theme and the registry path, finds the qob-gui program and runs it in the foreground.
// CmdGUI reads the command line and resolves the path; runGUI does the checks, builds the child's
// arguments and waits for it to end. The search looks beside the running qob first and on PATH
// after that. The path of the running qob serves twice, for that search and as the --qob argument
// of the child, and a failing exit status of the child becomes that of qob.
constexpr std::string_view kGUIUsage =
    "usage: qob gui [--theme name] [registry[/repository-prefix]]";

// The desktop themes: three of the window's own, then the terminal UI's.
const std::vector<std::string>& guiThemes() {
  // Built once, on first use. The help text, the check and the error message all read this list,
  // so they cannot disagree about the themes.
  static const std::vector<std::string> kThemes = {"system", "light",  "dark",
                                                   "slate",  "dialog", "midnight"};
  return kThemes;
}

std::string joinThemes() { return base::Join(guiThemes(), ", "); }

bool validGUITheme(const std::string& theme) {
  // An empty theme is valid and means that none was asked for; runGUI then passes no --theme and
  // the window decides.
  return theme.empty() ||
         std::find(guiThemes().begin(), guiThemes().end(), theme) != guiThemes().end();
}

// The path of the running qob as it was started, made absolute against the
// working directory, links not resolved.
base::Result<std::string> selfPath() {
  base::Result<std::string> dir = AbsPath(".");
  if (!dir) return std::unexpected(dir.error());
  return base::SelfPath(Globals().program_arg0, *dir);
}

std::string exeSuffix(const std::string& self) {
  // The comparison ignores case, so a program started as QOB.EXE also looks for qob-gui.exe.
  return base::EqualFold(base::path::Ext(base::path::Base(self)), ".exe") ? ".exe" : "";
}

}  // namespace

base::Result<std::string> findGUIBinary() {
  // An unknown own path is not an error here: the search beside qob is skipped and PATH is still
  // tried.
  base::Result<std::string> self = selfPath();
  const std::string name = "qob-gui" + (self ? exeSuffix(*self) : "");
  if (self) {
    char resolved[PATH_MAX];
    // Links are resolved so that a qob reached through a link finds the qob-gui next to the real
    // file. If realpath fails, the path is used as it was started.
    std::string real = realpath(self->c_str(), resolved) ? std::string(resolved) : *self;
    std::string candidate = base::path::Join({base::path::Dir(real), name});
    struct stat st {};
    // A directory with the right name does not count, and the search goes on with PATH.
    if (stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return candidate;
  }
  if (base::Result<std::string> found = base::exec::LookPath("qob-gui")) return found;
  return std::unexpected(cliutil::NotFoundf(
      "{} not found next to qob or on $PATH; build it with \"make gui\" (see \"qob manual gui\"), "
      "or use \"qob tui\"",
      "qob-gui"));
}

// Starts the window on the given view and returns when it has ended. Theme and path are checked
// first, so a wrong argument is reported even where qob-gui is not installed.
base::Error runGUI(const base::Context& ctx, const std::string& view, const std::string& path,
                   const std::string& theme) {
  if (!validGUITheme(theme)) {
    return cliutil::Codedf(cliutil::Kind::kUsage, "unknown theme {} (want one of: {})",
                           base::Quote(theme), joinThemes());
  }
  // An argument that begins with "-" would be read by qob-gui as an option.
  if (path.starts_with("-")) {
    return cliutil::Codedf(cliutil::Kind::kUsage, "registry path {} must not begin with \"-\"",
                           base::Quote(path));
  }
  base::Result<std::string> program = findGUIBinary();
  if (!program) return program.error();
  // Unlike in the search, a failure ends the command here, because the child has to be given this
  // path.
  base::Result<std::string> self = selfPath();
  if (!self) return self.error();
  base::exec::Command cmd{.path = *program, .args = {"--qob", *self, "--view", view}};
  // Each global argument is joined to its option with "=", so that one beginning with "-" still
  // reads as a value: --system becomes --qob-arg=--system.
  for (const std::string& a : Globals().args) cmd.args.push_back("--qob-arg=" + a);
  if (!theme.empty()) cmd.args.insert(cmd.args.end(), {"--theme", theme});
  if (!path.empty()) cmd.args.push_back(path);
  cmd.env = base::exec::Environ();
  cmd.stdin_from = base::exec::Input::Fd(0);
  cmd.stdout_to = base::exec::Output::Inherit();
  cmd.stderr_to = base::exec::Output::Inherit();
  (void)Stdout().Flush();
  (void)Stderr().Flush();
  // The two flushes must come before this call: the child writes to the same stdout and stderr,
  // and text still held in qob's buffers would appear after the child's.
  base::Error err = base::exec::Run(ctx, cmd);
  if (!err) return {};
  if (const auto* exit = base::As<base::exec::ExitError>(err)) {
    // A negative code is not a usable exit status, so qob exits with 255 in that case while the
    // message keeps the original number.
    int status = exit->code;
    return cliutil::ExitStatus(status < 0 ? 255 : status,
                               base::Errorf("{} exited with status {}", "qob-gui", status));
  }
  // Not an exit status of the child but a failure to run it, passed on as it is.
  return err;
}

base::Error CmdGUI(const base::Context& ctx, const Args& args) {
  base::flags::FlagSet fs("gui");
  std::string& theme = fs.String(
      "theme", "", "theme: " + joinThemes() + " (default: the window's last choice, else system)");
  if (base::Error err = ParseFlags(fs, args, kGUIUsage)) return err;
  if (fs.NArg() > 1) return UsageError(std::string(kGUIUsage));
  base::Result<std::string> path = ResolveRegistryPath(fs.NArg() == 1 ? fs.Args()[0] : "");
  if (!path) return path.error();
  return runGUI(ctx, "packages", *path, theme);
}

}  // namespace qob::cmd::qob
