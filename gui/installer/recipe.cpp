// The installer recipe: validation, names and JSON decoding.

#include "gui/installer/recipe.hpp"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "core/base/quote.hpp"
#include "core/trust/keyid.hpp"

namespace qob::gui::installer {
namespace {

const RE2& productPattern() {
  static const RE2 kRE("^[A-Za-z0-9][A-Za-z0-9 ._+-]{0,63}$");
  return kRE;
}
const RE2& idPattern() {
  static const RE2 kRE("^[A-Za-z0-9][A-Za-z0-9.-]{0,127}$");
  return kRE;
}
// A minisign key id: exactly 16 hex digits (what "trust policy allow" takes).
const RE2& keyPattern() {
  static const RE2 kRE("^[0-9A-Fa-f]{16}$");
  return kRE;
}
const RE2& namePattern() {
  static const RE2 kRE("^[a-z0-9][a-z0-9._-]*(/[a-z0-9][a-z0-9._-]*)+$");
  return kRE;
}
const RE2& optionKey() {
  static const RE2 kRE("^[a-z][a-z0-9_]{0,63}$");
  return kRE;
}

bool contains(std::string_view text, std::string_view chars) {
  return text.find_first_of(chars) != std::string_view::npos;
}

// Whether package is a repository without a tag or digest: no "@", and a
// colon only between the registry host and its port in the first path
// element ("127.0.0.1:5000/acme/tool"). A host that begins with "-" is
// refused, since the child qob would take it for an option.
bool withoutTag(std::string_view package) {
  if (contains(package, "@")) return false;
  const std::string_view first = package.substr(0, package.find('/'));
  if (first.starts_with('-') || contains(package.substr(first.size()), ":")) return false;
  const size_t colon = first.find(':');
  if (colon == std::string_view::npos) return true;
  const std::string_view port = first.substr(colon + 1);
  return colon > 0 && !port.empty() && port.size() <= 5 &&
         port.find_first_not_of("0123456789") == std::string_view::npos;
}

// The public key, when given, must be a minisign key whose id is key.
base::Error checkPublicKey(const std::string& public_key, const std::string& key) {
  if (public_key.empty()) return {};
  base::Result<core::trust::PublicKey> pub = core::trust::ParseKeyText(public_key);
  if (!pub || !core::trust::ID(*pub).Is(core::trust::KeyID(key))) {
    return base::Errorf("installer: public_key is not the key {}", key);
  }
  return {};
}

base::Error decodeOption(const base::json::Value& v, Option& o) {
  if (base::Error err = base::json::CheckRecord(v, "installer.Option")) return err;
  if (base::Error err = base::json::Field(v, "key", o.Key)) return err;
  if (base::Error err = base::json::Field(v, "label", o.Label)) return err;
  return base::json::Field(v, "default", o.Default);
}

}  // namespace

base::Error Recipe::Validate() const {
  if (!RE2::FullMatch(Product, productPattern())) {
    return base::Errorf("installer: product {} must be 1-64 letters, digits, spaces or ._+-",
                        base::Quote(Product));
  }
  if (!RE2::FullMatch(ID, idPattern())) {
    return base::Errorf("installer: id {} must be letters, digits, '.' and '-'", base::Quote(ID));
  }
  if (!RE2::FullMatch(Key, keyPattern())) {
    return base::Errorf("installer: key {} is not a key fingerprint", base::Quote(Key));
  }
  if (Start.empty() || contains(Start, "/\\ ") || Start == "." || Start == "..") {
    return base::Errorf("installer: start {} must be an entrypoint name", base::Quote(Start));
  }
  if (Channel.empty() || contains(Channel, ":@/ ")) {
    return base::Errorf("installer: channel {} must be a tag", base::Quote(Channel));
  }
  if (!RE2::FullMatch(Name(), namePattern()) || !withoutTag(Package)) {
    return base::Errorf("installer: package {} must be registry/namespace/name without a tag",
                        base::Quote(Package));
  }
  for (const Option& option : Options) {
    if (!RE2::FullMatch(option.Key, optionKey()) || option.Label.empty()) {
      return base::Errorf("installer: option {} needs a key (a-z, 0-9, _) and a label",
                          base::Quote(option.Key));
    }
  }
  return checkPublicKey(PublicKey, Key);
}

std::string Recipe::Name() const {
  size_t slash = Package.find('/');
  if (slash == std::string::npos) return Package;
  std::string_view first = std::string_view(Package).substr(0, slash);
  // As in a reference: a first element with "." or ":", or "localhost", is a registry host.
  if (contains(first, ".:") || first == "localhost") return Package.substr(slash + 1);
  return Package;
}

std::string Recipe::Reference() const { return Package + ":" + Channel; }

std::vector<std::string> Recipe::capabilities() const {
  if (Capabilities.empty()) return {"desktop-app"};
  return Capabilities;
}

base::Error DecodeRecipe(std::string_view text, Recipe* out) {
  base::Result<base::json::Value> v = base::json::Parse(text);
  if (!v) return v.error();
  namespace json = base::json;
  if (base::Error err = json::CheckRecord(*v, "installer.Recipe")) return err;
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
      out->Options.push_back(std::move(o));
      return err;
    });
  });
}

}  // namespace qob::gui::installer
