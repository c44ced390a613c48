#pragma once

// Tag details: what one tag (or digest) of a repository holds, told
// without downloading any payload: index or single manifest, digest,
// platforms, layer bytes, the package identity and descriptive
// annotations, creation time, and whether a publisher signature over the
// resolved digest verifies (valid), only signatures that do not (invalid),
// or none is attached. The command line, the terminal UI and the web API
// show it and write it as JSON, so its keys are output.
//
// Describe runs on the caller's thread with its requests one after
// another; calls share nothing and may run on several threads at once.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/trust/signature.hpp"
#include "internal/oci/descriptor.hpp"
#include "internal/oci/repository.hpp"
#include "internal/ociclient/client.hpp"
#include "internal/ociclient/signatures.hpp"

namespace qob::ociclient {

// What the signatures of a digest say: none is attached, at least one
// verifies, or every attached one fails verification (a copy of another
// digest's signature, a forgery, an unreadable document).
enum class SignatureState { kNone, kValid, kInvalid };

// "none", "valid" or "invalid".
std::string_view SignatureStateName(SignatureState state);

// The state as the front ends show whether a tag is signed: "yes" for a
// valid signature, "invalid" where only signatures that fail verification
// hang on the digest (a copied or forged one is never taken for a
// signature), else none.
std::string_view SignedWord(SignatureState state, std::string_view none);

// The state of a list of verified signatures.
SignatureState SignatureStateOf(const std::vector<core::trust::VerifiedSignature>& verified);

struct TagDetails {
  std::string Tag{};         // tag (or digest) as asked for
  std::string Digest{};      // what it resolved to
  std::string MediaType{};   // "index" or "manifest"
  int64_t PayloadBytes = 0;  // sum of a manifest's layer sizes; 0 for an index
  std::vector<std::string> Platforms{};
  std::string Name{};
  std::string Version{};
  std::string Type{};  // "image" for a container image without a package type
  std::string Description{};
  std::string License{};
  std::vector<std::string> Tags{};
  std::string Created{};
  SignatureState Signature = SignatureState::kNone;

  friend bool operator==(const TagDetails&, const TagDetails&) = default;
};

// The JSON object of the details: tag, digest, media_type, then
// payload_bytes, platforms, name, version, type, description, license,
// tags, created, each left out when empty (0), then signed (true, only for
// a valid signature; left out otherwise) and signature ("valid" or
// "invalid"; left out for none).
base::json::Value ToJSON(const TagDetails& d);

// Describes tag (a tag or a digest) of repositoryRef (registry/repository).
// The signatures are verified against the resolved digest
// (VerifySignatures). Failures to find images under an index or to list
// signatures are swallowed (a listing that fails shows none). Errors: "fetch <repositoryRef>:<tag>:
// ...", "parse index:
// ...", "parse manifest: ...", and the client's.
base::Result<TagDetails> Describe(const base::Context& ctx, std::string_view repositoryRef,
                                  std::string_view tag, const CredentialFunc& credential);

}  // namespace qob::ociclient
