#pragma once

// The ordering of version texts used everywhere versions meet: sorting tags,
// picking the highest version, deciding whether a version is outdated. It is
// lenient and never fails: a leading "v" and "+build" metadata are ignored,
// the core before the first "-" is compared by "." components, and what
// follows that "-" ranks the version: pre-release (rc.1, alpha, dirty) below
// release below post-release (git-describe output such as 5-gabc123). An
// identifier is compared as a signed 64-bit integer when both sides are
// one, otherwise byte by byte. All functions are pure and thread-safe.

#include <string>
#include <string_view>
#include <vector>

namespace qob::semver {

// -1 when a is lower, 0 when a and b are equal in order, 1 when a is higher.
//
// Not a strict weak order: mixing numeric and text identifiers makes cycles
// (9 < 10 as numbers, 10 < 1a and 1a < 9 as texts). Do not pass Compare to
// std::sort or std::stable_sort, whose behaviour is undefined for such a
// comparison; use Sort.
int Compare(std::string_view a, std::string_view b);

// Sorts versions ascending by Compare, keeping the input order of versions
// that compare equal. It is a merge sort that asks Compare about two
// elements at a time and takes an element from the right run only when
// Compare says it is lower, so whatever Compare answers (even for a cycle)
// it stays in bounds, ends after O(n log n) comparisons and yields a
// permutation of its input. Where Compare is a strict weak order on the
// input, the result is sorted and stable.
void Sort(std::vector<std::string>& versions);

// The highest version unchanged (prefix and metadata kept), the earliest of
// equal ones; empty for an empty list. An empty text never replaces a
// non-empty one.
std::string Highest(const std::vector<std::string>& versions);

// True when tag, without its leading "v", metadata and suffix, is non-empty
// and its first "." part is a decimal signed 64-bit integer: v1.2.3, 1.x,
// 2024.05.01 but not latest, x.1 or -1.
bool LooksLikeVersion(std::string_view tag);

}  // namespace qob::semver
