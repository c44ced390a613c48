// Reading the payload of an appended installer that carries a 60 MiB qob
// (program-like bytes: half random, half repeated, so Deflate has work in
// both directions).
//
// The installer is written to a file by a child process first, so neither
// the time nor the memory of building it count. BM_ReadPayload times the
// reader in this process, the qob program included (as an install reads
// it); BM_StartPayload times what every start reads (the recipe only); BM_PeakMemory starts this
// program again as "payload_bench --read <file>", which reads the payload once and prints the peak
// resident size of its own process image, and reports that peak next to the payload's size.
// "--read" also serves to profile the reader alone (perf record payload_bench --read <file>).

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/base/context.hpp"
#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "gui/installer/payload.hpp"
#include "internal/installerkit/installerkit.hpp"
#include "tests/support/make_temp_dir.hpp"

namespace qob::gui::installer {
namespace {

constexpr size_t kQobSize = size_t{60} << 20;

// Writes the installer to path; false on a failure.
bool writeInstaller(const std::string& path) {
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
  base::Result<std::string> zip = p.Zip();
  return zip && !base::fs::WriteFile(path, installerkit::Appended(std::string(1 << 20, 'P'), *zip));
}

// The peak resident size of this process image in KiB (VmHWM), 0 when
// unknown. A new image starts its own count, whatever its parent held.
long peakKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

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
    dir_ = qob::tests::support::MakeTempDir("", "payload_bench-").value_or("");
    path_ = dir_ + "/setup.exe";
    // Built in a child, so that this process never holds the build's memory.
    pid_t pid = fork();
    if (pid == 0) _exit(writeInstaller(path_) ? 0 : 1);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || status != 0) path_.clear();
  }
  std::string dir_;
  std::string path_;
};

void BM_ReadPayload(benchmark::State& state) {
  const Installer& file = Installer::Get();
  for (auto _ : state) {
    base::Result<Payload> p = ReadPayload(file.path());
    base::Result<std::string> qob = p ? p->Qob() : std::unexpected(p.error());
    if (!qob || qob->size() != kQobSize) state.SkipWithError("payload not read");
    benchmark::DoNotOptimize(qob);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kQobSize));
}
BENCHMARK(BM_ReadPayload)->Unit(benchmark::kMillisecond);

void BM_StartPayload(benchmark::State& state) {
  const Installer& file = Installer::Get();
  for (auto _ : state) {
    base::Result<Payload> p = ReadPayload(file.path(), Parts::RecipeOnly);
    if (!p) state.SkipWithError("payload not read");
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_StartPayload)->Unit(benchmark::kMillisecond);

void BM_PeakMemory(benchmark::State& state) {
  const Installer& file = Installer::Get();
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const uintmax_t payload = std::filesystem::file_size(file.path(), ec);
  if (ec) {
    state.SkipWithError("no program or installer");
    return;
  }
  long peak = 0;
  for (auto _ : state) {
    base::Result<std::string> out = base::exec::CaptureOutput(
        base::Background(), {.path = self, .args = {"--read", file.path()}});
    if (!out) {
      state.SkipWithError("reading child failed");
      return;
    }
    peak = std::stol(*out);
  }
  const double kib = static_cast<double>(payload) / 1024;
  state.counters["payload_MiB"] = kib / 1024;
  state.counters["peak_MiB"] = static_cast<double>(peak) / 1024;
  state.counters["peak_per_payload"] = static_cast<double>(peak) / kib;
}
BENCHMARK(BM_PeakMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

// The "--read <file>" mode: reads the payload once, prints the peak in KiB.
int readOnce(const char* path) {
  base::Result<Payload> p = ReadPayload(path);
  base::Result<std::string> qob = p ? p->Qob() : std::unexpected(p.error());
  if (!qob) {
    std::fprintf(stderr, "payload_bench: %s\n", fmt::format("{}", qob.error()).c_str());
    return 1;
  }
  std::printf("%ld\n", peakKiB());
  return 0;
}

}  // namespace
}  // namespace qob::gui::installer

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--read") == 0) {
    return qob::gui::installer::readOnce(argv[2]);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
