/*
 * Turns the process-wide scope into the store's directories. Each home lookup builds the
 * application descriptor from the current scope, constructs a resolver for it and calls one
 * resolver member, so nothing is cached between calls and a changed scope shows in the next one.
 * The remaining path functions only join strings below a home that the caller passes in.
 */
#include "internal/store/home.hpp"

#include <atomic>

#include "core/paths/resolver.hpp"

namespace qob::store {

namespace {

// Relaxed order is enough, because no other data is published through this value; the atomic only
// rules out torn or racing reads.
std::atomic<core::Scope> g_scope{core::Scope::UserScope};

// One directory of a resolver built afresh for Application().
template <class Dir>
base::Result<std::string> Resolve(Dir dir) {
  base::Result<core::paths::Resolver> resolver = core::paths::New(Application());
  if (!resolver) return std::unexpected(resolver.error());
  // dir points to a Resolver member function, which lets the four lookups share one construction
  // and error path.
  return ((*resolver).*dir)();
}

}  // namespace

void SetScope(core::Scope scope) { g_scope.store(scope, std::memory_order_relaxed); }

bool SystemScope() { return g_scope.load(std::memory_order_relaxed) == core::Scope::SystemScope; }

core::Application Application() {
  return core::Application{.Name = "qob",
                           .Kind = core::ApplicationKind::CLI,
                           .Scope = g_scope.load(std::memory_order_relaxed)};
}

base::Result<std::string> Home() { return Resolve(&core::paths::Resolver::DataDir); }
base::Result<std::string> CacheHome() { return Resolve(&core::paths::Resolver::CacheDir); }
base::Result<std::string> StateHome() { return Resolve(&core::paths::Resolver::StateDir); }
base::Result<std::string> BinDir() { return Resolve(&core::paths::Resolver::BinDir); }

std::string StoreDir(const std::string& data_home) {
  return data_home + "/" + std::string(kStoreDirName);
}
std::string PackagesDir(const std::string& data_home) {
  return data_home + "/" + std::string(kPackagesDirName);
}
std::string ProfilesDir(const std::string& data_home) { return data_home + "/profiles"; }
std::string BlobsDir(const std::string& cache_home) {
  return cache_home + "/" + std::string(kBlobsRel);
}

}  // namespace qob::store
