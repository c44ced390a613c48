// Whole processes of the installation manager (qob_install_driver) against a
// real registry, with signed packages and the real trust gate: killed with SIGKILL at random
// moments while they install, remove, deploy and collect garbage, they leave a consistent store
// behind and the next operation succeeds; eight of them installing at once under the store lock all
// succeed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/path.hpp"
#include "internal/install/deploy.hpp"
#include "internal/install/install.hpp"
#include "internal/install/test_env.hpp"
#include "internal/ociclient/push.hpp"
#include "internal/store/lock.hpp"
#include "internal/trust/signing.hpp"
#include "tests/support/files.hpp"
#include "tests/support/registry.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::install {
namespace {

using fixture::BundleFile;
using fixture::Package;
using tests::support::Registry;

base::Result<oci::Credential> Anonymous(const base::Context&, const std::string&) {
  return oci::Credential{};
}

// A package of n files (a command "name-cmd", files under share/ that are
// linked into the data home, and plain files), with contents that differ
// between versions.
Package Many(const std::string& name, const std::string& version, int n) {
  Package p{.name = name, .version = version};
  p.files.push_back(fixture::ToolScript(name, version));
  for (int i = 0; i < n; ++i) {
    const std::string dir = i % 2 == 0 ? "share/" + name + "/" : "data-files/";
    p.files.push_back({dir + "file-" + std::to_string(i),
                       std::string(2048 + i, static_cast<char>('a' + i % 26)) + version});
  }
  p.entrypoints = {{base::path::Base(name) + "-cmd", "bin/tool"}};
  return p;
}

// A deployable site whose second version drops half the pages and adds
// others.
Package Site(const std::string& version) {
  Package p{.name = "crash/site", .version = version, .type = "generic"};
  const int first = version == "1.0" ? 0 : 5;
  for (int i = first; i < first + 10; ++i) {
    p.files.push_back(
        {"pages/page-" + std::to_string(i) + ".html", std::string(1500 + i, 'p') + version});
  }
  return p;
}

using Clock = std::chrono::steady_clock;

std::chrono::microseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
}

struct Outcome {
  bool killed = false;  // ended by the SIGKILL of the test
  base::Error err;      // how it ended otherwise
  std::string output;
  // From the marker line to the end; zero when the marker never came.
  std::chrono::microseconds work{0};
};

