#pragma once

// Attestations attached at publish time: push, release and publish read,
// type-resolve and dry-check every attestation (recipe attestations and
// --attest options) before anything is uploaded, check their platforms
// against what the push holds before anything is tagged, and attach them
// as referrers of the pushed digest last, signed with the repository's
// auto-sign key. Also the capped reader of attestation content that
// "qob attest add" shares. Single-threaded, like the commands.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "internal/ociclient/release.hpp"
#include "internal/platform/platform.hpp"
#include "internal/recipe/recipe.hpp"

namespace qob::cmd::qob {

// The content of an attestation file ("-": standard input), read whole but
// refused with exit code 2 once it passes the largest payload an
// attestation may have, before it is parsed. Read errors as they are.
base::Result<std::string> readAttestationContent(const std::string& path);

// One attestation read and checked before the upload, attached after it.
struct pendingAttestation {
  std::string predicateType{};                   // the full predicate type URI
  std::string content{};                         // the file's bytes, unchanged
  std::optional<platform::Platform> platform{};  // the platform manifest it is about
  std::string source{};                          // "recipe attestation N" or "--attest <value>"
};

// A --attest value TYPE=FILE[,platform=os/arch] as a spec; the last
// ",platform=" separates the platform.
base::Result<recipe::AttestationSpec> parseAttestFlag(const std::string& value);

// The recipe specs (files relative to dir unless absolute), then the
// --attest values (relative to the working directory), each resolved,
// read and dry-checked; the first failure has exit code 2.
base::Result<std::vector<pendingAttestation>> prepareAttestations(
    const std::vector<recipe::AttestationSpec>& specs, const std::string& dir,
    const std::vector<std::string>& values);

// The publish variant: the recipe's attestations (per-platform ones
// expanded for every platform built in build_dir) followed by the values.
// A recipe that does not load contributes nothing.
using RecipeLoader = std::function<base::Result<recipe::Recipe>()>;
base::Result<std::vector<pendingAttestation>> publishAttestations(
    const RecipeLoader& loader, const std::string& recipe_file,
    const std::vector<std::string>& values, const std::string& build_dir);

// Refuses (exit code 2) a platform attestation that names no pushed
// variant; variants is absent for a single bundle.
base::Error checkAttestationPlatforms(
    const std::vector<pendingAttestation>& pending,
    const std::optional<std::vector<ociclient::Variant>>& variants);

// The epilogue of push, release and publish: signAndTag on ref at digest,
// then, when that succeeded, every pending attestation attached to the
// same digest (signed unless no_sign), in order.
base::Error signTagAttest(const base::Context& ctx, const std::string& ref,
                          const std::string& digest, bool no_sign,
                          const std::vector<std::string>& tags,
                          const std::vector<pendingAttestation>& pending);

}  // namespace qob::cmd::qob
