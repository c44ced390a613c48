#pragma once

// Exit codes carried by errors. The operation that decides what a failure
// means for the process attaches its kind with Coded or Codedf, or, for
// what does not exist, wraps the one not-found sentinel with NotFoundf;
// callers may wrap the error with more context, and the command line ends
// the process with ExitCode of what reaches it. A code comes from a kind
// only: no function here makes a coded error from a number, but for
// ExitStatus, which passes on a status that a runner or a child program
// already decided (scripts/check-rules keeps its callers to the commands).
// Plain values; safe to share.
//
//   return cliutil::NotFoundf("tag {} not found: {}", tag, err);
//   return cliutil::Codedf(cliutil::Kind::kConflict, "{} is held", name);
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

// What a failure means for the process, each with its exit code. What does
// not exist is no kind: it is said with NotFoundf or NotFound.
enum class Kind {
  kError = ExitError,        // a failure that carries no other meaning
  kUsage = ExitUsage,        // wrong usage or invalid input
  kConflict = ExitConflict,  // something exists already, is pinned, held or locked
  kAuth = ExitAuth,          // the registry refused the credentials
  kTrust = ExitTrust,        // refused by a trust or verification check, or a hook
};

base::Error Coded(Kind kind, base::Error err);
base::Error ExitStatus(int status, base::Error err);

// The payload of a coded error. The error carrying it has exactly the
// message of Err and wraps Err, so Is and As see through the coded layer.
// Made only by Coded and ExitStatus.
class CodedError {
 public:
  int Code;         // the process exit code the error stands for
  base::Error Err;  // the wrapped error; never empty

 private:
  friend base::Error Coded(Kind kind, base::Error err);
  friend base::Error ExitStatus(int status, base::Error err);
  CodedError(int code, base::Error err) : Code(code), Err(std::move(err)) {}
};

// No error when err is empty; otherwise an error with the message of err
// that wraps it and carries the code of kind.
base::Error Coded(Kind kind, base::Error err);

// Coded(kind, base::Errorf(format, args...)): an Error argument prints its
// message and stays reachable by unwrapping. Never empty.
template <class... Args>
base::Error Codedf(Kind kind, fmt::format_string<Args...> format, Args&&... args) {
  return Coded(kind, base::Errorf(format, std::forward<Args>(args)...));
}

// No error when err is empty; otherwise err carrying the exit status that
// a runner of its own (doctor, version, config), a child program or a
// recorded result already decided, passed on as it is.
base::Error ExitStatus(int status, base::Error err);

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
