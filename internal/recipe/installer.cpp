// The installer section: its validation and defaults.

#include <re2/re2.h>

#include <algorithm>

#include "core/base/quote.hpp"
#include "internal/recipe/recipe.hpp"

namespace qob::recipe {

namespace {

const RE2& InstallerProductRE() {
  static const RE2 kRE("^[A-Za-z0-9][A-Za-z0-9 ._+-]{0,63}$", RE2::Quiet);
  return kRE;
}

const RE2& InstallerIDRE() {
  static const RE2 kRE("^[A-Za-z0-9][A-Za-z0-9.-]{0,127}$", RE2::Quiet);
  return kRE;
}

const RE2& InstallerKeyRE() {
  static const RE2 kRE("^[0-9A-Fa-f]{16}$", RE2::Quiet);
  return kRE;
}

const RE2& InstallerOptionRE() {
  static const RE2 kRE("^[a-z][a-z0-9_]{0,63}$", RE2::Quiet);
  return kRE;
}

bool Contains(std::string_view text, std::string_view chars) {
  return text.find_first_of(chars) != std::string_view::npos;
}

}  // namespace

base::Error InstallerSpec::Validate() const {
  if (!RE2::FullMatch(Product, InstallerProductRE())) {
    return base::Errorf("installer.product {} must be 1-64 letters, digits, spaces or ._+-",
                        base::Quote(Product));
  }
  if (!RE2::FullMatch(ID, InstallerIDRE())) {
    return base::Errorf("installer.id {} must be letters, digits, '.' and '-'", base::Quote(ID));
  }
  if (!RE2::FullMatch(Key, InstallerKeyRE())) {
    return base::Errorf("installer.key {} is not a key fingerprint", base::Quote(Key));
  }
  if (Start.empty() || Contains(Start, "/\\ ")) {
    return base::Errorf("installer.start {} must be an entrypoint name", base::Quote(Start));
  }
  if (Package.empty() || Contains(Package, ":@ ") || std::ranges::count(Package, '/') < 2) {
    return base::Errorf("installer.package {} must be registry/namespace/name without a tag",
                        base::Quote(Package));
  }
  if (Contains(Channel, ":@/ ")) {
    return base::Errorf("installer.channel {} must be a tag", base::Quote(Channel));
  }
  for (const InstallerOption& option : Options) {
    if (!RE2::FullMatch(option.Key, InstallerOptionRE()) || option.Label.empty()) {
      return base::Errorf("installer.options: {} needs a key (a-z, 0-9, _) and a label",
                          base::Quote(option.Key));
    }
  }
  for (const platform::Platform& p : Platforms) {
    if (p.OS != "darwin" && p.OS != "windows") {
      return base::Errorf("installer.platforms: {} -- qob-installer exists for macOS and Windows",
                          p.String());
    }
  }
  return {};
}

std::string InstallerSpec::ChannelOrDefault() const {
  return Channel.empty() ? std::string("latest") : Channel;
}

const std::vector<platform::Platform>& InstallerSpec::PlatformsOrDefault() const {
  return Platforms.empty() ? DefaultInstallerPlatforms() : Platforms;
}

}  // namespace qob::recipe
