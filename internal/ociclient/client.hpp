#pragma once

// The registry client's base: how every operation of this package builds
// its clients. A client is made per call and dropped when the call
// returns: the HTTP client trusts the system's roots plus the extra CA file
// of the process-wide TLS settings (read again for every client), retries
// with the OCI client's policy, and authenticates through a credential
// function (absent: the stored credentials) with a token cache that lives
// as long as the client. Plain HTTP follows regaddr::PlainHTTP.
//
// An operation of many short calls (an update check, a plan, a search)
// runs them under SharingConnections, so that its clients, each with its own
// tokens, send their requests over one pool of connections.
//
// Progress lines of the operations go to the ProgressFunc that the context
// carries (WithProgress); without one nothing is formatted or reported.
//
// SetTLSConfig is called once at start, before any registry call; every
// other function may be called from several threads at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "internal/oci/client.hpp"
#include "internal/oci/descriptor.hpp"
#include "internal/oci/registry.hpp"
#include "internal/oci/repository.hpp"

namespace qob::ociclient {

// The process-wide TLS settings of all registry clients.
struct TLSConfig {
  // A PEM file of certificate authorities trusted beside the system's
  // roots; empty for the system's roots only.
  std::string CACertFile;
};

// Replaces the process-wide TLS settings (and the extra CA file of the
// login check, creds::SetExtraCAFile). Call before the first registry
// call, on the main thread.
void SetTLSConfig(TLSConfig cfg);

// The process-wide TLS settings, for clients of other registry APIs that
// trust the same roots.
TLSConfig CurrentTLSConfig();

// Asked for a credential whenever a registry wants authentication, with the
// registry's host (and port) as the request addresses it. Null means the
// stored credentials (creds::Stored).
using CredentialFunc = oci::CredentialFunc;

// Receives one progress line, without a line end.
using ProgressFunc = std::function<void(std::string_view line)>;

// A child of ctx that carries fn; the operations of this package report
// their progress lines to it. A null fn silences an earlier one.
base::Context WithProgress(const base::Context& ctx, ProgressFunc fn);

// A child of ctx under which the registry calls made with it, from any
// thread, share one pool of connections (oci::ConnectionPool) trusting the
// process-wide roots. When the pool cannot be made (a bad CA file), ctx
// itself: each call then fails on its own as it would without it.
base::Context SharingConnections(const base::Context& ctx);

// The largest blob that is read whole into memory (FetchVerified,
// FetchReferrerPayload): 64 MiB. Manifests and indexes are capped at 4 MiB.
inline constexpr int64_t kMaxInMemoryBlobBytes = int64_t{64} << 20;

// An authenticating client over a new HTTP client (see the header comment).
// A CA file that cannot be read fails with "read CA bundle: ...", one
// without a certificate with "no certificates found in <path>".
base::Result<std::shared_ptr<oci::Client>> AuthClient(const CredentialFunc& credential);

// A repository client and the reference it was made from.
struct RepositoryRef {
  oci::Repository Repository;
  std::string Reference;  // tag or digest
};

// The client of the repository that ref (registry/repository[:tag|@digest])
// names, with its tag or digest; "latest" when it names neither. A
// malformed reference fails with "parse reference: ...".
base::Result<RepositoryRef> NewRepository(std::string_view ref, const CredentialFunc& credential);

// NewRepository for a push, which stores content under a tag: a reference
// that names a digest fails, wrapping the reference reader's
// ErrInvalidReference, with "push to %q: a digest names content already
// pushed, not a tag to push under (use registry/repository:tag)".
base::Result<RepositoryRef> NewTagTarget(std::string_view ref, const CredentialFunc& credential);

// The client of a repository given as registry/repository; a tag or digest
// in it is tolerated and plays no part in repository-wide calls. A
// malformed reference fails with the reference parser's error as it is.
base::Result<oci::Repository> NewRepositoryRef(std::string_view repositoryRef,
                                               const CredentialFunc& credential);

// ref with ":latest" appended when it names neither tag nor digest, else
// ref unchanged; "parse reference: ..." when it is malformed.
base::Result<std::string> ResolvedReference(std::string_view ref);

// The registry-level client of a registry name (normalised first).
base::Result<oci::Registry> NewRegistry(std::string_view registryName,
                                        const CredentialFunc& credential);

// GET /v2/ of the registry: none on 200, the OCI client's error otherwise.
base::Error Ping(const base::Context& ctx, std::string_view registryName,
                 const CredentialFunc& credential);

// The content that desc names (a manifest by digest for manifest and index
// types, a blob otherwise), read whole and verified against desc's size and
// SHA-256 digest. Manifests over 4 MiB and blobs over kMaxInMemoryBlobBytes
// are refused before any request.
base::Result<std::string> FetchVerified(const base::Context& ctx, oci::Repository& repo,
                                        const oci::Descriptor& desc);

}  // namespace qob::ociclient
