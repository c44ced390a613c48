#include "core/base/memory.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <latch>
#include <thread>
#include <vector>

namespace qob::base {
namespace {

// The first calls of a process, from many threads at the same moment, as
// connection threads that end together make them. Each round is a fresh
// process (a fork), whose allocator has not been set up yet; under a
// sanitizer's allocator such calls crashed glibc's set-up.
TEST(ReleaseFreedMemory, ManyFirstCallsAtOnce) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::latch start(kThreads);
      std::vector<std::thread> threads;
      for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
          start.arrive_and_wait();
          ReleaseFreedMemory();
        });
      }
      for (std::thread& t : threads) t.join();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "round " << round << ": wait status " << status;
  }
}

}  // namespace
}  // namespace qob::base
