/*
 * Splits a reference text into registry, repository and tag or digest, and checks the parts before
 * returning them. ParseReference cuts at the first slash and takes what stands before it as the
 * registry; ParseReferenceOptionalRegistry first asks LooksLikeHost and otherwise treats the whole
 * text as a path. Both end in parsePath, which cuts from the right-hand parts inwards and calls
 * the Validate functions. Those return an empty error on success and can be called on their own.
 */
#include "core/reference/reference.hpp"

#include <re2/re2.h>

#include <charconv>

#include "core/base/hash.hpp"
#include "core/base/quote.hpp"

namespace qob::core::reference {
namespace {

// Labels must start and end with a letter or digit, so "a-b" passes and "-a" or "ho_st" does not.
// The patterns carry no anchors: they need FullMatch, since a partial match would accept text
// around a good part.
const RE2& RegistryPattern() {
  // A DNS name or IPv4 address, or an IPv6 address in brackets; then an
  // optional port.
  static const RE2 kPattern(
      R"((?:[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)*)"
      R"(|\[[0-9A-Fa-f:.]+\])(?::[0-9]{1,5})?)",
      RE2::Quiet);
  return kPattern;
}

// Between runs of letters and digits stands one dot, one or two underscores, or any number of
// hyphens: "b_c__d--e" passes, "a..b" does not. A component cannot be empty, which refuses
// "team//app" and "team/app/".
const RE2& RepositoryPattern() {
  static const RE2 kPattern(
      R"([a-z0-9]+(?:(?:\.|_|__|-+)[a-z0-9]+)*(?:/[a-z0-9]+(?:(?:\.|_|__|-+)[a-z0-9]+)*)*)",
      RE2::Quiet);
  return kPattern;
}

const RE2& TagPattern() {
  // One leading character plus up to 127 more gives the limit of 128.
  static const RE2 kPattern(R"([A-Za-z0-9_][A-Za-z0-9._-]{0,127})", RE2::Quiet);
  return kPattern;
}

// Repository names longer than this are refused by registries.
constexpr std::size_t kMaxRepositoryLength = 255;

base::Error Invalid(std::string_view what, std::string_view value) {
  return base::Errorf("{}: invalid {} {}", ErrInvalidReference, what, base::Quote(value));
}

}  // namespace

// The separator follows from the content, so the text parses back to the same parts. A tag that
// was dropped for a digest does not reappear.
std::string Reference::String() const {
  std::string out = RepositoryName();
  if (reference.empty()) return out;
  return out + (IsDigest() ? "@" : ":") + reference;
}

std::string Reference::RepositoryName() const {
  return registry.empty() ? repository : registry + "/" + repository;
}

// Enough to tell the two apart because TagPattern admits no colon. It does not check the digest,
// so a Reference filled in by hand needs ValidateTagOrDigest first.
bool Reference::IsDigest() const { return reference.find(':') != std::string::npos; }

// The default is supplied on reading and not stored, so String() does not invent a ":latest" the
// user never wrote.
std::string Reference::ReferenceOrDefault() const {
  return reference.empty() ? std::string(kDefaultTag) : reference;
}

base::Error ValidateDigest(std::string_view digest) {
  if (base::IsSHA256Digest(digest)) return {};
  std::string_view reason = "want sha256: and 64 lower-case hex digits";
  if (digest.find(':') == std::string_view::npos) reason = "missing algorithm";
  return base::Errorf("{} {}: {}", ErrInvalidDigest, base::Quote(digest), reason);
}

base::Error ValidateRegistry(std::string_view registry) {
  if (!RE2::FullMatch(registry, RegistryPattern())) return Invalid("registry", registry);
  // The pattern allows up to five digits after the host; a port is 1 to
  // 65535. A colon before "]" is part of an IPv6 address.
  const std::size_t colon = registry.rfind(':');
  // In "[::1]" the last colon is followed by "]", so there is no port; in "[::1]:5000" the last
  // colon comes after the bracket and "5000" is checked.
  if (colon == std::string_view::npos || registry.find(']', colon) != std::string_view::npos) {
    return {};
  }
  // The pattern has left one to five digits here, so the largest value is 99999 and cannot
  // overflow. Starting at 0 means an unread port is refused.
  unsigned port = 0;
  const std::string_view digits = registry.substr(colon + 1);
  std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (port < 1 || port > 65535) return Invalid("registry", registry);
  return {};
}

base::Error ValidateRepository(std::string_view repository) {
  // The limit counts the repository alone, without the registry: 255 characters pass, 256 do not.
  if (repository.size() > kMaxRepositoryLength ||
      !RE2::FullMatch(repository, RepositoryPattern())) {
    return Invalid("repository", repository);
  }
  return {};
}

base::Error ValidateTag(std::string_view tag) {
  if (!RE2::FullMatch(tag, TagPattern())) return Invalid("tag", tag);
  return {};
}

base::Error ValidateTagOrDigest(std::string_view reference) {
  if (reference.find(':') == std::string_view::npos) return ValidateTag(reference);
  if (base::Error err = ValidateDigest(reference)) {
    // Names both causes, so base::Is finds the general ErrInvalidReference as well as the more
    // exact ErrInvalidDigest.
    return base::NewError(ErrInvalidReference.message() + ": " + err.message(),
                          {ErrInvalidReference, err});
  }
  return {};
}

namespace {

// Reads path, "repository[:tag][@digest]", into a reference on registry,
// which is checked unless it is empty.
base::Result<Reference> parsePath(std::string_view registry, std::string_view path) {
  Reference ref{.registry = std::string(registry)};
  std::string_view tag;
  // Tells "app:" from "app": both leave tag empty, but the first must fail as an invalid tag.
  bool has_tag = false;
  // The digest has to go first, because its own colon would otherwise be taken for the start of a
  // tag. Cutting at the first "@" leaves a second one inside the digest, where it is refused.
  if (const std::size_t at = path.find('@'); at != std::string_view::npos) {
    ref.reference = std::string(path.substr(at + 1));
    path = path.substr(0, at);
    // "latest" is a valid tag and passes the check, but after "@" only a digest will do; IsDigest
    // catches that case.
    if (base::Error err = ValidateTagOrDigest(ref.reference); err || !ref.IsDigest()) {
      return std::unexpected(err ? err : Invalid("digest", ref.reference));
    }
  }
  // The registry was removed by the caller, so a port's colon cannot be met here.
  if (const std::size_t colon = path.find(':'); colon != std::string_view::npos) {
    tag = path.substr(colon + 1);
    has_tag = true;
    path = path.substr(0, colon);
  }
  if (!registry.empty()) {
    if (base::Error err = ValidateRegistry(registry)) return std::unexpected(err);
  }
  if (base::Error err = ValidateRepository(path)) return std::unexpected(err);
  if (has_tag) {
    if (base::Error err = ValidateTag(tag)) return std::unexpected(err);
    if (ref.reference.empty()) ref.reference = std::string(tag);  // a digest wins over a tag
  }
  ref.repository = std::string(path);
  return ref;
}

}  // namespace

base::Result<Reference> ParseReference(std::string_view text) {
  const std::size_t slash = text.find('/');
  // A host-like name is not required: "team/app:1" gives registry "team".
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size()) {
    return std::unexpected(base::Errorf("{}: missing registry or repository in {}",
                                        ErrInvalidReference, base::Quote(text)));
  }
  return parsePath(text.substr(0, slash), text.substr(slash + 1));
}

base::Result<Reference> ParseReferenceOptionalRegistry(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash != std::string_view::npos && LooksLikeHost(text.substr(0, slash))) {
    return ParseReference(text);
  }
  if (text.empty()) {
    return std::unexpected(
        base::Errorf("{}: missing repository in {}", ErrInvalidReference, base::Quote(text)));
  }
  return parsePath("", text);
}

// Only chooses how to read the text. "[::1" counts as a host here and is then refused by
// ValidateRegistry. The comparison is case-sensitive.
bool LooksLikeHost(std::string_view component) {
  return component == "localhost" || component.starts_with('[') ||
         component.find_first_of(".:") != std::string_view::npos;
}

std::string RepositoryOf(std::string_view text) {
  base::Result<Reference> ref = ParseReferenceOptionalRegistry(text);
  return ref ? ref->RepositoryName() : std::string(text);
}

}  // namespace qob::core::reference
