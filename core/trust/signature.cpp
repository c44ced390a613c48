// Signature documents: JSON form, verification and the conflict check.

#include "core/trust/signature.hpp"

#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "core/base/quote.hpp"
#include "core/trust/timejson.hpp"
#include "core/tui/sanitize.hpp"

namespace qob::core::trust {

namespace json = base::json;

// The signer is the one member left out when empty; the others are written even when they hold
// nothing.
base::json::Value ToJSON(const Signature& sig) {
  base::json::Value out = base::json::Value::object();
  out["schema_version"] = sig.SchemaVersion;
  json::PutIfNotEmpty(out, "signer", sig.Signer);
  out["algorithm"] = sig.Algorithm;
  out["public_key"] = sig.PublicKey;
  out["digest"] = sig.Digest;
  out["signature"] = sig.Sig;
  out["signed_at"] = internal::TimeToJSON(sig.SignedAt);
  return out;
}

// The length is tested only when the label has no other fault, so one reason is reported. A label
// of exactly kMaxSignerLabel bytes passes. The message spells the limit out and must change with
// the constant.
base::Error ValidateSignerLabel(std::string_view label) {
  std::string_view why = core::tui::LineFault(label);
  if (why.empty() && label.size() > kMaxSignerLabel) why = "is longer than 256 bytes";
  if (why.empty()) return {};
  return base::Errorf("invalid signer label {}: {}", base::Quote(label), why);
}

// Stops at the first failing member, which can leave out partly filled, so callers must not use it
// after an error. The label is checked here, which means that a bad one fails the whole document
// before any key is looked at.
base::Error FromJSON(const base::json::Value& value, Signature& out) {
  if (auto err = json::CheckRecord(value, "trust.Signature")) return err;
  if (auto err = json::Field(value, "schema_version", out.SchemaVersion)) return err;
  if (auto err = json::Field(value, "signer", out.Signer)) return err;
  if (auto err = ValidateSignerLabel(out.Signer)) return err;
  if (auto err = json::Field(value, "algorithm", out.Algorithm)) return err;
  if (auto err = json::Field(value, "public_key", out.PublicKey)) return err;
  if (auto err = json::Field(value, "digest", out.Digest)) return err;
  if (auto err = json::Field(value, "signature", out.Sig)) return err;
  return json::Field(value, "signed_at", [&](const base::json::Value& member) {
    return internal::TimeFromJSON(member, out.SignedAt);
  });
}

// Key and Fingerprint are missing from the output when verification stopped before the public key
// was decoded, while Valid and Error are written in every case.
base::json::Value ToJSON(const VerifiedSignature& vs) {
  base::json::Value out = base::json::Value::object();
  out["Signature"] = ToJSON(vs.Signature);
  out["KeyID"] = ToJSON(vs.KeyID);
  json::PutIfNotEmpty(out, "Key", vs.Key);
  json::PutIfNotEmpty(out, "Fingerprint", vs.Fingerprint);
  out["Valid"] = vs.Valid;
  out["Error"] = vs.Error;
  return out;
}

// A key ID is a label anybody can copy, so of two valid results that claim
// one ID with different keys neither can be trusted. The groups are decided
// on the results valid at the start and only then marked: marking while
// deciding would let the last member of a group, whose partners were already
// marked, keep its claim to the ID.
void rejectConflictingIDs(std::vector<VerifiedSignature>& results) {
  std::vector<bool> conflicting(results.size(), false);
  for (size_t i = 0; i < results.size(); ++i) {
    for (size_t j = i + 1; j < results.size(); ++j) {
      const VerifiedSignature& a = results[i];
      const VerifiedSignature& b = results[j];
      // A result that failed verification takes no part, so copying an ID into a bad signature
      // cannot spoil a good one.
      if (!a.Valid || !b.Valid) continue;
      // Two signatures by the same key are no conflict. With keys K1, K2, K1 under one ID, the
      // pairs 0-1 and 1-2 differ, and all three get marked.
      if (!a.KeyID.Is(b.KeyID) || SameKeyText(a.Key, b.Key)) continue;
      conflicting[i] = conflicting[j] = true;
    }
  }
  for (size_t i = 0; i < results.size(); ++i) {
    if (!conflicting[i]) continue;
    results[i].Valid = false;
    // The ID and key stay in the result, so DescribeInvalid can still name them.
    results[i].Error = fmt::format("several different keys claim key id {}", results[i].KeyID);
  }
}

std::vector<VerifiedSignature> Verify(std::string_view subject_digest,
                                      const std::vector<Payload>& payloads) {
  std::vector<VerifiedSignature> results;
  results.reserve(payloads.size());
  for (const Payload& p : payloads) {
    // A payload that could not be obtained still yields an invalid result, so results match
    // payloads in number and order and the failure reaches the user.
    if (p.Err) {
      VerifiedSignature vs;
      vs.Error = p.Err.message();
      results.push_back(std::move(vs));
      continue;
    }
    results.push_back(VerifyPayload(subject_digest, p.Data));
  }
  // Needs the complete list, since a conflict shows only between results; VerifyPayload and
  // VerifySignature alone do not detect it.
  rejectConflictingIDs(results);
  return results;
}

VerifiedSignature VerifyPayload(std::string_view subject_digest, std::string_view data) {
  VerifiedSignature vs;
  Signature sig;
  base::Error err;
  if (base::Result<base::json::Value> value = json::Parse(data); !value) {
    err = value.error();
  } else {
    err = FromJSON(*value, sig);
  }
  // Returns a result without signature or key ID, whatever FromJSON had filled in before it
  // failed.
  if (err) {
    vs.Error = fmt::format("parse signature: {}", err);
    return vs;
  }
  return VerifySignature(subject_digest, sig);
}

VerifiedSignature VerifySignature(std::string_view subject_digest, const Signature& sig) {
  VerifiedSignature vs;
  vs.Signature = sig;
  if (sig.Algorithm != "minisign") {
    vs.Error = fmt::format("unsupported algorithm {}", base::Quote(sig.Algorithm));
    return vs;
  }
  base::Result<PublicKey> key = minisign::ParsePublicKey(sig.PublicKey);
  if (!key) {
    vs.Error = fmt::format("decode public key: {}", key.error());
    return vs;
  }
  // Derived from the key itself and set before the remaining checks, so a later failure can say
  // which key it concerns.
  vs.KeyID = ID(*key);
  vs.Key = KeyText(*key);
  vs.Fingerprint = Fingerprint(*key);
  // Both this and the next check are needed: a genuine signature over another package's digest
  // would pass the cryptographic one.
  if (sig.Digest != subject_digest) {
    vs.Error = "signature digest does not match the resolved package digest";
    return vs;
  }
  if (!minisign::VerifyText(*key, sig.Digest, sig.Sig)) {
    vs.Error = "cryptographic verification failed";
    return vs;
  }
  vs.Valid = true;
  return vs;
}

// Joins the failures with "; " in list order and returns an empty string when nothing is invalid.
// Results without an ID, such as parse failures, get the shorter wording.
std::string DescribeInvalid(const std::vector<VerifiedSignature>& verified) {
  std::string out;
  for (const VerifiedSignature& sig : verified) {
    if (sig.Valid) continue;
    if (!out.empty()) out += "; ";
    out += sig.KeyID.empty() ? fmt::format("invalid signature: {}", sig.Error)
                             : fmt::format("invalid signature by key {}: {}", sig.KeyID, sig.Error);
  }
  return out;
}

// Attaches a Refusal and ErrRefused, so that a refusal can be told from other errors without
// reading its text.
base::Error NewRefusal(std::string message) {
  return base::WithPayload(std::move(message), Refusal{}, {ErrRefused});
}

}  // namespace qob::core::trust
