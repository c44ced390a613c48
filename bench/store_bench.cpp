// Store materialisation of a 1000-file, 100 MiB bundle, next to its peers
// on the same tree in the same run: `cp -al` (the floor for a tree of hard
// links) and `cp -r` (a plain copy). Materialize runs from a cold blob cache
// (every file read, hashed, cached and placed) and from a warm one (nothing
// read; each file linked from the cache), with the usual modes (0644, and
// 0755 for every tenth file), each with the store's own syncs (one syncfs
// for the contents of that many new files, an fsync of every directory
// named) and with one syncfs for the names too, the other way the store
// could have taken. The bundle stays
// in the page cache; the syncs write to the disk what the run made. cp is
// started by fork and execve and timed from the start to its exit.

#include <benchmark/benchmark.h>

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

void Materialise(benchmark::State& state, bool warm, bool syncfs) {
  const TreeBundle& b = Bundle();
  const std::string data = b.root() + "/data";
  const std::string cache = b.root() + "/cache";
  Discard(data);
  Discard(cache);
  if (warm) {
    base::Result<std::string> dest = Materialize(data, cache, b.manifest(), b.dir());
    if (!dest) bench::Die(dest.error());
    Discard(data);
  }
  if (syncfs) SetSync(FileSystemSync());
  bench::TimeSteps(
      state,
      [&] {
        base::Result<std::string> dest = Materialize(data, cache, b.manifest(), b.dir());
        return dest ? base::Error() : dest.error();
      },
      [&] {
        Discard(data);
        if (!warm) Discard(cache);
      });
  SetSync(DefaultSync());
}

void BM_MaterializeCold(benchmark::State& state) { Materialise(state, false, false); }
void BM_MaterializeWarm(benchmark::State& state) { Materialise(state, true, false); }
void BM_MaterializeColdSyncfs(benchmark::State& state) { Materialise(state, false, true); }
void BM_MaterializeWarmSyncfs(benchmark::State& state) { Materialise(state, true, true); }

void BM_CpAl(benchmark::State& state) { bench::TimeCp(state, Bundle(), "-al"); }
void BM_CpR(benchmark::State& state) { bench::TimeCp(state, Bundle(), "-r"); }

BENCHMARK(BM_MaterializeCold)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MaterializeWarm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MaterializeColdSyncfs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MaterializeWarmSyncfs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpAl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpR)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qob::store

BENCHMARK_MAIN();
