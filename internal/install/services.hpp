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

#include <functional>
#include <string>
#include <string_view>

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
using PullFunc =
    std::function<base::Result<Pulled>(const base::Context& ctx, const PullArgs& args)>;

// The reference text to record for ref: ":latest" added when it names
// neither a tag nor a digest.
using ResolveFunc = std::function<base::Result<std::string>(const std::string& ref)>;

// The trust gate: arguments in order the context, the data home, the
// reference (pinned to the pulled digest), the package name, its type, the
// credential, and the repository key the name moves from (empty unless an
// install moves it); an error refuses the package.
using EnforceFunc = std::function<base::Error(
    const base::Context& ctx, const std::string& home, const std::string& ref,
    const std::string& name, const std::string& type, const CredentialFunc& credential,
    const std::string& moved_from)>;

struct Services {
  PullFunc Pull = RegistryPull;
  ResolveFunc ResolvedReference = RegistryReference;
  EnforceFunc Enforce = TrustGate;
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

// The trust gate for what was pulled from ref: Enforce judges
// PinnedReference(ref, pulled.Digest), exactly the content that was pulled
// and verified, never whatever the tag names by now. moved_from: see
// EnforceFunc.
base::Error AdmitPulled(const base::Context& ctx, const std::string& home, const std::string& ref,
                        const Pulled& pulled, const CredentialFunc& credential,
                        const std::string& moved_from = "");

// A pull into a new staging directory of cache_home (store::NewStaging,
// named after prefix), with its layers taken from that cache home's blob
// cache where it holds them: args.OutputDir and args.CacheHome are set
// here. What arrived is checked against want (CheckExpected). The staging
// directory stays held as long as the result lives and goes with it.
struct StagedPull {
  store::Staging Staging{};
  std::string Bundle{};  // the pulled bundle, inside Staging
  install::Pulled Pulled{};
};
base::Result<StagedPull> PullStaged(const base::Context& ctx, const std::string& cache_home,
                                    std::string_view prefix, PullArgs args, const Expected& want);

// No error when pulled is what want says; otherwise, so that nothing but
// the reviewed content is installed, "%s names %s now, not the reviewed %s
// (plan again)" (ref, pulled digest, wanted digest) or "%s holds %s@%s now,
// not the reviewed version %s (plan again)".
base::Error CheckExpected(const std::string& ref, const Pulled& pulled, const Expected& want);

// Writes "warning: <text>" and a line feed to the services' Stderr.
void Warn(const std::string& text);

}  // namespace qob::install