// True when text holds line as a whole line.
bool HasLine(std::string_view text, std::string_view line) {
  for (size_t at = text.find(line); at != std::string_view::npos; at = text.find(line, at + 1)) {
    const bool starts = at == 0 || text[at - 1] == '\n';
    const size_t end = at + line.size();
    if (starts && end < text.size() && text[end] == '\n') return true;
  }
  return false;
}

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<Registry> registry = Registry::Start();
    ASSERT_TRUE(registry) << registry.error().message();
    registry_.emplace(std::move(*registry));
    for (const std::string& d : {home, cache, bin, tmp, target}) {
      ASSERT_FALSE(base::fs::MkdirAll(d, 0700));
    }
  }

  // Pushes p to the registry, signs it and returns its reference.
  std::string Publish(const Package& p) {
    const std::string bundle = dir.Path("bundles/" + p.name + "@" + p.version);
    base::Result<manifest::Manifest> m = fixture::WriteBundle(bundle, p);
    EXPECT_TRUE(m) << m.error().message();
    const std::string ref = registry_->host() + "/" + p.name + ":" + p.version;
    base::Result<manifest::Manifest> pushed =
        ociclient::Push(base::Background(), ref, bundle, Anonymous);
    EXPECT_TRUE(pushed) << pushed.error().message();
    base::Result<core::trust::Signature> sig =
        trust::Sign(base::Background(), ref, "", publisher_, Anonymous);
    EXPECT_TRUE(sig) << sig.error().message();
    return ref;
  }

  // The driver running args in this test's store.
  base::exec::Command DriverCommand(const std::vector<std::string>& args) const {
    base::exec::Command cmd{.path = QOB_INSTALL_DRIVER, .args = {home, cache}};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.env = base::exec::FromParent({"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS"});
    cmd.env.push_back("QOB_BIN_HOME=" + bin);
    cmd.env.push_back("TMPDIR=" + tmp);
    cmd.env.push_back("HOME=" + dir.path());
    return cmd;
  }

  // Runs the driver with args and times its work from the line marker it
  // prints ("locked", "pulled"). With kill_after, the driver is killed with
  // SIGKILL that long after the marker, unless it has ended by then.
  Outcome Drive(const std::vector<std::string>& args, std::string_view marker,
                std::optional<std::chrono::microseconds> kill_after = std::nullopt) {
    base::exec::Command cmd = DriverCommand(args);
    Outcome out;
    std::mutex mu;  // guards out.output, marked and ended
    std::condition_variable changed;
    std::optional<Clock::time_point> marked;
    bool ended = false;
    cmd.stdout_to = base::exec::Output::Call([&](std::string_view chunk) {
      std::lock_guard lock(mu);
      out.output.append(chunk);
      if (!marked && HasLine(out.output, marker)) {
        marked = Clock::now();
        changed.notify_all();
      }
      return base::Error();
    });
    cmd.stderr_to = base::exec::Output::Stdout();
    base::Result<base::exec::Process> p = base::exec::Process::Start(base::Background(), cmd);
    if (!p) {
      out.err = p.error();
      return out;
    }
    std::thread killer;
    if (kill_after) {
      killer = std::thread([&] {
        std::unique_lock lock(mu);
        changed.wait(lock, [&] { return marked || ended; });
        if (ended) return;
        if (!changed.wait_until(lock, *marked + *kill_after, [&] { return ended; })) {
          p->Signal(SIGKILL);
        }
      });
    }
    out.err = p->Wait();
    {
      std::lock_guard lock(mu);
      ended = true;
      if (marked) out.work = Since(*marked);
    }
    changed.notify_all();
    if (killer.joinable()) killer.join();
    const base::exec::ExitError* status = base::As<base::exec::ExitError>(out.err);
    out.killed = status != nullptr && status->signal == SIGKILL;
    return out;
  }

  // The invariants a process killed at any moment must leave: every receipt
  // has its complete store directory (every file there with its digest),
  // every symbolic link of the bin directory and the data home resolves,
  // every file of the deployment target is owned by its receipt (or is a
  // backup of a deployment cut short, or the user's own file), and no file
  // the receipt owns holds the user's content (an undeployment would
  // delete it).
  void ExpectConsistent(const std::string& after) {
    SCOPED_TRACE(after);
    base::Result<std::vector<store::Receipt>> receipts = List(home);
    ASSERT_TRUE(receipts) << receipts.error().message();
    for (const store::Receipt& r : *receipts) {
      base::Result<manifest::Manifest> m = manifest::VerifyBundle(r.StorePath);
      EXPECT_TRUE(m) << r.Name << "@" << r.Version << ": " << m.error().message();
    }
    for (const std::string& root : {bin, home}) {
      base::Error err =
          base::fs::Walk(root, [&](const std::string& rel, const base::fs::DirEntry& e) {
            if (!e.IsSymlink()) return base::Error();
            struct stat st;
            EXPECT_EQ(::stat((root + "/" + rel).c_str(), &st), 0)
                << "dangling link " << root << "/" << rel;
            return base::Error();
          });
      EXPECT_FALSE(err) << err.message();
    }
    base::Result<std::optional<DeployReceipt>> deployed =
        ReadDeployReceipt(home, "crash/site", target);
    ASSERT_TRUE(deployed) << deployed.error().message();
    std::set<std::string> owned;
    if (*deployed) {
      for (const DeployedFile& f : (*deployed)->Files) owned.insert(f.Path);
    }
    base::Error err =
        base::fs::Walk(target, [&](const std::string& rel, const base::fs::DirEntry& e) {
          if (e.IsDir()) return base::Error();
          const bool users = base::fs::ReadFile(target + "/" + rel) == kUsersFile;
          if (owned.contains(rel)) {
            EXPECT_FALSE(users) << "the receipt owns the user's file " << rel;
          } else if (rel.find(".qob-backup") == std::string::npos) {
            EXPECT_TRUE(users) << "no receipt owns " << rel;
          }
          return base::Error();
        });
    EXPECT_FALSE(err) << err.message();
  }

  bool Installed(const std::string& name, const std::string& version) const {
    return static_cast<bool>(store::ReadReceipt(home, name, version));
  }

  bool Installed(const std::string& name) const {
    base::Result<std::vector<store::Receipt>> receipts = List(home);
    if (!receipts) return false;
    for (const store::Receipt& r : *receipts) {
      if (r.Name == name) return true;
    }
    return false;
  }

  // The content of a file the user put into the deployment target.
  static constexpr std::string_view kUsersFile = "the user's own page\n";

  std::optional<Registry> registry_;
  const trust::KeyPair publisher_ = trust::GenerateKey().value();
  tests::support::TempDir dir;
  std::string home = dir.Path("data");
  std::string cache = dir.Path("cache");
  std::string bin = dir.Path("bin");
  std::string tmp = dir.Path("tmp");
  std::string target = dir.Path("www");
};

