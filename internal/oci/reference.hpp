#pragma once

// References under the OCI Distribution naming rules:
//   registry "/" repository [":" tag | "@" digest | ":" tag "@" digest]
// where the registry is a host name or address with an optional port, the
// repository is one or more lower-case path components, the tag is up to
// 128 word characters, dots and hyphens (not starting with a dot or hyphen),
// and the digest is "sha256:" and 64 lower-case hex digits. A tag given
// together with a digest is checked and dropped: the digest is the
// reference. Pure functions; the patterns are compiled once.

#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace qob::oci {

// The cause of every reference parsing failure.
inline const base::Error ErrInvalidReference = base::Sentinel("invalid reference");

// The tag a reference resolves to when it names neither tag nor digest.
inline constexpr std::string_view kDefaultTag = "latest";

struct Reference {
  std::string registry;    // "127.0.0.1:5000", "ghcr.io"
  std::string repository;  // "team/app"
  std::string reference;   // tag or digest; empty when the reference names neither

  // "registry/repository", then ":tag" or "@digest" when reference is set.
  std::string String() const;
  // "registry/repository".
  std::string RepositoryName() const;
  // True when reference is a digest.
  bool IsDigest() const;
  // reference, or "latest" when it is empty.
  std::string ReferenceOrDefault() const;
};

// Parses a full reference; failures wrap ErrInvalidReference and quote the
// offending part ("invalid reference: invalid repository \"Team/App\"").
base::Result<Reference> ParseReference(std::string_view text);

// The parts on their own; each failure wraps ErrInvalidReference.
base::Error ValidateRegistry(std::string_view registry);
base::Error ValidateRepository(std::string_view repository);
base::Error ValidateTag(std::string_view tag);
// A tag, or a digest when the text holds a ":".
base::Error ValidateTagOrDigest(std::string_view reference);

}  // namespace qob::oci
