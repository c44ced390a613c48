#pragma once

// What the installation manager uses of the registry client and the trust
// gate, held as replaceable functions: the pull of a package reference into
// a verified bundle directory, the reference text that receipts record, and
// the trust gate that decides whether a pulled package may be installed or
// deployed. They default to the registry client (internal/ociclient) and
// the trust gate of internal/trust; tests install fakes.
//
// The services are a process-wide value: set once before any command runs
// (tests set them per test) and only read afterwards.
//
// A package reaches the disk only after the gate admitted exactly what was
// pulled, and the types say so: a pull gives a StagedPull, whose bundle is
// out of reach; only AdmitPulled, which runs the gate, turns it into an
// AdmittedPull, which gives the bundle. The services' Pull and Enforce can
// be set by anyone but called only by the pulls and the gate.

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/io.hpp"
#include "core/base/time.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/oci/client.hpp"
#include "internal/oci/reference.hpp"
#include "internal/platform/platform.hpp"
#include "internal/store/staging.hpp"
#include "internal/store/verified.hpp"

namespace qob::install {

// The registry credential callback of the registry client, passed unchanged
// to the pull and to the trust gate; null means the stored credentials.
using CredentialFunc =
    std::function<base::Result<oci::Credential>(const base::Context& ctx, const std::string& host)>;

// What a pull gives: the verified bundle's manifest and the digest the
// reference resolved to (for a multi-platform release, the index's).
struct Pulled {
  manifest::Manifest Manifest{};
  std::string Digest{};
  // The bundle's files that the pull checked as it wrote them, so that the
  // store reads none of them again; a pull may leave it empty.
  store::VerifiedFiles Verified{};
};

// What a caller reviewed before the pull (a plan made from the tag's
// description): the digest the reference named, the package version and
// the package name. Empty fields are not checked.
struct Expected {
  std::string Digest{};
  std::string Version{};
  std::string Name{};
};

// What a pull is asked for.
struct PullArgs {
  std::string Ref{};
  // Must not exist; the pull creates it.
  std::string OutputDir{};
  // Empty: the host platform.
  platform::Platform Platform{};
  CredentialFunc Credential{};
  // The cache home whose blob cache supplies the layers it holds already,
  // copied instead of fetched, and keeps each fetched layer until the pull
  // completes, so that an interrupted pull's layers serve the next (see
  // ociclient::PullOptions::LocalBlobs). Empty: no blob cache is read or
  // written, and every layer is fetched from the registry.
  std::string CacheHome{};
};

// Pulls args.Ref into args.OutputDir and verifies the bundle against its
// manifest.
using PullFunc = base::Result<Pulled>(const base::Context& ctx, const PullArgs& args);

// The reference text to record for ref: ":latest" added when it names
// neither a tag nor a digest.
using ResolveFunc = std::function<base::Result<std::string>(const std::string& ref)>;

// The trust gate: arguments in order the context, the data home, the
// reference (pinned to the pulled digest), the package name, its type, the
// credential, and the repository key the name moves from (empty unless an
// install moves it); an error refuses the package.
using EnforceFunc = base::Error(const base::Context& ctx, const std::string& home,
                                const std::string& ref, const std::string& name,
                                const std::string& type, const CredentialFunc& credential,
                                const std::string& moved_from);

class StagedPull;
class AdmittedPull;

// Pulls args.Ref into dir/bundle with the services' Pull: dir is a
// directory the caller made and holds, and removes when done (the bundle
// goes with it). args.OutputDir is set here.
base::Result<StagedPull> PullInto(const base::Context& ctx, const std::string& dir, PullArgs args);

// A pull into a new staging directory of cache_home (store::NewStaging,
// named after prefix), with its layers taken from that cache home's blob
// cache where it holds them: args.OutputDir and args.CacheHome are set
// here. What arrived is checked against want (CheckExpected). The staging
// directory stays held as long as the result, and the AdmittedPull made
// of it, lives, and goes with it.
base::Result<StagedPull> PullStaged(const base::Context& ctx, const std::string& cache_home,
                                    std::string_view prefix, PullArgs args, const Expected& want);

// The trust gate for a staged pull: the services' Enforce judges
// PinnedReference(ref, digest) of the reference and the digest that were
// pulled, exactly the content that was pulled and verified, never whatever
// the tag names by now, with the pull's credential. moved_from: see
// EnforceFunc. What the gate refuses goes with the StagedPull given here
// (a PullStaged's staging directory with it).
base::Result<AdmittedPull> AdmitPulled(const base::Context& ctx, const std::string& home,
                                       StagedPull staged, const std::string& moved_from = "");

// A replaceable function of the services that only the pulls and the gate
// above can call. Anything callable as Sig converts to it, so tests and
// programs set it as they set a std::function; but no caller runs the pull
// or the gate by hand, and so reaches a bundle past AdmitPulled.
template <class Sig>
class Seam;
template <class R, class... A>
class Seam<R(A...)> {
 public:
  // Any callable as Sig; never a Seam (its call is private): copies copy.
  template <std::convertible_to<std::function<R(A...)>> F>
  Seam(F f) : f_(std::move(f)) {}  // NOLINT(google-explicit-constructor): s.Pull = f

