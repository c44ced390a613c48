// Install of a 1000-file, 100 MiB package by the installation manager, next
// to `cp -al` of its payload (the floor for a tree of hard links) in the
// same run. The pull is replaced by one that hard-links a prepared,
// verified bundle into the pull's directory, and the trust gate by one that
// admits everything, so what is measured is the installation manager's own
// work: materialisation through the blob cache, the receipt, the links (ten
// commands, and one shared-file link for each file under share/) and the
// profile pointer. The replaced pull is timed on its own as well, since it
// is part of every install.
//
// Installs run from a warm blob cache, with the usual modes (0644, and 0755
// for every tenth file: each store file is a copy of its blob) and with
// read-only modes (0444 and 0555: each store file is a hard link to its
// blob), and, for context, from a cold one (every file read, hashed and
// cached). Each installed version is taken away outside the timed region.
// cp is started by fork and execve and timed from the start to its exit.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/base/fs.hpp"
#include "core/base/hash.hpp"
#include "core/base/path.hpp"
#include "internal/install/install.hpp"
#include "internal/install/services.hpp"
#include "internal/manifest/manifest.hpp"

extern char** environ;

namespace qob::install {
namespace {

constexpr int kFiles = 1000;
constexpr int64_t kTotal = int64_t{100} << 20;
constexpr const char* kRef = "bench.example/bench/tree:1.0.0";

[[noreturn]] void Die(const base::Error& err) {
  std::fprintf(stderr, "install_bench: %s\n", err.message().c_str());
  std::exit(1);
}

void Discard(const std::string& path) {
  if (base::Error err = base::fs::RemoveAll(path)) Die(err);
}

// A bundle of a pkg written once under a temporary directory, with the data
// home, cache home and bin directory of its installs beside it; removed at
// exit.
class Bundle {
 public:
  enum class Modes { kUsual, kReadOnly };

  static const Bundle& Get(Modes modes) {
    static const Bundle usual(Modes::kUsual);
    static const Bundle read_only(Modes::kReadOnly);
    return modes == Modes::kUsual ? usual : read_only;
  }
  ~Bundle() {
    if (!root_.empty()) (void)base::fs::RemoveAll(root_);
  }
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;

  const std::string& root() const { return root_; }  // scratch space of this bundle
  const std::string& dir() const { return dir_; }    // the bundle directory
  std::string data() const { return root_ + "/data"; }
  std::string cache() const { return root_ + "/cache"; }
  std::string bin() const { return root_ + "/bin"; }
  const manifest::Manifest& manifest() const { return manifest_; }

 private:
  explicit Bundle(Modes modes) {
    base::Result<std::string> root = base::fs::MkdirTemp("", "install_bench-*");
    if (!root) Die(root.error());
    root_ = *root;
    dir_ = root_ + "/bundle";
    manifest_.SchemaVersion = manifest::SchemaVersion;
    manifest_.Name = "bench/tree";
    manifest_.Version = "1.0.0";
    manifest_.Type = "pkg";
    // Sizes from 4 KiB to about 200 KiB that add up to kTotal: ten commands
    // in bin/, the rest in 20 directories under share/.
    uint64_t x = modes == Modes::kUsual ? 0x9E3779B97F4A7C15u : 0xD1B54A32D192ED03u;
    auto next = [&x] {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      return x;
    };
    int64_t left = kTotal;
    for (int i = 0; i < kFiles; ++i) {
      const int64_t mean = left / (kFiles - i);
      int64_t size = mean;
      if (i == kFiles - 1) {
        size = left;
      } else if (mean > 4096) {
        size = 4096 + static_cast<int64_t>(next() % static_cast<uint64_t>(2 * (mean - 4096)));
      }
      left -= size;
      std::string content(static_cast<size_t>(size), '\0');
      for (size_t j = 0; j < content.size(); j += 8) {
        const uint64_t v = next();
        for (size_t k = 0; k < 8 && j + k < content.size(); ++k) {
          content[j + k] = static_cast<char>(v >> (8 * k));
        }
      }
      const bool exec = i % 10 == 0;
      const uint32_t mode = modes == Modes::kUsual ? (exec ? 0755 : 0644) : (exec ? 0555 : 0444);
      std::string rel = fmt::format("share/bench/d{}/f{}", i / 50, i);
      if (i % 100 == 0) {
        const std::string command = fmt::format("tool{}", i / 100);
        rel = "bin/" + command;
        manifest_.Entrypoints[command] = rel;
      }
      const std::string path = dir_ + "/payload/" + rel;
      if (base::Error err = base::fs::MkdirAll(base::path::Dir(path))) Die(err);
      if (base::Error err = base::fs::WriteFile(path, content, mode)) Die(err);
      manifest_.Files.push_back(
          {.Path = rel, .Digest = base::SHA256Digest(content), .Size = size, .Mode = mode});
    }
    if (base::Error err = manifest_.Write(dir_)) Die(err);
    base::Result<manifest::Manifest> verified = manifest::VerifyBundle(dir_);
    if (!verified) Die(verified.error());
    manifest_ = std::move(*verified);
  }

