#include "internal/ociclient/graph.hpp"

#include <fmt/format.h>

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
  if (reference.find(':') != std::string::npos) {
    if (reference == root.digest) return {};
    return base::NewError(
        fmt::format("the destination names {}, the source is {}", reference, root.digest));
  }
  base::Result<std::string> content = src_.FetchManifest(ctx, root);
  if (!content) return content.error();
  return dst_.PushManifest(ctx, root, *content, reference);
}

base::Error GraphCopy::CopyNode(const base::Context& ctx, const oci::Descriptor& desc, int depth) {
  if (depth > kMaxGraphDepth) {
    return base::NewError(
        fmt::format("manifest graph deeper than {} levels at {}", kMaxGraphDepth, desc.digest));
  }
  if (base::Error err = oci::ValidateDigest(desc.digest)) return err;
  if (!done_.insert(desc.digest).second) return {};
  base::Result<bool> exists = dst_.Exists(ctx, desc);
  if (!exists) return exists.error();
  if (*exists) {
    if (hooks_.OnSkip) hooks_.OnSkip(desc);
    return {};
  }
  if (!oci::IsManifestMediaType(desc.media_type)) {
    if (hooks_.PreCopy) hooks_.PreCopy(desc);
    return src_.PushBlob(ctx, desc, dst_);
  }
  base::Result<std::string> content = src_.FetchManifest(ctx, desc);
  if (!content) return content.error();
  base::Result<std::vector<oci::Descriptor>> children = successors(desc, *content);
  if (!children) return children.error();
  for (const oci::Descriptor& child : *children) {
    if (base::Error err = CopyNode(ctx, child, depth + 1)) return err;
  }
  if (hooks_.PreCopy) hooks_.PreCopy(desc);
  return dst_.PushManifest(ctx, desc, *content);
}

}  // namespace qob::ociclient
