// Reading the payload of an appended installer that carries a 60 MiB qob
// (program-like bytes: half random, half repeated, so Deflate has work in
// both directions). The reader holds each entry once, plus one 256 KiB
// chunk of compressed input.

#include <benchmark/benchmark.h>

#include <string>

#include "core/base/fs.hpp"
#include "gui/installer/payload.hpp"
#include "internal/installerkit/installerkit.hpp"

namespace qob::gui::installer {
namespace {

constexpr size_t kQobSize = size_t{60} << 20;

class Installer {
 public:
  static const Installer& Get() {
    static const Installer file;
    return file;
  }
  const std::string& path() const { return path_; }
  ~Installer() {
    if (!dir_.empty()) (void)base::fs::RemoveAll(dir_);
  }
  Installer(const Installer&) = delete;
  Installer& operator=(const Installer&) = delete;

 private:
  Installer() {
    dir_ = base::fs::MkdirTemp("", "payload_bench-*").value_or("");
    std::string qob(kQobSize, '\0');
    uint32_t x = 7;
    for (size_t i = 0; i < qob.size(); i += 2) {
      x = x * 1103515245 + 12345;
      qob[i] = static_cast<char>(x >> 16);
    }
    installerkit::Payload p{.Qob = qob, .QobName = "qob"};
    p.Recipe = {.Product = "Bench",
                .ID = "dev.bench",
                .Package = "acme/bench",
                .Channel = "latest",
                .Key = "1122334455667788",
                .Start = "bench"};
    path_ = dir_ + "/setup.exe";
    (void)base::fs::WriteFile(path_, installerkit::Appended(std::string(1 << 20, 'P'), *p.Zip()));
  }
  std::string dir_;
  std::string path_;
};

void BM_ReadPayload(benchmark::State& state) {
  const Installer& file = Installer::Get();
  for (auto _ : state) {
    base::Result<Payload> p = ReadPayload(file.path());
    if (!p || p->Qob.size() != kQobSize) state.SkipWithError("payload not read");
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kQobSize));
}
BENCHMARK(BM_ReadPayload)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qob::gui::installer

BENCHMARK_MAIN();
