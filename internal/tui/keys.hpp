#pragma once

// The keys of the terminal UI: one table per view (packages.cpp,
// browse.cpp, registries.cpp, document.cpp) and one of the keys every view
// shares (model.cpp). A view's key handler, the lines of its keys overlay
// (? and F1) and its footer hints all come from its table and the shared
// one, so a key bound in a table is also listed. A view's binding of a key
// comes before the shared binding of the same key, which it hides from
// the overlay; so does an earlier binding of the same table. Plain values; used on the UI's thread
// only.

#include <string>
#include <vector>

#include "internal/tui/term/program.hpp"

namespace qob::tui {

struct model;

// Where a binding's footer hint stands: the shared first hint, the view's
// most used keys, the shared search, quit and help hints (so that those fit
// in 80 columns), the view's other keys, and the shared last hints.
enum class hintPlace { kFirst, kLead, kShared, kRest, kLast };

struct keyBinding {
  std::vector<std::string> keys;  // key names, as term::Key::Name gives them
  std::string help;               // its line in the keys overlay; empty: none
  std::string hint;               // its footer hint; empty: none
  hintPlace place = hintPlace::kRest;
  // Whether the binding holds in m now; null: always.
  bool (*applies)(const model& m) = nullptr;
  term::Cmd (*run)(model& m, const std::string& key) = nullptr;
  // What the key does where the bindings of it before this one do not
  // hold; listed only through them.
  bool fallback = false;
};
using keyTable = std::vector<keyBinding>;

// The tables.
const keyTable& packagesKeys();
const keyTable& browseKeys();
const keyTable& registriesKeys();
const keyTable& manualKeys();
const keyTable& sharedKeys();
// The table of the view m shows.
const keyTable& viewKeys(const model& m);

// The binding of key that holds in m: the view's first, then the shared
// one; null when none.
const keyBinding* findKey(const model& m, const std::string& key);
// Whether one of b's keys runs b in m now (a binding that none reaches is
// dead); a binding without keys, a second hint of another, counts as
// reached.
bool reached(const keyBinding& b, const model& m);
// The overlay's lines for m: of the view's bindings, then the shared ones,
// each that holds and that every one of its keys runs (so a line never
// names a key another binding took).
std::vector<std::string> keyHelpLines(const model& m);
// The footer hints of the same bindings, by place, the view's before the
// shared ones of a place.
std::vector<std::string> keyHints(const model& m);

}  // namespace qob::tui
