// The manual of an installed package as a user reads it, with qob manual
// --package and in the terminal UI (tmux): a package authored with a
// recipe, built, pushed to docker-registry on loopback and installed. Its
// program prints its usual line for any argument, as a small tool that
// takes unknown arguments for input does; its Markdown pages are the
// manual.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "tests/e2e/qob_runner.hpp"
#include "tests/e2e/tmux_pane.hpp"
#include "tests/support/registry.hpp"

namespace qob::tests::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kChatter[] = "countw 0.3.0: 0 words, 0 lines";

class PackageManualTest : public ::testing::Test {
 protected:
  // One registry and one installed acme/countw for the program.
  static void SetUpTestSuite() {
    qob_ = std::make_unique<Qob>();
    base::Result<support::Registry> r = support::Registry::Start({});
    ASSERT_TRUE(r) << r.error().message();
    registry_ = std::make_unique<support::Registry>(std::move(*r));
    qob_->tmp.Put("work/Duzerazuvi",
                  "name: acme/countw\nversion: 0.3.0\ntype: generic\nfiles:\n"
                  "  - source: countw.sh\n    target: bin/countw\n    mode: 493\n"
                  "  - source: docs/\n    target: share/doc/countw/\n"
                  "entrypoints:\n  countw: bin/countw\n");
    qob_->tmp.Put("work/countw.sh", std::string("#!/bin/sh\necho '") + kChatter + "'\n", 0755);
    qob_->tmp.Put("work/docs/guide.md", "# Counting words\n\nRun countw on a file.\n");
    qob_->tmp.Put("work/docs/README.md", "# countw\n\nCounts words and lines.\n");
    // A page of one 256 KiB word, one just over the page limit of 1 MiB, and
    // one that holds a C1 control character (CSI, U+009B).
    qob_->tmp.Put("work/docs/word.md",
                  "# One long word\n\n" + std::string(256 << 10, 'w') + "\n\nAfter the word.\n");
    qob_->tmp.Put("work/docs/zbig.md", "# Too big\n\n" + std::string(1 << 20, 'b') + "\n");
    qob_->tmp.Put("work/docs/zcsi.md",
                  "# Controls\n\nA \xC2\x9B"
                  "2J in the text.\n");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"build"},
             {"push", Ref("acme/countw:0.3.0"), "dist/acme-countw-0.3.0"},
             {"install", Ref("acme/countw:0.3.0")}}) {
      RunResult run = (*qob_)(args);
      ASSERT_EQ(run.code, 0) << testing::PrintToString(args) << run.err;
    }
  }
  static void TearDownTestSuite() {
    registry_.reset();
    qob_.reset();
  }

  static std::string Ref(const std::string& repo) { return registry_->host() + "/" + repo; }

  static std::unique_ptr<Qob> qob_;
  static std::unique_ptr<support::Registry> registry_;
};

std::unique_ptr<Qob> PackageManualTest::qob_;
std::unique_ptr<support::Registry> PackageManualTest::registry_;

