#pragma once

// The attestation report that every front end shows for a package or
// image: each attestation attached to it with its verification result
// against the publisher keys the user accepts, newest first. Built by
// Ops::Attestations (ops.hpp); a plain value with its JSON form.

#include <string>
#include <utility>
#include <vector>

#include "core/base/json.hpp"
#include "internal/attest/image.hpp"

namespace qob::pkgops {

// JSON keys reference, subject, accepted_keys, attestations (each the
// attestation result's own JSON).
struct AttestationReport {
  std::string Reference{};  // the caller's reference, unchanged
  std::string Subject{};    // the image's name, "@", the subject's digest
  int AcceptedKeys = 0;     // how many public keys the attestations were verified against
  std::vector<attest::Result> Attestations{};  // newest first

  // (the number of results, the number whose status is "trusted").
  std::pair<int, int> Counts() const;
};

base::json::Value ToJSON(const AttestationReport& report);

}  // namespace qob::pkgops
