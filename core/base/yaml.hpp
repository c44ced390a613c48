#pragma once

// YAML reading: a node tree built from libyaml's event parser, and a typed
// decoder over it.
//
// The tree keeps what positions and messages need: every node's kind, style,
// explicit tag, anchor, scalar text and its 1-based line and column; a
// mapping's children alternate key and value, so keys are nodes too. Only the
// first document of the input is read; later ones are not parsed at all.
// Comments are not kept (libyaml does not report them).
//
// Parse refuses, with "yaml: line N: <reason>": syntax errors (libyaml's own
// problem text), a mapping key that appears twice in one mapping, an alias to
// an anchor that is not defined before it, an alias inside the node it names,
// nesting deeper than kMaxDepth (kMaxFlowDepth for flow collections), and
// documents whose full alias expansion would visit more than
// kMaxAliasExpansion nodes beyond the tree's own (the "billion laughs" form).
// Decoding, which follows aliases, therefore visits at most the tree's nodes
// plus that budget; walks over the tree do not follow aliases at all.
//
// Plain scalars resolve as in YAML 1.2's core schema, plus leading-zero
// octal: null is ~, null, Null, NULL or nothing; booleans are true/True/TRUE
// and false/False/FALSE; integers are decimal with an optional sign, 0x hex,
// 0o or leading-zero octal (0755 is 493) and 0b binary; floats as usual plus
// .inf and .nan; a number may hold underscores between its characters
// (1_000); anything else is text. Quoted and block scalars are always text;
// an explicit tag (!!str, !!int, ...) is honoured. A scalar decoded into a
// text keeps its source text ("0755", "true"). A bool target also takes the
// texts y, yes, on and n, no, off (lower case, capitalised or upper case;
// Y and N). Null leaves the target unchanged; null items of a list are left
// out. Mapping keys are taken by
// their text and match record fields exactly. Merge keys (<<) get no special
// meaning.
//
// Type mismatches do not stop a decode: they are collected in document order
// and the decode returns one error, "yaml: unmarshal errors:\n  line N: ...",
// carrying a TypeErrors payload. In strict mode, every key a record does not
// know is such an error too: "line N: field K not found in type T".
//
//   struct Step { std::string name; std::vector<std::string> run; };
//   yaml::Record YAMLRecord(Step& s) {  // found by argument-dependent lookup
//     return {"recipe.Step", {{"name", s.name}, {"run", s.run}}};
//   }
//   Step step;
//   base::Error err = yaml::Unmarshal(bytes, step, {.strict = true});
//
// Types that decode themselves from a node have a member
// `base::Error UnmarshalYAML(const yaml::Node&)`, called with the node after
// aliases are followed and never for a null node. An error it returns carrying
// TypeErrors directly (as the error of a nested Decode does) is collected;
// any other error stops the decode and is returned unchanged. Such types and
// records may name themselves for messages with a free function
// `std::string_view YAMLTypeName(const T&)`. Declare these hooks beside the
// type, before any decode of it is compiled.
//
// Everything here is a plain function of its arguments; trees are immutable
// after Parse and may be read from several threads at once.

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/error.hpp"

namespace qob::base::yaml {

// Collections nested deeper than this are refused by Parse.
inline constexpr int kMaxDepth = 10000;
// Flow collections ([...], {...}) nested deeper than this are refused too:
// libyaml's scanner spends time proportional to the flow depth on every
// token.
inline constexpr int kMaxFlowDepth = 1000;
// Nodes that following every alias may add to a document's own nodes.
inline constexpr std::uint64_t kMaxAliasExpansion = 2'000'000;

enum class Kind { kDocument, kSequence, kMapping, kScalar, kAlias };

// Scalars have one of the first five; sequences and mappings kBlock or
// kFlow; documents and aliases kPlain.
enum class Style { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral, kFolded, kBlock, kFlow };

struct Node {
  Kind kind = Kind::kScalar;
  Style style = Style::kPlain;
  // The explicit tag as written, with yaml.org tags in their short form
  // ("!!str", "!!int"); empty when the node has none.
  std::string tag;
  std::string anchor;  // the anchor defined on this node, empty for none
  // A scalar's text; an alias's anchor name; empty for the others.
  std::string value;
  int line = 0;    // from 1; 0 for a node built by hand
  int column = 0;  // from 1, in characters
  // A document's one node; a sequence's items; a mapping's keys and values,
  // alternating.
  std::vector<Node> children;
  // An alias: the anchored node, owned by the same tree (a copy of the alias
  // still points into that tree). Null otherwise.
  const Node* alias = nullptr;

