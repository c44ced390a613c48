#pragma once

// Attestations of images and packages: in-toto statements about an OCI
// artifact's digest, stored beside it in the registry as OCI 1.1 referrers
// (a plain statement, or a Sigstore bundle around a DSSE envelope when
// signed), and the attestations BuildKit stores inside an image index.
// Open resolves a reference; the Image it gives attaches (Add), lists,
// fetches, verifies and removes attestations.
//
// Everything read from a registry is outside input and bounded: referrer
// listings as the registry client bounds them; referrer and attestation
// manifests at most 4 MiB (the client's manifest cap); payloads (statement,
// envelope, bundle, raw SBOM) at most kMaxPayloadBytes, refused from their
// descriptor before any request and verified against its size and digest.
// A statement counts for an artifact only when one of its subjects names
// the artifact's digest, and a signature only when it verifies over the
// DSSE encoding of exactly the payload bytes received.
//
// An Image is used from one thread at a time; different Images are
// independent. Operations run on the caller's thread and honour ctx.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/time.hpp"
#include "internal/attest/envelope.hpp"
#include "internal/attest/statement.hpp"
#include "internal/attest/summary.hpp"
#include "internal/oci/descriptor.hpp"
#include "internal/oci/repository.hpp"
#include "internal/ociclient/client.hpp"
#include "internal/platform/platform.hpp"
#include "internal/trust/keys.hpp"

namespace qob::attest {

// Artifact types of attestation referrers (and media types of their layer).
inline constexpr std::string_view kArtifactTypeStatement = "application/vnd.in-toto+json";
inline constexpr std::string_view kArtifactTypeDSSE = "application/vnd.dsse.envelope.v1+json";
inline constexpr std::string_view kArtifactTypeBundle = kMediaTypeBundle;
inline constexpr std::string_view kArtifactTypeSPDX = "application/spdx+json";
inline constexpr std::string_view kArtifactTypeCycloneDX = "application/vnd.cyclonedx+json";

// Manifest annotations of attestation referrers.
inline constexpr std::string_view kAnnotationPredicateType = "in-toto.io/predicate-type";
inline constexpr std::string_view kAnnotationBundleContent = "dev.sigstore.bundle.content";
inline constexpr std::string_view kAnnotationBundlePredicateType =
    "dev.sigstore.bundle.predicateType";
inline constexpr std::string_view kAnnotationPublicKey = "dev.zorvik.attestation.public-key";

// Index entry annotations of BuildKit attestation manifests.
inline constexpr std::string_view kAnnotationReferenceType = "vnd.docker.reference.type";
inline constexpr std::string_view kAnnotationReferenceDigest = "vnd.docker.reference.digest";

// The largest attestation payload read: 32 MiB.
inline constexpr int64_t kMaxPayloadBytes = int64_t{32} << 20;

// What Remove gives for a BuildKit attestation.
inline const base::Error ErrNotRemovable = base::Sentinel(
    "this attestation is part of the image index (BuildKit) and cannot be removed on its own");

// One row of a listing.
struct Attestation {
  // The referrer manifest's digest, or a BuildKit attestation's layer digest.
  std::string Digest{};
  std::string Subject{};        // digest of the manifest or index it is attached to
  std::string Platform{};       // "os/arch[/variant]" of that subject within an index
  std::string Source{};         // "referrer" or "buildkit"
  std::string Format{};         // "statement", "dsse", "bundle" or "sbom"
  std::string PredicateType{};  // as announced; may be empty
  std::string Created{};        // announced creation time (RFC 3339 text as stored)
  int64_t Size = 0;             // bytes of the stored payload
  bool Signed = false;          // formats "dsse" and "bundle"
  // Not serialized: the referrer manifest, or the BuildKit layer.
  oci::Descriptor desc{};

  friend bool operator==(const Attestation&, const Attestation&) = default;
};

// One fetched attestation.
struct Content {
  std::string Statement{};  // the statement bytes as stored, or as built from a raw SBOM
  attest::Statement Parsed{};
  std::optional<attest::Envelope> Envelope{};  // for "dsse" and "bundle"
  std::string PublicKey{};  // the key text the referrer claims as its signer; may be empty
};

// One verified attestation: the row, then the verdict.
struct Result : Attestation {
  std::string Status{};  // "trusted", "untrusted", "unsigned" or "invalid"
  std::optional<attest::Summary> Summary{};
  std::string KeyID{};
  std::string Fingerprint{};
  std::string Error{};
};

struct AddOptions {
  std::string Content{};                // a bare predicate or a whole in-toto statement
  std::string PredicateType{};          // a URI; may be empty for a whole statement
  std::optional<trust::KeyPair> Key{};  // sign with it; absent attaches unsigned
};

// Where the creation time of new attestations comes from; the system clock
// unless replaced (tests fix it). Set before other threads start.
void SetClock(base::Clock clock);

// An artifact opened for attestation work.
class Image {
 public:
  // The resolved registry (with any port), "/" and the repository path.
  std::string Name;
  // What attestations are about: the resolved manifest or index, or the
  // chosen platform's manifest.
  oci::Descriptor Subject;
  // "os/arch[/variant]" of the chosen platform manifest; empty otherwise.
  std::string Platform;

