/*
 * Flattens a merged settings tree into one row per leaf and renders the rows as aligned text or as
 * JSON; separately, it checks a dotted key against a schema. Show calls Values, which walks the
 * tree, looks up each leaf's layer and redacts before a row is stored, so both printers receive
 * values already in the form to be shown. The dotted key joins the steps: walkLeaves builds it,
 * Origins and UnderSecretKey are queried with it, and ShowText splits it again to find its section
 * headings.
 */
#include "core/configcmd/effective.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <variant>

#include "core/base/json.hpp"
#include "core/base/unicode.hpp"
#include "core/config/value.hpp"

namespace qob::core::configcmd {
namespace {

constexpr std::array<std::string_view, 4> kSecretKeys = {"secrets", "secret", "token", "password"};
constexpr std::size_t kNoteColumn = 44;

// Compares whole names, case-sensitively: "token" matches, "tokens" does not.
bool isSecretKey(std::string_view key) {
  for (std::string_view s : kSecretKeys) {
    if (key == s) return true;
  }
  return false;
}

// Whether any part of a dotted key is a secret key name: a leaf below a
// secret's own map is as secret as the map.
bool UnderSecretKey(std::string_view key) {
  std::size_t start = 0;
  while (true) {
    std::size_t dot = key.find('.', start);
    // For "vault.secret.k" this tests "vault", then "secret", and stops there with true. On the
    // last part dot is npos, which makes substr take the rest of the key.
    if (isSecretKey(key.substr(start, dot == std::string_view::npos ? dot : dot - start))) {
      return true;
    }
    if (dot == std::string_view::npos) return false;
    start = dot + 1;
  }
}

// Each element of a list through f.
config::Value EachElement(const config::List& list, config::Value (*f)(const config::Value&)) {
  config::List out;
  out.reserve(list.size());
  for (const config::Value& item : list) out.push_back(f(item));
  return out;
}

// A secret's stand-in: references to where a secret lives stay, lists are
// redacted element by element, everything else is hidden.
config::Value redact(const config::Value& v) {
  // Lists come first so that a reference inside one survives: passing itself to EachElement
  // applies the same rule to nested lists. A map is replaced whole, so its key names are hidden
  // too.
  if (const config::List* list = v.AsList()) return EachElement(*list, redact);
  if (const std::string* s = v.AsString()) {
    if (s->starts_with("env:") || s->starts_with("file:") || s->starts_with("secret://")) return v;
  }
  return config::Value("<redacted>");
}

// v with every map entry under a secret key name redacted, at any depth.
config::Value RedactInside(const config::Value& v) {
  // Needed because walkLeaves does not enter lists: for a password inside a list of maps the
  // dotted key is just the list's own, and UnderSecretKey cannot see the inner name.
  if (const config::List* list = v.AsList()) return EachElement(*list, RedactInside);
  if (const config::Map* map = v.AsMap()) {
    config::Map out;
    for (const auto& [k, item] : *map) {
      out.emplace(k, isSecretKey(k) ? redact(item) : RedactInside(item));
    }
    return out;
  }
  return v;
}

using LeafVisit = std::function<void(const std::string& key, const config::Value& value)>;

void walkLeaves(const config::Map& map, const std::string& prefix, const LeafVisit& visit) {
  for (const auto& [k, v] : map) {
    std::string key = prefix.empty() ? k : prefix + "." + k;
    const config::Map* inner = v.AsMap();
    // An empty map has no leaves of its own, so it is visited as a value; otherwise it would
    // vanish from the rows.
    if (inner != nullptr && !inner->empty()) {
      walkLeaves(*inner, key, visit);
    } else {
      visit(key, v);
    }
  }
}

base::json::Value ToJSON(const config::Value& v) {
  return std::visit(
      [](const auto& x) -> base::json::Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, config::List>) {
          base::json::Value arr = base::json::Value::array();
          for (const config::Value& item : x) arr.push_back(ToJSON(item));
          return arr;
        } else if constexpr (std::is_same_v<T, config::Map>) {
          base::json::Value obj = base::json::Value::object();
          for (const auto& [k, item] : x) obj[k] = ToJSON(item);
          return obj;
        } else {
          // The remaining alternatives are scalars, which convert to a JSON value directly.
          return x;
        }
      },
      v.data());
}

// The value as compact JSON, or its YAML scalar text when JSON cannot hold
// it (a float that is not finite).
std::string renderValue(const config::Value& v) {
  base::Result<std::string> json =
      base::json::Encode(ToJSON(v), {.escape_html = false, .indent = false});
  if (json) return *json;
  return config::ScalarText(v);
}

std::vector<std::string> SplitKey(std::string_view key) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t dot = key.find('.'); dot != std::string_view::npos; dot = key.find('.', start)) {
    parts.emplace_back(key.substr(start, dot - start));
    start = dot + 1;
  }
  // The rest after the last dot, or the whole key when it has none. The result therefore has at
  // least one part, which ShowText relies on when it calls back().
  parts.emplace_back(key.substr(start));
  return parts;
}

