#pragma once

// The message of an error as tables of cases compare it.

#include <string>

#include "core/base/error.hpp"

namespace qob::tests::support {

// The error's message, or "" when there is no error (a case that must pass).
inline std::string ErrorText(const base::Error& err) { return err ? err.message() : ""; }

}  // namespace qob::tests::support
