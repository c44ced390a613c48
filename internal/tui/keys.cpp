/*
 * Resolves a key press to a binding and derives the help lines and footer hints from that same
 * lookup. Each search walks the view's table before the shared one and stops at the first binding
 * that has the key and holds in the model. Being listed or reached is decided by asking findKey
 * again, so the texts follow what a key really runs.
 */
#include "internal/tui/keys.hpp"

#include <algorithm>

#include "internal/tui/model.hpp"

namespace qob::tui {
namespace {

bool holds(const keyBinding& b, const model& m) { return b.applies == nullptr || b.applies(m); }

bool binds(const keyBinding& b, const std::string& key) {
  return std::ranges::find(b.keys, key) != b.keys.end();
}

// Returns a pointer into the table, and callers compare such pointers for identity, so the table
// functions must hand out the same object on each call.
const keyBinding* findIn(const keyTable& table, const model& m, const std::string& key) {
  for (const keyBinding& b : table) {
    if (binds(b, key) && holds(b, m)) return &b;
  }
  return nullptr;
}

// Whether b is listed in m: it holds and every key of it runs it (a line
// never names a key that an earlier binding took).
bool listed(const keyBinding& b, const model& m) {
  // With no keys all_of is true, so a binding that carries only a hint is listed whenever it
  // holds.
  return holds(b, m) &&
         std::ranges::all_of(b.keys, [&](const std::string& key) { return findKey(m, key) == &b; });
}

}  // namespace

const keyTable& viewKeys(const model& m) {
  switch (m.view) {
    case viewBrowse:
      return browseKeys();
    case viewManual:
      return manualKeys();
    case viewRegistries:
      return registriesKeys();
    case viewPackages:
      break;
  }
  return packagesKeys();
}

const keyBinding* findKey(const model& m, const std::string& key) {
  if (const keyBinding* b = findIn(viewKeys(m), m, key)) return b;
  return findIn(sharedKeys(), m, key);
}

bool reached(const keyBinding& b, const model& m) {
  if (b.keys.empty()) return true;
  return std::ranges::any_of(b.keys, [&](const std::string& key) { return findKey(m, key) == &b; });
}

std::vector<std::string> keyHelpLines(const model& m) {
  std::vector<std::string> lines;
  for (const keyTable* table : {&viewKeys(m), &sharedKeys()}) {
    for (const keyBinding& b : *table) {
      if (!b.help.empty() && listed(b, m)) lines.push_back(b.help);
    }
  }
  return lines;
}

std::vector<std::string> keyHints(const model& m) {
  std::vector<const keyBinding*> shown;
  for (const keyTable* table : {&viewKeys(m), &sharedKeys()}) {
    for (const keyBinding& b : *table) {
      if (!b.hint.empty() && listed(b, m)) shown.push_back(&b);
    }
  }
  // The sort must be stable: within one place it keeps the view's hints ahead of the shared ones,
  // as collected above.
  std::ranges::stable_sort(shown, {}, [](const keyBinding* b) { return b->place; });
  std::vector<std::string> hints;
  for (const keyBinding* b : shown) hints.push_back(b->hint);
  return hints;
}

}  // namespace qob::tui
