/*
 * Answers the web server's questions about packages, registries, trust and settings by calling the
 * package operations and the registry client and reshaping what they return. Repository, Tag and
 * the attestation calls pass through checkRegistry before any registry request; Browse looks for a
 * configured root itself, and Search starts from a source's name and drops hits outside its
 * prefix. A job takes Lock, runs Execute and then calls the release function, and StoreStamp
 * watches the traces that this cycle leaves in the data home. The ToJSON functions at the end
 * build the API's objects from the results.
 */
#include "internal/serve/backend.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "core/base/quote.hpp"
#include "core/base/strings.hpp"
#include "core/trust/timejson.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/doctor/doctor.hpp"
#include "internal/oci/reference.hpp"
#include "internal/ociclient/search.hpp"
#include "internal/regaddr/regaddr.hpp"
#include "internal/semver/semver.hpp"

namespace qob::serve {
namespace {

// Measured in bytes on the expanded reference, so the registry and prefix that a source adds to a
// short form count too.
constexpr std::size_t kMaxReference = 512;

// The host of a registry path: the part before the first "/".
std::string HostPart(std::string_view path) { return std::string(path.substr(0, path.find('/'))); }

// Compares whole path segments: the path must equal the prefix or have a "/" right after it. With
// the prefix "org", "org/app" passes because the character at index 3 is "/", while "orgx/app"
// fails because it is "x". An empty prefix does not stand for everything here, since "app" would
// have to begin with "/"; callers must treat that case themselves.
bool Under(std::string_view path, std::string_view prefix) {
  return path == prefix ||
         (path.starts_with(prefix) && path.size() > prefix.size() && path[prefix.size()] == '/');
}

// A missing list and an empty one both give an empty result. Tags that belong to signatures and
// attestations, such as "sha256-" plus a digest and ".sig", are split off and dropped.
std::vector<std::string> OrdinaryTags(const std::optional<std::vector<std::string>>& tags) {
  if (!tags) return {};
  return ociclient::SplitReferrerTags(*tags).versions;
}

base::json::Value Strings(const std::vector<std::string>& list) {
  // Starts as an explicit array because a default-constructed JSON value is null, and an empty
  // list has to come out as [].
  base::json::Value out = base::json::Value::array();
  for (const std::string& s : list) out.push_back(s);
  return out;
}

// The overload of ToJSON is found through the type of the element when the template is used, so
// types from other namespaces, such as pkgops::Outdated, bring their own conversion.
template <class T>
base::json::Value ToJSONList(const std::vector<T>& list) {
  base::json::Value out = base::json::Value::array();
  for (const T& item : list) out.push_back(ToJSON(item));
  return out;
}

// Keeps an unset variable (nullopt) apart from one set to an empty string. The value is copied
// because later changes to the environment may invalidate the pointer that getenv returns.
std::optional<std::string> Env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

// The operations are shared with the creator, while the settings are held by value: Status keeps
// reporting them as they were passed in here, even if the file changes later.
StoreBackend::StoreBackend(std::shared_ptr<const pkgops::Ops> ops, config::Config config,
                           std::string config_path, bool system)
    : ops_(std::move(ops)),
      config_(std::move(config)),
      config_path_(std::move(config_path)),
      system_(system) {}

// The first source that admits the path ends the search with an empty error, which means success.
// Otherwise the prefixes gathered on the way choose the message: if there are some, the registry
// is known but the path lies outside them; if there are none, the host itself is not configured. A
// failure to read the sources is passed on as it is, without the usage code.
base::Error StoreBackend::checkRegistry(const std::string& reference) const {
  base::Result<oci::Reference> ref = oci::ParseReference(reference);
  if (!ref) return cliutil::Coded(cliutil::Kind::kUsage, ref.error());
  const std::string& host = ref->registry;
  const std::string& path = ref->repository;
  auto sources = source::List(ops_->Home);
  if (!sources) return sources.error();
  std::vector<std::string> prefixes;  // of the sources on this registry
  for (const source::Source& s : *sources) {
    // Both sides are normalized so that different spellings of one registry still match.
    if (regaddr::Normalize(s.Registry) != regaddr::Normalize(host)) continue;
    // The empty prefix opens the whole host and must be tested on its own, because Under does not
    // treat it as a match for ordinary paths.
    if (s.Prefix.empty() || Under(path, s.Prefix)) return {};
    prefixes.push_back(s.Prefix);
  }
  if (!prefixes.empty()) {
    std::string list = base::Join(prefixes, " or ");
    return cliutil::Codedf(
        cliutil::Kind::kUsage,
        "{}/{} is outside the sources configured for {} (prefix {}); see \"qob registry add\"",
        host, path, host, list);
  }
  return cliutil::Codedf(cliutil::Kind::kUsage,
                         "{} is not a configured registry (see \"qob registry add\")", host);
}

// Expands the short form first and then tests the result in steps: length, forbidden characters,
// grammar, configured sources. With a default source of prefix "org", "app:1.0" becomes the
// registry, "/org/app:1.0". Each refusal carries the usage code, except a failure to read the
// sources inside checkRegistry.
base::Result<std::string> StoreBackend::ResolveReference(const std::string& reference) const {
  auto full = source::Resolve(ops_->Home, reference);
  if (!full) return std::unexpected(cliutil::Coded(cliutil::Kind::kUsage, full.error()));
  const std::string& ref = *full;
  // Tested before the steps below, whose messages quote the reference, so those messages stay
  // bounded in length.
  if (ref.size() > kMaxReference) {
    return std::unexpected(cliutil::Codedf(cliutil::Kind::kUsage, "reference too long"));
  }
  // The "@" rules out references by digest, so a reference that gets past this point names a tag
  // at most.
  if (ref.find_first_of("@ \t\r\n") != std::string::npos) {
    return std::unexpected(cliutil::Codedf(cliutil::Kind::kUsage,
                                           "invalid reference {} (want registry/repository[:tag])",
                                           base::Quote(ref)));
  }
  if (auto parsed = oci::ParseReference(ref); !parsed) {
    return std::unexpected(cliutil::Codedf(cliutil::Kind::kUsage, "invalid reference {}: {}",
                                           base::Quote(ref), parsed.error().message()));
  }
  if (base::Error err = checkRegistry(ref)) return std::unexpected(err);
  return ref;
}

base::Result<std::string> StoreBackend::AttestationStatement(const base::Context& ctx,
                                                             const std::string& reference,
                                                             const std::string& digest) const {
  // Checked before the operation runs, so that a refused reference causes no registry request.
  if (base::Error err = checkRegistry(reference)) return std::unexpected(err);
  return ops_->AttestationStatement(ctx, reference, digest);
}

base::Result<pkgops::AttestationReport> StoreBackend::Attestations(
    const base::Context& ctx, const std::string& reference) const {
  if (base::Error err = checkRegistry(reference)) return std::unexpected(err);
  return ops_->Attestations(ctx, reference, std::nullopt, {});
}

// Finds the configured root that contains the path, then lists one level through the registry's
// catalog. The root goes back with the listing, so a client knows how far up it may go.
base::Result<BrowseListing> StoreBackend::Browse(const base::Context& ctx,
                                                 const std::string& path) const {
  auto sources = source::List(ops_->Home);
  if (!sources) return std::unexpected(sources.error());
  std::string host = HostPart(path);
  std::string root;
  for (const source::Source& s : *sources) {
    if (regaddr::Normalize(s.Registry) != regaddr::Normalize(host)) continue;
    // Built with the host as the path spells it, not as the source does, so that the chosen root
    // is literally the beginning of the path.
    std::string candidate = s.Prefix.empty() ? host : host + "/" + s.Prefix;
    // The longest matching root wins, whatever the order of the sources. With one source for the
    // whole host and one for "org", the path host/org/x gets host/org, while host/orgs gets only
    // host.
    if (Under(path, candidate) && candidate.size() > root.size()) root = candidate;
  }
  if (root.empty()) {
    return std::unexpected(
        cliutil::Codedf(cliutil::Kind::kUsage,
                        "{} is not under a configured registry (see \"qob registry list\")", path));
  }
  auto listing = ociclient::Browse(ctx, path, nullptr);
  if (!listing) {
    // A registry without a usable catalog is reported as not found, with advice to open a
    // repository by name; other failures get their general classification.
    if (base::Is(listing.error(), ociclient::ErrCatalogUnavailable)) {
      return std::unexpected(cliutil::NotFoundf(
          "{} offers no repository catalog to browse (or denies it to this account); open a "
          "repository by its name instead",
          host));
    }
    return std::unexpected(pkgops::ClassifyError(listing.error()));
  }
  BrowseListing out{.Path = path, .Root = root};
  for (const ociclient::BrowseEntry& e : listing->Entries) {
    out.Entries.push_back({e.Name, e.IsRepository, e.HasChildren});
  }
  out.Tags = OrdinaryTags(listing->Tags);
  return out;
}

// Runs the plan and, after a success that changed something, adds one line to the job's output
// about install operations still waiting. The result is returned together with the error, so
// counts of a partly finished run are kept.
base::Partial<pkgops::Result> StoreBackend::Execute(const base::Context& ctx,
                                                    const pkgops::Plan& plan,
                                                    base::Writer& out) const {
  auto [result, err] = ops_->Execute(ctx, plan, out);
  bool changed =
      result.Installed + result.Upgraded + result.Removed + result.Applied + result.Granted > 0;
  // A failed run, a setup or trust request and a run that changed nothing get no such line.
  if (!err && plan.Request.Kind != pkgops::KindSetup && !plan.Request.Trust && changed) {
    // Only the operations of the packages this plan touched: the others
    // were pending before and are not this job's news.
    std::vector<std::string> packages;
    for (const pkgops::Change& c : plan.Steps()) {
      // A plan may hold several steps for one package; keeping each name once avoids repeated
      // hints and preserves the order of the steps.
      if (std::ranges::find(packages, c.Package) == packages.end()) packages.push_back(c.Package);
    }
    std::vector<std::string> hints;
    for (const std::string& name : packages) {
      for (std::string& hint : ops_->SetupHint(ctx, name)) hints.push_back(std::move(hint));
    }
    if (!hints.empty()) {
      (void)out.Write(
          fmt::format("{} install operation(s) pending ({}) -- review them under Setup\n",
                      hints.size(), base::Join(hints, "; ")));
    }
  }
  return {result, err};
}

base::Result<ReleaseFunc> StoreBackend::Lock(const base::Context& ctx, const std::string& label,
                                             const store::WaitingFunc& waiting) const {
  auto lock = store::AcquireLock(ctx, ops_->Home, label, waiting);
  if (!lock) return std::unexpected(lock.error());
  // std::function needs a callable that can be copied, so the lock moves into a shared pointer and
  // copies of the release function refer to the same lock.
  auto held = std::make_shared<store::Lock>(std::move(*lock));
  return ReleaseFunc([held] { (void)held->Unlock(); });
}

base::Result<std::vector<pkgops::Package>> StoreBackend::Packages() const {
  return ops_->Packages();
}

// The times of the data home are read before the holder record is looked for. A lock taken in
// between then either shows as a record, giving an empty stamp, or has already been released and
// leaves an older stamp that later reads should not match. In the reverse order, a stamp could be
// taken in the middle of a change and pass for a settled state.
std::string StoreBackend::StoreStamp() const {
  struct stat home {};
  if (::stat(ops_->Home.c_str(), &home) != 0) return "";
  struct stat info {};
  // Only ENOENT proves that there is no holder record; any other failure leaves the state unknown
  // and gives the empty stamp. errno is read only after lstat has failed.
  if (::lstat(store::LockInfoPath(ops_->Home).c_str(), &info) == 0 || errno != ENOENT) return "";
  return fmt::format("{}:{}.{}:{}.{}", home.st_ino, home.st_mtim.tv_sec, home.st_mtim.tv_nsec,
                     home.st_ctim.tv_sec, home.st_ctim.tv_nsec);
}

base::Result<pkgops::Plan> StoreBackend::Plan(const base::Context& ctx,
                                              const pkgops::Request& request) const {
  return ops_->Plan(ctx, request);
}

base::Result<std::vector<source::Source>> StoreBackend::Registries() const {
  return source::List(ops_->Home);
}

base::Result<RepositoryInfo> StoreBackend::Repository(const base::Context& ctx,
                                                      const std::string& repository) const {
  if (base::Error err = checkRegistry(repository)) return std::unexpected(err);
  ociclient::DescribeRepositoryResult described =
      ociclient::DescribeRepository(ctx, repository, nullptr);
  if (described.Err) return std::unexpected(pkgops::ClassifyError(described.Err));
  auto tags = ociclient::ListTags(ctx, repository, nullptr);
  if (!tags) return std::unexpected(pkgops::ClassifyError(tags.error()));
  RepositoryInfo info{.Details = std::move(described.Details)};
  // Referrer tags are dropped first, then each remaining tag moves into one of the two lists;
  // "v2.0.0" counts as a version, "latest" as floating.
  for (std::string& tag : ociclient::SplitReferrerTags(*tags).versions) {
    (semver::LooksLikeVersion(tag) ? info.Versions : info.Floating).push_back(std::move(tag));
  }
  // The arguments to Compare are swapped to sort downwards. The comparison is by version and not
  // by text, so 1.10.0 comes before 1.9.0.
  std::sort(info.Versions.begin(), info.Versions.end(),
            [](const std::string& a, const std::string& b) { return semver::Compare(b, a) < 0; });
  return info;
}

// Asks the whole registry of the named source and filters afterwards, so hits from outside the
// prefix are fetched but not returned.
base::Result<std::vector<SearchResult>> StoreBackend::Search(const base::Context& ctx,
                                                             const std::string& source_name,
                                                             const std::string& query) const {
  auto src = source::Get(ops_->Home, source_name);
  if (!src) {
    return std::unexpected(
        cliutil::NotFoundf("no configured registry named {}", base::Quote(source_name)));
  }
  auto hits = ociclient::Search(ctx, src->Registry, query, nullptr);
  if (!hits) {
    if (base::Is(hits.error(), ociclient::ErrCatalogUnavailable)) {
      return std::unexpected(cliutil::NotFoundf(
          "{} offers no repository catalog to search (or denies it to this account); open a "
          "repository by its name instead",
          src->Registry));
    }
    return std::unexpected(pkgops::ClassifyError(hits.error()));
  }
  std::vector<SearchResult> out;
  for (const ociclient::SearchResult& hit : *hits) {
    std::string path = hit.Repository.substr(hit.Repository.find('/') + 1);
    // The added "/" keeps a neighbour such as "orgx/app" out of a source with the prefix "org".
    if (!src->Prefix.empty() && !path.starts_with(src->Prefix + "/")) continue;
    out.push_back({hit.Repository, OrdinaryTags(hit.Tags)});
  }
  return out;
}

// Gathers a fresh doctor report and the settings held by this backend. Bad signing settings do not
// fail the call but go into the Error field, so the rest of the page can still be shown; only a
// failure to find the system or user path ends it.
base::Result<serve::Status> StoreBackend::Status() const {
  serve::Status status;
  status.Doctor =
      doctor::Run({.System = system_, .ConfigPath = config_path_, .CACert = config_.CACert});
  auto system_path = config::categoryPath(core::Scope::SystemScope);
  if (!system_path) return std::unexpected(system_path.error());
  auto user_path = config::categoryPath(core::Scope::UserScope);
  if (!user_path) return std::unexpected(user_path.error());
  ConfigInfo& c = status.Config;
  // Three places are always listed; a config path given at construction is added as the fourth.
  c.SearchOrder = {*system_path, *user_path, std::string(config::kFilename)};
  if (!config_path_.empty()) c.SearchOrder.push_back(config_path_);
  c.CACert = config_.CACert;
  c.InsecureStore = config_.InsecureStore;
  if (auto keys = config::AutoSignKeys(config_, Env); keys) {
    c.AutoSignKeys = keys->empty() ? "file" : *keys;
  } else {
    c.Error = "signing.auto_sign_keys: " + keys.error().message();
  }
  c.Quessa = config::QuessaSettings(config_);
  for (const config::Registry& r : config_.Registries) {
    // The password is reduced to whether there is one, so the value itself does not enter the
    // status.
    c.Registries.push_back({r.Name, r.Registry, r.Username, !r.Password.empty()});
  }
  return status;
}

base::Result<ociclient::TagDetails> StoreBackend::Tag(const base::Context& ctx,
                                                      const std::string& repository,
                                                      const std::string& tag) const {
  if (base::Error err = checkRegistry(repository)) return std::unexpected(err);
  auto details = ociclient::Describe(ctx, repository, tag, nullptr);
  if (!details) return std::unexpected(pkgops::ClassifyError(details.error()));
  return details;
}

// Reads both trust files and flattens the keys, held per repository, into one list of pairs. An
// error names the file it came from, and a policy without rules gives an empty list.
base::Result<TrustInfo> StoreBackend::Trust() const {
  auto policy = core::trust::LoadPolicy(core::trust::DefaultPolicyPath(ops_->Home));
  if (!policy) return std::unexpected(base::Errorf("trust policy: {}", policy.error()));
  auto keys = core::trust::LoadKnownKeys(core::trust::DefaultKnownKeysPath(ops_->Home));
  if (!keys) return std::unexpected(base::Errorf("pinned keys: {}", keys.error()));
  TrustInfo info{.RequireSignatures = policy->RequireSignatures,
                 .Rules = policy->Rules.value_or(std::vector<core::trust::Rule>{})};
  for (const auto& [repo, list] : keys->Repositories) {
    for (const core::trust::KnownKey& k : list) info.KnownKeys.push_back({repo, k});
  }
  // Equal repository and time leave two keys in the order in which they were collected, because
  // the sort is stable.
  std::stable_sort(info.KnownKeys.begin(), info.KnownKeys.end(),
                   [](const PinnedKey& a, const PinnedKey& b) {
                     if (a.Repository != b.Repository) return a.Repository < b.Repository;
                     return a.Key.AddedAt < b.Key.AddedAt;
                   });
  return info;
}

base::Result<serve::Updates> StoreBackend::Updates(const base::Context& ctx) const {
  base::Result<pkgops::UpdateReport> check = ops_->CheckUpdates(ctx, {});
  if (!check) return std::unexpected(check.error());
  const pkgops::OutdatedReport& packages = check->Packages;
  const pkgops::OutdatedReport& deployments = check->Deployments;
  serve::Updates u{.Packages = packages.Outdated,
                   .Deployments = deployments.Outdated,
                   .Unchecked = packages.Unchecked,
                   .Causes = packages.Causes};
  // Appended after the packages' entries, which the copy above has already placed first.
  u.Unchecked.insert(u.Unchecked.end(), deployments.Unchecked.begin(), deployments.Unchecked.end());
  // Inserting into a map keeps entries that exist: if a package and a deployment share a name, the
  // package's cause stays.
  u.Causes.insert(deployments.Causes.begin(), deployments.Causes.end());
  return u;
}

base::json::Value ToJSON(const SearchResult& r) {
  return {{"repository", r.Repository}, {"tags", Strings(r.Tags)}};
}

base::json::Value ToJSON(const BrowseListing& l) {
  base::json::Value entries = base::json::Value::array();
  for (const BrowseEntry& e : l.Entries) {
    entries.push_back({{"name", e.Name}, {"repository", e.Repository}, {"children", e.Children}});
  }
  return {{"path", l.Path}, {"root", l.Root}, {"entries", entries}, {"tags", Strings(l.Tags)}};
}

base::json::Value ToJSON(const RepositoryInfo& r) {
  return {{"details", ociclient::ToJSON(r.Details)},
          {"versions", Strings(r.Versions)},
          {"floating", Strings(r.Floating)}};
}

base::json::Value ToJSON(const TrustInfo& t) {
  base::json::Value rules = base::json::Value::array();
  for (const core::trust::Rule& rule : t.Rules) {
    base::json::Value r = core::trust::ToJSON(rule);
    // The index operator adds a null for a missing key, so a rule without the field and one with a
    // null both end up with [].
    if (r["allowed_keys"].is_null()) r["allowed_keys"] = base::json::Value::array();
    rules.push_back(std::move(r));
  }
  base::json::Value keys = base::json::Value::array();
  for (const PinnedKey& k : t.KnownKeys) {
    base::json::Value entry = {{"repository", k.Repository}};
    base::json::Value key = core::trust::ToJSON(k.Key);
    // Copies the key's own fields beside "repository", which gives one flat object per key instead
    // of a nested one.
    for (auto& [name, value] : key.items()) entry[name] = value;
    keys.push_back(std::move(entry));
  }
  return {{"require_signatures", t.RequireSignatures}, {"rules", rules}, {"known_keys", keys}};
}

base::json::Value ToJSON(const Updates& u) {
  base::json::Value out = {{"packages", ToJSONList(u.Packages)},
                           {"deployments", ToJSONList(u.Deployments)},
                           {"unchecked", Strings(u.Unchecked)}};
  // Left out when there are no causes, so clients must treat the field as optional.
  if (!u.Causes.empty()) out["unchecked_causes"] = pkgops::CausesJSON(u.Causes);
  return out;
}

// The doctor report is written as JSON text and parsed back, which reuses its own output format.
// If the text cannot be parsed, an empty object takes its place.
base::json::Value ToJSON(const Status& s) {
  base::StringWriter w;
  (void)s.Doctor.Write(w, true);
  base::json::Value doctor = base::json::Parse(w.str()).value_or(base::json::Value::object());
  // Fills in lists that are missing or null; an empty report thus becomes an object with "paths"
  // and "checks" both [].
  for (const char* list : {"paths", "checks"}) {
    if (!doctor.contains(list) || doctor[list].is_null()) doctor[list] = base::json::Value::array();
  }
  const ConfigInfo& c = s.Config;
  base::json::Value config = {{"search_order", Strings(c.SearchOrder)}};
  base::json::PutIfNotEmpty(config, "ca_cert", c.CACert);
  // Tests whether the setting is present, not its value: an explicit false is written, an unset
  // one is omitted.
  if (c.InsecureStore) config["insecure_store"] = *c.InsecureStore;
  base::json::PutIfNotEmpty(config, "auto_sign_keys", c.AutoSignKeys);
  base::json::PutIfNotEmpty(config, "error", c.Error);
  // The object appears only if at least one of its two fields is set, so it is never written
  // empty.
  if (!c.Quessa.Bin.empty() || !c.Quessa.Config.empty()) {
    base::json::Value q = base::json::Value::object();
    base::json::PutIfNotEmpty(q, "bin", c.Quessa.Bin);
    base::json::PutIfNotEmpty(q, "config", c.Quessa.Config);
    config["quessa"] = q;
  }
  base::json::Value registries = base::json::Value::array();
  for (const ConfigRegistry& r : c.Registries) {
    base::json::Value entry = {{"name", r.Name}, {"registry", r.Registry}};
    base::json::PutIfNotEmpty(entry, "username", r.Username);
    entry["has_password"] = r.HasPassword;
    registries.push_back(std::move(entry));
  }
  config["registries"] = registries;
  return {{"doctor", doctor}, {"config", config}};
}

base::json::Value ToJSON(const source::Source& s) {
  base::json::Value out = {{"name", s.Name}, {"registry", s.Registry}};
  base::json::PutIfNotEmpty(out, "prefix", s.Prefix);
  // Present only when true; a client reads its absence as false.
  if (s.Default) out["default"] = true;
  return out;
}

}  // namespace qob::serve
