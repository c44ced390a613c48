// The store layer of a 1000-file, 100 MiB bundle (tar, gzip and both hashes
// in one pass), next to its peer on the same tree in the same run: GNU tar
// piping through gzip at the same level (`tar -czf`), which writes the
// archive without hashing it. The bundle stays in the page cache, so this
// measures the archive and compression work, not the disk.

#include <benchmark/benchmark.h>

#include <string>

#include "bench/tree.hpp"
#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "internal/image/builder.hpp"

namespace qob::image {
namespace {

using bench::Discard;
using bench::TreeBundle;

const TreeBundle& Bundle() {
  static const TreeBundle b({});
  return b;
}

void StoreLayer(benchmark::State& state) {
  const TreeBundle& b = Bundle();
  recipe::Recipe r;
  builder img(r, {});
  img.dataHome = "/var/lib/qob";
  img.staging = layout(b.root() + "/layout");
  const input in{.m = b.manifest(), .bundleDir = b.dir()};
  bench::TimeSteps(
      state,
      [&]() -> base::Error {
        base::Result<Layer> l = img.storeLayer(in);
        return l ? base::Error() : l.error();
      },
      [&] { Discard(img.staging.root()); });
}
BENCHMARK(StoreLayer)->Unit(benchmark::kMillisecond)->UseRealTime();

void TarGzip(benchmark::State& state) {
  const TreeBundle& b = Bundle();
  const std::string out = b.root() + "/peer.tar.gz";
  bench::TimeSteps(
      state,
      [&]() {
        return base::exec::Run(base::Background(), {.path = "/bin/tar",
                                                    .args = {"-czf", out, "-C", b.dir(), "payload"},
                                                    .env = {"PATH=/usr/bin:/bin", "GZIP=-6"}});
      },
      [&] { Discard(out); });
}
BENCHMARK(TarGzip)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qob::image

BENCHMARK_MAIN();