  // Attaches a new attestation to Subject. Errors: BuildStatement's,
  // signing's, AttachReferrer's; a payload larger than kMaxPayloadBytes,
  // which could not be read back, is refused before anything is pushed
  // ("attestation payload: size exceeds limit: ...", matching
  // oci::ErrSizeExceedsLimit).
  base::Result<Attestation> Add(const base::Context& ctx, const AddOptions& options);

  // The subject's attestation referrers, then, for an index opened without
  // a platform, entry by entry: the BuildKit attestations of attestation
  // manifests and the referrers of every other entry. Unsorted. Referrers
  // of other artifact types, referrer manifests without exactly one layer or
  // with another subject, and BuildKit attestations about no manifest of the
  // index are left out. Any failure ends the listing.
  base::Result<std::vector<Attestation>> List(const base::Context& ctx);

  // The statement of a row of List or Add. Errors: "attestation %s:
  // unexpected manifest shape (%d layers)", "decode DSSE envelope: %w", the
  // envelope's, the statement's and the registry's.
  base::Result<Content> Fetch(const base::Context& ctx, const Attestation& row);

  // The verdict on a row against the accepted keys (in order of
  // preference); never fails: every failure is an "invalid" status.
  Result Verify(const base::Context& ctx, const Attestation& row,
                const std::vector<trust::PublicKey>& accepted);

  // Deletes a referrer row's manifest ("delete %s: %w"); ErrNotRemovable
  // for a BuildKit row, without contacting the registry.
  base::Error Remove(const base::Context& ctx, const Attestation& row);

  // "<registry>/<repository>": the key of the repository's accepted keys.
  std::string RepositoryKey() const;

 private:
  friend base::Result<Image> Open(const base::Context& ctx, std::string_view ref,
                                  const std::optional<platform::Platform>& platform,
                                  const ociclient::CredentialFunc& credential);
  Image(oci::Repository repo, std::string ref, ociclient::CredentialFunc credential);

  base::Error ListReferrers(const base::Context& ctx, const oci::Descriptor& subject,
                            const std::string& platform, std::vector<Attestation>& out);
  base::Error ListBuildKit(const base::Context& ctx, const oci::Descriptor& entry,
                           std::vector<Attestation>& out);
  base::Result<std::string> FetchPayload(const base::Context& ctx, const oci::Descriptor& layer);

  oci::Repository repo_;                  // resolved the reference; fetches, pushes and deletes
  std::optional<oci::Index> index_;       // the subject index when no platform was chosen
  std::string ref_;                       // the reference as given
  ociclient::CredentialFunc credential_;  // null: the stored credentials
};

// Why the statement fetched for row does not stand for it: "the statement
// is not about %s" (the row's subject) or "the statement's predicate type
// %s differs from the announced %s"; empty when it does. Verify calls such
// a row invalid, and every other view of its statement marks it so.
std::string StatementProblem(const Attestation& row, const Statement& statement);

// Resolves ref (a tag, "latest" when it names none, or a digest). For an
// index and a wanted platform, the platform's manifest becomes the subject.
// Errors: the registry client's resolve, index and platform errors; "%s is
// a single-platform manifest, not a multi-platform index: a platform does
// not apply".
base::Result<Image> Open(const base::Context& ctx, std::string_view ref,
                         const std::optional<platform::Platform>& platform,
                         const ociclient::CredentialFunc& credential);

// The first row whose digest is digest; none when there is none.
std::optional<Attestation> Find(const std::vector<Attestation>& rows, std::string_view digest);

// JSON members digest, subject, platform (omitted when empty), source,
// format, predicate_type, created (omitted when empty), size, signed; a
// Result adds status, summary, key_id, fingerprint and error (each omitted
// when empty).
base::json::Value ToJSON(const Attestation& row);
base::json::Value ToJSON(const Result& result);

}  // namespace qob::attest
