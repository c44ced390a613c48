// The --progress json mode, run in a child process because it moves the
// process's standard output for good.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cmd/qob/frame.hpp"
#include "cmd/qob/helpers.hpp"
#include "internal/cliutil/coded.hpp"

namespace qob::cmd::qob {
namespace {

std::string drain(int fd) {
  std::string out;
  char buf[4096];
  // read gives 0 once every write end of the pipe is closed and -1 on an error; both end the loop.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

struct Streams {
  std::string out;
  std::string err;
};

// Runs body in a child whose standard output and standard error are pipes.
Streams inChild(const std::function<void()>& body) {
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    // The dup2 copies stay open as the child's standard streams; the pipe's own descriptors are no
    // longer needed.
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    // Both streams are flushed by hand after body, because _exit runs no exit handlers or static
    // destructors.
    body();
    (void)Stdout().Flush();
    (void)Stderr().Flush();
    ::_exit(0);
  }
  ::close(out[1]);
  ::close(err[1]);
  Streams s;
  // The parent has closed its write ends by now, or this read would never see the end. Standard
  // error is drained first, so what body writes to standard output has to fit into the pipe's
  // buffer.
  s.err = drain(err[0]);
  s.out = drain(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return s;
}

TEST(StartProgress, JSONLinesOnTheFirstStandardOutput) {
  Streams done = inChild([] {
    base::Result<Progress> p = StartProgress(base::Background(), "json");
    // A failed assertion in the child would not reach the parent's test result; the exit status
    // does, through the check in inChild.
    if (!p) ::_exit(1);
    PrintOut("installed acme/tool@1.0.0\n");  // now on standard error
    progress::Report(p->ctx, {.Event = "unpack", .Package = "acme/tool", .Message = "a<b"});
    (void)p->finish({}, {.Event = "ignored", .Package = "acme/tool", .Version = "1.0.0"});
  });
  EXPECT_EQ(done.out,
            "{\"event\":\"unpack\",\"package\":\"acme/tool\",\"message\":\"a\\u003cb\"}\n"
            "{\"event\":\"done\",\"package\":\"acme/tool\",\"version\":\"1.0.0\"}\n");
  EXPECT_EQ(done.err, "installed acme/tool@1.0.0\n");

  Streams failed = inChild([] {
    base::Result<Progress> p = StartProgress(base::Background(), "json");
    if (!p) ::_exit(1);
    (void)p->finish(base::NewError("pull failed"), {});
  });
  EXPECT_EQ(failed.out, "{\"event\":\"error\",\"message\":\"pull failed\"}\n");
}

TEST(StartProgress, ModeIsEmptyOrJson) {
  // This needs no child: an empty mode and a refused one both return before standard output is
  // moved.
  base::Result<Progress> none = StartProgress(base::Background(), "");
  ASSERT_TRUE(none);
  base::Error err = base::NewError("kept");
  // Without a progress mode, finish hands the command's error back unchanged.
  EXPECT_EQ(none->finish(err, {}), err);
  base::Result<Progress> upper = StartProgress(base::Background(), "JSON");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().message(), "--progress takes json, not \"JSON\"");
  EXPECT_EQ(cliutil::ExitCode(upper.error()), cliutil::ExitUsage);
}

}  // namespace
}  // namespace qob::cmd::qob
