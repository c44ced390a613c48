#include "internal/cliutil/coded.hpp"

#include <string>

namespace qob::cliutil {

base::Error Coded(int code, base::Error err) {
  if (!err) return {};
  std::string message = err.message();
  base::Error cause = err;
  return base::WithPayload(std::move(message), CodedError{code, std::move(err)},
                           {std::move(cause)});
}

int ExitCode(const base::Error& err) {
  if (!err) return ExitOK;
  if (const CodedError* coded = base::As<CodedError>(err)) return coded->Code;
  return ExitError;
}

}  // namespace qob::cliutil
