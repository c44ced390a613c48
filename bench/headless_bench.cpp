// A headless install by a packed installer next to `qob install` of the same
// package from the same warm blob cache.
//
// A signed product (a program and 32 files of 1 MiB) is pushed to
// docker-registry on loopback and packed by `qob installer build` into an
// installer that carries this build's qob. Each headless run starts from a
// fresh end-user home whose product root keeps only the blob cache of the
// first run; it copies qob into the root, grants the publisher key, lets
// qob install, applies the install operations and records installer.json.
// Each `qob install --trust` run uses the same qob and the same cache with
// fresh data and bin homes, the trust rule granted beforehand (untimed).
// The program prints the median, least and greatest time of each and
// whether the headless install stays within 10 % plus 200 ms of the other.
// Then it times `--check` of the installed product (which reads the
// payload's recipe and asks qob about the channel) next to `qob version`,
// and says whether the check stays under twice that.
//
// Usage: headless_bench [runs]   (default 5)
//   QOB=<path>        the qob (default: build-release/cmd/qob/qob)
//   INSTALLER=<path>  qob-installer (default: build-release/gui/cmd/qob-installer/qob-installer)

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/trust/keyid.hpp"
#include "core/trust/minisign.hpp"
#include "tests/support/bundle.hpp"
#include "tests/support/registry.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPackage = "zorvik/acme/tool";

std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// Runs path with args in dir with env; false (and the output on stderr)
// when it fails.
bool run(const std::string& path, const std::vector<std::string>& args,
         const std::vector<std::string>& env, const std::string& dir = "") {
  std::string out;
  base::exec::Command cmd{.path = path, .args = args, .env = env, .dir = dir};
  if (base::Error err = base::exec::CombinedOutput(base::Background(), cmd, &out)) {
    std::fprintf(stderr, "headless_bench: %s: %s\n%s", path.c_str(), err.message().c_str(),
                 out.c_str());
    return false;
  }
  return true;
}

