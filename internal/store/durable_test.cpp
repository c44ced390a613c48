#include "internal/store/durable.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace qob::store {
namespace {

using tests::support::TempDir;

using Way = std::function<base::Error(const std::vector<std::string>&)>;

// The same path n times: enough for the syncs that switch ways by count.
std::vector<std::string> Times(const std::string& path, size_t n) {
  return std::vector<std::string>(n, path);
}

// Every way takes nothing, a few paths and many paths of what it is for,
// and names the path it could not open.
TEST(DurableTest, EachWaySyncsWhatItIsForAndNamesAMissingPath) {
  TempDir dir;
  const std::string file = dir.Put("d/f", "bytes");
  const std::string sub = dir.Path("d");
  const std::string missing = dir.Path("d/gone");
  struct Case {
    const char* name;
    Way way;
    std::string path;  // of the kind the way is for
  };
  const Case cases[] = {
      {"FlushFiles", FlushFiles, file},
      {"FlushDirs", FlushDirs, sub},
      {"SyncFileSystems of files", SyncFileSystems, file},
      {"SyncFileSystems of directories", SyncFileSystems, sub},
      {"DefaultSync contents", DefaultSync().Contents, file},
      {"DefaultSync names", DefaultSync().Names, sub},
  };
  for (const Case& c : cases) {
    for (size_t n : {0, 1, 100}) {
      EXPECT_FALSE(c.way(Times(c.path, n))) << c.name << " of " << n;
      std::vector<std::string> with_missing = Times(c.path, n);
      with_missing.push_back(missing);
      base::Error err = c.way(with_missing);
      ASSERT_TRUE(err) << c.name << " of " << n;
      EXPECT_NE(err.message().find(missing), std::string::npos) << err.message();
    }
  }
}

}  // namespace
}  // namespace qob::store
