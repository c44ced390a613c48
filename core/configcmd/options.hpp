#pragma once

// How the config sub-commands read their options: base::flags with its
// messages on the error writer, and no positional arguments. Internal to
// package configcmd.

#include <string>
#include <vector>

#include "core/base/flags.hpp"
#include "core/base/io.hpp"

namespace qob::core::configcmd::internal {

// Parses args with fs, its messages and listing going to err. Returns -1
// when the sub-command goes on; otherwise the exit code to end with: 0 for
// -h/--help (the listing printed), 2 for a bad option or value (the
// problem and the listing printed), 2 for a leftover argument
// ("<set name>: unexpected argument "<arg>"").
int parseOptions(base::flags::FlagSet& fs, const std::vector<std::string>& args, base::Writer& err);

}  // namespace qob::core::configcmd::internal
