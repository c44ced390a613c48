#pragma once

// The recipe check report: whether a recipe's bytes would load, plus
// warnings for what loading silently accepts but the author almost certainly
// did not mean (unknown keys, placeholders that stay literal), each placed at
// its line and column in the YAML text when that place can be found.
//
// Check reads only the bytes it is given (never the file system) and treats
// them as hostile: the YAML reader caps nesting and alias expansion, and the
// walks here visit the node tree once each, iteratively, without following
// aliases. Pure; safe to call concurrently.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/yaml.hpp"
#include "internal/recipe/recipe.hpp"

namespace qob::recipe {

// One finding.
struct Problem {
  std::string Message;  // always written
  int Line = 0;         // from 1; 0 = not known (omitted from JSON)
  int Column = 0;       // from 1; 0 = not known (omitted from JSON)

  friend bool operator==(const Problem&, const Problem&) = default;
};

// The report.
struct CheckResult {
  bool Valid = false;             // the recipe loads and validates
  std::optional<Problem> Error;   // where loading stops; absent when valid
  std::vector<Problem> Warnings;  // in the order found

  friend bool operator==(const CheckResult&, const CheckResult&) = default;
};

// Checks the recipe bytes data: decode (a failure is the report's error, with
// no warnings), strict-mode unknown keys and unknown placeholders as
// warnings, then Validate (its error placed at the value it quotes).
CheckResult Check(std::string_view data);

// The text form: one line per warning ("<pos>: warning: <message>"), then
// "<pos>: error: <message>" or "<name>: ok". <pos> is name:line:column,
// name:line or name, as far as the position is known. name is the path as
// the user wrote it, or "<stdin>".
std::string FormatCheckText(const CheckResult& result, std::string_view name);

// The JSON form: keys valid, error, warnings (message, line, column inside
// each problem), indented by two blanks, with a final line feed.
std::string FormatCheckJSON(const CheckResult& result);

// Internal steps of Check, exposed to the package's tests.

// A YAML reader error as a problem: the first collected type error when it
// has some, else its whole text, through lineProblem.
Problem yamlProblem(const base::Error& err);
// "(yaml: )line N: msg" gives msg at line N; anything else (several lines
// included) the whole text without a position.
Problem lineProblem(std::string_view message);
// The validation error text placed at the first scalar equal to one of its
// double-quoted values (the last such scalar for a "duplicate " text).
Problem locate(const base::yaml::Node* root, std::string_view text);
// The first scalar in document order whose value is key and whose line is
// line; null when there is none.
const base::yaml::Node* findKey(const base::yaml::Node* root, std::string_view key, int line);
// Visits the scalars below root (keys included) in document order, without
// following aliases, until visit returns false.
void walkScalars(const base::yaml::Node* root,
                 const std::function<bool(const base::yaml::Node&)>& visit);
// The warnings for placeholders that rendering would leave literal.
std::vector<Problem> placeholderWarnings(const base::yaml::Node* root, const Recipe& r);

}  // namespace qob::recipe
