#pragma once

// The registries view (the registry contexts with their login state) and
// the input forms of the UI.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/partial.hpp"
#include "core/tui/kit.hpp"
#include "internal/tui/term/program.hpp"
#include "internal/tui/textinput.hpp"
#include "internal/tui/tui.hpp"

namespace qob::tui {

struct model;
struct registriesMsg;
struct menuItem;
enum viewKind : int;

struct registriesState {
  std::vector<Registry> regs{};
  core::tui::ListState list{};
  bool loading = false;
  base::Error loadErr{};
  viewKind prev{};
  std::string openAfterLoad{};

  void rebuild(std::string_view filter);
  // The context at the cursor, or null.
  const Registry* current() const;
};

struct formField {
  std::string label{};
  textInput input{};
};

// A titled list of text fields; submit gets the values in field order and
// returns the command to run (possibly none) or an error that keeps the
// form open.
struct form {
  std::string title{};
  std::vector<std::string> notes{};
  std::vector<formField> fields{};
  int idx = 0;
  std::string err{};
  std::function<base::Partial<term::Cmd>(model&, const std::vector<std::string>&)> submit{};
};

// Opens the view; returns the list request or none.
term::Cmd openRegistries(model& m);
term::Cmd registriesCmd(model& m);
term::Cmd handleRegistries(model& m, const registriesMsg& msg);
// Carries out the registry items of a menu (the menu is closed already).
term::Cmd runRegistryItem(model& m, const menuItem& item);
// The keys of an open form.
term::Cmd updateForm(model& m, const term::Key& key);
// Registries set, or the options list some context.
bool registriesEnabled(const model& m);

std::string renderRegistries(const model& m, int width, const core::tui::Styles& st);
std::string renderRegistryDetails(const model& m, int width, const core::tui::Styles& st);
std::string renderForm(const model& m, int width, const core::tui::Styles& st);

}  // namespace qob::tui
