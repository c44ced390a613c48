#pragma once

// The few URL pieces the web UI's request rules need: form-encoded queries
// (parsed in order, written sorted by name) and the split of a relative
// target into path, query and fragment, over the escapes of
// core/base/url.hpp. Pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qob::webui::httpsec {

// The name and value pairs of a raw query in their order; pairs that do not
// decode are dropped.
using Query = std::vector<std::pair<std::string, std::string>>;
Query ParseQuery(std::string_view raw);

// The query in form encoding, pairs sorted by name (stable for one name).
std::string EncodeQuery(Query query);

// A relative target split at its first "?" and "#"; the path decoded.
struct Target {
  std::string Path{};      // decoded
  std::string RawPath{};   // as written
  std::string RawQuery{};  // without the "?"
  bool HasQuery = false;   // a "?" was present
  std::string Fragment{};  // as written, without the "#"
  bool HasFragment = false;
};
// Nothing when the path holds a malformed escape.
std::optional<Target> SplitTarget(std::string_view text);

}  // namespace qob::webui::httpsec
