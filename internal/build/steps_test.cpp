/*
 * Runs real programs and small installed scripts in temporary directories and compares their
 * output, files and error texts with exact expectations. The tests go from the environment a
 * program receives, through vars and single steps, to the step loop and RunSteps, which orders the
 * steps first. Two fixtures change process-wide state: one sets environment variables, the other
 * also moves the working directory and has to move it back. A base::Error or a Result's error is
 * checked by its full message, so a change of wording in steps.cpp or in the helpers it calls
 * shows up here.
 */
#include "internal/build/steps.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/io.hpp"
#include "internal/build/test_helpers.hpp"
#include "internal/platform/testing.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::build {
namespace {

using platform::testing::kLinuxAmd64;
using platform::testing::kLinuxArmV7;
using testing::Exists;
using ::testing::HasSubstr;
using testing::InstallScript;
using ::testing::IsEmpty;
using testing::Lines;
using testing::MarkerWriter;
using ::testing::Not;
using testing::ScopedEnv;
using tests::support::TempDir;

// Fixes the process variables that reach steps, and adds a few that must
// not, for the life of a test.
class StepEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("PATH", "/usr/bin:/bin");
    env_.Set("HOME", "/home/builder");
    env_.Set("TMPDIR", "/tmp/builder");
    // One variable for each outcome of a bare NAME entry: set, set but empty, and not set at all.
    // The shared prefix lets a test search the result for leaks.
    env_.Set("QOB_T_TOKEN", "secret");
    env_.Set("QOB_T_EMPTY", "");
    env_.Unset("QOB_T_MISSING");
  }
  TempDir dir_;  // made before TMPDIR changes
  ScopedEnv env_;
};

TEST_F(StepEnvTest, BuildsTheAllowListedEnvironment) {
  // What a platform-neutral build with empty lists receives, already in sorted order, so it can
  // also serve directly as an expected value.
  const std::vector<std::string> kBase = {"HOME=/home/builder", "PATH=/usr/bin:/bin",
                                          "TMPDIR=/tmp/builder"};
  // Adds the base entries and sorts the whole, so a case may list its extras in any order. A case
  // that replaces a base entry, such as PATH=/opt/tools, has to spell out its full result, because
  // this would add the fixture's PATH as well.
  auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.end(), kBase.begin(), kBase.end());
    std::ranges::sort(extra);
    return extra;
  };
  struct Case {
    std::string name;
    std::vector<std::string> global;
    std::vector<std::string> own;
    platform::Platform p;
    std::vector<std::string> want;
  };
  // Where the platform is {}, no GOOS or GOARCH is expected. The entry "{{.OS}}=x" keeps its
  // braces in the result because the part before "=" is never rendered; it sorts last since "{"
  // follows the letters in byte order.
  const std::vector<Case> cases = {
      {"own entry beats the global one", {"LEVEL=0"}, {"LEVEL=1"}, {}, with({"LEVEL=1"})},
      {"first entry of a list wins", {"X=a", "X=b"}, {}, {}, with({"X=a"})},
      {"own GOOS beats the platform's",
       {},
       {"GOOS=js"},
       kLinuxAmd64,
       with({"GOOS=js", "GOARCH=amd64"})},
      {"variant adds nothing", {}, {}, kLinuxArmV7, with({"GOARCH=arm", "GOOS=linux"})},
      {"platform-neutral has no GOOS or GOARCH", {}, {}, {}, kBase},
      {"recipe env beats the process PATH",
       {"PATH=/opt/tools"},
       {},
       {},
       {"HOME=/home/builder", "PATH=/opt/tools", "TMPDIR=/tmp/builder"}},
      {"pass-through: missing dropped, empty kept, set passed",
       {"QOB_T_MISSING", "QOB_T_EMPTY"},
       {"QOB_T_TOKEN"},
       {},
       with({"QOB_T_EMPTY=", "QOB_T_TOKEN=secret"})},
      {"values are rendered, names are not",
       {"{{.OS}}=x", "DIR=out/{{.OS}}-{{.Vars.V}}"},
       {},
       kLinuxAmd64,
       with({"DIR=out/linux-7", "GOARCH=amd64", "GOOS=linux", "{{.OS}}=x"})},
      {"sorted by whole entries", {"A_FLAG=1", "ZED=1"}, {}, {}, with({"A_FLAG=1", "ZED=1"})},
  };
  for (const Case& c : cases) {
    // The var V is passed to all cases but used by just one, where "out/{{.OS}}-{{.Vars.V}}"
    // becomes "out/linux-7".
    EXPECT_EQ(stepEnv(c.global, c.own, c.p, {{"V", "7"}}), c.want) << c.name;
  }
}

