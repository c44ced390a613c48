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

#include <string>

#include "bench/tree.hpp"
#include "internal/store/materialize.hpp"

namespace qob::store {
namespace {

using bench::Discard;
using bench::TreeBundle;

// The bundles, written once.
const TreeBundle& Bundle(bool read_only) {
  static const TreeBundle usual({});
  static const TreeBundle read_only_bundle({.read_only = true});
  return read_only ? read_only_bundle : usual;
}

void Materialise(benchmark::State& state, bool read_only, bool warm) {
  const TreeBundle& b = Bundle(read_only);
  const std::string data = b.root() + "/data";
  const std::string cache = b.root() + "/cache";
  Discard(data);
  Discard(cache);
  if (warm) {
    base::Result<std::string> dest = Materialize(data, cache, b.manifest(), b.dir());
    if (!dest) bench::Die(dest.error());
    Discard(data);
  }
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
}

void BM_MaterializeCold(benchmark::State& state) { Materialise(state, false, false); }
void BM_MaterializeWarm(benchmark::State& state) { Materialise(state, false, true); }
void BM_MaterializeColdReadOnly(benchmark::State& state) { Materialise(state, true, false); }
void BM_MaterializeWarmReadOnly(benchmark::State& state) { Materialise(state, true, true); }

void BM_CpAl(benchmark::State& state) { bench::TimeCp(state, Bundle(false), "-al"); }
void BM_CpR(benchmark::State& state) { bench::TimeCp(state, Bundle(false), "-r"); }

BENCHMARK(BM_MaterializeCold)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MaterializeWarm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MaterializeColdReadOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MaterializeWarmReadOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpAl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpR)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qob::store

BENCHMARK_MAIN();
