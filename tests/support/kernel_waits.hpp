#pragma once

// Waits for states that only the kernel can tell: a thread asleep in a wait
// for I/O, a process blocked on a file lock. Tests use them to order their
// steps by what has happened instead of by sleeping. Each polls /proc with
// a short pause and gives up after `limit`, returning whether the state was
// seen.

#include <sys/types.h>

#include <chrono>
#include <string>

namespace qob::tests::support {

// The thread `tid` of this process is asleep in poll, select or epoll_wait.
bool WaitUntilWaitingForIo(pid_t tid, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Some process waits in flock(2) for a lock on the file at `path`.
bool WaitUntilFlockWaiter(const std::string& path,
                          std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace qob::tests::support
