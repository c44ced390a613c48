#pragma once

// The store backend: the one interface (Backend) through which the web
// server reaches package operations, the named registry sources, the
// registry client, the trust files, the store lock and the settings, and
// its implementation over them (StoreBackend). Every registry reference a
// remote client names is confined here to the roots of the configured
// sources, and the lists are shaped for the JSON answers (empty lists are
// [], never null).
//
// Concurrency: StoreBackend holds no mutable state and reads the sources,
// trust and settings files again on every call, so any number of request
// threads and the job worker may call it at once. Only Execute changes the
// store, and only while its caller holds the lock taken through Lock.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/io.hpp"
#include "core/base/json.hpp"
#include "core/base/partial.hpp"
#include "core/doctor/doctor.hpp"
#include "core/trust/known_keys.hpp"
#include "core/trust/policy.hpp"
#include "internal/config/config.hpp"
#include "internal/ociclient/describe.hpp"
#include "internal/ociclient/tags.hpp"
#include "internal/pkgops/ops.hpp"
#include "internal/source/source.hpp"
#include "internal/store/lock.hpp"

namespace qob::serve {

struct SearchResult {
  std::string Repository{};         // the source's registry, "/", the repository path
  std::vector<std::string> Tags{};  // ordinary tags, sorted
};

struct BrowseEntry {
  std::string Name{};
  bool Repository = false;
  bool Children = false;
};

struct BrowseListing {
  std::string Path{};
  std::string Root{};  // the host as spelled in Path, then "/" and the prefix
  std::vector<BrowseEntry> Entries{};
  std::vector<std::string> Tags{};  // when Path is a repository: its ordinary tags
};

struct RepositoryInfo {
  ociclient::RepositoryDetails Details{};
  std::vector<std::string> Versions{};  // tags that look like versions, newest first
  std::vector<std::string> Floating{};  // the other ordinary tags, in listing order
};

struct PinnedKey {
  std::string Repository{};
  core::trust::KnownKey Key{};
};

struct TrustInfo {
  bool RequireSignatures = false;
  std::vector<core::trust::Rule> Rules{};
  std::vector<PinnedKey> KnownKeys{};  // by repository, then earliest first
};

struct Updates {
  std::vector<pkgops::Outdated> Packages{};
  std::vector<pkgops::Outdated> Deployments{};
  std::vector<std::string> Unchecked{};  // packages' first, then deployments'
  // Why each entry of Unchecked was not checked: which registry and why.
  std::map<std::string, base::Error> Causes{};
};

struct ConfigRegistry {
  std::string Name{};
  std::string Registry{};
  std::string Username{};
  bool HasPassword = false;
};

struct ConfigInfo {
  std::vector<std::string> SearchOrder{};
  std::string CACert{};
  std::optional<bool> InsecureStore{};
  std::string AutoSignKeys{};
  std::string Error{};
  config::Quessa Quessa{};
  std::vector<ConfigRegistry> Registries{};
};

struct Status {
  core::doctor::Report Doctor{};
  ConfigInfo Config{};
};

// Releases a store lock taken through Backend::Lock.
using ReleaseFunc = std::function<void()>;

// The operations of the web server's backend. Every registry query is
// bounded by ctx; the handlers give it their time limits.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual base::Result<std::string> AttestationStatement(const base::Context& ctx,
                                                         const std::string& reference,
                                                         const std::string& digest) const = 0;
  virtual base::Result<pkgops::AttestationReport> Attestations(
      const base::Context& ctx, const std::string& reference) const = 0;
  virtual base::Result<BrowseListing> Browse(const base::Context& ctx,
                                             const std::string& path) const = 0;
  // Only while the caller holds the store lock.
  virtual base::Partial<pkgops::Result> Execute(const base::Context& ctx, const pkgops::Plan& plan,
                                                base::Writer& out) const = 0;
  // Waits for the store lock (calling waiting at most once with the holder
  // that blocks it) until ctx ends.
  virtual base::Result<ReleaseFunc> Lock(const base::Context& ctx, const std::string& label,
                                         const store::WaitingFunc& waiting) const = 0;
  virtual base::Result<std::vector<pkgops::Package>> Packages() const = 0;
  // A cheap mark of the store's state, for caching what Packages answers:
  // it differs after every change made under the store lock. Empty while
  // the lock is held and when it cannot be told: nothing may be cached then.
  virtual std::string StoreStamp() const = 0;
  virtual base::Result<pkgops::Plan> Plan(const base::Context& ctx,
                                          const pkgops::Request& request) const = 0;
  virtual base::Result<std::vector<source::Source>> Registries() const = 0;
  virtual base::Result<RepositoryInfo> Repository(const base::Context& ctx,
                                                  const std::string& repository) const = 0;
  // The full reference a user's short form names; no network access.
  virtual base::Result<std::string> ResolveReference(const std::string& reference) const = 0;
  virtual base::Result<std::vector<SearchResult>> Search(const base::Context& ctx,
                                                         const std::string& source_name,
                                                         const std::string& query) const = 0;
  virtual base::Result<serve::Status> Status() const = 0;
  virtual base::Result<ociclient::TagDetails> Tag(const base::Context& ctx,
                                                  const std::string& repository,
                                                  const std::string& tag) const = 0;
  virtual base::Result<TrustInfo> Trust() const = 0;
  virtual base::Result<serve::Updates> Updates(const base::Context& ctx) const = 0;
};

