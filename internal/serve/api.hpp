#pragma once

// The checks of the JSON API's plan requests, before the store backend
// plans or a job is submitted. Pure but for the backend's reads.

#include "core/base/error.hpp"
#include "internal/pkgops/plan.hpp"
#include "internal/serve/backend.hpp"

namespace qob::serve {

// The normalised request, or why it is refused: "install" takes a
// reference (resolved by the backend) and an optional platform (canonical,
// at most 64 bytes) and trust; "upgrade" an optional installed package
// name, prune and trust; "setup" an optional installed package name, force
// and trust; any other kind is an unknown operation. Refusals carry exit
// code 2, an unknown package 3, the backend's errors their own.
base::Result<pkgops::Request> validRequest(const Backend& backend, pkgops::Request request);

}  // namespace qob::serve