  // The tag that applies: the explicit one, "!!str" for a quoted or block
  // scalar, the resolved one for a plain scalar ("!!null", "!!bool", "!!int",
  // "!!float", "!!str"), "!!seq" or "!!map" for collections, the target's for
  // an alias; empty for a document.
  std::string ShortTag() const;
  // True when ShortTag() is "!!null" (a null scalar, or an alias to one).
  bool IsNull() const;
};

// The result of Parse: the first document of the input, or none. Not
// copyable; moving it keeps every node (and alias target) where it is.
class Tree {
 public:
  // No document.
  Tree() = default;
  // A tree of the given document node (built by hand: its aliases, if any,
  // must point into it).
  explicit Tree(std::unique_ptr<Node> root);
  // Takes the nodes apart without recursion, so deep trees are fine.
  ~Tree();
  Tree(Tree&&) noexcept = default;
  Tree& operator=(Tree&& other) noexcept;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // The document node, or null when the input holds no document (it is
  // empty or holds only comments).
  const Node* root() const { return root_.get(); }
  bool Empty() const { return root_ == nullptr; }

 private:
  std::unique_ptr<Node> root_;  // the document node; null for none
};

// Parses the first YAML document of data (UTF-8, or UTF-16 with a byte order
// mark). Errors read "yaml: line N: <reason>" (see the header comment).
Result<Tree> Parse(std::string_view data);

// Visits root and every node below it, each before its children, children in
// document order, without following aliases; a visitor that returns false
// ends the walk. Not recursive, so deep trees are fine.
void Walk(const Node& root, const std::function<bool(const Node&)>& visit);

// The payload of a decode's collected errors, each "line N: <message>", in
// document order.
struct TypeErrors {
  std::vector<std::string> errors;
};

// The error of collected type errors: "yaml: unmarshal errors:" followed by
// each one on its own line, indented by two blanks.
Error NewTypeErrors(std::vector<std::string> errors);

struct DecodeOptions {
  // Report every key that a record does not know.
  bool strict = false;
};

class Decoder;

// One key of a record and how its value is decoded.
class Field {
 public:
  // Decodes the value into target, which must outlive the decode. key must
  // outlive the field (a literal).
  template <class T>
  requires(!std::is_invocable_v<T&, Decoder&, const Node&>) Field(std::string_view key, T& target);
  // Decodes the value with decode.
  Field(std::string_view key, std::function<void(Decoder&, const Node&)> decode)
      : key_(key), decode_(std::move(decode)) {}

  std::string_view key() const { return key_; }
  void Run(Decoder& d, const Node& value) const { decode_(d, value); }

 private:
  std::string_view key_;
  std::function<void(Decoder&, const Node&)> decode_;
};

// What a record type's `yaml::Record YAMLRecord(T& out)` gives: the type's
// name for messages ("recipe.Recipe") and its fields, bound to out.
struct Record {
  std::string_view type;
  std::vector<Field> fields;
};

namespace internal {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

template <class T>
concept SelfDecoding = requires(T& t, const Node& n) {
  { t.UnmarshalYAML(n) } -> std::same_as<Error>;
};
template <class T>
concept HasRecord = requires(T& t) {
  { YAMLRecord(t) } -> std::same_as<Record>;
};
template <class T>
concept HasTypeName = requires(const T& t) {
  { YAMLTypeName(t) } -> std::convertible_to<std::string_view>;
};

template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, int>) {
    return "int";  // the plain integer of the records
  } else if constexpr (std::is_integral_v<T>) {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_floating_point_v<T>) {
    return sizeof(T) == 4 ? "float32" : "float64";
  } else if constexpr (std::is_same_v<T, Node>) {
    return "yaml.Node";
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (IsOptional<T>::value) {
    return TypeName<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + TypeName<typename T::mapped_type>();
  } else if constexpr (HasTypeName<T>) {
    return std::string(YAMLTypeName(T{}));
  } else if constexpr (HasRecord<T>) {
    T sample{};
    return std::string(YAMLRecord(sample).type);
  } else {
    return "value";
  }
}

}  // namespace internal

// The state of one decode: its options and what it has collected. Record
// fields and hooks receive it to decode nested values. Not copyable.
class Decoder {
 public:
  explicit Decoder(DecodeOptions options = {}) : options_(options) {}
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Decodes node into out; true when out was set. A mismatch is collected
  // and gives false, as does a null node (out unchanged). After a stopping
  // error (failed()), does nothing.
  template <class T>
  bool Decode(const Node& node, T& out);

  // Collects "line N: cannot unmarshal <tag>[ `value`] into <type>" for node.
  void Mismatch(const Node& node, std::string_view type);
  // Collects a message that already starts with "line N: ".
  void AddError(std::string message) { errors_.push_back(std::move(message)); }
  // Stops the decode with err (returned unchanged by Finish).
  void Fail(Error err);

  bool strict() const { return options_.strict; }
  bool failed() const { return static_cast<bool>(fatal_); }

