#include "core/base/held_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/freed.hpp"
#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/kill_point.hpp"
#include "core/base/path.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::base::fs {
namespace {

using tests::support::Exists;
using tests::support::TempDir;

// Every kind of entry a sweep meets beside the directories of live runs:
// only abandoned directories of the prefix are taken, and nothing outside
// them is touched.
// Making a held directory first removes what killed runs left of its name
// in the same parent, read-only directories and all, and nothing else.
TEST(HeldDirTest, MakingOneSweepsTheAbandonedOfItsName) {
  TempDir dir;
  const std::string parent = dir.Path("out");
  ASSERT_FALSE(MkdirAll(parent));
  base::Result<HeldDir> live = HeldDir::Create(parent, ".x-");
  ASSERT_TRUE(live) << live.error().message();
  dir.Put("out/.x-killed/sealed/f", "left by a killed run");
  ASSERT_EQ(::chmod(dir.Path("out/.x-killed/sealed").c_str(), 0500), 0);
  ASSERT_EQ(::chmod(dir.Path("out/.x-killed").c_str(), 0500), 0);
  dir.Put("out/.y-other/f", "another name");
  base::Result<HeldDir> next = HeldDir::Create(parent, ".x-");
  ASSERT_TRUE(next) << next.error().message();
  std::vector<std::string> names = tests::support::Names(parent);
  std::vector<std::string> want = {live->Name(), next->Name(), ".y-other"};
  std::sort(names.begin(), names.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
}

TEST(HeldDirTest, OnlyAbandonedDirectoriesAreTaken) {
  TempDir dir;
  const std::string parent = dir.Path("out");
  ASSERT_FALSE(MkdirAll(parent));
  base::Result<HeldDir> live = HeldDir::Create(parent, ".x-");
  ASSERT_TRUE(live) << live.error().message();
  base::Result<HeldDir> ended = HeldDir::Create(parent, ".x-");
  ASSERT_TRUE(ended) << ended.error().message();
  const std::string ended_path = ended->Path();
  ended = HeldDir();  // its maker ended without removing it
  dir.Put("out/.x-plain/f", "left by a killed run");
  dir.Put("out/.x-file", "a file, not a directory");
  dir.Put("victim/keep", "not ours to remove");
  ASSERT_EQ(::symlink(dir.Path("victim").c_str(), (parent + "/.x-link").c_str()), 0);
  dir.Put("out/.y-other/f", "another prefix");

  std::vector<std::string> seen;
  ASSERT_FALSE(ForEachAbandoned(parent, ".x-", [&](const std::string& path) {
    seen.push_back(path);
    return RemoveAll(path);
  }));
  std::sort(seen.begin(), seen.end());
  std::vector<std::string> want = {ended_path, parent + "/.x-plain"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(seen, want);
  EXPECT_FALSE(Exists(ended_path));
  EXPECT_FALSE(Exists(parent + "/.x-plain"));
  EXPECT_TRUE(Exists(live->Path()));
  EXPECT_TRUE(Exists(parent + "/.x-file"));
  EXPECT_TRUE(Exists(dir.Path("victim/keep")));
  EXPECT_TRUE(Exists(parent + "/.y-other/f"));

  // A directory taken by one sweep is not another's meanwhile.
  base::Result<std::optional<UniqueFd>> first = TakeAbandoned(parent + "/.y-other");
  ASSERT_TRUE(first && *first);
  base::Result<std::optional<UniqueFd>> second = TakeAbandoned(parent + "/.y-other");
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);

  // Nothing to sweep where nothing is.
  EXPECT_FALSE(ForEachAbandoned(dir.Path("missing"), ".x-", RemoveAll));
}

TEST(HeldDirTest, CreateSetsTheModeExactly) {
  TempDir dir;
  for (mode_t mode : {0700, 0755}) {
    base::Result<HeldDir> held = HeldDir::Create(dir.Path("."), ".m-", mode);
    ASSERT_TRUE(held) << held.error().message();
    struct stat st {};
    ASSERT_EQ(::lstat(held->Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
}

// A child that holds a directory and is killed leaves it abandoned; while
// it runs, the directory is live for this process too.
TEST(HeldDirTest, AKilledHolderLeavesItsDirectoryAbandoned) {
  TempDir dir;
  const std::string parent = dir.Path(".");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    base::Result<HeldDir> held = HeldDir::Create(parent, ".k-");
    const std::string line = held ? held->Path() + "\n" : "\n";
    (void)!::write(ready[1], line.data(), line.size());
    ::pause();  // until killed
    ::_exit(1);
  }
  ::close(ready[1]);
  std::string path;
  char c;
  while (::read(ready[0], &c, 1) == 1 && c != '\n') path.push_back(c);
  ::close(ready[0]);
  ASSERT_FALSE(path.empty());
  base::Result<std::optional<UniqueFd>> while_live = TakeAbandoned(path);
  ASSERT_TRUE(while_live);
  EXPECT_FALSE(*while_live);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  base::Result<std::optional<UniqueFd>> after = TakeAbandoned(path);
  ASSERT_TRUE(after);
  EXPECT_TRUE(*after);
}

// Every directory below root (root too) made writable again, so that the
// test directory can be removed; a link is not followed.
void Unseal(const std::string& root) {
  (void)Walk(root, [&](const std::string& rel, const DirEntry& e) {
    if (e.IsDir()) (void)::chmod((rel.empty() ? root : root + "/" + rel).c_str(), 0700);
    return Error();
  });
}

// The mode and content of everything below root, by relative path.
std::map<std::string, std::pair<mode_t, std::string>> Snapshot(const std::string& root) {
  std::map<std::string, std::pair<mode_t, std::string>> out;
  (void)Walk(root, [&](const std::string& rel, const DirEntry& e) {
    const std::string path = rel.empty() ? root : root + "/" + rel;
    Result<std::string> content = e.IsRegular() ? ReadFile(path) : std::string();
    out[rel] = {tests::support::ModeOf(path), content ? *content : "unreadable"};
    return Error();
  });
  return out;
}

// Every road by which an abandoned directory is taken, counted or removed,
// with the directory itself or one inside it swapped for a link to a sealed
// tree of the user's at the moment the code is about to act on it (after it
// was listed, checked and locked). The tree outside stays exactly as it was
// and counts nothing; with no swap, each road removes (or counts) the whole
// sealed abandoned tree.
TEST(HeldDirTest, ASweptDirectorySwappedForALinkLeadsNothingOutside) {
  struct Road {
    std::string name;
    bool removes;  // removes the abandoned directory (else counts it)
    // Takes the abandoned directories of parent and acts on them; the bytes
    // a count found.
    std::function<int64_t(const std::string& parent)> run;
  };
  const std::vector<Road> roads = {
      {"the sweep of HeldDir::Create", true,
       [](const std::string& parent) {
         Result<HeldDir> held = HeldDir::Create(parent, ".x-");
         EXPECT_TRUE(held) << held.error().message();
         return int64_t{0};
       }},
      {"ForEachAbandoned and RemoveAbandoned", true,
       [](const std::string& parent) {
         Result<Root> root = Root::Open(parent);
         EXPECT_TRUE(root);
         EXPECT_FALSE(ForEachAbandoned(
             *root, ".x-", [&](const Abandoned& taken) { return RemoveAbandoned(*root, taken); }));
         return int64_t{0};
       }},
      {"TakeAbandoned and RemoveAbandoned", true,
       [](const std::string& parent) {
         Result<Root> root = Root::Open(parent);
         EXPECT_TRUE(root);
         Result<std::optional<Abandoned>> taken = TakeAbandoned(*root, ".x-dead");
         EXPECT_TRUE(taken && *taken);
         EXPECT_FALSE(RemoveAbandoned(*root, **taken));
         return int64_t{0};
       }},
      {"FreedSpace::RemoveTree of a taken directory", false,
       [](const std::string& parent) {
         Result<Root> root = Root::Open(parent);
         EXPECT_TRUE(root);
         Result<std::optional<Abandoned>> taken = TakeAbandoned(*root, ".x-dead");
         EXPECT_TRUE(taken && *taken);
         FreedSpace freed;
         return freed.RemoveTree((*taken)->dir);
       }},
      {"FreedSpace::RemoveTree of a path from ForEachAbandoned", false,
       [](const std::string& parent) {
         FreedSpace freed;
         int64_t bytes = 0;
         EXPECT_FALSE(ForEachAbandoned(parent, ".x-", [&](const std::string& path) {
           bytes += freed.RemoveTree(path);
           return Error();
         }));
         return bytes;
       }},
  };
  constexpr int64_t kAbandonedBytes = 6;  // "a", "bb" and "ccc" below
  // The directory swapped, below out/.x-dead; nullopt: none.
  const std::vector<std::optional<std::string>> swaps = {std::nullopt, "", "sub"};
  for (const Road& road : roads) {
    for (const std::optional<std::string>& swap : swaps) {
      SCOPED_TRACE(road.name + (swap ? ", swapping .x-dead/" + *swap : ", no swap"));
      TempDir dir;
      dir.Put("out/.x-dead/f", "a", 0444);
      dir.Put("out/.x-dead/sub/g", "bb", 0444);
      dir.Put("out/.x-dead/sub/inner/h", "ccc", 0444);
      for (const char* sealed : {"out/.x-dead/sub/inner", "out/.x-dead/sub", "out/.x-dead"}) {
        ASSERT_EQ(::chmod(dir.Path(sealed).c_str(), 0500), 0);
      }
      dir.Put("outside/f", std::string(100, 'o'), 0444);
      dir.Put("outside/d/g", std::string(100, 'p'), 0444);
      ASSERT_EQ(::chmod(dir.Path("outside/d").c_str(), 0555), 0);
      ASSERT_EQ(::chmod(dir.Path("outside").c_str(), 0500), 0);
      const auto before = Snapshot(dir.Path("outside"));

      const std::string target =
          base::path::Join({dir.Path("out/.x-dead"), swap ? *swap : std::string()});
      bool swapped = false;
      SetStepHook([&](std::string_view, const std::string& path) {
        if (!swap || swapped || path != target) return;
        swapped = true;
        // Whoever swaps it may write where it is (and a directory moves to
        // another parent only with its own write bit).
        ASSERT_EQ(::chmod(base::path::Dir(target).c_str(), 0700), 0);
        ASSERT_EQ(::chmod(target.c_str(), 0700), 0);
        ASSERT_EQ(::rename(target.c_str(), dir.Path("aside").c_str()), 0);
        ASSERT_EQ(::symlink(dir.Path("outside").c_str(), target.c_str()), 0);
      });
      const int64_t bytes = road.run(dir.Path("out"));
      SetStepHook({});

      EXPECT_EQ(Snapshot(dir.Path("outside")), before);
      if (swap) {
        EXPECT_TRUE(swapped) << "no step acted on " << target;
        EXPECT_LE(bytes, kAbandonedBytes);
      } else if (road.removes) {
        EXPECT_FALSE(Exists(dir.Path("out/.x-dead")));
      } else {
        EXPECT_EQ(bytes, kAbandonedBytes);
      }
      for (const char* tree : {"out", "outside", "aside"}) Unseal(dir.Path(tree));
    }
  }
}

// The kill point stops the process at the step its variable names, by
// SIGKILL, and nowhere else.
TEST(KillPointTest, KillsAtTheNamedStepOnly) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("QOB_TEST_KILL_AT", "step:b", 1);
    KillPoint("step:a");
    KillPoint("step:b");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

}  // namespace
}  // namespace qob::base::fs
