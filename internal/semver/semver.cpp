#include "internal/semver/semver.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace qob::semver {
namespace {

// A version text without its leading "v" and build metadata, split at the
// first "-".
struct Pieces {
  std::string_view core;
  std::string_view suffix;  // empty when there is no "-"
};

// The position of the first c in s, or npos. Version texts are short, so a
// plain loop beats a call to memchr here.
inline std::size_t Find(std::string_view s, char c) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == c) return i;
  }
  return std::string_view::npos;
}

Pieces Split(std::string_view v) {
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  std::size_t dash = std::string_view::npos;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '+') {
      v = v.substr(0, i);
      break;
    }
    if (v[i] == '-' && dash == std::string_view::npos) dash = i;
  }
  if (dash == std::string_view::npos) return {v, {}};
  return {v.substr(0, dash), v.substr(dash + 1)};
}

// Parses a decimal signed 64-bit integer: an optional sign, then digits
// only (no blanks, no separators), in range.
bool ParseInt64(std::string_view s, int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  // Magnitude up to 2^63 for a negative value, 2^63 - 1 otherwise.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

int Sign(int v) { return (v > 0) - (v < 0); }

int CompareIdentifiers(std::string_view a, std::string_view b) {
  int64_t x = 0, y = 0;
  if (ParseInt64(a, x) && ParseInt64(b, y)) return (x > y) - (x < y);
  return Sign(a.compare(b));
}

// The part of text before the next sep, advancing text past it. Sets more
// to false when this was the last part.
std::string_view NextPart(std::string_view& text, char sep, bool& more) {
  std::size_t at = Find(text, sep);
  std::string_view part = text.substr(0, at);
  more = at != std::string_view::npos;
  text = more ? text.substr(at + 1) : std::string_view{};
  return part;
}

int CompareComponents(std::string_view a, std::string_view b) {
  if (Find(a, '.') == std::string_view::npos && Find(b, '.') == std::string_view::npos) {
    return CompareIdentifiers(a, b);
  }
  bool more_a = true, more_b = true;
  while (more_a && more_b) {
    std::string_view x = NextPart(a, '.', more_a);
    std::string_view y = NextPart(b, '.', more_b);
    if (int c = CompareIdentifiers(x, y)) return c;
  }
  return more_a - more_b;  // the one with fewer parts is lower
}

// Compares a and b split at sep position by position with compare; a
// position that one side lacks counts as the empty text.
template <class Cmp>
int ComparePadded(std::string_view a, std::string_view b, char sep, Cmp compare) {
  bool more_a = true, more_b = true;
  while (more_a || more_b) {
    std::string_view x = more_a ? NextPart(a, sep, more_a) : std::string_view{};
    std::string_view y = more_b ? NextPart(b, sep, more_b) : std::string_view{};
    if (int c = compare(x, y)) return c;
  }
  return 0;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

constexpr int kPreRelease = 0;
constexpr int kRelease = 1;
constexpr int kPostRelease = 2;

std::string_view FirstDashPart(std::string_view suffix) {
  return suffix.substr(0, Find(suffix, '-'));
}

int Rank(std::string_view suffix) {
  if (suffix.empty()) return kRelease;
  return AllDigits(FirstDashPart(suffix)) ? kPostRelease : kPreRelease;
}

bool IsDirty(std::string_view suffix) { return suffix == "dirty" || suffix.ends_with("-dirty"); }

// Merges the sorted runs src[lo, mid) and src[mid, hi) into dst[lo, hi).
// Every step moves exactly one element, so the loop ends whatever Compare
// answers; the left element wins ties, which keeps the sort stable.
void Merge(const std::vector<std::string*>& src, std::vector<std::string*>& dst, std::size_t lo,
           std::size_t mid, std::size_t hi) {
  std::size_t i = lo, j = mid, k = lo;
  while (i < mid && j < hi) {
    if (Compare(*src[j], *src[i]) < 0) {
      dst[k++] = src[j++];
    } else {
      dst[k++] = src[i++];
    }
  }
  while (i < mid) dst[k++] = src[i++];
  while (j < hi) dst[k++] = src[j++];
}

}  // namespace

int Compare(std::string_view a, std::string_view b) {
  Pieces x = Split(a);
  Pieces y = Split(b);
  if (int c = ComparePadded(x.core, y.core, '.', CompareIdentifiers)) return c;

  int rank_x = Rank(x.suffix);
  int rank_y = Rank(y.suffix);
  if (rank_x != rank_y) return rank_x < rank_y ? -1 : 1;
  if (x.suffix.empty() && y.suffix.empty()) return 0;

  if (rank_x == kPostRelease) {
    if (int c = CompareComponents(FirstDashPart(x.suffix), FirstDashPart(y.suffix))) return c;
  }
  bool dirty_x = IsDirty(x.suffix);
  bool dirty_y = IsDirty(y.suffix);
  if (dirty_x != dirty_y) return dirty_x ? -1 : 1;
  return ComparePadded(x.suffix, y.suffix, '-', CompareComponents);
}

void Sort(std::vector<std::string>& versions) {
  const std::size_t n = versions.size();
  if (n < 2) return;
  // Sort pointers (cheap to move), then put the strings in that order.
  std::vector<std::string*> order(n), scratch(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = &versions[i];
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      std::size_t mid = std::min(lo + width, n);
      std::size_t hi = std::min(lo + 2 * width, n);
      Merge(order, scratch, lo, mid, hi);
    }
    order.swap(scratch);
  }
  std::vector<std::string> sorted;
  sorted.reserve(n);
  for (std::string* v : order) sorted.push_back(std::move(*v));
  versions = std::move(sorted);
}

std::string Highest(const std::vector<std::string>& versions) {
  const std::string* best = nullptr;
  for (const std::string& v : versions) {
    if (best == nullptr || best->empty() || Compare(v, *best) > 0) best = &v;
  }
  return best != nullptr ? *best : std::string();
}

bool LooksLikeVersion(std::string_view tag) {
  std::string_view core = Split(tag).core;
  int64_t ignored = 0;
  return !core.empty() && ParseInt64(core.substr(0, Find(core, '.')), ignored);
}

}  // namespace qob::semver
