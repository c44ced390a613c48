// DSSE envelopes, their signatures, and the Sigstore bundle around them.

#include "internal/attest/envelope.hpp"

#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "core/base/quote.hpp"
#include "core/trust/keyid.hpp"
#include "internal/attest/raw.hpp"
#include "internal/oci/base64.hpp"

namespace qob::attest {

namespace json = base::json;

base::json::Value ToJSON(const Envelope& envelope) {
  base::json::Value signatures = base::json::Value::array();
  for (const EnvelopeSignature& s : envelope.Signatures) {
    base::json::Value sig = base::json::Value::object();
    sig["keyid"] = s.KeyID;
    sig["sig"] = s.Sig;
    signatures.push_back(std::move(sig));
  }
  base::json::Value out = base::json::Value::object();
  out["payloadType"] = envelope.PayloadType;
  out["payload"] = envelope.Payload;
  out["signatures"] = std::move(signatures);
  return out;
}

base::json::Value ToJSON(const Bundle& bundle) {
  base::json::Value material = base::json::Value::object();
  if (bundle.VerificationMaterial.PublicKey) {
    material["publicKey"] =
        base::json::Value{{"hint", bundle.VerificationMaterial.PublicKey->Hint}};
  }
  base::json::Value out = base::json::Value::object();
  out["mediaType"] = bundle.MediaType;
  out["verificationMaterial"] = std::move(material);
  if (bundle.DSSEEnvelope) out["dsseEnvelope"] = ToJSON(*bundle.DSSEEnvelope);
  return out;
}

base::Error FromJSON(const base::json::Value& value, Envelope& out) {
  if (value.is_null()) return {};
  if (!value.is_object()) return json::TypeError(value, "Envelope");
  if (base::Error err = json::Field(value, "payloadType", out.PayloadType)) return err;
  if (base::Error err = json::Field(value, "payload", out.Payload)) return err;
  return json::Field(value, "signatures", [&](const base::json::Value& list) {
    out.Signatures.clear();
    return json::Elements(list, [&](const base::json::Value& item) {
      EnvelopeSignature sig;
      if (!item.is_null() && !item.is_object()) return json::TypeError(item, "Signature");
      if (base::Error err = json::Field(item, "keyid", sig.KeyID)) return err;
      if (base::Error err = json::Field(item, "sig", sig.Sig)) return err;
      out.Signatures.push_back(std::move(sig));
      return base::Error();
    });
  });
}

namespace {

// The raw members of the bundle text data's verification material.
base::Error CarriedMembers(std::string_view data, VerificationMaterial& out) {
  base::Result<std::string> material = internal::RawMember(data, "verificationMaterial");
  if (!material) return material.error();
  base::Result<std::string> certificate = internal::RawMember(*material, "certificate");
  if (!certificate) return certificate.error();
  base::Result<std::string> tlog = internal::RawMember(*material, "tlogEntries");
  if (!tlog) return tlog.error();
  out.Certificate = std::move(*certificate);
  out.TlogEntries = std::move(*tlog);
  return {};
}

}  // namespace

base::Error FromJSON(const base::json::Value& value, Bundle& out) {
  if (value.is_null()) return {};
  if (!value.is_object()) return json::TypeError(value, "Bundle");
  if (base::Error err = json::Field(value, "mediaType", out.MediaType)) return err;
  base::Error err = json::Field(value, "verificationMaterial", [&](const base::json::Value& m) {
    VerificationMaterial& material = out.VerificationMaterial;
    if (!m.is_object()) return json::TypeError(m, "VerificationMaterial");
    if (base::Error e = json::Field(m, "publicKey", [&](const base::json::Value& key) {
          if (!key.is_object()) return json::TypeError(key, "PublicKeyHint");
          material.PublicKey.emplace();
          return json::Field(key, "hint", material.PublicKey->Hint);
        })) {
      return e;
    }
    return base::Error();
  });
  if (err) return err;
  return json::Field(value, "dsseEnvelope", [&](const base::json::Value& e) {
    out.DSSEEnvelope.emplace();
    return FromJSON(e, *out.DSSEEnvelope);
  });
}

base::Result<Envelope> DecodeEnvelope(std::string_view data) {
  base::Result<base::json::Value> doc = json::Parse(data);
  if (!doc) return std::unexpected(doc.error());
  Envelope out;
  if (base::Error err = FromJSON(*doc, out)) return std::unexpected(err);
  return out;
}

base::Result<std::string> EncodeBundle(const Bundle& bundle) {
  return json::Encode(ToJSON(bundle), {.indent = false});
}

namespace internal {

std::string pae(std::string_view payload_type, std::string_view payload) {
  return fmt::format("DSSEv1 {} {} {} {}", payload_type.size(), payload_type, payload.size(),
                     payload);
}

base::Result<Envelope> signEnvelope(const trust::KeyPair& pair, std::string_view statement) {
  base::Result<std::string> sig = trust::SignEd25519(pair, pae(kPayloadTypeInToto, statement));
  if (!sig) return std::unexpected(sig.error());
  return Envelope{.PayloadType = std::string(kPayloadTypeInToto),
                  .Payload = oci::base64::Encode(statement),
                  .Signatures = {{.KeyID = "", .Sig = oci::base64::Encode(*sig)}}};
}

base::Result<std::string> decodePayload(const Envelope& envelope) {
  if (envelope.PayloadType != kPayloadTypeInToto) {
    return std::unexpected(
        base::Errorf("unexpected DSSE payload type {}", base::Quote(envelope.PayloadType)));
  }
  base::Result<std::string> payload = oci::base64::Decode(envelope.Payload);
  if (!payload) return std::unexpected(base::Errorf("decode DSSE payload: {}", payload.error()));
  return payload;
}

bool verifiedBy(const Envelope& envelope, const trust::PublicKey& key) {
  base::Result<std::string> payload = decodePayload(envelope);
  if (!payload) return false;
  const std::string message = pae(envelope.PayloadType, *payload);
  for (const EnvelopeSignature& s : envelope.Signatures) {
    base::Result<std::string> sig = oci::base64::Decode(s.Sig);
    if (sig && trust::VerifyEd25519(key, message, *sig)) return true;
  }
  return false;
}

Bundle newBundle(const Envelope& envelope, const trust::PublicKey& signer) {
  return Bundle{
      .MediaType = std::string(kMediaTypeBundle),
      .VerificationMaterial = {.PublicKey = PublicKeyHint{core::trust::Fingerprint(signer)}},
      .DSSEEnvelope = envelope};
}

base::Result<Bundle> parseBundle(std::string_view data) {
  Bundle out;
  base::Result<base::json::Value> doc = json::Parse(data);
  base::Error err = doc ? FromJSON(*doc, out) : doc.error();
  if (!err) err = CarriedMembers(data, out.VerificationMaterial);
  if (err) return std::unexpected(base::Errorf("decode sigstore bundle: {}", err));
  if (!out.DSSEEnvelope) {
    return std::unexpected(
        base::NewError("sigstore bundle without a DSSE envelope (not an attestation)"));
  }
  return out;
}

}  // namespace internal

}  // namespace qob::attest