TEST_F(DriverTest, KilledAtRandomMomentsTheStoreStaysConsistent) {
  const std::string tool1 = Publish(Many("crash/tool", "1.0", 10));
  const std::string tool2 = Publish(Many("crash/tool", "2.0", 10));
  const std::string site1 = Publish(Site("1.0"));
  const std::string site2 = Publish(Site("2.0"));
  ASSERT_FALSE(HasFailure());

  // One round of operations. An install of an installed version (which is
  // refused) becomes its removal, and removal and undeployment become an
  // install or a deployment when there is nothing to take away, so that
  // every operation that runs to its end must succeed.
  auto round = [&](size_t step) -> std::vector<std::string> {
    switch (step % 7) {
      case 0:
        if (Installed("crash/tool", "1.0")) return {"remove", "crash/tool"};
        return {"install", tool1};
      case 1:
        return {"deploy", site1, target};
      case 2:
        if (Installed("crash/tool", "2.0")) return {"remove", "crash/tool"};
        return {"install", tool2};
      case 3: {
        // Over a file of the user's that nothing owns, put there unless
        // a deployment cut short has moved it aside or owns its path.
        const std::string page = target + "/pages/page-14.html";
        bool moved_aside = false;
        for (const std::string& name : tests::support::Names(target)) {
          moved_aside =
              moved_aside || (name.starts_with(".qob-backup-") &&
                              tests::support::Exists(target + "/" + name + "/pages/page-14.html"));
        }
        base::Result<std::optional<DeployReceipt>> deployed =
            ReadDeployReceipt(home, "crash/site", target);
        const bool owned = deployed && *deployed &&
                           std::ranges::any_of((**deployed).Files, [](const DeployedFile& f) {
                             return f.Path == "pages/page-14.html";
                           });
        if (!tests::support::Exists(page) && !moved_aside && !owned) {
          EXPECT_FALSE(base::fs::MkdirAll(target + "/pages", 0755));
          EXPECT_FALSE(base::fs::WriteFile(page, kUsersFile));
        }
        return {"deploy-force", site2, target};
      }
      case 4:
        if (Installed("crash/tool")) return {"remove", "crash/tool"};
        return {"install", tool1};
      case 5:
        if (ReadDeployReceipt(home, "crash/site", target).value_or(std::nullopt)) {
          return {"undeploy", "crash/site", target};
        }
        return {"deploy", site1, target};
      default:
        return {"gc"};
    }
  };

  // Where an operation's own work begins: after the pull for those that
  // pull, else once the lock is held. How long that work takes when left
  // alone is measured on a first round; kills land uniformly within it.
  auto marker = [](const std::vector<std::string>& op) {
    return op[0] == "install" || op[0].starts_with("deploy") ? "pulled" : "locked";
  };
  std::map<std::string, std::chrono::microseconds> work;
  for (size_t step = 0; step < 7; ++step) {
    const std::vector<std::string> op = round(step);
    Outcome o = Drive(op, marker(op));
    ASSERT_FALSE(o.err) << op[0] << ": " << o.err.message() << "\n" << o.output;
    ASSERT_GT(o.work.count(), 0) << op[0] << " printed no marker:\n" << o.output;
    work[op[0]] = std::max(work[op[0]], o.work);
    ExpectConsistent(op[0]);
  }

  std::mt19937 rng(20261216);
  int kills = 0;
  bool after_kill = false;
  for (size_t step = 0; step < 400 && kills < 50; ++step) {
    const std::vector<std::string> op = round(step);
    std::optional<std::chrono::microseconds> kill_after;
    if (!after_kill) {
      std::uniform_int_distribution<int64_t> when(0, work[op[0]].count());
      kill_after = std::chrono::microseconds(when(rng));
    }
    Outcome o = Drive(op, marker(op), kill_after);
    const std::string what = op[0] + (o.killed ? " (killed)" : "");
    if (o.killed) {
      ++kills;
    } else {
      ASSERT_FALSE(o.err) << what << " after a kill: " << after_kill << ": " << o.err.message()
                          << "\n"
                          << o.output;
    }
    after_kill = o.killed;
    ExpectConsistent(what);
    if (HasFailure()) return;
  }
  EXPECT_GE(kills, 50);
}

