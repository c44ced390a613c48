#include "internal/tui/registries.hpp"

#include "internal/tui/model.hpp"

// Placeholder bodies until the registries view lands.

namespace qob::tui {

void registriesState::rebuild(std::string_view) {}
const Registry* registriesState::current() const { return nullptr; }

term::Cmd openRegistries(model&) { return nullptr; }
term::Cmd registriesCmd(model&) { return nullptr; }
term::Cmd handleRegistries(model&, const registriesMsg&) { return nullptr; }
term::Cmd registriesKey(model&, const std::string&) { return nullptr; }
term::Cmd runRegistryItem(model&, const menuItem&) { return nullptr; }
term::Cmd updateForm(model&, const term::Key&) { return nullptr; }
bool registriesEnabled(const model&) { return false; }

std::string renderRegistries(const model&, int, const core::tui::Styles&) { return ""; }
std::string renderRegistryDetails(const model&, int, const core::tui::Styles&) { return ""; }
std::string renderForm(const model&, int, const core::tui::Styles&) { return ""; }

}  // namespace qob::tui
