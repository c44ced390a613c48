// What the setup table shows for a change with several files.

#include <gtest/gtest.h>

#include "cmd/qob/setup_operations.hpp"

namespace qob::cmd::qob {
namespace {

TEST(SetupDisplayRoot, CommonDirectoryAndBundles) {
  const struct {
    std::vector<std::string> files;
    std::string want;
  } cases[] = {
      {{"/a/b/one", "/a/b/two"}, "/a/b"},
      {{"/a/b/one", "/a/c/two"}, "/a"},
      {{"/a/bc/one", "/a/b/two"}, "/a"},  // a name prefix is not a directory
      {{"/x/one", "/y/two"}, "/"},
      {{"/u/Applications/App.app/Contents/Info.plist",
        "/u/Applications/App.app/Contents/MacOS/launcher"},
       "/u/Applications/App.app"},
      {{"/u/Applications/App.app/Contents/MacOS/a", "/u/Applications/App.app/Contents/MacOS/b"},
       "/u/Applications/App.app"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SetupDisplayRoot({.Files = c.files}), c.want) << c.files[0] << " " << c.files[1];
  }
}

}  // namespace
}  // namespace qob::cmd::qob
