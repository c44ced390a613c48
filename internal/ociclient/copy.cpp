#include "internal/ociclient/copy.hpp"

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <optional>

#include "core/base/fs.hpp"
#include "core/base/quote.hpp"
#include "internal/oci/errors.hpp"
#include "internal/ociclient/graph.hpp"
#include "internal/ociclient/internal.hpp"
#include "internal/ociclient/referrers.hpp"
#include "internal/ociclient/tags.hpp"

namespace qob::ociclient {
namespace {

// A repository of a registry as the source of a graph copy. Blobs go to a
// repository of the same registry by a cross-repository mount when the
// registry allows it; otherwise they are read (verified) into memory, or
// into a temporary file when larger than a manifest may be, and uploaded
// from there: the destination never learns where they came from.
class RepositorySource : public GraphSource {
 public:
  explicit RepositorySource(oci::Repository& repo) : repo_(repo) {}

  base::Result<std::string> FetchManifest(const base::Context& ctx,
                                          const oci::Descriptor& desc) override {
    return repo_.FetchManifest(ctx, desc);
  }

  base::Error PushBlob(const base::Context& ctx, const oci::Descriptor& desc,
                       oci::Repository& dst) override {
    if (dst.reference().registry == repo_.reference().registry) {
      base::Result<bool> mounted = dst.MountBlob(ctx, desc, repo_.reference().repository);
      if (mounted && *mounted) return {};
    }
    if (desc.size <= oci::kMaxManifestBytes) {
      base::Result<std::string> bytes = repo_.FetchBlobBytes(ctx, desc, oci::kMaxManifestBytes);
      if (!bytes) return bytes.error();
      return dst.PushBlob(ctx, desc, std::move(*bytes));
    }
    return PushThroughFile(ctx, desc, dst);
  }

 private:
  base::Error PushThroughFile(const base::Context& ctx, const oci::Descriptor& desc,
                              oci::Repository& dst) {
    base::Result<base::fs::TempFile> temp = base::fs::CreateTemp("", "qob-copy-*");
    if (!temp) return temp.error();
    struct Remove {
      std::string path;
      ~Remove() { ::unlink(path.c_str()); }
    } remove{temp->path};
    const int fd = temp->fd.get();
    base::Error err = repo_.FetchBlob(
        ctx, desc,
        {.write = [&](std::string_view chunk) { return base::fs::WriteAll(fd, chunk, temp->path); },
         .restart = [&]() -> base::Error {
           if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
             return base::fs::MakePathError("truncate", temp->path, errno);
           }
           return {};
         }});
    if (err) return err;
    if (base::Error close = temp->fd.Close(temp->path)) return close;
    base::Result<base::http::StreamBody> body = base::http::FileBody(temp->path);
    if (!body) return body.error();
    return dst.PushBlob(ctx, desc, std::move(*body));
  }

