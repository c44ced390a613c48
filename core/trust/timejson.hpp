#pragma once

// The JSON form of the times in trust records: RFC 3339 in UTC with up to
// nine fraction digits, as a string.

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/time.hpp"

namespace qob::core::trust::internal {

// The time in UTC as an RFC 3339 string.
base::json::Value TimeToJSON(const base::Time& t);

// Reads an RFC 3339 string (any offset); null leaves out unchanged; any
// other JSON value, or a string that is not a time, is an error.
base::Error TimeFromJSON(const base::json::Value& value, base::Time& out);

}  // namespace qob::core::trust::internal
