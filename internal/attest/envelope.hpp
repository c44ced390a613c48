#pragma once

// DSSE envelopes and Sigstore bundles: how a signed attestation is stored.
// The envelope's payload is the statement bytes, signed with Ed25519 over
// the DSSE v1 pre-authentication encoding (PAE) of exactly those bytes; a
// signature is always checked over the PAE of the payload bytes as they
// were received, never over a re-encoding. The envelope does not name its
// key: the bundle around it carries the signer key's fingerprint as a
// hint, and the referrer manifest the key itself (image.hpp).
//
// Pure functions; thread-safe.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "internal/trust/keys.hpp"

namespace qob::attest {

// The only payload type written or accepted.
inline constexpr std::string_view kPayloadTypeInToto = "application/vnd.in-toto+json";
// The media type of bundles written, and the artifact type of their referrers.
inline constexpr std::string_view kMediaTypeBundle =
    "application/vnd.dev.sigstore.bundle.v0.3+json";

struct EnvelopeSignature {
  std::string KeyID{};  // JSON keyid; empty in envelopes written here
  std::string Sig{};    // JSON sig: standard base64 with padding

  friend bool operator==(const EnvelopeSignature&, const EnvelopeSignature&) = default;
};

// A DSSE v1 envelope; JSON members payloadType, payload, signatures.
struct Envelope {
  std::string PayloadType{};
  std::string Payload{};  // the payload bytes in standard base64 with padding
  std::vector<EnvelopeSignature> Signatures{};

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

struct PublicKeyHint {
  std::string Hint{};

  friend bool operator==(const PublicKeyHint&, const PublicKeyHint&) = default;
};

// What a bundle says about its signer. Certificates and transparency-log
// entries are carried as read (compact JSON text, numbers and strings as
// written) and never written or used.
struct VerificationMaterial {
  std::optional<PublicKeyHint> PublicKey{};
  std::string Certificate{};
  std::string TlogEntries{};

  friend bool operator==(const VerificationMaterial&, const VerificationMaterial&) = default;
};

// The part of a Sigstore bundle written and read here; JSON members
// mediaType, verificationMaterial, dsseEnvelope.
struct Bundle {
  std::string MediaType{};
  attest::VerificationMaterial VerificationMaterial{};
  std::optional<Envelope> DSSEEnvelope{};

  friend bool operator==(const Bundle&, const Bundle&) = default;
};

// JSON forms, members in the orders above; decoding ignores unknown members
// and matches names without regard to case. A bundle's certificate and log
// entries are read from its text by parseBundle, not from a parsed value.
base::json::Value ToJSON(const Envelope& envelope);
base::json::Value ToJSON(const Bundle& bundle);
base::Error FromJSON(const base::json::Value& value, Envelope& out);
base::Error FromJSON(const base::json::Value& value, Bundle& out);

// Decodes envelope bytes; errors as base::json gives them.
base::Result<Envelope> DecodeEnvelope(std::string_view data);

// The compact JSON bytes of a bundle.
base::Result<std::string> EncodeBundle(const Bundle& bundle);

namespace internal {

// The DSSE v1 pre-authentication encoding: "DSSEv1", the byte length of
// the payload type, the type, the byte length of the payload and the
// payload, separated by single blanks.
std::string pae(std::string_view payload_type, std::string_view payload);

// An in-toto envelope of the statement bytes with one signature by pair
// (an empty keyid).
base::Result<Envelope> signEnvelope(const trust::KeyPair& pair, std::string_view statement);

// The payload bytes. Errors: "unexpected DSSE payload type %q", "decode
// DSSE payload: %w".
base::Result<std::string> decodePayload(const Envelope& envelope);

// True when a signature of the envelope (in order; ones that are not valid
// base64 skipped) verifies with key over the PAE of the decoded payload.
bool verifiedBy(const Envelope& envelope, const trust::PublicKey& key);

// A bundle of the envelope whose hint is the signer key's fingerprint.
Bundle newBundle(const Envelope& envelope, const trust::PublicKey& signer);

// Decodes bundle bytes. Errors: "decode sigstore bundle: %w", "sigstore
// bundle without a DSSE envelope (not an attestation)".
base::Result<Bundle> parseBundle(std::string_view data);

}  // namespace internal

}  // namespace qob::attest
