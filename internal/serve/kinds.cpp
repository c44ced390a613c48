/*
 * Sorts an error by its exit code into an HTTP status and a kind word, then lets an expired time
 * limit replace the status.
 */
#include "internal/serve/kinds.hpp"

#include "core/base/context.hpp"
#include "internal/cliutil/coded.hpp"

namespace qob::serve {

ErrorClass ClassOf(const base::Error& err) {
  ErrorClass c;
  switch (cliutil::ExitCode(err)) {
    case cliutil::ExitUsage:
      c = {400, "invalid"};
      break;
    case cliutil::ExitNotFound:
      c = {404, "not_found"};
      break;
    case cliutil::ExitConflict:
      c = {409, "conflict"};
      break;
    case cliutil::ExitAuth:
      c = {502, "registry_auth"};
      break;
    case cliutil::ExitTrust:
      c = {422, "trust"};
      break;
    default:
      c = {500, "error"};
  }
  // Comes after the switch so the kind survives: a timed-out ExitAuth error gives 504 with
  // "registry_auth".
  if (base::Is(err, base::ErrDeadlineExceeded)) c.Status = 504;
  return c;
}

std::string errorKind(const base::Error& err) { return ClassOf(err).Kind; }

}  // namespace qob::serve
