#pragma once

// The bundle check of manifest.hpp for a caller that hashed the payload
// files itself as it wrote them (the pull), so that no file is read twice.

#include <map>
#include <string>

#include "core/base/error.hpp"
#include "core/base/hash.hpp"
#include "internal/manifest/manifest.hpp"

namespace qob::manifest {

// VerifyBundle taking the digests and sizes of known (payload paths to what
// their files were found to hold as they were written) instead of reading
// those files again; files not in known are read as VerifyBundle reads them.
base::Result<Manifest> VerifyBundle(const std::string& dir,
                                    const std::map<std::string, base::FileDigest>& known);

}  // namespace qob::manifest
