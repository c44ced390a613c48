/*
 * Drives the process runner against real programs (cat, yes, sleep, ls, env) and small shell
 * scripts, and checks error texts, captured bytes and timing. Many tests walk a table of cases:
 * each builds a command, runs it and compares the result with literal text. Helpers build the
 * commands, measure the elapsed time and run the script whose background child keeps the pipes
 * open. The scripts are named relative to the working directory, so the tests must start in the
 * directory that holds testdata. Tests that change process-wide state (environment, signal
 * handling, working directory) put it back, because later tests share the process.
 */
#include "core/base/exec.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::base::exec {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using tests::support::TempDir;

// A command that runs testdata/exec/<name> with /bin/sh and a minimal PATH.
Command Script(const std::string& name, std::vector<std::string> args = {}) {
  // The shell gets the script's path as its first argument, so the script needs no execute
  // permission. The path is relative and dir stays empty, which ties it to this process's working
  // directory.
  Command cmd;
  cmd.path = "/bin/sh";
  cmd.args = {"testdata/exec/" + name};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  // The child gets no environment but this one, so programs that a script calls by bare name are
  // found only through this entry.
  cmd.env = {"PATH=/usr/bin:/bin"};
  return cmd;
}

// The environment stays empty and path is not searched for, so callers give a full path, or one
// relative to dir, to a program that can do without variables.
Command Program(std::string path, std::vector<std::string> args = {}) {
  Command cmd;
  cmd.path = std::move(path);
  cmd.args = std::move(args);
  return cmd;
}

// The cast truncates to whole milliseconds: 200.9 ms gives 200, so a lower bound of 200 still
// holds for a run that took at least that long.
milliseconds Since(steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
}

// The temporary directory may lie behind a symlink, while pwd prints the resolved path. When
// resolving fails, p comes back as it is and the comparison shows the difference.
std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) != nullptr ? std::string(buf) : p;
}

TEST(RunTest, ReportsHowTheChildEnded) {
  struct Case {
    Command cmd;
    std::string want;  // "" for success
    int code;
    int signal;
  };
  // 255 is the largest status a parent can see, since only eight bits are passed on. A child ended
  // by a signal has no status, so those rows expect code -1 and the signal's number.
  const Case cases[] = {
      {Program("/bin/true"), "", 0, 0},
      {Program("/bin/false"), "exit status 1", 1, 0},
      {Script("exit_with.sh", {"0"}), "", 0, 0},
      {Script("exit_with.sh", {"3"}), "exit status 3", 3, 0},
      {Script("exit_with.sh", {"255"}), "exit status 255", 255, 0},
      {Script("kill_self.sh", {"TERM"}), "signal: terminated", -1, SIGTERM},
      {Script("kill_self.sh", {"KILL"}), "signal: killed", -1, SIGKILL},
      {Script("kill_self.sh", {"INT"}), "signal: interrupt", -1, SIGINT},
      {Script("kill_self.sh", {"HUP"}), "signal: hangup", -1, SIGHUP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd.path + " " + (c.cmd.args.empty() ? "" : c.cmd.args.back()));
    Error err = exec::Run(Background(), c.cmd);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.message();
      // Success is an empty error with no payload, so the checks below do not apply.
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.want);
    const ExitError* exit = As<ExitError>(err);
    // Must stop the test here, because the lines below dereference the pointer.
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->code, c.code);
    EXPECT_EQ(exit->signal, c.signal);
  }
}

TEST(RunTest, ChildStartsWithDefaultSignalHandling) {
  // What this process ignores or blocks does not carry over to the child.
  struct sigaction ignore {};
  // An ignored signal stays ignored across exec, and a shell started that way would survive its
  // own SIGPIPE. The test therefore fails unless the child's handling is reset to the default.
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t old_mask;
  // The mask belongs to the calling thread and is inherited through fork and exec. With SIGTERM
  // still blocked in the child, its signal to itself would stay pending and not end it.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old_mask), 0);

  Error pipe_err = exec::Run(Background(), Script("kill_self.sh", {"PIPE"}));
  Error term_err = exec::Run(Background(), Script("kill_self.sh", {"TERM"}));

  // Both settings are restored before the results are checked, so the rest of the test program
  // runs with its former mask and SIGPIPE handling.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  EXPECT_EQ(pipe_err.message(), "signal: broken pipe");
  EXPECT_EQ(term_err.message(), "signal: terminated");
}

TEST(RunTest, ExitStatusSurvivesWrapping) {
  Error err = exec::Run(Background(), Script("exit_with.sh", {"7"}));
  // The wrapper puts its text in front but keeps the original error reachable, which is what lets
  // As find the exit status below.
  Error wrapped = Errorf("build step 0 (make): {}", err);
  EXPECT_EQ(wrapped.message(), "build step 0 (make): exit status 7");
  const ExitError* exit = As<ExitError>(wrapped);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->code, 7);
}

