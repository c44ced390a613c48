// The recipe check report.

#include "internal/recipe/check.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "core/base/json.hpp"
#include "core/base/quote.hpp"

namespace qob::recipe {

namespace yaml = base::yaml;

namespace {

// Compiled once, on first use. '.' does not match a line feed here, so a message of several lines
// fails the full match and keeps its whole text.
const RE2& YamlLineRE() {
  static const RE2 kRE(R"(^(?:yaml: )?line (\d+): (.*)$)", RE2::Quiet);
  return kRE;
}

// A backslash takes the next character with it, so an escaped quote does not end the value. The
// (?s) flag lets that character be a line feed too.
const RE2& QuotedRE() {
  static const RE2 kRE(R"((?s)("(?:[^"\\]|\\.)*"))", RE2::Quiet);
  return kRE;
}

// Braces are not allowed between the pairs, so "{{a{b}}" holds no placeholder.
const RE2& PlaceholderRE() {
  static const RE2 kRE(R"((\{\{[^{}]*\}\}))", RE2::Quiet);
  return kRE;
}

// The key must be free of whitespace; a message about a key with a blank does not match and is
// reported in its original wording.
const RE2& UnknownFieldRE() {
  static const RE2 kRE(R"(^field (\S+) not found in type \S+$)", RE2::Quiet);
  return kRE;
}

// The first scalar of each (line, value), built in one walk so that placing
// many unknown keys stays linear in the size of the tree.
class KeyIndex {
 public:
  // try_emplace keeps the first node for a (line, value) pair, the same choice findKey makes. The
  // keys are views of node values, so the tree must outlive the index.
  explicit KeyIndex(const yaml::Node* root) {
    walkScalars(root, [&](const yaml::Node& n) {
      first_.try_emplace({n.line, std::string_view(n.value)}, &n);
      return true;
    });
  }

  const yaml::Node* Find(std::string_view key, int line) const {
    auto it = first_.find({line, key});
    return it == first_.end() ? nullptr : it->second;
  }

 private:
  std::map<std::pair<int, std::string_view>, const yaml::Node*> first_;  // into the tree
};

base::json::Value ProblemJSON(const Problem& p) {
  base::json::Value out = base::json::Value::object();
  out["message"] = p.Message;
  if (p.Line != 0) out["line"] = p.Line;
  if (p.Column != 0) out["column"] = p.Column;
  return out;
}

std::string Position(std::string_view name, const Problem& p) {
  if (p.Line > 0 && p.Column > 0) return fmt::format("{}:{}:{}", name, p.Line, p.Column);
  if (p.Line > 0) return fmt::format("{}:{}", name, p.Line);
  return std::string(name);
}

}  // namespace

void walkScalars(const yaml::Node* root, const std::function<bool(const yaml::Node&)>& visit) {
  // With no tree nothing is visited, so the callers here simply find no position.
  if (root == nullptr) return;
  bool stopped = false;
  yaml::Walk(*root, [&](const yaml::Node& n) {
    if (n.kind != yaml::Kind::kScalar) return true;
    stopped = !visit(n);
    return !stopped;
  });
}

// Walks the tree for a single lookup, so its cost is that of a walk each time; Check uses KeyIndex
// for its many lookups.
const yaml::Node* findKey(const yaml::Node* root, std::string_view key, int line) {
  const yaml::Node* found = nullptr;
  walkScalars(root, [&](const yaml::Node& n) {
    if (n.line == line && n.value == key) {
      found = &n;
      return false;
    }
    return true;
  });
  return found;
}

Problem lineProblem(std::string_view message) {
  std::string line_text;
  std::string rest;
  if (RE2::FullMatch(message, YamlLineRE(), &line_text, &rest)) {
    int line = 0;
    auto [ptr, ec] = std::from_chars(line_text.data(), line_text.data() + line_text.size(), line);
    // A number too large for int sets ec, and the message then falls through to be returned whole,
    // without a position.
    if (ec == std::errc() && ptr == line_text.data() + line_text.size()) {
      return {.Message = std::move(rest), .Line = line, .Column = 0};
    }
  }
  return {.Message = std::string(message), .Line = 0, .Column = 0};
}

Problem yamlProblem(const base::Error& err) {
  const yaml::TypeErrors* te = base::As<yaml::TypeErrors>(err);
  // Later type errors are dropped, since the report has room for one error.
  if (te != nullptr && !te->errors.empty()) return lineProblem(te->errors.front());
  return lineProblem(err.message());
}

Problem locate(const yaml::Node* root, std::string_view text) {
  Problem p{.Message = std::string(text), .Line = 0, .Column = 0};
  const bool duplicate = text.starts_with("duplicate ");
  // FindAndConsume moves this view past each match, so the loop tries the quoted values from left
  // to right and ends when none is left.
  re2::StringPiece input(text.data(), text.size());
  std::string quoted;
  while (RE2::FindAndConsume(&input, QuotedRE(), &quoted)) {
    base::Result<std::string> value = base::Unquote(quoted);
    // An empty value would match an unrelated empty scalar, so it is passed over, as is one that
    // cannot be unquoted.
    if (!value || value->empty()) continue;
    const yaml::Node* picked = nullptr;
    walkScalars(root, [&](const yaml::Node& n) {
      if (n.value != *value) return true;
      picked = &n;
      return duplicate;  // a duplicate is placed on its last occurrence
    });
    if (picked != nullptr) {
      p.Line = picked->line;
      p.Column = picked->column;
      return p;
    }
  }
  return p;
}

std::vector<Problem> placeholderWarnings(const yaml::Node* root, const Recipe& r) {
  // The transparent std::less<> lets contains take a string_view without building a string for
  // each placeholder. Matching is exact, so "{{ .OS }}" with blanks is unknown.
  std::set<std::string, std::less<>> known = {"{{.OS}}", "{{.Arch}}", "{{.Variant}}", "{{.Ext}}"};
  for (const VarSpec& var : r.Vars) known.insert("{{.Vars." + var.Name + "}}");
  // These two names count as declared for image recipes; elsewhere a recipe has to declare them
  // itself.
  if (r.IsImage()) {
    known.insert("{{.Vars.IMAGE_LAYOUT}}");
    known.insert("{{.Vars.INPUTS}}");
  }
  constexpr std::string_view kVarsPrefix = "{{.Vars.";
  std::vector<Problem> out;
  walkScalars(root, [&](const yaml::Node& n) {
    re2::StringPiece input(n.value);
    re2::StringPiece match;
    while (RE2::FindAndConsume(&input, PlaceholderRE(), &match)) {
      const std::string_view m(match.data(), match.size());
      if (known.contains(m)) continue;
      std::string message;
      if (m.starts_with(kVarsPrefix)) {
        // Cuts the prefix and the closing "}}": "{{.Vars.VERSON}}" has 16 characters, so 16 - 8 -
        // 2 leaves the 6 of VERSON.
        const std::string_view name =
            m.substr(kVarsPrefix.size(), m.size() - kVarsPrefix.size() - 2);
        message = fmt::format("undeclared var {}: {} stays literal", base::Quote(name), m);
      } else {
        message = fmt::format("unknown placeholder {} (stays literal)", m);
      }
      // The position is that of the whole scalar, so two placeholders in one text share it.
      out.push_back({.Message = std::move(message), .Line = n.line, .Column = n.column});
    }
    return true;
  });
  return out;
}

// Runs in stages: parse, lenient decode, strict decode, placeholders, Validate. The first two
// return at once on failure; from then on warnings are kept even when validation fails.
CheckResult Check(std::string_view data) {
  CheckResult result;
  // One parse serves both decoding passes and the position lookups.
  base::Result<yaml::Tree> tree = yaml::Parse(data);
  if (!tree) {
    result.Error = yamlProblem(tree.error());
    return result;
  }
  const yaml::Node* root = tree->root();
  base::Result<Recipe> recipe = Decode(root);
  if (!recipe) {
    result.Error = yamlProblem(recipe.error());
    return result;
  }

  // The lenient decode has already succeeded, so errors from this pass become warnings and do not
  // make the recipe invalid. Its recipe is not used.
  base::Result<Recipe> strict = Decode(root, /*strict=*/true);
  if (!strict) {
    if (const yaml::TypeErrors* te = base::As<yaml::TypeErrors>(strict.error())) {
      // Built at the first unknown field, so a recipe without one does not pay for the extra walk.
      std::optional<KeyIndex> keys;
      for (const std::string& message : te->errors) {
        Problem p = lineProblem(message);
        std::string key;
        // Other strict messages pass through with their line and no column.
        if (RE2::FullMatch(p.Message, UnknownFieldRE(), &key)) {
          p.Message = "unknown field " + base::Quote(key) + " (ignored)";
          if (!keys) keys.emplace(root);
          // When no scalar matches on that line, the column stays 0 and the warning still carries
          // its line.
          if (const yaml::Node* n = keys->Find(key, p.Line)) p.Column = n->column;
        }
        result.Warnings.push_back(std::move(p));
      }
    }
  }

  std::vector<Problem> placeholders = placeholderWarnings(root, *recipe);
  result.Warnings.insert(result.Warnings.end(), std::make_move_iterator(placeholders.begin()),
                         std::make_move_iterator(placeholders.end()));

  // A true error value means failure. Its text has no line of its own, so locate searches the tree
  // for a value it quotes.
  if (base::Error err = recipe->Validate()) {
    result.Error = locate(root, err.message());
  } else {
    result.Valid = true;
  }
  return result;
}

// Warnings come first and the verdict is the last line, so a valid recipe with one warning gives a
// warning line and then "<name>: ok".
std::string FormatCheckText(const CheckResult& result, std::string_view name) {
  std::string out;
  for (const Problem& w : result.Warnings) {
    out += fmt::format("{}: warning: {}\n", Position(name, w), w.Message);
  }
  if (result.Error) {
    out += fmt::format("{}: error: {}\n", Position(name, *result.Error), result.Error->Message);
  } else {
    out += fmt::format("{}: ok\n", name);
  }
  return out;
}

std::string FormatCheckJSON(const CheckResult& result) {
  base::json::Value out = base::json::Value::object();
  // "valid" is written in both outcomes, while "error" and "warnings" are left out when there is
  // nothing to report.
  out["valid"] = result.Valid;
  if (result.Error) out["error"] = ProblemJSON(*result.Error);
  if (!result.Warnings.empty()) {
    base::json::Value warnings = base::json::Value::array();
    for (const Problem& w : result.Warnings) warnings.push_back(ProblemJSON(w));
    out["warnings"] = std::move(warnings);
  }
  // Only booleans, integers and texts: encoding cannot fail.
  return base::json::Encode(out).value_or(std::string()) + "\n";
}

}  // namespace qob::recipe
