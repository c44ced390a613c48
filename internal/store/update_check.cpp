/*
 * Turns an update record into JSON text and back, and keeps that text in one file below the cache
 * home. Writing goes through ToJSON, Encode and an atomic replace; reading goes through ReadFile,
 * Parse and FromJSON and stops at the first error. An absent list and an empty one stay distinct
 * in both directions, as null and [].
 */
#include "internal/store/update_check.hpp"

#include <nlohmann/json.hpp>

#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "internal/store/file_util.hpp"

namespace qob::store {

base::json::Value ToJSON(const UpdateCheck& c) {
  base::json::Value v = base::json::Value::object();
  v["checked_at"] = base::FormatRFC3339Nano(c.CheckedAt);
  if (!c.Updates) {
    v["updates"] = nullptr;
  } else {
    base::json::Value list = base::json::Value::array();
    for (const AvailableUpdate& u : *c.Updates) {
      base::json::Value e = base::json::Value::object();
      e["name"] = u.Name;
      e["installed"] = u.Installed;
      e["latest"] = u.Latest;
      list.push_back(std::move(e));
    }
    v["updates"] = std::move(list);
  }
  return v;
}

// Fills out member by member, so an error in "updates" can leave CheckedAt already set.
// ReadUpdateCheck decodes into a local record and drops it on error.
base::Error FromJSON(const base::json::Value& value, UpdateCheck& out) {
  if (!value.is_object()) return base::json::TypeError(value, "UpdateCheck");
  std::string checked_at;
  if (base::Error err = base::json::Field(value, "checked_at", checked_at)) return err;
  // An empty text leaves CheckedAt as it was instead of failing in the time parser.
  if (!checked_at.empty()) {
    base::Result<base::Time> t = base::ParseRFC3339(checked_at);
    if (!t) return t.error();
    out.CheckedAt = *t;
  }
  return base::json::Field(value, "updates", [&](const base::json::Value& list) {
    // Built aside and moved into out only after the last element has decoded, so a bad element
    // leaves out.Updates untouched.
    std::vector<AvailableUpdate> updates;
    base::Error err = base::json::Elements(list, [&](const base::json::Value& e) -> base::Error {
      if (!e.is_object()) return base::json::TypeError(e, "AvailableUpdate");
      AvailableUpdate u;
      if (base::Error fe = base::json::Field(e, "name", u.Name)) return fe;
      if (base::Error fe = base::json::Field(e, "installed", u.Installed)) return fe;
      if (base::Error fe = base::json::Field(e, "latest", u.Latest)) return fe;
      updates.push_back(std::move(u));
      return {};
    });
    if (!err) out.Updates = std::move(updates);
    return err;
  });
}

namespace {

// Shared by the reader's path and the writer's name inside the cache root, so both meet at one
// file.
constexpr std::string_view kUpdateCheckFile = "updates.json";

}  // namespace

std::string UpdateCheckPath(const std::string& cache_home) {
  return internal::Child(cache_home, kUpdateCheckFile);
}

base::Error WriteUpdateCheck(const std::string& cache_home, const UpdateCheck& c) {
  base::Result<base::fs::Root> cache = base::fs::Root::Create(cache_home, 0755);
  if (!cache) return cache.error();
  // Encoding comes before the write, so a record that cannot be encoded leaves the old file in
  // place.
  base::Result<std::string> text = base::json::Encode(ToJSON(c));
  if (!text) return text.error();
  *text += '\n';
  return cache->WriteFileAtomic(kUpdateCheckFile, *text, ".updates-*.json");
}

base::Result<std::optional<UpdateCheck>> ReadUpdateCheck(const std::string& cache_home) {
  base::Result<std::string> data = base::fs::ReadFile(UpdateCheckPath(cache_home));
  if (!data) {
    if (base::fs::IsNotExist(data.error())) return std::optional<UpdateCheck>();
    return std::unexpected(data.error());
  }
  base::Result<base::json::Value> v = base::json::Parse(*data);
  if (!v) return std::unexpected(v.error());
  UpdateCheck c;
  if (base::Error err = FromJSON(*v, c)) return std::unexpected(err);
  return std::optional<UpdateCheck>(std::move(c));
}

}  // namespace qob::store
