#pragma once

// The generic settings tree that the layered resolver merges: mappings with
// text keys, lists and scalars (null, flag, integer, float, text), as a
// settings file holds them before they are decoded into a record.
//
// Trees are converted from the YAML reader's node tree (FromNode) and
// written back as block-style YAML (ToYAML) whose scalars read back as the
// same values. Plain values; a tree may be read from several threads at once.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/yaml.hpp"

namespace qob::core::config {

class Value;

// A mapping with text keys, kept in key order.
using Map = std::map<std::string, Value, std::less<>>;
// A list of values.
using List = std::vector<Value>;

class Value {
 public:
  using Data = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string,
                            List, Map>;

  // Null.
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(int i) : data_(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i) : data_(i) {}
  // Integers above the signed range only.
  Value(std::uint64_t u) : data_(u) {}
  Value(double f) : data_(f) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(List l) : data_(std::move(l)) {}
  Value(Map m) : data_(std::move(m)) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(data_); }
  // The mapping or list held, or null when the value is something else.
  const Map* AsMap() const { return std::get_if<Map>(&data_); }
  Map* AsMap() { return std::get_if<Map>(&data_); }
  const List* AsList() const { return std::get_if<List>(&data_); }
  List* AsList() { return std::get_if<List>(&data_); }
  // The text held, or null.
  const std::string* AsString() const { return std::get_if<std::string>(&data_); }

  const Data& data() const { return data_; }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Data data_;  // the value; std::monostate is null
};

// Mappings and lists nested deeper than this are refused by FromNode, so
// that every walk over a tree stays shallow.
inline constexpr int kMaxTreeDepth = 1000;

// The value of a YAML node (a document stands for its content; aliases are
// followed). Plain scalars take the type they resolve to (null, bool, int,
// float), quoted and block scalars and every other tag stay text. Mapping
// keys are taken by their text (a null key is ""). Errors carry the YAML
// reader's form ("yaml: unmarshal errors:\n  line N: ...") for a key that is
// a collection, and "yaml: line N: nesting deeper than 1000 levels" for a
// tree that is too deep.
base::Result<Value> FromNode(const base::yaml::Node& node);

// The YAML text of a mapping: block style, keys in order, each nesting
// level indented by indent spaces (list items too, under their key), ending
// with a line feed; "{}\n" for an empty mapping. Texts that would read back
// as something else (true, 1.5, null, "", " x", "a: b") are double-quoted.
std::string ToYAML(const Map& map, int indent = 2);

// The YAML text of one scalar value as ToYAML writes it (a mapping or list
// gives "{}" or "[]" when empty; non-empty ones are not scalars and give
// their block form's text).
std::string ScalarText(const Value& value);

// The tree of a value as a YAML node tree (strings double-quoted style so
// that they stay text, other scalars plain), for writers of YAML.
base::yaml::Node ToNode(const Value& value);

// Writes a YAML node tree of scalars, sequences and mappings in block
// style as ToYAML does (aliases are written as their targets; documents as
// their content). Scalars whose tag is !!str are quoted when a plain form
// would read back differently; others are written as their text.
std::string EmitYAML(const base::yaml::Node& node, int indent = 2);

}  // namespace qob::core::config
