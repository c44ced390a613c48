#pragma once

// The record of every command of the qob program: one Command per command
// word, with its aliases, its line in the general usage, its help text, its
// options, whether it changes the store, whether it needs valid settings,
// what its arguments complete to and its subcommands. The dispatch table,
// the store lock rule, the settings rule, the general usage and per-command
// help, and the shell completion tree are all derived from it here, so a
// command added to the table (command_table.cpp) appears in each of them.
//
// Every derivation takes the table it reads, so that tests can hand it a
// table with a command of their own; the program passes Commands().
// Plain values and functions; single-threaded, like the entry that uses
// them.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/qob/commands.hpp"
#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/completion/completion.hpp"

namespace qob::cmd::qob {

// What runs a command word: the context and the arguments after the word.
using CommandFunc = std::function<base::Error(const base::Context&, const Args&)>;

// An option as its parser defines it, typed with its dashes ("--json",
// "-o"). A switch stands alone (or takes "=true|false" attached); a value
// option takes the next argument, or one attached with "=".
struct Flag {
  enum class Kind { kSwitch, kValue };
  std::string name;
  Kind kind = Kind::kSwitch;
};

// What the positional arguments of a command complete to in the shells.
enum class Completes {
  kNothing,
  kPackages,      // the names of the installed packages
  kFiles,         // file names
  kCommands,      // the command words (qob help <command>)
  kManualTopics,  // qob's manual topics
  kShells,        // the shells of qob completion
};

// Whether a command line changes the store, from the arguments after the
// word that selected the rule (the command word or its subcommand word).
using StoreRule = bool (*)(const Args& rest);
bool NeverChangesStore(const Args& rest);
bool AlwaysChangesStore(const Args& rest);

struct Command {
  std::string name;
  // Other words that run the same command; a plain word among them is
  // offered by completion and named in the general usage.
  std::vector<std::string> aliases;
  // The command's line in the general usage; empty: not listed there.
  std::string summary;
  // The help text the entry answers for a help flag without running the
  // command (and so without the store lock); empty: the command's own
  // option parser answers --help. A subcommand's counts when the help flag
  // follows its words ("trust key --help").
  std::string help;
  // The help flag counts in every argument up to "--"; otherwise only in
  // the first argument after the word (a subcommand word's place). Of
  // top-level commands only.
  bool help_anywhere = false;
  std::vector<Flag> flags;
  StoreRule changes_store = NeverChangesStore;
  // False: the command still runs when the settings file fails to load.
  bool needs_settings = true;
  Completes completes = Completes::kNothing;
  // The subcommand words; each has its own options, store rule and
  // completion. Their commands are run by their parent's function.
  std::vector<Command> subcommands;
  // What runs the top-level command; empty for a subcommand.
  CommandFunc run;
};

// A heading of the general usage and the commands listed under it, in
// order. An empty heading continues the previous section after a blank
// line.
struct Section {
  std::string heading;
  std::vector<Command> commands;
};

// The qob program's table, built once.
const std::vector<Section>& Commands();

// The top-level command whose name or alias is word; null when none.
const Command* FindCommand(std::span<const Section> table, std::string_view word);

// Runs the command of args[0] with the rest; args is not empty. An unknown
// word is the coded error 2 "unknown command "<w>" (run qob help)".
base::Error DispatchIn(std::span<const Section> table, const base::Context& ctx, const Args& args);

// Whether the command line (global flags removed) changes the store: the
// rule of the deepest subcommand named by args[1], args[2], ..., else of
// the command word; false for no arguments and unknown words.
bool LockingCommandIn(std::span<const Section> table, const Args& args);

// Whether the command line still runs when the settings fail to load: no
// arguments, a help request answered from the table, or a command that
// needs no settings.
bool ConfigTolerantIn(std::span<const Section> table, const Args& args);

// The per-command help text for args (the command word first) when the
// command has one and a help flag stands where it looks.
std::optional<std::string> CommandHelpIn(std::span<const Section> table, const Args& args);

// The general usage text: the fixed head, each section's commands with
// their summaries (and aliases), the fixed notes.
std::string UsageText(std::span<const Section> table);

// The completion tree: every command word and alias that is a plain word,
// each with its options, subcommands and argument completion; the global
// options at the top. manual_topics fill Completes::kManualTopics.
core::completion::Tree CompletionTreeOf(std::span<const Section> table,
                                        const std::vector<std::string>& manual_topics);

}  // namespace qob::cmd::qob
