/*
 * Exercises the hook runner through its public interface, partly with pure checks and partly by
 * starting real processes. Selection, validation and JSON form are checked from values alone; the
 * run tests start programs under testdata or system tools and judge them by what they leave
 * behind: files in a temporary directory, text captured in a StringWriter, and the returned error.
 * Most run tests supply their own Getenv, so the expected environment does not depend on the
 * machine. The process-wide runner is shared state, so the test that installs one clears it again
 * before it ends.
 */
#include "internal/hooks/hooks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/io.hpp"
#include "core/base/json.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::hooks {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tests::support::TempDir;

// Builds the path from the current directory, so the test binary must be started in the directory
// that holds testdata. A failed getcwd is recorded as a failure but does not stop the test.
std::string Testdata(const std::string& name) {
  char cwd[4096];
  EXPECT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  return std::string(cwd) + "/testdata/" + name;
}

// A final newline adds no empty element: "a\nb\n" gives two lines, "a" and "b". Comparisons of
// whole line lists rely on this.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The NAME=value lines of an environment dump, without what the shell that
// runs the fake hooks adds itself.
std::map<std::string, std::string> EnvOf(const std::string& dump) {
  std::map<std::string, std::string> env;
  for (const std::string& line : Lines(dump)) {
    // Splits at the first "=", so a value may itself contain "=". A line without one becomes a
    // name with an empty value, because substr(0, npos) is the whole line.
    const size_t eq = line.find('=');
    const std::string name = line.substr(0, eq);
    if (name == "PWD" || name == "OLDPWD" || name == "SHLVL" || name == "_") continue;
    env[name] = eq == std::string::npos ? "" : line.substr(eq + 1);
  }
  return env;
}

// The shared sample event. PreviousVersion, StorePath and Scope stay empty on purpose of the tests
// that check how empty fields are passed on. Mode 493 is octal 0755 (7*64 + 5*8 + 5), the decimal
// form in which it appears in the JSON.
Info PreInstall() {
  return Info{
      .Event = "pre-install",
      .Package = "acme/tool",
      .Version = "1.2.0",
      .Type = "pkg",
      .Platform = "linux/amd64",
      .Reference = "reg.example/acme/tool:1.2.0",
      .BundlePath = "/tmp/qob-install-1/bundle",
      .Profile = "a&b",
      .Files = {{.Path = "bin/tool", .Digest = "sha256:" + std::string(64, 'a'), .Mode = 493}}};
}

// The rejected words cover a near miss, different case, a trailing space and the empty string, so
// a prefix or case-insensitive comparison would fail here. The last check also pins the order of
// Events, which the error text of Validate lists.
TEST(HooksTest, IsEventKnowsExactlyTheFourEvents) {
  for (std::string_view e : Events) EXPECT_TRUE(IsEvent(e)) << e;
  for (std::string_view e : {"pre-upgrade", "Pre-Install", "post-install ", ""}) {
    EXPECT_FALSE(IsEvent(e)) << e;
  }
  EXPECT_THAT(Events, ElementsAre("pre-install", "post-install", "post-upgrade", "post-remove"));
}

TEST(HooksTest, DefaultLimits) {
  EXPECT_EQ(DefaultTimeout, std::chrono::minutes(5));
  // Read from a default Runner rather than from the constant, so the member's initializer is
  // covered too.
  EXPECT_EQ(Runner{}.WaitDelay, std::chrono::seconds(5));
}

