/*
 * Checks plan records against real files, each test in a temporary home of its own. WriteState
 * returns an error that is true on failure, so ASSERT_FALSE around it means the write succeeded.
 * Some files are put in place by hand, to show which ones a listing opens and which it passes
 * over.
 */
#include "internal/planfile/state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::planfile {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using Names = std::vector<std::string>;

// The home is new, so the plans directory is missing as well as the file, and that too counts as
// no record.
TEST(PlanRecord, ReadingARecordThatWasNeverWritten) {
  tests::support::TempDir home;
  base::Result<ReadResult> r = ReadState(home.path(), "web");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->Exists);
  EXPECT_EQ(r->Record, State{.Name = "web"});
}

// The 600000000 nanoseconds must come out as .6 without trailing zeros, and the last line feed is
// part of the expected text. Comparing the whole record at the end shows that no field is lost on
// the way back.
TEST(PlanRecord, WritesIndentedJSONAndReadsItBack) {
  tests::support::TempDir home;
  const State s{.Name = "web",
                .File = "/etc/plan.yaml",
                .Install = Names{"acme/tool"},
                .Deploy = std::vector<Deployment>{{"acme/site", "/srv/site"}},
                .AppliedAt = base::Time::Date(2026, 1, 2, 3, 4, 5, 600000000)};
  ASSERT_FALSE(WriteState(home.path(), s));
  EXPECT_EQ(home.Read("plans/web.json"), R"({
  "name": "web",
  "file": "/etc/plan.yaml",
  "install": [
    "acme/tool"
  ],
  "deploy": [
    {
      "package": "acme/site",
      "target": "/srv/site"
    }
  ],
  "applied_at": "2026-01-02T03:04:05.6Z"
}
)");
  EXPECT_EQ(tests::support::ModeOf(home.Path("plans/web.json")), 0600u);
  base::Result<ReadResult> r = ReadState(home.path(), "web");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Exists);
  EXPECT_EQ(r->Record, s);
}

// Names{} is a set but empty list while {} leaves Deploy unset, which is why one is written as []
// and the other as null.
TEST(PlanRecord, EmptyListsAndOmittedMembers) {
  tests::support::TempDir home;
  ASSERT_FALSE(WriteState(home.path(), {.Name = "a", .Install = Names{}, .Deploy = {}}));
  EXPECT_EQ(home.Read("plans/a.json"),
            "{\n  \"name\": \"a\",\n  \"install\": [],\n  \"deploy\": null\n}\n");
}

TEST(PlanRecord, NamesOutsideThePatternNeverBecomePaths) {
  tests::support::TempDir home;
  for (const std::string name : {"Web", "../x", "", ".hidden"}) {
    base::Error err = WriteState(home.path(), {.Name = name});
    EXPECT_THAT(err.message(), StartsWith("invalid plan name")) << name;
    base::Result<ReadResult> r = ReadState(home.path(), name);
    ASSERT_FALSE(r) << name;
    EXPECT_THAT(r.error().message(), StartsWith("invalid plan name")) << name;
  }
  // Both calls were refused for each name, and neither left the directory behind.
  EXPECT_FALSE(tests::support::Exists(home.Path("plans")));
}

TEST(PlanRecord, ListingSkipsWhatIsNotARecord) {
  tests::support::TempDir home;
  base::Result<std::vector<State>> none = ListStates(home.path());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_THAT(*none, IsEmpty());

  // Written in reverse order, so that the listing has to sort them.
  ASSERT_FALSE(WriteState(home.path(), {.Name = "web"}));
  ASSERT_FALSE(WriteState(home.path(), {.Name = "api"}));
  home.Put("plans/Web.json", "{}");
  // Truncated JSON on purpose: the listing would fail if it decoded this file.
  home.Put("plans/.plan-123.json", "{");
  home.Put("plans/notes.txt", "x");
  ASSERT_FALSE(base::fs::MkdirAll(home.Path("plans/x.json")));
  base::Result<std::vector<State>> all = ListStates(home.path());
  ASSERT_TRUE(all) << all.error().message();
  std::vector<std::string> names;
  for (const State& s : *all) names.push_back(s.Name);
  EXPECT_THAT(names, ElementsAre("api", "web"));

  // This stem is a valid name, so the file is read, and its error takes the place of the whole
  // list although api and web are intact.
  home.Put("plans/broken.json", "{\"name\": ");
  base::Result<std::vector<State>> broken = ListStates(home.path());
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(),
              StartsWith("plan record " + home.Path("plans/broken.json") + ": "));
}

// The b is already held and the second c meets the first in the growing result, so {a, b} with {b,
// c, c} gives {a, b, c}.
TEST(PlanRecord, UnionKeepsTheReceiverFirstAndAddsEachNewEntryOnce) {
  const State a{.Name = "web",
                .File = "/a.yaml",
                .Install = Names{"a", "b"},
                .Deploy = std::vector<Deployment>{{"s", "/1"}}};
  const State b{.Name = "other",
                .File = "/b.yaml",
                .Install = Names{"b", "c", "c"},
                .Deploy = std::vector<Deployment>{{"s", "/2"}, {"s", "/1"}}};
  const State u = a.Union(b);
  EXPECT_EQ(u.Name, "web");
  EXPECT_EQ(u.File, "/a.yaml");
  EXPECT_EQ(u.Install, (Names{"a", "b", "c"}));
  EXPECT_EQ(u.Deploy, (std::vector<Deployment>{{"s", "/1"}, {"s", "/2"}}));
  EXPECT_TRUE(u.HasDeploy("s", "/2"));
  EXPECT_FALSE(u.HasDeploy("s", "/3"));
  // Two empty records give null lists.
  const State empty = State{.Name = "x"}.Union(State{.Name = "y"});
  EXPECT_FALSE(empty.Install);
  EXPECT_FALSE(empty.Deploy);
}

}  // namespace
}  // namespace qob::planfile
