/*
 * Turns a request into a plan by handing it to the planner of its kind. Apply and setup plans are
 * returned as their planners made them. Install and upgrade plans are extended when the request
 * asks for trust: the flag and two notes announce the install operations that Execute performs
 * after the steps.
 */
#include "core/base/quote.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/pkgops/internal.hpp"
#include "internal/pkgops/ops.hpp"

namespace qob::pkgops {

namespace {

std::string FollowUpNote(std::string_view what) {
  return fmt::format(
      "Afterwards, the install operations of the {} are performed (qob setup apply --trust): a "
      "blocked one is granted to the key TOFU pinning accepted for its repository -- never "
      "another key -- and applied. Its plan is only known once the package is in the store; the "
      "job log shows it.",
      what);
}

}  // namespace

base::Result<pkgops::Plan> Ops::Plan(const base::Context& ctx, const Request& request) const {
  if (request.Kind == KindApply) return PlanApply(ctx, request.File, request.Keep);
  if (request.Kind == KindSetup) {
    return PlanSetup(ctx, request.Name, request.Force, request.Trust);
  }
  base::Result<pkgops::Plan> plan;
  std::string_view what;
  if (request.Kind == KindInstall) {
    plan = PlanInstall(ctx, request.Reference, request.Platform);
    what = "installed package";
  } else if (request.Kind == KindUpgrade) {
    plan = PlanUpgrade(ctx, request.Name, request.Prune);
    what = "upgraded packages";
  } else {
    return std::unexpected(
        cliutil::Codedf(cliutil::Kind::kUsage, "unknown plan kind {}", base::Quote(request.Kind)));
  }
  if (!plan || !request.Trust) return plan;
  plan->Request.Trust = true;
  plan->Notes.push_back(FollowUpNote(what));
  plan->Notes.emplace_back(internal::grantNote);
  // The planner sealed the plan before the flag and notes were added, so it's sealed again, after
  // the last change.
  internal::seal(*plan);
  return plan;
}

}  // namespace qob::pkgops
