#pragma once

// The built qob program run as a user runs it: a fresh private tree for its
// data, cache, state, configuration and bin homes (nothing of the user's
// own is touched; the data home starts with an empty list of registry
// contexts), an explicit environment, and the exit status and both
// output streams of each run. Not thread-safe.
//
// The runs of a sanitizer build skip the two checks that cost every start
// the most whatever the run does: the leak scan of the whole heap at exit
// and the registration of every global (for overflows of globals, which
// the unit tests of the same code still check). CheckLeaks turns both back
// on for the leak smoke tests, so that a leak in the program is still
// caught.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace qob::tests::e2e {

struct RunResult {
  int code = -1;    // the exit status
  std::string out;  // standard output
  std::string err;  // standard error
  // The peak resident size of the qob process in KiB, with
  // RunOptions::measure_memory; 0 otherwise.
  int64_t peak_rss_kib = 0;
};

// How one run differs from the default.
struct RunOptions {
  std::string input;                       // standard input
  std::map<std::string, std::string> env;  // added to (or replacing) the environment
  std::string dir;                         // working directory; empty: the work directory
  bool measure_memory = false;             // fill RunResult::peak_rss_kib
  // A descriptor for standard output; 0 (the zero value, which default
  // arguments of this type come out as): captured in RunResult::out.
  int stdout_fd = 0;
};

class Qob {
 public:
  Qob();

  // Runs qob with args; a failure to start fails the test.
  RunResult operator()(const std::vector<std::string>& args, const RunOptions& opts = {}) const;

  // Runs qob with args, told to kill itself with SIGKILL at step (as kill
  // -9 or a power cut would stop it there: QOB_TEST_KILL_AT,
  // core/base/kill_point.hpp); fails the test unless it died there.
  void KilledAt(const std::string& step, const std::vector<std::string>& args,
                const RunOptions& opts = {}) const;

  // Runs from now on have every check of the sanitizers (when the program is
  // built with them): a leak fails the run.
  void CheckLeaks();

  // The environment of every run (NAME to value).
  const std::map<std::string, std::string>& env() const { return env_; }
  // The data home of the runs.
  std::string DataHome() const { return tmp.Path("data"); }
  // The working directory of the runs, empty at first.
  std::string WorkDir() const { return tmp.Path("work"); }

  support::TempDir tmp;

 private:
  std::map<std::string, std::string> env_;
};

// Installs ref into the store of qob's homes from this process: the
// install command is not part of the program yet. A failure fails the test.
void InstallInProcess(const Qob& qob, const std::string& ref);

}  // namespace qob::tests::e2e
