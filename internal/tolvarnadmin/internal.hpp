#pragma once

// Package-internal seams of the administration client, for its tests.

#include "core/base/time.hpp"

namespace qob::tolvarnadmin {

// Replaces the time limit of every request made afterwards (kRequestTimeout
// by default). Not thread-safe: set before any request.
void setRequestTimeout(base::Duration timeout);

}  // namespace qob::tolvarnadmin
