/*
 * Attaches referrer artifacts to a subject in an OCI repository and reads manifests, indexes and
 * payloads back by descriptor. A caller usually starts with Resolve, then hands the repository and
 * descriptor it returns to the other functions. Writing goes from the blobs to the manifest that
 * names them; reading goes from verified manifest bytes through the decoder to the single layer.
 * Nothing is kept between calls: state lives in the repository object the caller passes in.
 */
#include "internal/ociclient/referrers.hpp"

#include "internal/oci/errors.hpp"
#include "internal/oci/pack.hpp"
#include "internal/ociclient/internal.hpp"

namespace qob::ociclient {

base::Result<Resolved> Resolve(const base::Context& ctx, std::string_view ref,
                               const CredentialFunc& credential) {
  // A ref that cannot be parsed fails here and its error is returned as it is; only a failed
  // lookup gets the "resolve <ref>" prefix.
  base::Result<RepositoryRef> target = NewRepository(ref, credential);
  if (!target) return std::unexpected(target.error());
  base::Result<oci::Descriptor> desc = target->Repository.Resolve(ctx, target->Reference);
  if (!desc) return std::unexpected(base::Errorf("resolve {}: {}", ref, desc.error()));
  return Resolved{std::move(target->Repository), std::move(*desc)};
}

base::Error pushBytes(const base::Context& ctx, oci::Repository& repo, const oci::Descriptor& desc,
                      std::string_view data) {
  // Asking first saves uploading a blob the repository already holds, such as the empty config
  // that successive referrers share. A failed check is returned as an error, not taken to mean
  // that the blob is missing.
  base::Result<bool> exists = repo.Exists(ctx, desc);
  if (!exists) return exists.error();
  if (*exists) return {};
  return repo.PushBlob(ctx, desc, std::string(data));
}

base::Result<std::string> fetchAll(const base::Context& ctx, oci::Repository& repo,
                                   const oci::Descriptor& desc) {
  // Verified against desc's size and digest, not against what the
  // registry's headers claim.
  return FetchVerified(ctx, repo, desc);
}

base::Result<oci::Descriptor> AttachReferrer(const base::Context& ctx, oci::Repository& repo,
                                             const oci::Descriptor& subject,
                                             const ReferrerArtifact& a) {
  // Both blobs go up before the manifest, since a registry may refuse a manifest that names blobs
  // it does not hold. An error from this step carries no prefix, unlike those of the payload and
  // the manifest.
  if (base::Error err = pushBytes(ctx, repo, oci::EmptyJSONDescriptor(), oci::kEmptyJSON)) {
    return std::unexpected(err);
  }
  const oci::Descriptor payload = oci::DescriptorFor(a.MediaType, a.Payload);
  if (base::Error err = pushBytes(ctx, repo, payload, a.Payload)) {
    return std::unexpected(base::Errorf("push referrer payload: {}", err));
  }
  base::Result<oci::Packed> packed = oci::PackManifest({
      .artifact_type = a.ArtifactType,
      .layers = {payload},
      .subject = subject,
      .annotations = a.Annotations,
  });
  if (!packed) return std::unexpected(packed.error());
  // If this fails, the blobs stay in the repository; a repeated call finds them through pushBytes
  // and uploads only what is absent.
  if (base::Error err = repo.PushManifest(ctx, packed->descriptor, packed->bytes)) {
    return std::unexpected(base::Errorf("push referrer manifest: {}", err));
  }
  return packed->descriptor;
}

base::Result<oci::Descriptor> PushReferrer(const base::Context& ctx, oci::Repository& repo,
                                           const oci::Descriptor& subject,
                                           std::string_view artifactType, std::string payload) {
  return AttachReferrer(ctx, repo, subject,
                        {.ArtifactType = std::string(artifactType),
                         .MediaType = std::string(artifactType),
                         .Payload = std::move(payload)});
}

base::Result<std::vector<oci::Descriptor>> ListReferrers(const base::Context& ctx,
                                                         oci::Repository& repo,
                                                         const oci::Descriptor& subject,
                                                         std::string_view artifactType) {
  std::vector<oci::Descriptor> out;
  base::Error err =
      repo.Referrers(ctx, subject, artifactType, [&](const std::vector<oci::Descriptor>& page) {
        // Pages are appended in the order they arrive, and the empty error lets the listing go on.
        // If a later page fails, the entries gathered so far are dropped and the caller gets only
        // the error.
        out.insert(out.end(), page.begin(), page.end());
        return base::Error();
      });
  if (err) return std::unexpected(base::Errorf("list referrers: {}", err));
  return out;
}

base::Result<std::string> FetchReferrerPayload(const base::Context& ctx, oci::Repository& repo,
                                               const oci::Descriptor& referrerDesc) {
  return FetchReferrerPayload(ctx, repo, referrerDesc, kMaxInMemoryBlobBytes);
}

base::Result<std::string> FetchReferrerPayload(const base::Context& ctx, oci::Repository& repo,
                                               const oci::Descriptor& referrerDesc, int64_t limit) {
  base::Result<std::string> bytes = fetchAll(ctx, repo, referrerDesc);
  if (!bytes) return bytes;
  base::Result<oci::Manifest> m = oci::DecodeManifest(*bytes);
  if (!m) return std::unexpected(m.error());
  // Exactly one layer is required, which also makes the front() below valid: a manifest with no
  // layers ends here with "(0 layers)".
  if (m->layers.size() != 1) {
    return std::unexpected(base::NewError(
        fmt::format("unexpected referrer manifest shape ({} layers)", m->layers.size())));
  }
  const oci::Descriptor& layer = m->layers.front();
  // This tests the size the manifest declares, before the payload is requested. The limit itself
  // is allowed: with a limit of 100, a layer of 100 bytes is fetched and one of 101 is refused.
  if (layer.size > limit) {
    return std::unexpected(base::Errorf("referrer payload {}: {}: {} bytes, more than {}",
                                        layer.digest, oci::ErrSizeExceedsLimit, layer.size, limit));
  }
  return repo.Fetch(ctx, layer, limit);
}

base::Result<oci::Manifest> FetchManifest(const base::Context& ctx, oci::Repository& repo,
                                          const oci::Descriptor& desc) {
  base::Result<std::string> bytes = FetchVerified(ctx, repo, desc);
  if (!bytes) return std::unexpected(bytes.error());
  base::Result<oci::Manifest> m = oci::DecodeManifest(*bytes);
  // Only decoding errors get this prefix; a failed fetch or verification is returned unchanged
  // above, so the two can be told apart by message.
  if (!m) return std::unexpected(base::Errorf("decode manifest {}: {}", desc.digest, m.error()));
  return m;
}

base::Result<oci::Index> FetchIndex(const base::Context& ctx, oci::Repository& repo,
                                    const oci::Descriptor& desc) {
  base::Result<std::string> bytes = FetchVerified(ctx, repo, desc);
  if (!bytes) return std::unexpected(bytes.error());
  base::Result<oci::Index> index = oci::DecodeIndex(*bytes);
  if (!index) {
    return std::unexpected(base::Errorf("decode index {}: {}", desc.digest, index.error()));
  }
  return index;
}

base::Result<oci::Descriptor> SelectPlatformManifest(const oci::Index& index,
                                                     const platform::Platform& want) {
  std::vector<platform::Platform> available;
  for (const oci::Descriptor& entry : index.manifests) {
    // Attestation and provenance entries of image builders say "unknown".
    if (!entry.platform || entry.platform->os == "unknown") continue;
    const platform::Platform p = fromOCI(*entry.platform);
    // The first match in index order wins. An entry for linux/arm64/v8 satisfies a want of
    // linux/arm64, so callers need not name the variant.
    if (p.Matches(want)) return entry;
    available.push_back(p);
  }
  // There is no default entry. The list in the message holds just the entries that were compared,
  // without the skipped ones.
  return std::unexpected(
      base::NewError(fmt::format("no manifest for platform {} (available: {})", want.String(),
                                 platform::FormatList(available))));
}

base::Error DeleteManifest(const base::Context& ctx, oci::Repository& repo,
                           const oci::Descriptor& desc) {
  if (base::Error err = repo.DeleteManifest(ctx, desc)) {
    return base::Errorf("delete {}: {}", desc.digest, err);
  }
  return {};
}

}  // namespace qob::ociclient