TEST(StatusTextTest, NamesSignalsAndCodes) {
  struct Case {
    ExitError status;
    std::string want;
  };
  // The row with signal 40 has no name to show, so SignalName gives "signal 40" and the prefix
  // makes it "signal: signal 40". Code 0 still has a text here, although a run that exits with 0
  // reports no error.
  const Case cases[] = {
      {{.code = 0, .signal = 0, .core_dumped = false}, "exit status 0"},
      {{.code = 2, .signal = 0, .core_dumped = false}, "exit status 2"},
      {{.code = -1, .signal = SIGKILL, .core_dumped = false}, "signal: killed"},
      {{.code = -1, .signal = SIGTERM, .core_dumped = false}, "signal: terminated"},
      {{.code = -1, .signal = SIGSEGV, .core_dumped = true},
       "signal: segmentation fault (core dumped)"},
      {{.code = -1, .signal = SIGPIPE, .core_dumped = false}, "signal: broken pipe"},
      {{.code = -1, .signal = SIGABRT, .core_dumped = false}, "signal: aborted"},
      {{.code = -1, .signal = SIGSYS, .core_dumped = false}, "signal: bad system call"},
      {{.code = -1, .signal = 40, .core_dumped = false}, "signal: signal 40"},
  };
  for (const Case& c : cases) EXPECT_EQ(StatusText(c.status), c.want);
}

TEST(StartTest, FailuresNameTheProgramAndNeverUseAShell) {
  TempDir tmp;
  // Executable but without an interpreter line: the kernel refuses it with "exec format error". A
  // shell would run such a file itself, and the echo would then succeed.
  const std::string no_shebang = tmp.Put("no_shebang.sh", "echo should not run\n", 0755);
  // The opposite case: a proper interpreter line but no execute permission, which is refused
  // before the content matters.
  const std::string not_exec = tmp.Put("data.sh", "#!/bin/sh\necho no\n", 0644);
  struct Case {
    Command cmd;
    std::string want;
  };
  Command bad_dir = Program("/bin/true");
  bad_dir.dir = "/nonexistent-qob-dir";
  Command nul_env = Program("/bin/true");
  // The explicit length keeps the NUL inside the string: A, =, x, NUL and y make 5 bytes. Without
  // it the constructor would stop at "A=x", a valid entry.
  nul_env.env = {std::string("A=x\0y", 5)};
  // The directory row gives "permission denied", as the kernel does not execute directories. A NUL
  // in an argument is reported as a failed start of the program, whereas one in the environment
  // has a message of its own.
  const Case cases[] = {
      {Program("/nonexistent-qob/prog"),
       "fork/exec /nonexistent-qob/prog: no such file or directory"},
      {Program(no_shebang), "fork/exec " + no_shebang + ": exec format error"},
      {Program(not_exec), "fork/exec " + not_exec + ": permission denied"},
      {Program(tmp.path()), "fork/exec " + tmp.path() + ": permission denied"},
      {Program(""), "exec: no command"},
      {bad_dir, "chdir /nonexistent-qob-dir: no such file or directory"},
      {nul_env, "exec: environment variable contains NUL"},
      {Program("/bin/true", {std::string("a\0b", 3)}), "fork/exec /bin/true: invalid argument"},
  };
  for (const Case& c : cases) {
    Error err = exec::Run(Background(), c.cmd);
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(err.message(), c.want);
    // No program ran in these cases, so there is no exit status; callers can tell a failed start
    // from a failed run by the missing payload.
    EXPECT_EQ(As<ExitError>(err), nullptr);
  }
  // The cause stays testable behind the "fork/exec" text, so callers need not compare messages to
  // detect a missing program.
  EXPECT_TRUE(fs::IsNotExist(exec::Run(Background(), Program("/nonexistent-qob/prog"))));
}

TEST(StartTest, RunsAScriptWithAnInterpreterLine) {
  TempDir tmp;
  // The interpreter is named by its full path and echo is built into the shell, so the script
  // works with the empty environment that Program leaves.
  const std::string script = tmp.Put("hello.sh", "#!/bin/sh\necho hello \"$1\"\n", 0755);
  auto out = CaptureOutput(Background(), Program(script, {"world"}));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "hello world\n");
}

TEST(StartTest, WorkingDirectoryAndRelativeProgram) {
  TempDir tmp;
  tmp.Put("sub/run.sh", "#!/bin/sh\necho ran\n", 0755);

  Command pwd = Program("/bin/pwd");
  pwd.dir = tmp.Path("sub");
  auto where = CaptureOutput(Background(), pwd);
  ASSERT_TRUE(where.has_value()) << where.error().message();
  EXPECT_EQ(*where, RealPath(tmp.Path("sub")) + "\n");

  // A relative program is taken from the working directory.
  Command rel = Program("./run.sh");
  // "./run.sh" exists only below the temporary directory, so the start succeeds only if the
  // directory change comes before the program is resolved.
  rel.dir = tmp.Path("sub");
  auto ran = CaptureOutput(Background(), rel);
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_EQ(*ran, "ran\n");
}

