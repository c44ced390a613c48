#pragma once

// The two result forms of every command: aligned text tables and indented
// JSON. Both write only to the writer they are given and hold no state;
// concurrent calls on different writers are safe.

#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/io.hpp"
#include "core/base/json.hpp"

namespace qob::cliutil {

// Writes header and rows as lines of tab-separated cells through an
// aligning writer, then flushes w. Every cell but the last of a line is
// padded with spaces to its column's width plus two; a column is the k-th
// cell of a run of consecutive lines that all have more than k cells before
// their last, so a shorter row splits the columns it does not reach. Widths
// count code points. The header line is written even when empty. Returns
// the first write error (nothing more is written after it), else the error
// of the flush.
base::Error Table(base::Writer& w, const std::vector<std::string>& header,
                  const std::vector<std::vector<std::string>>& rows);

// Writes value as JSON indented by two spaces (base::json::Encode with its
// defaults: <, > and & escaped) and one newline, then flushes w. A value
// that cannot be encoded writes nothing and returns the encoder's error.
// Records build value with their own fields in order; maps go in key order.
base::Error JSON(base::Writer& w, const base::json::Value& value);

}  // namespace qob::cliutil
