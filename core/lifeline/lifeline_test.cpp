#include "core/lifeline/lifeline.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace qob::core::lifeline {
namespace {

TEST(Lifeline, VariableNamesThisProcess) {
  EXPECT_EQ(Variable(), "QOB_DIE_WITH_PARENT=" + std::to_string(getpid()));
}

// A variable inherited from further up (it names another living process)
// is dropped and asks for nothing; this process goes on.
TEST(Lifeline, AVariableOfAnotherProcessIsDropped) {
  ASSERT_EQ(setenv(kName, "1", 1), 0);
  Hold();
  EXPECT_EQ(std::getenv(kName), nullptr);
  Hold();  // without the variable: nothing
}

// A parent that ended before the child held on: the child ends at once,
// since no signal would come.
TEST(Lifeline, AParentThatEndedFirst) {
  const pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  EXPECT_EXIT(
      {
        setenv(kName, std::to_string(gone).c_str(), 1);
        Hold();
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace qob::core::lifeline