TEST_F(StepEnvTest, ProcessVariablesStayOutUnlessNamed) {
  // SetUp put QOB_T_TOKEN and QOB_T_EMPTY into the process, but neither list names them, so
  // neither may appear.
  const std::vector<std::string> env = stepEnv({"LEVEL=0"}, {}, kLinuxAmd64, {});
  for (const std::string& entry : env) EXPECT_THAT(entry, Not(HasSubstr("QOB_T_"))) << entry;
}

// A step that prints its environment, run through RunSteps for linux/arm/v7
// with every layer of entries present from layer `from` on.
TEST_F(StepEnvTest, LayersTakePrecedenceInOrder) {
  // Strongest layer first. The position in this list is the layer number used by has() below, so
  // the two must be kept in step.
  const std::vector<std::string> layers = {"step-v7",   "step-linux",   "step-env",
                                           "recipe-v7", "recipe-linux", "recipe-env"};
  // The bound is inclusive on purpose: the last round, with from equal to 6, has no layer left and
  // expects no LAYER entry. With from equal to 2, the two step platform layers are absent and
  // step-env must win over the three recipe layers.
  for (std::size_t from = 0; from <= layers.size(); ++from) {
    auto has = [&](std::size_t layer) { return layer >= from; };
    recipe::Step step{.Run = {"/usr/bin/env"}};
    recipe::Recipe r{.Name = "acme/env", .Version = "1", .Type = "pkg"};
    if (has(0)) step.PlatformEnv["linux/arm/v7"] = {"LAYER=step-v7"};
    if (has(1)) step.PlatformEnv["linux"] = {"LAYER=step-linux"};
    if (has(2)) step.Env = {"LAYER=step-env"};
    if (has(3)) r.PlatformEnv["linux/arm/v7"] = {"LAYER=recipe-v7"};
    if (has(4)) r.PlatformEnv["linux"] = {"LAYER=recipe-linux"};
    // Present in every round, whatever the layers: it shows that the var and the platform reach
    // templates in the recipe's own list. V is 7 and the architecture arm, hence "7-arm" below.
    r.Env = {"FROM_VAR={{.Vars.V}}-{{.Arch}}"};
    if (has(5)) r.Env.push_back("LAYER=recipe-env");
    r.Build.Steps = {step};

    base::StringWriter out;
    const Options o{.Platform = kLinuxArmV7, .Stdout = &out};
    // An Error is true when it holds a failure, so ASSERT_FALSE here means that the step
    // succeeded.
    ASSERT_FALSE(RunSteps(base::Background(), dir_.path(), r, o, {{"V", "7"}}));
    const std::vector<std::string> lines = Lines(out.str());
    std::vector<std::string> want = {"FROM_VAR=7-arm",     "GOARCH=arm",
                                     "GOOS=linux",         "HOME=/home/builder",
                                     "PATH=/usr/bin:/bin", "TMPDIR=/tmp/builder"};
    // One LAYER entry is expected, not one for each layer present: the program must never see a
    // name twice.
    if (from < layers.size()) want.push_back("LAYER=" + layers[from]);
    std::ranges::sort(want);
    EXPECT_EQ(lines, want) << "layers from " << from;
  }
}

TEST(ResolveVarsTest, ValueIsOutputWithoutTrailingLineBreaks) {
  TempDir dir;
  struct Case {
    std::string format;  // printf format printed by the var
    std::string want;
  };
  // The doubled backslashes reach printf as "\n" and "\r", and printf turns them into line breaks.
  // The last two cases keep inner and leading breaks and the blank at the end, and the empty
  // format shows that a var may have an empty value.
  const std::vector<Case> cases = {
      {"1.2.3\\n", "1.2.3"},    {"1.2.3\\r\\n\\r\\n", "1.2.3"}, {"", ""},
      {" a\\nb \\n", " a\nb "}, {"\\n\\tx", "\n\tx"},
  };
  for (const Case& c : cases) {
    base::Result<recipe::Vars> vars =
        resolveVars(base::Background(), dir.path(), {},
                    {{.Name = "V", .Run = {"/usr/bin/printf", c.format}}}, Options{});
    ASSERT_TRUE(vars) << vars.error().message();
    EXPECT_EQ(vars->at("V"), c.want) << c.format;
  }
}

