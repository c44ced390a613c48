// qob gui with a stand-in qob-gui: the argument protocol, the inherited
// streams and environment, and how its end becomes qob's exit status.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "tests/e2e/qob_runner.hpp"
#include "tests/support/files.hpp"

namespace qob::tests::e2e {
namespace {

using ::testing::HasSubstr;

// Each test launches qob with a small recording program in place of the real window, then compares
// what that program saved under the gui directory with what qob should have passed on. SetUp lays
// out the directory, the program and a default source. Gui runs one command with the environment
// the recorder needs, and RecordedArgs reads back the argument list of the latest run, so it must
// be called before the next one.
class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(base::fs::MkdirAll(qob.tmp.Path("gui")));
    const std::string stand_in =
        base::fs::ReadFile(std::string(QOB_SOURCE_DIR) + "/tests/support/bin/qob-gui").value_or("");
    qob.tmp.Put("pathbin/qob-gui", stand_in, 0755);
    qob.tmp.Put("data/sources.json",
                "[{\"name\":\"work\",\"registry\":\"127.0.0.1:1\",\"prefix\":\"team\",\"default\":"
                "true}]\n");
  }
  RunResult Gui(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    env["QOB_GUI_FAKE_DIR"] = qob.tmp.Path("gui");
    if (!env.contains("PATH")) env["PATH"] = qob.tmp.Path("pathbin") + ":/usr/bin:/bin";
    return qob(args, {.input = "typed\n", .env = env});
  }
  std::vector<std::string> RecordedArgs() {
    std::vector<std::string> lines;
    std::string text = qob.tmp.Read("gui/args");
    // Splits at each line feed and drops text after the last one: "a\nb\n" gives a and b. An
    // argument that itself held a line feed would come back as two.
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      lines.push_back(text.substr(at, nl - at));
    }
    return lines;
  }
  Qob qob;
};

TEST_F(GuiTest, ArgumentProtocolStreamsAndEnvironment) {
  qob.tmp.Put("work/my.yaml", "{}\n");
  // Options before the gui word belong to qob and come back wrapped in --qob-arg=, while --theme
  // after it is passed as it is. The wrapped ones have a fixed order: --config precedes --no-hooks
  // although they were typed the other way round.
  RunResult r =
      Gui({"--no-hooks", "--config", "my.yaml", "gui", "--theme", "light"}, {{"GUI_MARK", "seen"}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "gui out\n");
  EXPECT_THAT(r.err, HasSubstr("gui err\n"));
  EXPECT_EQ(RecordedArgs(), (std::vector<std::string>{"--qob", QOB_BINARY, "--view", "packages",
                                                      "--qob-arg=--config", "--qob-arg=my.yaml",
                                                      "--qob-arg=--no-hooks", "--theme", "light",
                                                      "127.0.0.1:1/team"}));
  EXPECT_THAT(qob.tmp.Read("gui/env"), HasSubstr("GUI_MARK=seen"));
  EXPECT_EQ(qob.tmp.Read("gui/stdin"), "typed\n");

  // A registry on the command line replaces the default source, and without global options no
  // --qob-arg appears.
  ASSERT_EQ(Gui({"gui", "other.example/x"}).code, 0);
  EXPECT_EQ(RecordedArgs(), (std::vector<std::string>{"--qob", QOB_BINARY, "--view", "packages",
                                                      "other.example/x"}));
}

// browse --gui and manual --gui start the same program on their own views.
TEST_F(GuiTest, BrowseAndManualOpenTheirViews) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
  } cases[] = {
      {{"browse", "--gui", "--theme", "dark", "other.example/team"},
       {"--qob", QOB_BINARY, "--view", "browse", "--theme", "dark", "other.example/team"}},
      {{"browse", "--gui"}, {"--qob", QOB_BINARY, "--view", "browse", "127.0.0.1:1/team"}},
      {{"manual", "--gui"}, {"--qob", QOB_BINARY, "--view", "manual"}},
      {{"manual", "-gui"}, {"--qob", QOB_BINARY, "--view", "manual"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    RunResult r = Gui(c.args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(RecordedArgs(), c.want);
  }
}

TEST_F(GuiTest, ExitStatusesAndRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int code;
    std::string err;
  };
  // The signal case reports status -1, and an exit status keeps only the low eight bits, hence
  // 255.
  const Case cases[] = {
      {{"gui"}, {{"QOB_GUI_FAKE_STATUS", "4"}}, 4, "error: qob-gui exited with status 4\n"},
      {{"gui"}, {{"QOB_GUI_FAKE_STATUS", "signal"}}, 255, "error: qob-gui exited with status -1\n"},
      {{"gui"},
       {{"PATH", "/usr/bin:/bin"}},
       3,
       "error: qob-gui not found next to qob or on $PATH; build it with \"make gui\" (see \"qob "
       "manual gui\"), or use \"qob tui\"\n"},
      {{"gui", "--theme", "pink"},
       {},
       2,
       "error: unknown theme \"pink\" (want one of: system, light, dark, slate, dialog, "
       "midnight)\n"},
      {{"gui", "a", "b"},
       {},
       2,
       "error: usage: qob gui [--theme name] [registry[/repository-prefix]]\n"},
      {{"gui", "--", "-registry.example/x"},
       {},
       2,
       "error: registry path \"-registry.example/x\" must not begin with \"-\"\n"},
  };
  // The argument record is removed before each run, since one left by an earlier case would look
  // like a start in the check below.
  for (const Case& c : cases) {
    (void)base::fs::RemoveAll(qob.tmp.Path("gui/args"));
    RunResult r = Gui(c.args, c.env);
    EXPECT_EQ(r.code, c.code) << c.args.back();
    EXPECT_THAT(r.err, HasSubstr(c.err));
    // Codes 2 and 3 are refusals by qob itself, so the program must not have run at all; the 4 and
    // 255 cases do start it.
    if (c.code == 2 || c.code == 3) {
      EXPECT_FALSE(base::fs::ReadFile(qob.tmp.Path("gui/args"))) << "started for " << c.args.back();
    }
  }
}

}  // namespace
}  // namespace qob::tests::e2e
