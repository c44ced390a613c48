#pragma once

// A settings file held against the program's settings schema and its full
// reference template: the keys the program does not know (and would ignore
// without a word), and the template's options the file does not mention
// yet, offered as commented-out blocks with the template's own
// documentation and inserted where they belong.
//
// The user's text is never rewritten: Apply inserts whole lines, each one a
// comment, between the file's lines (only empty lines at the very end are
// dropped when blocks go there), so the upgraded file means what it meant
// before until the user removes a "#". A block is the template's own text
// for the option (the comment lines directly above its key, the key's line,
// its value and the comments inside it), re-indented to the level it goes
// to; templates are written with two-space indentation.
//
// Plain functions of their arguments; nothing here reads or writes files
// but UnknownCheck, which reads the one it is given.

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/config/schema.hpp"

namespace qob::core::configcmd {

using config::UnknownKey;
using config::UnknownKeys;
using config::UnknownKeysFile;

// The doctor's form of UnknownKeysFile: ok with an empty note when the file
// has no unknown key; not ok with the read or parse error's message, or with
// "ignored, the defaults apply: " and the keys' text forms joined by ", ".
struct UnknownResult {
  bool OK = false;
  std::string Note;
};
UnknownResult UnknownCheck(const std::string& path, const config::Schema* schema);

// One block that upgrade offers.
struct Addition {
  std::string Key;    // dotted path of the option in the template ("signing.quessa")
  std::string Text;   // the commented-out block, lines each ending with a line feed
  int AfterLine = 0;  // insert after this 1-based line of the file; 0: at the end
  friend bool operator==(const Addition&, const Addition&) = default;
};

// The template's options (keys the schema knows; every key without a
// schema) that the file neither sets nor mentions in a comment line
// "#key:" or "# key:" at the key's level and indentation, in template order,
// depth first. Nested levels are compared only for block mappings present
// in both whose field is a record; a present scalar, list, flow mapping or
// map-typed field is finished, and a one-of record set in the file offers
// none of its other fields. Errors: "parsing: <cause>" (the file),
// "parsing the full template: <cause>", "top level is not a mapping".
base::Result<std::vector<Addition>> Missing(std::string_view file, std::string_view full,
                                            const config::Schema* schema);

// The file with the additions inserted: those at line 0 appended at the
// end (trailing line feeds of the file dropped, each block preceded by an
// empty line), the others after their lines; no additions give the file
// unchanged, byte for byte.
std::string Apply(std::string_view file, const std::vector<Addition>& additions);

// Apply, refused when the result does not read as exactly the same YAML
// values as the file (a block that would land inside a multi-line scalar):
// "cannot place the added options without changing what the file says:
// <key>, ...". The file itself is then to be left as it is.
base::Result<std::string> ApplyChecked(std::string_view file,
                                       const std::vector<Addition>& additions);

}  // namespace qob::core::configcmd
