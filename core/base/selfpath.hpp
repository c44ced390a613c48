#pragma once

// Where the running program lives, for programs that find files beside
// themselves.

#include <string>

#include "core/base/error.hpp"

namespace qob::base {

// The path the running program was started by: `arg0` (its argv[0]) made
// absolute against `dir` when it names a path, links not resolved; otherwise
// (started through $PATH) the system's record of the executable, links
// resolved. Fails only when that record cannot be read.
Result<std::string> SelfPath(const std::string& arg0, const std::string& dir);

}  // namespace qob::base
