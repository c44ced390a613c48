#pragma once

// The starter templates of qob init: a table of templates and the files of
// each, compiled into the program from cmd/qob/inittemplates/<name>/. In a
// file's path and content @NAME@ becomes the package name, @TYPE@ its type
// and @BIN@ the name's last element; a ".tmpl" ending is dropped.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"

namespace qob::cmd::qob {

struct InitTemplate {
  std::string Name;
  std::string DefaultType;
  std::string Summary;
};

// minimal, full, multi-platform, auto-version, in this order.
const std::vector<InitTemplate>& initTemplates();
// The names joined by "|".
std::string initTemplateNames();
// The template of exactly that name, or null.
const InitTemplate* findInitTemplate(std::string_view name);

// The files of t as (relative path, content) in path order, placeholders
// replaced and ".tmpl" dropped; the recipe is the file "Duzerazuvi".
std::vector<std::pair<std::string, std::string>> renderInitTemplate(const InitTemplate& t,
                                                                    const std::string& name,
                                                                    const std::string& type);

}  // namespace qob::cmd::qob
