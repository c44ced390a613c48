/*
 * Grows a plan's change list, fingerprints the plan, and tests a wanted platform against a list of
 * platform texts.
 */
#include "internal/pkgops/internal.hpp"

#include <algorithm>

namespace qob::pkgops::internal {

void addChange(Plan& plan, Change c) {
  if (!plan.Changes) plan.Changes.emplace();
  plan.Changes->push_back(std::move(c));
}

void seal(Plan& plan) { plan.Fingerprint = FingerprintOf(plan); }

bool offersPlatform(const std::vector<std::string>& listed, const platform::Platform& want) {
  return std::ranges::any_of(listed, [&](const std::string& text) {
    // Text that does not parse counts as no match, so one bad entry cannot hide a good one.
    base::Result<platform::Platform> p = platform::Parse(text);
    return p && p->Matches(want);
  });
}

}  // namespace qob::pkgops::internal