TEST(StartTest, Arg0DefaultsToThePath) {
  struct Case {
    std::string arg0;
    std::string want;
  };
  // The program prints its own argument vector, in which each argument ends with a NUL. "/bin/cat"
  // with its NUL is 9 bytes and "/proc/self/cmdline" with its NUL is 19, together 28; "tool" with
  // its NUL is 5, together 24. The lengths are spelled out because a plain literal would end at
  // the first NUL.
  const Case cases[] = {
      {"", std::string("/bin/cat\0/proc/self/cmdline\0", 28)},
      {"tool", std::string("tool\0/proc/self/cmdline\0", 24)},
  };
  for (const Case& c : cases) {
    Command cmd = Program("/bin/cat", {"/proc/self/cmdline"});
    cmd.arg0 = c.arg0;
    auto out = CaptureOutput(Background(), cmd);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, c.want);
  }
}

TEST(EnvironmentTest, ChildSeesExactlyTheGivenList) {
  // Set in this process only, so it would appear in the output of the rows below if the parent's
  // environment leaked into the child. The row with an empty list expects no output at all.
  ASSERT_EQ(setenv("QOB_EXEC_TEST_SECRET", "token", 1), 0);
  struct Case {
    std::vector<std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{"B=2", "A=1"}, "B=2\nA=1\n"},
      // The last entry of a name wins, at its own place; empty entries go.
      {{"A=1", "B=2", "", "A=3"}, "B=2\nA=3\n"},
      {{"EMPTY="}, "EMPTY=\n"},
  };
  for (const Case& c : cases) {
    Command cmd = Program("/usr/bin/env");
    cmd.env = c.env;
    auto out = CaptureOutput(Background(), cmd);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, c.want);
  }
  unsetenv("QOB_EXEC_TEST_SECRET");
}

