#pragma once

// Package inputs of image builds: each entry of an image recipe's packages
// becomes a verified bundle for one platform, pulled (ref:, through the
// trust gate) or built from a package recipe (recipe:), an earlier build of
// the same version reused from the recipe's dist/ directory. The builder's
// operations (resolve, buildPackage) are in builder.hpp.

#include <string_view>

namespace qob::image {

// True for a version that names no fixed state of the sources: one ending
// in "-dirty", or exactly "dev". Such builds are never reused nor kept.
bool changeableVersion(std::string_view version);

}  // namespace qob::image
