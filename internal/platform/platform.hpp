#pragma once

// Platform values: the operating system, architecture and optional variant a
// package variant is built for. Plain values; every function is pure.

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/yaml.hpp"

namespace qob::platform {

struct Platform {
  std::string OS;
  std::string Arch;
  std::string Variant;  // empty: not specified (matches any variant)

  // "os/arch" or "os/arch/variant"; "/" for the empty platform.
  std::string String() const;
  // True when OS and Arch are both empty (the variant does not count).
  bool Empty() const;
  // Same OS and Arch, and the variants equal or either one empty.
  bool Matches(const Platform& want) const;

  // YAML form: the text form as one plain scalar. Never fails.
  base::Result<base::yaml::Node> MarshalYAML() const;
  // Decodes node as text, then Parse; either error is returned unchanged (a
  // collection in place of the scalar gives the YAML decoder's type error).
  // The value changes only on success.
  base::Error UnmarshalYAML(const base::yaml::Node& node);

  friend bool operator==(const Platform&, const Platform&) = default;
};

// The name of the type in YAML decoding messages: "platform.Platform".
std::string_view YAMLTypeName(const Platform&);

// Whether part can be a part of a platform (operating system,
// architecture, variant): 1 to 64 ASCII letters, digits, ".", "_" and "-".
// A platform names store directories and is printed in rows, so that its
// parts hold no separator, white space or control.
bool ValidPart(std::string_view part);

// Parses "os/arch" or "os/arch/variant" (every part ValidPart, nothing
// trimmed); otherwise "invalid platform %q (want os/arch[/variant])".
base::Result<Platform> Parse(const std::string& value);

// The text forms joined by ", "; empty for an empty list.
std::string FormatList(const std::vector<Platform>& platforms);

// The platform this program was built for: its operating system and
// architecture in the words of platform values ("linux", "amd64"; "unknown"
// where there is no word), without a variant.
Platform Host();

// JSON form: {"os":..., "arch":...} plus "variant" when non-empty.
base::json::Value ToJSON(const Platform& p);
// Decodes the JSON object form (a string or other kind is a type error); a
// part that is not empty and not ValidPart is the error of Parse.
// Member names match without regard to case; missing or null members and a
// null value leave out unchanged, and out is unchanged on any error.
base::Error FromJSON(const base::json::Value& value, Platform& out);

}  // namespace qob::platform
