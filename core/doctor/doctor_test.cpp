/*
 * Tests the report by running it as the command would, with in-memory writers, and comparing exit
 * code, output and error text exactly. Most layout tests fill the report by hand, so they do not
 * depend on the machine. The last two tests let AddPath and AddPaths look at a temporary directory
 * and a controlled environment instead.
 */
#include "core/doctor/doctor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::core::doctor {
namespace {

using ::testing::HasSubstr;

struct Output {
  int code;
  std::string out;
  std::string err;
};

// The writers live just for this call, so their texts are copied into the result.
Output RunReport(const Report& r, std::vector<std::string> args) {
  base::StringWriter out;
  base::StringWriter err;
  const int code = r.Run(args, out, err);
  return {code, out.str(), err.str()};
}

// Holds one plain path, one error and one link, plus a passing and a failing check, so each form
// of row appears. Scope stays empty, which is why the expected JSON has no "scope".
Report Sample() {
  Report r{.Program = "qob"};
  r.Paths = {{"data dir", "/d", "", true, ""},
             {"bin dir", "", "", false, "paths: home directory not available"},
             {"qob binary", "/usr/bin/qob", "/opt/qob/bin/qob", true, ""}};
  r.Check("data home writable", true, "/d (writable)");
  r.Check("bin/ on PATH", false, "/b is not on PATH");
  return r;
}

// Column widths come from the longest cell plus two: "qob binary" has 10 characters, which makes
// 12, and the error text has 42, which makes 44. Neither EXISTS nor NOTE is padded, being last in
// its row.
TEST(Report, TextHasAlignedTables) {
  Output got = RunReport(Sample(), {});
  EXPECT_EQ(got.code, ExitProblems);
  EXPECT_EQ(got.out,
            "PATH        LOCATION                                    EXISTS\n"
            "data dir    /d                                          yes\n"
            "bin dir     error: paths: home directory not available  no\n"
            "qob binary  /usr/bin/qob -> /opt/qob/bin/qob            yes\n"
            "\n"
            "CHECK               OK   NOTE\n"
            "data home writable  yes  /d (writable)\n"
            "bin/ on PATH        no   /b is not on PATH\n");
  EXPECT_EQ(got.err, "qob doctor: 1 problem(s) found\n");
}

// The problem count must be on err alone, or the output would no longer be a single JSON document.
TEST(Report, JSONIsCompleteBeforeTheProblemCount) {
  Output got = RunReport(Sample(), {"-json"});
  EXPECT_EQ(got.code, ExitProblems);
  EXPECT_EQ(got.out,
            "{\n"
            "  \"program\": \"qob\",\n"
            "  \"paths\": [\n"
            "    {\n      \"name\": \"data dir\",\n      \"path\": \"/d\",\n"
            "      \"exists\": true\n    },\n"
            "    {\n      \"name\": \"bin dir\",\n      \"exists\": false,\n"
            "      \"error\": \"paths: home directory not available\"\n    },\n"
            "    {\n      \"name\": \"qob binary\",\n      \"path\": \"/usr/bin/qob\",\n"
            "      \"target\": \"/opt/qob/bin/qob\",\n      \"exists\": true\n    }\n"
            "  ],\n"
            "  \"checks\": [\n"
            "    {\n      \"name\": \"data home writable\",\n      \"ok\": true,\n"
            "      \"note\": \"/d (writable)\"\n    },\n"
            "    {\n      \"name\": \"bin/ on PATH\",\n      \"ok\": false,\n"
            "      \"note\": \"/b is not on PATH\"\n    }\n"
            "  ]\n"
            "}\n");
  EXPECT_EQ(got.err, "qob doctor: 1 problem(s) found\n");
}

// Without paths the first table and its empty line are gone, while the checks header remains. JSON
// keeps both lists as [].
TEST(Report, EmptyReport) {
  Output got = RunReport(Report{}, {});
  EXPECT_EQ(got.code, ExitOK);
  EXPECT_EQ(got.out, "CHECK  OK  NOTE\n");
  EXPECT_EQ(RunReport(Report{}, {"--json"}).out, "{\n  \"paths\": [],\n  \"checks\": []\n}\n");
}

// One hint is enough to add the column to each row. NOTE is then no longer last, so "fine" is
// padded to 6 characters and its row ends in blanks.
TEST(Report, AreaAndHintColumnsAppearForEveryRow) {
  Report r;
  r.Check("a", true, "fine");
  r.Add({"", "b", true, "", "do this"});
  EXPECT_EQ(RunReport(r, {}).out,
            "CHECK  OK   NOTE  HINT\n"
            "a      yes  fine  \n"
            "b      yes        do this\n");
  // A single area likewise adds the AREA column in front, for the rows without one too.
  r.Add({"net", "c", true, "", ""});
  EXPECT_THAT(RunReport(r, {}).out, HasSubstr("AREA  CHECK  OK   NOTE  HINT\n"));
}

TEST(Report, Arguments) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  Report unnamed;
  // A blank name, not an empty one, to show that the fallback "program" covers both.
  unnamed.Program = " ";
  // The pairs show that order decides: help before an unknown argument wins, and an unknown
  // argument ends the run even if "--json" follows. The last case checks that a tab is shown
  // escaped.
  for (const Case& c : {Case{{"--json", "--help"}, 0, "usage: program doctor [--json]\n", ""},
                        Case{{"-h", "--bogus"}, 0, "usage: program doctor [--json]\n", ""},
                        Case{{"--bogus", "--json"},
                             2,
                             "",
                             "usage: program doctor [--json] (unknown argument \"--bogus\")\n"},
                        Case{{"-json", "x\ty"},
                             2,
                             "",
                             "usage: program doctor [--json] (unknown argument \"x\\ty\")\n"}}) {
    Output got = RunReport(unnamed, c.args);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
  }
}