  oci::Repository& repo_;
};

// The bounds of the referrer walk of a copy, so that a registry that
// answers every listing with new referrers ends the copy with an error
// instead of keeping it going: each listing is bounded as ListReferrers
// bounds it (pages and descriptors), the walk by the referrers it may
// gather in all and by how deep referrers of referrers may nest.
constexpr std::size_t kMaxCopiedReferrers = 1024;
constexpr int kMaxReferrerDepth = 8;

// The referrers of root at the source, and theirs in turn, each once, in
// the order found. Errors: ListReferrers', "referrers of <root>: more than
// 1024 in all", "referrers of <root>: nested deeper than 8 levels at
// <digest>".
base::Result<std::vector<oci::Descriptor>> allReferrers(const base::Context& ctx,
                                                        oci::Repository& src,
                                                        const oci::Descriptor& root) {
  struct Subject {
    oci::Descriptor desc;
    int depth = 0;  // 0 for the root, 1 for its referrers, ...
  };
  std::vector<oci::Descriptor> out;
  std::set<std::string> seen{root.digest};
  std::deque<Subject> pending{{root, 0}};
  while (!pending.empty()) {
    const Subject subject = std::move(pending.front());
    pending.pop_front();
    base::Result<std::vector<oci::Descriptor>> listed = ListReferrers(ctx, src, subject.desc, "");
    if (!listed) return std::unexpected(listed.error());
    for (oci::Descriptor& d : *listed) {
      if (!seen.insert(d.digest).second) continue;
      if (subject.depth == kMaxReferrerDepth) {
        return std::unexpected(
            base::NewError(fmt::format("referrers of {}: nested deeper than {} levels at {}",
                                       root.digest, kMaxReferrerDepth, subject.desc.digest)));
      }
      if (out.size() == kMaxCopiedReferrers) {
        return std::unexpected(base::NewError(
            fmt::format("referrers of {}: more than {} in all", root.digest, kMaxCopiedReferrers)));
      }
      pending.push_back({d, subject.depth + 1});
      out.push_back(std::move(d));
    }
  }
  return out;
}

// The steps of Copy after the clients are built.
base::Result<oci::Descriptor> copyArtifact(const base::Context& ctx, RepositoryRef& src,
                                           RepositoryRef& dst) {
  base::Result<oci::Descriptor> root = src.Repository.Resolve(ctx, src.Reference);
  if (!root) return root;
  RepositorySource source(src.Repository);
  GraphCopy graph(source, dst.Repository);
  if (base::Error err = graph.Copy(ctx, *root)) return std::unexpected(err);
  base::Result<std::vector<oci::Descriptor>> referrers = allReferrers(ctx, src.Repository, *root);
  if (!referrers) return std::unexpected(referrers.error());
  for (const oci::Descriptor& r : *referrers) {
    if (base::Error err = graph.Copy(ctx, r)) return std::unexpected(err);
  }
  // The tag comes last, so that a failure above leaves it untouched.
  const std::string& reference = dst.Reference.empty() ? src.Reference : dst.Reference;
  if (base::Error err = graph.TagRoot(ctx, *root, reference)) return std::unexpected(err);
  return root;
}

// Whether a and b name the same registry and repository, byte for byte.
base::Result<bool> sameRepository(std::string_view a, std::string_view b) {
  base::Result<oci::Reference> ra = oci::ParseReference(a);
  if (!ra) {
    return std::unexpected(base::Errorf("parse reference {}: {}", base::Quote(a), ra.error()));
  }
  base::Result<oci::Reference> rb = oci::ParseReference(b);
  if (!rb) {
    return std::unexpected(base::Errorf("parse reference {}: {}", base::Quote(b), rb.error()));
  }
  return ra->registry == rb->registry && ra->repository == rb->repository;
}

// Deletes the manifest srcRef resolves to, as Delete does, and the fallback
// referrers tag of its digest with it; returns every tag of the source
// repository that went, sorted: those that pointed at the manifest and the
// fallback tag. Errors: "resolve <ref>: ...", "list the tags of <ref>:
// ...", "delete <ref or tag>: ...".
base::Result<std::vector<std::string>> deleteSource(const base::Context& ctx,
                                                    std::string_view srcRef,
                                                    const CredentialFunc& credential) {
  base::Result<RepositoryRef> target = NewRepository(srcRef, credential);
  if (!target) return std::unexpected(target.error());
  oci::Repository& repo = target->Repository;
  base::Result<oci::Descriptor> desc = repo.Resolve(ctx, target->Reference);
  if (!desc) return std::unexpected(base::Errorf("resolve {}: {}", srcRef, desc.error()));
  base::Result<std::vector<std::string>> tags = allTags(ctx, repo);
  if (!tags) return std::unexpected(base::Errorf("list the tags of {}: {}", srcRef, tags.error()));
  const std::string fallback = oci::ReferrersTag(desc->digest);
  std::vector<std::string> removed;
  std::optional<oci::Descriptor> fallback_index;
  for (const std::string& tag : *tags) {
    const bool is_fallback = tag == fallback;
    if (IsReferrerTag(tag) && !is_fallback) continue;  // the referrers of another manifest
    base::Result<oci::Descriptor> at = repo.Resolve(ctx, tag);
    if (!at && base::Is(at.error(), oci::ErrNotFound)) continue;  // gone meanwhile
    if (!at) return std::unexpected(base::Errorf("resolve {}: {}", tag, at.error()));
    if (is_fallback) {
      fallback_index = std::move(*at);
    } else if (at->digest == desc->digest) {
      removed.push_back(tag);
    }
  }
  if (base::Error err = repo.DeleteManifest(ctx, *desc)) {
    return std::unexpected(base::Errorf("delete {}: {}", srcRef, err));
  }
  if (fallback_index) {
    if (base::Error err = repo.DeleteManifest(ctx, *fallback_index)) {
      return std::unexpected(base::Errorf("delete {}: {}", fallback, err));
    }
    removed.push_back(fallback);
  }
  std::sort(removed.begin(), removed.end());
  return removed;
}

}  // namespace

base::Result<oci::Descriptor> Copy(const base::Context& ctx, std::string_view srcRef,
                                   std::string_view dstRef, const CredentialFunc& credential) {
  base::Result<RepositoryRef> src = NewRepository(srcRef, credential);
  if (!src) return std::unexpected(base::Errorf("source {}: {}", base::Quote(srcRef), src.error()));
  base::Result<RepositoryRef> dst = repositoryFromReference(dstRef, credential);
  if (!dst) {
    return std::unexpected(base::Errorf("destination {}: {}", base::Quote(dstRef), dst.error()));
  }
  base::Result<oci::Descriptor> root = copyArtifact(ctx, *src, *dst);
  if (!root)
    return std::unexpected(base::Errorf("copy {} to {}: {}", srcRef, dstRef, root.error()));
  return root;
}

base::Error Delete(const base::Context& ctx, std::string_view ref,
                   const CredentialFunc& credential) {
  base::Result<RepositoryRef> target = NewRepository(ref, credential);
  if (!target) return target.error();
  base::Result<oci::Descriptor> desc = target->Repository.Resolve(ctx, target->Reference);
  if (!desc) return base::Errorf("resolve {}: {}", ref, desc.error());
  if (base::Error err = target->Repository.DeleteManifest(ctx, *desc)) {
    return base::Errorf("delete {}: {}", ref, err);
  }
  return {};
}

MoveOutcome Move(const base::Context& ctx, std::string_view srcRef, std::string_view dstRef,
                 const CredentialFunc& credential) {
  MoveOutcome out;
  base::Result<oci::Descriptor> root = Copy(ctx, srcRef, dstRef, credential);
  if (!root) {
    out.Err = root.error();
    return out;
  }
  base::Result<bool> same = sameRepository(srcRef, dstRef);
  if (!same) {
    out.Err = base::Errorf("copied to {} but could not determine whether to delete source {}: {}",
                           dstRef, srcRef, same.error());
    return out;
  }
  out.Result.Descriptor = std::move(*root);
  if (*same) return out;
  base::Result<std::vector<std::string>> removed = deleteSource(ctx, srcRef, credential);
  if (!removed) {
    out.Err = base::Errorf("copied to {} but failed to delete source {}: {}", dstRef, srcRef,
                           removed.error());
    return out;
  }
  out.Result.SourceDeleted = true;
  out.Result.RemovedTags = std::move(*removed);
  return out;
}

}  // namespace qob::ociclient
