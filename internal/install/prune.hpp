#pragma once

// Pruning: every installed version that is active in no profile is removed
// through Remove, so links, pins and post-remove hooks are handled as for
// any removal. A version survives only by being active in some profile;
// pins and deployments keep nothing by themselves. Store directories are
// reclaimed later by garbage collection.
//
// The caller holds the store lock, also for a dry run.

#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "internal/store/receipt.hpp"

namespace qob::install {

// Removes the inactive versions of name, or of every package when name is
// empty, and returns them in the order of List; with dry_run only returns
// what would be removed. The first error ends the run; what was removed
// before it stays removed.
base::Result<std::vector<store::Receipt>> Prune(const std::string& home, const std::string& name,
                                                bool dry_run);

}  // namespace qob::install
