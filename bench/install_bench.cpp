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
// for every tenth file) and with read-only modes (0444 and 0555); each store
// file is a hard link to its blob either way. For context, from a cold one
// too (every file read, hashed and cached, since this pull vouches for no
// file), and both once more without the syncs that make the store durable
// before its receipt, to show their cost. Each installed version is
// taken away outside the timed region.
// cp is started by fork and execve and timed from the start to its exit.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "bench/tree.hpp"
#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/hash.hpp"
#include "core/base/path.hpp"
#include "internal/install/install.hpp"
#include "internal/install/services.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/store/durable.hpp"

namespace qob::install {
namespace {

using bench::Discard;
using bench::TreeBundle;

constexpr const char* kRef = "bench.example/bench/tree:1.0.0";

// The bundles of a pkg with ten commands and the rest of its files under
// share/, written once. Beside each, in its root: the data home, cache home
// and bin directory of its installs.
const TreeBundle& Bundle(bool read_only) {
  static const TreeBundle usual({.type = "pkg", .prefix = "share/bench/", .commands = true});
  static const TreeBundle read_only_bundle(
      {.read_only = true, .type = "pkg", .prefix = "share/bench/", .commands = true});
  return read_only ? read_only_bundle : usual;
}
std::string Data(const TreeBundle& b) { return b.root() + "/data"; }
std::string Cache(const TreeBundle& b) { return b.root() + "/cache"; }
std::string Bin(const TreeBundle& b) { return b.root() + "/bin"; }

// Hard-links every file of bundle b into out, which must not exist.
base::Error LinkBundle(const TreeBundle& b, const std::string& out) {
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
void Serve(const TreeBundle& b) {
  if (::setenv("QOB_BIN_HOME", Bin(b).c_str(), 1) != 0) bench::Die(base::Errorf("setenv failed"));
  Services s;
  s.Pull = [&b](const base::Context&, const PullArgs& args) -> base::Result<Pulled> {
    if (base::Error err = LinkBundle(b, args.OutputDir)) return std::unexpected(err);
    return Pulled{.Manifest = b.manifest(), .Digest = base::SHA256Digest(kRef)};
  };
  s.Enforce = [](const base::Context&, const std::string&, const std::string&, const std::string&,
                 const std::string&, const CredentialFunc&,
                 const std::string&) { return base::Error(); };
  SetServices(std::move(s));
}

base::Result<store::Receipt> InstallBundle(const TreeBundle& b) {
  return Install(base::Background(), Data(b), Cache(b), kRef, {});
}

// Takes the installed version away so that the next install is a fresh
// one: Remove takes its links and receipt, and the data home goes with the
// store directory and the profile pointer that Remove leaves behind.
void Uninstall(const TreeBundle& b) {
  base::Result<std::vector<store::Receipt>> removed = install::Remove(Data(b), "bench/tree", "");
  if (!removed) bench::Die(removed.error());
  Discard(Data(b));
}

void InstallPackage(benchmark::State& state, bool read_only, bool warm) {
  const TreeBundle& b = Bundle(read_only);
  Serve(b);
  Discard(Data(b));
  Discard(Cache(b));
  if (warm) {
    if (base::Result<store::Receipt> r = InstallBundle(b); !r) bench::Die(r.error());
    Uninstall(b);
  }
  bench::TimeSteps(
      state,
      [&] {
        base::Result<store::Receipt> r = InstallBundle(b);
        return r ? base::Error() : r.error();
      },
      [&] {
        Uninstall(b);
        if (!warm) Discard(Cache(b));
      });
}

void BM_InstallWarm(benchmark::State& state) { InstallPackage(state, false, true); }
void BM_InstallWarmReadOnly(benchmark::State& state) { InstallPackage(state, true, true); }
void BM_InstallCold(benchmark::State& state) { InstallPackage(state, false, false); }

// The same installs without the syncs that make the store durable before
// the receipt (fdatasync of each new file, fsync of each directory named):
// the difference is what durability costs.
void WithoutFlushes(benchmark::State& state, bool read_only, bool warm) {
  auto none = [](const std::vector<std::string>&) { return base::Error(); };
  store::SetSync({.Contents = none, .Names = none});
  InstallPackage(state, read_only, warm);
  store::SetSync(store::DefaultSync());
}
void BM_InstallWarmNoFlush(benchmark::State& state) { WithoutFlushes(state, false, true); }
void BM_InstallColdNoFlush(benchmark::State& state) { WithoutFlushes(state, false, false); }

// The replaced pull alone: the hard links of the bundle that every install
// above begins with.
void BM_PullLinks(benchmark::State& state) {
  const TreeBundle& b = Bundle(false);
  const std::string dest = b.root() + "/pulled";
  Discard(dest);
  bench::TimeSteps(
      state, [&] { return LinkBundle(b, dest); }, [&] { Discard(dest); });
}

void BM_CpAl(benchmark::State& state) { bench::TimeCp(state, Bundle(false), "-al"); }

BENCHMARK(BM_InstallWarm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InstallWarmReadOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InstallCold)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InstallWarmNoFlush)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InstallColdNoFlush)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PullLinks)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpAl)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qob::install

BENCHMARK_MAIN();
