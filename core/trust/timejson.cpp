// RFC 3339 times in trust records.

#include "core/trust/timejson.hpp"

#include <nlohmann/json.hpp>

#include "core/base/json.hpp"

namespace qob::core::trust::internal {

// Converting first means one instant gives one text, whatever offset t carried.
base::json::Value TimeToJSON(const base::Time& t) { return base::FormatRFC3339Nano(t.UTC()); }

base::Error TimeFromJSON(const base::json::Value& value, base::Time& out) {
  if (value.is_null()) return {};
  if (!value.is_string()) return base::json::TypeError(value, "time.Time");
  // get_ref needs a string value, which the check above ensures. out is assigned only after
  // parsing succeeds.
  base::Result<base::Time> t = base::ParseRFC3339(value.get_ref<const std::string&>());
  if (!t) return t.error();
  out = *t;
  return {};
}

}  // namespace qob::core::trust::internal
