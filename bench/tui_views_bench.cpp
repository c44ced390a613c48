// The frames of the terminal UI's views that hold the most: a browse
// level of 5,000 tags with every tag described, drawn at 100 by 30 and at
// 200 by 60 with the cursor in the middle of the level, and the first
// frame of an attestation page whose statement is the longest shown whole
// (256 KiB), when the document is sanitised and rendered. The budgets: a
// frame in 2 ms (median; 5 ms at the 99th percentile), the first frame of
// the page in 30 ms.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "internal/tui/model.hpp"

namespace {

using namespace qob;

tui::model sized(tui::Options opts, int width, int height) {
  tui::model m = tui::newModel(base::Background(), opts);
  tui::Update(m, tui::term::WindowSizeMsg{.Width = width, .Height = height});
  return m;
}

tui::model browseLevel(int width, int height) {
  tui::model m = sized({.Path = "reg.example/team/app", .StartView = "browse"}, width, height);
  ociclient::BrowseResult listing;
  listing.Tags.emplace();
  for (int i = 0; i < 5000; ++i) {
    const std::string tag = fmt::format("1.{}.{}", i / 100, i % 100);
    listing.Tags->push_back(tag);
    m.br.details[m.br.tagRef(tag)] = {.Tag = tag,
                                      .Digest = "sha256:" + std::string(64, 'a'),
                                      .MediaType = "manifest",
                                      .PayloadBytes = 1 << 20,
                                      .Platforms = {"linux/amd64", "linux/arm64"},
                                      .Name = "app",
                                      .Version = tag,
                                      .Type = "binary",
                                      .Description = "A tool that does one thing well.",
                                      .License = "MIT",
                                      .Signature = ociclient::SignatureState::kValid};
  }
  tui::handleBrowse(m, {.path = m.br.path, .result = listing});
  m.br.pending.clear();
  tui::moveCursor(m, 2500);
  return m;
}

void BM_RenderBrowseLevel(benchmark::State& state) {
  tui::model m = browseLevel(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(tui::render(m));
}
BENCHMARK(BM_RenderBrowseLevel)->Args({100, 30})->Args({200, 60})->Unit(benchmark::kMicrosecond);

// An attestation page as the command line writes it: the verdict table,
// then the statement as one JSON block.
std::string attestationPage() {
  std::string page =
      "# spdx attestation\n\n| | |\n|---|---|\n| Status | trusted |\n"
      "| Type | https://spdx.dev/Document |\n| Source | referrer, statement |\n"
      "| Subject | `sha256:0123` |\n| Digest | `sha256:4567` |\n\n## Statement\n\n```json\n{\n";
  for (int i = 0; page.size() < 256 * 1024; ++i) {
    page += fmt::format(
        "  \"package-{}\": {{\"name\": \"lib{}\", \"licenseConcluded\": \"MIT\"}},\n", i, i);
  }
  return page + "}\n```\n";
}

void BM_FirstFrameOfAnAttestationPage(benchmark::State& state) {
  const std::string page = attestationPage();
  tui::Options opts{.StartView = "browse"};
  opts.Actions.AttestationContent = [&](const base::Context&, std::string_view,
                                        std::string_view) -> base::Result<std::string> {
    return page;
  };
  tui::model m = sized(opts, 100, 30);
  tui::openAttestations(m, "reg.example/team/app:1.0", {{"sha256:4567", "spdx \u00B7 trusted"}});
  m.man.pkgContent["sha256:4567"] = page;
  for (auto _ : state) {
    m.man.cache.clear();  // the first frame renders the document
    benchmark::DoNotOptimize(tui::render(m));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_FirstFrameOfAnAttestationPage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
