#include "internal/ociclient/copy.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <system_error>
#include <thread>

#include "core/base/http.hpp"
#include "core/base/mutex.hpp"
#include "core/base/quote.hpp"
#include "internal/oci/errors.hpp"
#include "internal/ociclient/graph.hpp"
#include "internal/ociclient/internal.hpp"
#include "internal/ociclient/referrers.hpp"
#include "internal/ociclient/tags.hpp"

namespace qob::ociclient {
namespace {

// How many blobs one copy moves at once: enough to keep a loopback or
// nearby registry busy while each request waits for its answer, few enough
// that a copy holds at most this many transfers (and small blobs) at a time.
constexpr std::size_t kParallelBlobs = 6;

// The most of a streamed blob held in memory between its download and its
// upload.
constexpr std::size_t kPipeBytes = 1 << 20;

// One pass of a blob from the source registry straight into its upload: the
// download runs on a thread of its own and hands its chunks over through a
// bounded buffer, so nothing of the blob touches the disk and at most
// kPipeBytes of it wait in memory. The last byte is handed on only once the
// download has checked the blob's size and digest, so an upload of bytes
// that fail the check never completes. Going away ends the download.
class BlobPipe : public base::http::BodyReader {
 public:
  BlobPipe(const base::Context& ctx, oci::Repository& src, const oci::Descriptor& desc)
      : size_(desc.size) {
    auto [fetch_ctx, cancel] = base::WithCancel(ctx);
    cancel_ = std::move(cancel);
    fetcher_ = std::thread([this, fetch_ctx, &src, desc] {
      base::Error err =
          src.FetchBlob(fetch_ctx, desc,
                        {.write = [this](std::string_view chunk) { return Put(chunk); },
                         .restart = [this] { return Restart(); }});
      base::MutexLock lock(mu_);
      done_ = true;
      err_ = err;
      changed_.NotifyAll();
    });
  }

  ~BlobPipe() override {
    {
      base::MutexLock lock(mu_);
      closed_ = true;
      changed_.NotifyAll();
    }
    cancel_();
    fetcher_.join();
  }

  base::Result<std::size_t> Read(char* buf, std::size_t size) override {
    base::MutexLock lock(mu_);
    // The final bytes wait for the download's verdict.
    while (!done_ && (buffer_.empty() || handed_ + static_cast<int64_t>(buffer_.size()) >= size_)) {
      changed_.Wait(mu_);
    }
    if (done_ && err_) return std::unexpected(err_);
    const std::size_t n = std::min(size, buffer_.size());
    std::copy_n(buffer_.data(), n, buf);
    buffer_.erase(0, n);
    handed_ += static_cast<int64_t>(n);
    changed_.NotifyAll();
    return n;
  }

 private:
  base::Error Put(std::string_view chunk) {
    base::MutexLock lock(mu_);
    while (!closed_ && buffer_.size() >= kPipeBytes) changed_.Wait(mu_);
    if (closed_) return base::NewError("the upload ended");
    buffer_.append(chunk);
    changed_.NotifyAll();
    return {};
  }

  // The source repeats the blob from its start: only what the upload has
  // not taken yet can be dropped.
  base::Error Restart() {
    base::MutexLock lock(mu_);
    if (handed_ > 0) return base::NewError("the source restarted a blob already partly uploaded");
    buffer_.clear();
    return {};
  }

  const int64_t size_;
  base::Mutex mu_;
  base::CondVar changed_;
  std::string buffer_ QOB_GUARDED_BY(mu_);  // received, not yet read
  int64_t handed_ QOB_GUARDED_BY(mu_) = 0;  // bytes read so far
  bool done_ QOB_GUARDED_BY(mu_) = false;   // the download has ended, with err_
  bool closed_ QOB_GUARDED_BY(mu_) = false;
  base::Error err_ QOB_GUARDED_BY(mu_);
  base::CancelFunc cancel_;
  std::thread fetcher_;
};

// A repository of a registry as the source of a graph copy. Blobs go to a
// repository of the same registry by a cross-repository mount when the
// registry allows it; otherwise they are read (verified) into memory when
// no larger than a manifest may be, or streamed through a BlobPipe, and
// uploaded: the destination never learns where they came from.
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
    // Each pass (a retried upload starts one more) downloads the blob anew.
    base::http::StreamBody body{
        .open = [&]() -> base::Result<std::unique_ptr<base::http::BodyReader>> {
          try {
            return std::make_unique<BlobPipe>(ctx, repo_, desc);
          } catch (const std::system_error& e) {
            return std::unexpected(base::Errorf("stream blob {}: {}", desc.digest, e.what()));
          }
        },
        .length = desc.size,
    };
    return dst.PushBlob(ctx, desc, std::move(body));
  }

 private:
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
  GraphCopy graph(source, dst.Repository, {}, kParallelBlobs);
  if (base::Error err = graph.Copy(ctx, *root)) return std::unexpected(err);
  base::Result<std::vector<oci::Descriptor>> referrers = allReferrers(ctx, src.Repository, *root);
  if (!referrers) return std::unexpected(referrers.error());
  // A registry without the referrers API gets each subject's fallback index
  // written once, after all its referrers.
  dst.Repository.DeferFallbackIndexes();
  for (const oci::Descriptor& r : *referrers) {
    if (base::Error err = graph.Copy(ctx, r)) return std::unexpected(err);
  }
  if (base::Error err = dst.Repository.FlushFallbackIndexes(ctx)) return std::unexpected(err);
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
