/*
 * Copies a graph depth first, so that a manifest is put only after everything below it. CopyNode
 * admits a node, asks the destination for it, fetches and decodes it, recurses into child
 * manifests, hands the remaining children to CopyBlobs and finally pushes the manifest itself. The
 * set of handled digests is touched only by the calling thread; the blob workers share just the
 * hook lock and the failure record. TagRoot belongs after a successful Copy, since it pushes the
 * root without its children.
 */
#include "internal/ociclient/graph.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/base/mutex.hpp"
#include "core/base/parallel.hpp"

namespace qob::ociclient {
namespace {

// Deeper nesting than this is no image a registry would build; it is
// refused rather than walked without bound.
constexpr int kMaxGraphDepth = 32;

// The children of a manifest (config and layers) or an index (its entries);
// a manifest's subject is not among them.
base::Result<std::vector<oci::Descriptor>> successors(const oci::Descriptor& desc,
                                                      std::string_view content) {
  if (oci::IsIndexMediaType(desc.media_type)) {
    base::Result<oci::Index> index = oci::DecodeIndex(content);
    if (!index)
      return std::unexpected(base::Errorf("decode index {}: {}", desc.digest, index.error()));
    return std::move(index->manifests);
  }
  base::Result<oci::Manifest> m = oci::DecodeManifest(content);
  if (!m) return std::unexpected(base::Errorf("decode manifest {}: {}", desc.digest, m.error()));
  std::vector<oci::Descriptor> out{m->config};
  out.insert(out.end(), m->layers.begin(), m->layers.end());
  return out;
}

}  // namespace

std::string nodeKind(const oci::Descriptor& desc) {
  if (desc.media_type == oci::kMediaTypeImageIndex) return "index";
  if (desc.media_type == oci::kMediaTypeImageManifest) return "manifest";
  if (desc.media_type == oci::kMediaTypeImageConfig) return "config";
  return "layer";
}

base::Error GraphCopy::Copy(const base::Context& ctx, const oci::Descriptor& root) {
  return CopyNode(ctx, root, 0);
}

base::Error GraphCopy::TagRoot(const base::Context& ctx, const oci::Descriptor& root,
                               const std::string& reference) {
  // A tag cannot contain a colon while a digest such as sha256:... has one, so this tells the two
  // apart.
  if (reference.find(':') != std::string::npos) {
    if (reference == root.digest) return {};
    return base::NewError(
        fmt::format("the destination names {}, the source is {}", reference, root.digest));
  }
  base::Result<std::string> content = src_.FetchManifest(ctx, root);
  if (!content) return content.error();
  return dst_.PushManifest(ctx, root, *content, reference);
}

// The root has depth 0, so a node at depth 32 still passes and one at 33 is refused. False means
// the digest was seen before, which is no error: the caller just moves on.
base::Result<bool> GraphCopy::Admit(const oci::Descriptor& desc, int depth) {
  if (depth > kMaxGraphDepth) {
    return std::unexpected(base::NewError(
        fmt::format("manifest graph deeper than {} levels at {}", kMaxGraphDepth, desc.digest)));
  }
  if (base::Error err = oci::ValidateDigest(desc.digest)) return std::unexpected(err);
  return done_.insert(desc.digest).second;
}

void GraphCopy::Hook(const std::function<void(const oci::Descriptor&)>& hook,
                     const oci::Descriptor& desc) {
  if (!hook) return;
  // Held while the hook runs, so a slow hook delays the other blob threads that have something to
  // report.
  base::MutexLock lock(hook_mu_);
  hook(desc);
}

base::Error GraphCopy::CopyNode(const base::Context& ctx, const oci::Descriptor& desc, int depth) {
  base::Result<bool> fresh = Admit(desc, depth);
  if (!fresh) return fresh.error();
  if (!*fresh) return {};
  // Reached only when the root itself is a blob, because the loop below sorts blob children out
  // before recursing.
  if (!oci::IsManifestMediaType(desc.media_type)) return CopyBlobs(ctx, {desc});
  // Asking before the fetch saves reading the manifest and walking its whole subtree.
  base::Result<bool> exists = dst_.Exists(ctx, desc);
  if (!exists) return exists.error();
  if (*exists) {
    Hook(hooks_.OnSkip, desc);
    return {};
  }
  base::Result<std::string> content = src_.FetchManifest(ctx, desc);
  if (!content) return content.error();
  base::Result<std::vector<oci::Descriptor>> children = successors(desc, *content);
  if (!children) return children.error();
  // Manifests below (an index's entries) one after another, each with its
  // own blobs; this manifest's blobs together.
  std::vector<oci::Descriptor> blobs;
  for (const oci::Descriptor& child : *children) {
    if (oci::IsManifestMediaType(child.media_type)) {
      if (base::Error err = CopyNode(ctx, child, depth + 1)) return err;
      continue;
    }
    // Admitting here, before any worker starts, lets done_ go without a lock and keeps one blob
    // from being uploaded twice at once: layers A, B, A yield blobs A, B.
    base::Result<bool> new_blob = Admit(child, depth + 1);
    if (!new_blob) return new_blob.error();
    if (*new_blob) blobs.push_back(child);
  }
  // Must finish before the push below, as a registry may reject a manifest that refers to blobs it
  // lacks.
  if (base::Error err = CopyBlobs(ctx, blobs)) return err;
  Hook(hooks_.PreCopy, desc);
  return dst_.PushManifest(ctx, desc, *content);
}

// Runs on worker threads, so it must not touch done_.
base::Error GraphCopy::CopyBlob(const base::Context& ctx, const oci::Descriptor& desc) {
  base::Result<bool> exists = dst_.Exists(ctx, desc);
  if (!exists) return exists.error();
  if (*exists) {
    Hook(hooks_.OnSkip, desc);
    return {};
  }
  Hook(hooks_.PreCopy, desc);
  return src_.PushBlob(ctx, desc, dst_);
}

base::Error GraphCopy::CopyBlobs(const base::Context& ctx,
                                 const std::vector<oci::Descriptor>& blobs) {
  // A derived context: cancelling it stops the sibling blobs but leaves ctx alone, so ctx.Err() at
  // the end reports only a cancellation from outside.
  auto [blob_ctx, cancel] = base::WithCancel(ctx);
  struct {
    base::Mutex mu;
    // The first failure in time: the others may be its cancellation.
    base::Error first QOB_GUARDED_BY(mu);
  } failure;
  base::ParallelFor(
      blobs.size(), parallel_blobs_,
      [&](size_t i) {
        if (base::Error err = CopyBlob(blob_ctx, blobs[i])) {
          base::MutexLock lock(failure.mu);
          // Recorded before cancel() and under the lock, so errors the cancellation causes in
          // other blobs cannot replace the real cause.
          if (!failure.first) failure.first = err;
          cancel();
        }
      },
      [&] { return blob_ctx.Done(); });
  cancel();
  base::MutexLock lock(failure.mu);  // the copies have ended; held for the checker
  if (failure.first) return failure.first;
  // A cancellation from outside stops the blobs without a failure of theirs.
  return ctx.Err();
}

}  // namespace qob::ociclient
