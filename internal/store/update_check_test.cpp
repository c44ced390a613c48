/*
 * Exercises the update record through real files, with a new TempDir in each test. The expected
 * JSON is spelled out whole, so a change of key order, indentation or time format fails here. The
 * other tests cover a missing file, broken content and a write that cannot finish.
 */
#include "internal/store/update_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/fs.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::store {
namespace {

using tests::support::TempDir;

TEST(UpdateCheckTest, MissingFileIsNoRecordAndNoError) {
  TempDir dir;
  // Nothing has created the cache directory, so a missing parent must count as a missing file too.
  base::Result<std::optional<UpdateCheck>> c = ReadUpdateCheck(dir.Path("cache"));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_FALSE(c->has_value());
}

TEST(UpdateCheckTest, WriteThenRead) {
  TempDir dir;
  // Neither of the two levels exists yet, so the write has to create the parent as well.
  const std::string cache = dir.Path("cache/qob");
  // The last argument is in nanoseconds: 120000000 is 0.12 s, printed as ".12" with its trailing
  // zeros dropped.
  const UpdateCheck check{.CheckedAt = base::Time::Date(2026, 2, 3, 4, 5, 6, 120000000),
                          .Updates = std::vector<AvailableUpdate>{
                              {.Name = "acme/tool", .Installed = "1.0.0", .Latest = "1.2.0"}}};
  ASSERT_FALSE(WriteUpdateCheck(cache, check));
  EXPECT_EQ(dir.Read("cache/qob/updates.json"),
            "{\n"
            "  \"checked_at\": \"2026-02-03T04:05:06.12Z\",\n"
            "  \"updates\": [\n"
            "    {\n"
            "      \"name\": \"acme/tool\",\n"
            "      \"installed\": \"1.0.0\",\n"
            "      \"latest\": \"1.2.0\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
  EXPECT_EQ(tests::support::ModeOf(UpdateCheckPath(cache)), 0600u);
  // A single name also proves that the temporary file is gone after a successful write.
  EXPECT_EQ(tests::support::Names(cache), std::vector<std::string>{"updates.json"});
  base::Result<std::optional<UpdateCheck>> got = ReadUpdateCheck(cache);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, check);
}

TEST(UpdateCheckTest, NoUpdatesAbsentOrEmpty) {
  TempDir dir;
  const base::Time t = base::Time::Date(2026, 2, 3, 4, 5, 6);
  ASSERT_FALSE(WriteUpdateCheck(dir.path(), {.CheckedAt = t}));
  EXPECT_EQ(dir.Read("updates.json"),
            "{\n  \"checked_at\": \"2026-02-03T04:05:06Z\",\n  \"updates\": null\n}\n");
  EXPECT_EQ(**ReadUpdateCheck(dir.path()), (UpdateCheck{.CheckedAt = t}));

  ASSERT_FALSE(
      WriteUpdateCheck(dir.path(), {.CheckedAt = t, .Updates = std::vector<AvailableUpdate>{}}));
  EXPECT_EQ(dir.Read("updates.json"),
            "{\n  \"checked_at\": \"2026-02-03T04:05:06Z\",\n  \"updates\": []\n}\n");
  base::Result<std::optional<UpdateCheck>> got = ReadUpdateCheck(dir.path());
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->CheckedAt, t);
  // The fallback holds one element, so an absent list would fail here and only a present, empty
  // one passes.
  EXPECT_TRUE((*got)->Updates.value_or(std::vector<AvailableUpdate>{{}}).empty());
}

TEST(UpdateCheckTest, ReadErrorsAreReturned) {
  TempDir dir;
  // In order: an object cut short, an object where a list is needed, and a time that is not RFC
  // 3339.
  for (const char* content : {"{", R"({"updates":{"name":"x"}})", R"({"checked_at":"soon"})"}) {
    dir.Put("updates.json", content);
    base::Result<std::optional<UpdateCheck>> got = ReadUpdateCheck(dir.path());
    EXPECT_FALSE(got) << content;
  }
  // Putting a file below updates.json makes that name a directory, so the read fails with
  // something other than "does not exist".
  dir.Put("cache/updates.json/inner", "a directory in its place");
  EXPECT_FALSE(ReadUpdateCheck(dir.Path("cache")));
}

// A write whose rename fails removes its temporary file.
TEST(UpdateCheckTest, FailedWriteLeavesNoTemporaryFile) {
  TempDir dir;
  dir.Put("cache/updates.json/inner", "a directory in the record's place");
  base::Error err = WriteUpdateCheck(dir.Path("cache"), {});
  ASSERT_TRUE(err);
  // A file cannot be renamed over a directory. The prefix shows that the write got as far as the
  // rename, when the temporary file already existed.
  EXPECT_TRUE(err.message().starts_with("rename ")) << err.message();
  EXPECT_EQ(tests::support::Names(dir.Path("cache")), std::vector<std::string>{"updates.json"});
}

}  // namespace
}  // namespace qob::store
