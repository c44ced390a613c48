// The installer section: its validation and defaults.

#include "core/installerrecipe/rules.hpp"
#include "internal/recipe/recipe.hpp"

namespace qob::recipe {

// Returns the first error found: the shared rules, then the accent, then the platforms. Platforms
// is read directly and not through PlatformsOrDefault, so an empty list passes.
base::Error InstallerSpec::Validate() const {
  namespace rules = core::installerrecipe;
  // The rules of the installer itself, for the recipe.json the build writes.
  const std::string channel = ChannelOrDefault();
  rules::Fields fields{.Product = Product,
                       .ID = ID,
                       .Package = Package,
                       .Channel = channel,
                       .Key = Key,
                       .Start = Start};
  for (const InstallerOption& o : Options)
    fields.Options.push_back({.Key = o.Key, .Label = o.Label});
  fields.Capabilities.assign(Capabilities.begin(), Capabilities.end());
  if (base::Error err = rules::Validate(fields, rules::Wording::kSection)) return err;
  // The accent is optional, so it is checked only when set.
  if (!Accent.empty()) {
    if (base::Error err = rules::CheckAccent(Accent, rules::Wording::kSection)) return err;
  }
  for (const platform::Platform& p : Platforms) {
    if (p.OS != "darwin" && p.OS != "windows") {
      return base::Errorf("installer.platforms: {} -- qob-installer exists for macOS and Windows",
                          p.String());
    }
  }
  return {};
}

// The default is applied on reading; Channel itself stays empty.
std::string InstallerSpec::ChannelOrDefault() const {
  return Channel.empty() ? std::string("latest") : Channel;
}

// Returns a reference, so a list set on the spec must not be used after the spec is gone.
const std::vector<platform::Platform>& InstallerSpec::PlatformsOrDefault() const {
  return Platforms.empty() ? DefaultInstallerPlatforms() : Platforms;
}

}  // namespace qob::recipe