TEST(ResolveVarsTest, LaterVarsSeeEarlierOnesOnly) {
  TempDir dir;
  base::Result<recipe::Vars> vars = resolveVars(
      base::Background(), dir.path(), {},
      {{.Name = "FIRST", .Run = {"/bin/echo", "one"}},
       {.Name = "SECOND", .Run = {"/bin/echo", "{{.Vars.FIRST}}/{{.Vars.SECOND}}/{{.Vars.THIRD}}"}},
       {.Name = "THIRD", .Run = {"/bin/echo", "three"}}},
      Options{});
  ASSERT_TRUE(vars) << vars.error().message();
  // A name that has no value yet stays in the argument as template text and is not an error.
  // SECOND therefore prints its reference to itself and to THIRD unchanged.
  EXPECT_EQ(*vars, (recipe::Vars{{"FIRST", "one"},
                                 {"SECOND", "one/{{.Vars.SECOND}}/{{.Vars.THIRD}}"},
                                 {"THIRD", "three"}}));
}

TEST(ResolveVarsTest, FailureNamesTheVar) {
  TempDir dir;
  InstallScript(dir, "fail.sh", "fail.sh");
  base::StringWriter err;
  const Options o{.Stderr = &err, .Verbose = true};
  base::Result<recipe::Vars> vars = resolveVars(base::Background(), dir.path(), {},
                                                {{.Name = "OK", .Run = {"/bin/echo", "fine"}},
                                                 {.Name = "BAD", .Run = {"./fail.sh"}},
                                                 {.Name = "LATER", .Run = {"/bin/echo", "never"}}},
                                                o);
  ASSERT_FALSE(vars);
  EXPECT_EQ(vars.error().message(), "var BAD: exit status 3");
  // The announcement comes before the program's own standard error, and LATER is missing because
  // the failure of BAD ended the loop.
  EXPECT_EQ(err.str(), "-> var OK\n-> var BAD\nfailing on purpose\n");

  // A program that is not found fails before anything starts, yet gets the same prefix as a failed
  // run.
  vars = resolveVars(base::Background(), dir.path(), {},
                     {{.Name = "X", .Run = {"qob-no-such-program"}}}, Options{});
  ASSERT_FALSE(vars);
  EXPECT_EQ(vars.error().message(),
            "var X: exec: \"qob-no-such-program\": executable file not found in $PATH");
}

TEST(ResolveVarsTest, PlatformNeutralWhateverTheOptions) {
  TempDir dir;
  const recipe::Recipe r{
      .Name = "acme/v",
      .Version = "1",
      .Type = "pkg",
      .Vars = {{.Name = "ENV", .Run = {"/usr/bin/env"}}},
      .Env = {"X=plain"},
      .PlatformEnv = {{"linux", {"X=linux"}}},
  };
  base::StringWriter out;
  // Both the platform and the writer are set so that the test can show ResolveVars ignoring them.
  const Options o{.Platform = kLinuxAmd64, .Stdout = &out};
  base::Result<recipe::Vars> vars = ResolveVars(base::Background(), dir.path(), r, o);
  ASSERT_TRUE(vars) << vars.error().message();
  const std::vector<std::string> env = Lines(vars->at("ENV"));
  // stepEnv gives a name one value, so finding X=plain also proves that X=linux was not used.
  EXPECT_THAT(env, ::testing::Contains("X=plain"));
  EXPECT_THAT(env, Not(::testing::Contains(HasSubstr("GOOS="))));
  EXPECT_THAT(out.str(), IsEmpty());

  // The builder's own call sees the platform.
  vars = resolveVars(base::Background(), dir.path(),
                     recipe::EnvFor(r.Env, r.PlatformEnv, o.Platform), r.Vars, o);
  ASSERT_TRUE(vars) << vars.error().message();
  // The same recipe as above, now with the platform entries folded in by EnvFor: X changes from
  // plain to linux and GOOS appears.
  EXPECT_THAT(Lines(vars->at("ENV")), ::testing::IsSupersetOf({"X=linux", "GOOS=linux"}));
}

