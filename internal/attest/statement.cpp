// In-toto statements: building, reading and the subject check.

#include "internal/attest/statement.hpp"

#include <cctype>
#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "core/base/quote.hpp"
#include "core/base/unicode.hpp"
#include "internal/attest/raw.hpp"

namespace qob::attest {

namespace json = base::json;

namespace {

bool IsHex(std::string_view s) {
  // Two hex digits make one byte, so an odd count such as abc is refused before its characters are
  // looked at.
  if (s.size() % 2 != 0) return false;
  for (char c : s) {
    // The cast matters: isxdigit is undefined for a negative char, which a non-ASCII byte can be
    // where char is signed.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Decides both which path BuildStatement takes and what ParseStatement accepts, so a version added
// here is both recognized and read. New statements are still written as v1.
bool IsStatementType(std::string_view type) {
  return type == kStatementTypeV1 || type == kStatementTypeV01;
}

base::Error SubjectFromJSON(const base::json::Value& value, Subject& out) {
  // A null leaves out as it was and is no error; other values that are not objects fail.
  if (value.is_null()) return {};
  if (!value.is_object()) return json::TypeError(value, "Subject");
  if (base::Error err = json::Field(value, "name", out.Name)) return err;
  return json::Field(value, "digest", out.Digest);
}

// The fields of a statement but its predicate.
base::Error FromJSON(const base::json::Value& value, Statement& out) {
  // A null document also passes here with its fields empty; ParseStatement then refuses it because
  // the empty type is not a statement type.
  if (value.is_null()) return {};
  if (!value.is_object()) return json::TypeError(value, "Statement");
  if (base::Error err = json::Field(value, "_type", out.Type)) return err;
  // Each subject is decoded into its own object and appended only once it succeeded; the first
  // failure ends the decoding and is passed up.
  if (base::Error err = json::Field(value, "subject", [&](const base::json::Value& list) {
        out.Subject.clear();
        return json::Elements(list, [&](const base::json::Value& item) {
          Subject s;
          if (base::Error err = SubjectFromJSON(item, s)) return err;
          out.Subject.push_back(std::move(s));
          return base::Error();
        });
      })) {
    return err;
  }
  return json::Field(value, "predicateType", out.PredicateType);
}

// The top-level _type of content when it is a string; empty otherwise.
std::string TopLevelType(const base::json::Value& content) {
  const base::json::Value* type = json::Member(content, "_type");
  // A _type such as 5 counts as absent, so the content is taken for a bare predicate instead of
  // failing.
  return type != nullptr && type->is_string() ? type->get<std::string>() : std::string();
}

base::Result<BuiltStatement> WholeStatement(std::string_view content,
                                            std::string_view subject_digest,
                                            std::string_view predicate_type) {
  // Works from the text, not from the value BuildStatement has parsed, because the predicate must
  // be cut out as written.
  base::Result<Statement> parsed = ParseStatement(content);
  if (!parsed) return std::unexpected(parsed.error());
  // Checked before the predicate type, so when both are wrong the caller still gets the error that
  // wraps ErrSubjectNotIncluded.
  if (!parsed->Names(subject_digest)) {
    return std::unexpected(base::Errorf("{} {}", ErrSubjectNotIncluded, subject_digest));
  }
  if (!predicate_type.empty() && parsed->PredicateType != predicate_type) {
    return std::unexpected(base::Errorf("the statement's predicate type is {}, not {}",
                                        parsed->PredicateType, predicate_type));
  }
  // The input is copied, not encoded again: Encode would lose its spacing and the members that
  // Statement does not hold.
  return BuiltStatement{.Bytes = std::string(content), .Statement = std::move(*parsed)};
}

base::Result<BuiltStatement> BarePredicate(std::string_view content, std::string_view subject_name,
                                           std::string_view subject_digest,
                                           std::string_view predicate_type) {
  if (predicate_type.empty()) {
    return std::unexpected(base::NewError("a predicate type is required (--type)"));
  }
  // Splits at the first colon: sha256:ab becomes the digest entry sha256 with value ab.
  const std::size_t colon = subject_digest.find(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(base::Errorf("invalid digest {}", base::Quote(subject_digest)));
  }
  // Compacting works on the text, so a number written 1.50 is not rewritten as 1.5.
  base::Result<std::string> predicate = json::Compact(content);
  if (!predicate) return std::unexpected(predicate.error());
  Statement statement{
      .Type = std::string(kStatementTypeV1),
      .Subject = {{.Name = std::string(subject_name),
                   .Digest = {{std::string(subject_digest.substr(0, colon)),
                               std::string(subject_digest.substr(colon + 1))}}}},
      .PredicateType = std::string(predicate_type),
      .Predicate = std::move(*predicate),
  };
  // Must come before the return below, which moves statement away.
  base::Result<std::string> bytes = Encode(statement);
  if (!bytes) return std::unexpected(bytes.error());
  return BuiltStatement{.Bytes = std::move(*bytes), .Statement = std::move(statement)};
}

}  // namespace

bool Statement::Names(std::string_view digest) const {
  const std::size_t colon = digest.find(':');
  if (colon == std::string_view::npos) return false;
  // Only the value is compared without regard to case; the algorithm must match the map key
  // exactly, so SHA256:ab does not find sha256.
  const std::string algorithm(digest.substr(0, colon));
  const std::string_view value = digest.substr(colon + 1);
  // Without this check, two equal values that are not hex, such as xyz, would count as a match.
  if (!IsHex(value)) return false;
  for (const attest::Subject& subject : Subject) {
    auto it = subject.Digest.find(algorithm);
    if (it != subject.Digest.end() && base::EqualFold(it->second, value)) return true;
  }
  return false;
}

base::Result<BuiltStatement> BuildStatement(std::string_view content, std::string_view subject_name,
                                            std::string_view subject_digest,
                                            std::string_view predicate_type) {
  // This parse only validates the content and picks the path; its own error is replaced by one
  // that tells the user what to supply.
  base::Result<base::json::Value> doc = json::Parse(content);
  if (!doc) {
    return std::unexpected(base::NewError(
        "the attestation content must be JSON (an in-toto predicate such as an SPDX/CycloneDX "
        "JSON SBOM, or a whole in-toto Statement)"));
  }
  // A document with a _type that is not in-toto's, such as {"_type":"x"}, is not refused but
  // wrapped whole as a predicate.
  if (IsStatementType(TopLevelType(*doc))) {
    return WholeStatement(content, subject_digest, predicate_type);
  }
  return BarePredicate(content, subject_name, subject_digest, predicate_type);
}

base::Result<Statement> ParseStatement(std::string_view data) {
  Statement out;
  base::Result<base::json::Value> doc = json::Parse(data);
  base::Error err = doc ? FromJSON(*doc, out) : doc.error();
  if (!err) {
    // RawMember needs valid JSON, so it runs only after the parse succeeded. Taking the predicate
    // from data instead of doc keeps a number like 1e3 in that form.
    base::Result<std::string> predicate = internal::RawMember(data, "predicate");
    if (predicate) out.Predicate = std::move(*predicate);
    err = predicate ? base::Error() : predicate.error();
  }
  if (err) return std::unexpected(base::Errorf("decode in-toto statement: {}", err));
  // Tested before the empty fields, so a foreign document is reported by its type and not as an
  // incomplete statement.
  if (!IsStatementType(out.Type)) {
    return std::unexpected(
        base::Errorf("not an in-toto statement (_type {})", base::Quote(out.Type)));
  }
  // A missing predicate is accepted; Predicate then stays empty.
  if (out.PredicateType.empty() || out.Subject.empty()) {
    return std::unexpected(base::NewError("in-toto statement without subject or predicate type"));
  }
  return out;
}

base::Result<std::string> Encode(const Statement& statement) {
  base::json::Value subjects = base::json::Value::array();
  for (const attest::Subject& s : statement.Subject) {
    // A braced list of pairs that each start with a string becomes a JSON object, not an array.
    subjects.push_back(base::json::Value{{"name", s.Name}, {"digest", s.Digest}});
  }
  base::json::Value out = base::json::Value::object();
  // The order of these assignments is the order of the members in the output, and thus part of the
  // bytes that get signed.
  out["_type"] = statement.Type;
  out["subject"] = std::move(subjects);
  out["predicateType"] = statement.PredicateType;
  // Leaving the member out mirrors ParseStatement, which reads a missing predicate as empty text.
  if (!statement.Predicate.empty()) {
    base::Result<base::json::Value> predicate = json::Raw(statement.Predicate);
    if (!predicate) return std::unexpected(predicate.error());
    out["predicate"] = std::move(*predicate);
  }
  return json::Encode(out, {.indent = false});
}

}  // namespace qob::attest
