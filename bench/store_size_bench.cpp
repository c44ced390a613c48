// One package's work against the size of the store: the install of one
// more small package, and the removal of it, each with the setup hint the
// command prints after it, in a data home that holds 1 or 3,000 installed
// packages; and plan apply of N packages into an empty store, whose cost
// per package should not grow with N.
//
// Each package is a pkg with one command and two shared files. The pull is
// replaced by one that writes the package's bundle into the pull's
// directory, the trust gate by one that admits everything, and for plan
// apply the registry by one that describes every tag after a fixed 5 ms, a
// loopback registry's round trip, so that what is measured is qob's own
// work over the store. The stores are filled once, without the syncs that
// make each install durable; the timed installs sync as qob does, and once
// more without the syncs (NoFlush), whose times a busy disk does not sway.
//
// Run from a Release build: build-release/bench/store_size_bench.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/tree.hpp"
#include "core/base/fs.hpp"
#include "core/base/hash.hpp"
#include "core/base/io.hpp"
#include "internal/install/install.hpp"
#include "internal/install/services.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/pkgops/ops.hpp"
#include "internal/store/durable.hpp"
#include "tests/support/bundle.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob {
namespace {

constexpr const char* kRegistry = "bench.example";
constexpr std::chrono::milliseconds kDescribeLatency{5};

std::string Name(int i) { return fmt::format("size/p{:04d}", i); }
std::string Ref(const std::string& name) { return fmt::format("{}/{}:1.0.0", kRegistry, name); }
std::string Digest(const std::string& ref) { return base::SHA256Digest("ref " + ref); }

// The repository of a reference made by Ref: everything before its tag.
std::string Repository(const std::string& ref) { return ref.substr(0, ref.rfind(':')); }

// Every pull writes the package its reference names; the trust gate
// admits everything.
void Serve(const std::string& bin) {
  if (::setenv("QOB_BIN_HOME", bin.c_str(), 1) != 0) bench::Die(base::Errorf("setenv failed"));
  install::Services s;
  s.Pull = [](const base::Context&,
              const install::PullArgs& args) -> base::Result<install::Pulled> {
    const std::string name = Repository(args.Ref).substr(std::string(kRegistry).size() + 1);
    manifest::Manifest m = tests::support::TestManifest(name, "1.0.0");
    m.Type = "pkg";
    const std::string command = name.substr(name.rfind('/') + 1);
    m.Entrypoints = {{command, "bin/tool"}};
    tests::support::WriteBundle(args.OutputDir, m,
                                {{"bin/tool", "#!/bin/sh\necho " + name + "\n", 0755},
                                 {"share/" + name + "/a", "a\n"},
                                 {"share/" + name + "/b", "b\n"}});
    base::Result<manifest::Manifest> verified = manifest::VerifyBundle(args.OutputDir);
    if (!verified) return std::unexpected(verified.error());
    return install::Pulled{.Manifest = *verified, .Digest = Digest(args.Ref)};
  };
  s.Enforce = [](const base::Context&, const std::string&, const std::string&, const std::string&,
                 const std::string&, const install::CredentialFunc&,
                 const std::string&) { return base::Error(); };
  install::SetServices(std::move(s));
}

// A registry that knows every package Ref names, after a round trip.
class SlowRegistry : public pkgops::Registry {
 public:
  base::Result<pkgops::TagDetails> Describe(const base::Context&, const std::string& repository,
                                            const std::string& tag) const override {
    std::this_thread::sleep_for(kDescribeLatency);
    const std::string name = repository.substr(std::string(kRegistry).size() + 1);
    return pkgops::TagDetails{.Digest = Digest(repository + ":" + tag),
                              .MediaType = "manifest",
                              .Name = name,
                              .Version = "1.0.0"};
  }
  base::Result<std::vector<std::string>> ListTags(const base::Context&,
                                                  const std::string&) const override {
    return std::vector<std::string>{"1.0.0"};
  }
};

// A scratch directory with a data home, cache home and bin directory.
struct Homes {
  tests::support::TempDir dir;
  std::string data = dir.Path("data");
  std::string cache = dir.Path("cache");
  std::string bin = dir.Path("bin");
  pkgops::Ops Ops() const {
    pkgops::Ops ops{.Home = data, .CacheHome = cache};
    ops.Registry = std::make_shared<SlowRegistry>();
    return ops;
  }
};

base::Error InstallName(const Homes& h, const std::string& name) {
  base::Result<store::Receipt> r =
      install::Install(base::Background(), h.data, h.cache, Ref(name), {});
  return r ? base::Error() : r.error();
}

// Homes holding `installed` packages, filled once for each size.
const Homes& Store(int installed) {
  static std::map<int, std::unique_ptr<Homes>> stores;
  std::unique_ptr<Homes>& h = stores[installed];
  if (h) return *h;
  h = std::make_unique<Homes>();
  Serve(h->bin);
  const store::Sync timed = store::CurrentSync();
  auto none = [](const std::vector<std::string>&) { return base::Error(); };
  store::SetSync({.Contents = none, .Names = none});
  for (int i = 0; i < installed; ++i) {
    if (base::Error err = InstallName(*h, Name(i))) bench::Die(err);
  }
  store::SetSync(timed);
  return *h;
}

constexpr const char* kExtra = "size/extra";

// What qob install does with one package: the install, then the setup
// hint of that package.
base::Error InstallOne(const Homes& h) {
  if (base::Error err = InstallName(h, kExtra)) return err;
  benchmark::DoNotOptimize(h.Ops().SetupHint(base::Background(), kExtra));
  return {};
}

// What qob remove does with it.
base::Error RemoveOne(const Homes& h) {
  base::Result<std::vector<store::Receipt>> removed = install::Remove(h.data, kExtra, "");
  if (!removed) return removed.error();
  benchmark::DoNotOptimize(h.Ops().SetupHint(base::Background(), kExtra));
  return {};
}

void BM_InstallOne(benchmark::State& state) {
  const Homes& h = Store(static_cast<int>(state.range(0)));
  Serve(h.bin);
  for (auto _ : state) {
    if (base::Error err = InstallOne(h)) bench::Die(err);
    state.PauseTiming();
    if (base::Error err = RemoveOne(h)) bench::Die(err);
    state.ResumeTiming();
  }
}

void BM_RemoveOne(benchmark::State& state) {
  const Homes& h = Store(static_cast<int>(state.range(0)));
  Serve(h.bin);
  for (auto _ : state) {
    state.PauseTiming();
    if (base::Error err = InstallOne(h)) bench::Die(err);
    state.ResumeTiming();
    if (base::Error err = RemoveOne(h)) bench::Die(err);
  }
}

// plan apply of a plan file listing range(0) packages, into an empty store
// each time; the time per package is reported as well.
void BM_PlanApply(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto h = std::make_unique<Homes>();
    Serve(h->bin);
    std::string yaml = fmt::format("schema_version: 1\nregistry: {}\ninstall:\n", kRegistry);
    for (int i = 0; i < n; ++i) yaml += "  - ref: " + Name(i) + ":1.0.0\n";
    const std::string file = h->dir.Put("plan.yaml", yaml);
    const pkgops::Ops ops = h->Ops();
    state.ResumeTiming();

    base::Result<pkgops::Plan> plan = ops.PlanApply(base::Background(), file, false);
    if (!plan) bench::Die(plan.error());
    base::StringWriter out;
    if (base::Error err = ops.Execute(base::Background(), *plan, out).error) bench::Die(err);

    state.PauseTiming();
    h.reset();
    state.ResumeTiming();
  }
  state.counters["per_package"] = benchmark::Counter(
      n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The same without the syncs that make each install durable.
template <void (*Bench)(benchmark::State&)>
void NoFlush(benchmark::State& state) {
  auto none = [](const std::vector<std::string>&) { return base::Error(); };
  store::SetSync({.Contents = none, .Names = none});
  Bench(state);
  store::SetSync(store::DefaultSync());
}

BENCHMARK(BM_InstallOne)->Arg(1)->Arg(3000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RemoveOne)->Arg(1)->Arg(3000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlanApply)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(NoFlush<BM_InstallOne>)
    ->Name("BM_InstallOneNoFlush")
    ->Arg(1)
    ->Arg(3000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(NoFlush<BM_RemoveOne>)
    ->Name("BM_RemoveOneNoFlush")
    ->Arg(1)
    ->Arg(3000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(NoFlush<BM_PlanApply>)
    ->Name("BM_PlanApplyNoFlush")
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace qob

BENCHMARK_MAIN();
