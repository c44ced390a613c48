/*
 * Turns PackOptions into manifest bytes and the descriptor that names them. PackManifest copies
 * the options into a Manifest, checks its digests, encodes it and measures the result, returning
 * at the first failure. The descriptor is computed from the finished bytes, so nothing may alter
 * them afterwards.
 */
#include "internal/oci/pack.hpp"

#include "internal/oci/errors.hpp"

namespace qob::oci {

base::Result<Packed> PackManifest(const PackOptions& options) {
  if (!options.config && options.artifact_type.empty()) {
    return std::unexpected(base::Errorf("pack manifest: {}", ErrMissingArtifactType));
  }
  Manifest m;
  m.media_type = std::string(kMediaTypeImageManifest);
  m.artifact_type = options.artifact_type;
  m.config = options.config.value_or(EmptyJSONDescriptor());
  m.layers = options.layers;
  m.subject = options.subject;
  m.annotations = options.annotations;

  if (base::Error err = ValidateDigest(m.config.digest)) {
    return std::unexpected(base::Errorf("pack manifest: config: {}", err));
  }
  for (const Descriptor& layer : m.layers) {
    if (base::Error err = ValidateDigest(layer.digest)) {
      return std::unexpected(base::Errorf("pack manifest: layer: {}", err));
    }
  }
  if (m.subject) {
    if (base::Error err = ValidateDigest(m.subject->digest)) {
      return std::unexpected(base::Errorf("pack manifest: subject: {}", err));
    }
  }

  base::Result<std::string> bytes = Encode(m);
  if (!bytes) return std::unexpected(bytes.error());
  // The limit applies to the encoded size, which is known only here; exactly kMaxManifestBytes
  // still passes.
  if (static_cast<int64_t>(bytes->size()) > kMaxManifestBytes) {
    return std::unexpected(base::Errorf("pack manifest: {}: {} bytes, more than {}",
                                        ErrSizeExceedsLimit, bytes->size(), kMaxManifestBytes));
  }
  Packed out;
  // Must come before the move below, after which *bytes can no longer be read for the digest and
  // size.
  out.descriptor = DescriptorFor(kMediaTypeImageManifest, *bytes);
  out.descriptor.artifact_type = m.artifact_type;
  out.descriptor.annotations = m.annotations;
  out.bytes = std::move(*bytes);
  return out;
}

}  // namespace qob::oci
