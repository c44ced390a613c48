// The content store of a push: files of one directory by digest, and small
// generated items in memory.

#include <sys/stat.h>

#include <cerrno>

#include "core/base/fs.hpp"
#include "core/base/hash.hpp"
#include "core/base/quote.hpp"
#include "internal/oci/errors.hpp"
#include "internal/ociclient/internal.hpp"

namespace qob::ociclient {

// Checks the directory once and keeps only its path, with no open handle. stat follows symbolic
// links, so a link to a directory is accepted.
base::Result<FileStore> FileStore::Open(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return std::unexpected(base::fs::MakePathError("stat", dir, errno));
  }
  // stat succeeded here and left no useful errno, hence the explicit ENOTDIR.
  if (!S_ISDIR(st.st_mode)) return std::unexpected(base::fs::MakePathError("open", dir, ENOTDIR));
  return FileStore(dir);
}

// Hashes the file where it lies and records its path under the digest; the content stays on disk
// until Fetch opens it.
base::Result<oci::Descriptor> FileStore::Add(std::string_view name, std::string_view media_type) {
  // The name comes from a package manifest: it must stay below the directory.
  if (base::Error err = manifest::ValidateRelativePath(name)) {
    return std::unexpected(base::Errorf("{} {}", base::Quote(name), err));
  }
  const std::string path = dir_ + "/" + std::string(name);
  base::Result<base::FileDigest> digest = base::DigestFile(path);
  if (!digest) return std::unexpected(digest.error());
  oci::Descriptor d;
  d.media_type = std::string(media_type);
  d.digest = digest->digest;
  d.size = digest->size;
  d.annotations[std::string(oci::kAnnotationTitle)] = std::string(name);
  // Two names with equal content share one entry, and the first path stays. Each descriptor still
  // carries its own title, and either file can supply the bytes.
  files_.try_emplace(d.digest, path);
  return d;
}

// The size limit comes first, so oversized bytes are refused before any hashing. Nothing is stored
// unless every check passes.
base::Error FileStore::Push(const oci::Descriptor& desc, std::string bytes) {
  if (static_cast<int64_t>(bytes.size()) > oci::kMaxManifestBytes) {
    return base::Errorf("store {}: {}: {} bytes, more than {}", desc.digest,
                        oci::ErrSizeExceedsLimit, bytes.size(), oci::kMaxManifestBytes);
  }
  if (base::Error err = oci::ValidateDigest(desc.digest)) return err;
  if (base::Error err = oci::Verify(desc, bytes)) return err;
  memory_.insert_or_assign(desc.digest, std::move(bytes));
  return {};
}

// Looks in memory before the files, so an item held in both is served from memory.
base::Result<base::http::Body> FileStore::Fetch(const oci::Descriptor& desc) const {
  if (auto it = memory_.find(desc.digest); it != memory_.end()) {
    return base::http::Body(it->second);
  }
  if (auto it = files_.find(desc.digest); it != files_.end()) {
    base::Result<base::http::StreamBody> body = base::http::FileBody(it->second);
    if (!body) return std::unexpected(body.error());
    return base::http::Body(std::move(*body));
  }
  return std::unexpected(base::Errorf("{}: {}", desc.digest, oci::ErrNotFound));
}

// Serves only items stored by Push: a digest known through Add alone gives ErrNotFound here,
// though Fetch would find it.
base::Result<std::string> FileStore::FetchBytes(const oci::Descriptor& desc) const {
  auto it = memory_.find(desc.digest);
  if (it == memory_.end()) {
    return std::unexpected(base::Errorf("{}: {}", desc.digest, oci::ErrNotFound));
  }
  // The lookup uses the digest alone, so the caller's descriptor is checked in full against the
  // stored bytes.
  if (base::Error err = oci::Verify(desc, it->second)) return std::unexpected(err);
  return it->second;
}

// Drops the generated items only; the recorded file paths remain, and Fetch can still open them.
void FileStore::Close() { memory_.clear(); }

}  // namespace qob::ociclient
