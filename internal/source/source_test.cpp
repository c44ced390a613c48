/*
 * Runs the source list against real files in a temporary directory. GoogleTest builds a new
 * SourceTest for each test, so each starts without a data home. Lists are built through Add or
 * SyncFromRegistries; states such as null, broken JSON or two defaults are put in the file by
 * hand. A base::Error is true when it holds a failure, so ASSERT_FALSE(Add(...)) demands success,
 * while a base::Result is true when it holds a value.
 */
#include "internal/source/source.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/base/fs.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::source {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tests::support::TempDir;

class SourceTest : public ::testing::Test {
 protected:
  // EXPECT is used because a fatal ASSERT needs a void function; after a failed read the test goes
  // on with an empty list rather than an absent value.
  std::vector<Source> Sources() {
    base::Result<std::vector<Source>> list = List(home_);
    EXPECT_TRUE(list) << list.error().message();
    return list ? *list : std::vector<Source>{};
  }
  std::string File() { return dir_.Read("data/sources.json"); }

  // Must stay above home_, whose initialiser calls it: members are initialised in the order they
  // are declared.
  TempDir dir_;
  // A data home that does not exist yet: the first save creates it.
  std::string home_ = dir_.Path("data");
};

TEST_F(SourceTest, MissingFileIsAnEmptyListAndNullReadsAsEmpty) {
  EXPECT_THAT(Sources(), IsEmpty());
  base::Result<bool> exists = FileExists(home_);
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);
  // List gives the same answer for null as for a missing file, but FileExists tells them apart, as
  // it asks stat and parses nothing.
  dir_.Put("data/sources.json", "null");
  EXPECT_THAT(Sources(), IsEmpty());
  exists = FileExists(home_);
  ASSERT_TRUE(exists);
  EXPECT_TRUE(*exists);
}

TEST_F(SourceTest, AddWritesTheSortedFileNormalisedAndPrivate) {
  // Blanks, scheme, capitals and the closing slash must all go from the registry, and the outer
  // slashes from the prefix. "work" is added before "lab", so the order in the file shows the
  // sort.
  ASSERT_FALSE(Add(home_, "work", " https://LocalHost:5000/ ", "/team/apps/", true));
  ASSERT_FALSE(Add(home_, "lab", "10.0.0.7:5000", "", false));
  EXPECT_EQ(File(),
            "[\n"
            "  {\n"
            "    \"name\": \"lab\",\n"
            "    \"registry\": \"10.0.0.7:5000\"\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"work\",\n"
            "    \"registry\": \"localhost:5000\",\n"
            "    \"prefix\": \"team/apps\",\n"
            "    \"default\": true\n"
            "  }\n"
            "]\n");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.Path("data/sources.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(home_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  base::Result<std::vector<base::fs::DirEntry>> entries = base::fs::ReadDir(home_);
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 1u);  // no temporary file left behind
}

TEST_F(SourceTest, AddReplacesByNameAndMovesTheDefault) {
  ASSERT_FALSE(Add(home_, "a", "r1", "", true));
  // Making "b" the default must clear the flag that the first Add gave "a".
  ASSERT_FALSE(Add(home_, "b", "r2", "", true));
  EXPECT_THAT(Sources(), ElementsAre(Source{.Name = "a", .Registry = "r1"},
                                     Source{.Name = "b", .Registry = "r2", .Default = true}));
  // Replacing the default without make default leaves none.
  ASSERT_FALSE(Add(home_, "b", "r3", "p", false));
  EXPECT_THAT(Sources(), ElementsAre(Source{.Name = "a", .Registry = "r1"},
                                     Source{.Name = "b", .Registry = "r3", .Prefix = "p"}));
  base::Result<DefaultResult> def = Default(home_);
  ASSERT_TRUE(def);
  EXPECT_FALSE(def->Found);

  ASSERT_FALSE(Use(home_, "a"));
  def = Default(home_);
  ASSERT_TRUE(def);
  EXPECT_TRUE(def->Found);
  EXPECT_EQ(def->Source.Name, "a");
}

