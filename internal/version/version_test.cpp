/*
 * Checks how the stamped values and the build metadata are combined, and how the result is
 * printed. Both inputs are process-wide variables, so a guard object replaces them for one scope
 * and puts them back at its end. The last test uses no guard and looks at the values this
 * executable really carries.
 */
#include "internal/version/version.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/version/version.hpp"

namespace qob::version {
namespace {

// Sets the stamped values and the build metadata for one test.
class Build {
 public:
  // The old values are saved in the initializer list, before the body overwrites them. The texts
  // are kept as views, so whatever is passed in must outlive the object.
  Build(std::string_view version, std::string_view commit, std::string_view date,
        std::optional<core::version::BuildInfo> info)
      : saved_{Version, Commit, BuildDate}, saved_reader_(core::version::readBuildInfo) {
    Version = version;
    Commit = commit;
    BuildDate = date;
    // Captures the metadata by value, since the reader is called after the constructor's argument
    // is gone.
    core::version::readBuildInfo = [info] { return info; };
  }
  ~Build() {
    Version = saved_[0];
    Commit = saved_[1];
    BuildDate = saved_[2];
    core::version::readBuildInfo = saved_reader_;
  }
  // A copy would restore the saved values a second time, possibly over those of a later guard.
  Build(const Build&) = delete;
  Build& operator=(const Build&) = delete;

 private:
  std::string_view saved_[3];
  core::version::BuildInfoReader saved_reader_;
};

const core::version::BuildInfo kDirtyTree{
    "(devel)",
    {{"vcs.revision", "fedcba9876543210fedcba9876543210fedcba98"},
     {"vcs.time", "2026-05-06T07:08:09Z"},
     {"vcs.modified", "true"}}};

TEST(Get, StampedBuild) {
  // The metadata has a revision, a time and a modified mark, yet none of it shows: stamped values
  // win, and only the v is dropped.
  Build b("v1.2.0", "abc1234", "2026-01-01T00:00:00Z", kDirtyTree);
  const Info got = Get();
  EXPECT_EQ(got,
            (Info{"1.2.0", "abc1234", "2026-01-01T00:00:00Z", core::version::ToolchainVersion()}));
  EXPECT_EQ(Compact(got), "1.2.0 (abc1234, built 2026-01-01T00:00:00Z)");
  // The core record keeps the stamped values as they are.
  const core::version::Info core =
      core::version::Complete({"qob", got.Version, got.Commit, got.BuildDate, "", ""});
  EXPECT_EQ(core::version::Short(core), "1.2.0 (abc1234, built 2026-01-01T00:00:00Z)");
}

TEST(Get, UnstampedBuildOfADirtyTree) {
  Build b("dev", "unknown", "unknown", kDirtyTree);
  EXPECT_EQ(Compact(Get()), "dev (fedcba9-dirty, built 2026-05-06T07:08:09Z)");
}

TEST(Get, ModuleVersionAndTheLeadingV) {
  {
    // Each block ends its guard before the next one starts, so every case begins from the real
    // values.
    Build b("dev", "unknown", "unknown", core::version::BuildInfo{"v0.4.0", {}});
    EXPECT_EQ(Get().Version, "0.4.0");
    EXPECT_EQ(Get().Commit, "unknown");
  }
  {
    Build b("vnext", "c", "d", core::version::BuildInfo{"(devel)", {}});
    EXPECT_EQ(Get().Version, "next");  // Get drops any leading v; Complete would not
  }
  {
    Build b("vnext", "c", "d", std::nullopt);
    EXPECT_EQ(Get().Version, "vnext");  // without metadata nothing is completed
  }
}

TEST(Get, ThisBuildIsStamped) {
  const Info got = Get();
  EXPECT_FALSE(got.Version.empty());
  EXPECT_FALSE(got.Commit.empty());
  EXPECT_FALSE(got.BuildDate.empty());
  EXPECT_EQ(got.Compiler, core::version::ToolchainVersion());
}

}  // namespace
}  // namespace qob::version
