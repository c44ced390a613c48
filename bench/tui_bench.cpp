// One frame of the terminal UI's packages view: 10,000 installed
// packages (three versions each, every tenth with a newer version), a
// 200 by 60 window, built from scratch as the loop does after every key.
// The frame budget is 2 ms median and 5 ms at the 99th percentile; the
// repetitions give both.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "internal/tui/model.hpp"

namespace {

qob::tui::model PackagesModel() {
  std::vector<qob::tui::Package> pkgs;
  std::map<std::string, std::string> latest;
  for (int i = 0; i < 10000; ++i) {
    qob::tui::Package p{.Name = "team/package-" + std::to_string(i),
                        .Type = "cli",
                        .Active = "1.2.0",
                        .Repository = "registry.test/team/package-" + std::to_string(i)};
    for (std::string v : {"1.0.0", "1.1.0", "1.2.0"}) {
      p.Versions.push_back({.Version = v,
                            .Platform = "linux/amd64",
                            .InstalledAt = qob::base::Time::Unix(1700000000)});
    }
    if (i % 10 == 0) latest[p.Name] = "1.3.0";
    pkgs.push_back(std::move(p));
  }
  qob::tui::Options opts;
  opts.Actions.ListPackages = [pkgs] {
    return qob::base::Result<std::vector<qob::tui::Package>>(pkgs);
  };
  qob::tui::model m = qob::tui::newModel(qob::base::Background(), opts);
  qob::tui::Update(m, qob::tui::term::WindowSizeMsg{200, 60});
  qob::tui::Update(m, qob::tui::outdatedMsg{.latest = latest});
  qob::tui::moveCursor(m, 5000);
  return m;
}

void BM_RenderPackagesFrame(benchmark::State& state) {
  qob::tui::model m = PackagesModel();
  for (auto _ : state) {
    std::string frame = qob::tui::render(m);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_RenderPackagesFrame)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(100)
    ->ComputeStatistics("p99",
                        [](const std::vector<double>& v) {
                          std::vector<double> s = v;
                          std::sort(s.begin(), s.end());
                          return s[static_cast<size_t>(0.99 * static_cast<double>(s.size() - 1))];
                        })
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
