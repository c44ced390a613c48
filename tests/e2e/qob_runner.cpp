#include "tests/e2e/qob_runner.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "core/base/context.hpp"
#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/unicode.hpp"
#include "internal/install/install.hpp"
#include "internal/store/home.hpp"
#include "tests/support/scoped_env.hpp"

namespace qob::tests::e2e {

namespace {

// The sanitizer options of the runs: this process's, with or without the
// checks that every start pays for whatever the run does, the registration
// of every global at start and the leak scan at exit (a later option
// overrides an earlier one).
std::string AsanOptions(bool full_checks) {
  const char* inherited = std::getenv("ASAN_OPTIONS");
  std::string options = inherited ? std::string(inherited) + ":" : "";
  return options +
         (full_checks ? "detect_leaks=1:report_globals=1" : "detect_leaks=0:report_globals=0");
}

}  // namespace

Qob::Qob() {
  for (const std::string& entry : base::exec::FromParent({"PATH", "UBSAN_OPTIONS", "LANG"})) {
    std::size_t eq = entry.find('=');
    env_[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  env_["ASAN_OPTIONS"] = AsanOptions(false);
  env_["HOME"] = tmp.path();
  env_["TMPDIR"] = tmp.Path("tmp");
  for (std::string kind : {"DATA", "CACHE", "STATE", "CONFIG", "BIN"}) {
    std::string dir = kind == "DATA" ? DataHome() : tmp.Path(base::ToLower(kind));
    env_["QOB_" + kind + "_HOME"] = dir;
  }
  // The settings belong to the product family; keep their layers here too.
  env_["ZORVIK_CONFIG_HOME"] = tmp.Path("zorvik-config");
  for (const char* dir : {"tmp", "work"}) EXPECT_FALSE(base::fs::MkdirAll(tmp.Path(dir)));
  // An empty list of registry contexts: no bootstrap context that points
  // at the public registry (which no test may contact).
  tmp.Put("data/sources.json", "[]\n");
}

void Qob::CheckLeaks() { env_["ASAN_OPTIONS"] = AsanOptions(true); }

RunResult Qob::operator()(const std::vector<std::string>& args, const RunOptions& opts) const {
  std::map<std::string, std::string> env = env_;
  for (const auto& [name, value] : opts.env) env[name] = value;
  // The sanitizer keeps freed memory in a quarantine of 256 MiB: kept
  // small, the peak shows what the program itself holds.
  if (opts.measure_memory) {
    std::string& asan = env["ASAN_OPTIONS"];
    asan += (asan.empty() ? "" : ":") + std::string("quarantine_size_mb=4");
  }
  base::exec::Command cmd{.path = QOB_BINARY, .args = args};
  const std::string rss_file = tmp.Path("tmp/peak-rss");
  if (opts.measure_memory) {
    cmd.path = QOB_PEAK_RSS;
    cmd.args = {rss_file, QOB_BINARY};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  }
  for (const auto& [name, value] : env) cmd.env.push_back(name + "=" + value);
  cmd.dir = opts.dir.empty() ? WorkDir() : opts.dir;
  cmd.stdin_from = base::exec::Input::Bytes(opts.input);
  RunResult result;
  cmd.stdout_to = opts.stdout_fd > 0 ? base::exec::Output::Fd(opts.stdout_fd)
                                     : base::exec::Output::Capture(&result.out);
  cmd.stderr_to = base::exec::Output::Capture(&result.err);
  base::Error err = base::exec::Run(base::Background(), cmd);
  result.code = 0;
  if (err) {
    const base::exec::ExitError* status = base::As<base::exec::ExitError>(err);
    EXPECT_NE(status, nullptr) << err.message();
    EXPECT_EQ(status ? status->signal : 0, 0) << result.err;
    result.code = status ? status->code : -1;
  }
  if (opts.measure_memory) {
    base::Result<std::string> kib = base::fs::ReadFile(rss_file);
    EXPECT_TRUE(kib) << kib.error().message();
    if (kib) result.peak_rss_kib = std::stoll(*kib);
  }
  return result;
}

void Qob::KilledAt(const std::string& step, const std::vector<std::string>& args,
                   const RunOptions& opts) const {
  base::exec::Command cmd{.path = QOB_BINARY, .args = args};
  std::map<std::string, std::string> env = env_;
  for (const auto& [name, value] : opts.env) env[name] = value;
  env["QOB_TEST_KILL_AT"] = step;
  for (const auto& [name, value] : env) cmd.env.push_back(name + "=" + value);
  cmd.dir = opts.dir.empty() ? WorkDir() : opts.dir;
  std::string out;
  cmd.stdout_to = base::exec::Output::Capture(&out);
  cmd.stderr_to = base::exec::Output::Capture(&out);
  base::Error err = base::exec::Run(base::Background(), cmd);
  const base::exec::ExitError* status = base::As<base::exec::ExitError>(err);
  EXPECT_TRUE(status != nullptr && status->signal == SIGKILL)
      << "not killed at " << step << ": " << (err ? err.message() : "exit 0") << "\n"
      << out;
}

void InstallInProcess(const Qob& qob, const std::string& ref) {
  support::ScopedEnv env;
  for (const auto& [name, value] : qob.env()) env.Set(name, value);
  base::Result<std::string> home = store::Home();
  base::Result<std::string> cache = store::CacheHome();
  ASSERT_TRUE(home && cache);
  base::Result<store::Receipt> r = install::Install(base::Background(), *home, *cache, ref, {});
  ASSERT_TRUE(r) << r.error().message();
}

}  // namespace qob::tests::e2e
