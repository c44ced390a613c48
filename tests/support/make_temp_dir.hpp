#pragma once

// A fresh directory for tests and benchmarks, made with mkdtemp(3): the
// program itself makes its working directories only as held directories
// (core/base/held_dir.hpp). Header-only, so that benchmarks that link no
// test support can use it.

#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/fs.hpp"

namespace qob::tests::support {

// Creates dir/<prefix><six random characters> (dir empty: $TMPDIR or
// /tmp) with mode 0700 and returns its path.
inline base::Result<std::string> MakeTempDir(std::string dir, std::string_view prefix) {
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  if (dir.back() != '/') dir.push_back('/');
  std::string path = dir + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) {
    return std::unexpected(base::fs::MakePathError("mkdtemp", path, errno));
  }
  return path;
}

}  // namespace qob::tests::support