  // The stopping error, else the collected type errors as one error, else
  // none.
  Error Finish() const;

 private:
  // The node that stands for node: an alias's target, a document's content;
  // null for an empty document.
  static const Node* Target(const Node& node);
  // Applies an error returned by a hook: collected or stopping.
  bool Hook(Error err);

  bool DecodeText(const Node& node, std::string& out);
  bool DecodeBool(const Node& node, bool& out);
  bool DecodeSigned(const Node& node, std::int64_t min, std::int64_t max, std::string_view type,
                    std::int64_t& out);
  bool DecodeUnsigned(const Node& node, std::uint64_t max, std::string_view type,
                      std::uint64_t& out);
  bool DecodeFloat(const Node& node, bool single, double& out);
  bool DecodeRecord(const Node& node, const Record& record);
  // The text of a mapping key; false (and a mismatch) for a collection key.
  bool KeyText(const Node& key, std::string& out);
  // True when node has kind; otherwise collects a mismatch for type.
  bool Expect(const Node& node, Kind kind, std::string_view type);

  DecodeOptions options_;
  std::vector<std::string> errors_;  // collected, in document order
  Error fatal_;                      // the error that stopped the decode
};

template <class T>
requires(!std::is_invocable_v<T&, Decoder&, const Node&>) Field::Field(std::string_view key,
                                                                       T& target)
    : key_(key), decode_([&target](Decoder& d, const Node& value) { d.Decode(value, target); }) {}

template <class T>
bool Decoder::Decode(const Node& in, T& out) {
  if (failed()) return false;
  if constexpr (std::is_same_v<T, Node>) {
    out = in;
    return true;
  } else {
    const Node* node = Target(in);
    if (node == nullptr || node->IsNull()) return false;
    if constexpr (internal::SelfDecoding<T>) {
      return Hook(out.UnmarshalYAML(*node));
    } else if constexpr (std::is_same_v<T, std::string>) {
      return DecodeText(*node, out);
    } else if constexpr (std::is_same_v<T, bool>) {
      return DecodeBool(*node, out);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      std::int64_t v = 0;
      if (!DecodeSigned(*node, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                        internal::TypeName<T>(), v)) {
        return false;
      }
      out = static_cast<T>(v);
      return true;
    } else if constexpr (std::is_integral_v<T>) {
      std::uint64_t v = 0;
      if (!DecodeUnsigned(*node, std::numeric_limits<T>::max(), internal::TypeName<T>(), v)) {
        return false;
      }
      out = static_cast<T>(v);
      return true;
    } else if constexpr (std::is_floating_point_v<T>) {
      double v = 0;
      if (!DecodeFloat(*node, sizeof(T) == 4, v)) return false;
      out = static_cast<T>(v);
      return true;
    } else if constexpr (internal::IsVector<T>::value) {
      if (!Expect(*node, Kind::kSequence, internal::TypeName<T>())) return false;
      // Items that are null or do not decode are left out.
      T items;
      items.reserve(node->children.size());
      for (const Node& child : node->children) {
        typename T::value_type item{};
        if (Decode(child, item)) items.push_back(std::move(item));
        if (failed()) return false;
      }
      out = std::move(items);
      return true;
    } else if constexpr (internal::IsOptional<T>::value) {
      if (!out) out.emplace();
      return Decode(*node, *out);
    } else if constexpr (internal::IsStringMap<T>::value) {
      if (!Expect(*node, Kind::kMapping, internal::TypeName<T>())) return false;
      for (std::size_t i = 0; i + 1 < node->children.size(); i += 2) {
        std::string key;
        if (!KeyText(node->children[i], key)) continue;
        typename T::mapped_type value{};
        const Node& value_node = node->children[i + 1];
        if (Decode(value_node, value) || value_node.IsNull()) out[key] = std::move(value);
        if (failed()) return false;
      }
      return true;
    } else {
      static_assert(internal::HasRecord<T>,
                    "a type decoded from YAML needs YAMLRecord(T&) or UnmarshalYAML");
      return DecodeRecord(*node, YAMLRecord(out));
    }
  }
}

// Decodes node (a document, or any node of a tree) into out. Returns the
// stopping error, or the collected type errors, or none; out may be partly
// filled on error.
template <class T>
Error Decode(const Node& node, T& out, DecodeOptions options = {}) {
  Decoder d(options);
  d.Decode(node, out);
  return d.Finish();
}

// Parses data and decodes its first document into out; an input without a
// document leaves out unchanged. Parse errors are returned as they are.
template <class T>
Error Unmarshal(std::string_view data, T& out, DecodeOptions options = {}) {
  Result<Tree> tree = Parse(data);
  if (!tree) return tree.error();
  if (tree->Empty()) return {};
  return Decode(*tree->root(), out, options);
}

}  // namespace qob::base::yaml
