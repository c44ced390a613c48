/*
 * Helpers for state kept under a home directory: opening the home, replacing a JSON file in it,
 * and checking paths and package names.
 */
#include "internal/install/state_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "internal/manifest/manifest.hpp"

namespace qob::install::internal {

base::Result<base::fs::Root> OpenHome(const std::string& home) {
  return base::fs::Root::Create(home, 0755);
}

base::Error WriteStateFile(const base::fs::Root& root, std::string_view rel,
                           std::string_view pattern, const base::json::Value& value) {
  // Encoding comes first, so a value that cannot be encoded leaves the existing file untouched.
  base::Result<std::string> text = base::json::Encode(value);
  if (!text) return text.error();
  *text += '\n';
  return root.WriteFileAtomic(rel, *text, pattern, 0600);
}

base::Result<std::string> Absolute(const std::string& path) {
  if (base::path::IsAbs(path)) return base::path::Clean(path);
  char buf[4096];
  // A working directory too long for the buffer makes getcwd fail, and that is returned as an
  // error.
  if (::getcwd(buf, sizeof buf) == nullptr) {
    return std::unexpected(base::fs::MakePathError("getwd", ".", errno));
  }
  return base::path::Join({buf, path});
}

base::Error CheckName(std::string_view name) {
  if (base::Error err = manifest::ValidatePackageName(name)) return err;
  // The name must already be in clean form: "a//b" would clean to "a/b", giving two spellings for
  // one path.
  if (base::path::Clean(name) != name) {
    return base::Errorf("invalid package name {}", base::Quote(name));
  }
  return {};
}

}  // namespace qob::install::internal
