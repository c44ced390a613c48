#pragma once

// Base images of image builds: short container references made fully
// qualified by the Docker Hub convention, and one platform's image of a
// base image fetched from any OCI or Docker registry. The platform's
// manifest is picked out of an index, the configuration is read and
// checked (size, digest, platform), and every layer is streamed to the
// caller's put function, verified against its descriptor on the way and
// refused before any transfer when larger than the caller accepts. Docker
// schema 2 layer media types become their OCI equivalents (same bytes).
//
// A credential lookup that fails does not stop a build: the fetch goes on
// anonymously and the build is warned once; only when the anonymous fetch
// fails too does it fail, naming both causes.
//
// FetchImage runs on the caller's thread with its requests one after
// another. One BaseCredentials may serve every fetch of a build from
// several threads.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/mutex.hpp"
#include "internal/oci/descriptor.hpp"
#include "internal/oci/repository.hpp"
#include "internal/ociclient/client.hpp"
#include "internal/ociclient/image_config.hpp"
#include "internal/platform/platform.hpp"

namespace qob::ociclient {

// The name container tools write in front of Docker Hub references, the
// host that serves its registry API, and its legacy index host.
inline constexpr std::string_view kDockerHubRegistry = "docker.io";
inline constexpr std::string_view kDockerHubAPIHost = "registry-1.docker.io";
inline constexpr std::string_view kDockerHubIndexHost = "index.docker.io";

struct BaseImage {
  std::string Name{};    // the normalised reference
  std::string Digest{};  // what the reference resolved to (the index for a multi-platform image)
  ImageConfig Config{};
  // The chosen manifest's layers in order: media type (after replacement),
  // digest and size only.
  std::vector<oci::Descriptor> Layers{};
};

// The credential policy of the base-image fetches of one build. Not
// copyable; it must outlive the fetches that use it.
class BaseCredentials {
 public:
  // The lookup; null means the stored credentials (creds::Stored).
  CredentialFunc Lookup;
  // Receives the one warning (printf-style format "warning: %v; fetching
  // base image %s anonymously" already applied); null for none.
  std::function<void(std::string_view line)> Warnf;

  BaseCredentials() = default;
  BaseCredentials(const BaseCredentials&) = delete;
  BaseCredentials& operator=(const BaseCredentials&) = delete;

  // The credential function the clients of a fetch call, over lookup: after
  // a first failure (outside a cancelled or expired context) it answers
  // anonymously and never asks lookup again.
  CredentialFunc credential(CredentialFunc lookup);
  // The first lookup failure recorded, or none.
  base::Error err() const;
  // Gives the warning for name unless it was given before.
  void warnOnce(std::string_view name);

 private:
  mutable base::Mutex mu_;                   // also serialises lookups
  base::Error failed_ QOB_GUARDED_BY(mu_);   // the first lookup failure
  bool warned_ QOB_GUARDED_BY(mu_) = false;  // the warning was given
};

// Streams one layer into a sink; the bytes are verified against the layer's
// descriptor, and a mismatch fails the call (after the sink saw them: the
// receiver must then discard them).
using LayerStream = std::function<base::Error(const oci::BlobSink& sink)>;

// Stores one layer (its media type already replaced) from its stream.
using LayerPut =
    std::function<base::Error(const oci::Descriptor& layer, const LayerStream& stream)>;

// Docker Hub's conventions: alpine:3.22 is docker.io/library/alpine:3.22,
// someone/tool:1 is docker.io/someone/tool:1; a reference whose first part
// holds a "." or ":" or is localhost names its registry and stays.
std::string NormalizeImageRef(std::string_view ref);

// Fetches the image of ref for p; every layer goes to put and must be at
// most maxLayerBytes. bc may be null (no warning, the stored credentials).
// Errors: see the failure table of the implementation; every message names
// the normalised reference.
base::Result<BaseImage> FetchImage(const base::Context& ctx, std::string_view ref,
                                   const platform::Platform& p, const LayerPut& put,
                                   BaseCredentials* bc, int64_t maxLayerBytes);

// A lookup for Docker Hub's API host that also asks for the credential
// stored under the registry name and the legacy index host, in that order.
CredentialFunc dockerHubCredential(CredentialFunc lookup);

}  // namespace qob::ociclient
