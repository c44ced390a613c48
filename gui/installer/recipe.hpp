#pragma once

// The installer recipe: what the packed product installer says about the one
// product it installs (recipe.json of the payload), and its validation.
//
// Plain values and pure functions; the patterns are compiled once and only
// read afterwards, so every function may be called from any thread.

#include <string>
#include <vector>

#include "core/base/error.hpp"

namespace qob::gui::installer {

// One product-specific choice offered at install time.
struct Option {
  std::string Key{};
  std::string Label{};
  bool Default = false;

  friend bool operator==(const Option&, const Option&) = default;
};

struct Recipe {
  std::string Product{};  // display name; also the product root's folder name
  std::string ID{};
  std::string Package{};  // [registry/]repository, without tag or digest
  std::string Channel{};  // the tag installed and followed for updates
  std::string Key{};      // the publisher key's id, 16 hex digits
  std::vector<std::string> Capabilities{};
  std::string Start{};  // the entry point that starting the product runs
  std::string Publisher{};
  std::string Accent{};
  std::vector<Option> Options{};
  // The publisher's minisign public key line (base64); empty in payloads of
  // older builds. When set, its key id is Key and the engine trusts exactly
  // this key.
  std::string PublicKey{};

  // The first rule the recipe breaks, or none.
  base::Error Validate() const;
  // The repository path of Package without its registry address.
  std::string Name() const;
  // Package, ":" and Channel: what the engine installs.
  std::string Reference() const;
  // Capabilities, or the one capability "desktop-app" when there are none.
  std::vector<std::string> capabilities() const;

  friend bool operator==(const Recipe&, const Recipe&) = default;
};

// Decodes a JSON text over *out: keys matched ignoring case, unknown keys
// ignored, keys that are absent leave their field as it is. A malformed
// text or a value of the wrong type is the decoder's error.
base::Error DecodeRecipe(std::string_view text, Recipe* out);

}  // namespace qob::gui::installer
