#pragma once

// The rules of an installer recipe, shared by `qob installer build`, which
// writes recipe.json into a payload, and by qob-installer, which reads it:
// what the one accepts is exactly what the other accepts. Also the caps on
// the payload entries that every start of the installer reads, the bounded
// quoting of payload text in messages, and the accent colour's contrast.
//
// Plain values and pure functions; the patterns are compiled once and only
// read afterwards, so every function may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"

namespace qob::core::installerrecipe {

// The largest entries of a payload that the installer reads at start. A
// recipe is a few hundred bytes, a license a few pages, an icon a few
// hundred KiB; anything larger is refused before it is inflated, by the
// build and by the installer alike.
inline constexpr uint64_t kMaxRecipeBytes = 64 * 1024;
inline constexpr uint64_t kMaxLicenseBytes = 1024 * 1024;
inline constexpr uint64_t kMaxIconBytes = 2 * 1024 * 1024;

// The most bytes of a value from a recipe that a message quotes.
// Every value the rules accept is shorter.
inline constexpr size_t kMaxQuoted = 256;

// How the messages name a field: the payload's "installer: product ..."
// or the build recipe section's "installer.product ...".
enum class Wording { kPayload, kSection };

struct Option {
  std::string_view Key;
  std::string_view Label;
};

// The fields of a recipe that the rules judge, as recipe.json holds them
// (the channel after its default).
struct Fields {
  std::string_view Product;
  std::string_view ID;
  std::string_view Package;
  std::string_view Channel;
  std::string_view Key;
  std::string_view Start;
  std::vector<Option> Options;
  std::vector<std::string_view> Capabilities;
};

// The first rule that fields break, in this order: product, id, key, start,
// channel (a tag as the reference reader takes it), package (a repository,
// its registry optional, without tag or digest), each option, each
// capability (one that qob setup performs). Nothing else is judged.
base::Error Validate(const Fields& fields, Wording wording);

// The environment variable by which the installer tells its private qob
// the product it works for (qob setup names the product's desktop entries
// after it).
inline constexpr std::string_view kProductVariable = "QOB_PRODUCT";

// Whether product is a product name: 1 to 64 letters, digits, spaces and
// "._+-", the first a letter or digit (so never a path element of its own
// beyond the one folder, and never holding parentheses).
bool IsProductName(std::string_view product);

// The repository path of package without its registry address (a first
// element with "." or ":", or "localhost").
std::string Name(std::string_view package);

// value in double quotes with escapes (base::Quote) when it is at most
// kMaxQuoted bytes long; else its first kMaxQuoted bytes (cut at a
// character boundary), quoted, then "..." and its length.
std::string QuoteCut(std::string_view value);

// Refuses an entry of the payload (recipe.json, license.txt, icon.png)
// whose size is over its cap: "<name> is <n> bytes, more than the <cap>
// bytes allowed". Entries of other names pass.
base::Error CheckEntrySize(std::string_view name, uint64_t size);

// The accent colour: "#rgb" or "#rrggbb".
struct Colour {
  double R = 0, G = 0, B = 0;  // 0..255
};
std::optional<Colour> ParseColour(std::string_view text);
// The WCAG contrast ratio of two colours (1 to 21).
double Contrast(const Colour& a, const Colour& b);

// The default accent of the setup page.
inline constexpr std::string_view kDefaultAccent = "#0b82b8";

// Refuses an accent that is not a colour, or that does not reach 3:1
// against each background of the setup page (light and dark), where it
// draws focus rings, the progress bar and check boxes. Text on the accent
// is black or white, whichever contrasts more (OnAccent); within 3:1 of
// both backgrounds that text always reaches 4.5:1.
base::Error CheckAccent(std::string_view accent, Wording wording);
// "#000000" or "#ffffff", whichever contrasts more with accent; white
// for a text that is not a colour.
std::string OnAccent(std::string_view accent);

}  // namespace qob::core::installerrecipe
