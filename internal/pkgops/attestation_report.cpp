// The attestation report and the statement of one attestation.

#include "internal/pkgops/attestation_report.hpp"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/pkgops/ops.hpp"
#include "internal/trust/trust.hpp"

namespace qob::pkgops {

namespace {

// value as a generic decoder leaves it: object members sorted by key (the
// last of duplicate names wins), every number a double.
base::json::Value Generic(const base::json::Value& value) {
  // Only containers and numbers change; strings, booleans and null fall through to the last line
  // and are copied as they are.
  if (value.is_object()) {
    // Value keeps members in the order they were inserted, so inserting them from this map is what
    // sorts them. The pointers refer into value, which outlives the map.
    std::map<std::string, const base::json::Value*> members;
    for (const auto& [key, member] : value.items()) members[key] = &member;
    base::json::Value out = base::json::Value::object();
    for (const auto& [key, member] : members) out[key] = Generic(*member);
    return out;
  }
  if (value.is_array()) {
    base::json::Value out = base::json::Value::array();
    for (const base::json::Value& element : value) out.push_back(Generic(element));
    return out;
  }
  // Integers beyond 2^53 can lose digits here: 123456789012345678 is later written as
  // 123456789012345680.
  if (value.is_number()) return value.get<double>();
  return value;
}

}  // namespace

std::pair<int, int> AttestationReport::Counts() const {
  // Any other status adds to the total only: five results with one trusted give (5, 1).
  const auto trusted = std::ranges::count_if(
      Attestations, [](const attest::Result& r) { return r.Status == "trusted"; });
  return {static_cast<int>(Attestations.size()), static_cast<int>(trusted)};
}

base::json::Value ToJSON(const AttestationReport& report) {
  // The members keep the order of these assignments in the JSON text. An empty report still gets
  // an attestations array, never null.
  base::json::Value out = base::json::Value::object();
  out["reference"] = report.Reference;
  out["subject"] = report.Subject;
  out["accepted_keys"] = report.AcceptedKeys;
  base::json::Value results = base::json::Value::array();
  for (const attest::Result& r : report.Attestations) results.push_back(attest::ToJSON(r));
  out["attestations"] = std::move(results);
  return out;
}

ociclient::CredentialFunc Ops::credential() const {
  // The cast also yields null when Registry holds nothing, so both that and another class of
  // registry give an empty function.
  const auto* oci = dynamic_cast<const OCIRegistry*>(Registry.get());
  return oci == nullptr ? nullptr : oci->Credential;
}

base::Result<std::vector<trust::PublicKey>> Ops::AcceptedKeys(const std::string& repo_key) const {
  base::Result<core::trust::KnownKeys> known =
      trust::LoadKnownKeys(trust::DefaultKnownKeysPath(Home));
  if (!known) return std::unexpected(known.error());
  return trust::AcceptedKeys(*known, repo_key);
}

base::Result<AttestationReport> Ops::Attestations(const base::Context& ctx,
                                                  const std::string& reference,
                                                  const std::optional<platform::Platform>& platform,
                                                  const std::vector<trust::PublicKey>& keys) const {
  // The credential comes from the registry of this Ops, so a private repository is read with the
  // same login as its packages.
  base::Result<attest::Image> image = attest::Open(ctx, reference, platform, credential());
  if (!image) return std::unexpected(ClassifyError(image.error()));
  std::vector<trust::PublicKey> accepted = keys;
  // The known-keys file is read only when the caller names no keys, so a damaged file can't fail a
  // report with explicit ones. The list may still be empty afterwards.
  if (accepted.empty()) {
    base::Result<std::vector<trust::PublicKey>> known = AcceptedKeys(image->RepositoryKey());
    if (!known) return std::unexpected(known.error());
    accepted = std::move(*known);
  }
  base::Result<std::vector<attest::Attestation>> rows = image->List(ctx);
  if (!rows) return std::unexpected(ClassifyError(rows.error()));
  // Text order of RFC 3339 times is time order; an empty time sorts last.
  std::ranges::stable_sort(*rows, std::ranges::greater{}, &attest::Attestation::Created);

  AttestationReport report{.Reference = reference,
                           .Subject = image->Name + "@" + image->Subject.digest,
                           .AcceptedKeys = static_cast<int>(accepted.size())};
  // Each row gets a result whatever its status; a failed verification is reported in the list and
  // doesn't end the loop.
  for (const attest::Attestation& row : *rows) {
    report.Attestations.push_back(image->Verify(ctx, row, accepted));
  }
  return report;
}

base::Result<std::string> Ops::AttestationStatement(const base::Context& ctx,
                                                    const std::string& reference,
                                                    const std::string& digest) const {
  // Opened without a platform, an index also lists the attestations of its platform images, so
  // their digests are found too.
  base::Result<attest::Image> image = attest::Open(ctx, reference, std::nullopt, credential());
  if (!image) return std::unexpected(ClassifyError(image.error()));
  base::Result<std::vector<attest::Attestation>> rows = image->List(ctx);
  if (!rows) return std::unexpected(ClassifyError(rows.error()));
  std::optional<attest::Attestation> row = attest::Find(*rows, digest);
  if (!row) {
    return std::unexpected(cliutil::NotFoundf("no attestation {} on {}", digest, reference));
  }
  base::Result<attest::Content> content = image->Fetch(ctx, *row);
  if (!content) return std::unexpected(ClassifyError(content.error()));
  base::Result<base::json::Value> parsed = base::json::Parse(content->Statement);
  // The fetch has succeeded by now, so this error names the digest and isn't classified as a
  // registry failure.
  if (!parsed) return std::unexpected(base::Errorf("attestation {}: {}", digest, parsed.error()));
  // The text is a new rendering with sorted members, not the fetched bytes.
  return base::json::Encode(Generic(*parsed));
}

}  // namespace qob::pkgops