TEST(RunStepTest, WorkdirIsJoinedBelowTheRecipeDirectory) {
  for (const std::string workdir : {"sub", "/sub", "x/../sub", "./sub/"}) {
    // A new directory for each spelling, so a file made in an earlier round cannot satisfy the
    // check.
    TempDir dir;
    dir.Put("sub/.keep", "");
    const recipe::Step s{
        .Run = {"/usr/bin/touch", "made"}, .Workdir = workdir, .Outputs = {"made"}};
    // The relative output "made" is also looked up in the working directory, so this call fails if
    // the program and the check disagree about where that is.
    base::Error err = runStep(base::Background(), dir.path(), {}, s, Options{}, {});
    EXPECT_FALSE(err) << workdir << ": " << err.message();
    EXPECT_TRUE(Exists(dir.Path("sub/made"))) << workdir;
  }
}

TEST(RunStepTest, ProgramNames) {
  TempDir dir;
  InstallScript(dir, "sub/build.sh", "append.sh");
  // The script sits in sub, and "./build.sh" is found there because a name with "/" is relative to
  // the working directory. The log it appends to lands in sub for the same reason.
  base::Error err = runStep(base::Background(), dir.path(), {},
                            {.Run = {"./build.sh", "relative"}, .Workdir = "sub"}, Options{}, {});
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(dir.Read("sub/log"), "relative\n");

  // A bare name is found on this process's PATH.
  err = runStep(base::Background(), dir.path(), {}, {.Run = {"true"}}, Options{}, {});
  EXPECT_FALSE(err) << err.message();

  // Every element is rendered, the program included.
  err = runStep(base::Background(), dir.path(), {},
                {.Run = {"./{{.OS}}/build.sh", "{{.Arch}}"}, .Workdir = "."},
                Options{.Platform = {"sub", "arm64", ""}}, {});
  EXPECT_FALSE(err) << err.message();
  // The platform's OS is "sub", which turns "./{{.OS}}/build.sh" into "./sub/build.sh". With the
  // workdir "." the log is now at the top, apart from the one written before.
  EXPECT_EQ(dir.Read("log"), "arm64\n");
}

TEST(RunStepTest, StreamsGoToTheWritersAndInputIsEmpty) {
  TempDir dir;
  InstallScript(dir, "streams.sh", "streams.sh");
  base::StringWriter out;
  base::StringWriter err;
  ASSERT_FALSE(runStep(base::Background(), dir.path(), {}, {.Run = {"./streams.sh"}},
                       Options{.Stdout = &out, .Stderr = &err}, {}));
  EXPECT_EQ(out.str(), "to stdout\n");
  EXPECT_EQ(err.str(), "to stderr\n");

  // One writer for both streams must receive both texts, in the order the script wrote them.
  base::StringWriter both;
  ASSERT_FALSE(runStep(base::Background(), dir.path(), {}, {.Run = {"./streams.sh"}},
                       Options{.Stdout = &both, .Stderr = &both}, {}));
  EXPECT_EQ(both.str(), "to stdout\nto stderr\n");

  // cat ends at once: its input is empty, not this process's.
  base::StringWriter cat;
  ASSERT_FALSE(runStep(base::Background(), dir.path(), {}, {.Run = {"/bin/cat"}},
                       Options{.Stdout = &cat}, {}));
  EXPECT_EQ(cat.str(), "");
}

// Kills the background process that daemon.sh left in dir; true when it
// was still running.
bool KillDaemon(const TempDir& dir) {
  // atoi gives 0 for text that is no number, and kill treats 0 and negative values as process
  // groups, this test's own among them. Both calls below are therefore guarded by pid > 0. Signal
  // 0 delivers nothing and just asks whether the process exists.
  const int pid = std::atoi(dir.Read("daemon.pid").c_str());
  const bool alive = pid > 0 && ::kill(pid, 0) == 0;
  if (pid > 0) ::kill(pid, SIGKILL);
  return alive;
}

TEST(RunStepTest, BackgroundProcessHoldingTheStreamsDoesNotFailTheStep) {
  TempDir dir;
  InstallScript(dir, "daemon.sh", "daemon.sh");
  base::StringWriter out;
  base::StringWriter err;
  base::Error step = runStep(base::Background(), dir.path(), {}, {.Run = {"./daemon.sh"}},
                             Options{.Stdout = &out, .Stderr = &err}, {});
  // The step returned while its background process still ran.
  EXPECT_TRUE(KillDaemon(dir));
  EXPECT_FALSE(step) << step.message();
  EXPECT_EQ(out.str(), "from the step\n");
  EXPECT_EQ(err.str(), "to stderr\n");

  // The same holds for a captured var: its value is complete once the program ends, although the
  // background process is still alive.
  base::Result<recipe::Vars> vars = resolveVars(base::Background(), dir.path(), {},
                                                {{.Name = "V", .Run = {"./daemon.sh"}}}, Options{});
  // Done before the ASSERT, which would leave the test at once and let the background process live
  // on.
  EXPECT_TRUE(KillDaemon(dir));
  ASSERT_TRUE(vars) << vars.error().message();
  EXPECT_EQ(vars->at("V"), "from the step");
}

