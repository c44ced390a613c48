/*
 * Turns form queries into pairs and back, and cuts a relative target into its parts, leaving the
 * escape rules to core/base.
 */
#include "webui/httpsec/url.hpp"

#include <algorithm>

#include "core/base/url.hpp"

namespace qob::webui::httpsec {

Query ParseQuery(std::string_view raw) {
  return base::ParseQuery(raw, /*semicolon_is_error=*/false).pairs;
}

std::string EncodeQuery(Query query) {
  // A stable sort keeps repeated names in request order, where their sequence can carry meaning.
  std::stable_sort(query.begin(), query.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : query) {
    if (!out.empty()) out += '&';
    out += base::QueryEscape(name) + "=" + base::QueryEscape(value);
  }
  return out;
}

std::optional<Target> SplitTarget(std::string_view text) {
  Target t;
  // The fragment goes first, so a "?" inside it is not taken for a query: "/a#b?c" has no query.
  if (std::size_t hash = text.find('#'); hash != std::string_view::npos) {
    t.Fragment = std::string(text.substr(hash + 1));
    t.HasFragment = true;
    text = text.substr(0, hash);
  }
  if (std::size_t q = text.find('?'); q != std::string_view::npos) {
    t.RawQuery = std::string(text.substr(q + 1));
    t.HasQuery = true;
    text = text.substr(0, q);
  }
  base::Result<std::string> path = base::PercentDecode(text, false);
  if (!path) return std::nullopt;
  t.Path = std::move(*path);
  t.RawPath = std::string(text);
  return t;
}

}  // namespace qob::webui::httpsec
