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

// Whether package names a repository without a tag or digest: no "@" and
// no blank anywhere, at least two "/", and a colon only between the
// registry host and its port ("127.0.0.1:5000/acme/tool"). The host may not
// begin with "-", where the child qob would take it for an option.
bool PackageWithoutTag(std::string_view package) {
  if (package.empty() || Contains(package, "@ ") || std::ranges::count(package, '/') < 2) {
    return false;
  }
  const std::string_view registry = package.substr(0, package.find('/'));
  if (registry.starts_with('-') || Contains(package.substr(registry.size()), ":")) return false;
  const size_t colon = registry.find(':');
  if (colon == std::string_view::npos) return true;
  const std::string_view port = registry.substr(colon + 1);
  return colon > 0 && !port.empty() && port.size() <= 5 &&
         port.find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether start names an entry point: not empty, no path separator or
// blank, and not "." or "..".
bool EntrypointName(std::string_view start) {
  return !start.empty() && !Contains(start, "/\\ ") && start != "." && start != "..";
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
  if (!EntrypointName(Start)) {
    return base::Errorf("installer.start {} must be an entrypoint name", base::Quote(Start));
  }
  if (!PackageWithoutTag(Package)) {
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
