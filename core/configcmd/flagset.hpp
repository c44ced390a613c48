#pragma once

// The option parser of the config sub-commands: one or two leading dashes,
// "-name=value" or the next argument for a text option, a boolean alone or
// "=true"/"=false", parsing stops at the first argument that is no option
// or after "--". Problems and the option list go to the error writer.
// Internal to package configcmd.

#include <string>
#include <vector>

#include "core/base/io.hpp"

namespace qob::core::configcmd::internal {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // target must outlive the parse.
  void Bool(std::string name, bool& target, std::string help);
  void Text(std::string name, std::string& target, std::string help);

  // Parses args. Returns -1 when the sub-command goes on; otherwise the exit code to end with:
  // 0 for -h/--help (the option list printed), 2 for a bad option or value
  // (the problem and the list printed), 2 for a leftover argument
  // ("<name>: unexpected argument "<arg>"").
  int Parse(const std::vector<std::string>& args, base::Writer& err);

 private:
  struct Flag {
    std::string name;
    std::string help;
    bool* boolean = nullptr;      // a boolean option
    std::string* text = nullptr;  // a text option
  };
  const Flag* Lookup(const std::string& name) const;
  void PrintDefaults(base::Writer& err) const;

  std::string name_;         // "<program> config <sub-command>"
  std::vector<Flag> flags_;  // in declaration order
};

}  // namespace qob::core::configcmd::internal
