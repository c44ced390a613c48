#pragma once

// A package name belongs to the repository it was installed or deployed
// from. Key pins are kept per repository, so a package of the same name
// from another repository (which anyone may push to, signed with a key of
// its own) must not take over the name's links, active version or
// deployed files unless the user says so with --force.
//
// Callers hold the store lock.

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace qob::install {

// Where a package name is installed or deployed from.
struct Origin {
  std::string How;         // "installed" or "deployed"
  std::string Repository;  // "registry/repository", the known keys' repository key
};

// The first origin of name that is another repository than ref's:
// installed versions first, then deployments; none when every one (that
// records a reference) is ref's.
base::Result<std::optional<Origin>> OtherOrigin(const std::string& home, const std::string& name,
                                                const std::string& ref);

// Refuses, with exit code 4, to install or deploy (verb) name from ref
// when a version of name is installed, or deployed anywhere, from another
// repository. Receipts that record no reference count for none.
base::Error CheckOrigin(const std::string& home, const std::string& name, const std::string& ref,
                        std::string_view verb);

}  // namespace qob::install
