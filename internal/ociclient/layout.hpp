#pragma once

// Image layout push: an OCI image layout directory (as the image builder
// writes it: "oci-layout", "index.json" with one image index tagged through
// "org.opencontainers.image.ref.name", and "blobs/sha256/<hex>") pushed to
// a registry, either whole and tagged, or one untagged platform image at a
// time for a later release; and the small readers that tell what a
// directory holds.
//
// A layout is outside input: every digest it names must be "sha256:" and 64
// lower-case hex digits before it becomes a path under blobs/, no symbolic
// link inside the layout is followed (the directory itself may be one),
// manifests are read at most 4 MiB and verified, and blobs are verified
// against their descriptors while they are uploaded. Nothing is written to
// the layout. Progress lines "  uploading <kind> <digest> (<n> bytes)" and
// "  already present: <kind> <digest> (skip)" go to the context's progress
// function. Calls share nothing and may run on several threads at once.

#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "internal/oci/descriptor.hpp"
#include "internal/ociclient/client.hpp"
#include "internal/ociclient/push.hpp"

namespace qob::ociclient {

// The annotation that names an image of a layout.
inline constexpr std::string_view kAnnotationRefName = "org.opencontainers.image.ref.name";

// True when dir has an entry named "oci-layout", of any kind.
bool IsLayout(const std::string& dir);

// The tag of the one tagged image of the layout. Errors: reading
// index.json, "parse index.json: ...", "image layout <dir> names <n>
// images, want exactly one".
base::Result<std::string> LayoutTag(const std::string& dir);

// The platform images of the layout's one image index, in index order
// (entries without a platform are skipped). Errors: LayoutTag's reading
// and parsing ones, "image layout <dir> does not name exactly one image
// index", the digest check's, reading the blob, "parse image index
// <digest>: ...".
base::Result<std::vector<Variant>> LayoutPlatforms(const std::string& dir);

// Pushes the image tagged tag in the layout, with everything it reaches,
// and tags it with ref's tag ("latest" when ref names none). Returns the
// root's descriptor. Errors: "open image layout <dir>: ...", "image layout
// <dir> has no image tagged %q" (the tag or a blob is missing),
// NewTagTarget's for a ref that names a digest (before any upload), the
// client's and the registry's.
base::Result<oci::Descriptor> PushLayout(const base::Context& ctx, std::string_view ref,
                                         const std::string& dir, std::string_view tag,
                                         const CredentialFunc& credential);

// Pushes every platform image of the layout to repositoryRef (a tag in it
// plays no part), untagged; the layout's image index is not pushed.
// Errors: LayoutPlatforms', "open image layout <dir>: ...", "push
// <platform> image: ...", the client's.
base::Result<std::vector<Variant>> PushLayoutVariants(const base::Context& ctx,
                                                      std::string_view repositoryRef,
                                                      const std::string& dir,
                                                      const CredentialFunc& credential);

}  // namespace qob::ociclient
