// SHA-256 throughput: DigestFile over a 256 MiB file (warm in the page
// cache after it is written, so this measures reading and hashing, not the
// disk), the same loop with other read sizes to choose DigestFile's chunk,
// and Hasher::Update on memory.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/hash.hpp"
#include "tests/support/make_temp_dir.hpp"

namespace qob::base {
namespace {

constexpr int64_t kFileSize = int64_t{256} << 20;

// The test file, written once in a temporary directory and removed at exit.
class BenchFile {
 public:
  static const BenchFile& Get() {
    static const BenchFile file;
    return file;
  }
  const std::string& path() const { return path_; }

  ~BenchFile() {
    if (!dir_.empty()) (void)fs::RemoveAll(dir_);
  }
  BenchFile(const BenchFile&) = delete;
  BenchFile& operator=(const BenchFile&) = delete;

 private:
  BenchFile() {
    Result<std::string> dir = qob::tests::support::MakeTempDir("", "hash_bench-");
    if (!dir) Die(dir.error());
    dir_ = *dir;
    path_ = dir_ + "/payload.bin";
    Result<fs::UniqueFd> fd = fs::Open(path_, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!fd) Die(fd.error());
    // Not all zeros: some storage layers treat those specially.
    std::string block(1 << 20, '\0');
    uint64_t x = 0x9E3779B97F4A7C15u;
    for (char& c : block) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>(x);
    }
    for (int64_t written = 0; written < kFileSize; written += static_cast<int64_t>(block.size())) {
      if (Error err = fs::WriteAll(fd->get(), block, path_)) Die(err);
    }
    if (Error err = fd->Close(path_)) Die(err);
  }

  [[noreturn]] static void Die(const Error& err) {
    std::fprintf(stderr, "hash_bench: %s\n", err.message().c_str());
    std::exit(1);
  }

  std::string dir_;   // the temporary directory
  std::string path_;  // the file in it
};

void BM_DigestFile(benchmark::State& state) {
  const std::string& path = BenchFile::Get().path();
  for (auto _ : state) {
    Result<FileDigest> digest = DigestFile(path);
    if (!digest) {
      state.SkipWithError(digest.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(digest->digest);
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_DigestFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// DigestFile's loop with the read size as the argument.
void BM_ReadAndHashChunk(benchmark::State& state) {
  const std::string& path = BenchFile::Get().path();
  const auto chunk = static_cast<size_t>(state.range(0));
  const auto buffer = std::make_unique_for_overwrite<char[]>(chunk);
  for (auto _ : state) {
    Result<fs::UniqueFd> fd = fs::Open(path, O_RDONLY);
    if (!fd) {
      state.SkipWithError(fd.error().message().c_str());
      break;
    }
    (void)posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    Hasher hasher;
    ssize_t n;
    while ((n = ::read(fd->get(), buffer.get(), chunk)) > 0) {
      hasher.Update(std::string_view(buffer.get(), static_cast<size_t>(n)));
    }
    benchmark::DoNotOptimize(hasher.Finish());
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_ReadAndHashChunk)
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->Arg(1 << 20)
    ->Arg(4 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_HasherUpdate(benchmark::State& state) {
  const std::string data(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    Hasher hasher;
    hasher.Update(data);
    benchmark::DoNotOptimize(hasher.Finish());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HasherUpdate)->Arg(4 << 10)->Arg(1 << 20)->Arg(64 << 20);

}  // namespace
}  // namespace qob::base

BENCHMARK_MAIN();
