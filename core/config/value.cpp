/*
 * Converts YAML nodes into Value trees and writes trees back as block-style text. On the way in,
 * FromNode starts Convert, which recurses through collections and picks a C++ type from a scalar's
 * tag. On the way out, ToYAML turns the value into nodes with ToNode and passes them to EmitYAML,
 * whose two emitters call each other and append to one shared string. Both directions use Target
 * to see through aliases, and PlainSafe decides whether a text needs quotes.
 */
#include "core/config/value.hpp"

#include <fmt/format.h>

#include <cmath>
#include <string>
#include <utility>

#include "core/base/yaml_quote.hpp"

namespace qob::core::config {
namespace yaml = base::yaml;
namespace {

// The node a node stands for: an alias's target, a document's content;
// null for an empty document.
const yaml::Node* Target(const yaml::Node& node) {
  const yaml::Node* n = &node;
  // The hop limit ends a chain of aliases that loops; after 64 hops the node reached is returned
  // as it is, even if it is still an alias.
  for (int hops = 0; n != nullptr && hops < 64; ++hops) {
    if (n->kind == yaml::Kind::kAlias) {
      n = n->alias;
    } else if (n->kind == yaml::Kind::kDocument) {
      n = n->children.empty() ? nullptr : &n->children.front();
    } else {
      return n;
    }
  }
  return n;
}

base::Error TooDeep(const yaml::Node& node) {
  return base::Errorf("yaml: line {}: nesting deeper than {} levels", node.line, kMaxTreeDepth);
}

// The depth argument counts the collections around this node. With the root at 0, collections at
// depths 0 to 999 are accepted and one at 1000 is refused, while a scalar there still converts.
// The limit also ends the recursion if an alias leads back to a collection that contains it. The
// first error found is handed up unchanged.
base::Result<Value> Convert(const yaml::Node& in, int depth) {
  const yaml::Node* node = Target(in);
  if (node == nullptr) return Value();
  switch (node->kind) {
    case yaml::Kind::kMapping: {
      if (depth >= kMaxTreeDepth) return std::unexpected(TooDeep(*node));
      Map map;
      for (std::size_t i = 0; i + 1 < node->children.size(); i += 2) {
        const yaml::Node* key = Target(node->children[i]);
        std::string text;
        if (key != nullptr && key->kind != yaml::Kind::kScalar) {
          return std::unexpected(yaml::NewTypeErrors({fmt::format(
              "line {}: cannot unmarshal {} into string", key->line, key->ShortTag())}));
        }
        // Keys keep their written text whatever type they resolve to, so a key 0755 stays "0755";
        // a null key leaves the text empty.
        if (key != nullptr && !key->IsNull()) text = key->value;
        base::Result<Value> value = Convert(node->children[i + 1], depth + 1);
        if (!value) return value;
        // When a key occurs twice, the later value replaces the earlier one.
        map.insert_or_assign(std::move(text), std::move(*value));
      }
      return Value(std::move(map));
    }
    case yaml::Kind::kSequence: {
      if (depth >= kMaxTreeDepth) return std::unexpected(TooDeep(*node));
      List list;
      list.reserve(node->children.size());
      for (const yaml::Node& child : node->children) {
        base::Result<Value> value = Convert(child, depth + 1);
        if (!value) return value;
        list.push_back(std::move(*value));
      }
      return Value(std::move(list));
    }
    default:
      break;
  }
  const std::string tag = node->ShortTag();
  if (tag == "!!null") return Value();
  if (tag == "!!bool") {
    bool b = false;
    if (base::Error err = yaml::Decode(*node, b)) return std::unexpected(err);
    return Value(b);
  }
  // The order matters: signed first, so that an integer that fits std::int64_t is not held as
  // unsigned, which would compare unequal to the same number held as signed. 18446744073709551615
  // fails the signed decode and fits the unsigned one; an integer too large for both becomes a
  // double and may lose digits.
  if (tag == "!!int") {
    std::int64_t i = 0;
    if (!yaml::Decode(*node, i)) return Value(i);
    std::uint64_t u = 0;
    if (!yaml::Decode(*node, u)) return Value(u);
    double f = 0;
    if (base::Error err = yaml::Decode(*node, f)) return std::unexpected(err);
    return Value(f);
  }
  if (tag == "!!float") {
    double f = 0;
    if (base::Error err = yaml::Decode(*node, f)) return std::unexpected(err);
    return Value(f);
  }
  return Value(node->value);
}

std::string Spaces(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// True when text may be written as a plain scalar and reads back as the
// same text. Deliberately narrow: printable ASCII only, no indicator in
// front, nothing that starts a comment or a mapping value.
bool PlainSafe(std::string_view s) {
  // Plain scalars lose spaces at their ends, and a final colon would turn the text into a mapping
  // key. Rejecting empty text here also makes the later s.front() valid.
  if (s.empty() || s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  for (char c : s) {
    // Bytes above 0x7f are refused whether char is signed or not: they are negative and below
    // 0x20, or above 0x7e. Text with an accented letter is therefore quoted.
    if (c < 0x20 || c > 0x7e) return false;
  }
  const char c = s.front();
  // This looks only at how the text begins. A leading dash passes unless it stands alone or before
  // a space, where it would start a list item; "-1" passes here and is caught by the tag probe at
  // the end.
  const bool first_ok = IsAlnum(c) || c == '/' || c == '.' || c == '~' || c == '_' || c == '$' ||
                        c == '(' || c == ')' || c == '+' || c == '=' || c == '<' || c == '^' ||
                        c == ';' || (c == '-' && s.size() > 1 && s[1] != ' ');
  if (!first_ok) return false;
  if (s.starts_with("---") || s.starts_with("...") || s == "<<") return false;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) {
    return false;
  }
  // Words that other YAML readers take for flags.
  static constexpr std::string_view kWords[] = {"y",  "Y",   "yes", "Yes", "YES", "n",
                                                "N",  "no",  "No",  "NO",  "on",  "On",
                                                "ON", "off", "Off", "OFF"};
  for (std::string_view w : kWords) {
    if (s == w) return false;
  }
  // The probe resolves the text as an unquoted scalar, so "true", "1.5" and "~" come back with a
  // tag other than !!str and get quoted.
  yaml::Node probe;
  probe.kind = yaml::Kind::kScalar;
  probe.style = yaml::Style::kPlain;
  probe.value = std::string(s);
  return probe.ShortTag() == "!!str";
}

std::string TextScalar(std::string_view s) {
  return PlainSafe(s) ? std::string(s) : yaml::DoubleQuoted(s);
}

bool IsTextTag(std::string_view tag) {
  return tag != "!!null" && tag != "!!bool" && tag != "!!int" && tag != "!!float";
}

// Expects a node already passed through Target, as an alias would count as not being a collection.
// False means the value fits on the line of its key or dash.
bool NonEmptyCollection(const yaml::Node* n) {
  return n != nullptr && (n->kind == yaml::Kind::kMapping || n->kind == yaml::Kind::kSequence) &&
         !n->children.empty();
}

// A scalar, or an empty collection, as it stands after "key: " or "- ".
std::string ScalarOf(const yaml::Node* n) {
  if (n == nullptr) return "null";
  if (n->kind == yaml::Kind::kMapping) return "{}";
  if (n->kind == yaml::Kind::kSequence) return "[]";
  const std::string tag = n->ShortTag();
  // Null, flags and numbers are written unquoted, since quotes would turn them into text. A null
  // with no text, as in "a:", is spelled out.
  if (!IsTextTag(tag)) return n->value.empty() ? std::string("null") : n->value;
  return TextScalar(n->value);
}

void EmitSequence(std::string& out, const yaml::Node& seq, int col, int indent,
                  const std::string& lead);

// The entries of a mapping whose keys stand at column col; the first line
// begins with lead (col characters) in place of col spaces.
void EmitMapping(std::string& out, const yaml::Node& map, int col, int indent,
                 const std::string& lead) {
  for (std::size_t i = 0; i + 1 < map.children.size(); i += 2) {
    const yaml::Node* key = Target(map.children[i]);
    const yaml::Node* value = Target(map.children[i + 1]);
    // Only the first entry uses lead, which lets a mapping inside a list begin on the line of its
    // dash.
    out += i == 0 ? lead : Spaces(col);
    out += key != nullptr && key->kind == yaml::Kind::kScalar ? TextScalar(key->value)
                                                              : std::string("\"\"");
    out += ':';
    if (NonEmptyCollection(value)) {
      out += '\n';
      // A list is indented below its key just as a mapping is: with indent 4, a key at column 0
      // puts its dashes at column 4.
      const int inner = col + indent;
      if (value->kind == yaml::Kind::kMapping) {
        EmitMapping(out, *value, inner, indent, Spaces(inner));
      } else {
        EmitSequence(out, *value, inner, indent, Spaces(inner));
      }
    } else {
      out += ' ';
      out += ScalarOf(value);
      out += '\n';
    }
  }
}

void EmitSequence(std::string& out, const yaml::Node& seq, int col, int indent,
                  const std::string& lead) {
  bool first = true;
  for (const yaml::Node& child : seq.children) {
    std::string prefix = first ? lead : Spaces(col);
    prefix += "- ";
    first = false;
    const yaml::Node* item = Target(child);
    if (NonEmptyCollection(item)) {
      // The dash and its space take two columns whatever indent is, so the item's content stands
      // at col + 2. Passing prefix on as lead puts nested dashes on one line: a list in a list
      // starts with "- - a", and its second item lines up under the inner dash.
      if (item->kind == yaml::Kind::kMapping) {
        EmitMapping(out, *item, col + 2, indent, prefix);
      } else {
        EmitSequence(out, *item, col + 2, indent, prefix);
      }
    } else {
      out += prefix;
      out += ScalarOf(item);
      out += '\n';
    }
  }
}

yaml::Node PlainScalar(std::string text) {
  yaml::Node n;
  n.kind = yaml::Kind::kScalar;
  n.style = yaml::Style::kPlain;
  n.value = std::move(text);
  return n;
}

// The quoted style keeps the tag a text tag, so the string "true" is not written as a flag.
yaml::Node TextNode(std::string text) {
  yaml::Node n;
  n.kind = yaml::Kind::kScalar;
  n.style = yaml::Style::kDoubleQuoted;
  n.value = std::move(text);
  return n;
}

std::string FloatText(double f) {
  // fmt would print nan and inf, which YAML reads as text, so these values get their YAML
  // spellings.
  if (std::isnan(f)) return ".nan";
  if (std::isinf(f)) return f > 0 ? ".inf" : "-.inf";
  return fmt::format("{}", f);
}

}  // namespace

base::Result<Value> FromNode(const yaml::Node& node) { return Convert(node, 0); }

yaml::Node ToNode(const Value& value) {
  struct Visitor {
    yaml::Node operator()(std::monostate) const { return PlainScalar("null"); }
    yaml::Node operator()(bool b) const { return PlainScalar(b ? "true" : "false"); }
    yaml::Node operator()(std::int64_t i) const { return PlainScalar(std::to_string(i)); }
    yaml::Node operator()(std::uint64_t u) const { return PlainScalar(std::to_string(u)); }
    yaml::Node operator()(double f) const { return PlainScalar(FloatText(f)); }
    yaml::Node operator()(const std::string& s) const { return TextNode(s); }
    yaml::Node operator()(const List& list) const {
      yaml::Node n;
      n.kind = yaml::Kind::kSequence;
      n.style = yaml::Style::kBlock;
      n.children.reserve(list.size());
      for (const Value& v : list) n.children.push_back(ToNode(v));
      return n;
    }
    yaml::Node operator()(const Map& map) const {
      yaml::Node n;
      n.kind = yaml::Kind::kMapping;
      n.style = yaml::Style::kBlock;
      n.children.reserve(map.size() * 2);
      for (const auto& [k, v] : map) {
        // Key and value are pushed as a pair, the layout the emitters rely on when they step by
        // two.
        n.children.push_back(TextNode(k));
        n.children.push_back(ToNode(v));
      }
      return n;
    }
  };
  return std::visit(Visitor{}, value.data());
}

std::string EmitYAML(const yaml::Node& node, int indent) {
  const yaml::Node* n = Target(node);
  std::string out;
  if (NonEmptyCollection(n)) {
    if (n->kind == yaml::Kind::kMapping) {
      EmitMapping(out, *n, 0, indent, "");
    } else {
      EmitSequence(out, *n, 0, indent, "");
    }
    return out;
  }
  out = ScalarOf(n);
  out += '\n';
  return out;
}

std::string ToYAML(const Map& map, int indent) { return EmitYAML(ToNode(Value(map)), indent); }

// A scalar or empty collection comes back without a line feed, while the block form of a non-empty
// one ends with it.
std::string ScalarText(const Value& value) {
  const yaml::Node node = ToNode(value);
  if (NonEmptyCollection(&node)) return EmitYAML(node);
  return ScalarOf(&node);
}

}  // namespace qob::core::config
