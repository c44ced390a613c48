// Version ordering: one Compare of typical tag pairs, and sorting the tag
// list of a busy repository (10000 version texts).

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "internal/semver/semver.hpp"

namespace {

// Release, pre-release, git-describe and floating tags in a fixed mix.
std::vector<std::string> Versions(size_t n) {
  std::mt19937 rng(1);
  static const char* const kSuffixes[] = {"",       "",         "",        "-rc.1",
                                          "-rc.12", "-alpha.3", "-4-gabc", "-17-g0ff1ce-dirty"};
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string v = rng() % 3 == 0 ? "v" : "";
    v += std::to_string(rng() % 5) + "." + std::to_string(rng() % 30) + "." +
         std::to_string(rng() % 100);
    v += kSuffixes[rng() % std::size(kSuffixes)];
    if (rng() % 50 == 0) v = "latest";
    out.push_back(std::move(v));
  }
  return out;
}

void BM_Compare(benchmark::State& state) {
  const std::pair<const char*, const char*> pairs[] = {
      {"1.2.3", "1.2.4"},
      {"v1.2.3-rc.1", "1.2.3-rc.10"},
      {"1.2.3-2-gabc-dirty", "1.2.3-2-gabc"},
      {"2024.05.01", "2024.5.1+build.7"},
  };
  for (auto _ : state) {
    for (const auto& [a, b] : pairs) benchmark::DoNotOptimize(qob::semver::Compare(a, b));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(std::size(pairs)));
}
BENCHMARK(BM_Compare);

void BM_Sort(benchmark::State& state) {
  const std::vector<std::string> input = Versions(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::vector<std::string> v = input;  // the copy costs little next to the sort
    qob::semver::Sort(v);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sort)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