// Compares whole messages, since they are shown to the owner of the settings. An absent argument
// vector and one whose program is the empty string must give the same "run is empty" error.
TEST(HooksTest, Validate) {
  struct Case {
    Hook hook;
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {{.Event = "pre-install", .Run = {"/bin/true"}}, ""},
      {{.Event = "post-remove",
        .Match = "acme/*",
        .Run = {"x"},
        .Timeout = std::chrono::seconds(1)},
       ""},
      {{.Event = "pre-upgrade", .Run = {"/bin/true"}},
       "unknown hook event \"pre-upgrade\" (one of pre-install, post-install, post-upgrade, "
       "post-remove)"},
      {{.Event = "post-install", .Run = {""}}, "post-install hook: run is empty"},
      {{.Event = "post-install"}, "post-install hook: run is empty"},
      {{.Event = "pre-install", .Match = "[", .Run = {"x"}},
       "pre-install hook: bad match \"[\": syntax error in pattern"},
      {{.Event = "post-upgrade", .Run = {"x"}, .Timeout = std::chrono::seconds(-1)},
       "post-upgrade hook: negative timeout"},
  };
  for (const Case& c : cases) {
    base::Error err = c.hook.Validate();
    // An empty want means the hook must be valid; the message is printed only when an unexpected
    // error appears.
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_EQ(err.message(), c.want);
    }
  }
}

TEST(HooksTest, MatchesTheWholeNameWithoutCrossingSlashes) {
  struct Case {
    std::string match;
    std::string name;
    bool want;
  };
  const Case cases[] = {
      {"acme/*", "acme/tool", true},
      {"acme/*", "acme/tools/extra", false},
      {"acme/*", "acme", false},
      {"", "anything/at/all", true},
      {"acme/to?l", "acme/tool", true},
      {"[a-c]cme/tool", "bcme/tool", true},
      {"[^a]cme/tool", "acme/tool", false},
      {"[", "[", false},
      {"acme", "acme/tool", false},
  };
  for (const Case& c : cases) {
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // commas of the initializer would otherwise split the macro's arguments.
    EXPECT_EQ((Hook{.Event = "pre-install", .Match = c.match, .Run = {"x"}}.Matches(c.name)),
              c.want)
        << c.match << " vs " << c.name;
  }
}

TEST(HooksTest, ForSelectsByEventAndNameInConfigurationOrder) {
  Runner r{.Hooks = {
               {.Event = "post-install", .Run = {"first"}},
               {.Event = "pre-install", .Run = {"pre"}},
               {.Event = "post-install", .Match = "other/*", .Run = {"other"}},
               {.Event = "post-install", .Match = "acme/*", .Run = {"second"}},
           }};
  std::vector<std::string> programs;
  for (const Hook& h : r.For("post-install", "acme/tool")) programs.push_back(h.Run[0]);
  EXPECT_THAT(programs, ElementsAre("first", "second"));
  EXPECT_TRUE(r.For("post-remove", "acme/tool").empty());

  // The same query gave two hooks before, so the empty result can come only from the flag.
  r.Disabled = true;
  EXPECT_TRUE(r.For("post-install", "acme/tool").empty());
}

// Separates two states that both run nothing: no runner at all, where Current is null, and a
// disabled runner, which is installed and visible but selects no hook.
TEST(HooksTest, NoRunnerOrADisabledOneRunsNothing) {
  TempDir dir;
  Set(std::nullopt);
  EXPECT_EQ(Current(), nullptr);
  EXPECT_FALSE(Fire(base::Background(), PreInstall()));

  const std::string log = dir.Path("log");
  // The hook is one that would be noticed: the fake program fails with the given status and adds
  // its name to the log. Had it run, Fire would return an error and the log would exist.
  Set(Runner{.Hooks = {{.Event = "pre-install",
                        .Run = {Testdata("fail"), "h", log, "1"},
                        .Source = "test"}},
             .Disabled = true});
  ASSERT_NE(Current(), nullptr);
  EXPECT_FALSE(Fire(base::Background(), PreInstall()));
  struct stat st;
  EXPECT_NE(::stat(log.c_str(), &st), 0) << "a disabled hook ran";
  // Clears the process-wide runner so that later tests in the same process do not inherit it.
  Set(std::nullopt);
}

