/*
 * Builds installs in several profiles of a temporary environment, prunes them, and compares the
 * returned name@version ids and the remaining receipts with what the profiles' active versions
 * should keep.
 */
#include "internal/install/prune.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/fs_by_path.hpp"
#include "internal/install/install.hpp"
#include "internal/install/profiles.hpp"
#include "internal/install/test_env.hpp"

namespace qob::install {
namespace {

using fixture::Env;
using fixture::Tool;
using ::testing::ElementsAre;

std::vector<std::string> Ids(const base::Result<std::vector<store::Receipt>>& receipts) {
  EXPECT_TRUE(receipts) << receipts.error().message();
  std::vector<std::string> out;
  // EXPECT_TRUE does not stop the test, so a failed result must not be dereferenced here.
  if (receipts) {
    for (const store::Receipt& r : *receipts) out.push_back(r.Name + "@" + r.Version);
  }
  return out;
}

TEST(PruneTest, KeepsExactlyTheVersionsActiveSomewhere) {
  Env env;
  ASSERT_TRUE(env.Install(Tool("1.0.0")));
  ASSERT_TRUE(env.Install(Tool("2.0.0")));                       // active in default
  ASSERT_TRUE(env.Install(Tool("3.0.0"), {.Profile = "work"}));  // active in a rootless profile
  ASSERT_TRUE(env.Install(Tool("4.0.0"), {.Profile = "gone"}));
  ASSERT_TRUE(env.Install(Tool("5.0.0"), {.Profile = "gone"}));  // then removed: keeps nothing
  // 5.0.0 had taken over from 4.0.0 in this profile, and removing it does not make 4.0.0 active
  // again, so 4.0.0 is pruned below.
  ASSERT_TRUE(Remove(env.home, "acme/tool", "5.0.0"));
  ASSERT_TRUE(env.Install(Tool("1.0.0", "other/tool"), {.Profile = "work"}));
  ASSERT_TRUE(env.Install(Tool("2.0.0", "other/tool"), {.Profile = "work"}));

  const std::vector<std::string> dry = Ids(Prune(env.home, "", true));
  EXPECT_THAT(dry, ElementsAre("acme/tool@1.0.0", "acme/tool@4.0.0", "other/tool@1.0.0"));
  // Seven installs less the removed 5.0.0 leave six receipts.
  EXPECT_EQ(Ids(List(env.home)).size(), 6u) << "a dry run changes nothing";

  EXPECT_EQ(Ids(Prune(env.home, "", false)), dry);
  EXPECT_THAT(Ids(List(env.home)),
              ElementsAre("acme/tool@2.0.0", "acme/tool@3.0.0", "other/tool@2.0.0"));
}

TEST(PruneTest, ByNameAndWithoutPointers) {
  Env env;
  ASSERT_TRUE(env.Install(Tool("1.0.0")));
  ASSERT_TRUE(env.Install(Tool("1.0.0", "other/tool"), {.Profile = "work"}));
  EXPECT_TRUE(Ids(Prune(env.home, "not/installed", false)).empty());
  // 1.0.0 is still active in default, so naming the package removes nothing.
  EXPECT_TRUE(Ids(Prune(env.home, "acme/tool", false)).empty());

  // A package without any pointer loses every version; others are untouched.
  ASSERT_FALSE(base::fs::RemoveAll(env.home + "/profiles/default"));
  ASSERT_TRUE(env.Install(Tool("2.0.0"), {.Profile = "work"}));
  // Only the acme pointers go; other/tool stays active in work. The base::fs call returns an error
  // that is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(base::fs::RemoveAll(env.home + "/profiles/work/acme"));
  EXPECT_THAT(Ids(Prune(env.home, "acme/tool", false)),
              ElementsAre("acme/tool@1.0.0", "acme/tool@2.0.0"));
  EXPECT_THAT(Ids(List(env.home)), ElementsAre("other/tool@1.0.0"));
  // Deleting the profile directories by hand left this link from the default install in place, so
  // its absence shows that Prune went through Remove.
  EXPECT_FALSE(fixture::Exists(env.bin + "/tool")) << "pruning unlinks like Remove";
}

}  // namespace
}  // namespace qob::install
