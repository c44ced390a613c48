/*
 * Resolves one reference in a registry and flattens what it finds into a TagDetails, which ToJSON
 * then writes. Describe makes one fetch, branches on the media type of the resolved descriptor,
 * and lets setMetadata fill the descriptive fields from the annotations of the index or manifest.
 * Type is settled in two steps: the annotation wins, and the content is inspected only when it
 * left Type empty, so setMetadata has to run first. The signature state comes last, from the same
 * descriptor.
 */
#include "internal/ociclient/describe.hpp"

#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "core/tui/sanitize.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/ociclient/internal.hpp"
#include "internal/ociclient/push.hpp"

namespace qob::ociclient {
namespace {

// The most bytes kept of an annotation's value.
constexpr std::size_t kMaxAnnotation = 4096;

// The value of an annotation, which the registry wrote, as one line within
// its cap (core::tui::EnteredLine): it is shown in rows, lines and frames.
std::string AnnotationOf(const std::map<std::string, std::string>& a, std::string_view key) {
  // The map has no transparent comparator, so a string_view key must become a std::string for the
  // lookup.
  auto it = a.find(std::string(key));
  return it == a.end() ? "" : core::tui::EnteredLine(it->second, kMaxAnnotation);
}

// Overwrites every field that annotations give: a missing key empties it.
void setMetadata(TagDetails& d, const std::map<std::string, std::string>& a) {
  d.Name = AnnotationOf(a, "dev.zorvik.name");
  d.Version = AnnotationOf(a, "dev.zorvik.version");
  d.Type = AnnotationOf(a, "dev.zorvik.type");
  d.Description = AnnotationOf(a, "org.opencontainers.image.description");
  d.License = AnnotationOf(a, "org.opencontainers.image.licenses");
  // The cap in AnnotationOf applies to the whole list before it is split, not to each tag.
  d.Tags = manifest::SplitTags(AnnotationOf(a, "dev.zorvik.tags"));
  d.Created = AnnotationOf(a, oci::kAnnotationCreated);
}

// Whether the first image manifest entry of index is a container image;
// any failure to read it answers false.
bool indexOfImages(const base::Context& ctx, oci::Repository& repo, const oci::Index& index) {
  for (const oci::Descriptor& entry : index.manifests) {
    // Other entries, such as a nested index, are passed over without a request. For [nested index,
    // manifest A, manifest B] only A is fetched, and its answer stands for the whole index.
    if (entry.media_type != oci::kMediaTypeImageManifest &&
        entry.media_type != oci::kMediaTypeDockerManifest) {
      continue;
    }
    base::Result<std::string> bytes = FetchVerified(ctx, repo, entry);
    if (!bytes) return false;
    base::Result<oci::Manifest> m = oci::DecodeManifest(*bytes);
    return m && isContainerImage(*m);
  }
  return false;
}

}  // namespace

std::string_view SignatureStateName(SignatureState state) {
  switch (state) {
    case SignatureState::kValid:
      return "valid";
    case SignatureState::kInvalid:
      return "invalid";
    case SignatureState::kNone:
      break;
  }
  return "none";
}

std::string_view SignedWord(SignatureState state, std::string_view none) {
  switch (state) {
    case SignatureState::kValid:
      return "yes";
    case SignatureState::kInvalid:
      return "invalid";
    case SignatureState::kNone:
      break;
  }
  return none;
}

SignatureState SignatureStateOf(const std::vector<core::trust::VerifiedSignature>& verified) {
  // Without this check an empty list would fall through the loop and be reported as kInvalid.
  if (verified.empty()) return SignatureState::kNone;
  // One valid signature is enough, whatever its position: {bad, good} gives kValid, {bad, bad}
  // gives kInvalid.
  for (const core::trust::VerifiedSignature& sig : verified) {
    if (sig.Valid) return SignatureState::kValid;
  }
  return SignatureState::kInvalid;
}

base::json::Value ToJSON(const TagDetails& d) {
  base::json::Value v = base::json::Value::object();
  v["tag"] = d.Tag;
  v["digest"] = d.Digest;
  v["media_type"] = d.MediaType;
  // Zero occurs for an index and also for a manifest whose layers add up to nothing; both leave
  // the key out.
  if (d.PayloadBytes != 0) v["payload_bytes"] = d.PayloadBytes;
  base::json::PutIfNotEmpty(v, "platforms", d.Platforms);
  base::json::PutIfNotEmpty(v, "name", d.Name);
  base::json::PutIfNotEmpty(v, "version", d.Version);
  base::json::PutIfNotEmpty(v, "type", d.Type);
  base::json::PutIfNotEmpty(v, "description", d.Description);
  base::json::PutIfNotEmpty(v, "license", d.License);
  base::json::PutIfNotEmpty(v, "tags", d.Tags);
  base::json::PutIfNotEmpty(v, "created", d.Created);
  // A kInvalid state writes only "signature", so a reader that tests just for "signed" sees no
  // such key.
  if (d.Signature == SignatureState::kValid) v["signed"] = true;
  if (d.Signature != SignatureState::kNone) v["signature"] = SignatureStateName(d.Signature);
  return v;
}

base::Result<TagDetails> Describe(const base::Context& ctx, std::string_view repositoryRef,
                                  std::string_view tag, const CredentialFunc& credential) {
  base::Result<oci::Repository> repo = NewRepositoryRef(repositoryRef, credential);
  if (!repo) return std::unexpected(repo.error());
  base::Result<oci::Repository::Fetched> fetched = repo->FetchReference(ctx, tag);
  if (!fetched) {
    return std::unexpected(base::Errorf("fetch {}:{}: {}", repositoryRef, tag, fetched.error()));
  }
  // A reference into fetched, which therefore has to stay alive and unmoved until the signatures
  // are verified below.
  const oci::Descriptor& desc = fetched->descriptor;
  TagDetails d;
  d.Tag = std::string(tag);
  d.Digest = desc.digest;
  if (oci::IsIndexMediaType(desc.media_type)) {
    d.MediaType = "index";
    base::Result<oci::Index> index = oci::DecodeIndex(fetched->content);
    if (!index) return std::unexpected(base::Errorf("parse index: {}", index.error()));
    for (const oci::Descriptor& entry : index->manifests) {
      // Entries without a platform or with os "unknown" are not runnable variants; build tools
      // commonly list attestations that way.
      if (entry.platform && entry.platform->os != "unknown") {
        d.Platforms.push_back(platformString(*entry.platform));
      }
    }
    setMetadata(d, index->annotations);
    // The order of the operands matters: indexOfImages may send another request, which a Type from
    // the annotations spares.
    if (d.Type.empty() && indexOfImages(ctx, *repo, *index)) d.Type = "image";
  } else {
    d.MediaType = "manifest";
    base::Result<oci::Manifest> m = oci::DecodeManifest(fetched->content);
    if (!m) return std::unexpected(base::Errorf("parse manifest: {}", m.error()));
    // Adds up the sizes the manifest declares, so no layer is read: layers of 100 and 250 bytes
    // give 350. The configuration is not counted.
    for (const oci::Descriptor& layer : m->layers) d.PayloadBytes += layer.size;
    setMetadata(d, m->annotations);
    if (d.Type.empty() && isContainerImage(*m)) d.Type = "image";
    if (std::string p = AnnotationOf(m->annotations, kAnnotationPlatform); !p.empty()) {
      d.Platforms = {std::move(p)};
    }
  }
  // Takes the resolved descriptor rather than the tag, so the result belongs to the content
  // described even if the tag moves meanwhile.
  if (auto verified = VerifySignatures(ctx, *repo, desc)) d.Signature = SignatureStateOf(*verified);
  return d;
}

}  // namespace qob::ociclient
