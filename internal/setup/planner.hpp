#pragma once

// The install-operation planner: what applying every declared operation of
// the installed packages would do, against the setup receipts and the
// disk, under the trust rules. It writes nothing.
//
// Entry point for the package operations, under the store lock:
//   setup::Recover(home, host);  // finishes an apply that was killed
//   auto changes = setup::Plan(ctx, home, packages, options);
//   ... show them, then, in the same process:
//   auto outcome = setup::Apply(home, host, *changes, force, setup::RefreshDesktop);
// The changes carry in-memory members (files to write, extension details)
// that their JSON form leaves out, so Apply must get the list Plan returned.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "internal/setup/model.hpp"
#include "internal/setup/receipt.hpp"

namespace qob::setup {

// One change per declared operation of each package, in the given order
// (its declared operations, then removals of what its receipt records but
// it no longer declares), then removals for receipts of packages that are
// no longer installed, by name. A declared operation may take over a file
// that a removed one recorded; that removal then does not list it. Receipt, renderer and VSIX
// errors end the plan ("<package>: <label>: <error>"); verification failures only block.
base::Result<std::vector<Change>> Plan(const base::Context& ctx, std::string_view home,
                                       const std::vector<Package>& pkgs, const Options& opts);

// create, update, unchanged or conflict (with its reason) for an operation
// that would write files, given its previous applied operation (or null)
// and the files that operations of the package no longer declared recorded
// (released): a file at a released path is qob setup's, not a conflict.
void compare(Change& c, const std::vector<File>& files, const AppliedOp* prev,
             const std::set<std::string>& released = {});

}  // namespace qob::setup
