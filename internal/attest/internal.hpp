#pragma once

// Package-internal seams of attestations, reached by its tests. Not for
// other packages.

#include <cstdint>

namespace qob::attest::internal {

// The largest attestation payload read or published: kMaxPayloadBytes
// unless set (0 restores it); tests use a small cap. Set before other
// threads start.
void setMaxPayloadBytes(int64_t max);
int64_t maxPayloadBytes();

}  // namespace qob::attest::internal
