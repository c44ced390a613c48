#pragma once

// A package name belongs to the repository it was installed or deployed
// from. Key pins are kept per repository, so a package of the same name
// from another repository (which anyone may push to, signed with a key of
// its own) must not take over the name's links, active version or
// deployed files unless the user says so with --force.
//
// Callers hold the store lock.

#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace qob::install {

// Refuses, with exit code 4, to install or deploy (verb) name from ref
// when a version of name is installed, or deployed anywhere, from another
// repository. Receipts that record no reference count for none.
base::Error CheckOrigin(const std::string& home, const std::string& name, const std::string& ref,
                        std::string_view verb);

}  // namespace qob::install
