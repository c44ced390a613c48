#pragma once

// The update-check cache: the answer of the last `update` command (which
// installed packages have newer versions), kept in <cache home>/updates.json
// so that `list` can show available updates without the network. Losing it
// loses nothing but the hint. No lock: writers replace the file by one
// rename, so readers see the old or the new record, never a mixture.

#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/time.hpp"

namespace qob::store {

struct AvailableUpdate {
  std::string Name{};       // package name
  std::string Installed{};  // the installed version the hint is for
  std::string Latest{};     // the newest version found

  friend bool operator==(const AvailableUpdate&, const AvailableUpdate&) = default;
};

// JSON: {"checked_at": RFC 3339, "updates": [...] or null}.
struct UpdateCheck {
  base::Time CheckedAt{};                                 // the writer passes UTC
  std::optional<std::vector<AvailableUpdate>> Updates{};  // absent is written as null

  friend bool operator==(const UpdateCheck&, const UpdateCheck&) = default;
};

base::json::Value ToJSON(const UpdateCheck& c);
base::Error FromJSON(const base::json::Value& value, UpdateCheck& out);

// <cache home>/updates.json.
std::string UpdateCheckPath(const std::string& cache_home);

// Writes c (two-space indentation, final newline, mode 0600) through a
// temporary ".updates-*.json" file and one rename, creating the cache home
// (0755). Errors are returned unchanged.
base::Error WriteUpdateCheck(const std::string& cache_home, const UpdateCheck& c);

// The cached record; nothing (and no error) when the file does not exist.
// Read and decode errors are returned unchanged.
base::Result<std::optional<UpdateCheck>> ReadUpdateCheck(const std::string& cache_home);

}  // namespace qob::store