// Killed between the two syncs of the store (new contents durable, blobs
// and store directory named, those names not yet synced, no receipt), an
// install leaves a store that reads as before; the next install completes
// over what it left, and garbage collection takes nothing it needs.
TEST_F(DriverTest, InstallKilledBetweenItsTwoSyncs) {
  const std::string ref = Publish(Many("crash/tool", "1.0", 10));
  ASSERT_FALSE(HasFailure());
  Outcome held = Drive({"install-held", ref}, "between syncs", std::chrono::microseconds(0));
  ASSERT_TRUE(held.killed) << held.err.message() << "\n" << held.output;
  EXPECT_FALSE(Installed("crash/tool"));
  EXPECT_TRUE(base::fs::ReadFile(home + "/store/crash/tool/1.0/neutral/zorvik-package.json"))
      << "the store directory had its place";
  ExpectConsistent("killed between the syncs");

  for (const char* op : {"install", "gc"}) {
    Outcome o = op == std::string("gc") ? Drive({"gc"}, "locked") : Drive({op, ref}, "pulled");
    ASSERT_FALSE(o.err) << op << ": " << o.err.message() << "\n" << o.output;
    EXPECT_TRUE(Installed("crash/tool", "1.0")) << op;
    ExpectConsistent(op);
  }
  EXPECT_EQ(fixture::RunCommand(bin + "/tool-cmd"), "crash/tool 1.0\n");
}

TEST_F(DriverTest, EightProcessesInstallAtOnce) {
  std::vector<std::string> refs;
  for (int i = 0; i < 8; ++i)
    refs.push_back(Publish(Many("race/p" + std::to_string(i), "1.0", 20)));
  ASSERT_FALSE(HasFailure());

  struct Running {
    std::string output;
    std::optional<base::exec::Process> process;
  };
  std::vector<Running> running(refs.size());
  for (size_t i = 0; i < refs.size(); ++i) {
    base::exec::Command cmd = DriverCommand({"install", refs[i]});
    cmd.stdout_to = base::exec::Output::Capture(&running[i].output);
    cmd.stderr_to = base::exec::Output::Stdout();
    base::Result<base::exec::Process> p = base::exec::Process::Start(base::Background(), cmd);
    ASSERT_TRUE(p) << p.error().message();
    running[i].process.emplace(std::move(*p));
  }
  for (Running& r : running) {
    base::Error err = r.process->Wait();
    EXPECT_FALSE(err) << err.message() << "\n" << r.output;
  }

  base::Result<std::vector<store::Receipt>> receipts = List(home);
  ASSERT_TRUE(receipts);
  ASSERT_EQ(receipts->size(), 8u);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(fixture::RunCommand(bin + "/p" + std::to_string(i) + "-cmd"),
              "race/p" + std::to_string(i) + " 1.0\n");
  }
  ExpectConsistent("eight installs");
  EXPECT_FALSE(store::ReadLockHolder(home)) << "the holder record outlived the last holder";
}

}  // namespace
}  // namespace qob::install
