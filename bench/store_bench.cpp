// Store materialisation of a 1000-file, 100 MiB bundle, next to its peers
// on the same tree in the same run: `cp -al` (the floor for a tree of hard
// links) and `cp -r` (a plain copy). Materialize runs from a cold blob cache
// (every file read, hashed, cached and placed) and from a warm one (nothing
// read; each file linked or copied from the cache), with the usual modes
// (0644, and 0755 for every tenth file) and with read-only modes (0444 and
// 0555), which are the modes at which store files share the blob's inode.
// The bundle stays in the page cache, so this measures the file system
// work, not the disk. cp is started by fork and execve and timed from the
// start to its exit.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/base/fs.hpp"
#include "core/base/hash.hpp"
#include "core/base/path.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/store/materialize.hpp"

extern char** environ;

namespace qob::store {
namespace {

constexpr int kFiles = 1000;
constexpr int64_t kTotal = int64_t{100} << 20;

[[noreturn]] void Die(const base::Error& err) {
  std::fprintf(stderr, "store_bench: %s\n", err.message().c_str());
  std::exit(1);
}

// A bundle written once under a temporary directory and removed at exit.
class Bundle {
 public:
  enum class Modes { kUsual, kReadOnly };

  static const Bundle& Get(Modes modes) {
    static const Bundle usual(Modes::kUsual);
    static const Bundle read_only(Modes::kReadOnly);
    return modes == Modes::kUsual ? usual : read_only;
  }
  ~Bundle() {
    if (!root_.empty()) (void)base::fs::RemoveAll(root_);
  }
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;

  const std::string& root() const { return root_; }  // scratch space of this bundle
  const std::string& dir() const { return dir_; }    // the bundle directory
  const manifest::Manifest& manifest() const { return manifest_; }

 private:
  explicit Bundle(Modes modes) {
    base::Result<std::string> root = base::fs::MkdirTemp("", "store_bench-*");
    if (!root) Die(root.error());
    root_ = *root;
    dir_ = root_ + "/bundle";
    manifest_.SchemaVersion = manifest::SchemaVersion;
    manifest_.Name = "bench/tree";
    manifest_.Version = "1.0.0";
    manifest_.Type = "generic";
    // Sizes from 4 KiB to about 200 KiB that add up to kTotal, in 20
    // directories of 50 files.
    uint64_t x = modes == Modes::kUsual ? 0x9E3779B97F4A7C15u : 0xD1B54A32D192ED03u;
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
      const uint32_t mode = modes == Modes::kUsual ? (exec ? 0755 : 0644) : (exec ? 0555 : 0444);
      const std::string rel = fmt::format("d{}/f{}", i / 50, i);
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

  std::string root_;
  std::string dir_;
  manifest::Manifest manifest_;
};

void Remove(const std::string& path) {
  if (base::Error err = base::fs::RemoveAll(path)) Die(err);
}

void Materialise(benchmark::State& state, Bundle::Modes modes, bool warm) {
  const Bundle& b = Bundle::Get(modes);
  const std::string data = b.root() + "/data";
  const std::string cache = b.root() + "/cache";
  Remove(data);
  Remove(cache);
  if (warm) {
    base::Result<std::string> dest = Materialize(data, cache, b.manifest(), b.dir());
    if (!dest) Die(dest.error());
    Remove(data);
  }
  for (auto _ : state) {
    base::Result<std::string> dest = Materialize(data, cache, b.manifest(), b.dir());
    if (!dest) {
      state.SkipWithError(dest.error().message().c_str());
      break;
    }
    state.PauseTiming();
    Remove(data);
    if (!warm) Remove(cache);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
  state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_MaterializeCold(benchmark::State& state) {
  Materialise(state, Bundle::Modes::kUsual, false);
}
void BM_MaterializeWarm(benchmark::State& state) {
  Materialise(state, Bundle::Modes::kUsual, true);
}
void BM_MaterializeColdReadOnly(benchmark::State& state) {
  Materialise(state, Bundle::Modes::kReadOnly, false);
}
void BM_MaterializeWarmReadOnly(benchmark::State& state) {
  Materialise(state, Bundle::Modes::kReadOnly, true);
}

// Runs /bin/cp with args and waits for it; an error text when it failed.
std::string RunCp(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string program = "/bin/cp";
  argv.push_back(program.data());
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
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "cp failed";
  return "";
}

void Cp(benchmark::State& state, const char* flags) {
  const Bundle& b = Bundle::Get(Bundle::Modes::kUsual);
  const std::string dest = b.root() + "/cp";
  Remove(dest);
  for (auto _ : state) {
    if (std::string err = RunCp({flags, b.dir() + "/payload", dest}); !err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
    state.PauseTiming();
    Remove(dest);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
  state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_CpAl(benchmark::State& state) { Cp(state, "-al"); }
void BM_CpR(benchmark::State& state) { Cp(state, "-r"); }

BENCHMARK(BM_MaterializeCold)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MaterializeWarm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MaterializeColdReadOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MaterializeWarmReadOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpAl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpR)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qob::store

BENCHMARK_MAIN();