TEST_F(PackageManualTest, TheShippedPagesAreTheManual) {
  RunResult topics = (*qob_)({"manual", "--package", "acme/countw"});
  ASSERT_EQ(topics.code, 0) << topics.err;
  EXPECT_THAT(topics.out, HasSubstr("  README"));
  EXPECT_THAT(topics.out, HasSubstr("  guide                        Counting words\n"));

  RunResult guide = (*qob_)({"manual", "--package", "acme/countw", "guide"});
  ASSERT_EQ(guide.code, 0) << guide.err;
  EXPECT_EQ(guide.out, "# Counting words\n\nRun countw on a file.\n\n");
  RunResult json = (*qob_)({"manual", "--package", "acme/countw", "--json", "guide"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(base::json::Value::parse(json.out)["markdown"],
            "# Counting words\n\nRun countw on a file.\n");

  // A page over 1 MiB is refused with an error that names it; the listing
  // still shows it, under its file name.
  EXPECT_THAT(topics.out, HasSubstr("  zbig" + std::string(25, ' ') + "zbig.md\n"));
  RunResult big = (*qob_)({"manual", "--package", "acme/countw", "zbig"});
  EXPECT_EQ(big.code, 3);
  EXPECT_EQ(big.out, "");
  EXPECT_EQ(big.err,
            "error: acme/countw: manual page too large: share/doc/countw/zbig.md is over 1 MiB\n");
  // JSON escapes C1 controls as it does C0 ones.
  RunResult csi = (*qob_)({"manual", "--package", "acme/countw", "--json", "zcsi"});
  ASSERT_EQ(csi.code, 0) << csi.err;
  EXPECT_THAT(csi.out, HasSubstr("A \\u009b2J in the text."));
  EXPECT_EQ(base::json::Value::parse(csi.out)["markdown"],
            "# Controls\n\nA \xC2\x9B"
            "2J in the text.\n");

  // A topic that is neither a page nor listed by the program is unknown,
  // whatever the program prints for it.
  RunResult other = (*qob_)({"manual", "--package", "acme/countw", "usage"});
  EXPECT_NE(other.code, 0);
  EXPECT_THAT(other.out, Not(HasSubstr(kChatter)));
  EXPECT_EQ(other.err, "error: acme/countw: unknown manual topic \"usage\"\n");
}

TEST_F(PackageManualTest, TheTerminalUIShowsTheShippedPage) {
  TmuxPane pane(*qob_, "manual", 100, 30, "TERM=xterm-256color",
                ShellQuote(QOB_BINARY) + " tui; echo qob-exit=$?; exec cat");
  ASSERT_TRUE(pane.WaitFor("Latest: up to date"));
  pane.Keys({"Enter"});
  ASSERT_TRUE(pane.WaitFor("Manual"));
  // Upgrade, Upgrade and prune, Pin, Browse, then Manual.
  pane.Keys({"j", "j", "j", "j", "Enter"});
  ASSERT_TRUE(pane.WaitFor("Manual: acme/countw"));
  pane.Keys({"j"});  // from README to the guide
  ASSERT_TRUE(pane.WaitFor("Run countw on a file."));
  EXPECT_THAT(pane.Screen(), Not(HasSubstr(kChatter)));
  pane.Keys({"q"});
  ASSERT_TRUE(pane.WaitFor("qob-exit=0"));
}

// A page of one 256 KiB word opens, is split over the panel's lines, and q
// ends the program within a second; a page over the limit shows why it is
// not shown.
TEST_F(PackageManualTest, ALongWordPageOpensAndQuitsAtOnce) {
  // The shell notes when qob ended, in nanoseconds since the epoch.
  TmuxPane pane(
      *qob_, "word", 100, 30, "TERM=xterm-256color",
      ShellQuote(QOB_BINARY) + " tui; rc=$?; " + kEchoEnded + "; echo qob-exit=$rc; exec cat");
  ASSERT_TRUE(pane.WaitFor("Latest: up to date"));
  pane.Keys({"Enter"});
  ASSERT_TRUE(pane.WaitFor("Manual"));
  pane.Keys({"j", "j", "j", "j", "Enter"});
  ASSERT_TRUE(pane.WaitFor("Manual: acme/countw"));
  // README, guide, word, zbig: the too large page says so.
  pane.Keys({"j", "j", "j"});
  ASSERT_TRUE(pane.WaitFor("manual page too large"));
  ASSERT_TRUE(pane.WaitFor("Could not read this topic"));
  const auto opening = std::chrono::system_clock::now();
  pane.Keys({"k"});
  ASSERT_TRUE(pane.WaitFor("One long word"));
  ASSERT_TRUE(pane.WaitFor("wwwwwwwwwwwwwwwwwwww"));
  const auto opened = std::chrono::system_clock::now();
  std::printf("the 256 KiB word page was drawn within %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(opened - opening).count()));
  // Printed, not bounded here: this program runs qob built with the
  // sanitizers, several times slower than the program users run, beside
  // other tests; the renderer's speed test bounds one word of 4 MiB at 1 s
  // of processor time in the optimised build.

  const auto pressed = std::chrono::system_clock::now();
  pane.Keys({"q"});
  const std::optional<std::chrono::system_clock::time_point> ended = pane.WaitForEnded();
  ASSERT_TRUE(ended);
  ASSERT_TRUE(pane.WaitFor("qob-exit=0"));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(*ended - pressed);
  std::printf("q ended qob tui after %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_LT(took, std::chrono::seconds(1));
}

}  // namespace
}  // namespace qob::tests::e2e
