/*
 * Carries out one "config" command: Run hands the arguments to Dispatch, which picks a sub-command
 * by the first word, and flushes both writers once the exit code is known. The file-mode functions
 * here parse their options first, then find their file through the search that Layers sets up and
 * Find narrows to the selected layer. Results go to out and failures to err. A helper that may end
 * the command early returns a code of 0 or more for that, and a negative one to go on. Nothing is
 * kept between calls; effectiveUserID is the one replaceable global.
 */
#include "core/configcmd/configcmd.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/base/fs.hpp"
#include "core/base/quote.hpp"
#include "core/configcmd/options.hpp"
#include "core/configcmd/settings_file.hpp"
#include "core/configcmd/show.hpp"

namespace qob::core::configcmd {

// Asked anew by each defaultCreatePath call that gets as far as choosing a directory, so a
// replacement takes effect with the next create.
std::function<unsigned()> effectiveUserID = [] { return static_cast<unsigned>(::geteuid()); };

namespace {

using internal::Print;

// Both the help text and the resolver in Layers take the name from here, so the help names the
// file that is searched for. With Name "qob" and an empty Filename it is "qob.yaml".
std::string filename(const Spec& program) {
  return program.Filename.empty() ? program.Name + ".yaml" : program.Filename;
}

// The options of the sub-commands, as their usage lines name them.
constexpr std::string_view kCreateOptions = "[--minimal|--full] [--force] [--output <file>]";
constexpr std::string_view kUpgradeOptions = "[--write]";

// Fills the template by position: {0} is the program name, {1} and {2} the help of path and show,
// {3} to {5} the option lists. create and upgrade hand the same constants to parseOptions, so a
// changed list shows in both places.
std::string usage(const Spec& program) {
  const std::string path_help =
      program.Layered
          ? "list every configuration layer, highest priority first"
          : "list the locations searched for " + filename(program) + ", highest priority first";
  // The template indents just the first line of this text by 11 blanks; a further line has to
  // bring its own, as the second one here does.
  const std::string show_help = program.ShowHelp.empty()
                                    ? "print the configuration with the file every value comes "
                                      "from;\n           secrets are redacted unless --show-secrets"
                                    : program.ShowHelp;
  return fmt::format(
      "usage: {0} config <subcommand> [--config <file>]\n"
      "\n"
      "  create {3}\n"
      "           write a commented starter configuration (minimal by default)\n"
      "  validate check the configuration file the program would use\n"
      "  upgrade {4}\n"
      "           show the options of \"create --full\" the file does not mention\n"
      "           yet, as commented blocks; --write adds them to the file\n"
      "  path     {1}\n"
      "  show {5}\n"
      "           {2}\n",
      program.Name, path_help, show_help, kCreateOptions, kUpgradeOptions, internal::kShowOptions);
}

// Compares whole words, case included. The help words are not in Subcommands, so Dispatch still
// answers them when None is set.
bool IsSubcommand(const std::string& word) {
  for (const std::string& s : Subcommands) {
    if (s == word) return true;
  }
  return false;
}

// The file for a sub-command: the selected layer's path, or an empty path
// when an optional program has none and no --config was given. Otherwise
// prints the failure and gives the exit code.
struct Found {
  std::string path;
  int code = -1;  // -1: the sub-command goes on
};
// A failure and an accepted absence both give an empty path, so callers have to test code before
// they look at path.
Found find(const Spec& program, const std::string& explicit_path, std::string_view word,
           base::Writer& err) {
  base::Result<config::Layer> layer = Find(program, explicit_path);
  if (layer) return {layer->Path};
  // The error is passed along because not every failure is acceptable: even for an Optional
  // program, a --config path that does not exist ends with code 1.
  if (internal::NoFileIsFine(program, explicit_path, layer.error())) return {""};
  Print(err, fmt::format("{} config {}: {}", program.Name, word, layer.error()));
  return {"", ExitProblem};
}

// File mode only; Dispatch sends layered programs to internal::layeredValidate. Unknown options
// alone are enough for exit code 1 here, even when the program's own check accepts the file.
int validate(const Spec& program, const std::string& explicit_path,
             const std::vector<std::string>& args, base::Writer& out, base::Writer& err) {
  base::flags::FlagSet flags(program.Name + " config validate");
  if (int code = internal::parseOptions(flags, args, "", err); code >= 0) return code;
  Found file = find(program, explicit_path, "validate", err);
  if (file.code >= 0) return file.code;
  if (file.path.empty()) {
    // Stays empty when the program has no Validate, so reportDefaults can tell that there is
    // nothing to check. Otherwise it passes the empty path, which Validate takes as the built-in
    // defaults.
    std::function<base::Error()> check;
    if (program.Validate) check = [&program] { return program.Validate(""); };
    return internal::reportDefaults(program, check, out, err);
  }
  // Unknown options are printed as they are found but only counted, so that the program's own
  // check still runs and one call can show both kinds of problem.
  std::size_t unknown = 0;
  if (program.Schema != nullptr) {
    base::Result<std::vector<UnknownKey>> keys = UnknownKeysFile(file.path, program.Schema);
    if (keys) {
      unknown = keys->size();
      for (const UnknownKey& k : *keys) {
        Print(err, fmt::format("{}: {}: unknown option {} -- ignored, the default applies (a "
                               "typo? see \"{} config create --full\")",
                               program.Name, file.path, k.String(), program.Name));
      }
    }
  }
  if (program.Validate) {
    // Comes before the verdict on unknown options: the "otherwise valid" message below must not
    // appear for a file that this check rejects.
    if (base::Error e = program.Validate(file.path)) {
      Print(err, fmt::format("{}: configuration {} is invalid: {}", program.Name, file.path, e));
      return ExitProblem;
    }
  }
  if (unknown > 0) {
    Print(err, fmt::format("{}: configuration {} is otherwise valid, but has unknown options",
                           program.Name, file.path));
    return ExitProblem;
  }
  Print(out, fmt::format("configuration {} is valid", file.path));
  return ExitOK;
}

// Where create writes without --output.
base::Result<std::string> defaultCreatePath(const Spec& program, const std::string& explicit_path) {
  // Returned without asking the resolver, which fails for an explicit path that does not exist
  // yet, while create is there to make that file.
  if (!explicit_path.empty()) return explicit_path;
  base::Result<std::vector<config::Layer>> layers = Layers(program, "");
  if (!layers) return std::unexpected(layers.error());
  const config::Layer* system = nullptr;
  const config::Layer* user = nullptr;
  for (const config::Layer& layer : *layers) {
    // A file already in use is the target, wherever it lies. Without --force, create then refuses
    // and points to upgrade instead of writing a second file that changes which one is used.
    if (layer.Selected) return layer.Path;
    // Tested after Selected, so a file in the working directory is a target when it is in use, but
    // a new one is not put there by default.
    if (layer.Source == paths::Source::APIOverride ||
        layer.Source == paths::Source::WorkingDirectory) {
      continue;
    }
    // Layers come highest priority first, so user keeps the first candidate that is not the system
    // directory. Both pointers refer into layers and are valid only while it lives; the path is
    // copied on return.
    if (layer.Source == paths::Source::SystemDirectory) {
      system = &layer;
    } else if (user == nullptr) {
      user = &layer;
    }
  }
  // With both directories known, user id 1000 gets the user path and 0 the system path. Root
  // without a system layer falls back to the user path, and another user without a user layer to
  // the system path.
  if (effectiveUserID() == 0 || user == nullptr) {
    if (system != nullptr) return system->Path;
    if (user != nullptr) return user->Path;
    return std::unexpected(base::Errorf("no configuration directory known; pass --output <file>"));
  }
  return user->Path;
}

// Whether path is the settings file of the system configuration directory,
// which every user's program reads.
bool isSystemFile(const Spec& program, const std::string& path) {
  base::Result<std::vector<config::Layer>> layers = Layers(program, "");
  // Without a layer list the answer is no, and create writes the file as an ordinary user's.
  if (!layers) return false;
  return std::ranges::any_of(*layers, [&](const config::Layer& layer) {
    return layer.Source == paths::Source::SystemDirectory && layer.Path == path;
  });
}

// The target is, in this order, --output, --config, the file in use, or a new file in the default
// directory. Nothing is written before the options, the target and its existence are settled.
int create(const Spec& program, const std::string& explicit_path,
           const std::vector<std::string>& args, base::Writer& out, base::Writer& err) {
  bool minimal = false;
  bool full = false;
  bool force = false;
  std::string output;
  base::flags::FlagSet flags(program.Name + " config create");
  flags.BoolVar(minimal, "minimal", false, "write the minimal starter configuration (default)");
  flags.BoolVar(full, "full", false, "write the fully commented reference configuration");
  flags.BoolVar(force, "force", false, "overwrite the file if it already exists");
  flags.StringVar(output, "output", "",
                  "file to write (default: --config, else the file the program would use, else " +
                      filename(program) +
                      " in the user config directory -- the system one as root)");
  if (int code = internal::parseOptions(flags, args, kCreateOptions, err); code >= 0) return code;
  if (minimal && full) {
    Print(err, fmt::format("{} config create: --minimal and --full are mutually exclusive",
                           program.Name));
    return ExitUsage;
  }
  // An empty Minimal means the full text, even with --minimal given. The closing message uses the
  // same flag, so it names what was really written.
  const bool write_full = full || program.Minimal.empty();
  const std::string& content = write_full ? program.Full : program.Minimal;
  std::string target = output;
  if (target.empty()) {
    base::Result<std::string> path = defaultCreatePath(program, explicit_path);
    if (!path) {
      Print(err, fmt::format("{} config create: {}", program.Name, path.error()));
      return ExitProblem;
    }
    target = *path;
  }
  struct stat st {};
  // Only existence matters, so st is not read afterwards. stat follows symbolic links: a link to
  // an existing file counts as existing, a dangling one gives ENOENT.
  if (::stat(target.c_str(), &st) == 0) {
    if (!force) {
      Print(err, fmt::format("{} config create: {} already exists -- use --force to overwrite it, "
                             "--output to write somewhere else, or \"{} config upgrade\" to add "
                             "new options to it",
                             program.Name, target, program.Name));
      return ExitProblem;
    }
  } else if (errno != ENOENT) {
    // Any other error, such as a directory that may not be searched, leaves open whether the file
    // exists, so create stops rather than take it for absent.
    Print(err, fmt::format("{} config create: {}", program.Name,
                           base::fs::MakePathError("stat", target, errno)));
    return ExitProblem;
  }
  // force is also the replace argument, so the write itself is told whether it may replace a file
  // and does not rest on the stat above alone.
  if (base::Error e =
          internal::WriteSettingsFile(target, content, force, isSystemFile(program, target))) {
    Print(err, fmt::format("{} config create: {}", program.Name, e));
    return ExitProblem;
  }
  Print(out, fmt::format("{}: wrote {} configuration -- review it, then run \"{} config validate\"",
                         target, write_full ? "full" : "minimal", program.Name));
  return ExitOK;
}

std::string JoinKeys(const std::vector<Addition>& additions) {
  std::string keys;
  // The parentheses are needed because + binds tighter than ?:. For the keys "hooks" and
  // "macos_codesign" the result is "hooks, macos_codesign"; an empty list gives an empty string.
  for (const Addition& a : additions) keys += (keys.empty() ? "" : ", ") + a.Key;
  return keys;
}

int upgrade(const Spec& program, const std::string& explicit_path,
            const std::vector<std::string>& args, base::Writer& out, base::Writer& err) {
  bool write = false;
  base::flags::FlagSet flags(program.Name + " config upgrade");
  flags.BoolVar(write, "write", false,
                "add the missing options to the file (default: only show them)");
  if (int code = internal::parseOptions(flags, args, kUpgradeOptions, err); code >= 0) return code;
  Found file = find(program, explicit_path, "upgrade", err);
  if (file.code >= 0) return file.code;
  if (file.path.empty()) {
    Print(out, fmt::format("no configuration file found -- nothing to upgrade (\"{} config "
                           "create\" writes one)",
                           program.Name));
    return ExitOK;
  }
  base::Result<std::string> data = base::fs::ReadFile(file.path);
  if (!data) {
    Print(err, fmt::format("{} config upgrade: {}", program.Name, data.error()));
    return ExitProblem;
  }
  // Works on the bytes just read, and ApplyChecked below gets the same bytes, so the line numbers
  // in the additions fit the text they are applied to.
  base::Result<std::vector<Addition>> additions = Missing(*data, program.Full, program.Schema);
  if (!additions) {
    Print(err,
          fmt::format("{} config upgrade: {}: {}", program.Name, file.path, additions.error()));
    return ExitProblem;
  }
  // Leaves before the write, so a complete file is not rewritten even with --write.
  if (additions->empty()) {
    Print(out, fmt::format("{}: already mentions every option this {} version knows about",
                           file.path, program.Name));
    return ExitOK;
  }
  if (!write) {
    std::string text = fmt::format(
        "{} does not mention {} option(s): {}\n"
        "These commented blocks would be added (nothing changes until the \"#\" is removed):\n",
        file.path, additions->size(), JoinKeys(*additions));
    for (const Addition& a : *additions) {
      const std::string where =
          a.AfterLine == 0 ? "at the end of the file" : fmt::format("after line {}", a.AfterLine);
      // Nothing is added after a.Text, so the block has to end with its own newline to keep the
      // next heading apart.
      text += fmt::format("\n# --- {}, {}:\n{}", a.Key, where, a.Text);
    }
    text += "\nRun again with --write to apply.\n";
    (void)out.Write(text);
    return ExitOK;
  }
  // ApplyChecked can refuse the additions. Then e takes its error, WriteSettingsFile is not called
  // and the file stays as it was.
  base::Result<std::string> upgraded = ApplyChecked(*data, *additions);
  base::Error e = upgraded ? internal::WriteSettingsFile(file.path, *upgraded, /*replace=*/true)
                           : upgraded.error();
  if (e) {
    Print(err, fmt::format("{} config upgrade: {}", program.Name, e));
    return ExitProblem;
  }
  Print(out, fmt::format("{}: added {} commented option(s): {}", file.path, additions->size(),
                         JoinKeys(*additions)));
  return ExitOK;
}

// Finding no file is an answer and not a failure: the exit code is still 0, and only bad options
// or a failing resolver change that.
int path(const Spec& program, const std::string& explicit_path,
         const std::vector<std::string>& args, base::Writer& out, base::Writer& err) {
  base::flags::FlagSet flags(program.Name + " config path");
  if (int code = internal::parseOptions(flags, args, "", err); code >= 0) return code;
  base::Result<std::vector<config::Layer>> layers = Layers(program, explicit_path);
  if (!layers) {
    Print(err, fmt::format("{} config path: {}", program.Name, layers.error()));
    return ExitProblem;
  }
  bool selected = false;
  for (const config::Layer& layer : *layers) {
    // The explicit path is shown under the flag the user typed instead of the resolver's name for
    // that source.
    const std::string source =
        layer.Source == paths::Source::APIOverride ? "--config" : paths::String(layer.Source);
    // Selected is tested first, because the file in use exists too. If the user and the system
    // file both exist, the user's is "used" and the system's "exists, shadowed".
    const char* state = layer.Selected ? "used" : layer.Exists ? "exists, shadowed" : "missing";
    Print(out,
          fmt::format("{} {}  ({}, {})", layer.Selected ? "*" : " ", layer.Path, source, state));
    selected = selected || layer.Selected;
  }
  if (!selected) {
    Print(out, fmt::format("no configuration file found -- \"{} config create\" writes one",
                           program.Name));
  }
  return ExitOK;
}

// The order of the tests matters: None comes before any sub-command runs, show serves both modes,
// and the layered path and validate are taken out before their file-mode namesakes. create and
// upgrade work on a single file in either mode.
int Dispatch(const Spec& program, const std::string& explicit_path,
             const std::vector<std::string>& args, base::Writer& out, base::Writer& err) {
  if (args.empty()) {
    (void)err.Write(usage(program));
    return ExitUsage;
  }
  const std::string& word = args[0];
  // args is known not to be empty here, so begin() + 1 is valid; a lone word leaves rest empty.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // The remaining arguments are not parsed, so even a wrong option gets this answer. A word that
  // is no sub-command still falls through to the usage error.
  if (IsSubcommand(word) && program.None) {
    Print(out, fmt::format("{} has no configuration file", program.Name));
    return ExitOK;
  }
  if (word == "help" || word == "-h" || word == "-help" || word == "--help") {
    (void)out.Write(usage(program));
    return ExitOK;
  }
  if (word == "show") return internal::show(program, explicit_path, rest, out, err);
  // The options are parsed here because the two layered functions are not given the arguments.
  if (program.Layered && (word == "path" || word == "validate")) {
    base::flags::FlagSet flags(program.Name + " config " + word);
    if (int code = internal::parseOptions(flags, rest, "", err); code >= 0) return code;
    return word == "path" ? internal::layeredPath(program, explicit_path, out, err)
                          : internal::layeredValidate(program, explicit_path, out, err);
  }
  if (word == "create") return create(program, explicit_path, rest, out, err);
  if (word == "validate") return validate(program, explicit_path, rest, out, err);
  if (word == "upgrade") return upgrade(program, explicit_path, rest, out, err);
  if (word == "path") return path(program, explicit_path, rest, out, err);
  Print(err, fmt::format("{} config: unknown subcommand {}", program.Name, base::Quote(word)));
  (void)err.Write(usage(program));
  return ExitUsage;
}

}  // namespace

// The sub-commands return from many places; flushing here covers all of them. The results of the
// flushes are dropped, so a failing writer does not change the exit code.
int Run(const Spec& program, const std::string& explicit_path, const std::vector<std::string>& args,
        base::Writer& out, base::Writer& err) {
  const int code = Dispatch(program, explicit_path, args, out, err);
  (void)out.Flush();
  (void)err.Flush();
  return code;
}

// Builds a new resolver on each call. Only a failure to build it gets the "config: " prefix here;
// what ResolveAll returns, error or list, is passed on as it is.
base::Result<std::vector<config::Layer>> Layers(const Spec& program,
                                                const std::string& explicit_path) {
  std::vector<config::Option> options = {config::WithExplicitPath(explicit_path),
                                         config::WithFilename(filename(program)),
                                         config::WithEnvExpansion(false)};
  options.insert(options.end(), program.Options.begin(), program.Options.end());
  base::Result<config::Resolver> r = config::New(program.App, options);
  if (!r) return std::unexpected(base::Errorf("config: {}", r.error()));
  return config::ResolveAll(*r);
}

base::Result<config::Layer> Find(const Spec& program, const std::string& explicit_path) {
  base::Result<std::vector<config::Layer>> layers = Layers(program, explicit_path);
  if (!layers) return std::unexpected(layers.error());
  std::string paths;
  for (const config::Layer& layer : *layers) {
    if (layer.Selected) return layer;
    // Collects the searched paths for the error below, one to a line and indented by two blanks;
    // they are dropped when a later layer turns out to be selected.
    paths += (paths.empty() ? "" : "\n") + ("  " + layer.Path);
  }
  // ErrNotFound itself is an argument, not just its text, so that callers can recognise this case
  // among other errors.
  return std::unexpected(
      base::Errorf("{} for {}: pass --config <file>, or create one (\"{} config create\" writes a "
                   "starter file) of (highest priority first):\n{}",
                   ErrNotFound, program.Name, program.Name, paths));
}

}  // namespace qob::core::configcmd
