/*
 * Builds a bundle of generated files in a scratch directory and times work on it. The TreeBundle
 * constructor writes payload and manifest and has them verified, and its destructor removes the
 * directory. TimeSteps runs a step on the clock and its undo off it; TimeCp passes RunCp through
 * it, so cp is timed the same way. A failure to build or discard files ends the process through
 * Die, while a failing step ends just its own benchmark.
 */
#include "bench/tree.hpp"

#include <errno.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/hash.hpp"
#include "core/base/path.hpp"
#include "tests/support/make_temp_dir.hpp"

extern char** environ;

namespace qob::bench {

namespace {

// Runs /bin/cp with args and waits for it; an error text when it failed,
// empty on success.
std::string RunCp(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string program = "/bin/cp";
  argv.push_back(program.data());
  // execve wants mutable strings, hence the copy; argv points into it and into program, so neither
  // may change before the fork.
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::execve(program.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return "waitpid failed";
  // A cp killed by a signal and a failed execve (exit status 127) both count as failures here.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "cp failed";
  return "";
}

}  // namespace

void Die(const base::Error& err) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, err.message().c_str());
  std::exit(1);
}

void Discard(const std::string& path) {
  if (base::Error err = base::fs::RemoveAll(path)) Die(err);
}

TreeBundle::TreeBundle(const TreeOptions& options) {
  base::Result<std::string> root = qob::tests::support::MakeTempDir("", "qob-bench-");
  if (!root) Die(root.error());
  root_ = *root;
  dir_ = root_ + "/bundle";
  manifest_.SchemaVersion = manifest::SchemaVersion;
  manifest_.Name = "bench/tree";
  manifest_.Version = "1.0.0";
  manifest_.Type = options.type;
  // xorshift64, seeded apart for the two mode sets so that their blobs differ.
  uint64_t x = options.read_only ? 0xD1B54A32D192ED03u : 0x9E3779B97F4A7C15u;
  // The state must never be 0, which xorshift would repeat for ever. The fixed seeds give the same
  // sizes and bytes on every run.
  auto next = [&x] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  int64_t left = kTotal;
  for (int i = 0; i < kFiles; ++i) {
    const int64_t mean = left / (kFiles - i);
    int64_t size = mean;
    if (i == kFiles - 1) {
      size = left;
    } else if (mean > 4096) {
      // Sizes spread evenly around the mean of what is left: a mean of 104857 gives 4096 to 205617
      // bytes. This stays below left while two or more files remain, and the last file takes the
      // rest, so the sizes add up to exactly kTotal.
      size = 4096 + static_cast<int64_t>(next() % static_cast<uint64_t>(2 * (mean - 4096)));
    }
    left -= size;
    std::string content(static_cast<size_t>(size), '\0');
    for (size_t j = 0; j < content.size(); j += 8) {
      const uint64_t v = next();
      for (size_t k = 0; k < 8 && j + k < content.size(); ++k) {
        content[j + k] = static_cast<char>(v >> (8 * k));
      }
    }
    const bool exec = i % 10 == 0;
    const uint32_t mode = options.read_only ? (exec ? 0555 : 0444) : (exec ? 0755 : 0644);
    std::string rel = fmt::format("{}d{}/f{}", options.prefix, i / 50, i);
    // Every hundredth file is also a tenth one, so commands are always executable: file 300
    // becomes bin/tool3.
    if (options.commands && i % 100 == 0) {
      const std::string command = fmt::format("tool{}", i / 100);
      rel = "bin/" + command;
      manifest_.Entrypoints[command] = rel;
    }
    const std::string path = dir_ + "/payload/" + rel;
    if (base::Error err = base::fs::MkdirAll(base::path::Dir(path))) Die(err);
    if (base::Error err = base::fs::WriteFile(path, content, mode)) Die(err);
    manifest_.Files.push_back(
        {.Path = rel, .Digest = base::SHA256Digest(content), .Size = size, .Mode = mode});
  }
  if (base::Error err = manifest_.Write(dir_)) Die(err);
  base::Result<manifest::Manifest> verified = manifest::VerifyBundle(dir_);
  if (!verified) Die(verified.error());
  manifest_ = std::move(*verified);
}

TreeBundle::~TreeBundle() {
  if (!root_.empty()) (void)base::fs::RemoveAll(root_);
}

void TimeSteps(benchmark::State& state, const std::function<base::Error()>& step,
               const std::function<void()>& undo) {
  for (auto _ : state) {
    if (base::Error err = step()) {
      // The loop ends without undo, so a failed step may leave its output behind.
      state.SkipWithError(err.message().c_str());
      break;
    }
    state.PauseTiming();
    undo();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
  state.SetItemsProcessed(state.iterations() * kFiles);
}

void TimeCp(benchmark::State& state, const TreeBundle& b, const char* flags) {
  const std::string dest = b.root() + "/cp";
  // dest must not exist before each run: cp would otherwise copy into it, as dest/payload.
  Discard(dest);
  TimeSteps(
      state,
      [&] {
        std::string err = RunCp({flags, b.dir() + "/payload", dest});
        return err.empty() ? base::Error() : base::NewError(err);
      },
      [&] { Discard(dest); });
}

}  // namespace qob::bench