// The Backend over the package operations of one store scope.
class StoreBackend : public Backend {
 public:
  // ops: the package operations (Home is the data home every file is read
  // from); config: the settings as loaded; config_path: the --config file.
  // system: the process runs on the system-wide store.
  StoreBackend(std::shared_ptr<const pkgops::Ops> ops, config::Config config,
               std::string config_path, bool system);

  base::Result<std::string> AttestationStatement(const base::Context& ctx,
                                                 const std::string& reference,
                                                 const std::string& digest) const override;
  base::Result<pkgops::AttestationReport> Attestations(const base::Context& ctx,
                                                       const std::string& reference) const override;
  base::Result<BrowseListing> Browse(const base::Context& ctx,
                                     const std::string& path) const override;
  base::Partial<pkgops::Result> Execute(const base::Context& ctx, const pkgops::Plan& plan,
                                        base::Writer& out) const override;
  base::Result<ReleaseFunc> Lock(const base::Context& ctx, const std::string& label,
                                 const store::WaitingFunc& waiting) const override;
  base::Result<std::vector<pkgops::Package>> Packages() const override;
  // Taking and releasing the store lock creates and removes its holder
  // record in the data home, which changes the data home's times: the
  // stamp is the data home's inode, modification and change times, empty
  // while the holder record exists. A change after a read of the stamp is
  // seen where the kernel gives the next change of a queried file a
  // fine-grained time (Linux 6.13 and later); elsewhere two lock cycles
  // within one tick of the clock, with a read between them, would not be.
  std::string StoreStamp() const override;
  base::Result<pkgops::Plan> Plan(const base::Context& ctx,
                                  const pkgops::Request& request) const override;
  base::Result<std::vector<source::Source>> Registries() const override;
  base::Result<RepositoryInfo> Repository(const base::Context& ctx,
                                          const std::string& repository) const override;
  base::Result<std::string> ResolveReference(const std::string& reference) const override;
  base::Result<std::vector<SearchResult>> Search(const base::Context& ctx,
                                                 const std::string& source_name,
                                                 const std::string& query) const override;
  base::Result<serve::Status> Status() const override;
  base::Result<ociclient::TagDetails> Tag(const base::Context& ctx, const std::string& repository,
                                          const std::string& tag) const override;
  base::Result<TrustInfo> Trust() const override;
  base::Result<serve::Updates> Updates(const base::Context& ctx) const override;

 private:
  // Admits a reference only under the root of some configured source:
  // the whole host for a source without prefix, host/prefix (and below)
  // for one with a prefix. Exit code 2 otherwise.
  base::Error checkRegistry(const std::string& reference) const;

  std::shared_ptr<const pkgops::Ops> ops_;
  config::Config config_;
  std::string config_path_;
  bool system_;
};

// The JSON forms of the answers, keys as the API names them.
base::json::Value ToJSON(const SearchResult& r);
base::json::Value ToJSON(const BrowseListing& l);
base::json::Value ToJSON(const RepositoryInfo& r);
base::json::Value ToJSON(const TrustInfo& t);
base::json::Value ToJSON(const Updates& u);
base::json::Value ToJSON(const Status& s);
base::json::Value ToJSON(const source::Source& s);

}  // namespace qob::serve