TEST(HooksTest, HookGetsTheDescriptionOnStdinAndAnAllowListedEnvironment) {
  TempDir dir;
  base::StringWriter output;
  // Stands in for the process environment. EMPTY is set but has no value, QOB_PACKAGE collides
  // with a variable the runner sets itself, and SECRET_ELSEWHERE is not on the hook's list and so
  // must never be looked up.
  const std::map<std::string, std::string> process = {
      {"PATH", "/usr/bin:/bin"}, {"TMPDIR", "/var/tmp"},    {"CI_TOKEN", "s3cret"}, {"EMPTY", ""},
      {"QOB_PACKAGE", "spoof"},  {"SECRET_ELSEWHERE", "x"},
  };
  // Records each lookup in order, which shows what the runner reads and not just what it passes
  // on.
  std::vector<std::string> asked;
  Runner r{.Hooks = {{.Event = "pre-install",
                      .Run = {Testdata("record"), dir.Path("stdin"), dir.Path("env")},
                      .Env = {"CI_TOKEN", "EMPTY", "UNSET", "QOB_PACKAGE"},
                      .Source = "/etc/zorvik.yaml"}},
           .Scope = "user",
           .Output = &output,
           .Getenv = [&](const std::string& name) {
             asked.push_back(name);
             auto it = process.find(name);
             return it == process.end() ? std::string() : it->second;
           }};
  ASSERT_FALSE(r.Run(base::Background(), PreInstall()));

  EXPECT_EQ(dir.Read("stdin"),
            "{\"event\":\"pre-install\",\"package\":\"acme/tool\",\"version\":\"1.2.0\","
            "\"type\":\"pkg\",\"platform\":\"linux/amd64\","
            "\"reference\":\"reg.example/acme/tool:1.2.0\","
            "\"bundle_path\":\"/tmp/qob-install-1/bundle\",\"profile\":\"a\\u0026b\","
            "\"scope\":\"user\",\"files\":[{\"path\":\"bin/tool\",\"digest\":\"sha256:" +
                std::string(64, 'a') + "\",\"mode\":493}]}");
  // Unlike the JSON, the environment keeps empty event fields: QOB_PREVIOUS_VERSION and
  // QOB_STORE_PATH are present with no value. HOME, EMPTY and UNSET are missing because their
  // lookup gave an empty string, and QOB_PACKAGE holds the package name rather than "spoof".
  const std::map<std::string, std::string> want = {
      {"PATH", "/usr/bin:/bin"},
      {"TMPDIR", "/var/tmp"},
      {"CI_TOKEN", "s3cret"},
      {"QOB_HOOK", "1"},
      {"QOB_HOOK_EVENT", "pre-install"},
      {"QOB_PACKAGE", "acme/tool"},
      {"QOB_VERSION", "1.2.0"},
      {"QOB_PREVIOUS_VERSION", ""},
      {"QOB_PACKAGE_TYPE", "pkg"},
      {"QOB_PLATFORM", "linux/amd64"},
      {"QOB_REFERENCE", "reg.example/acme/tool:1.2.0"},
      {"QOB_STORE_PATH", ""},
      {"QOB_BUNDLE_PATH", "/tmp/qob-install-1/bundle"},
      {"QOB_PROFILE", "a&b"},
      {"QOB_SCOPE", "user"},
  };
  // Comparing the whole map makes any additional variable a failure, not just a missing one.
  EXPECT_EQ(EnvOf(dir.Read("env")), want);
  // The three base variables are read first, then the hook's own list in its order.
  EXPECT_THAT(asked,
              ElementsAre("PATH", "HOME", "TMPDIR", "CI_TOKEN", "EMPTY", "UNSET", "QOB_PACKAGE"));
  // Both output streams go to the runner's output.
  EXPECT_THAT(output.str(), HasSubstr("out: pre-install\n"));
  EXPECT_THAT(output.str(), HasSubstr("err: acme/tool\n"));
}

