/*
 * Answers small questions about files through lstat and a directory read, so a final symbolic link
 * is judged itself and not its target. A failure in Lstat fails the test, while Exists and Names
 * turn it into an ordinary answer.
 */
#include "tests/support/files.hpp"

#include <gtest/gtest.h>

#include "core/base/fs.hpp"

namespace qob::tests::support {

struct stat Lstat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The mask drops the file type: 0100644 becomes 0644.
mode_t ModeOf(const std::string& path) { return Lstat(path).st_mode & 07777; }

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool SameFile(const std::string& a, const std::string& b) {
  const struct stat sa = Lstat(a), sb = Lstat(b);
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  if (base::Result<std::vector<base::fs::DirEntry>> entries = base::fs::ReadDir(dir)) {
    for (const base::fs::DirEntry& e : *entries) names.push_back(e.name);
  }
  return names;
}

}  // namespace qob::tests::support
