#pragma once

// Copy, move and delete of whole artifacts in registries, without a local
// staging directory. Copy brings one tagged artifact (a manifest, or an
// index with everything below it) together with every referrer that hangs
// on it, directly or through other referrers (signatures, attestations),
// to another repository of the same or another registry, and tags it there
// last. The walk of the referrers is bounded (each listing as ListReferrers
// bounds it, at most 1024 referrers in all, nested at most 8 deep) and a
// manifest is held in memory only while its graph is copied: a copy that fails part-way leaves the
// destination's tag as it was (content copied before the failure stays). Each registry gets its own
// client, so credentials go only to the registry they are asked for. Move
// is a copy followed by the deletion of the source manifest, except within
// one repository, where deleting by digest would take the new tag along.
//
// Calls share nothing and may run on several threads at once.

#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "internal/oci/descriptor.hpp"
#include "internal/ociclient/client.hpp"

namespace qob::ociclient {

// Copies srcRef ("latest" when it names no tag or digest) with its
// referrers to dstRef, tagged with dstRef's tag, else with the source's
// reference. Returns the root's descriptor as the source reported it.
// Errors: "source %q: ...", "destination %q: ...", "copy <src> to <dst>:
// ...".
base::Result<oci::Descriptor> Copy(const base::Context& ctx, std::string_view srcRef,
                                   std::string_view dstRef, const CredentialFunc& credential);

struct MoveResult {
  oci::Descriptor Descriptor{};  // of the copied root
  bool SourceDeleted = false;
  // The tags of the source repository that went with its manifest, sorted:
  // every tag that pointed at it and the fallback referrers tag of its
  // digest; empty when nothing was deleted.
  std::vector<std::string> RemovedTags{};
};

// Move's outcome: the result is filled once the copy succeeded, also when
// the deletion of the source then failed.
struct MoveOutcome {
  MoveResult Result{};
  base::Error Err{};
};

// Copies, then deletes the source manifest unless both references name the
// same repository: by digest, so every tag of the source repository that
// points at it goes too, and so does the fallback referrers tag of its
// digest, which would name referrers of a manifest that is gone; the tags
// are found before the deletion and reported. Errors: Copy's, "copied to
// <dst> but could not determine whether to delete source <src>: ...",
// "copied to <dst> but failed to delete source <src>: ...".
MoveOutcome Move(const base::Context& ctx, std::string_view srcRef, std::string_view dstRef,
                 const CredentialFunc& credential);

// Deletes the manifest ref resolves to, by digest: every tag of the
// repository that points at it goes too; its referrers stay. Errors:
// "resolve <ref>: ...", "delete <ref>: ...", and the client's.
base::Error Delete(const base::Context& ctx, std::string_view ref,
                   const CredentialFunc& credential);

}  // namespace qob::ociclient
