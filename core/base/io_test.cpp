/*
 * Checks that FdWriter holds text back until a flush, keeps its order, writes what is left on
 * destruction and keeps its first error, and that StringWriter appends. The FdWriter tests mostly
 * write into a pipe and drain the other end to see what has arrived. An Error that converts to
 * false means success, hence the ASSERT_FALSE around writes.
 */
#include "core/base/io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

namespace qob::base {
namespace {

// A pipe whose ends are closed when the test ends.
class Pipe {
 public:
  Pipe() {
    // Non-blocking, so that Drain stops once the pipe is empty; the write end is still open, and a
    // blocking read would hang.
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0);
    write_ = fs::UniqueFd(fds_[1]);
  }
  ~Pipe() { CloseRead(); }
  const fs::UniqueFd& write_end() const { return write_; }
  void CloseRead() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    // -1 marks the end closed, so the destructor doesn't close it again.
    fds_[0] = -1;
  }
  // Everything readable right now.
  std::string Drain() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
  fs::UniqueFd write_;  // fds_[1], closed with the pipe
};

TEST(FdWriter, BuffersUntilFlush) {
  Pipe pipe;
  FdWriter w(pipe.write_end(), "pipe");
  ASSERT_FALSE(w.Write("hello "));
  ASSERT_FALSE(w.Write("world\n"));
  EXPECT_EQ(pipe.Drain(), "");
  ASSERT_FALSE(w.Flush());
  EXPECT_EQ(pipe.Drain(), "hello world\n");
  ASSERT_FALSE(w.Flush());
  EXPECT_EQ(pipe.Drain(), "");
}

TEST(FdWriter, KeepsOrderAcrossTheBufferSize) {
  Pipe pipe;
  // Nothing is read until the end, and the chunks total 205550 bytes, under the 262144 asked for.
  ASSERT_GE(::fcntl(pipe.write_end().get(), F_SETPIPE_SZ, 1 << 18), 1 << 18);  // holds it all
  FdWriter w(pipe.write_end(), "pipe");
  std::string want;
  // Small, buffer-filling and larger-than-buffer writes interleaved.
  for (size_t size : {10u, 70000u, 3u, 65536u, 40000u, 30000u, 1u}) {
    // The letter follows the offset (0 gives 'a', 10 gives 'k'), so swapped chunks would show.
    std::string chunk(size, static_cast<char>('a' + want.size() % 26));
    want += chunk;
    ASSERT_FALSE(w.Write(chunk));
  }
  ASSERT_FALSE(w.Flush());
  EXPECT_EQ(pipe.Drain(), want);
}

TEST(FdWriter, DestructorFlushes) {
  Pipe pipe;
  { EXPECT_FALSE(FdWriter(pipe.write_end(), "pipe").Write("left over")); }
  EXPECT_EQ(pipe.Drain(), "left over");
}

TEST(FdWriter, ErrorsNameTheFileAndStick) {
  Pipe pipe;
  pipe.CloseRead();
  // By default SIGPIPE would kill the test before write could return its error.
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);

  FdWriter w(pipe.write_end(), "/dev/stdout");
  EXPECT_FALSE(w.Write("buffered"));  // nothing reaches the pipe yet
  Error err = w.Flush();
  EXPECT_EQ(err.message(), "write /dev/stdout: broken pipe");
  EXPECT_EQ(w.Write("more"), err);
  EXPECT_EQ(w.Flush(), err);

  ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(FdWriter, LargeWriteFailsAtOnce) {
  // Opened read-only, so that any write to it fails.
  const fs::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  FdWriter w(fd, "/dev/null");
  Error err = w.Write(std::string(200000, 'x'));
  EXPECT_EQ(err.message(), "write /dev/null: bad file descriptor");
}

TEST(StringWriter, Appends) {
  StringWriter w;
  EXPECT_FALSE(w.Write("a"));
  EXPECT_FALSE(w.Write(""));
  EXPECT_FALSE(w.Write("bc"));
  EXPECT_FALSE(w.Flush());
  EXPECT_EQ(w.str(), "abc");
}

}  // namespace
}  // namespace qob::base
