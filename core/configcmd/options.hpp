#pragma once

// How the config sub-commands read their options: base::flags with its
// messages on the error writer, and no positional arguments. Internal to
// package configcmd.

#include <string>
#include <string_view>
#include <vector>

#include "core/base/flags.hpp"
#include "core/base/io.hpp"

namespace qob::core::configcmd::internal {

// The options of "config show", as its usage lines name them.
inline constexpr std::string_view kShowOptions = "[--json] [--show-secrets]";

// Parses args with fs, its messages and listing going to err. Returns -1
// when the sub-command goes on; otherwise the exit code to end with: 0 for
// -h/--help, 2 for a bad option or value (the parser's message first), 2
// for a leftover argument ("<set name>: unexpected argument "<arg>"").
// Help and a bad option print "usage: <set name>", a blank and synopsis
// (the options; nothing for none), then the option listing after a blank
// line, the form of the program's other commands.
int parseOptions(base::flags::FlagSet& fs, const std::vector<std::string>& args,
                 std::string_view synopsis, base::Writer& err);

}  // namespace qob::core::configcmd::internal
