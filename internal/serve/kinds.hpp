#pragma once

// The mapping from the exit codes of coded errors to HTTP statuses and
// error kinds, shared by the JSON answers and the job records. Pure.

#include <string>

#include "core/base/error.hpp"

namespace qob::serve {

struct ErrorClass {
  int Status = 500;
  std::string Kind{};
};

// Exit code 2 gives 400 "invalid", 3 404 "not_found", 4 409 "conflict", 5
// 502 "registry_auth", 6 422 "trust", anything else (no code too) 500
// "error"; an error caused by an expired time limit anywhere in its chain
// has status 504 with the kind of its code.
ErrorClass ClassOf(const base::Error& err);

// The kind alone.
std::string errorKind(const base::Error& err);

}  // namespace qob::serve
