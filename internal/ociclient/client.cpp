/*
 * Builds the repository and registry clients that the package's calls go through, and holds small
 * helpers for platforms and image types. A reference is parsed first; then configureRepository
 * picks plain HTTP or TLS from the registry name and installs a new client from AuthClient.
 * NewRepository and NewTagTarget add a default tag and a digest check on top of that path. Clients
 * copy the process-wide settings when they are made, so a setter affects later clients and not
 * existing ones. The progress function and the connection pool travel in the context instead.
 */
#include "internal/ociclient/client.hpp"

#include <fmt/format.h>

#include "core/base/quote.hpp"
#include "core/base/time.hpp"
#include "internal/creds/creds.hpp"
#include "internal/oci/reference.hpp"
#include "internal/ociclient/internal.hpp"
#include "internal/regaddr/regaddr.hpp"

namespace qob::ociclient {
namespace {

// The process-wide settings; written before the first registry call, then
// only read.
TLSConfig globalTLS;
// Default-constructed, so the policy's own defaults apply until SetRetryPolicy is called.
oci::RetryPolicy globalRetry;
base::Clock globalClock;

// The context value under which WithProgress keeps its function.
struct progressKey {
  // The struct's type serves as the lookup key, so no other context value can collide with it.
  ProgressFunc fn;
};

}  // namespace

void SetTLSConfig(TLSConfig cfg) {
  // The path has to be handed on before the next line moves cfg away.
  creds::SetExtraCAFile(cfg.CACertFile);
  globalTLS = std::move(cfg);
}
TLSConfig CurrentTLSConfig() { return globalTLS; }
void SetRetryPolicy(oci::RetryPolicy policy) { globalRetry = std::move(policy); }
void SetClock(base::Clock clock) { globalClock = std::move(clock); }

// Converting to UTC first keeps the text independent of the machine's time zone.
std::string createdNow() { return base::FormatRFC3339(globalClock.Now().UTC()); }

// A null fn is stored like any other. The inner value then hides an outer one, which is how
// reporting is switched off for a subtree of calls.
base::Context WithProgress(const base::Context& ctx, ProgressFunc fn) {
  return base::WithValue(ctx, progressKey{std::move(fn)});
}

// The pointer leads into the value that the context holds, so it is good while that context lives.
// Callers have two silent cases to check: a null pointer, and a pointer to an empty function.
const ProgressFunc* progressFunc(const base::Context& ctx) {
  const progressKey* key = base::Value<progressKey>(ctx);
  return key == nullptr ? nullptr : &key->fn;
}

base::Context SharingConnections(const base::Context& ctx) {
  base::Result<std::shared_ptr<oci::ConnectionPool>> pool =
      oci::ConnectionPool::New(globalTLS.CACertFile);
  if (!pool) return ctx;
  return oci::WithConnectionPool(ctx, std::move(*pool));
}

base::Result<std::shared_ptr<oci::Client>> AuthClient(const CredentialFunc& credential) {
  // The CA file is read here, for every client: nothing of it is kept.
  return oci::Client::New({
      .credential = credential ? credential : creds::StoredFunc(),
      .retry = globalRetry,
      .ca_file = globalTLS.CACertFile,
  });
}

// If the client cannot be made, repo already has its scheme set but no client, so callers drop it
// and return the error.
base::Error configureRepository(oci::Repository& repo, std::string_view registryName,
                                const CredentialFunc& credential) {
  repo.set_plain_http(regaddr::PlainHTTP(registryName));
  base::Result<std::shared_ptr<oci::Client>> client = AuthClient(credential);
  if (!client) return client.error();
  repo.set_client(std::move(*client));
  return {};
}

base::Result<RepositoryRef> repositoryFromReference(std::string_view ref,
                                                    const CredentialFunc& credential) {
  base::Result<oci::Reference> parsed = oci::ParseReference(ref);
  if (!parsed) return std::unexpected(base::Errorf("parse reference: {}", parsed.error()));
  // The tag or digest is moved out and the field cleared, since a moved-from string has no
  // guaranteed content. The registry name is copied because the next step moves the whole parsed
  // reference into the repository.
  std::string reference = std::move(parsed->reference);
  parsed->reference.clear();
  const std::string registry = parsed->registry;
  RepositoryRef out{oci::Repository(std::move(*parsed)), std::move(reference)};
  if (base::Error err = configureRepository(out.Repository, registry, credential)) {
    return std::unexpected(err);
  }
  return out;
}

base::Result<RepositoryRef> NewRepository(std::string_view ref, const CredentialFunc& credential) {
  base::Result<RepositoryRef> out = repositoryFromReference(ref, credential);
  // The parser leaves the field empty when neither part is given, so "host:5000/team/app" yields
  // "latest".
  if (out && out->Reference.empty()) out->Reference = std::string(oci::kDefaultTag);
  return out;
}

base::Result<RepositoryRef> NewTagTarget(std::string_view ref, const CredentialFunc& credential) {
  // The digest check comes after this call, so a malformed reference or a bad CA file is reported
  // first.
  base::Result<RepositoryRef> out = NewRepository(ref, credential);
  // Tags hold no ":"; a digest always does.
  if (out && out->Reference.find(':') != std::string::npos) {
    return std::unexpected(base::NewError(
        fmt::format("push to {}: a digest names content already pushed, not a tag to push under "
                    "(use registry/repository:tag)",
                    base::Quote(ref)),
        {oci::ErrInvalidReference}));
  }
  return out;
}

base::Result<oci::Repository> NewRepositoryRef(std::string_view repositoryRef,
                                               const CredentialFunc& credential) {
  const std::string_view registry = repositoryRef.substr(0, repositoryRef.find('/'));
  base::Result<oci::Repository> repo = oci::Repository::New(repositoryRef);
  if (!repo) return repo;
  if (base::Error err = configureRepository(*repo, registry, credential)) {
    return std::unexpected(err);
  }
  return repo;
}

base::Result<std::string> ResolvedReference(std::string_view ref) {
  base::Result<oci::Reference> parsed = oci::ParseReference(ref);
  if (!parsed) return std::unexpected(base::Errorf("parse reference: {}", parsed.error()));
  // The suffix goes onto the caller's own text; the parsed form serves to validate it and to see
  // whether a tag or digest is present.
  if (parsed->reference.empty()) return std::string(ref) + ":" + std::string(oci::kDefaultTag);
  return std::string(ref);
}

base::Result<oci::Registry> NewRegistry(std::string_view registryName,
                                        const CredentialFunc& credential) {
  const std::string name = regaddr::Normalize(registryName);
  base::Result<oci::Registry> registry = oci::Registry::New(name);
  if (!registry) return registry;
  registry->set_plain_http(regaddr::PlainHTTP(name));
  base::Result<std::shared_ptr<oci::Client>> client = AuthClient(credential);
  if (!client) return std::unexpected(client.error());
  registry->set_client(std::move(*client));
  return registry;
}

base::Error Ping(const base::Context& ctx, std::string_view registryName,
                 const CredentialFunc& credential) {
  base::Result<oci::Registry> registry = NewRegistry(registryName, credential);
  if (!registry) return registry.error();
  return registry->Ping(ctx);
}

base::Result<std::string> FetchVerified(const base::Context& ctx, oci::Repository& repo,
                                        const oci::Descriptor& desc) {
  return repo.Fetch(ctx, desc, kMaxInMemoryBlobBytes);
}

// ---------------------------------------------------------------- predicates

bool isContainerImage(const oci::Manifest& m) {
  // The configuration's type decides, not the manifest's, because packages and images can share a
  // manifest type.
  return m.config.media_type == oci::kMediaTypeImageConfig ||
         m.config.media_type == oci::kMediaTypeDockerContainerConfig;
}

std::string platformString(const oci::Platform& p) {
  std::string out = p.os + "/" + p.architecture;
  // The variant is left out when empty, so the text does not end in a slash.
  if (!p.variant.empty()) out += "/" + p.variant;
  return out;
}

std::string platformLabel(const std::optional<platform::Platform>& p) {
  return p ? p->String() : "platform-neutral";
}

platform::Platform hostPlatform() { return platform::Host(); }

platform::Platform fromOCI(const oci::Platform& p) {
  return platform::Platform{.OS = p.os, .Arch = p.architecture, .Variant = p.variant};
}

// The reverse of fromOCI for the system, architecture and variant.
oci::Platform toOCI(const platform::Platform& p) {
  oci::Platform out;
  out.os = p.OS;
  out.architecture = p.Arch;
  out.variant = p.Variant;
  return out;
}

}  // namespace qob::ociclient
