#pragma once

// Exit codes carried by errors. The operation that decides what a failure
// means for the process attaches the code with Coded or Codedf, or, for
// what does not exist, wraps the one not-found sentinel with NotFoundf;
// callers may wrap the error with more context, and the command line ends
// the process with ExitCode of what reaches it. Plain values; safe to
// share.
//
//   return cliutil::NotFoundf("tag {} not found: {}", tag, err);
//   ...
//   return cliutil::ExitCode(err);  // 3, also through any later wrapping

#include <utility>
#include <vector>

#include "core/base/error.hpp"

namespace qob::cliutil {

inline constexpr int ExitOK = 0;        // success
inline constexpr int ExitError = 1;     // any failure that carries no other code
inline constexpr int ExitUsage = 2;     // wrong usage or invalid input
inline constexpr int ExitNotFound = 3;  // something asked for does not exist
inline constexpr int ExitConflict = 4;  // something exists already, is pinned, held or locked
inline constexpr int ExitAuth = 5;      // the registry refused the credentials
inline constexpr int ExitTrust = 6;     // refused by a trust or verification check, or a hook

// Something asked for does not exist: a package, a deployment, a source,
// a file, or what a registry does not have (once the registry's error is
// classified). Failures of that kind wrap it through NotFoundf or NotFound,
// which keep their own text, and ExitCode gives them 3 wherever they are
// met.
inline const base::Error ErrNotFound = base::Sentinel("not found");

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

// The error "<format, args...>" that wraps ErrNotFound (and every Error
// argument): what a command says when what it was asked for does not
// exist. Never empty.
template <class... Args>
base::Error NotFoundf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<base::Error> causes = {ErrNotFound};
  (base::internal::CollectCause(causes, args), ...);
  return base::NewError(fmt::format(format, std::forward<Args>(args)...), std::move(causes));
}

// No error when err is empty; otherwise an error with the message of err
// that wraps it and ErrNotFound.
base::Error NotFound(base::Error err);

// 0 for no error; else the Code of the first CodedError met walking err and
// the errors it wraps depth-first, outermost first; when there is none, 3
// for what wraps ErrNotFound, 2 for an invalid reference
// (core::reference::ErrInvalidReference) and 1 for anything else.
int ExitCode(const base::Error& err);

}  // namespace qob::cliutil
