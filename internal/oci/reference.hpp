#pragma once

// The registry client's names for the one reference reader
// (core/reference/reference.hpp).

#include "core/reference/reference.hpp"

namespace qob::oci {

using core::reference::ErrInvalidDigest;
using core::reference::ErrInvalidReference;
using core::reference::kDefaultTag;
using core::reference::ParseReference;
using core::reference::Reference;
using core::reference::RepositoryOf;
using core::reference::ValidateRegistry;
using core::reference::ValidateRepository;
using core::reference::ValidateTag;
using core::reference::ValidateTagOrDigest;

}  // namespace qob::oci
