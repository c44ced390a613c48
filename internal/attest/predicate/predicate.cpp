/*
 * Converts predicate types both ways over one constant table: URI looks a short name up by key,
 * and Short searches the values for a URI. Both go through Types, whose local static is built
 * once, on the first call, even when threads race for it. Several keys share a URI, so a name may
 * not survive the round trip: slsaprovenance02 resolves to the v0.2 URI, which is then shown as
 * slsaprovenance.
 */
#include "internal/attest/predicate/predicate.hpp"

#include "core/base/quote.hpp"
#include "core/base/unicode.hpp"

namespace qob::attest::predicate {

namespace {

constexpr const char* kSPDXDocument = "https://spdx.dev/Document";
constexpr const char* kCycloneDXBOM = "https://cyclonedx.org/bom";
constexpr const char* kSLSAProvenanceV1 = "https://slsa.dev/provenance/v1";
constexpr const char* kSLSAProvenanceV02 = "https://slsa.dev/provenance/v0.2";
constexpr const char* kCosignVulnV1 = "https://cosign.sigstore.dev/attestation/vuln/v1";
constexpr const char* kOpenVEX = "https://openvex.dev/ns";
constexpr const char* kCosignCustomV1 = "https://cosign.sigstore.dev/attestation/v1";

}  // namespace

const std::map<std::string, std::string, std::less<>>& Types() {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {"spdx", kSPDXDocument},
      {"spdxjson", kSPDXDocument},
      {"cyclonedx", kCycloneDXBOM},
      {"slsa", kSLSAProvenanceV1},
      {"slsaprovenance1", kSLSAProvenanceV1},
      {"slsaprovenance", kSLSAProvenanceV02},
      {"slsaprovenance02", kSLSAProvenanceV02},
      {"vuln", kCosignVulnV1},
      {"openvex", kOpenVEX},
      {"custom", kCosignCustomV1},
  };
  return kTypes;
}

base::Result<std::string> URI(std::string_view name) {
  const auto& types = Types();
  // The keys are lower case, so the name is lowered before the lookup: CycloneDX finds cyclonedx.
  if (auto it = types.find(base::ToLower(name)); it != types.end()) return it->second;
  // The text returned is the caller's own spelling, not the lowered copy.
  if (name.find("://") != std::string_view::npos) return std::string(name);
  return std::unexpected(base::Errorf(
      "unknown predicate type {}: use a URI or one of spdx, cyclonedx, slsa, vuln, openvex, custom",
      base::Quote(name)));
}

std::string Short(std::string_view uri) {
  const std::string* best = nullptr;
  // The map walks its keys in byte order, so the first shortest key wins.
  for (const auto& [key, value] : Types()) {
    if (value != uri) continue;
    // best points at a key inside the static table, so it stays valid after the loop.
    if (best == nullptr || key.size() < best->size()) best = &key;
  }
  return best != nullptr ? *best : std::string(uri);
}

}  // namespace qob::attest::predicate
