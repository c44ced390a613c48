/*
 * Runs the legacy project reader on sample files and compares the upgraded recipe or the error
 * with what is expected. The good file goes through ReadLegacy and Upgrade separately, then
 * through LoadLegacy and Load, and all routes must give the same recipe. The error table also
 * records which stage refuses a file, the reader or the later recipe rules.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/fs.hpp"
#include "internal/recipe/recipe.hpp"

namespace qob::recipe {
namespace {

using ::testing::StartsWith;

// A relative path, so the tests depend on the working directory they are started from.
const std::string kDir = "testdata/legacy/";

TEST(Legacy, ReadsAndUpgrades) {
  base::Result<LegacyProject> project = ReadLegacy(kDir + "good.json");
  ASSERT_TRUE(project) << project.error().message();
  EXPECT_EQ(project->Files.size(), 2u);
  // The mode is a decimal number, as JSON has no octal form: 493 is octal 755, from 7*64 + 5*8 +
  // 5.
  EXPECT_EQ(project->Files[0].Mode, 493u);

  Recipe want;
  want.Name = "acme/tool";
  want.Version = "1.2.0";
  want.Type = "pkg";
  want.Description = "A tool";
  want.License = "MIT";
  want.Files = {{.Source = "build/tool", .Target = "bin/tool", .Mode = 493},
                {.Source = "/usr/share/doc/README", .Target = "share/README", .Mode = 0}};
  want.Entrypoints = {{"tool", "bin/tool"}};
  EXPECT_EQ(Upgrade(*project), want);

  base::Result<Recipe> loaded = LoadLegacy(kDir + "good.json");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, want);
  // The general loader must recognise the old format by itself and end up with the same recipe.
  base::Result<Recipe> via_load = Load(kDir + "good.json");
  ASSERT_TRUE(via_load);
  EXPECT_EQ(*via_load, want);
}

TEST(Legacy, KeysMatchWithoutRegardToCase) {
  base::Result<Recipe> r = LoadLegacy(kDir + "casekeys.json");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Name, "acme/tool");
  EXPECT_EQ(r->Type, "generic");
  // Must stop the test on a mismatch, because the next line indexes the first file.
  ASSERT_EQ(r->Files.size(), 1u);
  EXPECT_EQ(r->Files[0].Mode, 420u);
  EXPECT_EQ(r->Entrypoints.at("a"), "a");
}

TEST(Legacy, Errors) {
  struct Case {
    std::string file;
    std::string want;      // the whole message, or
    std::string prefix;    // its beginning
    bool read_ok = false;  // ReadLegacy accepts it; only the recipe rules refuse it
  };
  // Rows give either a full message or only its beginning, and the loop picks the comparison by
  // whether want is empty.
  const Case cases[] = {
      {"nofiles.json", "legacy project must contain at least one file", ""},
      {"image.json", "invalid package type \"image\" (want plugin, pkg, generic, site or theme)",
       ""},
      {"noname.json", "invalid package name \"\"", ""},
      {"duptargets.json", "duplicate file target \"bin/x\"", "", true},
      {"glob.json",
       "file \"docs/*\": a glob or directory source needs a target directory ending in \"/\" (or "
       "\"\" for the payload root), got \"doc\"",
       "", true},
      {"badtarget.json",
       "invalid file target \"bin/\": must be a clean relative slash-separated path", ""},
      {"emptysource.json", "file source must not be empty", ""},
      {"badentry.json",
       "invalid entrypoint \"tool\": must be a clean relative slash-separated path", ""},
      {"emptyentry.json", "entrypoint name must not be empty", ""},
      {"wrongtype.json", "", "parse legacy project manifest: json: cannot unmarshal string"},
      {"yaml.json", "", "parse legacy project manifest: json: "},
  };
  for (const Case& c : cases) {
    base::Result<LegacyProject> read = ReadLegacy(kDir + c.file);
    // Separates the two stages: for duptargets.json and glob.json reading succeeds and only
    // LoadLegacy fails.
    EXPECT_EQ(static_cast<bool>(read), c.read_ok) << c.file;
    base::Result<Recipe> r = LoadLegacy(kDir + c.file);
    ASSERT_FALSE(r) << c.file;
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().message(), c.want) << c.file;
    } else {
      EXPECT_THAT(r.error().message(), StartsWith(c.prefix)) << c.file;
    }
  }

  base::Result<Recipe> missing = LoadLegacy(kDir + "missing.json");
  ASSERT_FALSE(missing);
  // Tests the kind of error and not its text, which works because the read error passes through
  // both functions unwrapped.
  EXPECT_TRUE(base::fs::IsNotExist(missing.error()));
}

}  // namespace
}  // namespace qob::recipe
