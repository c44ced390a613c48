/*
 * Checks the version command's output and exit codes and the way missing fields are filled. Tests
 * that depend on build metadata install a FakeBuildInfo, which swaps the global reader for its own
 * lifetime; the last test leaves the real reader in place to check what the build recorded.
 * RunVersion captures both output streams in memory, so that a test can also assert that one of
 * them stayed empty.
 */
#include "core/version/version.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qob::core::version {
namespace {

using ::testing::MatchesRegex;

// Replaces the build metadata reader for one test.
class FakeBuildInfo {
 public:
  // The old reader is saved in the initializer, before the body overwrites it. The lambda holds
  // its own copy of info, so it does not depend on the argument's lifetime.
  explicit FakeBuildInfo(std::optional<BuildInfo> info) : saved_(readBuildInfo) {
    readBuildInfo = [info] { return info; };
  }
  // Runs even when a failed assertion leaves the test early, so the fake does not reach later
  // tests. Nested fakes unwind in reverse order.
  ~FakeBuildInfo() { readBuildInfo = saved_; }
  // A copy would restore the reader a second time, possibly after another fake had been installed.
  FakeBuildInfo(const FakeBuildInfo&) = delete;
  FakeBuildInfo& operator=(const FakeBuildInfo&) = delete;

 private:
  BuildInfoReader saved_;
};

// Has no gap to fill and no leading "v", so Complete returns it unchanged and does not consult the
// reader.
const Info kStamped{"qob",        "0.31.2",     "abc1234", "2026-03-04T05:06:07Z",
                    "g++ 12.2.0", "linux/amd64"};

struct Output {
  int code;
  std::string out;
  std::string err;
};

Output RunVersion(const Info& info, std::vector<std::string> args) {
  base::StringWriter out, err;
  const int code = Run(info, args, out, err);
  return {code, out.str(), err.str()};
}

TEST(Run, StampedTextAndJSON) {
  FakeBuildInfo none(std::nullopt);
  Output text = RunVersion(kStamped, {});
  EXPECT_EQ(text.code, 0);
  EXPECT_EQ(text.out,
            "qob version 0.31.2\ncommit: abc1234\nbuilt: 2026-03-04T05:06:07Z\n"
            "compiler: g++ 12.2.0 linux/amd64\n");
  EXPECT_EQ(text.err, "");

  // Repeating the flag is accepted, since it just sets the same switch again. The expected text
  // pins key order and indentation too.
  Output json = RunVersion(kStamped, {"--json", "--json"});
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(json.out,
            "{\n  \"program\": \"qob\",\n  \"version\": \"0.31.2\",\n  \"commit\": \"abc1234\",\n"
            "  \"build_date\": \"2026-03-04T05:06:07Z\",\n  \"compiler\": \"g++ 12.2.0\",\n"
            "  \"platform\": \"linux/amd64\"\n}\n");
  EXPECT_EQ(RunVersion(kStamped, {"-json"}).out, json.out);
}

TEST(Run, UsageAndRefusals) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  // Order decides each case: help after "--json" still wins, and help before an unknown word hides
  // it. In the last row the valid flag does not stop the refusal of the next argument, and no JSON
  // is printed.
  const Case cases[] = {
      {{"--json", "-h"}, 0, "usage: qob version [--json]\n", ""},
      {{"help", "extra"}, 0, "usage: qob version [--json]\n", ""},
      {{"-help"}, 0, "usage: qob version [--json]\n", ""},
      {{"extra", "--json"},
       2,
       "",
       "qob version: unexpected argument \"extra\"\nusage: qob version [--json]\n"},
      {{"--json", "--verbose"},
       2,
       "",
       "qob version: unexpected argument \"--verbose\"\nusage: qob version [--json]\n"},
  };
  for (const Case& c : cases) {
    Output got = RunVersion(kStamped, c.args);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
  }
}

