// Push and pull of a 1000-file, 200 MiB package bundle to a loopback
// registry (docker-registry from tests/support), next to `skopeo copy` of
// the same artifact in the same run: from an OCI image layout holding the
// same blobs to the registry, and from the registry to an OCI layout.
//
// Every push goes to a fresh repository, so all 1002 blobs are uploaded;
// every pull goes to a fresh directory. The qob pull also verifies the
// bundle (every payload file hashed again) and applies the file modes,
// which skopeo does not; skopeo checks each blob's digest while it copies.
// The "again" case pushes to a repository that holds every blob (one
// existence request per blob). The bundle and the layout stay in the page
// cache, so this measures the protocol work and the registry, not the disk.
// At the end the wall-clock ratios qob / skopeo are printed.
//
// Run from a Release build: ociclient_bench --benchmark_min_time=1

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/hash.hpp"
#include "core/base/path.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/ociclient/pull.hpp"
#include "internal/ociclient/push.hpp"
#include "internal/ociclient/referrers.hpp"
#include "tests/support/make_temp_dir.hpp"
#include "tests/support/registry.hpp"

namespace qob::ociclient {
namespace {

constexpr int kFiles = 1000;
constexpr int64_t kTotal = int64_t{200} << 20;
const base::Context kBg = base::Background();

[[noreturn]] void Die(const std::string& what, const base::Error& err) {
  std::fprintf(stderr, "ociclient_bench: %s: %s\n", what.c_str(), err.message().c_str());
  std::exit(1);
}

CredentialFunc Anonymous() {
  return [](const base::Context&, const std::string&) -> base::Result<oci::Credential> {
    return oci::Credential{};
  };
}

// The bundle, the registry it was pushed to once, and an OCI layout holding
// the same blobs; made once, removed at exit.
class World {
 public:
  static World& Get() {
    static World world;
    return world;
  }
  ~World() {
    registry_.reset();
    if (!root_.empty()) (void)base::fs::RemoveAll(root_);
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  const std::string& host() const { return registry_->host(); }
  const std::string& bundle() const { return bundle_; }
  const std::string& layout() const { return layout_; }
  // A new path under the scratch directory.
  std::string Scratch(std::string_view what) { return fmt::format("{}/{}-{}", root_, what, ++n_); }
  // A new repository name.
  std::string Repository(std::string_view what) { return fmt::format("bench/{}-{}", what, ++n_); }
  const std::string& skopeo() const { return skopeo_; }
  const std::string& home() const { return home_; }

 private:
  World() {
    base::Result<std::string> root = qob::tests::support::MakeTempDir("", "ociclient-bench-");
    if (!root) Die("temp dir", root.error());
    root_ = *root;
    home_ = root_ + "/home";
    bundle_ = root_ + "/bundle";
    layout_ = root_ + "/layout";
    base::Result<std::string> skopeo = base::exec::LookPath("skopeo");
    if (!skopeo) Die("skopeo", skopeo.error());
    skopeo_ = *skopeo;
    if (base::Error err = base::fs::MkdirAll(home_)) Die("home", err);
    MakeBundle();
    base::Result<tests::support::Registry> registry = tests::support::Registry::Start();
    if (!registry) Die("registry", registry.error());
    registry_.emplace(std::move(*registry));
    MakeLayout();
  }

  // 1000 files of distinct pseudo-random bytes, 200 MiB in all, in 20
  // directories.
  void MakeBundle() {
    manifest::Manifest m;
    m.SchemaVersion = manifest::SchemaVersion;
    m.Name = "bench/big";
    m.Version = "1.0";
    m.Type = "generic";
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (int i = 0; i < kFiles; ++i) {
      const int64_t size = kTotal / kFiles + (i < kTotal % kFiles ? 1 : 0);
      std::string content(static_cast<std::size_t>(size), '\0');
      for (std::size_t off = 0; off < content.size(); off += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const std::size_t n = std::min<std::size_t>(8, content.size() - off);
        std::memcpy(content.data() + off, &x, n);
      }
      const std::string rel = fmt::format("dir{:02}/file{:04}.bin", i % 20, i);
      const std::string path = bundle_ + "/payload/" + rel;
      if (base::Error err = base::fs::MkdirAll(base::path::Dir(path))) Die("mkdir", err);
      if (base::Error err = base::fs::WriteFile(path, content, 0644)) Die("write", err);
      m.Files.push_back({.Path = rel,
                         .Digest = base::SHA256Digest(content),
                         .Size = size,
                         .Mode = i % 10 == 0 ? 0755u : 0644u});
    }
    if (base::Error err = m.Write(bundle_)) Die("manifest", err);
  }

  // Pushes the bundle once, then lays out its manifest and blobs (linked
  // from the bundle) as an OCI image layout named "bench".
  void MakeLayout() {
    const std::string ref = host() + "/bench/source:1";
    if (auto pushed = Push(kBg, ref, bundle_, Anonymous()); !pushed) Die("push", pushed.error());
    base::Result<Resolved> r = Resolve(kBg, ref, Anonymous());
    if (!r) Die("resolve", r.error());
    base::Result<std::string> bytes = FetchVerified(kBg, r->Repository, r->Descriptor);
    if (!bytes) Die("fetch", bytes.error());
    base::Result<oci::Manifest> m = oci::DecodeManifest(*bytes);
    if (!m) Die("decode", m.error());

    const std::string blobs = layout_ + "/blobs/sha256";
    if (base::Error err = base::fs::MkdirAll(blobs)) Die("layout", err);
    auto blob_path = [&](const std::string& digest) { return blobs + "/" + digest.substr(7); };
    auto put = [&](const std::string& digest, const std::string& content) {
      if (base::Error err = base::fs::WriteFile(blob_path(digest), content, 0644)) {
        Die("layout", err);
      }
    };
    put(r->Descriptor.digest, *bytes);
    put(m->config.digest, "{}");
    for (const oci::Descriptor& layer : m->layers) {
      const std::string source =
          bundle_ + "/" + layer.annotations.at("org.opencontainers.image.title");
      if (::link(source.c_str(), blob_path(layer.digest).c_str()) != 0 && errno != EEXIST) {
        Die("link", base::fs::MakePathError("link", source, errno));
      }
    }
    if (base::Error err =
            base::fs::WriteFile(layout_ + "/oci-layout", R"({"imageLayoutVersion":"1.0.0"})")) {
      Die("layout", err);
    }
    const std::string index = fmt::format(
        R"({{"schemaVersion":2,"manifests":[{{"mediaType":"{}","digest":"{}","size":{},)"
        R"("annotations":{{"org.opencontainers.image.ref.name":"bench"}}}}]}})",
        oci::kMediaTypeImageManifest, r->Descriptor.digest, r->Descriptor.size);
    if (base::Error err = base::fs::WriteFile(layout_ + "/index.json", index)) Die("layout", err);

    // The registry's copy for the pulls of skopeo.
    Skopeo({"copy", "--insecure-policy", "--quiet", "--preserve-digests", "--dest-tls-verify=false",
            "oci:" + layout_ + ":bench", "docker://" + host() + "/bench/skopeo-source:1"});
  }

 public:
  void Skopeo(std::vector<std::string> args) const {
    std::string err;
    base::exec::Command cmd{.path = skopeo_, .args = std::move(args)};
    cmd.env = {"PATH=/usr/bin:/bin", "HOME=" + home_};
    cmd.stderr_to = base::exec::Output::Capture(&err);
    if (base::Error run = base::exec::Run(kBg, cmd)) Die("skopeo: " + err, run);
  }

 private:
  std::string root_;    // scratch space, removed at exit
  std::string home_;    // HOME of skopeo
  std::string bundle_;  // the bundle directory
  std::string layout_;  // the OCI layout with the same blobs
  std::string skopeo_;  // path of skopeo
  std::optional<tests::support::Registry> registry_;
  int n_ = 0;
};

// Seconds per iteration of each benchmark, for the ratios.
std::map<std::string, double>& Seconds() {
  static std::map<std::string, double> s;
  return s;
}

template <class F>
void Timed(benchmark::State& state, const std::string& name, F&& run) {
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    run();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  Seconds()[name] = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * kTotal);
}

void BM_QobPush(benchmark::State& state) {
  World& w = World::Get();
  Timed(state, "qob push", [&] {
    const std::string ref = w.host() + "/" + w.Repository("qob") + ":1";
    if (auto pushed = Push(kBg, ref, w.bundle(), Anonymous()); !pushed) Die("push", pushed.error());
  });
}

void BM_QobPushAgain(benchmark::State& state) {
  World& w = World::Get();
  Timed(state, "qob push again", [&] {
    const std::string ref = w.host() + "/bench/source:1";
    if (auto pushed = Push(kBg, ref, w.bundle(), Anonymous()); !pushed) Die("push", pushed.error());
  });
}

void BM_SkopeoPush(benchmark::State& state) {
  World& w = World::Get();
  Timed(state, "skopeo push", [&] {
    w.Skopeo({"copy", "--insecure-policy", "--quiet", "--preserve-digests",
              "--dest-tls-verify=false", "oci:" + w.layout() + ":bench",
              "docker://" + w.host() + "/" + w.Repository("skopeo") + ":1"});
  });
}

void BM_QobPull(benchmark::State& state) {
  World& w = World::Get();
  Timed(state, "qob pull", [&] {
    const std::string out = w.Scratch("pull");
    auto pulled = Pull(kBg, w.host() + "/bench/source:1", out, {}, Anonymous());
    if (!pulled) Die("pull", pulled.error());
    (void)base::fs::RemoveAll(out);
  });
}

void BM_SkopeoPull(benchmark::State& state) {
  World& w = World::Get();
  Timed(state, "skopeo pull", [&] {
    const std::string out = w.Scratch("skopeo-pull");
    w.Skopeo({"copy", "--insecure-policy", "--quiet", "--preserve-digests",
              "--src-tls-verify=false", "--dest-oci-accept-uncompressed-layers",
              "docker://" + w.host() + "/bench/skopeo-source:1", "oci:" + out + ":bench"});
    (void)base::fs::RemoveAll(out);
  });
}

BENCHMARK(BM_QobPush)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SkopeoPush)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QobPushAgain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QobPull)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SkopeoPull)->Unit(benchmark::kMillisecond)->UseRealTime();

void PrintRatios() {
  const std::map<std::string, double>& s = Seconds();
  auto ratio = [&](const std::string& a, const std::string& b) {
    if (!s.contains(a) || !s.contains(b) || s.at(b) <= 0) return;
    std::printf("%-16s %8.3f s   %-12s %8.3f s   ratio %.2f\n", a.c_str(), s.at(a), b.c_str(),
                s.at(b), s.at(a) / s.at(b));
  };
  ratio("qob push", "skopeo push");
  ratio("qob pull", "skopeo pull");
}

}  // namespace
}  // namespace qob::ociclient

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  qob::ociclient::PrintRatios();
  return 0;
}
