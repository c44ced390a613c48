#pragma once

// References under the OCI Distribution naming rules:
//   registry "/" repository [":" tag | "@" digest | ":" tag "@" digest]
// where the registry is a host name or address with an optional port, the
// repository is one or more lower-case path components, the tag is up to
// 128 word characters, dots and hyphens (not starting with a dot or hyphen),
// and the digest is "sha256:" and 64 lower-case hex digits. A tag given
// together with a digest is checked and dropped: the digest is the
// reference. Pure functions; the patterns are compiled once.
//
// This is the one reader of references: the command line, the installer
// and every library that takes a reference from a user, a recipe or a
// receipt use it, never a split of their own. A short reference (a recipe's
// "alpine:3.22") may leave the registry out: ParseReferenceOptionalRegistry.

#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace qob::core::reference {

// The cause of every reference parsing failure.
inline const base::Error ErrInvalidReference = base::Sentinel("invalid reference");

// A digest that is not "sha256:" followed by 64 lower-case hex digits.
inline const base::Error ErrInvalidDigest = base::Sentinel("invalid digest");

// The tag a reference resolves to when it names neither tag nor digest.
inline constexpr std::string_view kDefaultTag = "latest";

struct Reference {
  std::string registry;    // "127.0.0.1:5000", "ghcr.io"; empty for a short reference
  std::string repository;  // "team/app"
  std::string reference;   // tag or digest; empty when the reference names neither

  // "registry/repository", then ":tag" or "@digest" when reference is set.
  std::string String() const;
  // "registry/repository"; the repository alone when registry is empty.
  std::string RepositoryName() const;
  // True when reference is a digest.
  bool IsDigest() const;
  // reference, or "latest" when it is empty.
  std::string ReferenceOrDefault() const;
};

// Parses a full reference; failures wrap ErrInvalidReference and quote the
// offending part ("invalid reference: invalid repository \"Team/App\"").
base::Result<Reference> ParseReference(std::string_view text);

// Parses a reference whose registry may be left out ("alpine:3.22",
// "team/app@sha256:..."): the part before the first "/" is the registry
// only when LooksLikeHost says so; otherwise registry is empty and the
// whole path is the repository. Failures as ParseReference's.
base::Result<Reference> ParseReferenceOptionalRegistry(std::string_view text);

// Whether component, the part of a reference before its first "/", names
// a registry host rather than the first element of a repository path:
// "localhost", a text holding "." or ":" (a domain, an address, a port) or
// starting with "[" (a bracketed IPv6 address).
bool LooksLikeHost(std::string_view component);

// The repository of text ("registry/repository", or the repository alone
// for a short reference), without its tag and digest; text unchanged when
// it does not parse (so that a message still names it).
std::string RepositoryOf(std::string_view text);

// Fails with ErrInvalidDigest ("invalid digest %q: ...") unless digest is
// "sha256:" followed by 64 lower-case hex digits: the only form that is put
// into a URL or handed on for use in a path.
base::Error ValidateDigest(std::string_view digest);

// The parts on their own; each failure wraps ErrInvalidReference.
base::Error ValidateRegistry(std::string_view registry);
base::Error ValidateRepository(std::string_view repository);
base::Error ValidateTag(std::string_view tag);
// A tag, or a digest when the text holds a ":".
base::Error ValidateTagOrDigest(std::string_view reference);

}  // namespace qob::core::reference
