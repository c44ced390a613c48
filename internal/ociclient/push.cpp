/*
 * Turns a checked bundle directory into one OCI manifest plus its blobs and uploads them, with or
 * without a tag. Push and PushVariant both verify the bundle, resolve the repository and hand over
 * to pushManifest, which builds the manifest in a local FileStore, then sends the blobs through
 * copyBlob and the manifest last. Push finally points a tag at the returned descriptor, while
 * PushVariant returns the descriptor's data to its caller. The first error ends the push, and
 * nothing here removes blobs that were already sent.
 */
#include "internal/ociclient/push.hpp"

#include "internal/oci/pack.hpp"
#include "internal/ociclient/internal.hpp"

namespace qob::ociclient {

// Asks the repository first and fetches from the store only when the blob is absent, so a repeated
// push sends no content for it.
base::Error copyBlob(const base::Context& ctx, const FileStore& store, oci::Repository& repo,
                     const oci::Descriptor& d) {
  std::string label;
  if (auto it = d.annotations.find(std::string(oci::kAnnotationTitle)); it != d.annotations.end()) {
    label = it->second;
  }
  base::Result<bool> exists = repo.Exists(ctx, d);
  if (!exists) return exists.error();
  // The config descriptor has no title, so its progress line shows the digest; a layer shows its
  // title, such as "payload/a.txt".
  if (label.empty()) label = d.digest;
  if (*exists) {
    reportf(ctx, "  already present: {} (skip)", label);
    return {};
  }
  base::Result<base::http::Body> body = store.Fetch(d);
  if (!body) return body.error();
  reportf(ctx, "  uploading {} ({} bytes)", label, d.size);
  if (base::Error err = repo.PushBlob(ctx, d, std::move(*body))) {
    return base::Errorf("push blob {}: {}", d.digest, err);
  }
  return {};
}

base::Result<oci::Descriptor> pushManifest(const base::Context& ctx, oci::Repository& repo,
                                           const std::string& bundleDir,
                                           const manifest::Manifest& m) {
  base::Result<FileStore> opened = FileStore::Open(bundleDir);
  if (!opened) return std::unexpected(opened.error());
  FileStore& store = *opened;
  // Closes the store on every return below, early errors included. It is declared after opened, so
  // it runs while the store it refers to still exists.
  struct Closer {
    FileStore& s;
    ~Closer() { s.Close(); }
  } closer{store};

  std::vector<oci::Descriptor> layers;
  layers.reserve(m.Files.size() + 1);
  // The package manifest must be the first layer, followed by the files in list order; another
  // order gives other manifest bytes and so another digest.
  base::Result<oci::Descriptor> pkg = store.Add(manifest::kManifestFile, kMediaTypePackageManifest);
  if (!pkg) return std::unexpected(pkg.error());
  layers.push_back(std::move(*pkg));
  for (const manifest::File& f : m.Files) {
    base::Result<oci::Descriptor> layer = store.Add("payload/" + f.Path, kMediaTypePayload);
    if (!layer) return std::unexpected(base::Errorf("add {}: {}", f.Path, layer.error()));
    layers.push_back(std::move(*layer));
  }

  std::map<std::string, std::string> annotations = m.Annotations();
  // The time is part of the manifest bytes, so pushing an unchanged bundle at a later second
  // yields a new manifest digest.
  annotations[std::string(oci::kAnnotationCreated)] = createdNow();
  if (m.Platform) annotations[std::string(kAnnotationPlatform)] = m.Platform->String();

  base::Result<oci::Packed> packed = oci::PackManifest({
      .artifact_type = std::string(kArtifactTypePackage),
      .layers = std::move(layers),
      .annotations = std::move(annotations),
  });
  if (!packed) return std::unexpected(packed.error());
  // copyBlob reads the config from the store like any layer, so its content has to be put there
  // first.
  if (base::Error err = store.Push(oci::EmptyJSONDescriptor(), std::string(oci::kEmptyJSON))) {
    return std::unexpected(err);
  }
  const oci::Descriptor desc = packed->descriptor;
  if (base::Error err = store.Push(desc, std::move(packed->bytes))) return std::unexpected(err);

  // layers was moved into the packed manifest, so the list is read back from the stored bytes. The
  // same bytes are sent below and therefore match desc.
  base::Result<std::string> bytes = store.FetchBytes(desc);
  if (!bytes) return std::unexpected(bytes.error());
  base::Result<oci::Manifest> decoded = oci::DecodeManifest(*bytes);
  if (!decoded) return std::unexpected(decoded.error());

  for (const oci::Descriptor& layer : decoded->layers) {
    if (base::Error err = copyBlob(ctx, store, repo, layer)) return std::unexpected(err);
  }
  reportf(ctx, "pushing manifest {}", desc.digest);
  if (!decoded->config.digest.empty()) {
    if (base::Error err = copyBlob(ctx, store, repo, decoded->config)) {
      return std::unexpected(err);
    }
  }
  // Goes after the blobs because a registry may refuse a manifest that refers to blobs it lacks.
  if (base::Error err = repo.PushManifest(ctx, desc, *bytes)) {
    return std::unexpected(base::Errorf("push manifest: {}", err));
  }
  oci::Descriptor out = desc;
  // Set on the returned descriptor only; the pushed manifest carries the platform as an
  // annotation.
  if (m.Platform) out.platform = toOCI(*m.Platform);
  return out;
}

namespace {

// Steps 1 and 2 of both pushes: the bundle check and its line.
base::Result<manifest::Manifest> verifiedBundle(const base::Context& ctx,
                                                const std::string& bundleDir) {
  base::Result<manifest::Manifest> m = manifest::VerifyBundle(bundleDir);
  if (!m) return m;
  reportf(ctx, "verified bundle {}@{} ({} files)", m->Name, m->Version, m->Files.size());
  return m;
}

}  // namespace

base::Result<manifest::Manifest> Push(const base::Context& ctx, std::string_view ref,
                                      const std::string& bundleDir,
                                      const CredentialFunc& credential,
                                      std::string* pushed_digest) {
  base::Result<manifest::Manifest> m = verifiedBundle(ctx, bundleDir);
  if (!m) return m;
  base::Result<RepositoryRef> repo = NewTagTarget(ref, credential);
  if (!repo) return std::unexpected(repo.error());
  base::Result<oci::Descriptor> desc = pushManifest(ctx, repo->Repository, bundleDir, *m);
  if (!desc) return std::unexpected(desc.error());
  reportf(ctx, "tagging {} as {}", desc->digest, repo->Reference);
  // By now the manifest is stored under its digest, so a failure here leaves it there untagged and
  // pushed_digest unwritten.
  if (base::Error err = repo->Repository.Tag(ctx, *desc, repo->Reference)) {
    return std::unexpected(base::Errorf("tag {}: {}", repo->Reference, err));
  }
  if (pushed_digest != nullptr) *pushed_digest = desc->digest;
  return m;
}

base::Result<PushedVariant> PushVariant(const base::Context& ctx, std::string_view repositoryRef,
                                        const std::string& bundleDir,
                                        const CredentialFunc& credential) {
  base::Result<manifest::Manifest> m = verifiedBundle(ctx, bundleDir);
  if (!m) return std::unexpected(m.error());
  base::Result<oci::Repository> repo = NewRepositoryRef(repositoryRef, credential);
  if (!repo) return std::unexpected(repo.error());
  base::Result<oci::Descriptor> desc = pushManifest(ctx, *repo, bundleDir, *m);
  if (!desc) return std::unexpected(desc.error());
  PushedVariant out{.Manifest = std::move(*m), .Variant = {}};
  // Read from out.Manifest because *m has been moved from.
  out.Variant.Platform = out.Manifest.Platform;
  out.Variant.Digest = desc->digest;
  out.Variant.Size = desc->size;
  out.Variant.MediaType = desc->media_type;
  return out;
}

}  // namespace qob::ociclient
