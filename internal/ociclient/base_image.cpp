/*
 * Fetches one platform's image of a base reference and hands its layers to the caller. FetchImage
 * normalises the name, makes a client whose credential lookups pass through BaseCredentials,
 * narrows an index down to one manifest, and checks the configuration and the layer list before
 * the first put. Lookups happen while requests run, so the recorded credential failure is read
 * only after the first fetch. Layers then go out one at a time in manifest order, and the first
 * error ends the call without a BaseImage, even if earlier layers were already put.
 */
#include "internal/ociclient/base_image.hpp"

#include "core/base/quote.hpp"
#include "internal/creds/creds.hpp"
#include "internal/oci/errors.hpp"
#include "internal/ociclient/internal.hpp"

namespace qob::ociclient {
namespace {

constexpr std::string_view kDockerLayer = "application/vnd.docker.image.rootfs.diff.tar.gzip";
constexpr std::string_view kOCILayer = "application/vnd.oci.image.layer.v1.tar+gzip";
constexpr std::string_view kOCINondistributable =
    "application/vnd.oci.image.layer.nondistributable.v1.tar";
constexpr std::string_view kDockerForeign =
    "application/vnd.docker.image.rootfs.foreign.diff.tar.gzip";

// The entry of index for p; entries without a platform and those of os
// "unknown" are neither chosen nor listed.
base::Result<oci::Descriptor> selectImagePlatform(const oci::Index& index,
                                                  const platform::Platform& p) {
  // Collected only for the error message, which lists what the index offers when nothing matches.
  std::vector<platform::Platform> available;
  for (const oci::Descriptor& entry : index.manifests) {
    if (!entry.platform || entry.platform->os == "unknown") continue;
    const platform::Platform ep = fromOCI(*entry.platform);
    // The first match wins, so the order of the index decides when several entries fit p.
    if (ep.Matches(p)) return entry;
    available.push_back(ep);
  }
  return std::unexpected(base::NewError(fmt::format("no build for {}; available platforms: {}",
                                                    p.String(), platform::FormatList(available))));
}

// Refuses the layers a build cannot take before anything is fetched.
base::Error checkLayers(const std::string& name, const std::vector<oci::Descriptor>& layers,
                        int64_t maxLayerBytes) {
  for (const oci::Descriptor& layer : layers) {
    if (layer.media_type == kOCINondistributable || layer.media_type == kDockerForeign) {
      return base::NewError(
          fmt::format("base image {} has a non-distributable layer {}", name, layer.digest));
    }
    // A layer of exactly maxLayerBytes is accepted. The size is the manifest's own claim, so a
    // negative one is refused as well.
    if (layer.size < 0 || layer.size > maxLayerBytes) {
      return base::Errorf("base layer {}: {}: {} bytes, more than the {} accepted", layer.digest,
                          oci::ErrSizeExceedsLimit, layer.size, maxLayerBytes);
    }
  }
  return {};
}

// The configuration of manifest m, fetched, verified and checked against p.
base::Result<ImageConfig> fetchConfig(const base::Context& ctx, oci::Repository& repo,
                                      const std::string& name, const oci::Manifest& m,
                                      const platform::Platform& p) {
  // Tested before the fetch, so the config of some other kind of artifact is not downloaded and
  // parsed as an image's.
  if (!isContainerImage(m)) {
    return std::unexpected(
        base::NewError(fmt::format("base image {}: {} is not a container image config", name,
                                   base::Quote(m.config.media_type))));
  }
  base::Result<std::string> bytes = FetchVerified(ctx, repo, m.config);
  if (!bytes)
    return std::unexpected(base::Errorf("fetch base image config {}: {}", name, bytes.error()));
  base::Result<ImageConfig> config = DecodeImageConfig(*bytes);
  if (!config) {
    return std::unexpected(base::Errorf("parse base image config {}: {}", name, config.error()));
  }
  // For a reference that leads straight to a manifest this is the only platform check; for an
  // index it confirms that the chosen entry described its image correctly.
  const platform::Platform got{
      .OS = config->OS, .Arch = config->Architecture, .Variant = config->Variant};
  if (!got.Matches(p)) {
    return std::unexpected(base::NewError(fmt::format(
        "base image {} is {}/{}, not {}", name, config->OS, config->Architecture, p.String())));
  }
  return config;
}

}  // namespace

// The returned function keeps a pointer to this object. It holds mu_ during the lookup, so threads
// that wait behind a failing lookup find failed_ set and go on anonymously without trying it
// themselves. A failure reaches the client as an empty credential, not as an error.
CredentialFunc BaseCredentials::credential(CredentialFunc lookup) {
  return [this, lookup = std::move(lookup)](
             const base::Context& ctx, const std::string& host) -> base::Result<oci::Credential> {
    base::MutexLock lock(mu_);
    if (failed_) return oci::Credential{};
    base::Result<oci::Credential> cred = lookup(ctx, host);
    if (cred) return cred;
    // A cancelled operation is no credential failure.
    if (ctx.Err()) return cred;
    // Never cleared, so every later request through this object is anonymous, whatever its host.
    failed_ = cred.error();
    return oci::Credential{};
  };
}

base::Error BaseCredentials::err() const {
  base::MutexLock lock(mu_);
  return failed_;
}

void BaseCredentials::warnOnce(std::string_view name) {
  base::MutexLock lock(mu_);
  // Meant to be called once err() has reported a failure, because the text quotes failed_. Warnf
  // runs with mu_ held, so a slow receiver also holds up lookups.
  if (warned_ || !Warnf) return;
  warned_ = true;
  Warnf(fmt::format("warning: {}; fetching base image {} anonymously", failed_.message(), name));
}

CredentialFunc dockerHubCredential(CredentialFunc lookup) {
  return [lookup = std::move(lookup)](const base::Context& ctx,
                                      const std::string& host) -> base::Result<oci::Credential> {
    // The first non-empty answer wins. An error stops the search instead of moving on to the next
    // key, so a broken credential store is reported and not mistaken for a missing entry.
    for (const std::string& key :
         {host, std::string(kDockerHubRegistry), std::string(kDockerHubIndexHost)}) {
      base::Result<oci::Credential> cred = lookup(ctx, key);
      if (!cred) return std::unexpected(cred.error());
      if (!cred->Empty()) return cred;
    }
    return oci::Credential{};
  };
}

std::string NormalizeImageRef(std::string_view ref) {
  const std::size_t slash = ref.find('/');
  const std::string docker(kDockerHubRegistry);
  // Without a slash, a colon can only start a tag: "alpine:3.22" becomes
  // "docker.io/library/alpine:3.22".
  if (slash == std::string_view::npos) return docker + "/library/" + std::string(ref);
  const std::string_view first = ref.substr(0, slash);
  const std::string_view rest = ref.substr(slash + 1);
  // "docker.io/alpine" gains "library/", while "docker.io/someone/tool" falls through and is kept
  // by the next test because of its dot.
  if (first == kDockerHubRegistry && rest.find('/') == std::string_view::npos) {
    return docker + "/library/" + std::string(rest);
  }
  // Only the part before the first slash is looked at, so the tag colon in "someone/tool:1" does
  // not make it a registry.
  if (first.find_first_of(".:") != std::string_view::npos || first == "localhost") {
    return std::string(ref);
  }
  return docker + "/" + std::string(ref);
}

base::Result<BaseImage> FetchImage(const base::Context& ctx, std::string_view ref,
                                   const platform::Platform& p, const LayerPut& put,
                                   BaseCredentials* bc, int64_t maxLayerBytes) {
  // Declared before the client, whose credential function points into it, so it lives as long as
  // the requests do.
  BaseCredentials fresh;
  if (bc == nullptr) bc = &fresh;
  const std::string name = NormalizeImageRef(ref);
  CredentialFunc lookup = bc->Lookup ? bc->Lookup : creds::StoredFunc();
  // Requests for Docker Hub go to its API host, while messages and the result keep the docker.io
  // name.
  std::string requestRef = name;
  const std::string hubPrefix = std::string(kDockerHubRegistry) + "/";
  if (name.starts_with(hubPrefix)) {
    requestRef = std::string(kDockerHubAPIHost) + "/" + name.substr(hubPrefix.size());
    lookup = dockerHubCredential(std::move(lookup));
  }
  base::Result<RepositoryRef> target = NewRepository(requestRef, bc->credential(std::move(lookup)));
  if (!target) return std::unexpected(target.error());
  oci::Repository& repo = target->Repository;

  base::Result<oci::Repository::Fetched> fetched = repo.FetchReference(ctx, target->Reference);
  // Asked even when the fetch succeeded, since an anonymous success still deserves the warning.
  // With a shared bc the failure may stem from an earlier fetch.
  if (base::Error credErr = bc->err()) {
    if (!fetched) {
      return std::unexpected(base::Errorf(
          "fetch base image {} anonymously: {} (the stored credential could not be read: {})", name,
          fetched.error(), credErr.message()));
    }
    bc->warnOnce(name);
  }
  if (!fetched)
    return std::unexpected(base::Errorf("fetch base image {}: {}", name, fetched.error()));

  // The digest is taken before the index branch replaces the descriptor, so a multi-platform image
  // keeps the digest of its index.
  BaseImage out{.Name = name, .Digest = fetched->descriptor.digest};
  if (oci::IsIndexMediaType(fetched->descriptor.media_type)) {
    base::Result<oci::Index> index = oci::DecodeIndex(fetched->content);
    if (!index) {
      return std::unexpected(base::Errorf("parse base image index {}: {}", name, index.error()));
    }
    base::Result<oci::Descriptor> entry = selectImagePlatform(*index, p);
    if (!entry) return std::unexpected(base::Errorf("base image {}: {}", name, entry.error()));
    base::Result<std::string> content = repo.FetchManifest(ctx, *entry);
    if (!content) {
      return std::unexpected(
          base::Errorf("fetch base image {} for {}: {}", name, p.String(), content.error()));
    }
    // From here on both paths look the same: descriptor and content are those of a single
    // manifest.
    fetched->descriptor = *entry;
    fetched->content = std::move(*content);
  }
  const std::string& mediaType = fetched->descriptor.media_type;
  // An index entry that is itself an index also ends here, because only one level is resolved.
  if (mediaType != oci::kMediaTypeImageManifest && mediaType != oci::kMediaTypeDockerManifest) {
    return std::unexpected(base::NewError(
        fmt::format("base image {}: unsupported manifest type {}", name, base::Quote(mediaType))));
  }
  base::Result<oci::Manifest> m = oci::DecodeManifest(fetched->content);
  if (!m) return std::unexpected(base::Errorf("parse base image manifest {}: {}", name, m.error()));
  base::Result<ImageConfig> config = fetchConfig(ctx, repo, name, *m, p);
  if (!config) return std::unexpected(config.error());
  out.Config = std::move(*config);
  if (base::Error err = checkLayers(name, m->layers, maxLayerBytes)) return std::unexpected(err);

  for (const oci::Descriptor& layer : m->layers) {
    // Built from three fields, so annotations and other extras of the manifest's entry do not
    // reach put or the result. The fetch below still uses the original layer with its own media
    // type.
    oci::Descriptor d;
    d.media_type = layer.media_type == kDockerLayer ? std::string(kOCILayer) : layer.media_type;
    d.digest = layer.digest;
    d.size = layer.size;
    reportf(ctx, "  base layer {} ({} bytes)", d.digest, d.size);
    bool fetchFailed = false;
    // Captures by reference and is valid only during this pass, so put must use the stream before
    // it returns.
    const LayerStream stream = [&](const oci::BlobSink& sink) {
      base::Error err = repo.FetchBlob(ctx, layer, sink);
      // Remembers whether the transfer failed, because put returns one error for both causes and
      // the message should tell a failed fetch from failed storage.
      fetchFailed = static_cast<bool>(err);
      return err;
    };
    // Only put's own result is looked at, so put has to pass on an error it gets from the stream.
    if (base::Error err = put(d, stream)) {
      if (fetchFailed)
        return std::unexpected(base::Errorf("fetch base layer {}: {}", d.digest, err));
      return std::unexpected(base::Errorf("base layer {}: {}", d.digest, err));
    }
    out.Layers.push_back(std::move(d));
  }
  return out;
}

}  // namespace qob::ociclient
