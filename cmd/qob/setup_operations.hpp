#pragma once

// The setup operations (the install operations of the current store scope,
// implemented in cmd_setup.cpp) as the commands show and apply them:
// planned, printed as a table, confirmed and applied, by qob setup and after
// an install or upgrade with --trust.
// Single-threaded, like the command that calls them.

#include <string>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "internal/setup/model.hpp"

namespace qob::cmd::qob {

// The setup changes of the current store scope for name (empty: all),
// checked against the trust policy when verify is set.
base::Result<std::vector<setup::Change>> PlanSetup(const base::Context& ctx,
                                                   const std::string& name, bool verify);
// The table of changes, the distinct grant hints and, with footer, the
// pending line; one line when there are no changes.
base::Error PrintSetupPlan(const std::vector<setup::Change>& changes, bool footer);
// The common directory of a change's files (at least two), a macOS bundle
// shown as the bundle.
std::string SetupDisplayRoot(const setup::Change& c);
// Plans, prints, adds the grants when trust is set, confirms (unless yes)
// and applies. The caller holds the store lock.
base::Error ApplySetupTrusting(const base::Context& ctx, const std::string& name, bool yes,
                               bool force, bool trust);
// One line naming the pending install operations of the package name (the
// one just installed, upgraded or removed; empty: of every package), if
// any; prints nothing on any failure.
void PrintSetupHint(const base::Context& ctx, const std::string& name);

}  // namespace qob::cmd::qob
