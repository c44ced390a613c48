/*
 * Settles which version a package is pinned at, brings the default profile to it where needed, and
 * records it in the pin map. PinPackage reads the active and deployed versions, picks one, checks
 * that it exists, and only then starts to write. dropPinIfRemoved covers the end of a pin's life:
 * after a removal it passes the package on to dropPinIfOrphaned when the pinned version is among
 * those removed.
 */
#include <algorithm>

#include "core/base/quote.hpp"
#include "core/base/strings.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/install/deploy.hpp"
#include "internal/install/pins.hpp"
#include "internal/install/profiles.hpp"
#include "internal/store/receipt.hpp"

namespace qob::install {

base::Result<std::string> PinPackage(const std::string& home, const std::string& name,
                                     const std::string& version) {
  base::Result<std::string> active = ActiveVersion(home, kDefaultProfile, name);
  if (!active) return std::unexpected(active.error());
  base::Result<std::vector<std::string>> deployed = deployedVersions(home, name);
  if (!deployed) return std::unexpected(deployed.error());

  std::string chosen = version;
  if (chosen.empty()) {
    if (!active->empty()) {
      chosen = *active;
    } else if (deployed->size() == 1) {
      chosen = deployed->front();
    } else if (deployed->empty()) {
      return std::unexpected(cliutil::Codedf(
          cliutil::ExitNotFound,
          "{} has no active version in the default profile and no deployment (use qob pin "
          "{}@<version>)",
          name, name));
    } else {
      return std::unexpected(cliutil::Codedf(
          cliutil::ExitUsage, "{} is deployed at several versions ({}); use qob pin {}@<version>",
          name, base::JoinComma(*deployed), name));
    }
  }

  // A receipt that can't be read counts as not installed; the error itself is not returned, and
  // the deployed versions may still satisfy the request.
  const bool installed = static_cast<bool>(store::ReadReceipt(home, name, chosen));
  if (!installed) {
    if (!active->empty()) {
      return std::unexpected(cliutil::Codedf(
          cliutil::ExitNotFound, "{}@{} is not installed (the installed, active version is {})",
          name, chosen, *active));
    }
    if (std::find(deployed->begin(), deployed->end(), chosen) == deployed->end()) {
      return std::unexpected(cliutil::Codedf(
          cliutil::ExitNotFound, "{}@{} is neither installed nor deployed", name, chosen));
    }
  }

  base::Result<std::map<std::string, std::string>> pins = Pins(home);
  if (!pins) return std::unexpected(pins.error());
  // With nothing active, *active is empty and so differs from chosen, which means an installed
  // version is made active here too.
  if (installed && chosen != *active) {
    // The old pin would refuse the switch; it goes first.
    if (pins->erase(name) != 0) {
      if (base::Error err = writePins(home, *pins)) return std::unexpected(err);
    }
    if (base::Error err = Use(home, name, chosen, kDefaultProfile)) return std::unexpected(err);
  }
  (*pins)[name] = chosen;
  if (base::Error err = writePins(home, *pins)) return std::unexpected(err);
  return chosen;
}

base::Error dropPinIfRemoved(const std::string& home, const std::string& name,
                             const std::vector<store::Receipt>& removed) {
  for (const store::Receipt& r : removed) {
    // PinnedVersion gives an empty string for an unpinned package, so a receipt with an empty
    // version would seem to match it.
    if (r.Version.empty()) continue;
    base::Result<std::string> pinned = PinnedVersion(home, name);
    if (!pinned) continue;
    if (*pinned == r.Version) return dropPinIfOrphaned(home, name);
  }
  return {};
}

}  // namespace qob::install