TEST_F(SourceTest, Errors) {
  ASSERT_FALSE(Add(home_, "a", "r1", "", true));
  ASSERT_FALSE(Add(home_, "b", "r2", "", false));
  EXPECT_EQ(Add(home_, "", "r", "", false).message(), "name and registry are required");
  EXPECT_EQ(Add(home_, "n", "", "", false).message(), "name and registry are required");
  EXPECT_EQ(Rename(home_, "a", "").message(), "new name must not be empty");
  // The target name is checked first, even when the old name is missing.
  EXPECT_EQ(Rename(home_, "missing", "b").message(), "a source named \"b\" already exists");
  // "c" is free, so the clash check passes and the missing old name is reported.
  EXPECT_EQ(Rename(home_, "missing", "c").message(), "no source named \"missing\"");
  EXPECT_EQ(Remove(home_, "missing").message(), "no source named \"missing\"");
  EXPECT_EQ(Use(home_, "missing").message(), "no source named \"missing\"");
  EXPECT_EQ(Get(home_, "missing").error().message(), "no source named \"missing\"");
  EXPECT_FALSE(Rename(home_, "a", "a"));
  // Nothing of the failures changed the list.
  EXPECT_THAT(Sources(), ElementsAre(Source{.Name = "a", .Registry = "r1", .Default = true},
                                     Source{.Name = "b", .Registry = "r2"}));
}

TEST_F(SourceTest, RenameCarriesTheDefaultAndRemoveDropsIt) {
  ASSERT_FALSE(Add(home_, "a", "r1", "", true));
  ASSERT_FALSE(Rename(home_, "a", "z"));
  base::Result<Source> z = Get(home_, "z");
  ASSERT_TRUE(z);
  EXPECT_TRUE(z->Default);
  ASSERT_FALSE(Remove(home_, "z"));
  EXPECT_THAT(Sources(), IsEmpty());
  // An emptied list is saved as an empty array; the file is not deleted.
  EXPECT_EQ(File(), "[]\n");
  EXPECT_TRUE(base::Is(Resolve(home_, "jq").error(), ErrNoDefaultSource));
}

TEST_F(SourceTest, UnreadableFileIsAnError) {
  dir_.Put("data/sources.json", "{not json");
  EXPECT_FALSE(List(home_));
  // Add must fail here: taking the broken file for an empty list would overwrite what is in it,
  // which the last check rules out.
  EXPECT_TRUE(Add(home_, "a", "r", "", false));
  EXPECT_FALSE(Resolve(home_, "jq"));
  EXPECT_EQ(File(), "{not json");
}

