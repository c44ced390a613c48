/*
 * Checks the manifest code by running it against real files and plain records: writing, reading
 * back, annotations, tag and sort helpers, and the fixed tables. The tests that touch the disk
 * share a fixture with a temporary directory, and Full supplies the rich valid record that several
 * of them start from. One test pins the exact bytes of the file, while the round trip pins that
 * writing, decoding and validating lose nothing. A base::Error tests true when it holds an error,
 * so ASSERT_FALSE around Write or Validate means success.
 */
#include "internal/manifest/manifest.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "tests/support/temp_dir.hpp"

namespace qob::manifest {
namespace {

// Well-formed digests that belong to no real content: "a" and "b" are lower-case hex digits and
// each text has 64 of them. That is enough here because Read validates the record without opening
// payload files. Having two values lets a mixed-up file entry show.
const std::string kDigestA = "sha256:" + std::string(64, 'a');
const std::string kDigestB = "sha256:" + std::string(64, 'b');

// gtest builds a new fixture object for each test, so no test sees a manifest written by another.
class WriteTest : public ::testing::Test {
 protected:
  // The raw bytes as Write left them, for comparing the layout without going through the reader.
  std::string Written() const { return tmp_.Read("zorvik-package.json"); }

  tests::support::TempDir tmp_;
  // Refers into tmp_, so it must stay declared after it: members are initialised in declaration
  // order.
  const std::string& dir_ = tmp_.path();
};

// A valid manifest that sets every field the rules allow for its type.
Manifest Full() {
  Manifest m;
  m.SchemaVersion = 2;
  m.Name = "zorvik/hello";
  // The inner blank is deliberate input: the one-line rule bars white space only at the two ends
  // of a version.
  m.Version = "1.2.3 beta";
  m.Type = "pkg";
  m.Description = "Says <hello> & more";
  m.License = "MIT OR Apache-2.0";
  m.Tags = {"cli", "greeting"};
  m.Platform = platform::Platform{"linux", "arm", "v7"};
  m.Host = "editor";
  m.Capabilities = {"net"};
  // Modes 493 (0755), 420 (0644) and 0 are mixed, since 0 is left out of the JSON and must come
  // back as 0. The size 0 of bin/served must survive in the same way. The icon, the .vsix file and
  // SECURITY.md are listed because the operations and project below name them, and validation
  // looks them up in this list.
  m.Files = {{"SECURITY.md", kDigestA, 5, 0},
             {"bin/hello", kDigestA, 21, 493},
             {"bin/served", kDigestB, 0, 493},
             {"ext/tool.vsix", kDigestB, 7, 420},
             {"share/icon.png", kDigestA, 9, 0}};
  m.Entrypoints = {{"hello", "bin/hello"}, {"served", "bin/served"}};
  m.SharedDirs = {"fonts"};
  m.Depends = {"zorvik/base"};
  m.Operations = {
      {.Op = "desktop-app",
       .Platforms = {"linux", "darwin/arm64"},
       .Params = {{"name", "Hello App"}, {"entrypoint", "hello"}, {"icon", "share/icon.png"}}},
      {.Op = "vscode-extension",
       .Source = "src",
       .Target = "dst",
       .Params = {{"id", "zorvik.hello"}, {"vsix", "ext/tool.vsix"}}},
      {.Op = "service",
       .Service = ServiceSpec{.Name = "hello-svc",
                              .Description = "serves",
                              .Entrypoint = "served",
                              .Args = {"--root", "${data}/www"},
                              .WorkingDir = "${data}",
                              .Dirs = {"${data}/cache"},
                              .Readiness = ServiceProbe{.TCP = "127.0.0.1:8080"},
                              .Restart = "OnFailure"}},
  };
  m.Project = manifest::Project{.Title = "Hello",
                                .Homepage = "https://example.com",
                                .Source = "https://example.com/src",
                                .Issues = "https://example.com/issues",
                                .Discussions = "https://example.com/talk",
                                .Documentation = "https://example.com/docs",
                                .Security = "SECURITY.md",
                                .Authors = {"A", "B"},
                                .Logo = "share/icon.png"};
  return m;
}

TEST_F(WriteTest, WriteThenReadGivesAnEqualRecord) {
  // A second record is needed because the site block belongs to type site, so Full, a pkg, leaves
  // it unset.
  Manifest site;
  site.SchemaVersion = 2;
  site.Name = "zorvik/site";
  site.Version = "2024.1";
  site.Type = "site";
  site.Files = {{"hovask-site.json", kDigestA, 2, 0}};
  site.Site = manifest::Site{.ProgramVersion = "3.1", .Channel = "beta"};

  // Both records go to the same directory, so the second pass also shows that Write replaces an
  // existing, longer manifest with no remains of the old text.
  for (const Manifest& m : {Full(), site}) {
    ASSERT_FALSE(m.Validate()) << m.Validate().message();
    ASSERT_FALSE(m.Write(dir_));
    auto got = Read(dir_ + "/zorvik-package.json");
    ASSERT_TRUE(got) << got.error().message();
    // Comparing field by field first makes a failure name the field. The whole-record comparison
    // at the end uses the defaulted operator==, so it also covers a field added later without a
    // line here.
    EXPECT_EQ(got->SchemaVersion, m.SchemaVersion);
    EXPECT_EQ(got->Name, m.Name);
    EXPECT_EQ(got->Version, m.Version);
    EXPECT_EQ(got->Type, m.Type);
    EXPECT_EQ(got->Description, m.Description);
    EXPECT_EQ(got->License, m.License);
    EXPECT_EQ(got->Tags, m.Tags);
    EXPECT_EQ(got->Platform, m.Platform);
    EXPECT_EQ(got->Host, m.Host);
    EXPECT_EQ(got->Capabilities, m.Capabilities);
    EXPECT_EQ(got->Files, m.Files);
    EXPECT_EQ(got->Entrypoints, m.Entrypoints);
    EXPECT_EQ(got->SharedDirs, m.SharedDirs);
    EXPECT_EQ(got->Depends, m.Depends);
    EXPECT_EQ(got->Operations, m.Operations);
    EXPECT_EQ(got->Project, m.Project);
    EXPECT_EQ(got->Site, m.Site);
    EXPECT_TRUE(*got == m);
  }
}

TEST_F(WriteTest, WritesFieldOrderOmitRulesAndEscapes) {
  // This record has an empty version and an operation service block without an entry point. It can
  // be written because Write does not validate; Read would refuse it.
  Manifest m;
  m.SchemaVersion = 2;
  m.Name = "a";
  m.Type = "pkg";
  m.Description = "<b> & c";
  // Inserted out of order to show byte order in the output: "B" (0x42) comes before "a" (0x61),
  // and "z" is last.
  m.Entrypoints = {{"z", "bin/z"}, {"B", "bin/B"}, {"a", "bin/a"}};
  // An empty service block still writes its entrypoint key, while its other empty fields vanish.
  // Likewise the empty project below is written as {} because the optional is set.
  m.Operations = {{.Op = "x", .Params = {{"k", "v"}}, .Service = ServiceSpec{}}};
  m.Project = manifest::Project{};
  ASSERT_FALSE(m.Write(dir_));
  EXPECT_EQ(Written(), R"({
  "schema_version": 2,
  "name": "a",
  "version": "",
  "type": "pkg",
  "description": "\u003cb\u003e \u0026 c",
  "files": null,
  "entrypoints": {
    "B": "bin/B",
    "a": "bin/a",
    "z": "bin/z"
  },
  "operations": [
    {
      "op": "x",
      "params": {
        "k": "v"
      },
      "service": {
        "entrypoint": ""
      }
    }
  ],
  "project": {}
}
)");
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/zorvik-package.json").c_str(), &st), 0);
  // The owner must be able to read and write. 0133 is every permission bit outside 0644, so the
  // second check fails on any extra bit. Exact equality with 0644 is not asked for, because a
  // umask such as 077 rightly leaves 0600.
  EXPECT_EQ(st.st_mode & 0600, 0600u);
  EXPECT_EQ(st.st_mode & 0133, 0u);  // never more than 0644
}

TEST_F(WriteTest, FailsInAMissingDirectory) {
  // Write does not create the directory, and its error names the operation, the full path and the
  // system's reason.
  base::Error err = Manifest{}.Write(dir_ + "/none");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "open " + dir_ + "/none/zorvik-package.json: no such file or directory");
}

