// The installer recipe: validation, names and JSON decoding.

#include "gui/installer/recipe.hpp"

#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "core/installerrecipe/rules.hpp"
#include "core/trust/keyid.hpp"

namespace qob::gui::installer {
namespace {

// The public key, when given, must be a minisign key whose id is key.
base::Error checkPublicKey(const std::string& public_key, const std::string& key) {
  // The key line is optional, so its absence is no error; Key alone then names the publisher.
  if (public_key.empty()) return {};
  base::Result<core::trust::PublicKey> pub = core::trust::ParseKeyText(public_key);
  // The order matters: pub may be dereferenced only after it is known to have parsed. An
  // unreadable key and a key with another id give the same message, naming the id the recipe asked
  // for.
  if (!pub || !core::trust::ID(*pub).Is(core::trust::KeyID(key))) {
    return base::Errorf("installer: public_key is not the key {}", key);
  }
  return {};
}

// Stops at the first field that fails, so o may be partly filled when an error comes back.
base::Error decodeOption(const base::json::Value& v, Option& o) {
  if (base::Error err = base::json::CheckRecord(v, "installer.Option")) return err;
  if (base::Error err = base::json::Field(v, "key", o.Key)) return err;
  if (base::Error err = base::json::Field(v, "label", o.Label)) return err;
  return base::json::Field(v, "default", o.Default);
}

}  // namespace

base::Error Recipe::Validate() const {
  namespace rules = core::installerrecipe;
  // Only these fields reach the shared rules. Publisher, Accent and an option's Default are not
  // among them and so are not judged here.
  rules::Fields fields{.Product = Product,
                       .ID = ID,
                       .Package = Package,
                       .Channel = Channel,
                       .Key = Key,
                       .Start = Start};
  for (const Option& o : Options) fields.Options.push_back({.Key = o.Key, .Label = o.Label});
  // Passed as stored: an empty list stays empty and does not become the default that
  // capabilities() would give.
  fields.Capabilities.assign(Capabilities.begin(), Capabilities.end());
  // The rules run first, so the form of Key is settled before it is compared with the public key's
  // id.
  if (base::Error err = rules::Validate(fields, rules::Wording::kPayload)) return err;
  return checkPublicKey(PublicKey, Key);
}

std::string Recipe::Name() const { return core::installerrecipe::Name(Package); }

// Package "acme/tool" with Channel "latest" gives "acme/tool:latest". Validate is what keeps a
// second tag or a digest out of Package.
std::string Recipe::Reference() const { return Package + ":" + Channel; }

std::vector<std::string> Recipe::capabilities() const {
  if (Capabilities.empty()) return {"desktop-app"};
  return Capabilities;
}

// Decodes without validating; Validate is a separate step. Fields are written as they are read, so
// after an error *out can hold a mix of old and new values.
base::Error DecodeRecipe(std::string_view text, Recipe* out) {
  base::Result<base::json::Value> v = base::json::Parse(text);
  if (!v) return v.error();
  namespace json = base::json;
  if (base::Error err = json::CheckRecord(*v, "installer.Recipe")) return err;
  // Only the first pair needs its type spelled out; the braced ones after it convert to that type.
  for (auto [key, field] : {std::pair{"product", &out->Product},
                            {"id", &out->ID},
                            {"package", &out->Package},
                            {"channel", &out->Channel},
                            {"key", &out->Key},
                            {"start", &out->Start},
                            {"publisher", &out->Publisher},
                            {"accent", &out->Accent},
                            {"public_key", &out->PublicKey}}) {
    if (base::Error err = json::Field(*v, key, *field)) return err;
  }
  if (base::Error err = json::Field(*v, "capabilities", out->Capabilities)) return err;
  return json::Field(*v, "options", [&](const base::json::Value& list) -> base::Error {
    // A later recipe's list replaces the earlier one's, as its other keys do.
    out->Options.clear();
    return json::Elements(list, [&](const base::json::Value& element) {
      Option o;
      base::Error err = decodeOption(element, o);
      // Added before the error is returned, so a failed decode can leave a partly filled last
      // option.
      out->Options.push_back(std::move(o));
      return err;
    });
  });
}

}  // namespace qob::gui::installer
