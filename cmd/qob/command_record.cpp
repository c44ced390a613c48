// What the entry, help and completion derive from the command table.

#include "cmd/qob/command_record.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "cmd/qob/frame.hpp"
#include "cmd/qob/help.hpp"
#include "cmd/qob/helpers.hpp"
#include "core/base/quote.hpp"
#include "internal/cliutil/coded.hpp"

namespace qob::cmd::qob {
namespace {

// Answers what the program needs to know about a command line by searching a table of commands:
// which function runs it, whether it takes the store lock, whether it needs settings and which
// help text applies. FindCommand selects the top-level entry by name or alias, and Deepest follows
// subcommand words from there, so the lock rule and the help text come from the most specific
// entry. The usage text and the completion tree walk the whole table instead. The functions ending
// in In or Of take the table as a parameter; the short ones at the end pass Commands().
constexpr std::string_view kUsageHead =
    "qob - the Zorvik CLI (build, package, registry)\n"
    "Usage: qob [--config file] [--system] [--no-hooks] <command> [options]\n";

constexpr std::string_view kUsageNotes =
    "\nRun \"qob help <command>\" (or \"qob <command> --help\") for the options of a command.\n"
    "Add --json to any listing command for machine-readable output.\n"
    "--system switches any install-and-local-state command to the system-wide store, cache and "
    "bin\n"
    "directories (elevated privileges needed on most platforms); see \"qob manual\n"
    "install-store-and-profiles\".\n";

// The options that stand anywhere on the command line (the entry removes
// them before the command sees its arguments).
const std::vector<std::string>& GlobalOptions() {
  // The "=" at the end of "--config=" marks an option that takes a value, the same form NodeOf
  // gives to value options.
  static const std::vector<std::string> kGlobals = {"--config=", "--system", "--no-hooks"};
  return kGlobals;
}

bool Names(const Command& c, std::string_view word) {
  return c.name == word || std::ranges::find(c.aliases, word) != c.aliases.end();
}

const Command* FindSub(const Command& c, std::string_view word) {
  for (const Command& sub : c.subcommands) {
    if (Names(sub, word)) return &sub;
  }
  return nullptr;
}

// The deepest subcommand of c that args name from args[next] on (c itself
// when args[next] names none); next is left at the first argument after
// the subcommand words.
const Command* Deepest(const Command& c, const Args& args, std::size_t& next) {
  const Command* deepest = &c;
  // The walk stops at the first word that is not a subcommand, options included. For {"trust",
  // "key", "x"} with next 1 and a subcommand "key", it returns "key" and leaves next at 2; for
  // {"trust", "--v", "key"} it stays at "trust" with next 1.
  while (next < args.size()) {
    const Command* sub = FindSub(*deepest, args[next]);
    if (sub == nullptr) break;
    deepest = sub;
    ++next;
  }
  return deepest;
}

// Every word that names c and that completion can offer.
std::vector<std::string> OfferedWords(const Command& c) {
  std::vector<std::string> words = {c.name};
  for (const std::string& a : c.aliases) {
    // An alias with a leading dash is an option spelling and would be out of place among the
    // command words.
    if (!a.starts_with('-')) words.push_back(a);
  }
  return words;
}

core::completion::Tree Leaves(const std::vector<std::string>& words) {
  core::completion::Tree t;
  for (const std::string& w : words) t.Words[w] = {};
  return t;
}

core::completion::Tree NodeOf(const Command& c, const core::completion::Tree& commands,
                              const std::vector<std::string>& manual_topics) {
  core::completion::Tree t;
  for (const Flag& f : c.flags)
    t.Flags.push_back(f.kind == Flag::Kind::kValue ? f.name + "=" : f.name);
  for (const Command& sub : c.subcommands) {
    // The subtree is built once per subcommand and copied under each of its words, so an alias
    // completes exactly like the name.
    core::completion::Tree node = NodeOf(sub, commands, manual_topics);
    for (const std::string& w : OfferedWords(sub)) t.Words[w] = node;
  }
  switch (c.completes) {
    case Completes::kNothing:
      break;
    case Completes::kPackages:
      // A single fixed marker word is stored, not the package names, so building the tree reads no
      // store.
      t.Words[std::string(core::completion::kPackages)] = {};
      break;
    case Completes::kFiles:
      t.Words[std::string(core::completion::kFiles)] = {};
      break;
    case Completes::kCommands:
      // Only the words are taken, each with an empty node: after "qob help install" nothing of
      // install's own options or subcommands is offered.
      for (const auto& [word, node] : commands.Words) t.Words[word] = {};
      break;
    case Completes::kManualTopics:
      for (const auto& [word, node] : Leaves(manual_topics).Words) t.Words[word] = {};
      break;
    case Completes::kShells:
      for (const auto& [word, node] : Leaves(core::completion::Shells).Words) t.Words[word] = {};
      break;
  }
  return t;
}

}  // namespace

bool IsHelpFlag(std::string_view arg) {
  // The bare word "help" is not a flag. All leading dashes are then removed, so "-h", "--h" and
  // "--help" match, while "--" leaves an empty string and does not.
  if (!arg.starts_with('-')) return false;
  while (arg.starts_with('-')) arg.remove_prefix(1);
  return arg == "h" || arg == "help";
}

bool NeverChangesStore(const Args&) { return false; }
bool AlwaysChangesStore(const Args&) { return true; }

const Command* FindCommand(std::span<const Section> table, std::string_view word) {
  // The first match in table order wins, so a word used twice reaches only the earlier command.
  // The pointer refers into the table, which must outlive it.
  for (const Section& s : table) {
    for (const Command& c : s.commands) {
      if (Names(c, word)) return &c;
    }
  }
  return nullptr;
}

base::Error DispatchIn(std::span<const Section> table, const base::Context& ctx, const Args& args) {
  const Command* c = FindCommand(table, args[0]);
  // An entry without a function is reported as unknown, because calling an empty std::function
  // would throw.
  if (c == nullptr || !c->run) {
    return cliutil::Codedf(cliutil::Kind::kUsage, "unknown command {} (run qob help)",
                           base::Quote(args[0]));
  }
  // The command word is removed, so the function cannot tell whether it was called by its name or
  // by an alias.
  return c->run(ctx, Args(args.begin() + 1, args.end()));
}

bool LockingCommandIn(std::span<const Section> table, const Args& args) {
  if (args.empty()) return false;
  const Command* c = FindCommand(table, args[0]);
  if (c == nullptr) return false;
  std::size_t next = 1;
  c = Deepest(*c, args, next);
  // The rule sees only what follows the last subcommand word: for {"trust", "key", "x"} with next
  // at 2 it gets {"x"}.
  return c->changes_store(Args(args.begin() + static_cast<std::ptrdiff_t>(next), args.end()));
}

bool ConfigTolerantIn(std::span<const Section> table, const Args& args) {
  if (args.empty() || CommandHelpIn(table, args)) return true;
  const Command* c = FindCommand(table, args[0]);
  // Only the top-level entry's needs_settings counts here. An unknown word gives false.
  return c != nullptr && !c->needs_settings;
}

std::optional<std::string> CommandHelpIn(std::span<const Section> table, const Args& args) {
  if (args.size() < 2) return std::nullopt;
  const Command* c = FindCommand(table, args[0]);
  if (c == nullptr) return std::nullopt;
  // A subcommand's help stands right after its words.
  std::size_t next = 1;
  c = Deepest(*c, args, next);
  if (next > 1) {
    // next == args.size() must be tested before args[next] is read: for {"trust", "key"} next is 2
    // and there is no argument left to inspect.
    if (c->help.empty() || next == args.size() || !IsHelpFlag(args[next])) return std::nullopt;
    return c->help;
  }
  if (c->help.empty()) return std::nullopt;
  // The bound 2 limits the scan to args[1], which exists because shorter lists returned at the
  // top.
  std::size_t last = c->help_anywhere ? args.size() : 2;
  for (std::size_t i = 1; i < last; ++i) {
    // What follows "--" is plain data: {"x", "--", "--help"} yields no help text even with
    // help_anywhere set.
    if (args[i] == "--") break;
    if (IsHelpFlag(args[i])) return c->help;
  }
  return std::nullopt;
}

std::string UsageText(std::span<const Section> table) {
  std::string out(kUsageHead);
  for (const Section& s : table) {
    out += "\n";
    if (!s.heading.empty()) out += s.heading + "\n";
    for (const Command& c : s.commands) {
      if (c.summary.empty()) continue;
      std::string line = c.summary;
      if (!c.aliases.empty()) {
        line += fmt::format(" ({}: {})", c.aliases.size() == 1 ? "alias" : "aliases",
                            fmt::join(c.aliases, ", "));
      }
      // Names are padded to 13 characters so that the summaries line up: "install" gets 6 spaces
      // of padding plus the separating one. A longer name is not cut but pushes its summary to the
      // right.
      out += fmt::format("  {:<13} {}\n", c.name, line);
    }
  }
  out += kUsageNotes;
  return out;
}

core::completion::Tree CompletionTreeOf(std::span<const Section> table,
                                        const std::vector<std::string>& manual_topics) {
  // The command words first: qob help <command> offers them.
  core::completion::Tree words;
  for (const Section& s : table) {
    for (const Command& c : s.commands) {
      for (const std::string& w : OfferedWords(c)) words.Words[w] = {};
    }
  }
  core::completion::Tree tree;
  for (const Section& s : table) {
    for (const Command& c : s.commands) {
      core::completion::Tree node = NodeOf(c, words, manual_topics);
      for (const std::string& w : OfferedWords(c)) tree.Words[w] = node;
    }
  }
  // The global options come from the fixed list, not from the table, and are set on the root only;
  // NodeOf adds just a command's own flags.
  tree.Flags = GlobalOptions();
  tree.Globals = GlobalOptions();
  return tree;
}

base::Error Dispatch(const base::Context& ctx, const Args& args) {
  return DispatchIn(Commands(), ctx, args);
}
bool LockingCommand(const Args& args) { return LockingCommandIn(Commands(), args); }
std::optional<std::string> CommandHelp(const Args& args) { return CommandHelpIn(Commands(), args); }
void Usage() { PrintOut(UsageText(Commands())); }

}  // namespace qob::cmd::qob