// The runner says "user" and the event says "system"; both the variable and the JSON must carry
// the event's value. The JSON also shows that an event without files has no "files" key.
TEST(HooksTest, InfoScopeWinsOverTheRunnerScope) {
  TempDir dir;
  base::StringWriter output;
  Runner r{.Hooks = {{.Event = "post-remove",
                      .Run = {Testdata("record"), dir.Path("stdin"), dir.Path("env")}}},
           .Scope = "user",
           .Output = &output,
           .Getenv = [](const std::string&) { return std::string(); }};
  ASSERT_FALSE(r.Run(base::Background(), Info{.Event = "post-remove",
                                              .Package = "p",
                                              .Version = "1",
                                              .StorePath = "/data/store/p/1/neutral",
                                              .Scope = "system"}));
  EXPECT_EQ(EnvOf(dir.Read("env"))["QOB_SCOPE"], "system");
  EXPECT_EQ(dir.Read("stdin"),
            "{\"event\":\"post-remove\",\"package\":\"p\",\"version\":\"1\","
            "\"store_path\":\"/data/store/p/1/neutral\",\"scope\":\"system\"}");
}

// Every hook here fails, so the log tells how far each run went. The log is kept across both runs:
// it holds "one" after the first and gains "three" and "four" in the second, while "two" never
// appears.
TEST(HooksTest, FailingPreInstallStopsAtTheFirstAndPostHooksAllRun) {
  TempDir dir;
  base::StringWriter output;
  const std::string log = dir.Path("log");
  // The program's arguments are the name to log, the log file and the exit status, so Run[1]
  // identifies the hook in the log and in the report.
  auto failing = [&](const std::string& event, const std::string& name) {
    return Hook{.Event = event, .Run = {Testdata("fail"), name, log, "3"}, .Source = "hooks.d"};
  };
  std::vector<std::string> reported;
  Runner r{.Hooks = {failing("pre-install", "one"), failing("pre-install", "two"),
                     failing("post-install", "three"), failing("post-install", "four")},
           .Output = &output,
           .Getenv = [](const std::string&) { return std::string(); },
           .Report =
               [&](const base::Context&, const Info& i, const Hook& h, const base::Error& err) {
                 reported.push_back(i.Event + " " + h.Run[1] + ": " + err.message());
               }};

  base::Error pre = r.Run(base::Background(), PreInstall());
  EXPECT_EQ(pre.message(), "pre-install hook " + Testdata("fail") +
                               " (from hooks.d) for acme/tool@1.2.0: " + "exit status 3");
  EXPECT_EQ(dir.Read("log"), "one\n");

  Info post = PreInstall();
  post.Event = "post-install";
  base::Error err = r.Run(base::Background(), post);
  // The joined error has one line for each failed hook. Both lines are equal because the message
  // names the program and not its arguments.
  EXPECT_THAT(Lines(err.message()),
              ElementsAre("post-install hook " + Testdata("fail") +
                              " (from hooks.d) for acme/tool@1.2.0: exit status 3",
                          "post-install hook " + Testdata("fail") +
                              " (from hooks.d) for acme/tool@1.2.0: exit status 3"));
  EXPECT_EQ(dir.Read("log"), "one\nthree\nfour\n");
  // The callback saw each run with its own, unwrapped error.
  EXPECT_THAT(reported,
              ElementsAre("pre-install one: exit status 3", "post-install three: exit status 3",
                          "post-install four: exit status 3"));
}

// No Getenv is set, so the lookup uses the real PATH of the test process, which must contain
// "true". The event has no version, which is why the message reads "p@" with nothing after it.
TEST(HooksTest, BareProgramNamesAreLookedUpOnThePath) {
  base::StringWriter output;
  Runner r{.Hooks = {{.Event = "post-install", .Run = {"true"}, .Source = "s"}}, .Output = &output};
  EXPECT_FALSE(r.Run(base::Background(), Info{.Event = "post-install", .Package = "p"}));

  r.Hooks = {{.Event = "post-install", .Run = {"qob-no-such-hook-program"}, .Source = "s"}};
  base::Error err = r.Run(base::Background(), Info{.Event = "post-install", .Package = "p"});
  EXPECT_THAT(err.message(), HasSubstr("post-install hook qob-no-such-hook-program (from s) for "
                                       "p@: exec: \"qob-no-such-hook-program\": executable file "
                                       "not found in $PATH"));
}

