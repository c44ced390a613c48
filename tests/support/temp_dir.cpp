/*
 * Makes a directory under $TMPDIR or /tmp, resolves relative names against it and removes the tree
 * at the end. Errors are reported with ADD_FAILURE, which marks the test failed but lets it run
 * on.
 */
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/path.hpp"
#include "tests/support/make_temp_dir.hpp"

namespace qob::tests::support {

TempDir::TempDir() {
  base::Result<std::string> dir = qob::tests::support::MakeTempDir("", "qob-test-");
  if (!dir) {
    ADD_FAILURE() << dir.error().message();
    // path_ stays empty, which tells the destructor that there is nothing to remove.
    return;
  }
  path_ = *dir;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  if (base::Error err = base::fs::RemoveAll(path_)) ADD_FAILURE() << err.message();
}

std::string TempDir::Path(std::string_view rel) const { return path_ + "/" + std::string(rel); }

// Put("a/b.txt", ...) first makes the directory a, then the file. Each step is tried even when the
// one before failed, and the full path is returned in either case.
std::string TempDir::Put(std::string_view rel, std::string_view content, mode_t mode) const {
  std::string full = Path(rel);
  if (base::Error err = base::fs::MkdirAll(base::path::Dir(full))) ADD_FAILURE() << err.message();
  if (base::Error err = base::fs::WriteFile(full, content, mode)) ADD_FAILURE() << err.message();
  // WriteFile leaves an existing file's mode alone and applies the umask.
  if (::chmod(full.c_str(), mode) != 0) ADD_FAILURE() << "chmod " << full;
  return full;
}

std::string TempDir::Read(std::string_view rel) const {
  base::Result<std::string> data = base::fs::ReadFile(Path(rel));
  if (!data) {
    ADD_FAILURE() << data.error().message();
    return "";
  }
  return *data;
}

}  // namespace qob::tests::support