TEST(EnvironmentTest, FromParentCopiesOnlyPresentNames) {
  ASSERT_EQ(setenv("QOB_EXEC_TEST_SET", "v=1", 1), 0);
  ASSERT_EQ(setenv("QOB_EXEC_TEST_EMPTY", "", 1), 0);
  // Makes sure the name is absent even when the test program was started with it set.
  unsetenv("QOB_EXEC_TEST_MISSING");
  // The result follows the order of the request, not the order in which the variables were set.
  // The value "v=1" contains an equals sign itself, so only the first one in an entry separates
  // name from value.
  EXPECT_EQ(FromParent({"QOB_EXEC_TEST_EMPTY", "QOB_EXEC_TEST_MISSING", "QOB_EXEC_TEST_SET"}),
            (std::vector<std::string>{"QOB_EXEC_TEST_EMPTY=", "QOB_EXEC_TEST_SET=v=1"}));
  EXPECT_EQ(FromParent(std::vector<std::string>{"QOB_EXEC_TEST_SET"}),
            (std::vector<std::string>{"QOB_EXEC_TEST_SET=v=1"}));
  // An empty value and a missing variable must stay distinct, hence an optional holding "" here
  // and no value on the next line.
  EXPECT_EQ(Getenv("QOB_EXEC_TEST_EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(Getenv("QOB_EXEC_TEST_MISSING"), std::nullopt);
  unsetenv("QOB_EXEC_TEST_SET");
  unsetenv("QOB_EXEC_TEST_EMPTY");
}

TEST(InputTest, BytesDescriptorAndNothing) {
  // The handle must outlive the runs that use its descriptor. Parent and child share one read
  // offset, so after cat has read to the end a second run on the same descriptor would get
  // nothing; only one row uses it.
  auto file = fs::Open("testdata/exec/input.txt", O_RDONLY);
  ASSERT_TRUE(file.has_value());
  struct Case {
    const char* name;
    Input in;
    std::string want;
  };
  const Case cases[] = {
      {"bytes", Input::Bytes("abc\n"), "abc\n"},
      {"empty bytes", Input::Bytes(""), ""},
      {"descriptor", Input::Fd(file->get()), "first line\nsecond line\n"},
      {"nothing", Input::Null(), ""},
  };
  for (const Case& c : cases) {
    // cat ends only at end of input, so a row whose input was never closed would hang instead of
    // failing.
    Command cmd = Program("/bin/cat");
    cmd.stdin_from = c.in;
    auto out = CaptureOutput(Background(), cmd);
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().message();
    EXPECT_EQ(*out, c.want) << c.name;
  }
}

TEST(InputTest, UnreadInputIsNoError) {
  Command cmd = Program("/bin/true");
  // 8 << 20 is 8388608 bytes, far more than a pipe holds by default, so feeding it must meet a
  // closed reader. That broken pipe has to be dropped, and it must not end this process through
  // SIGPIPE.
  cmd.stdin_from = Input::Bytes(std::string(8 << 20, 'x'));
  EXPECT_FALSE(exec::Run(Background(), cmd));
}

TEST(OutputTest, SeveralMebibytesBothWays) {
  std::string data(8 << 20, '\0');
  // 251 is prime, so the pattern does not line up with power-of-two block sizes: byte 4096 holds
  // 4096 % 251 = 80, not 0. A lost or swapped block therefore changes the data even when the size
  // is right.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  Command cmd = Program("/bin/cat");
  // cat writes while it reads. Feeding all the input before draining any output would block both
  // sides once the pipes are full.
  cmd.stdin_from = Input::Bytes(data);
  auto out = CaptureOutput(Background(), cmd);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // Compared inside EXPECT_TRUE so that a mismatch prints the size and not megabytes of binary
  // data.
  EXPECT_TRUE(*out == data) << "size " << out->size();
}

TEST(OutputTest, DrainsBothPipesAtOnce) {
  // Standard error is filled first: a reader that waits for standard output
  // to end before reading standard error would block forever.
  constexpr std::size_t kSize = 4 << 20;
  std::string out;
  std::string err;
  Command cmd = Script("big_both.sh", {std::to_string(kSize)});
  cmd.stdout_to = Output::Capture(&out);
  cmd.stderr_to = Output::Capture(&err);
  ASSERT_FALSE(exec::Run(Background(), cmd));
  EXPECT_EQ(out.size(), kSize);
  EXPECT_EQ(err.size(), kSize);
}

TEST(OutputTest, OneWriterForBothStreamsKeepsTheirOrder) {
  StringWriter both;
  Command cmd = Script("both.sh");
  // The same pointer for both streams is what selects a single pipe. With two pipes the order
  // between the streams would be lost, since nothing records which one was written first.
  cmd.stdout_to = Output::To(&both);
  cmd.stderr_to = Output::To(&both);
  ASSERT_FALSE(exec::Run(Background(), cmd));
  EXPECT_EQ(both.str(), "out1\nerr1\nout2\nerr2\n");

  std::string combined;
  ASSERT_FALSE(CombinedOutput(Background(), Script("both.sh"), &combined));
  EXPECT_EQ(combined, "out1\nerr1\nout2\nerr2\n");

  StringWriter out;
  std::vector<std::string> err_chunks;
  Command split = Script("both.sh");
  split.stdout_to = Output::To(&out);
  split.stderr_to = Output::Call([&](std::string_view chunk) {
    // The chunk is only a view, so its bytes are copied before the callback returns.
    err_chunks.emplace_back(chunk);
    return Error();
  });
  ASSERT_FALSE(exec::Run(Background(), split));
  EXPECT_EQ(out.str(), "out1\nout2\n");
  std::string err;
  // How the stream is cut into chunks depends on timing, so the pieces are joined and only the
  // whole text is compared.
  for (const std::string& c : err_chunks) err += c;
  EXPECT_EQ(err, "err1\nerr2\n");
}

TEST(OutputTest, CombinedOutputIsKeptOnFailure) {
  std::string out;
  Command cmd = Program("/bin/ls", {"/nonexistent-qob-path"});
  Error err = CombinedOutput(Background(), cmd, &out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "exit status 2");
  // Only the path is looked for, because the wording around it belongs to ls. It arrives on
  // standard error, which shows that this stream is in the combined text too.
  EXPECT_NE(out.find("nonexistent-qob-path"), std::string::npos) << out;
}

TEST(OutputTest, DescriptorDiscardAndInherit) {
  TempDir tmp;
  auto file = fs::Open(tmp.Path("out.txt"), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(file.has_value());
  Command to_file = Program("/bin/echo", {"hello"});
  // The child writes straight to the file without a pipe, so the content is complete as soon as
  // the child has ended.
  to_file.stdout_to = Output::Fd(file->get());
  ASSERT_FALSE(exec::Run(Background(), to_file));
  EXPECT_EQ(tmp.Read("out.txt"), "hello\n");

  // One mebibyte per stream would fill a pipe that nobody reads, so this also shows that discarded
  // output cannot block the child.
  Command discarded = Script("big_both.sh", {"1048576"});
  EXPECT_FALSE(exec::Run(Background(), discarded));

  // A program that prints nothing, so the test program's own output stays undisturbed; only the
  // start with inherited descriptors is exercised.
  Command inherited = Program("/bin/true");
  inherited.stdout_to = Output::Inherit();
  inherited.stderr_to = Output::Inherit();
  EXPECT_FALSE(exec::Run(Background(), inherited));
}

// A sink that refuses its first chunk. Flush succeeds, so the error a run reports can only come
// from Write.
class FailingWriter : public Writer {
 public:
  Error Write(std::string_view) override { return Errorf("write /dev/stdout: broken pipe"); }
  Error Flush() override { return {}; }
};

TEST(OutputTest, SinkFailureStopsAnEndlessWriter) {
  FailingWriter failing;
  std::string bounded;
  struct Case {
    const char* name;
    Output out;
    std::string want;
  };
  // The bound of 10 bytes holds five lines of "y" and a newline, 2 bytes each, which is the text
  // expected after the loop.
  const Case cases[] = {
      {"bounded capture", Output::Capture(&bounded, 10), ErrOutputLimit.message()},
      {"writer", Output::To(&failing), "write /dev/stdout: broken pipe"},
      {"callback", Output::Call([](std::string_view) { return Errorf("manual output too large"); }),
       "manual output too large"},
  };
  for (const Case& c : cases) {
    // yes never ends by itself: the run returns only because the stream
    // was closed on the sink's failure.
    Command cmd = Program("/usr/bin/yes");
    cmd.stdout_to = c.out;
    Error err = exec::Run(Background(), cmd);
    ASSERT_TRUE(err) << c.name;
    // Closing the stream also makes the child fail on its next write, but the sink's error takes
    // precedence over the child's own status.
    EXPECT_EQ(err.message(), c.want) << c.name;
  }
  EXPECT_EQ(bounded, "y\ny\ny\ny\ny\n");
}

TEST(OutputTest, CaptureBound) {
  struct Case {
    std::size_t limit;
    bool fails;
    std::string kept;
  };
  // The child prints ten bytes. A limit of 10 is met exactly and is no failure; with 9 the tenth
  // byte is the excess, so "012345678" is kept and the run fails. A limit of 0 means no bound.
  const Case cases[] = {
      {0, false, "0123456789"},
      {10, false, "0123456789"},
      {9, true, "012345678"},
      {1, true, "0"},
  };
  for (const Case& c : cases) {
    std::string out;
    Command cmd = Program("/usr/bin/printf", {"0123456789"});
    cmd.stdout_to = Output::Capture(&out, c.limit);
    Error err = exec::Run(Background(), cmd);
    EXPECT_EQ(Is(err, ErrOutputLimit), c.fails) << c.limit << ": " << err.message();
    EXPECT_EQ(out, c.kept) << c.limit;
  }
}

TEST(DescriptorTest, ChildInheritsNoStrayDescriptors) {
  // dup gives a descriptor without close-on-exec; the child still must not
  // see it.
  const int stray = dup(2);
  // dup returns the lowest free number, so a smaller result would mean that a standard stream was
  // closed and the listing below could not be judged.
  ASSERT_GE(stray, 3);
  auto out = CaptureOutput(Background(), Program("/bin/ls", {"-1", "/proc/self/fd"}));
  // Closed before the first check that can leave the test, so the descriptor does not stay open
  // for later tests.
  close(stray);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // 0, 1 and 2, and the directory that ls itself has open.
  EXPECT_EQ(*out, "0\n1\n2\n3\n");
}

TEST(CancelTest, DeadlineKillsAChildThatIgnoresSigterm) {
  auto [ctx, cancel] = WithTimeout(Background(), milliseconds(200));
  std::string out;
  Command cmd = Script("ignore_term.sh");
  cmd.stdout_to = Output::Capture(&out);
  // The script sleeps for 30 s: "signal: killed" shows the deadline ended it.
  const auto start = steady_clock::now();
  Error err = exec::Run(ctx, cmd);
  // The lower bound stays below the 200 ms timeout to leave room for timing tolerance; it shows
  // that the child was really running and not refused at the start.
  EXPECT_GE(Since(start), milliseconds(150));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "signal: killed");
  const ExitError* exit = As<ExitError>(err);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->signal, SIGKILL);
  // The run's error names only the signal, so the reason for the kill has to be read from the
  // context.
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  cancel();
}

TEST(CancelTest, CancelWhileRunningKillsTheChild) {
  auto [ctx, cancel] = WithCancel(Background());
  auto process = Process::Start(ctx, Program("/bin/sleep", {"30"}));
  ASSERT_TRUE(process.has_value()) << process.error().message();
  // The context is done after the start but before Wait, so Wait must act on a cancellation that
  // has already happened instead of sleeping for 30 s.
  cancel();
  Error err = process->Wait();
  EXPECT_EQ(err.message(), "signal: killed");
  EXPECT_EQ(process->Wait().message(), "exec: Wait was already called");
}

TEST(CancelTest, DoneContextRunsNothing) {
  TempDir tmp;
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Error err = exec::Run(ctx, Program("/usr/bin/touch", {tmp.Path("made")}));
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.message();
  // The file's absence proves that the program never ran, which the error alone would not show.
  EXPECT_NE(access(tmp.Path("made").c_str(), F_OK), 0);
}

TEST(ProcessTest, SignalReachesTheChild) {
  auto process = Process::Start(Background(), Program("/bin/sleep", {"30"}));
  ASSERT_TRUE(process.has_value()) << process.error().message();
  process->Signal(SIGTERM);
  EXPECT_EQ(process->Wait().message(), "signal: terminated");
  process->Signal(SIGTERM);  // collected already: nothing happens
}

TEST(ProcessTest, DroppedProcessIsKilledAndCollected) {
  pid_t pid;
  {
    auto process = Process::Start(Background(), Program("/bin/sleep", {"30"}));
    ASSERT_TRUE(process.has_value()) << process.error().message();
    pid = process->pid();
    // Needed before the kill below: an id of 0 or less would address process groups instead of
    // this one child.
    ASSERT_GT(pid, 0);
  }
  // Killed and reaped: no process (not even a zombie) is left under the id.
  EXPECT_EQ(kill(pid, 0), -1);
  // kill can also fail for lack of permission; ESRCH says that the id no longer exists.
  EXPECT_EQ(errno, ESRCH);
}

// Runs grandchild.sh, whose background child holds the pipes for hold
// seconds, and kills that background child afterwards.
struct GrandchildRun {
  Error err;
  std::string out;
  milliseconds took;
  bool grandchild_alive = false;  // when the run returned
};
// hold is the background child's lifetime in seconds and status the script's exit status. filler
// is the number of "x" bytes written ahead of "started", none by default.
GrandchildRun RunGrandchild(const std::string& hold, const std::string& status,
                            std::chrono::nanoseconds wait_delay, bool release = false,
                            const std::string& filler = "0") {
  TempDir tmp;
  GrandchildRun run;
  Command cmd = Script("grandchild.sh", {tmp.Path("pid"), hold, status, filler});
  // Points into the local result, which is fine because the run, and with it the use of the
  // pointer, ends before the function returns.
  cmd.stdout_to = Output::Capture(&run.out);
  cmd.wait_delay = wait_delay;
  cmd.release_pipes_at_exit = release;
  const auto start = steady_clock::now();
  run.err = exec::Run(Background(), cmd);
  run.took = Since(start);
  const int pid = std::atoi(tmp.Read("pid").c_str());
  // Signal 0 delivers nothing and only asks whether the process exists. It has to come before the
  // real kill below. The test for pid > 0 covers an empty pid file, where atoi gives 0 and kill
  // would hit this process's own group.
  run.grandchild_alive = pid > 0 && kill(pid, 0) == 0;
  // Otherwise a background child told to hold for 600 seconds would outlive the test.
  if (pid > 0) kill(pid, SIGKILL);
  return run;
}

TEST(WaitDelayTest, GrandchildHoldingThePipesIsCutOff) {
  // The grandchild holds the pipes far longer than the run takes: the run
  // returns while it still lives.
  GrandchildRun ok = RunGrandchild("600", "0", milliseconds(200));
  EXPECT_TRUE(Is(ok.err, ErrWaitDelay)) << ok.err.message();
  EXPECT_EQ(ok.err.message(), "exec: WaitDelay expired before I/O complete");
  EXPECT_EQ(ok.out, "started\n");
  // The delay counts from the child's end, so the whole run cannot be shorter than it.
  EXPECT_GE(ok.took, milliseconds(200));
  EXPECT_TRUE(ok.grandchild_alive);

  // A failing child reports its own status, not the cut-off.
  GrandchildRun failed = RunGrandchild("600", "4", milliseconds(200));
  EXPECT_EQ(failed.err.message(), "exit status 4");
  EXPECT_TRUE(failed.grandchild_alive);
}

TEST(WaitDelayTest, ReleasedPipesEndTheRunWithTheChild) {
  // The grandchild holds the pipes far longer than the run takes: the run
  // returns while it still lives, with everything the child wrote.
  GrandchildRun ok = RunGrandchild("600", "0", std::chrono::nanoseconds::zero(), true, "300000");
  EXPECT_FALSE(ok.err) << ok.err.message();
  EXPECT_TRUE(ok.grandchild_alive);
  // 300000 bytes are more than a default pipe holds, so part of them may still sit in the pipe
  // when the child ends. The full text is there only if the pipe is emptied before it is closed.
  EXPECT_EQ(ok.out, std::string(300000, 'x') + "started\n");

  // The wait delay given here has no effect, since releasing the pipes takes its place; the
  // child's own status is reported.
  GrandchildRun failed = RunGrandchild("600", "4", milliseconds(200), true);
  EXPECT_EQ(failed.err.message(), "exit status 4");
  EXPECT_TRUE(failed.grandchild_alive);
  EXPECT_EQ(failed.out, "started\n");
}

TEST(WaitDelayTest, ZeroWaitsForThePipesToClose) {
  // The script itself ends early, but its background child keeps the write end open for 0.3 s and
  // end of input comes only then. The bound of 250 ms below leaves some tolerance.
  GrandchildRun run = RunGrandchild("0.3", "0", std::chrono::nanoseconds::zero());
  EXPECT_FALSE(run.err) << run.err.message();
  EXPECT_EQ(run.out, "started\n");
  EXPECT_GE(run.took, milliseconds(250));
}

// Gives each test a fresh tree: "tool" in both a and b to show the search order, "only-b" in b
// alone, and in a a file without execute permission, a subdirectory and a symlink. "here" lies at
// the top and in dot, for the test that works from inside the tree.
class LookPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.Put("a/tool", "#!/bin/sh\n", 0755);
    tmp_.Put("b/tool", "#!/bin/sh\n", 0755);
    tmp_.Put("b/only-b", "#!/bin/sh\n", 0755);
    tmp_.Put("a/data", "x\n", 0644);
    tmp_.Put("a/sub/keep", "", 0644);
    tmp_.Put("dot/here", "#!/bin/sh\n", 0755);
    tmp_.Put("here", "#!/bin/sh\n", 0755);
    // A fatal failure in SetUp keeps the test body from running, so no test works on a tree
    // without the link.
    ASSERT_EQ(symlink(tmp_.Path("b/only-b").c_str(), tmp_.Path("a/linked").c_str()), 0);
  }
  std::string Dir(const char* rel) const { return tmp_.Path(rel); }
  TempDir tmp_;
};

