#pragma once

// In-toto statements: the claim (predicate) about one or more artifact
// digests (subjects) that every attestation carries. BuildStatement turns
// what a user supplies, a bare predicate such as an SPDX or CycloneDX JSON
// document or a whole statement, into statement bytes; ParseStatement reads
// statement bytes back. Statements are in-toto Statement v1 when written;
// v1 and v0.1 are read.
//
// The statement bytes are what is signed and stored: once built or
// accepted, they travel unchanged. Pure functions; thread-safe.

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace qob::attest {

inline constexpr std::string_view kStatementTypeV1 = "https://in-toto.io/Statement/v1";
inline constexpr std::string_view kStatementTypeV01 = "https://in-toto.io/Statement/v0.1";

// One artifact a statement is about.
struct Subject {
  std::string Name{};
  // Digest algorithm ("sha256") to its hex value, in either letter case.
  std::map<std::string, std::string> Digest{};

  friend bool operator==(const Subject&, const Subject&) = default;
};

// One in-toto statement; JSON members _type, subject, predicateType and
// predicate, in that order.
struct Statement {
  std::string Type{};  // the statement type URI
  std::vector<attest::Subject> Subject{};
  std::string PredicateType{};
  // The predicate as compact JSON text; empty when the statement has none.
  std::string Predicate{};

  // True when a subject's digest map holds, under digest's algorithm, its
  // value without regard to letter case. False for a digest without ":" or
  // whose value is not hex of even length.
  bool Names(std::string_view digest) const;

  friend bool operator==(const Statement&, const Statement&) = default;
};

// Wrapped by BuildStatement's failure when a whole statement does not name
// the subject digest: a dry check against a placeholder subject tests for it
// with base::Is.
inline const base::Error ErrSubjectNotIncluded =
    base::Sentinel("the statement's subjects do not include");

// Statement bytes and the statement they decode to.
struct BuiltStatement {
  std::string Bytes{};
  attest::Statement Statement{};
};

// The statement for content about the subject (name, "<algorithm>:<hex>")
// with the predicate type (a URI; may be empty for a whole statement).
// A whole statement (its _type is an in-toto statement type) must name the
// digest and, when a predicate type is given, carry exactly it; its bytes
// are returned unchanged. Anything else is a bare predicate that becomes the
// predicate of a new v1 statement, encoded as compact JSON. Errors: "the
// attestation content must be JSON (...)", "the statement's subjects do not
// include %s" (wrapping ErrSubjectNotIncluded), "the statement's predicate type is %s, not %s", "a
// predicate type is required (--type)", "invalid digest %q", and ParseStatement's.
base::Result<BuiltStatement> BuildStatement(std::string_view content, std::string_view subject_name,
                                            std::string_view subject_digest,
                                            std::string_view predicate_type);

// Decodes statement bytes; unknown members are ignored. Errors: "decode
// in-toto statement: %w", "not an in-toto statement (_type %q)", "in-toto
// statement without subject or predicate type".
base::Result<Statement> ParseStatement(std::string_view data);

// The statement's compact JSON (members in order, the predicate embedded as
// it is, omitted when empty).
base::Result<std::string> Encode(const Statement& statement);

}  // namespace qob::attest
