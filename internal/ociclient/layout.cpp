/*
 * Reads an OCI image layout from a local directory and uploads its images to a registry
 * repository. The contents are reached through openInLayout, and blobs are checked against the
 * descriptors that name them. LayoutSource keeps the directory and its decoded index.json, and
 * serves a GraphCopy with manifests read whole and blobs streamed from disk. PushLayout finds its
 * root by tag, copies the graph and then tags it, while PushLayoutVariants copies each platform's
 * image by digest and sets no tag.
 */
#include "internal/ociclient/layout.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "core/base/fs.hpp"
#include "core/base/quote.hpp"
#include "core/base/root.hpp"
#include "internal/oci/errors.hpp"
#include "internal/ociclient/graph.hpp"
#include "internal/ociclient/internal.hpp"

namespace qob::ociclient {
namespace {

constexpr std::string_view kIndexFile = "index.json";

// The failure err of opening name in the layout directory at: one that
// met a symbolic link names it as the layout's.
base::Error openFailure(const base::fs::Root& at, const std::string& name, base::Error err) {
  // The lookup comes after the failed open and only shapes the message. If it fails too, or finds
  // something other than a link, the first error stands.
  base::Result<std::optional<struct stat>> st = at.Lstat(name);
  if (st && *st && S_ISLNK((*st)->st_mode)) {
    return base::NewError(
        fmt::format("open {}: a symbolic link in an image layout", at.PathOf(name)));
  }
  // Returned unchanged so that isNotExist can still recognise a missing file further up.
  return err;
}

// The file at rel (slash-separated, no "." or "..") of the layout dir,
// opened one element at a time, never through a symbolic link.
base::Result<base::fs::UniqueFd> openInLayout(const std::string& dir, std::string_view rel) {
  // For "blobs/sha256/ab" this opens "blobs", then "sha256" beneath it, then the file "ab" beneath
  // that. A name without a slash, such as "index.json", is opened on the first pass.
  base::Result<base::fs::Root> at = base::fs::Root::Open(dir);
  if (!at) return std::unexpected(at.error());
  while (true) {
    const std::size_t slash = rel.find('/');
    const std::string name(rel.substr(0, slash));
    if (slash == std::string_view::npos) {
      base::Result<base::fs::UniqueFd> fd = at->OpenFile(name, O_RDONLY);
      if (!fd) return std::unexpected(openFailure(*at, name, fd.error()));
      return fd;
    }
    base::Result<base::fs::Root> next = at->OpenDir(name);
    if (!next) return std::unexpected(openFailure(*at, name, next.error()));
    // The next element is looked up relative to the directory just opened, not by a path from the
    // top.
    at = std::move(next);
    rel.remove_prefix(slash + 1);
  }
}

// At most limit bytes of fd; more fail.
base::Result<std::string> readAll(int fd, int64_t limit, const std::string& shown) {
  std::string out;
  char buf[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the call before it read anything, so it is simply repeated.
      if (errno == EINTR) continue;
      return std::unexpected(base::fs::MakePathError("read", shown, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    // The check follows the append, so content of exactly limit bytes passes, and out can exceed
    // the limit by at most one buffer before the read fails.
    if (static_cast<int64_t>(out.size()) > limit) {
      return std::unexpected(
          base::Errorf("read {}: {}: more than {} bytes", shown, oci::ErrSizeExceedsLimit, limit));
    }
  }
}

// Drops the seven characters of "sha256:", so "sha256:ab12" becomes "blobs/sha256/ab12". The
// digest must have passed ValidateDigest before it gets here, as both callers ensure; substr
// throws on a string shorter than seven characters.
std::string blobPath(const std::string& digest) { return "blobs/sha256/" + digest.substr(7); }

// Nothing names a digest for index.json, so unlike a blob it is only bounded in size and decoded,
// not verified.
base::Result<oci::Index> readTopIndex(const std::string& dir) {
  base::Result<base::fs::UniqueFd> fd = openInLayout(dir, kIndexFile);
  if (!fd) return std::unexpected(fd.error());
  base::Result<std::string> text = readAll(fd->get(), oci::kMaxManifestBytes, dir + "/index.json");
  if (!text) return std::unexpected(text.error());
  base::Result<oci::Index> index = oci::DecodeIndex(*text);
  if (!index) return std::unexpected(base::Errorf("parse {}: {}", kIndexFile, index.error()));
  return index;
}

// The bytes of the blob desc names, verified; desc's size must be at most
// limit.
base::Result<std::string> readBlob(const std::string& dir, const oci::Descriptor& desc,
                                   int64_t limit) {
  // Must come before blobPath, which cuts the digest at a fixed position.
  if (base::Error err = oci::ValidateDigest(desc.digest)) return std::unexpected(err);
  // The declared size is judged before the file is opened, so an oversized entry costs no reading.
  if (desc.size > limit) {
    return std::unexpected(base::Errorf("blob {}: {}: {} bytes, more than {}", desc.digest,
                                        oci::ErrSizeExceedsLimit, desc.size, limit));
  }
  base::Result<base::fs::UniqueFd> fd = openInLayout(dir, blobPath(desc.digest));
  if (!fd) return std::unexpected(fd.error());
  // The declared size is now the cap: a file longer than that stops the read early, and a shorter
  // one is left for Verify to refuse.
  base::Result<std::string> bytes =
      readAll(fd->get(), desc.size, dir + "/" + blobPath(desc.digest));
  if (!bytes) return bytes;
  if (base::Error err = oci::Verify(desc, *bytes)) return std::unexpected(err);
  return bytes;
}

// A blob file of the layout read for an upload, checked against its
// descriptor as it passes: a wrong size or digest fails the upload.
class VerifyingReader : public base::http::BodyReader {
 public:
  VerifyingReader(base::fs::UniqueFd fd, const oci::Descriptor& desc, std::string shown)
      : fd_(std::move(fd)), verifier_(desc.digest, desc.size), shown_(std::move(shown)) {}

  // Returns the number of bytes read, with 0 for the end of the file. The size passed in must not
  // be 0, since a read of nothing would be taken for the end and finish the verification too soon.
  base::Result<std::size_t> Read(char* buf, std::size_t size) override {
    while (true) {
      const ssize_t n = ::read(fd_.get(), buf, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(base::fs::MakePathError("read", shown_, errno));
      const std::size_t got = static_cast<std::size_t>(n);
      // A digest can be judged only once all the bytes have passed, so the read that meets the end
      // of the file may still fail, after the earlier data has been handed on.
      base::Error err = got == 0 ? verifier_.Finish() : verifier_.Write({buf, got});
      if (err) return std::unexpected(base::Errorf("{}: {}", shown_, err));
      return got;
    }
  }

 private:
  base::fs::UniqueFd fd_;
  oci::Verifier verifier_;
  std::string shown_;  // the file's path, for messages
};

// The layout as the source of a graph copy.
class LayoutSource : public GraphSource {
 public:
  // Reads the layout marker and index.json.
  static base::Result<LayoutSource> Open(const std::string& dir) {
    // The marker has to open for the directory to be accepted; its content plays no part.
    base::Result<base::fs::UniqueFd> marker = openInLayout(dir, "oci-layout");
    if (!marker) return std::unexpected(marker.error());
    base::Result<oci::Index> index = readTopIndex(dir);
    if (!index) return std::unexpected(index.error());
    return LayoutSource(dir, std::move(*index));
  }

  // The image tagged tag; an error wrapping ErrNotFound when there is none.
  base::Result<oci::Descriptor> Resolve(std::string_view tag) const {
    // When several entries carry the same tag, the first in index order is taken.
    for (const oci::Descriptor& d : index_.manifests) {
      auto it = d.annotations.find(std::string(kAnnotationRefName));
      if (it != d.annotations.end() && it->second == tag) return d;
    }
    return std::unexpected(base::Errorf("{}: {}", base::Quote(tag), oci::ErrNotFound));
  }

  base::Result<std::string> FetchManifest(const base::Context&,
                                          const oci::Descriptor& desc) override {
    // The size limit applies to the size the descriptor declares as well as to the bytes read.
    return readBlob(dir_, desc, oci::kMaxManifestBytes);
  }

  base::Error PushBlob(const base::Context& ctx, const oci::Descriptor& desc,
                       oci::Repository& dst) override {
    if (base::Error err = oci::ValidateDigest(desc.digest)) return err;
    // The opener captures copies of the directory and descriptor, so it does not depend on this
    // object.
    const std::string dir = dir_;
    base::http::StreamBody body{
        .open = [dir, desc]() -> base::Result<std::unique_ptr<base::http::BodyReader>> {
          // Each call opens the file anew and starts a new verifier, so a body that is sent again
          // begins at the first byte with a clean hash state.
          base::Result<base::fs::UniqueFd> fd = openInLayout(dir, blobPath(desc.digest));
          if (!fd) return std::unexpected(fd.error());
          return std::make_unique<VerifyingReader>(std::move(*fd), desc,
                                                   dir + "/" + blobPath(desc.digest));
        },
        .length = desc.size,
    };
    // A missing file fails here, before the upload starts.
    base::Result<std::unique_ptr<base::http::BodyReader>> probe = body.open();
    // The probe is opened but never read; the upload gets its own reader from the same opener.
    if (!probe) return probe.error();
    return dst.PushBlob(ctx, desc, std::move(body));
  }

 private:
  LayoutSource(std::string dir, oci::Index index)
      : dir_(std::move(dir)), index_(std::move(index)) {}

  std::string dir_;
  oci::Index index_;  // of index.json
};

// The hooks hold ctx by reference, so it must outlive them and the GraphCopy they are given to.
// Both callers keep the copy within the call that received ctx.
CopyHooks progressHooks(const base::Context& ctx) {
  return {
      .PreCopy =
          [&ctx](const oci::Descriptor& d) {
            reportf(ctx, "  uploading {} {} ({} bytes)", nodeKind(d), d.digest, d.size);
          },
      .OnSkip =
          [&ctx](const oci::Descriptor& d) {
            reportf(ctx, "  already present: {} {} (skip)", nodeKind(d), d.digest);
          },
  };
}

// Covers both forms of absence: the ErrNotFound that Resolve wraps, and the file system's error
// for a missing file.
bool isNotExist(const base::Error& err) {
  return base::Is(err, oci::ErrNotFound) || base::fs::IsNotExist(err);
}

}  // namespace

// Any lstat failure, a missing directory included, gives false and not an error.
bool IsLayout(const std::string& dir) {
  struct stat st {};
  return ::lstat((dir + "/oci-layout").c_str(), &st) == 0;
}

base::Result<std::string> LayoutTag(const std::string& dir) {
  base::Result<oci::Index> index = readTopIndex(dir);
  if (!index) return std::unexpected(index.error());
  std::vector<std::string> tags;
  for (const oci::Descriptor& d : index->manifests) {
    auto it = d.annotations.find(std::string(kAnnotationRefName));
    // Entries with no name or an empty one are passed over, so one named entry beside two unnamed
    // ones still yields its tag. Two entries with the same name count as two, and the call fails.
    if (it != d.annotations.end() && !it->second.empty()) tags.push_back(it->second);
  }
  if (tags.size() != 1) {
    return std::unexpected(base::NewError(
        fmt::format("image layout {} names {} images, want exactly one", dir, tags.size())));
  }
  return tags.front();
}

base::Result<std::vector<Variant>> LayoutPlatforms(const std::string& dir) {
  base::Result<oci::Index> top = readTopIndex(dir);
  if (!top) return std::unexpected(top.error());
  // The single entry must be an OCI image index; a Docker manifest list or a lone image manifest
  // is refused here.
  if (top->manifests.size() != 1 || top->manifests[0].media_type != oci::kMediaTypeImageIndex) {
    return std::unexpected(
        base::NewError(fmt::format("image layout {} does not name exactly one image index", dir)));
  }
  base::Result<std::string> bytes = readBlob(dir, top->manifests[0], oci::kMaxManifestBytes);
  if (!bytes) return std::unexpected(bytes.error());
  base::Result<oci::Index> index = oci::DecodeIndex(*bytes);
  if (!index) {
    return std::unexpected(
        base::Errorf("parse image index {}: {}", top->manifests[0].digest, index.error()));
  }
  std::vector<Variant> out;
  for (const oci::Descriptor& d : index->manifests) {
    // Entries without a platform are left out: an index of three entries, two of them with
    // platforms, gives two variants in index order.
    if (!d.platform) continue;
    out.push_back({.Platform = fromOCI(*d.platform),
                   .Digest = d.digest,
                   .Size = d.size,
                   .MediaType = d.media_type});
  }
  return out;
}

base::Result<oci::Descriptor> PushLayout(const base::Context& ctx, std::string_view ref,
                                         const std::string& dir, std::string_view tag,
                                         const CredentialFunc& credential) {
  base::Result<LayoutSource> src = LayoutSource::Open(dir);
  if (!src) return std::unexpected(base::Errorf("open image layout {}: {}", dir, src.error()));
  base::Result<RepositoryRef> dst = NewTagTarget(ref, credential);
  if (!dst) return std::unexpected(dst.error());
  // Shared by the resolve, copy and tag steps. A tag that index.json lacks and a file missing from
  // the layout give the same message; other errors pass through as they are.
  auto fail = [&](base::Error err) -> base::Result<oci::Descriptor> {
    if (isNotExist(err)) {
      return std::unexpected(
          base::Errorf("image layout {} has no image tagged {}", dir, base::Quote(tag)));
    }
    return std::unexpected(err);
  };
  base::Result<oci::Descriptor> root = src->Resolve(tag);
  if (!root) return fail(root.error());
  GraphCopy graph(*src, dst->Repository, progressHooks(ctx));
  if (base::Error err = graph.Copy(ctx, *root)) return fail(err);
  // Tagging is the last step, so a copy that fails leaves the tag in the repository as it was.
  if (base::Error err = graph.TagRoot(ctx, *root, dst->Reference)) return fail(err);
  return root;
}

base::Result<std::vector<Variant>> PushLayoutVariants(const base::Context& ctx,
                                                      std::string_view repositoryRef,
                                                      const std::string& dir,
                                                      const CredentialFunc& credential) {
  // The platform list is read before the repository reference is parsed, so a layout of the wrong
  // shape fails without touching the registry.
  base::Result<std::vector<Variant>> variants = LayoutPlatforms(dir);
  if (!variants) return variants;
  base::Result<LayoutSource> src = LayoutSource::Open(dir);
  if (!src) return std::unexpected(base::Errorf("open image layout {}: {}", dir, src.error()));
  base::Result<RepositoryRef> dst = NewRepository(repositoryRef, credential);
  if (!dst) return std::unexpected(dst.error());
  GraphCopy graph(*src, dst->Repository, progressHooks(ctx));
  // Variants go up one after another. If the second of three fails, the first stays in the
  // repository, and the caller gets an error naming the platform instead of a partial list.
  for (const Variant& v : *variants) {
    oci::Descriptor d;
    // Media type, digest and size are what it takes to find the manifest and verify it, so the
    // platform is not carried over.
    d.media_type = v.MediaType;
    d.digest = v.Digest;
    d.size = v.Size;
    if (base::Error err = graph.Copy(ctx, d)) {
      return std::unexpected(base::Errorf("push {} image: {}", platformLabel(v.Platform), err));
    }
  }
  return variants;
}

}  // namespace qob::ociclient
