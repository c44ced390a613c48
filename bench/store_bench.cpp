// Store materialisation of a 1000-file, 100 MiB bundle, next to its peers
// on the same tree in the same run: `cp -al` (the floor for a tree of hard
// links) and `cp -r` (a plain copy). Materialize runs from a cold blob cache
// (every file read, hashed, cached and placed) and from a warm one (nothing
// read; each file linked from the cache), with the usual modes (0644, and
// 0755 for every tenth file), for each way of its two syncs:
//
//   contents  syncfs: one syncfs of the file system, or
//             fdatasync: an fdatasync of each new file, whose writeback
//             began as it was written (StartWriteback);
//   names     fsync: an fsync of each directory named, or
//             syncfs: one syncfs of the file system;
//
// on a quiet file system and on a busy one, where before each run another
// process has rewritten a 256 MiB file beside the bundle without syncing
// it: a syncfs writes those pages too, the other ways leave them alone.
// The store's own syncs (DefaultSync, "sync:store") take the way by the
// number of paths: a syncfs for both steps of the cold run's thousand new
// files and 281 directories, flushes for the warm run's one manifest
// and 27 directories. The bundle stays in the page cache; the syncs
// write to the disk what the run made. cp is started by fork and execve and
// timed from the start to its exit. Compare medians, the ways interleaved:
// --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true
// --benchmark_report_aggregates_only=true.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "bench/tree.hpp"
#include "internal/store/durable.hpp"
#include "internal/store/materialize.hpp"

namespace qob::store {
namespace {

using bench::Discard;
using bench::TreeBundle;

// The bundle, written once.
const TreeBundle& Bundle() {
  static const TreeBundle usual({});
  return usual;
}

// What another program leaves unwritten before each run on a busy file
// system.
constexpr size_t kChunk = size_t{1} << 20;
constexpr int kOtherChunks = 256;

// Rewrites the file at path with kOtherChunks chunks in a child process,
// never synced, and waits for the child to end: its pages stay dirty.
void DirtyOtherFile(const std::string& path) {
  static const std::string chunk(kChunk, 'x');
  const pid_t pid = ::fork();
  if (pid < 0) bench::Die(base::NewError("fork failed"));
  if (pid == 0) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) ::_exit(1);
    for (int i = 0; i < kOtherChunks; ++i) {
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
        ::_exit(1);
      }
    }
    ::_exit(::close(fd) == 0 ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    bench::Die(base::NewError("the other writer failed"));
  }
}

struct Run {
  bool warm;
  Sync sync;
  bool busy;
};

void Materialise(benchmark::State& state, const Run& run) {
  const TreeBundle& b = Bundle();
  const std::string data = b.root() + "/data";
  const std::string cache = b.root() + "/cache";
  const std::string other = b.root() + "/other";
  Discard(data);
  Discard(cache);
  if (run.warm) {
    base::Result<std::string> dest = Materialize(data, cache, b.manifest(), b.dir());
    if (!dest) bench::Die(dest.error());
    Discard(data);
  }
  SetSync(run.sync);
  if (run.busy) DirtyOtherFile(other);
  bench::TimeSteps(
      state,
      [&] {
        base::Result<std::string> dest = Materialize(data, cache, b.manifest(), b.dir());
        return dest ? base::Error() : dest.error();
      },
      [&] {
        Discard(data);
        if (!run.warm) Discard(cache);
        if (run.busy) DirtyOtherFile(other);
      });
  SetSync(DefaultSync());
  Discard(other);
}

void Register(const std::string& name, const Run& run) {
  benchmark::RegisterBenchmark(name.c_str(),
                               [run](benchmark::State& state) { Materialise(state, run); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

void RegisterMaterialise() {
  struct Way {
    const char* name;
    base::Error (*func)(const std::vector<std::string>&);
  };
  const Way contents[] = {{"syncfs", SyncFileSystems}, {"fdatasync", FlushFiles}};
  const Way names[] = {{"fsync", FlushDirs}, {"syncfs", SyncFileSystems}};
  for (bool warm : {false, true}) {
    for (bool busy : {false, true}) {
      for (const Way& c : contents) {
        for (const Way& n : names) {
          const std::string name =
              fmt::format("Materialize/{}/{}/contents:{}/names:{}", warm ? "warm" : "cold",
                          busy ? "busy" : "quiet", c.name, n.name);
          const Run run{.warm = warm, .sync = {.Contents = c.func, .Names = n.func}, .busy = busy};
          Register(name, run);
        }
      }
      const std::string name = fmt::format("Materialize/{}/{}/sync:store", warm ? "warm" : "cold",
                                           busy ? "busy" : "quiet");
      Register(name, {.warm = warm, .sync = DefaultSync(), .busy = busy});
    }
  }
}

void BM_CpAl(benchmark::State& state) { bench::TimeCp(state, Bundle(), "-al"); }
void BM_CpR(benchmark::State& state) { bench::TimeCp(state, Bundle(), "-r"); }

BENCHMARK(BM_CpAl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpR)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qob::store

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qob::store::RegisterMaterialise();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
