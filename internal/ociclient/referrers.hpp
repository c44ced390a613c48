#pragma once

// Referrers and manifests by digest: resolving a reference to its
// descriptor, attaching a referrer artifact with one payload layer to a
// subject, listing the referrers of a subject (the OCI 1.1 referrers API,
// or the "sha256-<hex>" fallback tag where a registry lacks it), reading a
// referrer's payload, fetching manifests and indexes by descriptor, choosing
// one platform's entry of an index, and deleting a manifest.
//
// Everything fetched is verified against its descriptor's size and SHA-256
// digest; manifests and indexes are read at most 4 MiB. Operations run on
// the caller's thread and share nothing between calls.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "internal/oci/descriptor.hpp"
#include "internal/oci/repository.hpp"
#include "internal/ociclient/client.hpp"
#include "internal/platform/platform.hpp"

namespace qob::ociclient {

// One referrer to attach.
struct ReferrerArtifact {
  std::string ArtifactType{};  // of the referrer manifest and its descriptor
  std::string MediaType{};     // of the single payload layer
  std::string Payload{};       // the payload layer's bytes
  // Annotations of the referrer manifest and its descriptor; empty for none.
  std::map<std::string, std::string> Annotations{};
};

struct Resolved {
  oci::Repository Repository;  // to continue in the same repository
  oci::Descriptor Descriptor;  // of the manifest or index ref names
};

// Resolves ref ("latest" when it names no tag or digest) to its descriptor.
// Errors: "resolve <ref>: ...", and the client's.
base::Result<Resolved> Resolve(const base::Context& ctx, std::string_view ref,
                               const CredentialFunc& credential);

// Pushes a referrer manifest of subject with a's payload as its one layer;
// returns its descriptor (manifest media type, digest, size, a's artifact
// type and annotations). Errors: "push referrer payload: ...",
// "push referrer manifest: ...", and the registry's.
base::Result<oci::Descriptor> AttachReferrer(const base::Context& ctx, oci::Repository& repo,
                                             const oci::Descriptor& subject,
                                             const ReferrerArtifact& a);

// AttachReferrer with artifactType as artifact type and payload media type.
base::Result<oci::Descriptor> PushReferrer(const base::Context& ctx, oci::Repository& repo,
                                           const oci::Descriptor& subject,
                                           std::string_view artifactType, std::string payload);

// The referrers of subject of artifactType (every type when empty), at
// most 1024 from at most 64 pages, following "next" links only on the
// registry's own origin (oci::Repository::Referrers). Errors: "list
// referrers: ...", also when a bound is passed.
base::Result<std::vector<oci::Descriptor>> ListReferrers(const base::Context& ctx,
                                                         oci::Repository& repo,
                                                         const oci::Descriptor& subject,
                                                         std::string_view artifactType);

// The payload of the one layer of a referrer manifest. Errors: "unexpected
// referrer manifest shape (N layers)", the verification's, the decoder's.
base::Result<std::string> FetchReferrerPayload(const base::Context& ctx, oci::Repository& repo,
                                               const oci::Descriptor& referrerDesc);

// The same with the payload capped at limit bytes: a layer larger than
// that is refused before it is fetched (an error that wraps
// oci::ErrSizeExceedsLimit).
base::Result<std::string> FetchReferrerPayload(const base::Context& ctx, oci::Repository& repo,
                                               const oci::Descriptor& referrerDesc, int64_t limit);

// The manifest or index desc names, verified and decoded. Errors:
// "decode manifest <digest>: ...", "decode index <digest>: ...".
base::Result<oci::Manifest> FetchManifest(const base::Context& ctx, oci::Repository& repo,
                                          const oci::Descriptor& desc);
base::Result<oci::Index> FetchIndex(const base::Context& ctx, oci::Repository& repo,
                                    const oci::Descriptor& desc);

// The first entry of index whose platform matches want; entries without a
// platform and those of operating system "unknown" are skipped. Errors:
// "no manifest for platform P (available: ...)".
base::Result<oci::Descriptor> SelectPlatformManifest(const oci::Index& index,
                                                     const platform::Platform& want);

// Deletes the manifest desc names. Errors: "delete <digest>: ...".
base::Error DeleteManifest(const base::Context& ctx, oci::Repository& repo,
                           const oci::Descriptor& desc);

}  // namespace qob::ociclient
