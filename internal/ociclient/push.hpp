#pragma once

// Package artifact push: one bundle (zorvik-package.json and payload/)
// uploaded as one OCI 1.1 artifact manifest whose layers are the package
// manifest and every payload file, each its own blob, uncompressed:
//
//   schemaVersion 2, mediaType OCI image manifest,
//   artifactType "application/vnd.zorvik.package.v1", config the OCI empty
//   descriptor, layers: "zorvik-package.json"
//   (application/vnd.zorvik.manifest.v1+json), then "payload/<path>" per
//   files entry in list order (application/vnd.zorvik.payload.v1), each
//   with the title annotation only; annotations: the package manifest's,
//   the creation time, and "dev.zorvik.platform" for a platform package.
//
// Payload files are streamed from disk; blobs the repository holds are not
// sent again. Progress lines go to the context's ProgressFunc. Calls are
// independent and may run on several threads at once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/ociclient/client.hpp"
#include "internal/platform/platform.hpp"

namespace qob::ociclient {

inline constexpr std::string_view kArtifactTypePackage = "application/vnd.zorvik.package.v1";
inline constexpr std::string_view kMediaTypePackageManifest =
    "application/vnd.zorvik.manifest.v1+json";
inline constexpr std::string_view kMediaTypePayload = "application/vnd.zorvik.payload.v1";
inline constexpr std::string_view kAnnotationPlatform = "dev.zorvik.platform";

// One pushed platform build; also the record of the variant descriptor file
// (release.hpp).
struct Variant {
  std::optional<platform::Platform> Platform{};  // absent for a platform-neutral package
  std::string Digest{};                          // of the pushed manifest
  int64_t Size = 0;                              // of the pushed manifest
  std::string MediaType{};                       // of the pushed manifest

  friend bool operator==(const Variant&, const Variant&) = default;
};

// Verifies the bundle, uploads it and tags it under ref's tag ("latest"
// when ref names none). Returns the verified package manifest; when
// pushed_digest is not null it receives the digest of the manifest pushed
// (what the tag was pointed at). Errors:
// the bundle check's, NewTagTarget's for a ref that names a digest (before
// any upload), "add <path>: ...", "push blob <digest>: ...",
// "push manifest: ...", "tag <reference>: ...", the client's.
base::Result<manifest::Manifest> Push(const base::Context& ctx, std::string_view ref,
                                      const std::string& bundleDir,
                                      const CredentialFunc& credential,
                                      std::string* pushed_digest = nullptr);

struct PushedVariant {
  manifest::Manifest Manifest;
  ociclient::Variant Variant;
};

// Push without the tag, to the repository repositoryRef names (a tag in it
// plays no part); the Variant is what a later Release gathers.
base::Result<PushedVariant> PushVariant(const base::Context& ctx, std::string_view repositoryRef,
                                        const std::string& bundleDir,
                                        const CredentialFunc& credential);

}  // namespace qob::ociclient