TEST_F(WriteTest, NeverWritesThroughALinkAtTheManifest) {
  tests::support::TempDir outside;
  const std::string target = outside.Put("kept.json", "old");
  ASSERT_EQ(::symlink(target.c_str(), (dir_ + "/zorvik-package.json").c_str()), 0);
  // Write must report an error here, not just leave the target alone. The check of the old text
  // matters as well, since opening with truncation would empty the target before any later
  // failure.
  EXPECT_TRUE(Full().Write(dir_));
  EXPECT_EQ(outside.Read("kept.json"), "old");
}

TEST(Annotations, CarryTrimmedMetadataOnly) {
  Manifest m;
  // White space alone counts as empty, so no description key is expected below.
  m.Description = "  \t ";
  m.License = " MIT ";
  m.Tags = {" a ", "", "b"};
  // Issues, Security and Logo have no annotation key and must not show up in the result.
  m.Project = manifest::Project{.Title = " T ",
                                .Homepage = "https://h",
                                .Issues = "https://i",
                                .Security = "https://s",
                                .Authors = {"A", "B"},
                                .Logo = "l.png"};
  m.Site = manifest::Site{.ProgramVersion = " 1 ", .Channel = "beta"};
  // The name, version and type keys are present even when empty. The licence and title are
  // trimmed, but the program version keeps its blanks.
  std::map<std::string, std::string> want = {
      {"dev.zorvik.name", ""},
      {"dev.zorvik.version", ""},
      {"dev.zorvik.type", ""},
      {"org.opencontainers.image.licenses", "MIT"},
      {"dev.zorvik.tags", "a,b"},
      {"org.opencontainers.image.title", "T"},
      {"org.opencontainers.image.url", "https://h"},
      {"org.opencontainers.image.authors", "A, B"},
      {"dev.zorvik.site.program_version", " 1 "},
      {"dev.zorvik.site.channel", "beta"},
  };
  EXPECT_EQ(m.Annotations(), want);

  Manifest links_only;
  links_only.Project = manifest::Project{.Issues = "https://i", .Logo = "l.png"};
  // The three are the name, version and type keys; a project with only unmapped links adds
  // nothing.
  EXPECT_EQ(links_only.Annotations().size(), 3u);

  // The index release copies only the listed keys, so a key missing from that table would be lost
  // on the index.
  for (const auto& [key, value] : Full().Annotations()) {
    EXPECT_NE(std::ranges::find(MetadataAnnotationKeys, key), MetadataAnnotationKeys.end()) << key;
  }
}

