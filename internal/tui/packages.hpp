#pragma once

// The packages view: the installed packages with their active versions,
// the newer versions an outdated check found, the pending install
// operations, and the details of the selected package. Its changes run as
// hand-overs or through menus; it never changes the store itself.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/tui/kit.hpp"
#include "internal/tui/term/program.hpp"
#include "internal/tui/tui.hpp"

namespace qob::tui {

struct model;

struct packagesState {
  bool enabled = false;  // the ListPackages action is present
  std::vector<Package> pkgs{};
  core::tui::ListState list{};
  base::Error loadErr{};
  // Name to newer version; an empty version marks a package that the
  // check could not reach (not checked, so not up to date either).
  std::map<std::string, std::string> latest{};
  bool outdatedLoading = false;
  bool outdatedChecked = false;
  base::Error outdatedErr{};
  int setupPending = 0;
  bool setupLoading = false;

  // Keeps the packages whose lower-cased "name type" holds the trimmed,
  // lower-cased filter.
  void rebuild(std::string_view filter);
  // The package at the cursor, or null.
  const Package* current() const;
  // The packages with a newer version in latest, and those the check
  // could not reach (counted by recount).
  int outdatedCount() const { return outdated; }
  int uncheckedCount() const { return unchecked; }
  // Counts the outdated and unchecked packages again; called whenever pkgs
  // or latest change, so that a frame does not look up every package.
  void recount();
  // The last check answered for p and found no newer version. A package
  // without an active version has nothing to check.
  bool upToDate(const Package& p) const;

  int outdated = 0;
  int unchecked = 0;
};

// Lists the packages again, keeping the cursor on the same package.
void reloadPackages(model& m);
// The background outdated check (marks it running), or none.
term::Cmd outdatedCmd(model& m);
// The unverified setup count, or none.
term::Cmd setupCountCmd(model& m);
// The verified setup plan (marks it running, sets the status), or none.
term::Cmd setupPlanCmd(model& m);

std::string renderPackages(const model& m, int width, const core::tui::Styles& st);
std::string renderPackageDetails(const model& m, int width, const core::tui::Styles& st);

}  // namespace qob::tui
