#pragma once

// Helpers shared by the package's tests: fixture copies, test scripts and
// scoped changes of this process's environment.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/io.hpp"
#include "core/base/path.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::build::testing {

// Copies the tree at from (a testdata directory) to to, keeping file
// contents; files ending in ".sh" become executable whatever their mode in
// the checkout.
inline void CopyTree(const std::string& from, const std::string& to) {
  base::Error err =
      base::fs::Walk(from, [&](const std::string& rel, const base::fs::DirEntry& e) -> base::Error {
        const std::string dst = rel.empty() ? to : to + "/" + rel;
        if (e.IsDir()) return base::fs::MkdirAll(dst);
        base::Result<std::string> data = base::fs::ReadFile(from + "/" + rel);
        if (!data) return data.error();
        const mode_t mode = rel.ends_with(".sh") ? 0755 : 0644;
        if (base::Error err = base::fs::WriteFile(dst, *data, mode)) return err;
        ::chmod(dst.c_str(), mode);
        return {};
      });
  ASSERT_FALSE(err) << err.message();
}

// Puts the script testdata/scripts/<name> at rel below dir, executable, and
// returns its full path.
inline std::string InstallScript(const tests::support::TempDir& dir, std::string_view rel,
                                 std::string_view name) {
  base::Result<std::string> data = base::fs::ReadFile("testdata/scripts/" + std::string(name));
  EXPECT_TRUE(data) << data.error().message();
  return dir.Put(rel, data ? *data : "", 0755);
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The names of the staging directories in dir.
inline std::vector<std::string> StagingDirs(const std::string& dir) {
  std::vector<std::string> out;
  base::Result<std::vector<base::fs::DirEntry>> entries = base::fs::ReadDir(dir);
  if (!entries) return out;
  for (const base::fs::DirEntry& e : *entries) {
    if (e.name.starts_with(".qob-build-")) out.push_back(e.name);
  }
  return out;
}

// The lines of text.
inline std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// A writer that keeps what it gets and calls on_marker once, as soon as the
// text written so far holds marker: a test acts when a program has
// announced itself, however slow the machine is.
class MarkerWriter : public base::Writer {
 public:
  MarkerWriter(std::string marker, std::function<void()> on_marker)
      : marker_(std::move(marker)), on_marker_(std::move(on_marker)) {}

  base::Error Write(std::string_view data) override {
    text_.append(data);
    if (on_marker_ && text_.find(marker_) != std::string::npos) std::exchange(on_marker_, {})();
    return {};
  }
  base::Error Flush() override { return {}; }

  // Everything written so far.
  const std::string& str() const { return text_; }

 private:
  std::string marker_;               // the text waited for
  std::function<void()> on_marker_;  // empty once called
  std::string text_;                 // everything written
};

using tests::support::ScopedEnv;

}  // namespace qob::build::testing
