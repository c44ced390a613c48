#include "internal/cliutil/coded.hpp"

#include <string>

#include "core/reference/reference.hpp"

namespace qob::cliutil {

base::Error Coded(Kind kind, base::Error err) {
  return ExitStatus(static_cast<int>(kind), std::move(err));
}

base::Error ExitStatus(int status, base::Error err) {
  if (!err) return {};
  std::string message = err.message();
  base::Error cause = err;
  return base::WithPayload(std::move(message), CodedError(status, std::move(err)),
                           {std::move(cause)});
}

base::Error NotFound(base::Error err) {
  if (!err) return {};
  std::string message = err.message();
  return base::NewError(std::move(message), {ErrNotFound, std::move(err)});
}

int ExitCode(const base::Error& err) {
  if (!err) return ExitOK;
  if (const CodedError* coded = base::As<CodedError>(err)) return coded->Code;
  if (base::Is(err, ErrNotFound)) return ExitNotFound;
  // A reference that does not read is invalid input wherever it was met,
  // so every command that takes one says so with the same code.
  if (base::Is(err, core::reference::ErrInvalidReference)) return ExitUsage;
  return ExitError;
}

}  // namespace qob::cliutil
