#pragma once

// Packing of OCI 1.1 artifact manifests: an OCI image manifest with an
// artifactType, the OCI empty config (the two bytes "{}" embedded as data)
// unless a config is given, the layers, an optional subject and
// annotations. The bytes are the canonical encoding, so packing the same
// input twice gives the same digest. Pure functions.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "internal/oci/descriptor.hpp"

namespace qob::oci {

// Packing with the empty config needs an artifact type.
inline const base::Error ErrMissingArtifactType = base::Sentinel("missing artifact type");

struct PackOptions {
  std::string artifact_type;
  std::vector<Descriptor> layers;
  std::optional<Descriptor> subject;
  std::map<std::string, std::string> annotations;
  // A config of the artifact's own; absent means the OCI empty config, whose
  // blob (the two bytes "{}") the caller must make sure the registry holds.
  std::optional<Descriptor> config;
};

struct Packed {
  // Media type, digest and size of bytes, with the artifact type and the
  // annotations of the manifest.
  Descriptor descriptor;
  std::string bytes;  // the manifest
};

// Fails with ErrMissingArtifactType for the empty config without an
// artifact type, with ErrInvalidDigest for a layer, config or subject whose
// digest is not a sha256 digest, and with ErrSizeExceedsLimit for a manifest
// of more than 4 MiB.
base::Result<Packed> PackManifest(const PackOptions& options);

}  // namespace qob::oci
