#pragma once

// Multi-platform release: the pushed variants of one version published
// under one tag. Every variant is confirmed present first; a single
// platform-neutral variant is tagged directly, anything else becomes an
// OCI image index (artifactType "application/vnd.zorvik.index.v1", left out
// for container images) listing the variants in order with their
// platforms, annotated from the first variant's manifest, and tagged.
//
// The variant descriptor file carries one Variant between build jobs: JSON
// indented by two blanks with members platform (left out when absent),
// digest, size and media_type, and a line end; mode 0644.
//
// Calls are independent and may run on several threads at once.

#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "internal/ociclient/client.hpp"
#include "internal/ociclient/push.hpp"

namespace qob::ociclient {

inline constexpr std::string_view kArtifactTypeIndex = "application/vnd.zorvik.index.v1";

// Publishes variants under ref's tag ("latest" when it names none). When
// released_digest is not null it receives the digest the tag was pointed
// at (the index, or the single platform-neutral manifest).
// Errors: "release requires at least one variant", NewTagTarget's for a
// ref that names a digest, "check variant D: ...",
// "variant D (P) was not found in T; push it before releasing",
// "fetch variant D: ...", "read variant D: ...", "parse variant D: ...",
// "push index: ...", "tag T: ...", and the client's.
base::Error Release(const base::Context& ctx, std::string_view ref,
                    const std::vector<Variant>& variants, const CredentialFunc& credential,
                    std::string* released_digest = nullptr);

// Writes v to path as a variant descriptor file (created or truncated).
base::Error WriteVariant(const std::string& path, const Variant& v);

// Reads a variant descriptor file; unknown members are ignored.
base::Result<Variant> ReadVariant(const std::string& path);

}  // namespace qob::ociclient