TEST(RunStepTest, DeclaredOutputs) {
  TempDir dir;
  // /bin/true creates nothing, so the files that the checks should find are put in place
  // beforehand: an empty file, a directory and, by its absolute path, a file inside that
  // directory.
  dir.Put("empty", "");
  dir.Put("adir/x", "x");
  const Options linux{.Platform = kLinuxAmd64};
  base::Error err =
      runStep(base::Background(), dir.path(), {},
              {.Run = {"/bin/true"}, .Outputs = {"empty", "adir", dir.Path("adir/x")}}, linux, {});
  EXPECT_FALSE(err) << err.message();

  err = runStep(base::Background(), dir.path(), {},
                {.Run = {"/bin/true"}, .Outputs = {"empty", "dist/{{.OS}}/tool"}}, linux, {});
  ASSERT_TRUE(err);
  // The quoted entry keeps {{.OS}} as declared, while the stat error names the rendered path,
  // dist/linux/tool. The first output exists, so the error is about the second one.
  EXPECT_EQ(err.message(), "declared output \"dist/{{.OS}}/tool\" was not produced: stat " +
                               dir.path() + "/dist/linux/tool: no such file or directory");

  // Relative outputs are taken from the step's working directory.
  dir.Put("sub/made", "");
  // "made" exists only in sub; a lookup from the recipe directory would report it as missing.
  err = runStep(base::Background(), dir.path(), {},
                {.Run = {"/bin/true"}, .Workdir = "sub", .Outputs = {"made"}}, linux, {});
  EXPECT_FALSE(err) << err.message();
}

TEST(RunStepTest, ScriptWithoutInterpreterLineIsNotRunByAShell) {
  TempDir dir;
  InstallScript(dir, "noshebang.sh", "noshebang.sh");
  base::StringWriter out;
  base::Error err = runStep(base::Background(), dir.path(), {}, {.Run = {"./noshebang.sh"}},
                            Options{.Stdout = &out}, {});
  ASSERT_TRUE(err);
  // The system refuses to execute the file, and that start error comes back unchanged. The empty
  // output shows that no shell ran the script instead.
  EXPECT_EQ(err.message(), "fork/exec ./noshebang.sh: exec format error");
  EXPECT_EQ(out.str(), "");
}

// Runs with the working directory in a fresh directory that holds the
// program qobtool both at its top and in bin/.
class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    // The working directory belongs to the whole process, so the old one is saved before chdir.
    // TearDown goes back to it before dir_ is destroyed, and later tests are not affected.
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    old_cwd_ = buf;
    InstallScript(dir_, "qobtool", "streams.sh");
    InstallScript(dir_, "bin/qobtool", "streams.sh");
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(::chdir(old_cwd_.c_str()), 0); }

  // The recipe directory is also the current directory here, so a search of either one would find
  // qobtool.
  base::Error Run(const recipe::Step& s) {
    return runStep(base::Background(), dir_.path(), {}, s, Options{}, {});
  }

  TempDir dir_;
  ScopedEnv env_;
  std::string old_cwd_;
};

TEST_F(LookupTest, RelativeAndEmptyPathEntriesAreNotSearched) {
  // By convention an empty PATH entry means the current directory, whether it comes first, in the
  // middle or last. Each of these values would lead an ordinary search to one of the two copies of
  // qobtool.
  for (const std::string path : {"bin:/usr/bin:/bin", ":/usr/bin:/bin", "/usr/bin::/bin",
                                 ".:/usr/bin", "./bin", "/usr/bin:/bin:"}) {
    env_.Set("PATH", path);
    base::Error err = Run({.Run = {"qobtool"}});
    ASSERT_TRUE(err) << path;
    EXPECT_EQ(err.message(), "exec: \"qobtool\": executable file not found in $PATH") << path;
  }
  // The counterpart: the same bin directory as an absolute entry is searched, so the failures
  // above come from the form of the entries and not from the program.
  env_.Set("PATH", "/usr/bin:" + dir_.Path("bin"));
  base::Error err = Run({.Run = {"qobtool"}});
  EXPECT_FALSE(err) << err.message();
}

