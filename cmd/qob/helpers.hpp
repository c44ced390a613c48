#pragma once

// The helpers that many commands share: the output layer (output.hpp),
// options under two names
// and repeatable options, password input, registry references expanded
// through the named registry contexts, and the exit codes of registry
// errors. Single-threaded, like the command that calls them, except where a
// function says otherwise.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/qob/output.hpp"
#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/flags.hpp"
#include "core/base/io.hpp"
#include "core/base/json.hpp"
#include "core/base/root.hpp"

namespace qob::cmd::qob {

// Output: cmd/qob/output.hpp, included above for every command.

// text, or "-" when it is empty.
std::string OrDash(const std::string& text);

// Texts and paths.

// path made absolute against the working directory and cleaned.
base::Result<std::string> AbsPath(const std::string& path);

// path without its trailing slashes: an output path "dir/" names the
// directory dir itself ("/" stays "/").
std::string OutputPath(std::string path);

// Writes content to the file rel beneath dir (mode 0644 less umask), never
// through a link: a new file, or with replace an existing one truncated.
// Without replace an existing entry fails with EEXIST.
base::Error WriteFileIn(const base::fs::Root& dir, const std::string& rel, std::string_view content,
                        bool replace);
// The same for path, beneath its directory.
base::Error WriteFileAt(const std::string& path, std::string_view content, bool replace);

// The directories that a command creates on the way to its output. Unless
// kept, they are removed again when the object goes (deepest first, each
// only while empty), so that a failed command leaves none of them behind.
// Not copyable.
class CreatedDirs {
 public:
  CreatedDirs() = default;
  CreatedDirs(const CreatedDirs&) = delete;
  CreatedDirs& operator=(const CreatedDirs&) = delete;
  ~CreatedDirs();

  // Creates dir and its missing parents with mode (less umask),
  // remembering those it created.
  base::Error Make(const std::string& dir, mode_t mode = 0755);
  // The command succeeded: the directories stay.
  void Keep() { deepest_.clear(); }

 private:
  base::fs::Root root_;  // the nearest directory on the way that was there
  std::string deepest_;  // the deepest one made, below root_; empty when none
};

// Options.

// A repeatable option: every use appends its value; String joins with ",".
class StringList : public base::flags::Value {
 public:
  std::string String() const override;
  base::Error Set(std::string_view text) override;

  std::vector<std::string> values;  // in command-line order
};

// Defines a text option under a long and a short name bound to one value;
// the short name's help is "shorthand for --<long>".
std::string& StringFlag(base::flags::FlagSet& fs, const std::string& long_name,
                        const std::string& short_name, const std::string& def,
                        const std::string& usage);

// Parses args with fs; a parse error comes back with exit code 2, a help
// request as the parser's ErrHelp. Both print on standard error the usage
// line (the command's options and positional arguments) and the option
// listing, after the parser's message on an error. A flag written after a
// positional argument (not after "--") is such an error too: "flag %s
// after the argument %q: flags go before the arguments".
base::Error ParseFlags(base::flags::FlagSet& fs, const std::vector<std::string>& args,
                       std::string_view usage);

// A package argument "name" or "name@version", split at its first "@".
struct NameVersion {
  std::string name;
  std::string version;  // empty when no "@" was written
  bool at = false;      // an "@" was written
};
NameVersion SplitNameVersion(const std::string& arg);

// A coded error 2 whose message is text (a usage line).
base::Error UsageError(const std::string& text);

// Prints question (ending in "[y/N] ") on standard output and reads one
// line of standard input: true when it is "y" or "yes" in any case with
// surrounding white space ignored; false otherwise, also at end of input.
bool Confirmed(std::string_view question);

// Standard input.

// At most max bytes of standard input (the rest stays unread).
base::Result<std::string> ReadStdin(std::size_t max);

// Passwords.

// ZORVIK_PASSWORD when set; else standard input with --password-stdin (at
// most 16384 bytes, trailing CR and LF removed); else the terminal, whose
// prompt the end of ctx ends with ctx's error. Refusals carry exit code 2.
base::Result<std::string> ReadPassword(const base::Context& ctx, bool password_stdin);

// Registry references.

// The bootstrap context: name "zorvik", the product family's public
// registry (a build-time value).
inline constexpr std::string_view kBootstrapContext = "zorvik";
std::string_view BootstrapRegistry();

// Adds the bootstrap context, with a notice on standard error, when the
// data home has no sources.json yet.
base::Error EnsureBootstrapRegistry(const std::string& home);

// A package reference as the user wrote it, expanded to a full reference.
base::Result<std::string> ResolveReference(const std::string& ref);
// A registry path (registry, or registry and prefix), expanded.
base::Result<std::string> ResolveRegistryPath(const std::string& path);
// A registry argument (context name, host, or empty for the default
// context) as a registry host.
base::Result<std::string> ResolveRegistryArg(const std::string& arg);

// The registry host of the default context; without one the plain error
// "no registry given and no default context configured (see \"qob
// registry use\")" (exit 1).
base::Result<std::string> DefaultRegistryHost();

// The positional arguments of a parsed set as registry and name: one is a
// name on the default registry (empty registry), two are registry and
// name; any other count is a coded error 2 with usage as its message.
struct RegistryName {
  std::string registry;
  std::string name;
};
base::Result<RegistryName> SplitRegistryName(const base::flags::FlagSet& fs,
                                             const std::string& usage);

// The registry error classification of package operations
// (pkgops::ClassifyError): a code the error carries stays; else 3 for the
// registry's not-found error, 5 for an authentication failure; other errors
// unchanged.
base::Error ClassifyOCIError(const base::Error& err);

}  // namespace qob::cmd::qob