TEST_F(LookPathTest, SearchesAbsoluteEntriesInOrder) {
  const std::string a = Dir("a");
  const std::string b = Dir("b");
  struct Case {
    std::string name;
    std::string path_list;
    std::string want;
  };
  // In the fourth row the two empty entries are skipped, the missing directory holds nothing, and
  // "b/" gives "b/tool" without a doubled slash. "/./" is tidied away in the same manner. The
  // symlink is returned under its own name, not its target's, and names with a slash succeed with
  // an empty list.
  const Case cases[] = {
      {"tool", a + ":" + b, a + "/tool"},
      {"tool", b + ":" + a, b + "/tool"},
      {"only-b", a + ":" + b, b + "/only-b"},
      {"tool", "::" + Dir("missing") + ":" + b + "/", b + "/tool"},
      {"tool", a + "/./", a + "/tool"},
      {"linked", a, a + "/linked"},
      {"./testdata/exec/exit_with.sh", "", "./testdata/exec/exit_with.sh"},
      {"/bin/sh", "", "/bin/sh"},
  };
  for (const Case& c : cases) {
    auto got = LookPath(c.name, c.path_list);
    ASSERT_TRUE(got.has_value()) << c.name << " in " << c.path_list << ": "
                                 << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(LookPathTest, RefusesWhatIsNotAnExecutableFile) {
  const std::string a = Dir("a");
  struct Case {
    std::string name;
    std::string path_list;
    std::string want;
  };
  // A plain file and a directory found during a search count as not found, so the search has one
  // message for them. Names with a slash are not searched for and report the actual reason
  // instead.
  const Case cases[] = {
      {"data", a, "exec: \"data\": executable file not found in $PATH"},
      {"sub", a, "exec: \"sub\": executable file not found in $PATH"},
      {"nothing", a, "exec: \"nothing\": executable file not found in $PATH"},
      {"", a, "exec: \"\": executable file not found in $PATH"},
      {"tool", "", "exec: \"tool\": executable file not found in $PATH"},
      {a + "/data", "", "exec: \"" + a + "/data\": permission denied"},
      {a + "/sub", "", "exec: \"" + a + "/sub\": is a directory"},
      {"./missing", a, "exec: \"./missing\": stat ./missing: no such file or directory"},
  };
  for (const Case& c : cases) {
    auto got = LookPath(c.name, c.path_list);
    ASSERT_FALSE(got.has_value()) << c.name << " found " << *got;
    EXPECT_EQ(got.error().message(), c.want);
  }
  // The quoted message wraps the sentinel, so callers can test for it without comparing text.
  EXPECT_TRUE(Is(LookPath("nothing", a).error(), ErrNotFound));
}

TEST_F(LookPathTest, NeverSearchesTheCurrentDirectory) {
  char old[PATH_MAX];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  // The working directory belongs to the whole process, so the lookups are only collected here and
  // checked after it has been restored; a failing check in between would leave later tests in the
  // wrong place.
  ASSERT_EQ(chdir(tmp_.path().c_str()), 0);
  // "here" is executable in ./dot, and "tool" in ./a; only relative or empty
  // entries lead there.
  const auto dot = LookPath("here", ".:dot:./dot:");
  // Splits into an empty entry, "a" and another empty entry. a/tool would be found from here if
  // "a" were taken relative to the working directory.
  const auto empty = LookPath("tool", ":a:");
  const auto with_slash = LookPath("dot/here", "");
  ASSERT_EQ(chdir(old), 0);
  EXPECT_TRUE(!dot.has_value() && Is(dot.error(), ErrNotFound));
  EXPECT_TRUE(!empty.has_value() && Is(empty.error(), ErrNotFound));
  ASSERT_TRUE(with_slash.has_value());
  EXPECT_EQ(*with_slash, "dot/here");
}

}  // namespace
}  // namespace qob::base::exec

