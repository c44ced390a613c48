// The leak smoke test: the other end-to-end tests run qob without the leak
// checker's scan at exit (it would cost every start a scan of the heap), so
// this one walks the main road with the scan on. Under a sanitizer build a
// leak in any of these commands makes its run fail.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/quote.hpp"
#include "tests/e2e/registry_fixture.hpp"

namespace qob::tests::e2e {
namespace {

using ::testing::HasSubstr;

class LeakSmokeTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    qob.CheckLeaks();
  }

  // Writes the recipe of acme/app at version into the work directory.
  void Recipe(const std::string& version) {
    qob.tmp.Put("work/Duzerazuvi", "name: acme/app\nversion: " + version +
                                       "\ntype: generic\n"
                                       "files:\n  - source: data.txt\n    target: data.txt\n");
    qob.tmp.Put("work/data.txt", version + "\n");
  }

  // Runs args and expects success; the run.
  RunResult Ok(const std::vector<std::string>& args) {
    RunResult run = qob(args);
    EXPECT_EQ(run.code, 0) << base::FormatList(args) << "\n" << run.err;
    return run;
  }
};

TEST_F(LeakSmokeTest, MainRoad) {
  Recipe("1.0.0");
  Ok({"build"});
  Ok({"publish", Ref("acme/app")});
  Ok({"install", Ref("acme/app:1.0.0")});

  Recipe("2.0.0");
  Ok({"build"});
  Ok({"publish", Ref("acme/app")});
  EXPECT_THAT(Ok({"upgrade"}).out, HasSubstr("1.0.0 -> 2.0.0"));
  Ok({"remove", "acme/app"});

  Ok({"pull", "--output", "pulled", Ref("acme/app:2.0.0")});
  Ok({"push", Ref("acme/copy:2.0.0"), "pulled"});
}

}  // namespace
}  // namespace qob::tests::e2e
