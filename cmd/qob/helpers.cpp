/*
 * Gives commands their shared plumbing: passwords and answers read from standard input, output
 * files and directories, flag parsing, and registry arguments turned into addresses. The resolvers
 * start in sourcesHome, which finds the data home and runs the bootstrap check before the source
 * functions are asked anything. Mistakes in what the user typed mostly become usage errors through
 * UsageError or ParseFlags, while failed system calls become path errors. Prompts read one byte at
 * a time, so that input after the newline stays for the next reader.
 */
#include "cmd/qob/helpers.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "core/base/root.hpp"
#include "core/base/unicode.hpp"
#include "core/tui/sanitize.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/cliutil/output.hpp"
#include "internal/pkgops/plan.hpp"
#include "internal/regaddr/regaddr.hpp"
#include "internal/source/source.hpp"
#include "internal/store/home.hpp"

#ifndef QOB_BOOTSTRAP_REGISTRY
#error "QOB_BOOTSTRAP_REGISTRY names the public registry of the bootstrap context"
#endif

namespace qob::cmd::qob {
namespace {

// One text for two kinds of error: ResolveRegistryArg returns it as a usage error,
// DefaultRegistryHost as a plain one.
constexpr std::string_view kNoDefaultContext =
    "no registry given and no default context configured (see \"qob registry use\")";

// The most bytes of a password read from standard input.
constexpr std::size_t kMaxPasswordBytes = 16384;

// The data home after the bootstrap check: what every resolver starts with.
base::Result<std::string> sourcesHome() {
  // More than a lookup: on first use this writes the bootstrap context and prints its notice. A
  // failure of either step ends the resolver before it reads any context.
  base::Result<std::string> home = store::Home();
  if (!home) return home;
  if (base::Error err = EnsureBootstrapRegistry(*home)) return std::unexpected(err);
  return home;
}

// Writes prompt on standard error once echo is off, so that nothing typed
// after the prompt shows (or is flushed by the mode change), and reads one
// line. The end of ctx ends the wait with its error: Ctrl+C in a hand-over
// of the terminal UI cancels ctx but wakes no blocked read.
base::Result<std::string> readLineWithoutEcho(const base::Context& ctx, std::string_view prompt) {
  // The pipe turns cancellation into something poll can wait for next to standard input: the
  // cancel callback writes one byte to it. Non-blocking mode keeps that callback from ever hanging
  // in the write, and close-on-exec keeps both ends out of child programs.
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    return std::unexpected(base::fs::MakePathError("pipe", "", errno));
  }
  // Declared before the registration and so destroyed after it: the callback holds only the
  // descriptor number, which must stay open for as long as the callback can run.
  base::fs::UniqueFd wake_read(wake[0]), wake_write(wake[1]);
  base::Context::Registration woken =
      ctx.OnCancel([fd = wake_write.get()] { (void)base::fs::WriteAll(fd, "x", "wake-up pipe"); });
  termios old_state{};
  // This fails when standard input is no terminal; the modes are then neither changed nor
  // restored.
  bool restore = ::tcgetattr(STDIN_FILENO, &old_state) == 0;
  if (restore) {
    termios quiet = old_state;
    // Only echo is cleared. The terminal otherwise keeps its mode, so in the usual line mode
    // editing keys work and the bytes arrive after Enter.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  PrintErr(prompt);
  std::string line;
  base::Error err;
  for (char c;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      err = base::fs::MakePathError("poll", "/dev/stdin", errno);
      break;
    }
    // Looked at before standard input, so cancellation wins when both are ready. It leaves the
    // loop with break, not return, because the echo still has to be restored below.
    if (fds[1].revents != 0) {
      err = ctx.Err();
      break;
    }
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = base::fs::MakePathError("read", "/dev/stdin", errno);
      break;
    }
    // End of input finishes the line as a newline does: "ab" followed by end of input gives "ab",
    // and end of input at once gives an empty line without an error.
    if (n == 0 || c == '\n') break;
    line.push_back(c);
  }
  // Every way out of the loop passes here, errors included; a return from inside the loop would
  // leave the user's shell without echo.
  if (restore) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old_state);
  if (err) return std::unexpected(err);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