namespace qob::base::exec {
namespace {

// A detached child: a session of its own, and once released it is neither
// killed nor reaped when its Process goes.
TEST(ProcessGroupTest, NewSessionAndRelease) {
  // The shell prints its own pid and the session id that ps reports for it; the two are equal only
  // for a session leader. PATH is there so that the shell finds ps.
  Command probe{.path = "/bin/sh",
                .args = {"-c", "echo $$ $(ps -o sid= -p $$)"},
                .env = {"PATH=/usr/bin:/bin"}};
  probe.new_session = true;
  std::string out;
  probe.stdout_to = Output::Capture(&out);
  ASSERT_FALSE(exec::Run(Background(), probe));
  int pid = 0, session = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), "%d %d", &pid, &session), 2) << out;
  EXPECT_EQ(pid, session) << "the child leads a session of its own";
  EXPECT_NE(session, getsid(0));

  // The output streams keep their default of being discarded, so nothing needs draining once the
  // process is released.
  Command sleeper{.path = "/bin/sleep", .args = {"1000"}};
  sleeper.new_session = true;
  pid_t released = -1;
  {
    Result<Process> started = Process::Start(Background(), sleeper);
    ASSERT_TRUE(started) << started.error().message();
    released = started->pid();
    started->Release();
    // A released Process is empty, so the id must be read before the release, as done above.
    EXPECT_EQ(started->pid(), -1);
  }
  // Still running: this process may signal and collect it itself.
  EXPECT_EQ(::kill(released, 0), 0) << "the released child was killed";
  // Release gives up the watching but does not change the parent, so this process can still
  // collect the child. waitpid returning the id also shows that nothing else has reaped it.
  ASSERT_EQ(::kill(released, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(released, &status, 0), released);
  EXPECT_TRUE(WIFSIGNALED(status));
}

