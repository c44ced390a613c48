#pragma once

// Pins hold a package at one version: while it is pinned, the default
// profile may not be switched to another version (by Install or Use) and
// the package may not be deployed at another version; other profiles are
// not held. The pins live in <home>/pins.json, {"pins": {name: version}},
// names sorted. A pin is made by PinPackage, removed by Unpin, moved by
// PinPackage, and dropped once its version is neither installed nor
// deployed (dropPinIfRemoved, dropPinIfOrphaned).
//
// Writers run under the caller's store lock; the file is replaced by one
// rename.

#include <map>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "internal/store/receipt.hpp"

namespace qob::install {

// One row of a listing.
struct Pin {
  std::string Name{};
  std::string Version{};
  friend bool operator==(const Pin&, const Pin&) = default;
};

// Name to pinned version; empty when pins.json is missing or holds no pins.
base::Result<std::map<std::string, std::string>> Pins(const std::string& home);

// The pinned version of name; empty when it is not pinned.
base::Result<std::string> PinnedVersion(const std::string& home, const std::string& name);

// The pins sorted by name.
base::Result<std::vector<Pin>> ListPins(const std::string& home);

// Removes name's pin and returns the version it held; exit code 3
// "%s is not pinned".
base::Result<std::string> Unpin(const std::string& home, const std::string& name);

// Pins name at version, or, with an empty version, at the version active
// in the default profile, else at its only deployed version. An installed
// version that is not active is first made active in the default profile
// (Use). Returns the version pinned.
base::Result<std::string> PinPackage(const std::string& home, const std::string& name,
                                     const std::string& version);

// Checks inside the package.

// For the default profile (or the empty name): exit code 4 when name is
// pinned at another version than version.
base::Error checkPin(const std::string& home, const std::string& profile, const std::string& name,
                     const std::string& version);

// The same test for deployments, with the deploy message.
base::Error checkDeployPin(const std::string& home, const std::string& name,
                           const std::string& version);

// Writes pins.json.
base::Error writePins(const std::string& home, const std::map<std::string, std::string>& pins);

// After a removal: drops name's pin when it pinned one of the removed
// versions and that version is now neither installed nor deployed.
base::Error dropPinIfRemoved(const std::string& home, const std::string& name,
                             const std::vector<store::Receipt>& removed);

}  // namespace qob::install
