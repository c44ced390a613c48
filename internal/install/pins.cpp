/*
 * Stores the pins as one map in a JSON file and checks requested versions against it. Unpin and
 * PinPackage load the whole map with Pins, edit it in memory and hand it to writePins, so the
 * caller's lock has to span the read as well as the write or another writer's edit is lost.
 * checkPin and checkDeployPin only read, and return an empty error when the version may go ahead.
 * PinPackage also consults profiles and deployments, and may switch the active version before it
 * records the pin.
 */
#include "internal/install/pins.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "core/base/quote.hpp"
#include "core/base/strings.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/install/deploy.hpp"
#include "internal/install/profiles.hpp"
#include "internal/install/state_file.hpp"
#include "internal/store/receipt.hpp"

namespace qob::install {

namespace {

constexpr std::string_view kPinsFile = "pins.json";  // in the data home

std::string pinsPath(const std::string& home) { return home + "/" + std::string(kPinsFile); }

}  // namespace

base::Result<std::map<std::string, std::string>> Pins(const std::string& home) {
  std::map<std::string, std::string> pins;
  base::Result<std::string> data = base::fs::ReadFile(pinsPath(home));
  if (!data) {
    // A missing file just means nothing is pinned yet. Other read errors are returned: taken for
    // an empty map, they would let the checks pass, and the next write would discard the stored
    // pins.
    if (base::fs::IsNotExist(data.error())) return pins;
    return std::unexpected(data.error());
  }
  base::Result<base::json::Value> v = base::json::Parse(*data);
  if (!v) return std::unexpected(v.error());
  if (v->is_null()) return pins;
  if (!v->is_object()) return std::unexpected(base::json::TypeError(*v, "pinFile"));
  // An absent or null "pins" leaves the map empty; a value of the wrong shape, such as an array,
  // is an error.
  if (base::Error err = base::json::Field(*v, "pins", pins)) return std::unexpected(err);
  return pins;
}

base::Result<std::string> PinnedVersion(const std::string& home, const std::string& name) {
  base::Result<std::map<std::string, std::string>> pins = Pins(home);
  if (!pins) return std::unexpected(pins.error());
  auto it = pins->find(name);
  return it == pins->end() ? std::string() : it->second;
}

base::Result<std::vector<Pin>> ListPins(const std::string& home) {
  base::Result<std::map<std::string, std::string>> pins = Pins(home);
  if (!pins) return std::unexpected(pins.error());
  std::vector<Pin> out;
  for (const auto& [name, version] : *pins) out.push_back({name, version});
  return out;
}

base::Result<std::string> Unpin(const std::string& home, const std::string& name) {
  base::Result<std::map<std::string, std::string>> pins = Pins(home);
  if (!pins) return std::unexpected(pins.error());
  auto it = pins->find(name);
  if (it == pins->end()) {
    return std::unexpected(cliutil::NotFoundf("{} is not pinned", name));
  }
  // Copied out first, because the erase destroys the string that the iterator points at.
  std::string version = it->second;
  pins->erase(it);
  if (base::Error err = writePins(home, *pins)) return std::unexpected(err);
  return version;
}

base::Error checkPin(const std::string& home, const std::string& profile, const std::string& name,
                     const std::string& version) {
  // Returns before the file is read, so a damaged pins.json doesn't block work in another profile.
  if (!profile.empty() && profile != "default") return {};
  base::Result<std::string> pinned = PinnedVersion(home, name);
  if (!pinned) return pinned.error();
  // Without the empty test an unpinned package would be refused, as its empty pin differs from a
  // real version.
  if (!pinned->empty() && *pinned != version) {
    return cliutil::Codedf(cliutil::Kind::kConflict,
                           "{} is pinned at {} (run qob unpin {}, or qob pin {}@{})", name, *pinned,
                           name, name, version);
  }
  return {};
}

// Takes no profile, since the pin applies to a deployment whichever profile is in use: pinned at
// 1.0, a deploy of 1.0 passes and one of 2.0 is a conflict.
base::Error checkDeployPin(const std::string& home, const std::string& name,
                           const std::string& version) {
  base::Result<std::string> pinned = PinnedVersion(home, name);
  if (!pinned) return pinned.error();
  if (!pinned->empty() && *pinned != version) {
    return cliutil::Codedf(cliutil::Kind::kConflict,
                           "{} is pinned at {} (run qob unpin {} to deploy {})", name, *pinned,
                           name, version);
  }
  return {};
}

base::Error writePins(const std::string& home, const std::map<std::string, std::string>& pins) {
  // Made an object from the start, so that an empty map is written as "pins": {}.
  base::json::Value by_name = base::json::Value::object();
  for (const auto& [name, version] : pins) by_name[name] = version;  // std::map: sorted
  base::json::Value file = base::json::Value::object();
  file["pins"] = std::move(by_name);
  base::Result<base::fs::Root> root = internal::OpenHome(home);
  if (!root) return root.error();
  return internal::WriteStateFile(*root, kPinsFile, ".pins-*.json", file);
}

base::Result<std::string> PinPackage(const std::string& home, const std::string& name,
                                     const std::string& version) {
  base::Result<std::string> active = ActiveVersion(home, kDefaultProfile, name);
  if (!active) return std::unexpected(active.error());
  base::Result<std::vector<std::string>> deployed = deployedVersions(home, name);
  if (!deployed) return std::unexpected(deployed.error());

  std::string chosen = version;
  // The active version wins over deployments: with 1.0.0 active and 2.0.0 deployed, an empty
  // version gives 1.0.0. With nothing active, a lone 2.0.0 is taken, while 2.0.0 and 10.0.0
  // together are a usage error, as nothing favours either.
  if (chosen.empty()) {
    if (!active->empty()) {
      chosen = *active;
    } else if (deployed->size() == 1) {
      chosen = deployed->front();
    } else if (deployed->empty()) {
      return std::unexpected(cliutil::NotFoundf(
          "{} has no active version in the default profile and no deployment (use qob pin "
          "{}@<version>)",
          name, name));
    } else {
      return std::unexpected(
          cliutil::Codedf(cliutil::Kind::kUsage,
                          "{} is deployed at several versions ({}); use qob pin {}@<version>", name,
                          base::JoinComma(*deployed), name));
    }
  }

  const bool installed = static_cast<bool>(store::ReadReceipt(home, name, chosen));
  if (!installed) {
    // A version that is only deployed can't be pinned while another is active, or the pin and the
    // default profile would disagree.
    if (!active->empty()) {
      return std::unexpected(cliutil::NotFoundf(
          "{}@{} is not installed (the installed, active version is {})", name, chosen, *active));
    }
    // Reached only when nothing is active, so a deployed version can be pinned without any switch.
    if (std::find(deployed->begin(), deployed->end(), chosen) == deployed->end()) {
      return std::unexpected(
          cliutil::NotFoundf("{}@{} is neither installed nor deployed", name, chosen));
    }
  }

  // Loaded once for both writes below; the other packages' pins are carried through unchanged.
  base::Result<std::map<std::string, std::string>> pins = Pins(home);
  if (!pins) return std::unexpected(pins.error());
  if (installed && chosen != *active) {
    // The old pin would refuse the switch; it goes first.
    if (pins->erase(name) != 0) {
      if (base::Error err = writePins(home, *pins)) return std::unexpected(err);
    }
    // Runs before the new pin is recorded, so a failed switch never leaves a pin at a version that
    // did not become active.
    if (base::Error err = Use(home, name, chosen, kDefaultProfile)) return std::unexpected(err);
  }
  (*pins)[name] = chosen;
  if (base::Error err = writePins(home, *pins)) return std::unexpected(err);
  return chosen;
}

base::Error dropPinIfRemoved(const std::string& home, const std::string& name,
                             const std::vector<store::Receipt>& removed) {
  for (const store::Receipt& r : removed) {
    if (r.Version.empty()) continue;
    base::Result<std::string> pinned = PinnedVersion(home, name);
    if (!pinned) continue;
    // A match only makes the pin a candidate, since the version may still be deployed;
    // dropPinIfOrphaned decides. A package has one pin, so the first match ends the loop.
    if (*pinned == r.Version) return dropPinIfOrphaned(home, name);
  }
  return {};
}

}  // namespace qob::install