TEST_F(LookupTest, StepPathDoesNotChangeTheLookup) {
  env_.Set("PATH", "/usr/bin:/bin");
  // The directory is named only in the step's PATH, which the program would receive but the lookup
  // does not consult.
  base::Error err = Run({.Run = {"qobtool"}, .Env = {"PATH=" + dir_.Path("bin")}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "exec: \"qobtool\": executable file not found in $PATH");

  // The reverse: the process's PATH has the program, and a useless PATH in the step does not hide
  // it.
  env_.Set("PATH", dir_.Path("bin") + ":/usr/bin:/bin");
  err = Run({.Run = {"qobtool"}, .Env = {"PATH=/nonexistent"}});
  EXPECT_FALSE(err) << err.message();
}

TEST(StepLoopTest, VerboseCountsFromOneErrorsFromZero) {
  TempDir dir;
  base::StringWriter err_out;
  // The first and third steps have no name and are labelled by their arguments; the second shows
  // its name instead. The third one fails at position 2, so it is "step 3/3" in the progress line
  // and "build step 2" in the error.
  const std::vector<recipe::Step> steps = {
      {.Run = {"/bin/true"}},
      {.Name = "second", .Run = {"/bin/true", "with", "args"}},
      {.Run = {"/bin/false", "x"}},
  };
  base::Error err = runStepLoop(base::Background(), steps, dir.path(), {},
                                Options{.Stderr = &err_out, .Verbose = true}, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "build step 2 (/bin/false x): exit status 1");
  EXPECT_EQ(err_out.str(),
            "-> step 1/3: /bin/true\n-> step 2/3: second\n-> step 3/3: /bin/false x\n");

  // Quiet by default.
  base::StringWriter quiet;
  // A Stderr writer alone does not bring announcements; Verbose has to be set as well.
  EXPECT_FALSE(
      runStepLoop(base::Background(), {steps[0]}, dir.path(), {}, Options{.Stderr = &quiet}, {}));
  EXPECT_EQ(quiet.str(), "");
}

TEST(RunStepsTest, RunsInDependencyOrder) {
  TempDir dir;
  InstallScript(dir, "append.sh", "append.sh");
  recipe::Recipe r{.Name = "acme/x", .Version = "1", .Type = "pkg"};
  // Listed out of order on purpose: stamp comes first but needs compile, and the step without a
  // name needs stamp. The log must show the order of the needs, not that of the list.
  r.Build.Steps = {
      {.Name = "stamp", .Run = {"./append.sh", "stamp"}, .Needs = {"compile"}},
      {.Name = "compile", .Run = {"./append.sh", "compile"}},
      {.Run = {"./append.sh", "last"}, .Needs = {"stamp"}},
  };
  ASSERT_FALSE(RunSteps(base::Background(), dir.path(), r, Options{}, {}));
  EXPECT_EQ(dir.Read("log"), "compile\nstamp\nlast\n");

  // Element 1 is compile. It now needs stamp, which already needs compile, so no order exists. The
  // error has no "build step" prefix because it comes from the ordering and not from the loop.
  r.Build.Steps[1].Needs = {"stamp"};
  base::Error err = RunSteps(base::Background(), dir.path(), r, Options{}, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "build steps have a dependency cycle in \"needs\"");
}

TEST(RunStepTest, CancellationKillsTheRunningProgram) {
  TempDir dir;
  InstallScript(dir, "sleep.sh", "sleep.sh");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The writer holds cancel and the script's "started" line is its marker, so the cancellation
  // comes while the program is known to be running, without any fixed waiting time.
  MarkerWriter out("started\n", cancel);
  base::Error err = runStepLoop(ctx, {{.Name = "sleep", .Run = {"./sleep.sh"}}}, dir.path(), {},
                                Options{.Stdout = &out, .Stderr = &out}, {});
  cancel();
  ASSERT_TRUE(err);
  // A cancelled run is reported as the program's own end by a signal, with the usual position and
  // label in front.
  EXPECT_EQ(err.message(), "build step 0 (sleep): signal: killed");
  EXPECT_EQ(out.str(), "started\n");
}

}  // namespace
}  // namespace qob::build
