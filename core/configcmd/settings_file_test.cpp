/*
 * Checks in a temporary directory that a settings file is replaced only on request, and that a
 * refused attempt leaves its content alone.
 */
#include "core/configcmd/settings_file.hpp"

#include <gtest/gtest.h>

#include "core/base/fs.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::core::configcmd::internal {
namespace {

TEST(WriteSettingsFile, NeverReplacesAnExistingFileUnlessTold) {
  tests::support::TempDir tmp;
  const std::string path = tmp.Put("zorvik.yaml", "mine: 1\n", 0640);
  base::Error err = WriteSettingsFile(path, "theirs: 2\n", /*replace=*/false);
  EXPECT_EQ(err.message(), "create " + path + ": file exists");
  EXPECT_TRUE(base::fs::IsExist(err));
  EXPECT_EQ(tmp.Read("zorvik.yaml"), "mine: 1\n");
  ASSERT_FALSE(WriteSettingsFile(path, "theirs: 2\n", /*replace=*/true));
  EXPECT_EQ(tmp.Read("zorvik.yaml"), "theirs: 2\n");
  // The refused write returns before it creates a temporary file; the successful one must have
  // renamed its own over the target, so one entry remains.
  std::vector<base::fs::DirEntry> entries = *base::fs::ReadDir(tmp.path());
  EXPECT_EQ(entries.size(), 1u) << "a temporary file was left behind";
}

}  // namespace
}  // namespace qob::core::configcmd::internal
