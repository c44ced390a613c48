#pragma once

// Attestation summaries: what a statement's predicate says, in counts and
// one line of text. The document kind is recognised by its own members
// (SPDX, CycloneDX, OpenVEX, SLSA provenance v0.2 and v1, Trivy and Grype
// scans, also wrapped in the cosign vulnerability-scan predicate), not only
// by the predicate type. Pure functions; thread-safe.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "internal/attest/statement.hpp"

namespace qob::attest {

// The severity names in report order; every counted severity is one of them.
const std::vector<std::string>& Severities();

struct Summary {
  std::string Kind{};                            // "sbom", "vulnerabilities", "vex", "provenance"
  std::string Format{};                          // "SPDX-2.3", "CycloneDX 1.5", "Trivy", ...
  std::optional<int> Packages{};                 // packages or components of an SBOM
  std::map<std::string, int> Licenses{};         // licence text to count
  std::map<std::string, int> Vulnerabilities{};  // severity to distinct vulnerabilities
  std::map<std::string, int> VEX{};              // status to statements
  std::string Builder{};                         // provenance builder id
  std::string BuildType{};                       // provenance build type
  std::string Source{};                          // provenance source URI
  std::string Text{};                            // the one-line text

  friend bool operator==(const Summary&, const Summary&) = default;
};

// The summary of the statement's predicate; none when it has no predicate,
// the predicate is not a JSON object, or it is a scan report of no known
// shape.
std::optional<Summary> Summarize(const Statement& statement);

// JSON members kind, format, packages, licenses, vulnerabilities, vex,
// builder, build_type, source and text, the empty ones but kind and text
// left out.
base::json::Value ToJSON(const Summary& summary);

}  // namespace qob::attest
