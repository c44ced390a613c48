#include "internal/ociclient/pull.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <map>
#include <set>

#include "core/base/fs.hpp"
#include "core/base/hash.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "internal/manifest/verify_known.hpp"
#include "internal/oci/descriptor.hpp"
#include "internal/oci/errors.hpp"
#include "internal/ociclient/internal.hpp"
#include "internal/ociclient/push.hpp"
#include "internal/progress/progress.hpp"
#include "internal/store/blob.hpp"
#include "internal/store/durable.hpp"

namespace qob::ociclient {
namespace {

std::string containerImageMessage(std::string_view ref) {
  return fmt::format("{} is a container image, not a qob package (run it with docker/podman)", ref);
}

// The wanted platform of a pull: the given one, or the host's.
platform::Platform wantedPlatform(const PullOptions& opts) {
  return opts.Platform.Empty() ? hostPlatform() : opts.Platform;
}

std::string annotation(const std::map<std::string, std::string>& annotations,
                       std::string_view key) {
  auto it = annotations.find(std::string(key));
  return it == annotations.end() ? std::string() : it->second;
}

// What the blob cache had for a layer.
enum class Cached { kCopied, kMissing, kWanting };

// Copies the blob of layer from the blob cache of cacheHome to dest, hashing
// it on the way. kCopied when dest holds the layer's exact bytes; kMissing
// when the cache has nothing under its name, kWanting when it has something
// else there (no regular file, another size or digest), in which case dest
// is removed again and its bytes taken back from the counter. Errors are
// writing dest's.
base::Result<Cached> copyCachedLayer(const std::string& cacheHome, const oci::Descriptor& layer,
                                     const std::string& dest, progress::Counter& counter) {
  base::Result<std::string> blob = store::BlobPath(cacheHome, layer.digest);
  if (!blob) return Cached::kMissing;
  // O_NONBLOCK: opening a FIFO planted in the cache must not hang the pull.
  base::Result<base::fs::UniqueFd> in =
      base::fs::Open(*blob, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!in) return base::fs::IsNotExist(in.error()) ? Cached::kMissing : Cached::kWanting;
  struct stat st {};
  if (::fstat(in->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != layer.size) {
    return Cached::kWanting;
  }
  base::Result<base::fs::UniqueFd> out =
      base::fs::Open(dest, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (!out) return std::unexpected(out.error());
  base::Hasher hasher;
  std::string buf(1 << 20, '\0');
  int64_t copied = 0;
  bool readable = true;
  // One byte past the size is read so that a file grown since fstat fails.
  while (copied <= layer.size) {
    const ssize_t n = ::read(in->get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) readable = false;
    if (n <= 0) break;
    const std::string_view chunk(buf.data(), static_cast<size_t>(n));
    hasher.Update(chunk);
    if (base::Error err = base::fs::WriteAll(out->get(), chunk, dest)) return std::unexpected(err);
    copied += n;
    counter.add(n);
  }
  if (base::Error err = out->Close(dest)) return std::unexpected(err);
  if (readable && copied == layer.size && "sha256:" + hasher.FinishHex() == layer.digest) {
    return Cached::kCopied;
  }
  if (::unlink(dest.c_str()) != 0) {
    return std::unexpected(base::fs::MakePathError("remove", dest, errno));
  }
  counter.add(-copied);
  return Cached::kWanting;
}

// Removes the staging directory when the pull returns, whatever the outcome.
struct StagingGuard {
  std::string path;
  ~StagingGuard() { (void)base::fs::RemoveAll(path); }
};

}  // namespace

base::Error validateLayerName(std::string_view name) {
  if (name == manifest::kManifestFile) return {};
  // A NUL would cut the path short where the system reads it.
  if (name.find('\0') == std::string_view::npos && name.size() >= 8 &&
      name.starts_with("payload/")) {
    return manifest::ValidateRelativePath(name.substr(8));
  }
  return base::NewError(fmt::format("invalid OCI layer name {}", base::Quote(name)));
}

base::Result<oci::Descriptor> selectPlatform(const oci::Index& index, const PullOptions& opts) {
  if (opts.AnyPlatform) {
    if (index.manifests.size() == 1) return index.manifests.front();
    return std::unexpected(base::NewError(fmt::format(
        "index has {} manifests; pass --platform to select one", index.manifests.size())));
  }
  const platform::Platform want = wantedPlatform(opts);
  std::vector<platform::Platform> available;
  for (const oci::Descriptor& entry : index.manifests) {
    if (!entry.platform) continue;
    const platform::Platform p = fromOCI(*entry.platform);
    if (p.Matches(want)) return entry;
    available.push_back(p);
  }
  return std::unexpected(
      base::NewError(fmt::format("no package build for {}; available platforms: {}", want.String(),
                                 platform::FormatList(available))));
}

base::Error checkPulledPlatform(std::string_view ref, const manifest::Manifest& m,
                                const PullOptions& opts) {
  if (opts.AnyPlatform || !m.Platform) return {};
  const platform::Platform want = wantedPlatform(opts);
  if (m.Platform->Matches(want)) return {};
  return base::NewError(fmt::format(
      "{} is published for {}, not {} (no multi-platform index found for it; ask the publisher "
      "to release every platform with \"qob publish\"/\"qob release\")",
      ref, m.Platform->String(), want.String()));
}

base::Result<LayerSource> fetchLayer(const base::Context& ctx, oci::Repository& repo,
                                     const oci::Descriptor& layer, const std::string& dest,
                                     const std::string& localBlobs, progress::Counter& counter) {
  if (base::Error err = base::fs::MkdirAll(base::path::Dir(dest), 0755)) {
    return std::unexpected(err);
  }
  LayerSource source = LayerSource::kRegistry;
  if (!localBlobs.empty()) {
    base::Result<Cached> cached = copyCachedLayer(localBlobs, layer, dest, counter);
    if (!cached) return std::unexpected(cached.error());
    if (*cached == Cached::kCopied) return LayerSource::kCache;
    if (*cached == Cached::kWanting) source = LayerSource::kRegistryOverCache;
  }
  base::Result<base::fs::UniqueFd> fd =
      base::fs::Open(dest, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  if (!fd) return std::unexpected(fd.error());
  int64_t attempt_bytes = 0;  // of the current attempt, taken back when it starts over
  oci::BlobSink sink{
      .write = [&](std::string_view chunk) -> base::Error {
        if (base::Error err = base::fs::WriteAll(fd->get(), chunk, dest)) return err;
        attempt_bytes += static_cast<int64_t>(chunk.size());
        counter.add(static_cast<int64_t>(chunk.size()));
        return {};
      },
      .restart = [&]() -> base::Error {
        if (::ftruncate(fd->get(), 0) != 0) {
          return base::fs::MakePathError("truncate", dest, errno);
        }
        if (::lseek(fd->get(), 0, SEEK_SET) < 0) {
          return base::fs::MakePathError("seek", dest, errno);
        }
        if (attempt_bytes > 0) counter.add(-attempt_bytes);
        attempt_bytes = 0;
        return {};
      },
  };
  base::Error copy_err = repo.FetchBlob(ctx, layer, sink);
  // A blob cache that takes the file over writes it out anyway.
  if (!copy_err) store::StartWriteback(fd->get());
  base::Error close_err = fd->Close(dest);
  if (base::Error err = copy_err ? copy_err : close_err) return std::unexpected(err);
  return source;
}

base::Result<manifest::Manifest> Pull(const base::Context& ctx, std::string_view ref,
                                      const std::string& outputDir, const PullOptions& opts,
                                      const CredentialFunc& credential) {
  base::Result<RepositoryRef> target = NewRepository(ref, credential);
  if (!target) return std::unexpected(target.error());
  oci::Repository& repo = target->Repository;

  // The reference, read whole (at most 4 MiB) and verified against the
  // digest it resolved to.
  base::Result<oci::Repository::Fetched> fetched = repo.FetchReference(ctx, target->Reference);
  if (!fetched) {
    // Content over the size limit or with another digest than the one
    // resolved fails verification, which is no failure of the fetch itself.
    const base::Error& err = fetched.error();
    if (base::Is(err, oci::ErrSizeExceedsLimit) || base::Is(err, oci::ErrMismatchedDigest)) {
      return std::unexpected(err);
    }
    return std::unexpected(base::Errorf("fetch package: {}", err));
  }
  if (opts.ResolvedDigest != nullptr) *opts.ResolvedDigest = fetched->descriptor.digest;
  if (base::Error err = oci::Verify(fetched->descriptor, fetched->content)) {
    return std::unexpected(err);
  }
  oci::Descriptor desc = fetched->descriptor;
  std::string content = std::move(fetched->content);

  if (desc.media_type == oci::kMediaTypeImageIndex) {
    base::Result<oci::Index> index = oci::DecodeIndex(content);
    if (!index) return std::unexpected(base::Errorf("parse OCI index: {}", index.error()));
    if (annotation(index->annotations, "dev.zorvik.type") == "image") {
      return std::unexpected(base::NewError(containerImageMessage(ref)));
    }
    base::Result<oci::Descriptor> entry = selectPlatform(*index, opts);
    if (!entry) return std::unexpected(entry.error());
    // Verified against the entry, at most 4 MiB.
    base::Result<std::string> bytes = repo.FetchManifest(ctx, *entry);
    if (!bytes) return std::unexpected(bytes.error());
    desc = std::move(*entry);
    content = std::move(*bytes);
  }

  base::Result<oci::Manifest> m = oci::DecodeManifest(content);
  if (!m) return std::unexpected(base::Errorf("parse OCI manifest: {}", m.error()));
  if (isContainerImage(*m)) return std::unexpected(base::NewError(containerImageMessage(ref)));
  if (m->artifact_type != kArtifactTypePackage) {
    return std::unexpected(
        base::NewError(fmt::format("unsupported artifact type {}", base::Quote(m->artifact_type))));
  }

  struct stat st {};
  if (::stat(outputDir.c_str(), &st) == 0) {
    return std::unexpected(base::NewError(fmt::format("output already exists: {}", outputDir)));
  } else if (errno != ENOENT) {
    return std::unexpected(base::fs::MakePathError("stat", outputDir, errno));
  }
  const std::string parent = base::path::Dir(outputDir);
  if (base::Error err = base::fs::MkdirAll(parent, 0755)) return std::unexpected(err);
  base::Result<std::string> staging = base::fs::MkdirTemp(parent, ".qob-pull-*");
  if (!staging) return std::unexpected(staging.error());
  StagingGuard guard{*staging};

  int64_t total = 0;
  for (const oci::Descriptor& layer : m->layers) {
    // Sizes come from the registry: saturate rather than overflow.
    if (layer.size > 0 && __builtin_add_overflow(total, layer.size, &total)) {
      total = std::numeric_limits<int64_t>::max();
    }
  }
  const std::string name = annotation(m->annotations, "dev.zorvik.name");
  progress::Report(ctx, {.Event = "resolve",
                         .Package = name,
                         .Version = annotation(m->annotations, "dev.zorvik.version"),
                         .Total = total,
                         .Message = desc.digest});
  progress::Counter counter = progress::NewCounter(ctx, name, total);

  // What each payload file was found to hold as it was written: the bundle
  // check takes it from here instead of reading the files again.
  std::map<std::string, base::FileDigest> verified;
  std::set<std::string> over_cache;  // payload paths whose cached blob was wanting
  for (const oci::Descriptor& layer : m->layers) {
    const std::string title = annotation(layer.annotations, oci::kAnnotationTitle);
    if (base::Error err = validateLayerName(title)) return std::unexpected(err);
    base::Result<LayerSource> source =
        fetchLayer(ctx, repo, layer, *staging + "/" + title, opts.LocalBlobs, counter);
    if (!source) return std::unexpected(source.error());
    if (title == manifest::kManifestFile) continue;
    verified[title.substr(8)] = {layer.digest, layer.size};
    if (*source == LayerSource::kRegistryOverCache) over_cache.insert(title.substr(8));
  }

  base::Result<manifest::Manifest> pkg = manifest::VerifyBundle(*staging, verified);
  if (!pkg) return pkg;
  if (base::Error err = checkPulledPlatform(ref, *pkg, opts)) return std::unexpected(err);
  for (const manifest::File& f : pkg->Files) {
    const std::string path = *staging + "/payload/" + f.Path;
    if (::chmod(path.c_str(), static_cast<mode_t>(f.Mode & 0777)) != 0) {
      return std::unexpected(base::fs::MakePathError("chmod", path, errno));
    }
    if (opts.Verified == nullptr) continue;
    base::Result<store::VerifiedFile> record = store::RecordVerified(path, f.Digest);
    if (!record) return std::unexpected(record.error());
    record->ReplacesCached = over_cache.contains(f.Path);
    (*opts.Verified)[f.Path] = std::move(*record);
  }
  // Never onto an existing directory, even an empty one: of two pulls into
  // one output only one succeeds.
  if (base::Error err = base::fs::RenameNoReplace(*staging, outputDir)) {
    return std::unexpected(err);
  }
  return pkg;
}

}  // namespace qob::ociclient
