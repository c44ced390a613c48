#include <cstddef>
#include <string_view>
#include <utility>

#include "gui/bridge/session.hpp"

namespace qob::gui::bridge {

// The embedded page.js (see CMakeLists.txt).
extern const std::pair<std::string_view, std::string_view> kPageFiles[];
extern const std::size_t kPageFilesCount;

std::string_view PageScript() { return kPageFiles[0].second; }

}  // namespace qob::gui::bridge
