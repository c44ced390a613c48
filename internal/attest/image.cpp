// Attestations as OCI referrers and BuildKit attestations of an image index.

#include "internal/attest/image.hpp"

#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/base/json.hpp"
#include "core/trust/keyid.hpp"
#include "core/trust/known_keys.hpp"
#include "core/tui/sanitize.hpp"
#include "internal/attest/internal.hpp"
#include "internal/attest/types.hpp"
#include "internal/oci/errors.hpp"
#include "internal/ociclient/referrers.hpp"

namespace qob::attest {

namespace {

// The most bytes kept of a text a referrer announces.
constexpr std::size_t kMaxReferrerText = 1024;

// Built on first use and returned by reference so that SetClock can replace it. The language
// guards the first construction, but a later assignment has no lock, hence the rule to set it
// before other threads start.
base::Clock& AttestClock() {
  static base::Clock clock;
  return clock;
}

// Adjustable through internal::setMaxPayloadBytes; Add and FetchPayload both read the limit from
// here, so what may be written and what can be read back stay in step.
int64_t& MaxPayloadBytes() {
  static int64_t max = kMaxPayloadBytes;
  return max;
}

// The row format of an attestation referrer's artifact type; empty for
// types that hold no attestation.
std::string FormatOf(std::string_view artifact_type) {
  // Comparison is exact, so a media type with parameters or other letter case counts as no
  // attestation. ListReferrers uses the empty result to skip a referrer.
  if (artifact_type == kArtifactTypeStatement) return "statement";
  if (artifact_type == kArtifactTypeDSSE) return "dsse";
  if (artifact_type == kArtifactTypeBundle) return "bundle";
  if (artifact_type == kArtifactTypeSPDX || artifact_type == kArtifactTypeCycloneDX) return "sbom";
  return "";
}

// The predicate type of a raw SBOM referrer.
std::string RawSBOMPredicateType(std::string_view artifact_type) {
  return PredicateTypes().at(artifact_type == kArtifactTypeSPDX ? "spdx" : "cyclonedx");
}

// A missing key and an empty value look the same to callers, who treat both as "not announced".
std::string Annotation(const std::map<std::string, std::string>& annotations,
                       std::string_view key) {
  auto it = annotations.find(std::string(key));
  return it == annotations.end() ? std::string() : it->second;
}

// The predicate type a referrer manifest announces for its format.
std::string AnnouncedPredicateType(const std::string& format, const oci::Descriptor& referrer,
                                   const oci::Manifest& m) {
  // A raw SBOM needs no annotation: its artifact type already settles the predicate type.
  if (format == "sbom") return RawSBOMPredicateType(referrer.artifact_type);
  if (format == "bundle") return Annotation(m.annotations, kAnnotationBundlePredicateType);
  return Annotation(m.annotations, kAnnotationPredicateType);
}

// "os/arch[/variant]"; empty without a platform.
std::string PlatformText(const std::optional<oci::Platform>& p) {
  // For example, os "linux", architecture "arm" and variant "v7" give "linux/arm/v7"; without a
  // variant the text ends after the architecture.
  if (!p) return "";
  std::string text = p->os + "/" + p->architecture;
  if (!p->variant.empty()) text += "/" + p->variant;
  return text;
}

// Takes and returns the row by value so that Verify can move it through. Status and error are set
// together, so an omitted error clears an earlier one.
Result Verdict(Result r, std::string status, std::string error = "") {
  r.Status = std::move(status);
  r.Error = std::move(error);
  return r;
}

// Names the key that actually verified the signature, so call it only after verifiedBy has
// succeeded with this key.
Result Signer(Result r, std::string status, const trust::PublicKey& key, std::string error = "") {
  r.KeyID = core::trust::ID(key).str();
  r.Fingerprint = core::trust::Fingerprint(key);
  return Verdict(std::move(r), std::move(status), std::move(error));
}

}  // namespace

void SetClock(base::Clock clock) { AttestClock() = std::move(clock); }

// Zero restores the default limit; it does not mean "no limit".
void internal::setMaxPayloadBytes(int64_t max) {
  MaxPayloadBytes() = max == 0 ? kMaxPayloadBytes : max;
}

int64_t internal::maxPayloadBytes() { return MaxPayloadBytes(); }

// Leaves Name, Subject and Platform empty; Open fills them before it hands the Image out.
Image::Image(oci::Repository repo, std::string ref, ociclient::CredentialFunc credential)
    : repo_(std::move(repo)), ref_(std::move(ref)), credential_(std::move(credential)) {}

base::Result<Image> Open(const base::Context& ctx, std::string_view ref,
                         const std::optional<platform::Platform>& platform,
                         const ociclient::CredentialFunc& credential) {
  base::Result<ociclient::Resolved> resolved = ociclient::Resolve(ctx, ref, credential);
  if (!resolved) return std::unexpected(resolved.error());
  Image image(std::move(resolved->Repository), std::string(ref), credential);
  const oci::Reference& parsed = image.repo_.reference();
  // Taken from the resolved repository, not from the text the caller gave, and used later as the
  // subject name in statements.
  image.Name = parsed.registry + "/" + parsed.repository;
  image.Subject = std::move(resolved->Descriptor);

  // A single manifest is its own subject. Asking for a platform here is an error, so the wish is
  // not silently dropped.
  if (!oci::IsIndexMediaType(image.Subject.media_type)) {
    if (platform) {
      return std::unexpected(base::Errorf(
          "{} is a single-platform manifest, not a multi-platform index: a platform does not "
          "apply",
          ref));
    }
    return image;
  }
  base::Result<oci::Index> index = ociclient::FetchIndex(ctx, image.repo_, image.Subject);
  if (!index) return std::unexpected(index.error());
  // The index is kept only when no platform was chosen, and its presence is what makes List go
  // through the entries. With a platform chosen, index_ stays empty and List covers just the
  // referrers of that one manifest.
  if (!platform) {
    image.index_ = std::move(*index);
    return image;
  }
  base::Result<oci::Descriptor> entry = ociclient::SelectPlatformManifest(*index, *platform);
  if (!entry) return std::unexpected(entry.error());
  // Replaces the index as subject, and must come before Platform is derived from it.
  image.Subject = std::move(*entry);
  image.Platform = PlatformText(image.Subject.platform);
  return image;
}

base::Result<Attestation> Image::Add(const base::Context& ctx, const AddOptions& options) {
  base::Result<BuiltStatement> built =
      BuildStatement(options.Content, Name, Subject.digest, options.PredicateType);
  if (!built) return std::unexpected(built.error());
  // A reference into built, which lives to the end of the method. Only built->Bytes is moved from
  // below, so the reference stays good.
  const std::string& predicate_type = built->Statement.PredicateType;
  // Formatted once, so the annotation in the registry and the returned row carry the same time.
  const std::string created = base::FormatRFC3339(AttestClock().Now().UTC());

  ociclient::ReferrerArtifact artifact;
  std::string format;
  if (!options.Key) {
    format = "statement";
    artifact = {.ArtifactType = std::string(kArtifactTypeStatement),
                .MediaType = std::string(kArtifactTypeStatement),
                .Payload = std::move(built->Bytes),
                .Annotations = {{std::string(kAnnotationPredicateType), predicate_type},
                                {std::string(oci::kAnnotationCreated), created}}};
  } else {
    format = "bundle";
    // Signs the very bytes that go into the envelope; formatting the statement again after this
    // point would break the signature.
    base::Result<Envelope> envelope = internal::signEnvelope(*options.Key, built->Bytes);
    if (!envelope) return std::unexpected(envelope.error());
    base::Result<std::string> bundle =
        EncodeBundle(internal::newBundle(*envelope, options.Key->Public));
    if (!bundle) return std::unexpected(bundle.error());
    // The bundle itself holds just a fingerprint as a hint, so the full key travels in an
    // annotation. Verify needs it to tell an intact signature by an unaccepted key from a broken
    // one.
    artifact = {.ArtifactType = std::string(kArtifactTypeBundle),
                .MediaType = std::string(kArtifactTypeBundle),
                .Payload = std::move(*bundle),
                .Annotations = {
                    {std::string(kAnnotationBundleContent), "dsse-envelope"},
                    {std::string(kAnnotationBundlePredicateType), predicate_type},
                    {std::string(kAnnotationPublicKey), core::trust::KeyText(options.Key->Public)},
                    {std::string(oci::kAnnotationCreated), created}}};
  }
  // Measured on the final payload, not the statement. With the default limit of 32 MiB, a 24 MiB
  // statement passes unsigned, but signed it becomes 32 MiB of base64 plus the JSON around it and
  // is refused.
  const int64_t size = static_cast<int64_t>(artifact.Payload.size());
  if (size > internal::maxPayloadBytes()) {
    // Fetch would refuse it: it must not be published.
    return std::unexpected(base::Errorf("attestation payload: {}: {} bytes, more than {}",
                                        oci::ErrSizeExceedsLimit, size,
                                        internal::maxPayloadBytes()));
  }
  base::Result<oci::Descriptor> pushed = ociclient::AttachReferrer(ctx, repo_, Subject, artifact);
  if (!pushed) return std::unexpected(pushed.error());
  // desc is the pushed manifest, the same as in a row from ListReferrers, so Fetch, Verify and
  // Remove accept this row without a listing in between.
  return Attestation{.Digest = pushed->digest,
                     .Subject = Subject.digest,
                     .Platform = Platform,
                     .Source = "referrer",
                     .Format = format,
                     .PredicateType = predicate_type,
                     .Created = created,
                     .Size = size,
                     .Signed = options.Key.has_value(),
                     .desc = *pushed};
}

base::Result<std::vector<Attestation>> Image::List(const base::Context& ctx) {
  std::vector<Attestation> out;
  // The subject's own referrers come first, also when it is an index; the entries follow only if
  // the index was kept.
  if (base::Error err = ListReferrers(ctx, Subject, Platform, out)) return std::unexpected(err);
  if (!index_) return out;
  for (const oci::Descriptor& entry : index_->manifests) {
    // BuildKit keeps its attestations as extra index entries marked by an annotation. Such an
    // entry is read for its layers, while an ordinary image entry is searched for referrers under
    // its own platform.
    base::Error err =
        Annotation(entry.annotations, kAnnotationReferenceType) == "attestation-manifest"
            ? ListBuildKit(ctx, entry, out)
            : ListReferrers(ctx, entry, PlatformText(entry.platform), out);
    // Rows gathered so far are dropped, so a caller cannot mistake a partial listing for a full
    // one.
    if (err) return std::unexpected(err);
  }
  return out;
}

base::Error Image::ListReferrers(const base::Context& ctx, const oci::Descriptor& subject,
                                 const std::string& platform, std::vector<Attestation>& out) {
  // The listing goes through a repository opened anew from the original reference and credentials;
  // the manifests it names are then fetched through repo_.
  base::Result<ociclient::RepositoryRef> lister = ociclient::NewRepository(ref_, credential_);
  if (!lister) return lister.error();
  base::Result<std::vector<oci::Descriptor>> referrers =
      ociclient::ListReferrers(ctx, lister->Repository, subject, "");
  if (!referrers) return referrers.error();
  for (const oci::Descriptor& referrer : *referrers) {
    const std::string format = FormatOf(referrer.artifact_type);
    // Skipped before the manifest is fetched, so signatures and other unrelated referrers cost no
    // request.
    if (format.empty()) continue;
    base::Result<oci::Manifest> m = ociclient::FetchManifest(ctx, repo_, referrer);
    if (!m) return m.error();
    // A referrer listing (the fallback tag above all) is outside input: a
    // manifest about another artifact is not an attestation of this one.
    if (m->layers.size() != 1 || !m->subject || m->subject->digest != subject.digest) continue;
    // Signed follows from the format alone: no payload is fetched and no signature checked until
    // Verify. Size is that of the single layer, not of the referrer manifest.
    out.push_back({.Digest = referrer.digest,
                   .Subject = subject.digest,
                   .Platform = platform,
                   .Source = "referrer",
                   .Format = format,
                   // Both come from the referrer: one line each, within a cap.
                   .PredicateType = core::tui::EnteredLine(
                       AnnouncedPredicateType(format, referrer, *m), kMaxReferrerText),
                   .Created = core::tui::EnteredLine(
                       Annotation(m->annotations, oci::kAnnotationCreated), kMaxReferrerText),
                   .Size = m->layers.front().size,
                   .Signed = format == "dsse" || format == "bundle",
                   .desc = referrer});
  }
  return {};
}

base::Error Image::ListBuildKit(const base::Context& ctx, const oci::Descriptor& entry,
                                std::vector<Attestation>& out) {
  base::Result<oci::Manifest> m = ociclient::FetchManifest(ctx, repo_, entry);
  if (!m) return m.error();
  // The digest of the manifest the attestations are about. The attestation entry's own platform is
  // not used.
  const std::string subject = Annotation(entry.annotations, kAnnotationReferenceDigest);
  const oci::Descriptor* about = nullptr;
  // Needs index_ to be set, which List checks before calling. The loop does not stop at a match,
  // so if two entries share the digest, the later one gives the platform.
  for (const oci::Descriptor& candidate : index_->manifests) {
    if (candidate.digest == subject) about = &candidate;
  }
  // Statements about a manifest outside this index say nothing about it.
  if (about == nullptr) return {};
  const std::string platform = PlatformText(about->platform);
  for (const oci::Descriptor& layer : m->layers) {
    const std::string predicate_type = Annotation(layer.annotations, kAnnotationPredicateType);
    // A layer without a predicate type is not taken for an attestation, and the other layers still
    // count.
    if (predicate_type.empty()) continue;
    const bool dsse = layer.media_type == kArtifactTypeDSSE;
    // Digest and desc name the layer, not the manifest, which is why Fetch reads this kind of row
    // directly. Created stays empty and ToJSON leaves it out.
    out.push_back({.Digest = layer.digest,
                   .Subject = subject,
                   .Platform = platform,
                   .Source = "buildkit",
                   .Format = dsse ? "dsse" : "statement",
                   .PredicateType = predicate_type,
                   .Size = layer.size,
                   .Signed = dsse,
                   .desc = layer});
  }
  return {};
}

base::Result<std::string> Image::FetchPayload(const base::Context& ctx,
                                              const oci::Descriptor& layer) {
  // The limit is read on each call, so a change through setMaxPayloadBytes also applies to Images
  // already open.
  return repo_.FetchBlobBytes(ctx, layer, internal::maxPayloadBytes());
}

base::Result<Content> Image::Fetch(const base::Context& ctx, const Attestation& row) {
  Content content;
  base::Result<std::string> payload;
  // For a BuildKit row desc is already the payload layer; for a referrer it is the manifest, which
  // has to be fetched first to find the layer.
  if (row.Source == "buildkit") {
    payload = FetchPayload(ctx, row.desc);
  } else {
    base::Result<oci::Manifest> m = ociclient::FetchManifest(ctx, repo_, row.desc);
    if (!m) return std::unexpected(m.error());
    // The row may not come from List, so the shape is checked again; front() below needs at least
    // one layer.
    if (m->layers.size() != 1) {
      return std::unexpected(base::Errorf("attestation {}: unexpected manifest shape ({} layers)",
                                          row.Digest, m->layers.size()));
    }
    // Only a claim by whoever pushed the referrer. Verify uses it to report an untrusted signer,
    // never to trust one.
    content.PublicKey = Annotation(m->annotations, kAnnotationPublicKey);
    payload = FetchPayload(ctx, m->layers.front());
  }
  if (!payload) return std::unexpected(payload.error());

  // The payload is a bare predicate, so a statement about the row's subject is built around it. No
  // envelope is set, and Verify reports such a row as unsigned.
  if (row.Format == "sbom") {
    base::Result<BuiltStatement> built =
        BuildStatement(*payload, Name, row.Subject, row.PredicateType);
    if (!built) return std::unexpected(built.error());
    content.Statement = std::move(built->Bytes);
    content.Parsed = std::move(built->Statement);
    return content;
  }
  if (row.Format == "dsse") {
    base::Result<Envelope> envelope = DecodeEnvelope(*payload);
    if (!envelope) {
      return std::unexpected(base::Errorf("decode DSSE envelope: {}", envelope.error()));
    }
    content.Envelope = std::move(*envelope);
  } else if (row.Format == "bundle") {
    base::Result<Bundle> bundle = internal::parseBundle(*payload);
    if (!bundle) return std::unexpected(bundle.error());
    content.Envelope = std::move(bundle->DSSEEnvelope);
  }
  // For signed formats the payload so far is the envelope or bundle text; from here on it is the
  // statement inside. A plain statement passes through unchanged.
  if (content.Envelope) {
    payload = internal::decodePayload(*content.Envelope);
    if (!payload) return std::unexpected(payload.error());
  }
  // Parsed before the bytes are moved into content. Nothing here checks a signature; a caller who
  // needs that goes through Verify.
  base::Result<Statement> parsed = ParseStatement(*payload);
  if (!parsed) return std::unexpected(parsed.error());
  content.Statement = std::move(*payload);
  content.Parsed = std::move(*parsed);
  return content;
}

std::string StatementProblem(const Attestation& row, const Statement& statement) {
  // The subject comes first: a statement about another digest says nothing about this row,
  // whatever its type.
  if (!statement.Names(row.Subject)) return "the statement is not about " + row.Subject;
  // An empty announced type cannot contradict the statement; Verify then fills the row's type from
  // the statement.
  if (!row.PredicateType.empty() && statement.PredicateType != row.PredicateType) {
    return fmt::format("the statement's predicate type {} differs from the announced {}",
                       statement.PredicateType, row.PredicateType);
  }
  return "";
}

Result Image::Verify(const base::Context& ctx, const Attestation& row,
                     const std::vector<trust::PublicKey>& accepted) {
  Result r{row};
  base::Result<Content> content = Fetch(ctx, row);
  if (!content) return Verdict(std::move(r), "invalid", content.error().message());
  const Statement& statement = content->Parsed;
  // Comes before any signature check, so a genuine signature on a statement about another image,
  // attached here, still ends as "invalid".
  if (std::string problem = StatementProblem(row, statement); !problem.empty()) {
    return Verdict(std::move(r), "invalid", std::move(problem));
  }
  // Set before the signature is judged, so untrusted and unsigned results carry a summary too, as
  // does one whose signature fails. Its presence says nothing about trust.
  r.Summary = Summarize(statement);
  if (r.PredicateType.empty()) r.PredicateType = statement.PredicateType;
  if (!content->Envelope) return Verdict(std::move(r), "unsigned");
  const Envelope& envelope = *content->Envelope;

  // The first accepted key that verifies names the signer, so the caller's order decides when
  // several would match.
  for (const trust::PublicKey& key : accepted) {
    if (internal::verifiedBy(envelope, key)) return Signer(std::move(r), "trusted", key);
  }
  // No accepted key matched. If the claimed key verifies, the signature is intact but its signer
  // is not accepted, which is "untrusted" and not "invalid".
  if (!content->PublicKey.empty()) {
    base::Result<trust::PublicKey> claimed = core::trust::ParseKeyText(content->PublicKey);
    if (claimed && internal::verifiedBy(envelope, *claimed)) {
      return Signer(std::move(r), "untrusted", *claimed,
                    "signed by a key not accepted for this image");
    }
  } else if (accepted.empty()) {
    // Without a claimed or an accepted key there is nothing to check against, so the signature
    // cannot be called wrong.
    return Verdict(std::move(r), "untrusted",
                   "signed, but no key to check it against is accepted for this image");
  }
  // Reached when a claimed key does not parse or does not verify, even with no accepted keys, or
  // when keys are accepted, none matches and the referrer claims none.
  return Verdict(std::move(r), "invalid", "the signature does not verify with any accepted key");
}

base::Error Image::Remove(const base::Context& ctx, const Attestation& row) {
  // A BuildKit row's desc is a layer inside the index's attestation manifest, so there is no
  // manifest of its own to delete.
  if (row.Source != "referrer") return ErrNotRemovable;
  return ociclient::DeleteManifest(ctx, repo_, row.desc);
}

std::string Image::RepositoryKey() const {
  return core::trust::RepositoryKey(repo_.reference().registry, repo_.reference().repository);
}

std::optional<Attestation> Find(const std::vector<Attestation>& rows, std::string_view digest) {
  for (const Attestation& row : rows) {
    // Returns a copy, so the result stays valid after rows is gone.
    if (row.Digest == digest) return row;
  }
  return std::nullopt;
}

base::json::Value ToJSON(const Attestation& row) {
  base::json::Value out = base::json::Value::object();
  out["digest"] = row.Digest;
  out["subject"] = row.Subject;
  base::json::PutIfNotEmpty(out, "platform", row.Platform);
  out["source"] = row.Source;
  out["format"] = row.Format;
  // Written even when empty, unlike platform and created, so readers can count on the member being
  // there.
  out["predicate_type"] = row.PredicateType;
  base::json::PutIfNotEmpty(out, "created", row.Created);
  out["size"] = row.Size;
  out["signed"] = row.Signed;
  return out;
}

base::json::Value ToJSON(const Result& result) {
  // The cast picks the Attestation overload; without it this function would call itself without
  // end. The row's members therefore come first and the verdict follows.
  base::json::Value out = ToJSON(static_cast<const Attestation&>(result));
  out["status"] = result.Status;
  if (result.Summary) out["summary"] = ToJSON(*result.Summary);
  base::json::PutIfNotEmpty(out, "key_id", result.KeyID);
  base::json::PutIfNotEmpty(out, "fingerprint", result.Fingerprint);
  base::json::PutIfNotEmpty(out, "error", result.Error);
  return out;
}

}  // namespace qob::attest
