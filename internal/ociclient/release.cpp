/*
 * Turns already pushed variant manifests into one tagged release, and stores a single variant's
 * descriptor as JSON for later reading. Release checks every variant against the registry, then
 * either tags the lone neutral manifest or builds an index, whose annotations indexAnnotations
 * derives from the first manifest. The index bytes are encoded once, hashed, pushed by digest and
 * then tagged, so a failure in an earlier step returns before the tag request. WriteVariant and
 * ReadVariant agree with each other through their four member names alone.
 */
#include "internal/ociclient/release.hpp"

#include <fcntl.h>

#include <nlohmann/json.hpp>

#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "core/base/path.hpp"
#include "core/base/root.hpp"
#include "internal/oci/errors.hpp"
#include "internal/ociclient/internal.hpp"

namespace qob::ociclient {
namespace {

// True when err says that fetched content did not match its descriptor.
bool isVerificationError(const base::Error& err) {
  return base::Is(err, oci::ErrSizeExceeded) || base::Is(err, oci::ErrUnexpectedEOF) ||
         base::Is(err, oci::ErrMismatchedDigest) || base::Is(err, oci::ErrSizeExceedsLimit);
}

}  // namespace

// A container image passes on all its annotations, while any other manifest passes on just the
// keys in MetadataAnnotationKeys. ContainerImage tells Release which case applied, so that it can
// leave out the artifact type.
base::Result<IndexAnnotations> indexAnnotations(const base::Context& ctx, oci::Repository& repo,
                                                const oci::Descriptor& d) {
  // Read whole, at most 4 MiB, verified against d.
  base::Result<std::string> bytes = repo.FetchManifest(ctx, d);
  if (!bytes) {
    // Content that arrived but failed its check is reported as "read", a request that failed as
    // "fetch".
    if (isVerificationError(bytes.error())) {
      return std::unexpected(base::Errorf("read variant {}: {}", d.digest, bytes.error()));
    }
    return std::unexpected(base::Errorf("fetch variant {}: {}", d.digest, bytes.error()));
  }
  base::Result<oci::Manifest> m = oci::DecodeManifest(*bytes);
  if (!m) return std::unexpected(base::Errorf("parse variant {}: {}", d.digest, m.error()));

  IndexAnnotations out;
  const std::string created(oci::kAnnotationCreated);
  if (isContainerImage(*m)) {
    out.Annotations = m->annotations;
    // Assigned after the copy, so the index carries its own creation time instead of the
    // variant's.
    out.Annotations[created] = createdNow();
    out.ContainerImage = true;
    return out;
  }
  out.Annotations[created] = createdNow();
  for (std::string_view key : manifest::MetadataAnnotationKeys) {
    auto it = m->annotations.find(std::string(key));
    // Empty values are dropped. As insert keeps an existing key, the creation time set above would
    // stand even if the list named that key.
    if (it != m->annotations.end() && !it->second.empty()) out.Annotations.insert(*it);
  }
  return out;
}

base::Error Release(const base::Context& ctx, std::string_view ref,
                    const std::vector<Variant>& variants, const CredentialFunc& credential,
                    std::string* released_digest) {
  if (variants.empty()) return base::NewError("release requires at least one variant");
  base::Result<RepositoryRef> target = NewTagTarget(ref, credential);
  if (!target) return target.error();
  // Both references point into target, which has to stay alive until the last request.
  oci::Repository& repo = target->Repository;
  const std::string& reference = target->Reference;

  // Every variant is confirmed before anything is written.
  std::vector<oci::Descriptor> entries;
  entries.reserve(variants.size());
  for (const Variant& v : variants) {
    oci::Descriptor d;
    d.media_type = v.MediaType;
    d.digest = v.Digest;
    d.size = v.Size;
    base::Result<bool> exists = repo.Exists(ctx, d);
    if (!exists) return base::Errorf("check variant {}: {}", v.Digest, exists.error());
    const std::string label = platformLabel(v.Platform);
    if (!*exists) {
      return base::NewError(
          fmt::format("variant {} ({}) was not found in {}; push it before releasing", v.Digest,
                      label, reference));
    }
    reportf(ctx, "  confirmed {} ({})", v.Digest, label);
    // A neutral variant among several is listed without a platform; it is not refused.
    if (v.Platform) d.platform = toOCI(*v.Platform);
    entries.push_back(std::move(d));
  }

  // Both conditions count: one linux/arm64 variant gets an index, and so do two neutral ones.
  if (variants.size() == 1 && !variants.front().Platform) {
    reportf(ctx, "tagging {} as {}", entries.front().digest, reference);
    if (base::Error err = repo.Tag(ctx, entries.front(), reference)) return err;
    if (released_digest != nullptr) *released_digest = entries.front().digest;
    return {};
  }

  // Must come before entries is moved into the index below.
  base::Result<IndexAnnotations> annotations = indexAnnotations(ctx, repo, entries.front());
  if (!annotations) return annotations.error();
  oci::Index index;
  index.media_type = std::string(oci::kMediaTypeImageIndex);
  if (!annotations->ContainerImage) index.artifact_type = std::string(kArtifactTypeIndex);
  index.manifests = std::move(entries);
  index.annotations = std::move(annotations->Annotations);
  base::Result<std::string> bytes = oci::Encode(index);
  if (!bytes) return bytes.error();
  // Digest and size come from the very string that is pushed; encoding again for the push could
  // break that match.
  const oci::Descriptor desc = oci::DescriptorFor(oci::kMediaTypeImageIndex, *bytes);

  reportf(ctx, "pushing index {} ({} variants)", desc.digest, variants.size());
  if (base::Error err = repo.PushManifest(ctx, desc, *bytes)) {
    return base::Errorf("push index: {}", err);
  }
  if (base::Error err = repo.Tag(ctx, desc, reference)) {
    return base::Errorf("tag {}: {}", reference, err);
  }
  // Set on success alone; on an error the caller's string is left as it was.
  if (released_digest != nullptr) *released_digest = desc.digest;
  return {};
}

base::Error WriteVariant(const std::string& path, const Variant& v) {
  base::json::Value doc = base::json::Value::object();
  if (v.Platform) doc["platform"] = platform::ToJSON(*v.Platform);
  doc["digest"] = v.Digest;
  doc["size"] = v.Size;
  doc["media_type"] = v.MediaType;
  base::Result<std::string> text = base::json::Encode(doc);
  if (!text) return text.error();
  // Created or truncated by name in its directory, never through a link.
  base::Result<base::fs::Root> dir = base::fs::Root::Open(base::path::Dir(path));
  if (!dir) return dir.error();
  base::Result<base::fs::UniqueFd> fd =
      dir->OpenFile(base::path::Base(path), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd) return fd.error();
  base::Error err = base::fs::WriteAll(fd->get(), *text + "\n", path);
  // Closed even after a failed write. The write error wins, and a close error is returned when the
  // write itself succeeded.
  base::Error closed = fd->Close(path);
  return err ? err : closed;
}

base::Result<Variant> ReadVariant(const std::string& path) {
  base::Result<std::string> data = base::fs::ReadFile(path);
  if (!data) return std::unexpected(data.error());
  base::Result<base::json::Value> doc = base::json::Parse(*data);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return std::unexpected(base::json::TypeError(*doc, "Variant"));
  Variant v;
  // The platform is parsed into a local and moved into v on success, so v.Platform is engaged only
  // by a valid member.
  base::Error err = base::json::Field(*doc, "platform", [&](const base::json::Value& member) {
    platform::Platform p;
    if (base::Error e = platform::FromJSON(member, p)) return e;
    v.Platform = std::move(p);
    return base::Error();
  });
  // Each member is read only while no error has occurred, so the first bad one is reported. An
  // absent member is no error: {"size":"big"} passes the digest step and fails on size.
  if (!err) err = base::json::Field(*doc, "digest", v.Digest);
  if (!err) err = base::json::Field(*doc, "size", v.Size);
  if (!err) err = base::json::Field(*doc, "media_type", v.MediaType);
  if (err) return std::unexpected(err);
  return v;
}

}  // namespace qob::ociclient
