// Encode of a value the size of a package manifest: a few dozen metadata
// members and a file list of a few hundred entries with digests.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/base/json.hpp"

namespace {

using qob::base::json::EncodeOptions;
using qob::base::json::Value;

// Builds the value from the file count alone, with no clock or random input, so each run encodes
// identical data; a count of 0 leaves an empty files array.
Value ManifestLike(int files) {
  Value v = Value::object();
  v["schema"] = 1;
  v["name"] = "acme/tool";
  v["version"] = "1.4.2";
  v["type"] = "pkg";
  v["description"] = "A tool with <angle> & ampersand text and caf\xc3\xa9 accents";
  v["platform"] = Value::object({{"os", "linux"}, {"arch", "amd64"}});
  Value entrypoints = Value::object();
  for (int i = 0; i < 8; ++i) entrypoints[fmt::format("cmd{}", i)] = fmt::format("bin/cmd{}", i);
  v["entrypoints"] = entrypoints;
  Value list = Value::array();
  for (int i = 0; i < files; ++i) {
    Value f = Value::object();
    f["path"] = fmt::format("share/doc/tool/section-{}/page-{}.html", i / 20, i);
    // The product is unsigned and wraps at 32 bits, so file 1 gives 9e3779b1 after 56 zeros. The
    // odd multiplier keeps digests distinct, and the padding keeps each the same length.
    f["digest"] = fmt::format("sha256:{:064x}", static_cast<unsigned>(i) * 2654435761u);
    f["size"] = static_cast<int64_t>(i) * 1021 + 17;
    // Decimal for octal 0644, as JSON has no octal numbers.
    f["mode"] = 420;
    list.push_back(std::move(f));
  }
  v["files"] = std::move(list);
  v["build_time_seconds"] = 12.375;
  return v;
}

void BM_EncodeIndented(benchmark::State& state) {
  // Built before the loop, so that only encoding is timed.
  const Value v = ManifestLike(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = qob::base::json::Encode(v);
    bytes += out->size();
    benchmark::DoNotOptimize(out);
  }
  // The rate counts encoded output, summed over the iterations, so indentation counts towards it.
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeIndented)->Arg(50)->Arg(500);

void BM_EncodeCompact(benchmark::State& state) {
  const Value v = ManifestLike(static_cast<int>(state.range(0)));
  const EncodeOptions compact{.escape_html = true, .indent = false};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = qob::base::json::Encode(v, compact);
    bytes += out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
// The same file counts as the indented case, so the two can be compared size by size.
BENCHMARK(BM_EncodeCompact)->Arg(50)->Arg(500);

}  // namespace

BENCHMARK_MAIN();
