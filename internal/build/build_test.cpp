/*
 * Runs Build against real temporary directories and real child programs, then compares the
 * returned manifest, the files on disk and the exact error text. The HelloTest cases load a recipe
 * from a private copy of testdata/hello and append steps to it as needed; the rest start from
 * small recipes built in code. Failure cases also look beside the output for leftover staging
 * directories, since the staging directory is a sibling of the output. The later tests call
 * renderService, DefaultOutputDir, ResolveVersion and copyAndDigest directly. The fixture path is
 * relative, so the process has to run from the directory that holds testdata.
 */
#include "internal/build/build.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/hash.hpp"
#include "core/base/io.hpp"
#include "core/base/root.hpp"
#include "internal/build/test_helpers.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/platform/testing.hpp"
#include "internal/recipe/recipe.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::build {
namespace {

using platform::testing::kLinuxAmd64;
using platform::testing::kLinuxArm64;
using testing::CopyTree;
using ::testing::ElementsAre;
using testing::Exists;
using testing::InstallScript;
using ::testing::IsEmpty;
using testing::MarkerWriter;
using testing::StagingDirs;
using tests::support::TempDir;

// Keeps the manifest's own order, so matching the result with ElementsAre checks the sorting as
// well as the set of paths.
std::vector<std::string> Paths(const manifest::Manifest& m) {
  std::vector<std::string> out;
  for (const manifest::File& f : m.Files) out.push_back(f.Path);
  return out;
}

// Follows symbolic links, and keeps the set-id and sticky bits so that an unexpected one shows up
// in a comparison. A failed stat is reported but does not stop the test; the zeroed struct then
// yields 0.
mode_t PermBits(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A small valid recipe packaging the file tool of its directory.
recipe::Recipe ToolRecipe() {
  // The file entry gives no mode, so the bundle takes the permission bits of the source file. The
  // version holds no placeholder, so tests need Vars only when they are about them.
  return recipe::Recipe{
      .Name = "acme/tool",
      .Version = "1.0",
      .Type = "pkg",
      .Files = {{.Source = "tool", .Target = "bin/tool"}},
  };
}

// Fixture for tests of the complete sample recipe. GoogleTest makes a new object per test, so a
// test may change recipe_ or the copied tree without affecting the next one.
class HelloTest : public ::testing::Test {
 protected:
  // The sample is copied first because its steps write into the recipe directory (out/STAMP, for
  // one). A fatal failure here makes GoogleTest skip the test body, so the tests can rely on a
  // loaded recipe_.
  void SetUp() override {
    CopyTree("testdata/hello", src_);
    base::Result<recipe::Recipe> r = recipe::Load(src_ + "/Duzerazuvi");
    ASSERT_TRUE(r) << r.error().message();
    recipe_ = *r;
  }

  // Has to stay declared before src_: members are initialised in declaration order, and src_ is
  // computed from tmp_.
  TempDir tmp_;
  const std::string src_ = tmp_.Path("src");
  recipe::Recipe recipe_;
};

// Builds the same recipe twice from one source tree, first for linux/amd64 and then for no
// platform. The second build therefore runs over whatever the first one's steps left in the recipe
// directory.
TEST_F(HelloTest, BuildsLinuxAndPlatformNeutralBundles) {
  base::StringWriter out;
  base::StringWriter err;
  const std::string linux_dir = tmp_.Path("out/linux-amd64");
  base::Result<manifest::Manifest> m = Build(base::Background(), recipe_,
                                             {.RecipeDir = src_,
                                              .Platform = kLinuxAmd64,
                                              .OutputDir = linux_dir,
                                              .Stdout = &out,
                                              .Stderr = &err,
                                              .Verbose = true});
  // The text after << is evaluated only when the check fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(m) << m.error().message();

  EXPECT_EQ(m->SchemaVersion, 2);
  EXPECT_EQ(m->Name, "acme/hello");
  EXPECT_EQ(m->Version, "1.2.3");
  EXPECT_EQ(m->Type, "pkg");
  EXPECT_EQ(m->Description, "Says hello");
  EXPECT_EQ(m->License, "MIT");
  EXPECT_EQ(m->Tags, std::vector<std::string>{"demo"});
  EXPECT_EQ(m->Platform, kLinuxAmd64);
  EXPECT_EQ(m->Entrypoints, (std::map<std::string, std::string>{{"hello", "bin/hello"}}));
  // Sorted by path whatever the recipe's order; modes from the entry or the source.
  EXPECT_THAT(Paths(*m), ElementsAre("STAMP", "bin/hello", "share/doc/a.md", "share/doc/sub/b.md"));
  // The script as the compile step leaves it for this platform: 10 bytes of first line and 30 of
  // echo line, so 40 in the manifest and in the progress output.
  const std::string hello = "#!/bin/sh\necho \"hello from linux/amd64\"\n";
  // 416 is octal 0640, and "version 1.2.3\n" is 8 + 5 + 1 = 14 bytes. STAMP comes first because
  // upper-case letters sort before lower-case ones in byte order.
  EXPECT_EQ(m->Files[0], (manifest::File{.Path = "STAMP",
                                         .Digest = base::SHA256Digest("version 1.2.3\n"),
                                         .Size = 14,
                                         .Mode = 416}));
  // 493 is octal 0755, the same value the permission check on the payload file uses below.
  EXPECT_EQ(m->Files[1], (manifest::File{.Path = "bin/hello",
                                         .Digest = base::SHA256Digest(hello),
                                         .Size = static_cast<int64_t>(hello.size()),
                                         .Mode = 493}));
  EXPECT_EQ(m->Files[2].Mode, 0644u);

  // Reads the bundle back from disk, so the equality shows that the written manifest is the one
  // Build returned.
  base::Result<manifest::Manifest> verified = manifest::VerifyBundle(linux_dir);
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_EQ(*verified, *m);
  // The bundle directory is open to its owner alone, unlike parents made on the way to it, which
  // get 0755 less the umask.
  EXPECT_EQ(PermBits(linux_dir), 0700u);
  // Payload files are created with their recorded mode less the umask, so this and the next check
  // need a umask that clears none of these bits, such as 022.
  EXPECT_EQ(PermBits(linux_dir + "/payload/STAMP"), 0640u);
  EXPECT_EQ(PermBits(linux_dir + "/payload/bin/hello"), 0755u);

  // Standard output carries just what the steps print there; the progress lines go to Stderr, so
  // the two can be compared separately.
  EXPECT_EQ(out.str(), "compiled for linux/amd64\n");
  // The steps' own standard error ("stamped 1.2.3") is interleaved with the progress lines in the
  // order of events. The "+" lines follow the order in which files are packaged, with STAMP last,
  // while the manifest sorts it first.
  EXPECT_EQ(err.str(),
            "-> var VERSION\n"
            "-> step 1/2: compile\n"
            "-> step 2/2: stamp\n"
            "stamped 1.2.3\n"
            "+ bin/hello (" +
                std::to_string(hello.size()) +
                " bytes)\n"
                "+ share/doc/a.md (8 bytes)\n"
                "+ share/doc/sub/b.md (6 bytes)\n"
                "+ STAMP (14 bytes)\n");

  // A separate directory under the same parent, because Build refuses an output that exists.
  const std::string neutral_dir = tmp_.Path("out/any");
  m = Build(base::Background(), recipe_, {.RecipeDir = src_, .OutputDir = neutral_dir});
  ASSERT_TRUE(m) << m.error().message();
  // The empty platform is recorded as an absent value, not as a platform with empty fields.
  EXPECT_EQ(m->Platform, std::nullopt);
  EXPECT_EQ(m->Version, "1.2.3");
  verified = manifest::VerifyBundle(neutral_dir);
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_EQ(*verified, *m);
  // OS and architecture both render as empty text, which leaves just the slash between them.
  EXPECT_EQ(tmp_.Read("out/any/payload/bin/hello"), "#!/bin/sh\necho \"hello from /\"\n");

  // Both outputs have "out" as their parent, so one look there covers the staging directories of
  // both builds.
  EXPECT_THAT(StagingDirs(tmp_.Path("out")), IsEmpty());
}

// A platform has to equal a declared one in every part, variant included. Each refused case must
// also leave no output.
TEST_F(HelloTest, PlatformMustBeDeclared) {
  struct Case {
    std::vector<platform::Platform> declared;
    platform::Platform built;
    std::string want;  // "" when the build succeeds
  };
  // The variant counts in both directions: declaring linux/arm/v7 does not admit linux/arm, nor
  // the reverse. An empty declaration admits darwin/arm64, and the empty platform builds even
  // where only linux/amd64 is declared.
  const std::vector<Case> cases = {
      {{kLinuxAmd64, kLinuxArm64},
       {"linux", "arm", "v7"},
       "platform linux/arm/v7 is not declared in the recipe (available: linux/amd64, linux/arm64)"},
      {{{"linux", "arm", "v7"}},
       {"linux", "arm", ""},
       "platform linux/arm is not declared in the recipe (available: linux/arm/v7)"},
      {{{"linux", "arm", ""}},
       {"linux", "arm", "v7"},
       "platform linux/arm/v7 is not declared in the recipe (available: linux/arm)"},
      {{}, {"darwin", "arm64", ""}, ""},
      {{kLinuxAmd64}, {}, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Works on a copy, so that one case's platform list does not carry over into the fixture's
    // recipe.
    recipe::Recipe r = recipe_;
    r.Platforms = c.declared;
    // Numbered directories keep a successful case from making a later one fail with "output
    // already exists".
    const std::string output = tmp_.Path("out/" + std::to_string(n++));
    base::Result<manifest::Manifest> m =
        Build(base::Background(), r, {.RecipeDir = src_, .Platform = c.built, .OutputDir = output});
    if (c.want.empty()) {
      EXPECT_TRUE(m) << c.built.String() << ": " << m.error().message();
    } else {
      ASSERT_FALSE(m) << c.built.String();
      EXPECT_EQ(m.error().message(), c.want);
      EXPECT_FALSE(Exists(output));
    }
  }
}

// Appends a failing step after the sample's own two and checks that the bundle is withheld while
// the recipe directory keeps its changes.
TEST_F(HelloTest, FailingStepLeavesNothing) {
  InstallScript(tmp_, "src/scripts/fail.sh", "fail.sh");
  // The step declares no needs, yet the last check expects the stamp step's file, so the test
  // relies on the steps before it having run.
  recipe_.Build.Steps.push_back({.Run = {"./scripts/fail.sh"}});
  const std::string output = tmp_.Path("dist/acme-hello-1.2.3");
  base::Result<manifest::Manifest> m =
      Build(base::Background(), recipe_, {.RecipeDir = src_, .OutputDir = output});
  ASSERT_FALSE(m);
  // Errors count steps from zero, while the progress lines count from one: compile is 0, stamp is
  // 1 and the appended step is 2.
  EXPECT_EQ(m.error().message(), "build step 2 (./scripts/fail.sh): exit status 3");
  EXPECT_FALSE(Exists(output));
  EXPECT_THAT(StagingDirs(tmp_.Path("dist")), IsEmpty());
  // What the steps wrote stays.
  EXPECT_TRUE(Exists(src_ + "/out/STAMP"));
}

TEST_F(HelloTest, CancellationKillsTheRunningStep) {
  InstallScript(tmp_, "src/scripts/sleep.sh", "sleep.sh");
  // Needing "stamp" puts the sleeping step after the sample's own steps, so the cancellation meets
  // a program that is still running.
  recipe_.Build.Steps.push_back({.Run = {"./scripts/sleep.sh"}, .Needs = {"stamp"}});
  const std::string output = tmp_.Path("out/bundle");
  // Cancelled once the sleeping step has announced itself; its sleep is far
  // longer than the test may take, so the kill ends it.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Build holds this thread until the step ends, so the cancellation has to come from the writer
  // that receives the step's output. It serves as both streams, so the marker is seen on either.
  MarkerWriter out("started\n", cancel);
  base::Result<manifest::Manifest> m =
      Build(ctx, recipe_, {.RecipeDir = src_, .OutputDir = output, .Stdout = &out, .Stderr = &out});
  // Runs before the first assertion can leave the test, so the context is cancelled even if the
  // marker did not appear.
  cancel();
  ASSERT_FALSE(m);
  // The message reports the signal that ended the program, which tells a killed step from one that
  // finished or failed by itself.
  EXPECT_EQ(m.error().message(), "build step 2 (./scripts/sleep.sh): signal: killed");
  EXPECT_FALSE(Exists(output));
  EXPECT_THAT(StagingDirs(tmp_.Path("out")), IsEmpty());
}

// The check of the output comes before the vars and the steps, so a refused build has no side
// effects. An empty directory counts as existing just as a regular file does.
TEST(BuildTest, ExistingOutputFailsBeforeAnythingRuns) {
  TempDir tmp;
  tmp.Put("tool", "x");
  tmp.Put("out/file", "x");
  // Plain mkdir makes no parents; "out" is there because the file put above it created it.
  ASSERT_EQ(::mkdir(tmp.Path("out/empty").c_str(), 0755), 0);
  recipe::Recipe r = ToolRecipe();
  r.Vars = {{.Name = "V", .Run = {"/usr/bin/touch", "var-ran"}}};
  r.Build.Steps = {{.Run = {"/usr/bin/touch", "step-ran"}}};
  for (const std::string& output : {tmp.Path("out/empty"), tmp.Path("out/file")}) {
    base::Result<manifest::Manifest> m =
        Build(base::Background(), r, {.RecipeDir = tmp.path(), .OutputDir = output});
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "output already exists: " + output);
  }
  // Programs run in the recipe directory, so the relative names given to touch would appear here
  // had either one run.
  EXPECT_FALSE(Exists(tmp.Path("var-ran")));
  EXPECT_FALSE(Exists(tmp.Path("step-ran")));
}

// An output that a step made meanwhile is never replaced, not even when it
// is an empty directory.
TEST(BuildTest, OutputMadeByAStepIsNotReplaced) {
  TempDir tmp;
  tmp.Put("tool", "x");
  recipe::Recipe r = ToolRecipe();
  const std::string output = tmp.Path("dist/out");
  // The output is absent when Build first checks and appears while the steps run, so the conflict
  // can be noticed only at the final rename.
  r.Build.Steps = {{.Run = {"/bin/mkdir", "-p", output}}};
  base::Result<manifest::Manifest> m =
      Build(base::Background(), r, {.RecipeDir = tmp.path(), .OutputDir = output});
  ASSERT_FALSE(m);
  // The staging directory's name ends in a random part, so the message is matched by its start and
  // its end. A plain POSIX rename would replace an empty directory; "file exists" shows that the
  // move refuses to.
  EXPECT_THAT(m.error().message(), ::testing::StartsWith("rename " + tmp.Path("dist/.qob-build-")));
  EXPECT_THAT(m.error().message(), ::testing::EndsWith(" " + output + ": file exists"));
  // The one-entry fallback makes a failed read of the directory fail the IsEmpty check instead of
  // passing as empty.
  EXPECT_THAT(base::fs::ReadDir(output).value_or(std::vector<base::fs::DirEntry>{{"?"}}),
              IsEmpty());
  EXPECT_THAT(StagingDirs(tmp.Path("dist")), IsEmpty());
}

// The version is known only once the var has run, so it is refused after that program but before
// any step or directory. Even the parent "dist" must not appear.
TEST(BuildTest, VersionFromVarsIsValidatedBeforeAnythingIsMade) {
  for (const std::string version : {"../x", "a/b", " ", ".."}) {
    TempDir tmp;
    tmp.Put("tool", "x");
    recipe::Recipe r = ToolRecipe();
    r.Version = "{{.Vars.VERSION}}";
    // printf "%s" adds no newline, so the var's output is exactly the tested text. The single
    // blank comes back unchanged in the error, so it is not trimmed to an empty version.
    r.Vars = {{.Name = "VERSION", .Run = {"/usr/bin/printf", "%s", version}}};
    r.Build.Steps = {{.Run = {"/usr/bin/touch", "step-ran"}}};
    // The version is appended to "acme-tool-", so even ".." gives an ordinary name,
    // "acme-tool-..", and each output lies below "dist". Checking "dist" alone is therefore
    // enough.
    const std::string output = DefaultOutputDir(tmp.path(), r.Name, version);
    base::Result<manifest::Manifest> m =
        Build(base::Background(), r, {.RecipeDir = tmp.path(), .OutputDir = output});
    ASSERT_FALSE(m) << version;
    EXPECT_EQ(m.error().message(), "invalid version \"" + version + "\"");
    EXPECT_FALSE(Exists(tmp.Path("dist"))) << version;
    EXPECT_FALSE(Exists(tmp.Path("step-ran"))) << version;
  }
}

// One recipe uses {{.OS}} in several fields: empty in the version, "linux" in the source, target
// and entrypoint.
TEST(BuildTest, RendersVersionForNoPlatformAndTheRestForTheBuildPlatform) {
  TempDir tmp;
  // The only file present is tool-linux, so the build succeeds only if the source was rendered for
  // the build platform.
  tmp.Put("tool-linux", "linux tool");
  recipe::Recipe r{
      .Name = "acme/render",
      .Version = "{{.Vars.VERSION}}{{.OS}}",
      .Type = "generic",
      .Vars = {{.Name = "VERSION", .Run = {"/bin/echo", "1.0"}}},
      .Files = {{.Source = "tool-{{.OS}}", .Target = "bin/{{.OS}}/tool"}},
      .Entrypoints = {{"tool", "bin/{{.OS}}/tool"}},
  };
  base::Result<manifest::Manifest> m =
      Build(base::Background(), r,
            {.RecipeDir = tmp.path(), .Platform = kLinuxAmd64, .OutputDir = tmp.Path("out")});
  ASSERT_TRUE(m) << m.error().message();
  // echo's trailing newline is dropped and {{.OS}} is empty here; rendering for the build platform
  // would give "1.0linux".
  EXPECT_EQ(m->Version, "1.0");
  EXPECT_EQ(m->Entrypoints.at("tool"), "bin/linux/tool");
  EXPECT_THAT(Paths(*m), ElementsAre("bin/linux/tool"));
}

// An operation limited to darwin and one without limits are built for three platforms, to check
// both the selection and the rendering of the chosen operations.
TEST(BuildTest, InstallOperationsFollowThePlatform) {
  TempDir tmp;
  tmp.Put("tool", "x");
  recipe::Recipe r = ToolRecipe();
  r.Entrypoints = {{"tool", "bin/tool"}};
  r.Vars = {{.Name = "PORT", .Run = {"/bin/echo", "8080"}}};
  const manifest::Operation darwin_only{.Op = "copy",
                                        .Source = "share/{{.OS}}",
                                        .Target = "{{.Arch}}/x",
                                        .Platforms = {"darwin"},
                                        .Params = {{"mode", "{{.Vars.PORT}}"}}};
  // Lists no platforms, so it is kept in every case. "${data}" is not a recipe placeholder and has
  // to reach the manifest unchanged.
  const manifest::Operation service{
      .Op = "service",
      .Service = manifest::ServiceSpec{
          .Name = "tool",
          .Description = "tool on {{.OS}}",
          .Entrypoint = "tool",
          .Args = {"--port={{.Vars.PORT}}", "${data}"},
          .Readiness = manifest::ServiceProbe{.TCP = "127.0.0.1:{{.Vars.PORT}}"}}};
  r.Install.Operations = {darwin_only, service};

  struct Case {
    platform::Platform p;
    std::vector<std::string> ops;
  };
  // Linux drops the darwin operation, darwin keeps it, and the empty platform keeps both because
  // nothing is filtered for it.
  const std::vector<Case> cases = {
      {kLinuxAmd64, {"service"}},
      {{"darwin", "arm64", ""}, {"copy", "service"}},
      {{}, {"copy", "service"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    base::Result<manifest::Manifest> m = Build(
        base::Background(), r,
        {.RecipeDir = tmp.path(), .Platform = c.p, .OutputDir = tmp.Path(std::to_string(n++))});
    ASSERT_TRUE(m) << m.error().message();
    std::vector<std::string> ops;
    for (const manifest::Operation& op : m->Operations) ops.push_back(op.Op);
    EXPECT_EQ(ops, c.ops) << c.p.String();
    // Selection keeps the recipe's order, so the service is the last operation whether or not the
    // copy precedes it.
    const manifest::Operation& svc = m->Operations.back();
    EXPECT_EQ(svc.Service->Description, "tool on " + c.p.OS);
    EXPECT_EQ(svc.Service->Args, (std::vector<std::string>{"--port=8080", "${data}"}));
    EXPECT_EQ(svc.Service->Readiness->TCP, "127.0.0.1:8080");
    // Two operations mean that the copy was kept, in first place. For the empty platform its
    // source is "share/" and its target "/x"; its platform list stays in the manifest either way.
    if (c.ops.size() == 2) {
      const manifest::Operation& copy = m->Operations[0];
      EXPECT_EQ(copy.Platforms, std::vector<std::string>{"darwin"});
      EXPECT_EQ(copy.Source, "share/" + c.p.OS);
      EXPECT_EQ(copy.Target, c.p.Arch + "/x");
      EXPECT_EQ(copy.Params.at("mode"), "8080");
    }
  }
}

// Puts a placeholder in each text field, so a field that is wrongly rendered, or wrongly left
// alone, breaks the comparison.
TEST(RenderServiceTest, IdentityFieldsStayAsWritten) {
  const manifest::ServiceSpec s{.Name = "n{{.OS}}",
                                .Description = "d {{.OS}}",
                                .Entrypoint = "e{{.OS}}",
                                .Args = {"{{.Arch}}"},
                                .WorkingDir = "/w/{{.Vars.X}}",
                                .Dirs = {"{{.OS}}-dir"},
                                .Readiness = manifest::ServiceProbe{.HTTP = "http://h/{{.OS}}"},
                                .Restart = "{{.OS}}"};
  const manifest::ServiceSpec got = renderService(s, kLinuxAmd64, {{"X", "x"}});
  EXPECT_EQ(got,
            (manifest::ServiceSpec{.Name = "n{{.OS}}",
                                   .Description = "d linux",
                                   .Entrypoint = "e{{.OS}}",
                                   .Args = {"amd64"},
                                   .WorkingDir = "/w/x",
                                   .Dirs = {"linux-dir"},
                                   .Readiness = manifest::ServiceProbe{.HTTP = "http://h/linux"},
                                   .Restart = "{{.OS}}"}));
  // A service without a readiness probe must stay without one, rather than gain a probe with empty
  // fields.
  EXPECT_EQ(renderService({.Name = "n"}, kLinuxAmd64, {}), (manifest::ServiceSpec{.Name = "n"}));
}

// The bundle holds the linked file's content and mode as a regular file, so it does not depend on
// a path outside the payload.
TEST(BuildTest, SymbolicLinkSourceIsPackagedAsItsTarget) {
  TempDir tmp;
  tmp.Put("real", "real content", 0750);
  ASSERT_EQ(::symlink("real", tmp.Path("tool").c_str()), 0);
  base::Result<manifest::Manifest> m = Build(
      base::Background(), ToolRecipe(), {.RecipeDir = tmp.path(), .OutputDir = tmp.Path("out")});
  ASSERT_TRUE(m) << m.error().message();
  // 0750 belongs to the file behind the link, so the mode was read by following it.
  EXPECT_EQ(m->Files[0].Mode, 0750u);
  struct stat st {};
  // lstat does not follow links, so a link copied into the payload would fail the regular-file
  // check.
  ASSERT_EQ(::lstat(tmp.Path("out/payload/bin/tool").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(tmp.Read("out/payload/bin/tool"), "real content");
}

// Failures met after the staging directory exists leave neither it nor the
// output behind.
TEST(BuildTest, PayloadFailuresLeaveNothing) {
  struct Case {
    std::string name;
    std::vector<recipe::FileSpec> files;
    std::string want;  // with DIR for the recipe directory
  };
  const std::vector<Case> cases = {
      {"duplicate target",
       {{.Source = "bin/tool", .Target = "bin/tool"}, {.Source = "bin/*", .Target = "bin/"}},
       "duplicate target \"bin/tool\""},
      {"directory source",
       {{.Source = "bin", .Target = "x"}},
       "source is not a regular file: DIR/bin"},
      {"named pipe source",
       {{.Source = "fifo", .Target = "x"}},
       "source is not a regular file: DIR/fifo"},
      {"missing source",
       {{.Source = "missing", .Target = "x"}},
       "read DIR/missing: stat DIR/missing: no such file or directory"},
      {"glob without matches",
       {{.Source = "none/*", .Target = ""}},
       "source pattern \"none/*\" matched no files"},
      {"steps only", {}, "package contains no files"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    tmp.Put("bin/tool", "x");
    // Opening a pipe that has no writer for an ordinary blocking read would hang, so getting an
    // error here depends on the file type being checked first.
    ASSERT_EQ(::mkfifo(tmp.Path("fifo").c_str(), 0644), 0);
    recipe::Recipe r = ToolRecipe();
    r.Files = c.files;
    r.Build.Steps = {{.Run = {"/bin/true"}}};
    base::Result<manifest::Manifest> m =
        Build(base::Background(), r, {.RecipeDir = tmp.path(), .OutputDir = tmp.Path("dist/out")});
    ASSERT_FALSE(m) << c.name;
    std::string want = c.want;
    // Replaces each DIR in turn, as the missing-source message names the directory twice.
    for (std::size_t at; (at = want.find("DIR")) != std::string::npos;)
      want.replace(at, 3, tmp.path());
    EXPECT_EQ(m.error().message(), want) << c.name;
    EXPECT_FALSE(Exists(tmp.Path("dist/out"))) << c.name;
    EXPECT_THAT(StagingDirs(tmp.Path("dist")), IsEmpty()) << c.name;
  }
}

// A recursive glob over the recipe directory, with builds landing inside it
// in both layouts of the build command: staging directories, the output and
// earlier bundles are never packaged; an ordinary directory of dist/ is.
TEST(BuildTest, GlobsOverTheRecipeRootSkipBuildResults) {
  // Four spellings of "everything below the recipe directory"; each must select the same files.
  for (const std::string source : {"./", "**", "**/*", "/"}) {
    TempDir tmp;
    // Glob characters in the recipe's own path must not upset the exclusions.
    const std::string dir = tmp.Path("proj[1]*");
    tmp.Put("proj[1]*/README", "readme");
    tmp.Put("proj[1]*/src/a.txt", "a");
    // This directory holds no zorvik-package.json, so it counts as source even though it stands
    // among the bundles in dist.
    tmp.Put("proj[1]*/dist/site/index.html", "<p>");
    recipe::Recipe r{
        .Name = "acme/app",
        .Version = "1.0",
        .Type = "generic",
        // The first entry is copied into the staging tree before the second is
        // expanded.
        .Files = {{.Source = "src/", .Target = "first/"}, {.Source = source, .Target = ""}},
    };
    // Stays the same for all runs: any file picked up from a staging directory or an earlier
    // bundle would add a path.
    const std::vector<std::string> want = {"README", "dist/site/index.html", "first/a.txt",
                                           "src/a.txt"};
    struct Run {
      platform::Platform p;
      std::string output;
    };
    // The order matters, because the runs share one tree and each finds the bundles of those
    // before it. At dist/app-1.1, for example, the sibling app-1.0 has no manifest of its own, but
    // its two children do, hence the search two levels deep.
    const std::vector<Run> runs = {
        {kLinuxAmd64, "dist/app-1.0/linux-amd64"},  // several platforms, first
        {kLinuxArm64, "dist/app-1.0/linux-arm64"},  // beside an earlier bundle
        {{}, "dist/app-1.1"},                       // one platform, beside a multi-platform root
        {kLinuxAmd64, "dist/app-1.2/linux-amd64"},  // several platforms again
        {{}, "dist/app-1.3"},                       // beside single bundles
    };
    for (const Run& run : runs) {
      base::Result<manifest::Manifest> m =
          Build(base::Background(), r,
                {.RecipeDir = dir, .Platform = run.p, .OutputDir = dir + "/" + run.output});
      // Stops at the first failed build, since later runs depend on the bundles it should have
      // left.
      ASSERT_TRUE(m) << source << " " << run.output << ": " << m.error().message();
      EXPECT_EQ(Paths(*m), want) << source << " " << run.output;
    }
  }
}

TEST(BuildTest, BundlesOutsideTheRecipeDirectory) {
  TempDir tmp;
  tmp.Put("src/tool", "x");
  const recipe::Recipe r = ToolRecipe();
  // A relative recipe directory and output are taken from the working directory.
  char cwd[4096];
  // The working directory belongs to the whole process, so it is saved here and restored after the
  // build.
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  base::Result<manifest::Manifest> m =
      Build(base::Background(), r, {.RecipeDir = "src", .OutputDir = "bundles/a/b"});
  // Restored before the result is checked; otherwise a failed build would leave later tests inside
  // a temporary directory, where testdata/hello cannot be found.
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(manifest::VerifyBundle(tmp.Path("bundles/a/b")));
  // "bundles/a" did not exist, so its mode shows how Build makes missing parents.
  EXPECT_EQ(
      PermBits(tmp.Path("bundles/a")), 0755u & ~[] {
        // The umask can be read only by setting it, so it is set to 0 for a moment and then put
        // back.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        return mask;
      }());
}

// Covers a relative, an empty and an absolute recipe directory. The trailing slash of "/abs/dir/"
// does not become a double one, and each slash in the name turns into "-", so "a/b/c" gives
// "a-b-c".
TEST(DefaultOutputDirTest, JoinsDistAndTheFlattenedName) {
  EXPECT_EQ(DefaultOutputDir("src", "acme/hello", "1.2.0"), "src/dist/acme-hello-1.2.0");
  EXPECT_EQ(DefaultOutputDir("", "acme/hello", "1.2.0"), "dist/acme-hello-1.2.0");
  EXPECT_EQ(DefaultOutputDir("/abs/dir/", "a/b/c", "1"), "/abs/dir/dist/a-b-c-1");
  EXPECT_EQ(DefaultOutputDir("", "tool", "2.0-rc.1"), "dist/tool-2.0-rc.1");
}

TEST(ResolveVersionTest, RendersTheVersionWithTheVars) {
  TempDir tmp;
  recipe::Recipe r = ToolRecipe();
  // {{.OS}} renders as empty text because no platform is involved: "v" + "2.0.0" + "" is "v2.0.0".
  r.Version = "v{{.Vars.VERSION}}{{.OS}}";
  r.Vars = {{.Name = "VERSION", .Run = {"/bin/echo", "2.0.0"}}};
  r.PlatformEnv = {{"linux", {"IGNORED=1"}}};
  base::Result<std::string> version = ResolveVersion(base::Background(), tmp.path(), r);
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_EQ(*version, "v2.0.0");

  // Placed in the recipe directory because the var runs it as "./fail.sh". The failure is passed
  // on with the var's name and the exit status.
  InstallScript(tmp, "fail.sh", "fail.sh");
  r.Vars = {{.Name = "VERSION", .Run = {"./fail.sh"}}};
  version = ResolveVersion(base::Background(), tmp.path(), r);
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().message(), "var VERSION: exit status 3");
}

TEST(CopyAndDigestTest, CopiesOnceIntoANewFile) {
  TempDir tmp;
  // 300 * 1024 + 7 is 307207, an odd number, so a buffer of any power of two above 1 leaves a
  // short last read that must still be copied and hashed.
  const std::string data(300 * 1024 + 7, 'q');  // more than one read
  tmp.Put("src", data);
  base::Result<base::fs::Root> into = base::fs::Root::Open(tmp.path());
  ASSERT_TRUE(into) << into.error().message();
  // 0100750 is a full st_mode with the regular-file type bit; only the nine permission bits may be
  // used. The directories a and a/b do not exist yet and are made by the copy.
  base::Result<base::FileDigest> d = copyAndDigest(tmp.Path("src"), *into, "a/b/dst", 0100750);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->digest, base::SHA256Digest(data));
  EXPECT_EQ(d->size, static_cast<int64_t>(data.size()));
  EXPECT_EQ(tmp.Read("a/b/dst"), data);
  // The umask may clear bits of 0750, so the check is only that no bit outside it is set.
  EXPECT_EQ(PermBits(tmp.Path("a/b/dst")) & ~0750u, 0u);

  // The parents exist by now and are accepted; it is the file itself that cannot be created twice.
  d = copyAndDigest(tmp.Path("src"), *into, "a/b/dst", 0644);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "open " + tmp.Path("a/b/dst") + ": file exists");
}

// A symbolic link in the staging tree, at the file's place or at any
// directory on the way to it, is refused and nothing is written where it
// points.
TEST(CopyAndDigestTest, WritesThroughNoLink) {
  struct Case {
    std::string link;  // below the root, pointing at the outside directory
    std::string rel;   // the copy's target
  };
  // The link takes the place of the first directory, of an inner directory and of the file itself.
  const std::vector<Case> cases = {
      {"a", "a/dst"},
      {"a/b", "a/b/dst"},
      {"a/b/dst", "a/b/dst"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    TempDir tmp;
    tmp.Put("src", "payload");
    tmp.Put("outside/keep", "");
    // The directories above the link, made through a file that is then removed.
    const std::string keep = tmp.Put("root/" + c.link + ".keep", "");
    ASSERT_EQ(::unlink(keep.c_str()), 0);
    const std::string link = tmp.Path("root/" + c.link);
    // The last element names a file in the outside directory; the others
    // the directory itself.
    const std::string target = c.link == c.rel ? tmp.Path("outside/dst") : tmp.Path("outside");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    base::Result<base::fs::Root> into = base::fs::Root::Open(tmp.Path("root"));
    ASSERT_TRUE(into) << into.error().message();

    base::Result<base::FileDigest> d = copyAndDigest(tmp.Path("src"), *into, c.rel, 0644);
    EXPECT_FALSE(d);
    struct stat st;
    // lstat fails only if nothing bears the name, so even a dangling link left there would be
    // noticed.
    EXPECT_NE(::lstat(tmp.Path("outside/dst").c_str(), &st), 0);
    EXPECT_NE(::lstat(tmp.Path("outside/b").c_str(), &st), 0);
  }
}

}  // namespace
}  // namespace qob::build