std::string ShowText(const Effective& e, const std::vector<Value>& rows) {
  std::string out = fmt::format("# {}: effective configuration\n", e.Name);
  out += fmt::format("# layers, lowest priority first: {}\n", e.Describe());
  std::vector<std::string> printed;  // the sections headed so far, outermost first
  for (const Value& row : rows) {
    std::vector<std::string> parts = SplitKey(row.Key);
    // A copy, since pop_back destroys the element; what remains in parts are the enclosing
    // sections.
    const std::string leaf = parts.back();
    parts.pop_back();
    for (std::size_t d = 0; d < parts.size(); ++d) {
      // A heading is skipped while the path still agrees with the sections already open. At the
      // first difference printed is cut to that depth, so every deeper part is headed anew even if
      // its name equals an old one. After s.t.v, the row s.w needs no heading, as "s" is still
      // open.
      if (d < printed.size() && printed[d] == parts[d]) continue;
      out += fmt::format("{}{}:\n", std::string(2 * d, ' '), parts[d]);
      printed.resize(d);
      printed.push_back(parts[d]);
    }
    std::string line =
        fmt::format("{}{}: {}", std::string(2 * parts.size(), ' '), leaf, renderValue(row.Value));
    // Counts code points, not bytes, so that notes stay aligned after non-ASCII text. "a: 1" is 4
    // wide and gets 40 spaces; a line of 44 or more gets one.
    const std::size_t width = base::RuneCount(line);
    line.append(width < kNoteColumn ? kNoteColumn - width : 1, ' ');
    line += "# " + row.Source;
    if (!row.Used) line += ", not used by " + e.Name;
    out += line + "\n";
    // Also shortens the open path when this row lies higher up, so a later return to the deeper
    // section prints its heading again.
    printed = std::move(parts);
  }
  return out;
}

base::Result<std::string> ShowJSON(const std::vector<Value>& rows) {
  // Starts as null, which push_back turns into an array on the first row; with no rows it stays
  // null.
  base::json::Value arr = nullptr;
  for (const Value& row : rows) {
    base::json::Value obj = base::json::Value::object();
    obj["key"] = row.Key;
    obj["value"] = ToJSON(row.Value);
    obj["source"] = row.Source;
    obj["used"] = row.Used;
    arr.push_back(std::move(obj));
  }
  base::Result<std::string> text = base::json::Encode(arr, {.escape_html = false});
  if (!text) return text;
  return *text + "\n";
}

// Follows key parts through the schema (see KnownKey).
bool knownPath(const config::Schema& type, const std::vector<std::string>& parts, std::size_t i) {
  // Running out of parts is success, so the key of a whole section is known as well as the keys of
  // its leaves.
  if (i == parts.size()) return true;
  switch (type.kind) {
    case config::Schema::Kind::kOpaque:
      return type.open;
    case config::Schema::Kind::kList:
      // Accepts whatever parts follow without looking at the element type.
      return true;
    case config::Schema::Kind::kMap:
      // Any name is a valid map key, so this part is consumed unchecked and the next one is held
      // against the element type.
      return knownPath(*type.element, parts, i + 1);
    case config::Schema::Kind::kRecord: {
      const config::Schema* field = config::FieldType(type, parts[i]);
      return field != nullptr && knownPath(*field, parts, i + 1);
    }
  }
  return false;
}

// The key without its list positions: "[", digits, "]".
std::string WithoutPositions(std::string_view key) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key[i] == '[') {
      std::size_t j = i + 1;
      while (j < key.size() && key[j] >= '0' && key[j] <= '9') ++j;
      // Zero digits are enough, so "a[].b" and "a[1].b" both become "a.b". A bracket that does not
      // close this way is kept as ordinary text.
      if (j < key.size() && key[j] == ']') {
        i = j;
        continue;
      }
    }
    out += key[i];
  }
  return out;
}

}  // namespace

std::string Effective::Describe() const {
  std::string out;
  // Layers holds the highest priority first, hence the reverse walk.
  for (auto it = Layers.rbegin(); it != Layers.rend(); ++it) {
    if (!it->Exists) continue;
    if (!out.empty()) out += " + ";
    out += it->Name;
  }
  return out;
}

base::Result<std::string> Effective::YAML() const { return config::ToYAML(Merged); }

std::vector<Value> Values(const Effective& e, const UsedFunc& used, bool show_secrets) {
  std::vector<Value> rows;
  walkLeaves(e.Merged, "", [&](const std::string& key, const config::Value& value) {
    auto origin = e.Origins.find(key);
    // An origin that is missing and one with an empty name both count as "default".
    std::string source =
        origin == e.Origins.end() || origin->second.empty() ? "default" : origin->second;
    const bool is_used = !used || used(key);
    // An unused key that some layer did set is kept, so that the output can mark it as not used.
    if (!is_used && source == "default") return;
    config::Value shown = value;
    // The key decides first: below a secret name the entire value is redacted, elsewhere just the
    // entries inside it that have such a name.
    if (!show_secrets) shown = UnderSecretKey(key) ? redact(value) : RedactInside(value);
    rows.push_back({key, std::move(shown), std::move(source), is_used});
  });
  return rows;
}

base::Error Show(const Effective& e, base::Writer& w, const UsedFunc& used, bool json,
                 bool show_secrets) {
  const std::vector<Value> rows = Values(e, used, show_secrets);
  if (!json) return w.Write(ShowText(e, rows));
  base::Result<std::string> text = ShowJSON(rows);
  // An encoding failure returns before anything has been written to w.
  if (!text) return text.error();
  return w.Write(*text);
}

bool KnownKey(const config::Schema* schema, std::string_view key) {
  if (schema == nullptr) return false;
  return knownPath(*schema, SplitKey(WithoutPositions(key)), 0);
}

}  // namespace qob::core::configcmd
