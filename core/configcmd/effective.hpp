#pragma once

// The effective settings of a program and how "config show" prints them:
// the merged tree with the layer every leaf came from, one row per leaf,
// secrets redacted, as commented YAML-like text or as a JSON array.
//
// Plain values and functions of their arguments; safe from any thread.

#include <any>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/io.hpp"
#include "core/config/config.hpp"
#include "core/config/schema.hpp"

namespace qob::core::configcmd {

// One layer as the layered mode describes it.
struct LayerInfo {
  std::string Name;     // display name; in the file mode the file's path
  std::string Path;     // the layer's file
  std::string Source;   // where the layer comes from, as a text label
  bool Exists = false;  // the file exists and takes part in the merge
  friend bool operator==(const LayerInfo&, const LayerInfo&) = default;
};

// The merged settings of a program.
struct Effective {
  std::string Name;               // the program's name
  std::vector<LayerInfo> Layers;  // all layers, highest priority first
  config::Map Merged;             // the merged tree; null values are absent
  config::Origins Origins;        // leaf key -> name of the layer that set it
  std::any Loader;                // the program's loader's own; never read here

  // The names of the existing layers, lowest priority first, joined by " + ".
  std::string Describe() const;
  // The merged tree as YAML; a failure is
  // "config: marshal merged configuration: <cause>".
  base::Result<std::string> YAML() const;
};

// Says whether the program reads a dotted key.
using UsedFunc = std::function<bool(std::string_view key)>;

// One row of "config show".
struct Value {
  std::string Key;      // dotted key of a leaf
  config::Value Value;  // the leaf's value, or its redacted form
  std::string Source;   // the layer that set it, "default" when none did
  bool Used = false;    // whether the program reads this key
};

// The rows: every leaf of the merged tree (keys in byte order at every
// level; a non-empty map is entered, anything else is a leaf), its source,
// whether it is used (always, without a used function); unused leaves from
// no layer are left out. Unless show_secrets, the value of a leaf with a
// key part "secrets", "secret", "token" or "password" (the leaf itself or a
// map it lies in), and inside a list or map leaf every entry under such a
// key at any depth, is redacted: texts
// beginning with "env:", "file:" or "secret://" name where a secret lives
// and stay; lists are redacted element by element; everything else becomes
// "<redacted>".
std::vector<Value> Values(const Effective& e, const UsedFunc& used, bool show_secrets);

// Prints the rows to w: as a JSON array of {key, value, source, used}
// (null for none; <, > and & not escaped), or as text: a two-line header,
// section headings, and one line per leaf with its value as compact JSON,
// padded to column 44 before "# <source>[, not used by <name>]". Returns
// the first write error.
base::Error Show(const Effective& e, base::Writer& w, const UsedFunc& used, bool json,
                 bool show_secrets);

// Whether schema describes the dotted key (list positions "[N]" ignored):
// every part found as a field, a map key below a map, anything below a
// list, an open type or an opaque self-decoding one. False without a schema.
bool KnownKey(const config::Schema* schema, std::string_view key);

}  // namespace qob::core::configcmd