TEST(Tags, JoinAndSplitTrimAndDropBlanks) {
  EXPECT_EQ(JoinTags({" a ", "", "b"}), "a,b");
  EXPECT_EQ(JoinTags({" ", ""}), "");
  EXPECT_EQ(JoinTags({}), "");
  // The pieces are "a", " ", "b " and an empty one after the last comma; trimming leaves two that
  // are not blank.
  EXPECT_EQ(SplitTags("a, ,b ,"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(SplitTags("").empty());
  // A tag holding a comma does not survive the annotation.
  EXPECT_EQ(SplitTags(JoinTags({"x,y"})), (std::vector<std::string>{"x", "y"}));
}

TEST(SortFiles, OrdersPathsByBytes) {
  // Covers both surprises of byte order: "Z" (0x5A) sorts before "a" (0x61), and "-" (0x2D) before
  // "/" (0x2F), so share/a-b precedes share/a/b.
  std::vector<File> files = {
      {.Path = "share/a/b"}, {.Path = "bin/abc"}, {.Path = "share/a-b"}, {.Path = "bin/Zed"}};
  SortFiles(files);
  std::vector<std::string> paths;
  for (const File& f : files) paths.push_back(f.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"bin/Zed", "bin/abc", "share/a-b", "share/a/b"}));
}

TEST(Tables, ReservedNamesKeepTheDataHomeEntriesFirst) {
  const std::string_view first[] = {
      "store",   "packages",     "profiles",         "deployments",      "bin",
      "current", "sources.json", "credentials.json", "trust-policy.json"};
  // Compares by position, so inserting a new name among these nine fails the test; names appended
  // after them do not.
  for (size_t i = 0; i < std::size(first); ++i) EXPECT_EQ(ReservedTopLevelNames[i], first[i]);
  EXPECT_TRUE(IsExecutableOperation("service"));
  EXPECT_FALSE(IsExecutableOperation("copy"));
}

}  // namespace
}  // namespace qob::manifest