TEST(ProcessGroupTest, SignalGroupReachesWhatTheChildStarted) {
  // The child prints its own pid, its group and a grandchild's pid, then
  // waits for the grandchild.
  Command cmd{.path = "/bin/sh",
              .args = {"-c", "sleep 1000 & echo $$ $(ps -o pgid= -p $$) $!; wait"},
              .env = {"PATH=/usr/bin:/bin"}};
  cmd.process_group = true;
  std::string out;
  pid_t grandchild = 0;
  // Filled in after the start. The callback may use it because it runs only on the thread that
  // waits, and Wait is called after the assignment.
  Process* self = nullptr;
  cmd.stdout_to = Output::Call([&](std::string_view chunk) {
    out.append(chunk);
    // A chunk may end in the middle of the line, so nothing is parsed until the newline is there;
    // once the grandchild is known, later chunks are only stored.
    if (out.find('\n') == std::string::npos || grandchild != 0) return Error();
    int pid = 0, group = 0, child = 0;
    // EXPECT and not ASSERT, as ASSERT returns without a value and this callback must return an
    // Error.
    EXPECT_EQ(std::sscanf(out.c_str(), "%d %d %d", &pid, &group, &child), 3) << out;
    EXPECT_EQ(pid, group) << "the child leads a group of its own";
    EXPECT_NE(group, getpgrp());
    grandchild = child;
    // Sent from inside Wait, while the shell still waits for its background sleep and so has not
    // been collected. Without the signal the run would last 1000 s.
    self->SignalGroup(SIGKILL);
    return Error();
  });
  Result<Process> p = Process::Start(Background(), cmd);
  ASSERT_TRUE(p) << p.error().message();
  self = &*p;
  Error err = p->Wait();
  EXPECT_EQ(err.message(), "signal: killed");
  ASSERT_GT(grandchild, 0);
  // The grandchild got the signal too: its pidfd turns readable once it has
  // ended (a zombie until init reaps it), or it is gone already.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0));
  if (pidfd >= 0) {
    // The grandchild is no child of this process, so waitpid cannot be used on it. The poll waits
    // at most 10000 ms, so a survivor fails the test instead of hanging it.
    pollfd ended{.fd = pidfd, .events = POLLIN, .revents = 0};
    EXPECT_EQ(::poll(&ended, 1, 10000), 1) << "the grandchild still runs";
    ::close(pidfd);
  } else {
    EXPECT_EQ(errno, ESRCH);
  }
}

}  // namespace
}  // namespace qob::base::exec
