#include "internal/ociclient/pull.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "core/base/fs.hpp"
#include "core/base/hash.hpp"
#include "core/base/held_dir.hpp"
#include "core/base/parallel.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "core/base/root.hpp"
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
enum class Cached { kLinked, kCopied, kMissing, kWanting };

// Reads the open file in, which must hold layer's bytes, hashing them and
// writing them to the open file out unless out is -1. True when in held
// exactly the layer's size and digest; false otherwise or when in cannot be
// read. Errors are writing dest's.
base::Result<bool> checkLayerFile(int in, const oci::Descriptor& layer, int out,
                                  const std::string& dest) {
  constexpr size_t kBuffer = 1 << 20;
  auto buf = std::make_unique_for_overwrite<char[]>(kBuffer);
  base::Hasher hasher;
  int64_t seen = 0;
  bool readable = true;
  // One byte past the size is read so that a file grown since fstat fails.
  while (seen <= layer.size) {
    const ssize_t n = ::read(in, buf.get(), kBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) readable = false;
    if (n <= 0) break;
    const std::string_view chunk(buf.get(), static_cast<size_t>(n));
    hasher.Update(chunk);
    if (out >= 0) {
      if (base::Error err = base::fs::WriteAll(out, chunk, dest)) return std::unexpected(err);
    }
    seen += n;
  }
  return readable && seen == layer.size && "sha256:" + hasher.FinishHex() == layer.digest;
}

