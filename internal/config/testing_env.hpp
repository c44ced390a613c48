#pragma once

// Test helper: points the settings package at a temporary tree. The user
// configuration directory is <tmp>/home/u/.config/zorvik, the system one
// <tmp>/etc/zorvik, the working directory <tmp>/wd, the home /home/u.

#include <map>
#include <string>

#include "core/paths/resolver.hpp"
#include "internal/config/config.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::config::testing {

class SettingsTree {
 public:
  explicit SettingsTree(std::map<std::string, std::string> env = {{"HOME", "/home/u"}}) {
    SetEnvironment({{core::paths::WithEnvironment(std::move(env)),
                     core::paths::WithPlatform("linux"), core::paths::WithRoot(tmp.path())},
                    tmp.Path("wd"),
                    [] { return std::optional<std::string>("/home/u"); }});
  }
  ~SettingsTree() { SetEnvironment({}); }
  SettingsTree(const SettingsTree&) = delete;
  SettingsTree& operator=(const SettingsTree&) = delete;

  std::string UserDir() const { return tmp.Path("home/u/.config/zorvik"); }
  std::string SystemDir() const { return tmp.Path("etc/zorvik"); }
  std::string UserFile() const { return UserDir() + "/zorvik.yaml"; }
  std::string SystemFile() const { return SystemDir() + "/zorvik.yaml"; }
  std::string WorkingFile() const { return tmp.Path("wd/zorvik.yaml"); }

  tests::support::TempDir tmp;
};

}  // namespace qob::config::testing
