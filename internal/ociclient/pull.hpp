#pragma once

// Package pull: one package artifact from a registry into a new bundle
// directory. The reference is resolved (a multi-platform index chooses the
// wanted platform's manifest), container images and foreign artifacts are
// refused, every layer is streamed into a private staging directory
// ".qob-pull-*" beside the output, each checked against its descriptor's
// size and SHA-256 digest as it arrives, the staging directory is verified
// as a bundle (from those checks: no file is read twice),
// the package's platform is checked, the recorded modes are applied, and
// only then is the staging directory renamed to the output. A failed pull
// leaves no partial bundle behind (only the output's parent directories).
//
// Manifests and indexes are read whole, at most 4 MiB; layers are streamed.
// Layer titles become paths only after the name check; digests only after
// the digest check. Progress events ("resolve", "download") go to the
// context's reporter (internal/progress). Pulls are independent and may run
// on several threads at once.

#include <string>
#include <string_view>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/ociclient/client.hpp"
#include "internal/platform/platform.hpp"
#include "internal/store/verified.hpp"

namespace qob::ociclient {

struct PullOptions {
  // The wanted platform; the host platform when it names neither an
  // operating system nor an architecture.
  platform::Platform Platform{};
  // Take the single manifest of an index whatever its platform, and skip
  // the platform check of the pulled package.
  bool AnyPlatform = false;
  // When not null, receives the digest the reference resolved to (for a
  // multi-platform release, the index's) as soon as it is known; it must
  // outlive the call.
  std::string* ResolvedDigest = nullptr;
  // When not empty, a cache home whose blob cache (internal/store) is read
  // before the registry: a layer whose blob there is a regular file (opened
  // without following a symbolic link) is taken into the staging directory
  // instead of fetched, as a hard link to the blob where the file systems
  // allow, else as a copy. A linked file is checked through the link (the
  // inode it stays) against the layer's size and digest, a copy as it is
  // written, as a fetched layer is; a blob that fails the check is ignored
  // and the layer fetched from the registry. Its bytes count in the
  // "download" events as fetched bytes do. The blob's mode is never
  // changed: a linked payload file keeps it when it is the recorded mode
  // without its write bits (so such a file of the bundle is read-only and
  // must not be changed), and is replaced by a copy of its own with the
  // recorded mode otherwise.
  //
  // Each layer fetched from the registry goes into the blob cache as soon
  // as it has arrived whole and passed its check (a hard link, read-only
  // while shared), so that a pull that is cut short, by an interrupt as
  // well, leaves what it received where the next pull takes it from. A pull
  // that completes takes those links back, and its files are its own.
  std::string LocalBlobs{};
  // When not null, receives a record of each payload file of the bundle,
  // checked against its digest as it was written (store::VerifiedFiles), so
  // that the store need not read it again; it must outlive the call.
  store::VerifiedFiles* Verified = nullptr;
};

// Pulls ref ("latest" when it names no tag or digest) into outputDir, which
// must not exist, and returns the verified package manifest. Errors:
// "fetch package: ...", "parse OCI index: ...", "parse OCI manifest: ...",
// "<ref> is a container image, not a qob package (run it with
// docker/podman)", "index has N manifests; pass --platform to select one",
// "no package build for P; available platforms: ...",
// "unsupported artifact type \"T\"", "output already exists: <dir>",
// "invalid OCI layer name \"N\"", the "is published for" platform message,
// and the client's, the verification's, the file system's and the bundle
// check's errors unchanged.
base::Result<manifest::Manifest> Pull(const base::Context& ctx, std::string_view ref,
                                      const std::string& outputDir, const PullOptions& opts,
                                      const CredentialFunc& credential);

}  // namespace qob::ociclient
