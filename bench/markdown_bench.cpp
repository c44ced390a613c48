// The terminal Markdown renderer on an attestation page: the report's
// heading and field table, then a 256 KiB in-toto statement as one JSON
// code block (the longest statement the page shows), rendered for a
// 63-column document panel. The frame budget is 30 ms. Then a page of
// each Markdown construct at 1 MiB, the largest manual page, at 80
// columns: each must stay well under a second.

#include <benchmark/benchmark.h>

#include <string>

#include "core/tui/kit.hpp"
#include "core/tui/sanitize.hpp"
#include "internal/tui/markdown.hpp"
#include "internal/tui/speed/pages.hpp"

namespace {

std::string AttestationPage() {
  std::string page =
      "# spdx attestation\n\n| Field | Value |\n|---|---|\n| Status | trusted |\n"
      "| Type | https://spdx.dev/Document |\n| Digest | `sha256:0123` |\n\n## Statement\n\n"
      "```json\n{\n  \"_type\": \"https://in-toto.io/Statement/v1\",\n  \"predicate\": {\n";
  for (int i = 0; page.size() < 256 * 1024; ++i) {
    page += "    \"package-" + std::to_string(i) + "\": {\"name\": \"lib" + std::to_string(i) +
            "\", \"licenseConcluded\": \"MIT\"},\n";
  }
  page += "  }\n}\n```\n";
  return page;
}

void BM_RenderAttestationPage(benchmark::State& state) {
  const std::string page = AttestationPage();
  const qob::tui::mdStyles st = qob::tui::newMDStyles(qob::core::tui::ThemeByName("slate"));
  for (auto _ : state) {
    // The page is sanitised once and rendered, as the document view does.
    std::vector<std::string> lines =
        qob::tui::renderMarkdown(qob::core::tui::SafeBlock(page), 63, st);
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_RenderAttestationPage)->Unit(benchmark::kMillisecond);

void BM_RenderManualPage(benchmark::State& state) {
  std::string page;
  for (int i = 0; i < 40; ++i) {
    page += "## Section " + std::to_string(i) +
            "\n\nSome **bold** text, `code`, *emphasis* and a [link](http://x) in a paragraph "
            "that wraps over a few lines of the document panel.\n\n- one item\n- another item "
            "with more words\n\n";
  }
  const qob::tui::mdStyles st = qob::tui::newMDStyles(qob::core::tui::ThemeByName("slate"));
  for (auto _ : state) benchmark::DoNotOptimize(qob::tui::renderMarkdown(page, 63, st));
}
BENCHMARK(BM_RenderManualPage)->Unit(benchmark::kMillisecond);

void BM_RenderConstruct(benchmark::State& state, const std::string& page) {
  const qob::tui::mdStyles st = qob::tui::newMDStyles(qob::core::tui::ThemeByName("slate"));
  for (auto _ : state) benchmark::DoNotOptimize(qob::tui::renderMarkdown(page, 80, st));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(page.size()));
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<qob::tui::speed::page> pages =
      qob::tui::speed::constructPages(qob::tui::speed::kManualPageLimit);
  for (const qob::tui::speed::page& p : pages) {
    benchmark::RegisterBenchmark(("BM_RenderConstruct/" + p.name).c_str(), BM_RenderConstruct,
                                 p.text)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
