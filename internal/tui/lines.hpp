#pragma once

// Panels are built as lists of rendered lines; wrapped texts and row
// blocks add several at once.

#include <string>
#include <vector>

namespace qob::tui {

inline void append(std::vector<std::string>& lines, const std::vector<std::string>& more) {
  lines.insert(lines.end(), more.begin(), more.end());
}

}  // namespace qob::tui