TEST(HooksTest, TimeLimitKillsTheHook) {
  base::StringWriter output;
  Runner r{.Hooks = {{.Event = "post-install",
                      .Run = {"/bin/sleep", "30"},
                      .Timeout = std::chrono::milliseconds(200),
                      .Source = "s"}},
           .Output = &output};
  const auto start = std::chrono::steady_clock::now();
  base::Error err =
      r.Run(base::Background(), Info{.Event = "post-install", .Package = "p", .Version = "1"});
  // The bound lies well above the 200 ms limit plus the default wait of five seconds, yet well
  // below the 30 seconds of the sleep, so a slow machine passes and a hook that was not killed
  // does not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(err.message(), "post-install hook /bin/sleep (from s) for p@1: timed out after 200ms");
}

// The fake program leaves a child that holds the output streams and writes the child's process id
// to a file. The result of Run is ignored, as the test is about its returning while that child
// lives.
TEST(HooksTest, ABackgroundChildCannotHoldTheRunnerPastTheWaitDelay) {
  TempDir dir;
  const std::string pid_file = dir.Path("pid");
  base::StringWriter output;
  Runner r{.Hooks = {{.Event = "post-remove",
                      .Run = {Testdata("linger"), "600", pid_file},
                      .Source = "s"}},
           .Output = &output,
           .WaitDelay = std::chrono::milliseconds(200)};
  (void)r.Run(base::Background(), Info{.Event = "post-remove", .Package = "p"});
  // The runner returned while the child that holds the streams still lives.
  const int pid = std::atoi(dir.Read("pid").c_str());
  // Must stop the test before any kill: atoi gives 0 for empty text, and kill with process id 0
  // addresses the caller's whole process group.
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and only checks that the process exists. The SIGKILL after it ends
  // the child so that it does not outlive the test.
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(pid, SIGKILL);
}

TEST(HooksTest, IsExecutable) {
  TempDir dir;
  struct Case {
    mode_t mode;
    bool want;
  };
  // 0610 has just the group's execute bit, so a check of the owner's bit alone would fail here.
  for (const Case& c : {Case{0644, false}, Case{0755, true}, Case{0701, true}, Case{0610, true},
                        Case{0600, false}}) {
    const std::string path = dir.Put("f", "x");
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(IsExecutable(st), c.want) << std::oct << c.mode;
  }
  // A directory normally carries execute bits as search permission, so this case shows that the
  // file type is checked as well as the mode.
  struct stat st;
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  EXPECT_FALSE(IsExecutable(st)) << "a directory";
}

TEST(HooksTest, HookJSONLeavesOutEmptyFields) {
  base::Result<std::string> bare = base::json::Encode(
      ToJSON(Hook{.Event = "post-remove", .Run = {"/bin/notify", "-q"}, .Source = "a.yaml"}),
      {.indent = false});
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, R"({"event":"post-remove","run":["/bin/notify","-q"],"source":"a.yaml"})");
  base::Result<std::string> full =
      base::json::Encode(ToJSON(Hook{.Event = "pre-install",
                                     .Match = "acme/*",
                                     .Run = {"x"},
                                     .Env = {"CI"},
                                     .Timeout = std::chrono::seconds(30),
                                     .Source = "b"}),
                         {.indent = false});
  ASSERT_TRUE(full);
  // The timeout is an integer in nanoseconds: 30 seconds are 30 * 1,000,000,000.
  EXPECT_EQ(*full, R"({"event":"pre-install","match":"acme/*","run":["x"],"env":["CI"],)"
                   R"("timeout":30000000000,"source":"b"})");
}

}  // namespace
}  // namespace qob::hooks
