#pragma once

// Package-internal: the graph copy under Copy and the image layout pushes.
// A graph copy moves everything a root manifest or index reaches (index
// entries, manifests, configurations, layers) from a source to a
// destination repository, children before their parents, each manifest put
// by its digest and nothing tagged. Content the destination already holds
// is skipped together with what lies below it (a registry holds a manifest
// only with its children). Everything is verified against its descriptor
// on the way: manifests when read from the source, blobs while they are
// uploaded.
//
// A manifest is held in memory only while it is needed: from its fetch
// until it is put, that is while the graph below it is copied; nothing is
// cached across nodes, so the memory of a copy grows with the depth of the
// graph, not with its size.
//
// The blobs of one manifest (its configuration and layers) may be moved on
// several threads at once, up to the copy's bound; the manifest is put only
// once every one of them is at the destination, so the order in which a
// registry sees manifests stays that of a one-by-one copy. The first
// failure stops the blobs not yet started and cancels those under way.
//
// One GraphCopy serves one operation, called from one thread; nodes already
// handled in it are not visited again.

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/mutex.hpp"
#include "internal/oci/descriptor.hpp"
#include "internal/oci/repository.hpp"

namespace qob::ociclient {

// Where a graph copy reads.
class GraphSource {
 public:
  virtual ~GraphSource() = default;
  // The manifest or index desc names, verified against desc.
  virtual base::Result<std::string> FetchManifest(const base::Context& ctx,
                                                  const oci::Descriptor& desc) = 0;
  // Uploads the blob desc names to dst, checked against desc's size and
  // digest while it is sent.
  virtual base::Error PushBlob(const base::Context& ctx, const oci::Descriptor& desc,
                               oci::Repository& dst) = 0;
};

// Called one at a time (from whichever thread moves the node); either may
// be null.
struct CopyHooks {
  std::function<void(const oci::Descriptor&)> PreCopy;  // before each upload
  std::function<void(const oci::Descriptor&)> OnSkip;   // for each node the destination has
};

class GraphCopy {
 public:
  // src and dst must outlive the copy; src.PushBlob must allow calls from
  // up to parallel_blobs threads at once (1: one blob after another).
  GraphCopy(GraphSource& src, oci::Repository& dst, CopyHooks hooks = {},
            std::size_t parallel_blobs = 1)
      : src_(src), dst_(dst), hooks_(std::move(hooks)), parallel_blobs_(parallel_blobs) {}

  // Copies the graph root reaches, untagged.
  base::Error Copy(const base::Context& ctx, const oci::Descriptor& root);

  // Points reference at root in the destination: a tag is put there (the
  // root read from the source once more); a digest must be root's own
  // (nothing to do).
  base::Error TagRoot(const base::Context& ctx, const oci::Descriptor& root,
                      const std::string& reference);

 private:
  base::Error CopyNode(const base::Context& ctx, const oci::Descriptor& desc, int depth);
  // Whether desc is new to this copy: checked (depth, digest) and marked.
  base::Result<bool> Admit(const oci::Descriptor& desc, int depth);
  // Moves each of blobs the destination lacks, up to parallel_blobs_ at once.
  base::Error CopyBlobs(const base::Context& ctx, const std::vector<oci::Descriptor>& blobs);
  base::Error CopyBlob(const base::Context& ctx, const oci::Descriptor& desc);
  void Hook(const std::function<void(const oci::Descriptor&)>& hook, const oci::Descriptor& desc);

  GraphSource& src_;
  oci::Repository& dst_;
  CopyHooks hooks_;
  std::size_t parallel_blobs_;
  std::set<std::string> done_;  // digests handled in this copy
  base::Mutex hook_mu_;         // one hook call at a time
};

// The kind of a node for progress lines: "index", "manifest", "config" or
// "layer".
std::string nodeKind(const oci::Descriptor& desc);

}  // namespace qob::ociclient