  std::string root_;
  std::string dir_;
  manifest::Manifest manifest_;
};

// Hard-links every file of bundle b into out, which must not exist.
base::Error LinkBundle(const Bundle& b, const std::string& out) {
  std::vector<std::string> rels{std::string(manifest::kManifestFile)};
  for (const manifest::File& f : b.manifest().Files) rels.push_back("payload/" + f.Path);
  for (const std::string& rel : rels) {
    const std::string from = b.dir() + "/" + rel;
    const std::string to = out + "/" + rel;
    if (base::Error err = base::fs::MkdirAll(base::path::Dir(to))) return err;
    if (::link(from.c_str(), to.c_str()) != 0) {
      return base::fs::MakeLinkError("link", from, to, errno);
    }
  }
  return {};
}

// Makes b what every pull serves and points the store's bin directory at
// b's; the reference text is the default, the trust gate admits everything
// (the real one asks a registry).
void Serve(const Bundle& b) {
  if (::setenv("QOB_BIN_HOME", b.bin().c_str(), 1) != 0) Die(base::Errorf("setenv failed"));
  Services s;
  s.Pull = [&b](const base::Context&, const std::string&, const std::string& out,
                const platform::Platform&, const CredentialFunc&) -> base::Result<Pulled> {
    if (base::Error err = LinkBundle(b, out)) return std::unexpected(err);
    return Pulled{.Manifest = b.manifest(), .Digest = base::SHA256Digest(kRef)};
  };
  s.Enforce = [](const base::Context&, const std::string&, const std::string&, const std::string&,
                 const std::string&, const CredentialFunc&) { return base::Error(); };
  SetServices(std::move(s));
}

base::Result<store::Receipt> InstallBundle(const Bundle& b) {
  return Install(base::Background(), b.data(), b.cache(), kRef, {});
}

// Takes the installed version away so that the next install is a fresh
// one: Remove takes its links and receipt, and the data home goes with the
// store directory and the profile pointer that Remove leaves behind.
void Uninstall(const Bundle& b) {
  base::Result<std::vector<store::Receipt>> removed = install::Remove(b.data(), "bench/tree", "");
  if (!removed) Die(removed.error());
  Discard(b.data());
}

void InstallPackage(benchmark::State& state, Bundle::Modes modes, bool warm) {
  const Bundle& b = Bundle::Get(modes);
  Serve(b);
  Discard(b.data());
  Discard(b.cache());
  if (warm) {
    if (base::Result<store::Receipt> r = InstallBundle(b); !r) Die(r.error());
    Uninstall(b);
  }
  for (auto _ : state) {
    if (base::Result<store::Receipt> r = InstallBundle(b); !r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    state.PauseTiming();
    Uninstall(b);
    if (!warm) Discard(b.cache());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
  state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_InstallWarm(benchmark::State& state) { InstallPackage(state, Bundle::Modes::kUsual, true); }
void BM_InstallWarmReadOnly(benchmark::State& state) {
  InstallPackage(state, Bundle::Modes::kReadOnly, true);
}
void BM_InstallCold(benchmark::State& state) {
  InstallPackage(state, Bundle::Modes::kUsual, false);
}

// The replaced pull alone: the hard links of the bundle that every install
// above begins with.
void BM_PullLinks(benchmark::State& state) {
  const Bundle& b = Bundle::Get(Bundle::Modes::kUsual);
  const std::string dest = b.root() + "/pulled";
  Discard(dest);
  for (auto _ : state) {
    if (base::Error err = LinkBundle(b, dest)) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    state.PauseTiming();
    Discard(dest);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
  state.SetItemsProcessed(state.iterations() * kFiles);
}

// Runs /bin/cp with args and waits for it; an error text when it failed.
std::string RunCp(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string program = "/bin/cp";
  argv.push_back(program.data());
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::execve(program.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return "waitpid failed";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "cp failed";
  return "";
}

void BM_CpAl(benchmark::State& state) {
  const Bundle& b = Bundle::Get(Bundle::Modes::kUsual);
  const std::string dest = b.root() + "/cp";
  Discard(dest);
  for (auto _ : state) {
    if (std::string err = RunCp({"-al", b.dir() + "/payload", dest}); !err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
    state.PauseTiming();
    Discard(dest);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
  state.SetItemsProcessed(state.iterations() * kFiles);
}

BENCHMARK(BM_InstallWarm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InstallWarmReadOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InstallCold)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PullLinks)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpAl)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qob::install

BENCHMARK_MAIN();
