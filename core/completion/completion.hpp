#pragma once

// Shell completion scripts for bash, zsh, fish and PowerShell, written from
// a tree of command words. The scripts complete command and subcommand
// words by the words already typed (options and their values left out),
// and file names where the tree says so. The bash, zsh and fish scripts
// also complete the options of a command where the word begins with "-",
// and the names of installed packages where the tree says so: for those
// they run "<program> list" at completion time, with the global options
// the line holds.
//
// Every program name and word must be a plain word (ASCII letters and
// digits first, then also . _ : + -), which keeps the scripts free of
// quoting problems. Plain functions; safe from any thread.

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/io.hpp"

namespace qob::core::completion {

// The words that may follow a position, each with the sub-tree of the words
// that may follow it; an empty sub-tree means nothing follows. The key
// "<files>" means that file names may be completed at this position, the
// key "<packages>" the names of the installed packages; neither is offered
// as a word.
struct Tree {
  Tree() = default;
  Tree(std::initializer_list<std::pair<const std::string, Tree>> words) : Words(words) {}
  std::map<std::string, Tree> Words;
  // The options of the command at this position, as typed ("--json",
  // "-w"); one that takes a value ends in "=" ("--target="), so that the
  // scripts skip the value that follows it.
  std::vector<std::string> Flags;
  // At the top only: the program's options that may stand anywhere on the
  // line, written as Flags are. The scripts pass on those typed to the
  // "<program> list" they run, so that the names come from the same store.
  std::vector<std::string> Globals;
};

// The key of a tree that stands for file names.
inline constexpr std::string_view kFiles = "<files>";
// The key of a tree that stands for the installed packages: the first
// column of "<program> list", its header and what follows its first empty
// line (the deployments) left out.
inline constexpr std::string_view kPackages = "<packages>";

// The supported shells, in this order.
inline const std::vector<std::string> Shells = {"bash", "zsh", "fish", "powershell"};

// The usage error, also wrapped by the unknown-shell error.
inline const base::Error ErrUsage = base::Sentinel("usage: completion <bash|zsh|fish|powershell>");

// With exactly one argument, writes Script(program, args[0], tree) to w and
// returns the write's error; otherwise returns ErrUsage without writing.
// Nothing is written when Script fails.
base::Error Run(std::string_view program, const Tree& tree, const std::vector<std::string>& args,
                base::Writer& w);

// The whole script for the shell. Errors, in this order: "completion:
// program name "<p>" is not a plain word", "completion: command name "<w>"
// is not a plain word", "<ErrUsage> (unknown shell "<s>")".
base::Result<std::string> Script(std::string_view program, std::string_view shell,
                                 const Tree& tree);

}  // namespace qob::core::completion