base::Result<std::string> readPasswordFromTerminal(const base::Context& ctx) {
  base::Result<std::string> line = readLineWithoutEcho(ctx, "Password: ");
  // The user's Enter was not echoed, so the cursor still stands behind the prompt. Printed before
  // the error check, so that an error message starts on its own line too.
  PrintErr("\n");
  if (!line) return line;
  if (line->empty()) return std::unexpected(UsageError("password must not be empty"));
  return line;
}

}  // namespace

std::string OrDash(const std::string& text) { return text.empty() ? "-" : text; }

base::Result<std::string> AbsPath(const std::string& path) {
  if (base::path::IsAbs(path)) return base::path::Clean(path);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) {
    return std::unexpected(base::fs::MakePathError("getwd", ".", errno));
  }
  return base::path::Join({cwd, path});
}

// "out///" becomes "out". The size check keeps "/" from becoming empty, and an empty path stays
// empty.
std::string OutputPath(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

base::Error WriteFileIn(const base::fs::Root& dir, const std::string& rel, std::string_view content,
                        bool replace) {
  // With O_EXCL the test for an existing entry and the creation are one step, so a file that
  // appears in between is not overwritten.
  const int flags = O_WRONLY | O_CREAT | (replace ? O_TRUNC : O_EXCL);
  base::Result<base::fs::UniqueFd> fd = dir.OpenFile(rel, flags, 0644);
  if (!fd) return fd.error();
  const std::string path = dir.PathOf(rel);
  if (base::Error err = base::fs::WriteAll(fd->get(), content, path)) return err;
  // Closed explicitly because some write errors show only at close, and a destructor could not
  // return them.
  return fd->Close(path);
}

// "out/a.txt" is written as "a.txt" beneath "out". Missing parents are not made here;
// CreatedDirs::Make does that.
base::Error WriteFileAt(const std::string& path, std::string_view content, bool replace) {
  base::Result<base::fs::Root> dir = base::fs::Root::Open(base::path::Dir(path));
  if (!dir) return dir.error();
  return WriteFileIn(*dir, base::path::Base(path), content, replace);
}

// deepest_ is set only after a successful Make, together with root_, so a non-empty value means
// that root_ is open. The result of the removal is dropped, as a destructor has nobody to give it
// to.
CreatedDirs::~CreatedDirs() {
  if (!deepest_.empty()) root_.RemoveEmptyDirs(deepest_);
}

// For "out/a/b" where only "out" exists, the loop climbs to "out", outermost ends as "out/a", and
// "a/b" is made beneath "out". The object remembers one such step: a later call that creates
// directories replaces the record of the earlier one.
base::Error CreatedDirs::Make(const std::string& dir, mode_t mode) {
  // The nearest directory that is there becomes the root (its path is the
  // user's choice, followed once); the missing ones are made beneath it.
  std::string there = base::path::Clean(dir);
  std::string outermost;  // the outermost missing one
  for (; there != "/" && there != "."; there = base::path::Dir(there)) {
    struct stat st;
    if (::lstat(there.c_str(), &st) == 0) break;
    outermost = there;
  }
  // Nothing was missing, so nothing is recorded and the destructor will not remove a directory
  // that was there before.
  if (outermost.empty()) return {};
  struct stat st;
  // A file in the way fails as making the first missing one below it would.
  if (::stat(there.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return base::fs::MakePathError("mkdir", outermost, ENOTDIR);
  }
  base::Result<base::fs::Root> root = base::fs::Root::Open(there);
  if (!root) return root.error();
  // Cleaning first makes there an exact prefix, so the rest can be cut by length: "/srv/a/b" with
  // there "/srv" (4 characters) is cut at 5 and gives "a/b". With "/" the cut is at 1, since the
  // root already ends in the slash.
  const std::string clean = base::path::Clean(dir);
  // there is "/", "." (for a relative dir) or a parent of dir.
  const std::string rel = there == "." ? clean : clean.substr(there == "/" ? 1 : there.size() + 1);
  // Made by someone else meanwhile, one of them is taken for ours: it goes
  // again only while empty.
  if (base::Error err = root->MkdirAll(rel, mode)) return err;
  root_ = std::move(*root);
  deepest_ = rel;
  return {};
}

bool Confirmed(std::string_view question) {
  PrintOut(question);
  std::string line;
  char c = 0;
  while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') line += c;
  // " Yes " is accepted. An empty line, or end of input before anything was typed, gives an empty
  // answer and so means no.
  std::string answer = base::ToLower(base::TrimSpace(line));
  return answer == "y" || answer == "yes";
}

std::string StringList::String() const {
  std::string out;
  for (const std::string& v : values) out += (out.empty() ? "" : ",") + v;
  return out;
}

// The text is kept whole: a comma in it does not split it, although String joins with commas.
base::Error StringList::Set(std::string_view text) {
  values.emplace_back(text);
  return {};
}

// Both names write to the one string that fs.String returns, so the later of the two on the
// command line wins. The returned reference holds the user's value only after ParseFlags.
std::string& StringFlag(base::flags::FlagSet& fs, const std::string& long_name,
                        const std::string& short_name, const std::string& def,
                        const std::string& usage) {
  std::string& value = fs.String(long_name, def, usage);
  fs.StringVar(value, short_name, def, "shorthand for --" + long_name);
  return value;
}

namespace {

// A flag written after a positional argument, which the parser took for
// one: the options end at the first argument that is not one. After "--"
// every argument is meant as it is.
base::Error lateFlag(const std::vector<std::string>& args,
                     const std::vector<std::string>& positional) {
  if (positional.empty()) return {};
  // The positional arguments are the tail of args, so this is the index of the first one. For
  // {"-a", "--", "x", "-b"} it is 4 - 2 = 2, and args[1] is "--", so "-b" is accepted as a plain
  // argument.
  const std::size_t first = args.size() - positional.size();
  if (first > 0 && args[first - 1] == "--") return {};
  for (std::size_t i = 1; i < positional.size(); ++i) {
    const std::string& arg = positional[i];
    // A lone "-" passes as an ordinary argument. Anything longer that starts with a dash is
    // refused, a negative number such as "-5" too; it needs a "--" before the first argument.
    if (arg.size() > 1 && arg[0] == '-') {
      return base::NewError(
          fmt::format("flag {} after the argument {}: flags go before the arguments", arg,
                      base::Quote(positional[0])));
    }
  }
  return {};
}

}  // namespace

base::Error ParseFlags(base::flags::FlagSet& fs, const std::vector<std::string>& args,
                       std::string_view usage) {
  // The parser's own text names no positional argument: it is replaced.
  base::StringWriter parser_text;
  fs.SetOutput(parser_text);
  base::Error err = fs.Parse(args);
  if (!err) err = lateFlag(args, fs.Args());
  if (!err) return {};
  base::StringWriter listing;
  fs.SetOutput(listing);
  fs.PrintDefaults();
  // Help was asked for, so no error message is printed and ErrHelp goes back without the usage
  // code, which lets the caller tell it from a mistake.
  const bool help = base::Is(err, base::flags::ErrHelp);
  PrintErr(fmt::format("{}{}\n{}{}", help ? "" : err.message() + "\n", usage,
                       listing.str().empty() ? "" : "\n", listing.str()));
  return help ? err : cliutil::Coded(cliutil::Kind::kUsage, err);
}

// "tool@" and "tool" both give an empty version; only the at field tells them apart. "a@b@c" gives
// "a" and "b@c".
NameVersion SplitNameVersion(const std::string& arg) {
  std::size_t at = arg.find('@');
  if (at == std::string::npos) return {arg, "", false};
  return {arg.substr(0, at), arg.substr(at + 1), true};
}

base::Error UsageError(const std::string& text) {
  return cliutil::Coded(cliutil::Kind::kUsage, base::NewError(text));
}

base::Result<std::string> ReadStdin(std::size_t max) {
  std::string data;
  char buf[4096];
  while (data.size() < max) {
    // The request shrinks to what is left of max: with max 5000 the reads ask for at most 4096 and
    // then, if that came in full, 904 bytes. Short reads are normal on a pipe, so only a count of
    // 0 means the end.
    ssize_t n = ::read(STDIN_FILENO, buf, std::min(sizeof buf, max - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::fs::MakePathError("read", "/dev/stdin", errno));
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

base::Result<std::string> ReadPassword(const base::Context& ctx, bool password_stdin) {
  // An empty variable counts as unset. A set one wins even over --password-stdin, and standard
  // input is then not read at all.
  if (std::optional<std::string> env = base::exec::Getenv("ZORVIK_PASSWORD");
      env && !env->empty()) {
    return *env;
  }
  if (password_stdin) {
    base::Result<std::string> read = ReadStdin(kMaxPasswordBytes);
    if (!read) return read;
    // A reference into read, so the trimming changes the value returned below. Only line ends at
    // the very end go: "s \r\n" becomes "s ", with its space kept.
    std::string& data = *read;
    while (!data.empty() && (data.back() == '\n' || data.back() == '\r')) data.pop_back();
    if (data.empty()) return std::unexpected(UsageError("password must not be empty"));
    return read;
  }
  // Input from a pipe is not taken for a password unless --password-stdin says so; without a
  // terminal the command is refused instead.
  if (::isatty(STDIN_FILENO)) return readPasswordFromTerminal(ctx);
  return std::unexpected(UsageError(
      "use --password-stdin, set ZORVIK_PASSWORD, or run interactively from a terminal"));
}

std::string_view BootstrapRegistry() { return QOB_BOOTSTRAP_REGISTRY; }

base::Error EnsureBootstrapRegistry(const std::string& home) {
  base::Result<bool> exists = source::FileExists(home);
  if (!exists) return exists.error();
  // The file's existence decides, not its contents: an existing file that lists no context gets
  // none added.
  if (*exists) return {};
  std::string name(kBootstrapContext);
  if (base::Error err = source::Add(home, name, BootstrapRegistry(), "", true)) return err;
  // Said once, now: later, an unreachable public registry on a machine that
  // never meant to use it would be a riddle.
  PrintErr(fmt::format(
      "no registry configured yet; added {} ({}) as the current context (\"qob registry remove "
      "{}\" to undo)\n"
      "  {} is the public registry of qob's packages: short names such as acme/tool now mean "
      "{}/acme/tool, and \"qob update\" checks that it answers.\n"
      "  To use your own registry instead: \"qob registry add <name> <registry>\", then \"qob "
      "registry use <name>\" (and \"qob registry remove {}\"). This note is shown once.\n",
      base::Quote(name), BootstrapRegistry(), name, BootstrapRegistry(), BootstrapRegistry(),
      name));
  return {};
}

base::Result<std::string> ResolveReference(const std::string& ref) {
  base::Result<std::string> home = sourcesHome();
  if (!home) return home;
  return source::Resolve(*home, ref);
}

base::Result<std::string> ResolveRegistryPath(const std::string& path) {
  base::Result<std::string> home = sourcesHome();
  if (!home) return home;
  return source::ResolvePath(*home, path);
}

base::Result<std::string> ResolveRegistryArg(const std::string& arg) {
  base::Result<std::string> home = sourcesHome();
  if (!home) return home;
  if (!arg.empty()) {
    base::Result<std::vector<source::Source>> sources = source::List(*home);
    if (!sources) return std::unexpected(sources.error());
    for (const source::Source& s : *sources) {
      // Context names are compared exactly and come before hosts, so a context named like a host
      // hides that host. Only an argument that matches no name is normalised as an address.
      if (s.Name == arg) return s.Registry;
    }
    return regaddr::Normalize(arg);
  }
  base::Result<source::DefaultResult> def = source::Default(*home);
  if (!def) return std::unexpected(def.error());
  if (def->Found) return def->Source.Registry;
  return std::unexpected(UsageError(std::string(kNoDefaultContext)));
}

base::Result<std::string> DefaultRegistryHost() {
  base::Result<std::string> home = sourcesHome();
  if (!home) return home;
  base::Result<source::DefaultResult> def = source::Default(*home);
  if (!def) return std::unexpected(def.error());
  if (def->Found) return def->Source.Registry;
  return std::unexpected(base::NewError(std::string(kNoDefaultContext)));
}

base::Result<RegistryName> SplitRegistryName(const base::flags::FlagSet& fs,
                                             const std::string& usage) {
  const std::vector<std::string>& args = fs.Args();
  // The empty registry is the form that ResolveRegistryArg takes as the default context.
  if (args.size() == 1) return RegistryName{"", args[0]};
  if (args.size() == 2) return RegistryName{args[0], args[1]};
  return std::unexpected(UsageError(usage));
}

base::Error ClassifyOCIError(const base::Error& err) { return pkgops::ClassifyError(err); }

}  // namespace qob::cmd::qob
