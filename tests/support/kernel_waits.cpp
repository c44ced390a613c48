/*
 * Polls text files under /proc until one shows a thread or process blocked where a test expects
 * it. Both waits build a predicate and hand it to one polling loop, which rereads the file on
 * every round because procfs makes its text anew for each opening. A true result tells what held
 * when the file was read; nothing here keeps the state from changing afterwards.
 */
#include "tests/support/kernel_waits.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace qob::tests::support {
namespace {

// A file that cannot be opened gives an empty string, so the wait for a thread that has ended runs
// to its limit and returns false.
std::string ReadProc(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The predicate runs before the clock is checked, so a limit of 0 still gets one look.
bool WaitUntil(const std::function<bool()>& seen, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (seen()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

bool WaitUntilWaitingForIo(pid_t tid, std::chrono::milliseconds limit) {
  const std::string wchan = fmt::format("/proc/self/task/{}/wchan", tid);
  return WaitUntil(
      [&] {
        // The kernel function the thread sleeps in: do_sys_poll, do_select,
        // ep_poll and their relatives all name what they wait in.
        const std::string where = ReadProc(wchan);
        return where.find("poll") != std::string::npos || where.find("select") != std::string::npos;
      },
      limit);
}

bool WaitUntilFlockWaiter(const std::string& path, std::chrono::milliseconds limit) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  // /proc/locks names a blocked request "N: -> FLOCK ... major:minor:inode ...".
  const std::string file = fmt::format(" {:02x}:{:02x}:{} ", major(st.st_dev), minor(st.st_dev),
                                       static_cast<unsigned long>(st.st_ino));
  return WaitUntil(
      [&] {
        std::istringstream locks(ReadProc("/proc/locks"));
        for (std::string line; std::getline(locks, line);) {
          // Both parts must be on one line, since the holder's line names the same file without
          // the arrow. For device 8:1 and inode 123 the text sought is " 08:01:123 ", whose
          // closing space keeps inode 1234 from matching.
          if (line.find("-> FLOCK") != std::string::npos && line.find(file) != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      limit);
}

}  // namespace qob::tests::support