// Seconds that one run of fn takes; negative when it fails.
template <typename Fn>
double timed(Fn fn) {
  const Clock::time_point start = Clock::now();
  if (!fn()) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The processor seconds (user and system) that the children waited for so
// far have used: a figure that a busy machine changes less than the time.
double childCPU() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Figures {
  double median = 0, least = 0, greatest = 0;
};
Figures figuresOf(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return {t[t.size() / 2], t.front(), t.back()};
}

class Bench {
 public:
  Bench(std::string qob, std::string installer)
      : qob_(fs::absolute(qob)), installer_(fs::absolute(installer)) {}

  // Publishes the product and builds its installer.
  bool Prepare() {
    base::Result<tests::support::Registry> r = tests::support::Registry::Start();
    if (!r) {
      std::fprintf(stderr, "headless_bench: %s\n", r.error().message().c_str());
      return false;
    }
    registry_.emplace(std::move(*r));
    tmp_.Put("pub/data/sources.json", "[]\n");
    manifest::Manifest m = tests::support::TestManifest(std::string(kPackage), "1.0.0");
    m.Entrypoints["tool"] = "bin/tool";
    m.Operations = {
        {.Op = "desktop-app", .Params = {{"name", "Acme Tool"}, {"entrypoint", "tool"}}}};
    std::vector<tests::support::BundleFile> files = {{"bin/tool", "#!/bin/sh\n", 0755}};
    uint32_t x = 11;
    for (int i = 0; i < 32; ++i) {
      std::string data(size_t{1} << 20, '\0');
      for (char& c : data) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
      files.push_back({"share/acme/part" + std::to_string(i), std::move(data)});
    }
    tests::support::WriteBundle(tmp_.Path("bundle"), m, files);
    const std::string ref = registry_->host() + "/" + std::string(kPackage) + ":1.0.0";
    if (!run(qob_, {"push", "--tag", "latest", ref, tmp_.Path("bundle")}, publisherEnv())) {
      return false;
    }
    // The publisher key: the auto-sign key that the push made.
    for (const fs::directory_entry& e :
         fs::directory_iterator(tmp_.Path("pub/data/signing-keys"))) {
      if (e.path().extension() == ".pub") key_file_ = e.path();
    }
    base::Result<core::trust::PublicKey> key = core::trust::minisign::ReadPublicKeyFile(key_file_);
    if (!key) return false;
    tmp_.Put("work/publisher.pub", base::fs::ReadFile(key_file_).value_or(""));
    tmp_.Put("work/LICENSE.txt", "Use it well.\n");
    tmp_.Put("work/Duzerazuvi",
             "name: zorvik/acme/tool\nversion: 1.0.0\ntype: generic\nfiles:\n"
             "  - {source: LICENSE.txt, target: share/LICENSE.txt}\ninstaller:\n"
             "  product: Acme Tool\n  id: dev.acme.tool\n  package: zorvik/acme/tool\n"
             "  key: " +
                 core::trust::ID(*key).str() + "\n  start: tool\n  public_key: publisher.pub\n");
    if (!run(qob_,
             {"installer", "build", "--qob", qob_, "--installer", installer_, "--platform",
              "windows/amd64", "--version", "1.0.0", "--output", "dist"},
             publisherEnv(), tmp_.Path("work"))) {
      return false;
    }
    exe_ = tmp_.Path("work/dist/Acme-Tool-Setup-1.0.0-windows-amd64.exe");
    return true;
  }

  // One headless install into a fresh home that keeps the root's cache.
  double Headless() {
    const std::string home = tmp_.Path("user");
    const std::string root = home + "/Library/Application Support/Acme Tool";
    const std::string kept = tmp_.Path("kept-cache");
    std::error_code ec;
    if (fs::exists(root + "/qob/cache")) fs::rename(root + "/qob/cache", kept, ec);
    fs::remove_all(home, ec);
    fs::create_directories(root + "/qob", ec);
    if (fs::exists(kept)) fs::rename(kept, root + "/qob/cache", ec);
    tmp_.Put("user/Library/Application Support/Acme Tool/qob/data/sources.json", sources());
    cache_ = root + "/qob/cache";
    return timed([&] {
      return run(exe_, {"--headless"},
                 {"PATH=" + envOr("PATH", "/usr/bin:/bin"), "HOME=" + home,
                  "XDG_DATA_HOME=" + home + "/.local/share"});
    });
  }

  // One `--check` of the product that the last headless run installed.
  double Check() {
    const std::string home = tmp_.Path("user");
    return timed([&] {
      return run(exe_, {"--check"},
                 {"PATH=" + envOr("PATH", "/usr/bin:/bin"), "HOME=" + home,
                  "XDG_DATA_HOME=" + home + "/.local/share"});
    });
  }

  // One run of the child that `--check` starts, `qob outdated --json`, by
  // the root's qob in the environment the installer gives it.
  double Outdated() {
    const std::string root = tmp_.Path("user") + "/Library/Application Support/Acme Tool";
    return timed([&] {
      return run(root + "/installer/qob", {"outdated", "--json", std::string(kPackage)},
                 {"PATH=" + envOr("PATH", "/usr/bin:/bin"), "HOME=" + tmp_.Path("user"),
                  "QOB_DATA_HOME=" + root + "/qob/data", "QOB_BIN_HOME=" + root + "/bin",
                  "QOB_CACHE_HOME=" + root + "/qob/cache", "DOCKER_CONFIG=" + root + "/qob/docker",
                  "XDG_CONFIG_HOME=" + root + "/qob/config"});
    });
  }

  // One `qob version`.
  double Version() {
    return timed([&] { return run(qob_, {"version"}, publisherEnv()); });
  }

  // One `qob install` into fresh homes over the headless runs' cache.
  double Install() {
    const std::string home = tmp_.Path("plain");
    std::error_code ec;
    fs::remove_all(home, ec);
    tmp_.Put("plain/data/sources.json", sources());
    const std::vector<std::string> env = {"PATH=" + envOr("PATH", "/usr/bin:/bin"),
                                          "HOME=" + home,
                                          "QOB_DATA_HOME=" + home + "/data",
                                          "QOB_BIN_HOME=" + home + "/bin",
                                          "QOB_CONFIG_HOME=" + home + "/config",
                                          "QOB_STATE_HOME=" + home + "/state",
                                          "QOB_CACHE_HOME=" + cache_,
                                          "XDG_DATA_HOME=" + home + "/.local/share"};
    if (!run(qob_,
             {"trust", "policy", "allow", "--namespace", std::string(kPackage), "--capability",
              "desktop-app", key_file_},
             env)) {
      return -1;
    }
    return timed([&] {
      return run(qob_, {"install", "--trust", std::string(kPackage) + ":latest"}, env);
    });
  }

 private:
  std::vector<std::string> publisherEnv() const {
    return {"PATH=" + envOr("PATH", "/usr/bin:/bin"),
            "HOME=" + tmp_.Path("pub/home"),
            "QOB_DATA_HOME=" + tmp_.Path("pub/data"),
            "QOB_CONFIG_HOME=" + tmp_.Path("pub/config"),
            "QOB_CACHE_HOME=" + tmp_.Path("pub/cache"),
            "QOB_STATE_HOME=" + tmp_.Path("pub/state"),
            "QOB_BIN_HOME=" + tmp_.Path("pub/bin"),
            "ZORVIK_CONFIG_HOME=" + tmp_.Path("pub/zorvik")};
  }
  std::string sources() const {
    return "[{\"name\":\"bench\",\"registry\":\"" + registry_->host() + "\",\"default\":true}]\n";
  }

  std::string qob_, installer_;
  tests::support::TempDir tmp_;
  std::optional<tests::support::Registry> registry_;
  std::string key_file_, exe_, cache_;
};

int main(int runs) {
  Bench b(envOr("QOB", "build-release/cmd/qob/qob"),
          envOr("INSTALLER", "build-release/gui/cmd/qob-installer/qob-installer"));
  if (!b.Prepare()) return 1;
  // One of each untimed: the first headless run fills the cache.
  if (b.Headless() < 0 || b.Install() < 0) return 1;
  std::vector<double> headless, install;
  for (int i = 0; i < runs; ++i) {
    headless.push_back(b.Headless());
    install.push_back(b.Install());
    if (headless.back() < 0 || install.back() < 0) return 1;
  }
  const Figures h = figuresOf(headless), q = figuresOf(install);
  std::printf("headless install  median %.3f s (%.3f .. %.3f)\n", h.median, h.least, h.greatest);
  std::printf("qob install       median %.3f s (%.3f .. %.3f)\n", q.median, q.least, q.greatest);
  const double bound = 1.1 * q.median + 0.2;
  std::printf("extra %.3f s; bound 10 %% + 200 ms = %.3f s: %s\n", h.median - q.median, bound,
              h.median <= bound ? "within" : "OVER");

  std::vector<double> check, outdated, version;
  double check_cpu = 0, version_cpu = 0;
  for (int i = 0; i < runs; ++i) {
    double cpu = childCPU();
    check.push_back(b.Check());
    check_cpu += childCPU() - cpu;
    outdated.push_back(b.Outdated());
    cpu = childCPU();
    version.push_back(b.Version());
    version_cpu += childCPU() - cpu;
    if (check.back() < 0 || outdated.back() < 0 || version.back() < 0) return 1;
  }
  const Figures c = figuresOf(check), o = figuresOf(outdated), v = figuresOf(version);
  std::printf("--check           median %.3f s (%.3f .. %.3f)\n", c.median, c.least, c.greatest);
  std::printf("  its qob child   median %.3f s (%.3f .. %.3f)\n", o.median, o.least, o.greatest);
  std::printf("qob version       median %.3f s (%.3f .. %.3f)\n", v.median, v.least, v.greatest);
  std::printf("--check / qob version = %.2f; bound 2: %s\n", c.median / v.median,
              c.median <= 2 * v.median ? "within" : "OVER");
  std::printf("processor time a run: --check %.3f s, qob version %.3f s: %.2f\n", check_cpu / runs,
              version_cpu / runs, check_cpu / version_cpu);
  return 0;
}

}  // namespace
}  // namespace qob::bench

int main(int argc, char** argv) {
  return qob::bench::main(argc > 1 ? std::max(1, std::atoi(argv[1])) : 5);
}
