#include "internal/tui/browse.hpp"

#include "internal/tui/model.hpp"

// Placeholder bodies until the browse view lands.

namespace qob::tui {

std::string label(itemKind) { return ""; }
std::string marker(itemKind) { return ""; }

void browseState::rebuild(std::string_view) {}
void browseState::setItems(const ociclient::BrowseResult&, std::string_view) {}
const item* browseState::current() const { return nullptr; }
browseState::itemCounts browseState::counts() const { return {}; }
std::string browseState::tagRef(std::string_view tag) const {
  return path + ":" + std::string(tag);
}
std::string browseState::repoRef(std::string_view name) const {
  return path + "/" + std::string(name);
}

browseState newBrowseState(std::string_view path) {
  browseState b;
  b.path = std::string(path);
  return b;
}

term::Cmd navigate(model&, const std::string&, const std::string&) { return nullptr; }
term::Cmd loadCmd(const model&, const std::string&) { return nullptr; }
term::Cmd handleBrowse(model&, const browseMsg&) { return nullptr; }
term::Cmd handleDescribe(model&, const describeMsg&) { return nullptr; }
term::Cmd handleRepoDescribe(model&, const repoDescribeMsg&) { return nullptr; }
term::Cmd maybeDescribe(model&) { return nullptr; }
term::Cmd prefetchCmd(model&) { return nullptr; }
term::Cmd browseKey(model&, const std::string&) { return nullptr; }

std::string renderBrowse(const model&, int, const core::tui::Styles&) { return ""; }
std::string renderBrowseDetails(const model&, int, const core::tui::Styles&) { return ""; }

}  // namespace qob::tui
