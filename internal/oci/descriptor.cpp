/*
 * Turns descriptors, manifests, indexes and platforms into JSON and back, and checks content bytes
 * against a descriptor. Encoding runs from a record through ToJSON to Compact; decoding runs from
 * a text through DecodeText to the FromJSON overloads, which call one another for nested records.
 * Each FromJSON overload fills a copy and moves it into the output as its last step, so an error
 * leaves the output as it was. A Verifier carries a running count and hash from Write to Write
 * until Finish compares them with the expected values, and Verify runs that sequence over one
 * string.
 */
#include "internal/oci/descriptor.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "core/base/quote.hpp"
#include "internal/oci/base64.hpp"
#include "internal/oci/errors.hpp"
#include "internal/platform/platform.hpp"

namespace qob::oci {
namespace {

namespace json = base::json;

// An empty list gives an empty array rather than null, which is why "layers" and "manifests" come
// out as [].
base::json::Value DescriptorsJSON(const std::vector<Descriptor>& list) {
  base::json::Value out = base::json::Value::array();
  for (const Descriptor& d : list) out.push_back(ToJSON(d));
  return out;
}

base::Error DescriptorsFromJSON(const base::json::Value& object, std::string_view key,
                                std::vector<Descriptor>& out) {
  return json::Field(object, key, [&](const base::json::Value& member) -> base::Error {
    // Collected apart from out: the decoded list replaces the earlier one instead of being
    // appended to it, and a bad element leaves out untouched.
    std::vector<Descriptor> list;
    // A package lists one layer per file: no room for as many again.
    if (member.is_array()) list.reserve(member.size());
    base::Error err = json::Elements(member, [&](const base::json::Value& element) -> base::Error {
      Descriptor d;
      if (base::Error e = FromJSON(element, d)) return e;
      list.push_back(std::move(d));
      return {};
    });
    if (err) return err;
    out = std::move(list);
    return {};
  });
}

template <class T>
base::Error OptionalFromJSON(const base::json::Value& object, std::string_view key,
                             std::optional<T>& out) {
  return json::Field(object, key, [&](const base::json::Value& member) -> base::Error {
    // Starts from the value already held, or from a default T, so members absent from the JSON
    // keep what was there. out is assigned only once FromJSON has succeeded.
    T value = out.value_or(T{});
    if (base::Error e = FromJSON(member, value)) return e;
    out = std::move(value);
    return {};
  });
}

template <class T>
base::Result<T> DecodeText(std::string_view text) {
  base::Result<base::json::Value> doc = json::Parse(text);
  if (!doc) return std::unexpected(doc.error());
  T out;
  // A JSON null passes FromJSON without a change, so the text "null" gives a T with its default
  // values, not an error.
  if (base::Error err = FromJSON(*doc, out)) return std::unexpected(err);
  return out;
}

base::Result<std::string> Compact(const base::json::Value& value) {
  return json::Encode(value, {.escape_html = true, .indent = false});
}

}  // namespace

// Compares the whole string exactly, so a value with a parameter or other letter case does not
// match.
bool IsManifestMediaType(std::string_view media_type) {
  return media_type == kMediaTypeImageManifest || media_type == kMediaTypeImageIndex ||
         media_type == kMediaTypeDockerManifest || media_type == kMediaTypeDockerManifestList;
}

bool IsIndexMediaType(std::string_view media_type) {
  return media_type == kMediaTypeImageIndex || media_type == kMediaTypeDockerManifestList;
}

// Only describes the content: data stays empty, so the bytes are not embedded. For "hello" the
// size is 5.
Descriptor DescriptorFor(std::string_view media_type, std::string_view content) {
  Descriptor d;
  d.media_type = std::string(media_type);
  d.digest = base::SHA256Digest(content);
  d.size = static_cast<int64_t>(content.size());
  return d;
}

Descriptor EmptyJSONDescriptor() {
  Descriptor d = DescriptorFor(kMediaTypeEmptyJSON, kEmptyJSON);
  // With the bytes in data, a reader of the descriptor has the content at hand; in JSON they
  // appear as "e30=".
  d.data = std::string(kEmptyJSON);
  return d;
}

// Looser than operator==: annotations, urls, platform, data and artifact type are left out, so two
// index entries for the same bytes match even when their platforms differ.
bool SameContent(const Descriptor& a, const Descriptor& b) {
  return a.media_type == b.media_type && a.digest == b.digest && a.size == b.size;
}

// ---------------------------------------------------------------- to JSON

base::json::Value ToJSON(const Platform& p) {
  // Members are written in the order they are assigned here and in the other ToJSON overloads.
  // Moving a line changes the encoded bytes and with them the digest.
  base::json::Value out = base::json::Value::object();
  out["architecture"] = p.architecture;
  out["os"] = p.os;
  json::PutIfNotEmpty(out, "os.version", p.os_version);
  json::PutIfNotEmpty(out, "os.features", p.os_features);
  json::PutIfNotEmpty(out, "variant", p.variant);
  return out;
}

base::json::Value ToJSON(const Descriptor& d) {
  base::json::Value out = base::json::Value::object();
  // These three are written even when empty, so a default descriptor gives
  // {"mediaType":"","digest":"","size":0}.
  out["mediaType"] = d.media_type;
  out["digest"] = d.digest;
  out["size"] = d.size;
  json::PutIfNotEmpty(out, "urls", d.urls);
  json::PutIfNotEmpty(out, "annotations", d.annotations);
  // Empty data encodes to an empty string, so the member is then left out.
  json::PutIfNotEmpty(out, "data", base64::Encode(d.data));
  if (d.platform) out["platform"] = ToJSON(*d.platform);
  json::PutIfNotEmpty(out, "artifactType", d.artifact_type);
  return out;
}

base::json::Value ToJSON(const Manifest& m) {
  base::json::Value out = base::json::Value::object();
  out["schemaVersion"] = m.schema_version;
  json::PutIfNotEmpty(out, "mediaType", m.media_type);
  json::PutIfNotEmpty(out, "artifactType", m.artifact_type);
  // config and layers are written unconditionally, unlike the optional members around them.
  out["config"] = ToJSON(m.config);
  out["layers"] = DescriptorsJSON(m.layers);
  if (m.subject) out["subject"] = ToJSON(*m.subject);
  json::PutIfNotEmpty(out, "annotations", m.annotations);
  return out;
}

base::json::Value ToJSON(const Index& i) {
  base::json::Value out = base::json::Value::object();
  out["schemaVersion"] = i.schema_version;
  json::PutIfNotEmpty(out, "mediaType", i.media_type);
  json::PutIfNotEmpty(out, "artifactType", i.artifact_type);
  out["manifests"] = DescriptorsJSON(i.manifests);
  if (i.subject) out["subject"] = ToJSON(*i.subject);
  json::PutIfNotEmpty(out, "annotations", i.annotations);
  return out;
}

// ---------------------------------------------------------------- from JSON

base::Error FromJSON(const base::json::Value& value, Platform& out) {
  // Null counts as "nothing given": it succeeds and leaves out as it was. The other FromJSON
  // overloads do the same.
  if (value.is_null()) return {};
  if (!value.is_object()) return json::TypeError(value, "Platform");
  Platform p = out;
  if (base::Error e = json::Field(value, "architecture", p.architecture)) return e;
  if (base::Error e = json::Field(value, "os", p.os)) return e;
  if (base::Error e = json::Field(value, "os.version", p.os_version)) return e;
  if (base::Error e = json::Field(value, "os.features", p.os_features)) return e;
  if (base::Error e = json::Field(value, "variant", p.variant)) return e;
  // Every part by the alphabet of platform parts: platforms name store
  // directories and are printed in rows.
  std::vector<const std::string*> parts = {&p.architecture, &p.os, &p.os_version, &p.variant};
  // parts holds pointers into p, so p's strings and os_features must not be changed or moved until
  // the check loop is done.
  for (const std::string& feature : p.os_features) parts.push_back(&feature);
  for (const std::string* part : parts) {
    // An empty part means the member was absent or blank and is accepted; only parts with text
    // must pass ValidPart.
    if (!part->empty() && !platform::ValidPart(*part)) {
      return base::Errorf("invalid platform part {}", base::Quote(*part));
    }
  }
  out = std::move(p);
  return {};
}

// Checks types, the Base64 of data and the platform parts, but takes the digest as plain text: "y"
// decodes. Its grammar is checked later, in Verify.
base::Error FromJSON(const base::json::Value& value, Descriptor& out) {
  if (value.is_null()) return {};
  if (!value.is_object()) return json::TypeError(value, "Descriptor");
  Descriptor d = out;
  if (base::Error e = json::Field(value, "mediaType", d.media_type)) return e;
  if (base::Error e = json::Field(value, "digest", d.digest)) return e;
  if (base::Error e = json::Field(value, "size", d.size)) return e;
  if (base::Error e = json::Field(value, "urls", d.urls)) return e;
  if (base::Error e = json::Field(value, "annotations", d.annotations)) return e;
  std::string data;
  bool has_data = false;
  if (base::Error e = json::Field(value, "data", data)) return e;
  // Tells a given string from an absent or null member. Only a string replaces d.data: "e30=" sets
  // it to "{}", "" clears it, and without the member the earlier data stays.
  if (const base::json::Value* member = json::Member(value, "data");
      member != nullptr && member->is_string()) {
    has_data = true;
  }
  if (has_data) {
    base::Result<std::string> raw = base64::Decode(data);
    if (!raw) return raw.error();
    d.data = std::move(*raw);
  }
  // The platform's own check runs inside this call, so one invalid part fails the descriptor and,
  // through DescriptorsFromJSON, the whole index that lists it.
  if (base::Error e = OptionalFromJSON(value, "platform", d.platform)) return e;
  if (base::Error e = json::Field(value, "artifactType", d.artifact_type)) return e;
  out = std::move(d);
  return {};
}

base::Error FromJSON(const base::json::Value& value, Manifest& out) {
  if (value.is_null()) return {};
  if (!value.is_object()) return json::TypeError(value, "Manifest");
  Manifest m = out;
  if (base::Error e = json::Field(value, "schemaVersion", m.schema_version)) return e;
  if (base::Error e = json::Field(value, "mediaType", m.media_type)) return e;
  if (base::Error e = json::Field(value, "artifactType", m.artifact_type)) return e;
  // Decodes onto m.config in place. That is fine on failure too, as m is a local copy that is then
  // dropped.
  if (base::Error e = json::Field(value, "config", [&](const base::json::Value& member) {
        return FromJSON(member, m.config);
      })) {
    return e;
  }
  if (base::Error e = DescriptorsFromJSON(value, "layers", m.layers)) return e;
  if (base::Error e = OptionalFromJSON(value, "subject", m.subject)) return e;
  if (base::Error e = json::Field(value, "annotations", m.annotations)) return e;
  out = std::move(m);
  return {};
}

base::Error FromJSON(const base::json::Value& value, Index& out) {
  if (value.is_null()) return {};
  if (!value.is_object()) return json::TypeError(value, "Index");
  // Same scheme as for Manifest, with a "manifests" list in place of config and layers.
  Index i = out;
  if (base::Error e = json::Field(value, "schemaVersion", i.schema_version)) return e;
  if (base::Error e = json::Field(value, "mediaType", i.media_type)) return e;
  if (base::Error e = json::Field(value, "artifactType", i.artifact_type)) return e;
  if (base::Error e = DescriptorsFromJSON(value, "manifests", i.manifests)) return e;
  if (base::Error e = OptionalFromJSON(value, "subject", i.subject)) return e;
  if (base::Error e = json::Field(value, "annotations", i.annotations)) return e;
  out = std::move(i);
  return {};
}

// ---------------------------------------------------------------- texts

base::Result<std::string> Encode(const Descriptor& d) { return Compact(ToJSON(d)); }
base::Result<std::string> Encode(const Manifest& m) { return Compact(ToJSON(m)); }
base::Result<std::string> Encode(const Index& i) { return Compact(ToJSON(i)); }

base::Result<Descriptor> DecodeDescriptor(std::string_view text) {
  return DecodeText<Descriptor>(text);
}
base::Result<Manifest> DecodeManifest(std::string_view text) { return DecodeText<Manifest>(text); }
base::Result<Index> DecodeIndex(std::string_view text) { return DecodeText<Index>(text); }

// Has no error result: a text that does not parse, or is not an object, gets the image manifest
// type. A declared type is returned as it stands, known or not, while an empty or non-string one
// falls through to the check for "manifests".
std::string DetectManifestMediaType(std::string_view content) {
  base::Result<base::json::Value> doc = json::Parse(content);
  if (doc && doc->is_object()) {
    if (const base::json::Value* mt = json::Member(*doc, "mediaType"); mt && mt->is_string()) {
      const std::string declared = mt->get<std::string>();
      if (!declared.empty()) return declared;
    }
    if (json::Member(*doc, "manifests") != nullptr) return std::string(kMediaTypeImageIndex);
  }
  return std::string(kMediaTypeImageManifest);
}

// ---------------------------------------------------------------- Verifier

Verifier::Verifier(std::string digest, int64_t size) : digest_(std::move(digest)), size_(size) {}

// Counts before it compares, so the chunk that crosses the limit is refused whole and not hashed.
// With size 6, "abc" and "def" bring the count to 6 and pass; "g" makes it 7 and fails. The caller
// must stop on this error, because Finish tests only for too few bytes and for the digest.
base::Error Verifier::Write(std::string_view chunk) {
  written_ += static_cast<int64_t>(chunk.size());
  if (written_ > size_) {
    return base::Errorf("{}: {}: more than the descriptor's {} bytes", digest_, ErrSizeExceeded,
                        size_);
  }
  hasher_.Update(chunk);
  return {};
}

base::Error Verifier::Finish() {
  // Tested before the digest so that a cut-off stream is reported as ErrUnexpectedEOF; its hash
  // would differ as well and hide the cause.
  if (written_ < size_) {
    return base::Errorf("{}: {}: {} of {} bytes", digest_, ErrUnexpectedEOF, written_, size_);
  }
  const std::string got = "sha256:" + hasher_.FinishHex();
  // A plain string comparison, which is why the expected digest must be in the "sha256:" form with
  // lower-case hex.
  if (got != digest_)
    return base::Errorf("{}: {}: content is {}", digest_, ErrMismatchedDigest, got);
  return {};
}

base::Error Verify(const Descriptor& d, std::string_view content) {
  // Meets the Verifier's precondition and reports a malformed digest as ErrInvalidDigest before
  // any content is hashed.
  if (base::Error err = ValidateDigest(d.digest)) return err;
  Verifier v(d.digest, d.size);
  if (base::Error err = v.Write(content)) return err;
  return v.Finish();
}

}  // namespace qob::oci
