#pragma once

// The OCI content records: descriptors, image manifests (including the OCI
// 1.1 artifact form with artifactType, the empty config and subject), image
// indexes and platforms, with their JSON forms; the digest grammar; and the
// verifier that checks fetched bytes against a descriptor's size and
// SHA-256 digest while they stream.
//
// Encoding is canonical: members in the OCI order, annotations sorted, Go's
// escaping, compact; so the same record always gives the same bytes and
// the same digest. Decoding ignores unknown members, matches member names
// without regard to case and accepts the Docker schema 2 manifest and
// manifest list, which share the shape. Records are plain values.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/hash.hpp"
#include "core/base/json.hpp"
#include "core/reference/reference.hpp"

namespace qob::oci {

inline constexpr std::string_view kMediaTypeImageManifest =
    "application/vnd.oci.image.manifest.v1+json";
inline constexpr std::string_view kMediaTypeImageIndex = "application/vnd.oci.image.index.v1+json";
inline constexpr std::string_view kMediaTypeImageConfig =
    "application/vnd.oci.image.config.v1+json";
inline constexpr std::string_view kMediaTypeEmptyJSON = "application/vnd.oci.empty.v1+json";
inline constexpr std::string_view kMediaTypeDockerManifest =
    "application/vnd.docker.distribution.manifest.v2+json";
inline constexpr std::string_view kMediaTypeDockerManifestList =
    "application/vnd.docker.distribution.manifest.list.v2+json";
inline constexpr std::string_view kMediaTypeDockerContainerConfig =
    "application/vnd.docker.container.image.v1+json";

inline constexpr std::string_view kAnnotationTitle = "org.opencontainers.image.title";
inline constexpr std::string_view kAnnotationCreated = "org.opencontainers.image.created";

// The largest manifest or index the client reads or writes: 4 MiB.
inline constexpr int64_t kMaxManifestBytes = 4 * 1024 * 1024;

// The two bytes "{}" of the OCI empty config and their digest.
inline constexpr std::string_view kEmptyJSON = "{}";
inline constexpr std::string_view kEmptyJSONDigest =
    "sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a";

// True for the four media types that are fetched from the manifests
// endpoint: OCI image manifest and index, Docker manifest and manifest list.
bool IsManifestMediaType(std::string_view media_type);
// True for the OCI index and the Docker manifest list.
bool IsIndexMediaType(std::string_view media_type);

// Fails with ErrInvalidDigest unless digest is "sha256:" and 64 lower-case
// hex digits (the reference reader's digest check).
using core::reference::ValidateDigest;

struct Platform {
  std::string architecture;  // "amd64"
  std::string os;            // "linux"
  std::string os_version;
  std::vector<std::string> os_features;
  std::string variant;  // "v8"; empty when none

  friend bool operator==(const Platform&, const Platform&) = default;
};

struct Descriptor {
  std::string media_type;
  std::string digest;  // "sha256:<hex>"
  int64_t size = 0;
  std::vector<std::string> urls;
  std::map<std::string, std::string> annotations;
  std::string data;  // embedded content (raw bytes; Base64 in JSON); empty when none
  std::optional<Platform> platform;
  std::string artifact_type;

  friend bool operator==(const Descriptor&, const Descriptor&) = default;
};

// An OCI image manifest (or a Docker schema 2 manifest read as one).
struct Manifest {
  int schema_version = 2;
  std::string media_type;
  std::string artifact_type;
  Descriptor config;
  std::vector<Descriptor> layers;  // written as [] when empty
  std::optional<Descriptor> subject;
  std::map<std::string, std::string> annotations;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// An OCI image index (or a Docker manifest list read as one).
struct Index {
  int schema_version = 2;
  std::string media_type;
  std::string artifact_type;
  std::vector<Descriptor> manifests;  // written as [] when empty
  std::optional<Descriptor> subject;
  std::map<std::string, std::string> annotations;

  friend bool operator==(const Index&, const Index&) = default;
};

// A descriptor of content: the media type, "sha256:" digest and length.
Descriptor DescriptorFor(std::string_view media_type, std::string_view content);

// The OCI empty config descriptor with its two bytes embedded as data.
Descriptor EmptyJSONDescriptor();

// True when a and b name the same content: media type, digest and size.
bool SameContent(const Descriptor& a, const Descriptor& b);

// JSON values, members in the OCI order with the OCI omit rules.
base::json::Value ToJSON(const Platform& p);
base::json::Value ToJSON(const Descriptor& d);
base::json::Value ToJSON(const Manifest& m);
base::json::Value ToJSON(const Index& i);
base::Error FromJSON(const base::json::Value& value, Platform& out);
base::Error FromJSON(const base::json::Value& value, Descriptor& out);
base::Error FromJSON(const base::json::Value& value, Manifest& out);
base::Error FromJSON(const base::json::Value& value, Index& out);

// The canonical compact bytes of a record.
base::Result<std::string> Encode(const Descriptor& d);
base::Result<std::string> Encode(const Manifest& m);
base::Result<std::string> Encode(const Index& i);

// Decoding of whole JSON texts; parse and type errors as base::json gives
// them.
base::Result<Descriptor> DecodeDescriptor(std::string_view text);
base::Result<Manifest> DecodeManifest(std::string_view text);
base::Result<Index> DecodeIndex(std::string_view text);

// The media type a manifest text declares in its mediaType member; when it
// declares none, the OCI index type for a text with a "manifests" member and
// the OCI manifest type otherwise.
std::string DetectManifestMediaType(std::string_view content);

// Checks a stream of bytes against a digest and size while it passes: Write
// fails as soon as more than size bytes arrive, Finish when fewer arrived or
// their SHA-256 differs. Errors wrap ErrSizeExceeded, ErrUnexpectedEOF and
// ErrMismatchedDigest. Not thread-safe; one verifier per stream.
class Verifier {
 public:
  // digest must have passed ValidateDigest.
  Verifier(std::string digest, int64_t size);

  base::Error Write(std::string_view chunk);
  // Call once, after the last Write.
  base::Error Finish();
  int64_t written() const { return written_; }

 private:
  std::string digest_;  // expected
  int64_t size_;        // expected
  int64_t written_ = 0;
  base::Hasher hasher_;
};

// The Verifier checks over a whole byte string.
base::Error Verify(const Descriptor& d, std::string_view content);

}  // namespace qob::oci