// Opens rel beneath root for reading, never through a symbolic link; the
// file is usable when it is a regular file of the layer's size.
// O_NONBLOCK: opening a FIFO planted in the cache must not hang the pull.
base::Result<base::fs::UniqueFd> openLayerFile(const base::fs::Root& root, const std::string& rel,
                                               const oci::Descriptor& layer) {
  base::Result<base::fs::UniqueFd> in = root.OpenFile(rel, O_RDONLY | O_NONBLOCK);
  if (!in) return in;
  struct stat st {};
  if (::fstat(in->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != layer.size) {
    return std::unexpected(base::NewError("not the layer's file"));
  }
  return in;
}

// dest (below the staging directory stage) as a hard link to the blob
// (below the cache), whose bytes are then checked through the link (the
// inode that stays): kLinked when they are the layer's, kMissing when the
// cache has nothing under the name, kWanting when it has something else
// there (dest removed again), kCopied never; nullopt when the file systems
// allow no link (then a copy is to be tried).
base::Result<std::optional<Cached>> linkCachedLayer(const base::fs::Root& cache,
                                                    const std::string& blob,
                                                    const oci::Descriptor& layer,
                                                    const base::fs::Root& stage,
                                                    const std::string& dest) {
  if (base::Error err = stage.Link(cache, blob, dest)) {
    if (base::fs::IsNotExist(err)) return Cached::kMissing;
    return std::nullopt;
  }
  base::Result<base::fs::UniqueFd> in = openLayerFile(stage, dest, layer);
  base::Result<bool> ok = in ? checkLayerFile(in->get(), layer, -1, stage.PathOf(dest)) : false;
  if (!ok) return std::unexpected(ok.error());
  if (*ok) return Cached::kLinked;
  if (base::Error err = stage.Remove(dest)) return std::unexpected(err);
  return Cached::kWanting;
}

// Copies the file source (below from) to the new file dest (below stage),
// checking it against layer on the way: kCopied when dest holds the layer's
// exact bytes, kMissing when there is no file at source, kWanting when it
// is something else (no regular file, another size or digest), in which
// case dest is removed again. Errors are writing dest's.
base::Result<Cached> copyLayerFile(const base::fs::Root& from, const std::string& source,
                                   const oci::Descriptor& layer, const base::fs::Root& stage,
                                   const std::string& dest, mode_t mode) {
  base::Result<base::fs::UniqueFd> in = openLayerFile(from, source, layer);
  if (!in) return base::fs::IsNotExist(in.error()) ? Cached::kMissing : Cached::kWanting;
  base::Result<base::fs::UniqueFd> out = stage.OpenFile(dest, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (!out) return std::unexpected(out.error());
  const std::string shown = stage.PathOf(dest);
  base::Result<bool> ok = checkLayerFile(in->get(), layer, out->get(), shown);
  if (!ok) return std::unexpected(ok.error());
  if (base::Error err = out->Close(shown)) return std::unexpected(err);
  if (*ok) return Cached::kCopied;
  if (base::Error err = stage.Remove(dest)) return std::unexpected(err);
  return Cached::kWanting;
}

// Takes the blob of layer from the blob cache to dest below stage: a hard
// link where the file systems allow, else a copy, either checked against
// the layer as it is read (see linkCachedLayer and copyLayerFile).
base::Result<Cached> takeCachedLayer(const base::fs::Root& cache, const oci::Descriptor& layer,
                                     const base::fs::Root& stage, const std::string& dest) {
  base::Result<std::string> blob = store::BlobRel(layer.digest);
  if (!blob) return Cached::kMissing;
  base::Result<std::optional<Cached>> linked = linkCachedLayer(cache, *blob, layer, stage, dest);
  if (!linked) return std::unexpected(linked.error());
  if (*linked) return **linked;
  return copyLayerFile(cache, *blob, layer, stage, dest, 0644);
}

// At most this many threads read and hash the layers the blob cache holds:
// that check is most of the time of an install from a warm cache.
constexpr size_t kCacheReaders = 4;

// takeCachedLayer for each of layers into the dests of the same index, on
// up to kCacheReaders threads; the first error in layer order is returned.
base::Result<std::vector<Cached>> takeCachedLayers(const base::fs::Root& cache,
                                                   const std::vector<oci::Descriptor>& layers,
                                                   const base::fs::Root& stage,
                                                   const std::vector<std::string>& dests) {
  std::vector<base::Result<Cached>> taken(layers.size(), Cached::kMissing);
  const size_t threads =
      std::min(kCacheReaders, size_t{std::max(1U, std::thread::hardware_concurrency())});
  base::ParallelFor(layers.size(), threads, [&](size_t i) {
    taken[i] = takeCachedLayer(cache, layers[i], stage, dests[i]);
  });
  std::vector<Cached> out;
  for (base::Result<Cached>& r : taken) {
    if (!r) return std::unexpected(r.error());
    out.push_back(*r);
  }
  return out;
}

// Gives the staged file rel, a hard link into the blob cache, the recorded
// mode: kept as it is when the blob's mode is the recorded one without its
// write bits, else replaced by a checked copy of its own, written at spare
// (a free name of the staging directory), with exactly the recorded mode.
// The blob is never changed.
base::Error applyLinkedMode(const base::fs::Root& stage, const std::string& rel,
                            const oci::Descriptor& layer, mode_t mode, const std::string& spare) {
  base::Result<std::optional<struct stat>> st = stage.Lstat(rel);
  if (!st) return st.error();
  if (!*st) return stage.ErrorOf("lstat", rel, ENOENT);
  if (((*st)->st_mode & 07777) == (mode & 0555)) return {};
  base::Result<Cached> copied = copyLayerFile(stage, rel, layer, stage, spare, 0600);
  if (!copied) return copied.error();
  if (*copied != Cached::kCopied) {
    return base::Errorf("{} changed while it was pulled", stage.PathOf(rel));
  }
  if (base::Error err = stage.Chmod(spare, mode)) {
    (void)stage.Remove(spare);
    return err;
  }
  return stage.Rename(spare, rel);
}

// Puts the fetched and checked layer file dest (below stage) into the blob
// cache as its blob, by a hard link, so that a pull that is cut short
// leaves every layer it received whole where the next pull takes it from.
// The shared inode is read-only while it is a blob (see releaseCachedLayer).
// True when dest became the blob; false when the cache has a file under the
// name already or the file systems allow no link (the pull goes on without).
base::Result<bool> cacheFetchedLayer(const base::fs::Root& cache, const oci::Descriptor& layer,
                                     const base::fs::Root& stage, const std::string& dest) {
  base::Result<std::string> blob = store::BlobRel(layer.digest);
  if (!blob) return false;
  if (base::Error err = cache.MkdirAll(base::path::Dir(*blob), 0755)) return std::unexpected(err);
  if (base::Error err = stage.Chmod(dest, 0444)) return std::unexpected(err);
  if (!cache.Link(stage, dest, *blob)) return true;
  if (base::Error err = stage.Chmod(dest, 0644)) return std::unexpected(err);
  return false;
}

// Undoes cacheFetchedLayer once the pull no longer needs the blob: the
// blob's name goes (when it still names dest's inode) and dest is the
// pull's own file again, with the fetched file's mode. A complete pull
// hands its files on (the store adopts them as blobs) with modes of their
// own, which a file shared with the cache cannot have.
base::Error releaseCachedLayer(const base::fs::Root& cache, const oci::Descriptor& layer,
                               const base::fs::Root& stage, const std::string& dest) {
  base::Result<std::string> blob = store::BlobRel(layer.digest);
  if (blob) {
    base::Result<std::optional<struct stat>> at_blob = cache.Lstat(*blob);
    base::Result<std::optional<struct stat>> at_dest = stage.Lstat(dest);
    const bool same = at_blob && *at_blob && at_dest && *at_dest &&
                      (*at_blob)->st_dev == (*at_dest)->st_dev &&
                      (*at_blob)->st_ino == (*at_dest)->st_ino;
    if (same) {
      if (base::Error err = cache.Remove(*blob)) return err;
    }
  }
  return stage.Chmod(dest, 0644);
}

// Removes the staging directory (name, in parent) when the pull returns,
// whatever the outcome.
struct StagingGuard {
  const base::fs::Root& parent;
  const std::string& name;
  ~StagingGuard() { (void)parent.RemoveAll(name); }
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

base::Error fetchLayer(const base::Context& ctx, oci::Repository& repo,
                       const oci::Descriptor& layer, const base::fs::Root& dir,
                       const std::string& rel, progress::Counter& counter) {
  base::Result<base::fs::UniqueFd> fd = dir.OpenFile(rel, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!fd) return fd.error();
  const std::string dest = dir.PathOf(rel);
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
  return copy_err ? copy_err : close_err;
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

  // The package an index names (empty for a single manifest): what its
  // chosen entry holds must be that package, since browse, plans and the
  // trust gate's reference all go by the index.
  std::string index_name;
  std::string index_version;
  if (desc.media_type == oci::kMediaTypeImageIndex) {
    base::Result<oci::Index> index = oci::DecodeIndex(content);
    if (!index) return std::unexpected(base::Errorf("parse OCI index: {}", index.error()));
    if (annotation(index->annotations, "dev.zorvik.type") == "image") {
      return std::unexpected(base::NewError(containerImageMessage(ref)));
    }
    index_name = annotation(index->annotations, "dev.zorvik.name");
    index_version = annotation(index->annotations, "dev.zorvik.version");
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
  // The output's directory is the caller's choice; the pull works by name
  // beneath it.
  const std::string output = base::path::Clean(outputDir);
  base::Result<base::fs::Root> out = base::fs::Root::Create(base::path::Dir(output), 0755);
  if (!out) return std::unexpected(out.error());
  // Held while the pull runs, so that the sweep of another pull into the
  // same directory tells it from an abandoned one.
  base::Result<base::fs::HeldDir> held = base::fs::HeldDir::Create(*out, ".qob-pull-");
  if (!held) return std::unexpected(held.error());
  StagingGuard guard{*out, held->Name()};
  base::Result<base::fs::Root> stage = out->OpenDir(held->Name());
  if (!stage) return std::unexpected(stage.error());
  const std::string& staging = stage->Path();
  // The blob cache lends and takes layers by name beneath its home.
  std::optional<base::fs::Root> cache;
  if (!opts.LocalBlobs.empty()) {
    base::Result<base::fs::Root> opened = base::fs::Root::Create(opts.LocalBlobs, 0755);
    if (!opened) return std::unexpected(opened.error());
    cache = std::move(*opened);
  }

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
  std::vector<std::string> dests;  // the staged file of each layer, below the staging directory
  std::set<std::string> dirs;
  for (const oci::Descriptor& layer : m->layers) {
    const std::string title = annotation(layer.annotations, oci::kAnnotationTitle);
    if (base::Error err = validateLayerName(title)) return std::unexpected(err);
    dests.push_back(title);
    // The manifest's layer lies in the staging directory itself.
    if (const std::string dir = base::path::Dir(title); dir != "." && dirs.insert(dir).second) {
      if (base::Error err = stage->MkdirAll(dir, 0755)) return std::unexpected(err);
    }
  }
  // What the blob cache had for each layer; the rest come from the registry.
  std::vector<Cached> cached(m->layers.size(), Cached::kMissing);
  if (cache) {
    base::Result<std::vector<Cached>> taken = takeCachedLayers(*cache, m->layers, *stage, dests);
    if (!taken) return std::unexpected(taken.error());
    cached = std::move(*taken);
  }
  std::map<std::string, base::FileDigest> verified;
  std::set<std::string> over_cache;      // payload paths whose cached blob was wanting
  std::map<std::string, size_t> linked;  // payload paths linked to their blobs, to their layers
  std::vector<size_t> lent;              // layers fetched here and lent to the cache
  for (size_t i = 0; i < m->layers.size(); ++i) {
    const oci::Descriptor& layer = m->layers[i];
    if (cached[i] == Cached::kLinked || cached[i] == Cached::kCopied) {
      counter.add(layer.size);
    } else if (base::Error err = fetchLayer(ctx, repo, layer, *stage, dests[i], counter)) {
      return std::unexpected(err);
    } else if (cache && cached[i] == Cached::kMissing && dests[i] != manifest::kManifestFile) {
      // Payload layers only: the package manifest is small and its file
      // stays the bundle's own.
      base::Result<bool> lent_now = cacheFetchedLayer(*cache, layer, *stage, dests[i]);
      if (!lent_now) return std::unexpected(lent_now.error());
      if (*lent_now) lent.push_back(i);
    }
    const std::string& title = dests[i];
    if (title == manifest::kManifestFile) continue;
    const std::string path = title.substr(8);
    verified[path] = {layer.digest, layer.size};
    if (cached[i] == Cached::kWanting) over_cache.insert(path);
    if (cached[i] == Cached::kLinked) linked.emplace(path, i);
  }

  base::Result<manifest::Manifest> pkg = manifest::VerifyBundle(staging, verified);
  if (!pkg) return pkg;
  for (size_t i : lent) {
    if (base::Error err = releaseCachedLayer(*cache, m->layers[i], *stage, dests[i])) {
      return std::unexpected(err);
    }
  }
  if (base::Error err = checkPulledPlatform(ref, *pkg, opts)) return std::unexpected(err);
  if (!index_name.empty() &&
      (pkg->Name != index_name || (!index_version.empty() && pkg->Version != index_version))) {
    return std::unexpected(base::Errorf("{}: the index names {}@{}, but its {} entry holds {}@{}",
                                        ref, index_name, index_version, desc.digest, pkg->Name,
                                        pkg->Version));
  }
  for (const manifest::File& f : pkg->Files) {
    const std::string rel = "payload/" + f.Path;
    const auto mode = static_cast<mode_t>(f.Mode & 0777);
    if (auto link = linked.find(f.Path); link != linked.end()) {
      // The cache's inode: its mode is never changed here.
      if (base::Error err = applyLinkedMode(*stage, rel, m->layers[link->second], mode, ".copy")) {
        return std::unexpected(err);
      }
    } else if (base::Error err = stage->Chmod(rel, mode)) {
      return std::unexpected(err);
    }
    if (opts.Verified == nullptr) continue;
    base::Result<store::VerifiedFile> record = store::RecordVerified(stage->PathOf(rel), f.Digest);
    if (!record) return std::unexpected(record.error());
    record->ReplacesCached = over_cache.contains(f.Path);
    (*opts.Verified)[f.Path] = std::move(*record);
  }
  // Never onto an existing directory, even an empty one: of two pulls into
  // one output only one succeeds.
  if (base::Error err = out->Rename(held->Name(), base::path::Base(output), /*no_replace=*/true)) {
    return std::unexpected(err);
  }
  return pkg;
}

}  // namespace qob::ociclient
