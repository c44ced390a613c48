// The setup page's poll of "/api/job" through the real path: fetch in the
// web view of the WebKitGTK host, the custom scheme, the page router and
// the installer's route, under Xvfb. The installer's own page is loaded
// (with a running job in the record); a document-start script then polls
// 1,000 times in a row and posts each round trip's time, and the program
// prints the median, the 90th percentile, the slowest and the mean.
//
// Usage: page_poll_bench [polls]   (default 1000; needs Xvfb)

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "gui/cmd/qob-installer/app.hpp"
#include "gui/window/window.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb.hpp"

namespace qob::gui::cmd {
namespace {

// Polls once the page has loaded, then posts {t: "polls", ms: [...]}.
std::string pollScript(int polls) {
  return "addEventListener('load', async () => {\n"
         "  const ms = [], first = performance.now();\n"
         "  for (let i = 0; i < " +
         std::to_string(polls) +
         "; i++) {\n"
         "    const start = performance.now();\n"
         "    const job = await (await fetch('/api/job')).json();\n"
         "    if (job.state !== 'running') throw new Error('no job record');\n"
         "    ms.push(performance.now() - start);\n"
         "  }\n"
         "  window.webkit.messageHandlers.zorvik.postMessage(JSON.stringify({t: 'polls', ms,\n"
         "      total: performance.now() - first}));\n"
         "});\n";
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

int run(int polls) {
  base::Result<std::unique_ptr<tests::support::Xvfb>> xvfb = tests::support::Xvfb::Start();
  if (!xvfb) {
    std::fprintf(stderr, "page_poll_bench: %s\n", xvfb.error().message().c_str());
    return 1;
  }
  // No desktop settings of the user's: a fresh home for GTK and WebKit.
  tests::support::TempDir dirs;
  ::setenv("DISPLAY", (*xvfb)->display().c_str(), 1);
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
    ::setenv(name, dirs.Path(name).c_str(), 1);
  }
  ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);

  App app;
  app.current =
      std::make_shared<job>(job{.Kind = "install", .State = JobState::Running, .Step = "download"});
  base::Result<std::shared_ptr<assets::Resolver>> res = PageResolver(base::Background());
  if (!res) return 1;
  auto router = std::make_shared<bridge::Router>(*res);
  router->SetDocument("index.html", true);
  if (app.routes(*router)) return 1;

  std::vector<double> ms;
  double total = 0;
  window::Window* win = nullptr;
  base::Result<std::unique_ptr<window::Window>> made = window::Window::New({
      .Title = "poll bench",
      .Width = 640,
      .Height = 480,
      .OnMessage =
          [&](const std::string& text) {
            base::json::Value m = base::json::Value::parse(text, nullptr, false);
            if (!m.is_object() || m.value("t", "") != "polls") return;
            ms = m["ms"].get<std::vector<double>>();
            total = m["total"].get<double>();
            win->Terminate();
          },
      .Resource = SchemeHandler(router),
  });
  if (!made) {
    std::fprintf(stderr, "page_poll_bench: %s\n", made.error().message().c_str());
    return 1;
  }
  win = made->get();
  win->Init(pollScript(polls));
  win->Navigate(std::string(window::kBaseURL) + "/");
  win->Run();
  win->Destroy();
  (void)(*res)->Close();
  if (ms.size() != static_cast<size_t>(polls)) {
    std::fprintf(stderr, "page_poll_bench: %zu of %d polls\n", ms.size(), polls);
    return 1;
  }
  // The page's clock counts whole milliseconds: the mean comes from the
  // time of all polls together.
  std::printf("%d polls of /api/job: median %.0f ms, p90 %.0f ms, max %.0f ms, mean %.3f ms\n",
              polls, percentile(ms, 0.5), percentile(ms, 0.9), percentile(ms, 1.0), total / polls);
  return 0;
}

}  // namespace
}  // namespace qob::gui::cmd

int main(int argc, char** argv) {
  const int polls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  return qob::gui::cmd::run(polls);
}
