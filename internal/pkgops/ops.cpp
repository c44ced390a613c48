/*
 * Makes an Ops for the current store scope and routes each store-changing step to its function in
 * Seams when one is set, otherwise to the install library. The steps pass on this object's own
 * Home, so they all act on the same store. The choice is made at each call, and a set seam
 * replaces the real operation entirely.
 */
#include "internal/pkgops/ops.hpp"

#include "internal/install/profiles.hpp"
#include "internal/store/home.hpp"

namespace qob::pkgops {

base::Result<Ops> Ops::ForCurrentScope() {
  base::Result<std::string> home = store::Home();
  if (!home) return std::unexpected(home.error());
  base::Result<std::string> cache = store::CacheHome();
  if (!cache) return std::unexpected(cache.error());
  return Ops{.Home = *home, .CacheHome = *cache, .Registry = std::make_shared<OCIRegistry>()};
}

base::Result<store::Receipt> Ops::installStep(const base::Context& ctx, const std::string& ref,
                                              const install::Options& opts) const {
  if (Seams.install) return Seams.install(ctx, Home, CacheHome, ref, opts);
  return install::Install(ctx, Home, CacheHome, ref, opts);
}

base::Result<install::DeployReceipt> Ops::deployStep(const base::Context& ctx,
                                                     const std::string& ref,
                                                     const std::string& target,
                                                     const install::DeployOptions& opts) const {
  if (Seams.deploy) return Seams.deploy(ctx, Home, ref, target, opts);
  return install::Deploy(ctx, Home, ref, target, opts);
}

base::Result<std::vector<store::Receipt>> Ops::removeStep(const std::string& name,
                                                          const std::string& version) const {
  if (Seams.remove) return Seams.remove(Home, name, version);
  return install::Remove(Home, name, version);
}

base::Result<install::Undeployment> Ops::undeployStep(const std::string& name,
                                                      const std::string& target) const {
  if (Seams.undeploy) return Seams.undeploy(Home, name, target);
  // The value and the error come back side by side here; a set error wins, and the value beside it
  // is dropped.
  auto [removed, err] = install::RemoveDeployment(Home, name, target);
  if (err) return std::unexpected(err);
  return removed;
}

base::Error Ops::useStep(const std::string& name, const std::string& version) const {
  // The profile is fixed, so callers cannot switch a version in another profile through this step.
  if (Seams.use) return Seams.use(Home, name, version, install::kDefaultProfile);
  return install::Use(Home, name, version, install::kDefaultProfile);
}

// Returns a copy of the seam's Env; without one, HostEnv() is asked again on each call.
planfile::Env Ops::planEnv() const { return Seams.env ? *Seams.env : planfile::HostEnv(); }

}  // namespace qob::pkgops
