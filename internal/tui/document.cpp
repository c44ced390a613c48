#include "internal/tui/document.hpp"

#include "internal/tui/model.hpp"

// Placeholder bodies until the document view lands.

namespace qob::tui {

void manualState::rebuild(std::string_view) {}

void openPackageManual(model&, const std::string&, std::vector<ManualTopic>) {}
void openAttestations(model&, const std::string&, std::vector<ManualTopic>) {}
void toggleManual(model&) {}
term::Cmd manualFetchCmd(model&) { return nullptr; }
std::pair<term::Cmd, bool> manualKey(model&, const std::string&) { return {nullptr, false}; }

std::string renderManualTopics(const model&, int, const core::tui::Styles&) { return ""; }
std::string renderManualDoc(const model&, int, const core::tui::Styles&) { return ""; }
std::string manualInfo(const model&) { return ""; }

}  // namespace qob::tui