TEST(Complete, UnstampedFromBuildMetadata) {
  FakeBuildInfo info(BuildInfo{"(devel)",
                               {{"vcs", "git"},
                                {"vcs.revision", "0123456789abcdef0123456789abcdef01234567"},
                                {"vcs.time", "2026-01-02T03:04:05Z"},
                                {"vcs.modified", "true"}}});
  // Covers both forms of a missing value, "unknown" for the commit and empty for the date. The
  // revision is cut to "0123456" before the suffix is added.
  const Info got = Complete(Info{"qob", "", "unknown", "", "", ""});
  EXPECT_EQ(got.Version, "dev");
  EXPECT_EQ(got.Commit, "0123456-dirty");
  EXPECT_EQ(got.BuildDate, "2026-01-02T03:04:05Z");
  EXPECT_EQ(got.Compiler, ToolchainVersion());
  EXPECT_EQ(got.Platform, BuildPlatform());
  // Stamped values are kept.
  EXPECT_EQ(Complete(kStamped), kStamped);
}

TEST(Complete, LastSettingWinsAndModifiedMustBeTrue) {
  // The second revision replaces the first and is cut to seven characters. "TRUE" likewise
  // replaces "true" and is not an exact match, so no suffix appears; without vcs.time the date
  // falls back to its default.
  FakeBuildInfo info(BuildInfo{"(devel)",
                               {{"vcs.revision", "aaaaaaaaaa"},
                                {"vcs.modified", "true"},
                                {"vcs.revision", "bbbbbbbbbb"},
                                {"vcs.modified", "TRUE"}}});
  const Info got = Complete(Info{"qob", "1.0.0", "", "", "", ""});
  EXPECT_EQ(got.Commit, "bbbbbbb");
  EXPECT_EQ(got.BuildDate, "unknown");
}

TEST(Complete, DefaultsWithoutMetadata) {
  FakeBuildInfo none(std::nullopt);
  const Info got = Complete(Info{"qob", "", "", "", "", ""});
  EXPECT_EQ(got.Version, "dev");
  EXPECT_EQ(got.Commit, "unknown");
  EXPECT_EQ(got.BuildDate, "unknown");
  // Short completes the record itself, so the "v" is gone and both defaults show without a call to
  // Complete.
  EXPECT_EQ(Short(Info{"qob", "v1.2.0", "", "", "", ""}), "1.2.0 (unknown, built unknown)");
}

TEST(Complete, LeadingVOnlyBeforeADigit) {
  FakeBuildInfo none(std::nullopt);
  // "v" alone covers the length guard and "v0" the shortest version that is stripped. Commit and
  // date are given below, so the metadata plays no part.
  const std::pair<const char*, const char*> cases[] = {
      {"v1.2.0", "1.2.0"}, {"vnext", "vnext"}, {"v", "v"}, {"1.2", "1.2"}, {"v0", "0"}};
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Complete(Info{"qob", in, "c", "d", "x", "p"}).Version, want) << in;
  }
}

TEST(BuildMetadata, RecordedByTheBuild) {
  std::optional<BuildInfo> info = RecordedBuildInfo();
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->MainVersion.empty());
  // The settings are checked only where present, so a build that recorded no vcs values can still
  // pass; the metadata itself and a main version are required.
  for (const BuildSetting& s : info->Settings) {
    if (s.Key == "vcs.revision") {
      EXPECT_THAT(s.Value, MatchesRegex("[0-9a-f]{40}"));
    }
    if (s.Key == "vcs.modified") {
      // ShortCommit compares with "true" exactly, so another spelling here would lose the "-dirty"
      // mark.
      EXPECT_THAT(s.Value, MatchesRegex("true|false"));
    }
    if (s.Key == "vcs.time") {
      EXPECT_THAT(s.Value, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z"));
    }
  }
  EXPECT_THAT(BuildPlatform(), MatchesRegex("[a-z0-9]+/[a-z0-9]+"));
  EXPECT_THAT(ToolchainVersion(), ::testing::Not(::testing::IsEmpty()));
}

}  // namespace
}  // namespace qob::core::version