// Write fails while Flush succeeds, so the test also shows that a later good flush does not hide
// the write error.
class FailingWriter : public base::Writer {
 public:
  base::Error Write(std::string_view) override {
    return base::Errorf("write /dev/stdout: broken pipe");
  }
  base::Error Flush() override { return {}; }
};

TEST(Report, WriteErrorIsAProblem) {
  FailingWriter out;
  base::StringWriter err;
  // The report has no failed check, so the exit code can come from the write error alone.
  EXPECT_EQ(Report{}.Run({}, out, err), ExitProblems);
  EXPECT_EQ(err.str(), "write /dev/stdout: broken pipe\n");
}

TEST(Report, AddPathResolvesLinks) {
  tests::support::TempDir tmp;
  const std::string real = tmp.Put("real", "");
  const std::string link = tmp.Path("link");
  // Without the link the rows below would prove nothing, so a failure here ends the test.
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  Report r;
  r.AddPath("link", link);
  r.AddPath("real", real);
  r.AddPath("missing", tmp.Path("missing"));
  r.AddPath("unknown", "");
  r.AddPath("broken", "/x", base::Errorf("no way"));
  // The "real" row expects an empty target, which requires that the temporary directory's own path
  // contains no link. The "broken" row keeps its path but is not looked up.
  EXPECT_EQ(r.Paths, (std::vector<Path>{{"link", link, real, true, ""},
                                        {"real", real, "", true, ""},
                                        {"missing", tmp.Path("missing"), "", false, ""},
                                        {"unknown", "", "", false, ""},
                                        {"broken", "/x", "", false, "no way"}}));
}

TEST(Report, AddPathsListsTheResolverDirectories) {
  tests::support::TempDir tmp;
  tests::support::ScopedEnv env;
  env.Set("HOME", tmp.path());
  // Cleared so that values from the surrounding environment cannot redirect a directory away from
  // the temporary HOME.
  for (const char* v :
       {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR",
        "APP_CONFIG_HOME", "ZORVIK_CONFIG_HOME", "ZORVIK_DATA_HOME", "ZORVIK_STATE_HOME",
        "ZORVIK_CACHE_HOME", "ZORVIK_LOG_HOME", "ZORVIK_RUNTIME_HOME"}) {
    env.Unset(v);
  }
  // Has to come after the loop, which unsets this same variable.
  env.Set("XDG_RUNTIME_DIR", tmp.Path("run"));
  Report r;
  r.AddPaths(Application{"app", ApplicationKind::CLI, Scope::UserScope});
  EXPECT_EQ(r.Scope, "user");
  std::vector<std::string> names;
  for (const Path& p : r.Paths) names.push_back(p.Name);
  EXPECT_THAT(names, ::testing::ElementsAre("config dir", "data dir", "state dir", "cache dir",
                                            "log dir", "runtime dir"));
  EXPECT_EQ(r.Paths[0].Path, tmp.Path(".config/app"));
  // A name with a slash is refused by the resolver, which leaves a single error row in place of
  // the directories; the scope is set all the same.
  Report bad;
  bad.AddPaths(Application{"a/b", ApplicationKind::CLI, Scope::SystemScope});
  EXPECT_EQ(bad.Scope, "system");
  ASSERT_EQ(bad.Paths.size(), 1u);
  EXPECT_EQ(bad.Paths[0].Name, "paths");
  EXPECT_FALSE(bad.Paths[0].Error.empty());
}

}  // namespace
}  // namespace qob::core::doctor
