#pragma once

// Exit codes carried by errors. The operation that decides what a failure
// means for the process attaches the code with Coded or Codedf; callers may
// wrap the error with more context, and the command line ends the process
// with ExitCode of what reaches it. Plain values; safe to share.
//
//   return cliutil::Codedf(cliutil::ExitNotFound, "tag {} not found: {}", tag, err);
//   ...
//   return cliutil::ExitCode(err);  // 3, also through any later wrapping

#include <utility>

#include "core/base/error.hpp"

namespace qob::cliutil {

inline constexpr int ExitOK = 0;        // success
inline constexpr int ExitError = 1;     // any failure that carries no other code
inline constexpr int ExitUsage = 2;     // wrong usage or invalid input
inline constexpr int ExitNotFound = 3;  // something asked for does not exist
inline constexpr int ExitConflict = 4;  // something exists already, is pinned, held or locked
inline constexpr int ExitAuth = 5;      // the registry refused the credentials
inline constexpr int ExitTrust = 6;     // refused by a trust or verification check, or a hook

// The payload of a coded error. The error carrying it has exactly the
// message of Err and wraps Err, so Is and As see through the coded layer.
struct CodedError {
  int Code;         // the process exit code the error stands for
  base::Error Err;  // the wrapped error; never empty
};

// No error when err is empty; otherwise an error with the message of err
// that wraps it and carries CodedError{code, err}.
base::Error Coded(int code, base::Error err);

// Coded(code, base::Errorf(format, args...)): an Error argument prints its
// message and stays reachable by unwrapping. Never empty.
template <class... Args>
base::Error Codedf(int code, fmt::format_string<Args...> format, Args&&... args) {
  return Coded(code, base::Errorf(format, std::forward<Args>(args)...));
}

// 0 for no error; else the Code of the first CodedError met walking err and
// the errors it wraps depth-first, outermost first; when there is none, 2
// for an invalid reference (core::reference::ErrInvalidReference) and 1
// for anything else.
int ExitCode(const base::Error& err);

}  // namespace qob::cliutil