 private:
  friend base::Result<StagedPull> PullInto(const base::Context& ctx, const std::string& dir,
                                           PullArgs args);
  friend base::Result<AdmittedPull> AdmitPulled(const base::Context& ctx, const std::string& home,
                                                StagedPull staged, const std::string& moved_from);

  R operator()(A... a) const { return f_(std::forward<A>(a)...); }

  std::function<R(A...)> f_;
};

struct Services {
  Seam<PullFunc> Pull = RegistryPull;
  ResolveFunc ResolvedReference = RegistryReference;
  Seam<EnforceFunc> Enforce = TrustGate;
  base::Clock Clock{};             // install and deploy times
  base::Writer* Stderr = nullptr;  // warnings; null is this process's standard error

  // The defaults: the registry client's package pull (ociclient::Pull for
  // the platform, the digest being the one the reference resolved to), its
  // ResolvedReference, and trust::Enforce.
  static base::Result<Pulled> RegistryPull(const base::Context& ctx, const PullArgs& args);
  static base::Result<std::string> RegistryReference(const std::string& ref);
  static base::Error TrustGate(const base::Context& ctx, const std::string& home,
                               const std::string& ref, const std::string& name,
                               const std::string& type, const CredentialFunc& credential,
                               const std::string& moved_from);
};

// Replaces the process-wide services.
void SetServices(Services s);

// The process-wide services.
const Services& services();

// ref without its tag or digest: the registry and the repository path.
using oci::RepositoryOf;

// The reference that names exactly the content pulled: ref's repository
// (registry and path, without its tag or digest) followed by "@" and
// digest, which must be a sha256 digest ("sha256:" and 64 lower-case hex
// digits).
base::Result<std::string> PinnedReference(const std::string& ref, const std::string& digest);

// A package that was pulled and verified but not yet admitted by the trust
// gate: what was pulled (its manifest and digest) can be read, to report
// it or to decide how to admit it, but not its bundle. Made only by the
// pulls; move-only.
class StagedPull {
 public:
  StagedPull(StagedPull&&) noexcept = default;
  StagedPull& operator=(StagedPull&&) noexcept = default;

  const install::Pulled& Pulled() const { return pulled_; }

 private:
  friend class AdmittedPull;
  friend base::Result<StagedPull> PullInto(const base::Context& ctx, const std::string& dir,
                                           PullArgs args);
  friend base::Result<StagedPull> PullStaged(const base::Context& ctx,
                                             const std::string& cache_home, std::string_view prefix,
                                             PullArgs args, const Expected& want);
  friend base::Result<AdmittedPull> AdmitPulled(const base::Context& ctx, const std::string& home,
                                                StagedPull staged, const std::string& moved_from);
  StagedPull() = default;

  store::Staging staging_{};  // empty unless PullStaged made it
  std::string bundle_{};
  std::string ref_{};  // the reference pulled
  CredentialFunc credential_{};
  install::Pulled pulled_{};
};

// A pulled package that the trust gate admitted: the only road from a pull
// to its bundle, and so to installing, deploying, copying or unpacking what
// was pulled. Made only by AdmitPulled; move-only.
class AdmittedPull {
 public:
  AdmittedPull(AdmittedPull&&) noexcept = default;
  AdmittedPull& operator=(AdmittedPull&&) noexcept = default;

  // The verified bundle directory.
  const std::string& Bundle() const { return staged_.bundle_; }
  const install::Pulled& Pulled() const { return staged_.pulled_; }

 private:
  friend base::Result<AdmittedPull> AdmitPulled(const base::Context& ctx, const std::string& home,
                                                StagedPull staged, const std::string& moved_from);
  explicit AdmittedPull(StagedPull staged) : staged_(std::move(staged)) {}

  StagedPull staged_;
};

// No error when pulled is what want says; otherwise, so that nothing but
// the reviewed content is installed, "%s names %s now, not the reviewed %s
// (plan again)" (ref, pulled digest, wanted digest) or "%s holds %s@%s now,
// not the reviewed version %s (plan again)".
base::Error CheckExpected(const std::string& ref, const Pulled& pulled, const Expected& want);

// Writes "warning: <text>" and a line feed to the services' Stderr.
void Warn(const std::string& text);

}  // namespace qob::install
