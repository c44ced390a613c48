// The installer recipe's rules, entry caps, bounded quoting and accent.

#include "core/installerrecipe/rules.hpp"

#include <fmt/ranges.h>
#include <re2/re2.h>

#include <algorithm>
#include <cmath>

#include "core/base/quote.hpp"
#include "core/reference/reference.hpp"
#include "core/trust/capabilities.hpp"

namespace qob::core::installerrecipe {
namespace {

// Compiled once on first use and then shared, as are the patterns below. One leading letter or
// digit plus up to 63 more characters gives the 1 to 64 that the error message states.
const RE2& productPattern() {
  static const RE2 kRE("^[A-Za-z0-9][A-Za-z0-9 ._+-]{0,63}$");
  return kRE;
}
const RE2& idPattern() {
  // At most 128 characters, the first a letter or digit, so an id cannot begin with a dot or a
  // dash.
  static const RE2 kRE("^[A-Za-z0-9][A-Za-z0-9.-]{0,127}$");
  return kRE;
}
// A minisign key id: exactly 16 hex digits (what "trust policy allow" takes).
const RE2& keyPattern() {
  static const RE2 kRE("^[0-9A-Fa-f]{16}$");
  return kRE;
}
const RE2& namePattern() {
  // Needs at least two elements in lower case. It is matched against the result of Name, so a
  // registry host is already gone: "acme/tool" passes and "tool" alone does not.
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

// "installer: product" or "installer.product".
std::string field(Wording wording, std::string_view name) {
  return std::string(wording == Wording::kPayload ? "installer: " : "installer.") +
         std::string(name);
}

// Whether package is a repository without a tag or digest, as the one
// reference reader reads it: a first element that is a host name or
// address with an optional port (one beginning with "-", which the child
// qob would take for an option, is none) and a repository path. A package
// without a registry address ("acme/tool") passes too: the product root's
// default source names the registry.
bool repositoryWithoutTag(std::string_view package) {
  base::Result<reference::Reference> ref = reference::ParseReferenceOptionalRegistry(package);
  // Comparing with the rewritten text refuses a package the reader accepts but would spell
  // differently.
  return ref && ref->reference.empty() && ref->String() == package;
}

// Accepts a bare name only: separators of either kind, blanks, "." and ".." are refused, so the
// value cannot act as a path.
bool entrypointName(std::string_view start) {
  return !start.empty() && !contains(start, "/\\ ") && start != "." && start != "..";
}

// The page's backgrounds in light and dark mode (app.css: --bg, --panel).
const std::vector<std::pair<std::string_view, Colour>>& backgrounds() {
  // Dereferencing is fine because the literals are well-formed colours. CheckAccent's message
  // repeats these four values, so a change here has to be made there too.
  static const std::vector<std::pair<std::string_view, Colour>> kBackgrounds = {
      {"#f5f6f8", *ParseColour("#f5f6f8")},
      {"#ffffff", *ParseColour("#ffffff")},
      {"#16191f", *ParseColour("#16191f")},
      {"#1e2229", *ParseColour("#1e2229")},
  };
  return kBackgrounds;
}

// Turns an sRGB component from 0 to 255 into linear light from 0 to 1, with the standard's
// straight segment for very dark values. For 255 this gives 1, for 0 it gives 0.
double channel(double c) {
  c /= 255;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// The weights add up to 1, so black has luminance 0 and white 1.
double luminance(const Colour& c) {
  return 0.2126 * channel(c.R) + 0.7152 * channel(c.G) + 0.0722 * channel(c.B);
}

}  // namespace

// Returns the first broken rule in a fixed order, so one error is reported at a time. The wording
// changes how a field is named, not what is accepted. The accent is not looked at here;
// CheckAccent does that.
base::Error Validate(const Fields& f, Wording wording) {
  if (!IsProductName(f.Product)) {
    return base::Errorf("{} {} must be 1-64 letters, digits, spaces or ._+-",
                        field(wording, "product"), QuoteCut(f.Product));
  }
  if (!RE2::FullMatch(f.ID, idPattern())) {
    return base::Errorf("{} {} must be letters, digits, '.' and '-'", field(wording, "id"),
                        QuoteCut(f.ID));
  }
  if (!RE2::FullMatch(f.Key, keyPattern())) {
    return base::Errorf("{} {} is not a key fingerprint", field(wording, "key"), QuoteCut(f.Key));
  }
  if (!entrypointName(f.Start)) {
    return base::Errorf("{} {} must be an entrypoint name", field(wording, "start"),
                        QuoteCut(f.Start));
  }
  // ValidateTag returns an error, which counts as true when set, so this branch is the failing
  // case.
  if (reference::ValidateTag(f.Channel)) {
    return base::Errorf("{} {} must be a tag", field(wording, "channel"), QuoteCut(f.Channel));
  }
  // Two conditions on one value: the whole must be a repository without a tag, and what remains
  // after the registry must have at least two elements.
  if (!repositoryWithoutTag(f.Package) || !RE2::FullMatch(Name(f.Package), namePattern())) {
    return base::Errorf("{} {} must be registry/namespace/name without a tag",
                        field(wording, "package"), QuoteCut(f.Package));
  }
  for (const Option& o : f.Options) {
    if (!RE2::FullMatch(o.Key, optionKey()) || o.Label.empty()) {
      return base::Errorf("{} {} needs a key (a-z, 0-9, _) and a label",
                          wording == Wording::kPayload ? "installer: option" : "installer.options:",
                          QuoteCut(o.Key));
    }
  }
  for (std::string_view capability : f.Capabilities) {
    if (!trust::IsCapability(capability)) {
      // Sorted in a copy, so the message lists the names alphabetically whatever the order of the
      // table.
      std::vector<std::string_view> known(trust::kCapabilities.begin(), trust::kCapabilities.end());
      std::ranges::sort(known);
      return base::Errorf(
          "{} {} is not one qob setup performs ({})",
          wording == Wording::kPayload ? "installer: capability" : "installer.capabilities:",
          QuoteCut(capability), fmt::join(known, ", "));
    }
  }
  return {};
}

bool IsProductName(std::string_view product) { return RE2::FullMatch(product, productPattern()); }

// "localhost:5000/acme/tool" becomes "acme/tool", while "acme/tool" stays whole because "acme"
// does not look like a host. Text without a slash is returned unchanged, even if it contains a
// dot.
std::string Name(std::string_view package) {
  const size_t slash = package.find('/');
  if (slash == std::string_view::npos) return std::string(package);
  const std::string_view first = package.substr(0, slash);
  // As in a reference: a first element with "." or ":", or "localhost", is a registry host.
  if (contains(first, ".:") || first == "localhost") return std::string(package.substr(slash + 1));
  return std::string(package);
}

// Keeps an overlong value from flooding an error message. The limit counts the bytes of the raw
// value; quoting may make the text longer.
std::string QuoteCut(std::string_view value) {
  if (value.size() <= kMaxQuoted) return base::Quote(value);
  // Reading value[cut] is in range because the value is longer than the limit. If the limit falls
  // on the second byte of a two-byte character, the cut moves back by one and drops that character
  // whole.
  size_t cut = kMaxQuoted;
  // Not inside a UTF-8 sequence: back to the byte that starts one.
  while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}... ({} bytes)", base::Quote(value.substr(0, cut)), value.size());
}

base::Error CheckEntrySize(std::string_view name, uint64_t size) {
  uint64_t cap = 0;
  if (name == "recipe.json") cap = kMaxRecipeBytes;
  if (name == "license.txt") cap = kMaxLicenseBytes;
  if (name == "icon.png") cap = kMaxIconBytes;
  // Zero means the entry has no cap here, so other names pass at any size. A size equal to the cap
  // is still allowed.
  if (cap == 0 || size <= cap) return {};
  return base::Errorf("{} is {} bytes, more than the {} bytes allowed", name, size, cap);
}

std::optional<Colour> ParseColour(std::string_view text) {
  // The lengths include the "#": 4 for #rgb and 7 for #rrggbb.
  if (!text.starts_with('#') || (text.size() != 4 && text.size() != 7)) return std::nullopt;
  const std::string_view hex = text.substr(1);
  if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
    return std::nullopt;
  }
  // Relies on the check above that only hex digits are left. Setting bit 0x20 makes a letter lower
  // case, so "F" becomes "f" and gives 15.
  auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  const bool short_form = hex.size() == 3;
  auto component = [&](int i) {
    // The short form doubles each digit, which equals multiplying by 17: "a" is 10 and becomes
    // 170, the same as "aa".
    return short_form ? digit(hex[i]) * 17.0 : digit(hex[2 * i]) * 16.0 + digit(hex[2 * i + 1]);
  };
  return Colour{.R = component(0), .G = component(1), .B = component(2)};
}

// The order of the two colours does not matter. The result runs from 1 for equal luminance to 21
// for black and white, which is 1.05 / 0.05.
double Contrast(const Colour& a, const Colour& b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

base::Error CheckAccent(std::string_view accent, Wording wording) {
  const std::optional<Colour> c = ParseColour(accent);
  if (!c) {
    return base::Errorf("{} {} must be a colour #rgb or #rrggbb", field(wording, "accent"),
                        QuoteCut(accent));
  }
  // The accent has to stand out in light and dark mode alike, so white fails against the light
  // backgrounds and black against the dark ones. The first background that fails is the one
  // reported.
  for (const auto& [name, background] : backgrounds()) {
    const double ratio = Contrast(*c, background);
    if (ratio < 3.0) {
      // The ratio is cut, not rounded: 2.996 would otherwise be printed as 3.00 and seem to meet
      // the limit.
      return base::Errorf(
          "{} {} has a contrast of {:.2f}:1 with the setup page's background {}; it needs 3:1 "
          "with {} (a colour of medium lightness, such as {})",
          field(wording, "accent"), QuoteCut(accent), std::floor(ratio * 100) / 100, name,
          "#f5f6f8, #ffffff, #16191f and #1e2229", kDefaultAccent);
    }
  }
  return {};
}

// Picks the text colour that contrasts more with the accent, so a white accent gets black text. A
// tie gives white, and so does an accent that cannot be parsed.
std::string OnAccent(std::string_view accent) {
  const std::optional<Colour> c = ParseColour(accent);
  if (!c) return "#ffffff";
  const Colour black{}, white{.R = 255, .G = 255, .B = 255};
  return Contrast(*c, black) > Contrast(*c, white) ? "#000000" : "#ffffff";
}

}  // namespace qob::core::installerrecipe