TEST_F(SourceTest, ResolveExpandsShortReferences) {
  // The default has a prefix and "lab" has none, so both shapes of Base are covered.
  ASSERT_FALSE(Add(home_, "work", "localhost:5000", "team/apps", true));
  ASSERT_FALSE(Add(home_, "lab", "10.0.0.7:5000", "", false));
  struct Case {
    bool path;
    std::string in;
    std::string want;
  };
  // Where a source is used, the expected value is its base, "/" and the rest. "localhost/jq"
  // passes through since its first part is a host, while plain "localhost" goes under the default
  // for Resolve and stays as it is for ResolvePath. "team" goes under the default even there, as
  // it does not look like a host.
  const std::vector<Case> cases = {
      {false, "work::tools/jq:1.7", "localhost:5000/team/apps/tools/jq:1.7"},
      {false, "lab::jq", "10.0.0.7:5000/jq"},
      {false, "::jq", "localhost:5000/team/apps/jq"},
      {false, "jq:1.7", "localhost:5000/team/apps/jq:1.7"},
      {false, "tools/jq", "localhost:5000/team/apps/tools/jq"},
      {false, "10.0.0.7:5000/jq", "10.0.0.7:5000/jq"},
      {false, "localhost/jq", "localhost/jq"},
      {false, "localhost", "localhost:5000/team/apps/localhost"},
      {false, "ghcr.io", "localhost:5000/team/apps/ghcr.io"},
      {true, "localhost", "localhost"},
      {true, "ghcr.io", "ghcr.io"},
      {true, "team", "localhost:5000/team/apps/team"},
      {false, "", "localhost:5000/team/apps"},
      {true, "", "localhost:5000/team/apps"},
      {false, "work::", "localhost:5000/team/apps"},
      {false, "lab::10.0.0.9/x", "10.0.0.7:5000/10.0.0.9/x"},
      // "[" opens a bracketed IPv6 host, never a source name.
      {false, "[::1]:5000/demo/hello", "[::1]:5000/demo/hello"},
      {false, "[::1]/demo/hello:1.0", "[::1]/demo/hello:1.0"},
      {false, "[fe80::1]:5000/a@sha256:" + std::string(64, 'a'),
       "[fe80::1]:5000/a@sha256:" + std::string(64, 'a')},
      {true, "[::1]:5000", "[::1]:5000"},
      {true, "[::1]:5000/team", "[::1]:5000/team"},
      {false, "lab::[::1]:5000/x", "10.0.0.7:5000/[::1]:5000/x"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = c.path ? ResolvePath(home_, c.in) : Resolve(home_, c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // An unknown name is an error and does not fall back to the default, though one is set here.
  EXPECT_EQ(Resolve(home_, "other::jq").error().message(), "no source named \"other\"");
}

// Without a default source a short name is refused, naming the missing
// source, rather than read with its first element as a registry host.
TEST_F(SourceTest, ResolveWithoutDefault) {
  // A list with a source but no default, so that "lab::jq" below still resolves while short names
  // fail.
  ASSERT_FALSE(Add(home_, "lab", "10.0.0.7:5000", "", false));
  const std::string no_default = "no default source configured (see \"qob registry use\")";
  struct Case {
    bool path;  // ResolvePath, else Resolve
    std::string in;
    std::string err;
  } cases[] = {
      {false, "jq", "\"jq\" has no registry host: " + no_default},
      {false, "demo/ed", "\"demo/ed\" has no registry host: " + no_default},
      {false, "demo/ed:1.0", "\"demo/ed:1.0\" has no registry host: " + no_default},
      {false, "demo/ed@sha256:" + std::string(64, 'a'),
       "\"demo/ed@sha256:" + std::string(64, 'a') + "\" has no registry host: " + no_default},
      {true, "team", "\"team\" has no registry host: " + no_default},
      {true, "team/apps", "\"team/apps\" has no registry host: " + no_default},
      {false, "::jq", no_default},
      {true, "::", no_default},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = c.path ? ResolvePath(home_, c.in) : Resolve(home_, c.in);
    ASSERT_FALSE(got) << c.in << " gave " << *got;
    EXPECT_EQ(got.error().message(), c.err);
    // The text is longer for short names than for the "::" forms, but both must match the
    // sentinel, so a caller can test for it without comparing messages.
    EXPECT_TRUE(base::Is(got.error(), ErrNoDefaultSource)) << c.in;
  }
  // What names its registry, or nothing at all, needs no default.
  for (std::string in :
       {"localhost/jq", "registry.test/jq:1", "127.0.0.1:5000/demo/ed", "lab::jq"}) {
    EXPECT_TRUE(Resolve(home_, in)) << in;
  }
  // Empty in, empty out: without a default an empty path is not an error, unlike a short name.
  base::Result<std::string> empty = ResolvePath(home_, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

// Add with makeDefault and Use clear other defaults, so this file is written by hand. "b" stands
// first in it though "a" sorts before; List keeps file order, so "jq" becomes "r2/jq".
TEST_F(SourceTest, TheFirstOfSeveralDefaultsCounts) {
  dir_.Put(
      "data/sources.json",
      R"([{"name":"b","registry":"r2","default":true},{"name":"a","registry":"r1","default":true}])");
  base::Result<std::string> jq = Resolve(home_, "jq");
  ASSERT_TRUE(jq);
  EXPECT_EQ(*jq, "r2/jq");
}

TEST_F(SourceTest, SyncFromRegistries) {
  // Into an empty list: the first added is the default, no other.
  SyncResult sync =
      SyncFromRegistries(home_, {{"one", "Reg1:5000"}, {"two", "reg2"}, {"one", "dup"}});
  ASSERT_FALSE(sync.Err);
  // The second "one" is skipped and not reported, and its registry "dup" must not replace
  // "Reg1:5000".
  EXPECT_THAT(sync.Added, ElementsAre("one", "two"));
  EXPECT_THAT(Sources(),
              ElementsAre(Source{.Name = "one", .Registry = "reg1:5000", .Default = true},
                          Source{.Name = "two", .Registry = "reg2"}));
  // Known names are skipped; with a default, none is made.
  sync = SyncFromRegistries(home_, {{"two", "other"}, {"three", "reg3"}});
  ASSERT_FALSE(sync.Err);
  EXPECT_THAT(sync.Added, ElementsAre("three"));
  base::Result<Source> three = Get(home_, "three");
  ASSERT_TRUE(three);
  // "one" is still the default, so a later addition must not take its place.
  EXPECT_FALSE(three->Default);
  // A failing add reports the names added before it.
  sync = SyncFromRegistries(home_, {{"four", "reg4"}, {"five", ""}});
  // "five" has no registry, so Add refuses it; "four" was already saved and is reported along with
  // the error.
  EXPECT_EQ(sync.Err.message(), "name and registry are required");
  EXPECT_THAT(sync.Added, ElementsAre("four"));
}

}  // namespace
}  // namespace qob::source
