#pragma once

// Test fixtures of package operations: a private store (data, cache and bin
// homes, credentials and container-tool configuration pointed into it)
// with an Ops over a scripted registry (HomeTest) or over a real registry,
// docker-registry on loopback, that packages are published to and that the
// Ops asks anonymously (StoreTest); and a loopback address that accepts
// connections and never answers. The installation manager runs with its
// real pull and trust gate, under a trust policy that does not require
// signatures. Only the tests include this.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/io.hpp"
#include "core/base/mutex.hpp"
#include "core/trust/testing.hpp"
#include "internal/install/profiles.hpp"
#include "internal/install/services.hpp"
#include "internal/oci/errors.hpp"
#include "internal/ociclient/push.hpp"
#include "internal/ociclient/referrers.hpp"
#include "internal/ociclient/release.hpp"
#include "internal/ociclient/test_fixtures.hpp"
#include "internal/pkgops/ops.hpp"
#include "internal/trust/trust.hpp"
#include "tests/support/bundle.hpp"
#include "tests/support/registry.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::pkgops::testing {

using ociclient::testing::Anonymous;
using ociclient::testing::kBg;

// A TCP port on 127.0.0.1 that takes connections into its backlog and
// never answers: a registry that does not answer.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    host_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
  ~SilentPort() { ::close(fd_); }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

  const std::string& host() const { return host_; }

 private:
  int fd_ = -1;
  std::string host_;
};

// A loopback address where nothing listens: a refused connection.
inline std::string ClosedHost() {
  SilentPort port;
  return port.host();  // closed again when port goes away
}

// A scripted registry: the details of "repository:tag" and the tags of a
// repository as set; anything else is not found (details) or refused
// (tags). The listings of the hosts in hanging never answer: they end
// only when their context does, with its error. It records which
// repositories were listed and how many listings ran at once at most, and
// how many descriptions; with gather set, each description waits until
// that many have run at once.
// Set it up before use; the check may then call it from several threads.
class ScriptedRegistry : public Registry {
 public:
  base::Result<TagDetails> Describe(const base::Context&, const std::string& repository,
                                    const std::string& tag) const override {
    if (gather > 0) {
      base::MutexLock lock(mu_);
      ++describing_;
      most_describing_ = std::max(most_describing_, describing_);
      gathered_.NotifyAll();
      // Stays until gather describes run at once; a caller that asks one
      // after another never gets there, and is let through late, once.
      const auto late = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (most_describing_ < gather && gather_missed_ == 0) {
        if (!gathered_.WaitUntil(mu_, late)) {
          ++gather_missed_;
          break;
        }
      }
      --describing_;
    }
    auto it = details.find(repository + ":" + tag);
    if (it == details.end()) {
      return std::unexpected(base::Errorf("fetch {}:{}: {}", repository, tag, oci::ErrNotFound));
    }
    return it->second;
  }
  base::Result<std::vector<std::string>> ListTags(const base::Context& ctx,
                                                  const std::string& repository) const override {
    {
      base::MutexLock lock(mu_);
      listed_.push_back(repository);
      most_ = std::max(most_, ++running_);
    }
    struct Leave {
      const ScriptedRegistry& r;
      ~Leave() {
        base::MutexLock lock(r.mu_);
        --r.running_;
      }
    } leave{*this};
    if (hanging.contains(repository.substr(0, repository.find('/')))) {
      ctx.Wait();
      return std::unexpected(base::Errorf("list tags of {}: {}", repository, ctx.Err()));
    }
    auto it = tags.find(repository);
    if (it == tags.end()) return std::unexpected(base::NewError("connection refused"));
    return it->second;
  }

  // The repositories listed so far, in the order asked.
  std::vector<std::string> Listed() const {
    base::MutexLock lock(mu_);
    return listed_;
  }
  // The most listings that ran at the same time.
  int MostAtOnce() const {
    base::MutexLock lock(mu_);
    return most_;
  }
  // The most descriptions that ran at the same time, and how many of them
  // gave up waiting for gather to be reached.
  int MostDescribing() const {
    base::MutexLock lock(mu_);
    return most_describing_;
  }
  int GatherMissed() const {
    base::MutexLock lock(mu_);
    return gather_missed_;
  }

  std::map<std::string, TagDetails> details;
  std::map<std::string, std::vector<std::string>> tags;
  std::set<std::string> hanging;  // registry hosts
  int gather = 0;                 // > 0: Describe waits for this many at once

 private:
  mutable base::Mutex mu_;
  mutable std::vector<std::string> listed_ QOB_GUARDED_BY(mu_);
  mutable int running_ QOB_GUARDED_BY(mu_) = 0;
  mutable int describing_ QOB_GUARDED_BY(mu_) = 0;
  mutable int most_describing_ QOB_GUARDED_BY(mu_) = 0;
  mutable int gather_missed_ QOB_GUARDED_BY(mu_) = 0;
  mutable base::CondVar gathered_;
  mutable int most_ QOB_GUARDED_BY(mu_) = 0;
};

// A private store whose Ops asks a ScriptedRegistry.
class HomeTest : public ociclient::testing::ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    vars_.Set("QOB_DATA_HOME", home_);
    vars_.Set("QOB_CACHE_HOME", cache_);
    vars_.Set("QOB_BIN_HOME", dir_.Path("bin"));
    vars_.Set("QOB_CONFIG_HOME", dir_.Path("config"));
    vars_.Set("DOCKER_CONFIG", dir_.Path("docker"));
    install::SetServices({});
    // The packages here are unsigned: a policy that does not ask for
    // signatures admits them.
    ASSERT_FALSE(
        core::trust::SavePolicy(trust::DefaultPolicyPath(home_), {.RequireSignatures = false}));
    ops_.Registry = scripted_;
  }

  // A receipt of name@version from reference, active in the default
  // profile unless told otherwise, written without a pull.
  void FakeInstalled(const std::string& name, const std::string& version,
                     const std::string& reference, bool active = true) {
    ASSERT_FALSE(store::WriteReceipt(
        home_, {.Name = name, .Version = version, .Type = "generic", .Reference = reference}));
    if (active) {
      ASSERT_FALSE(install::SetActiveVersion(home_, "", name, version));
    }
  }

  tests::support::TempDir dir_;
  tests::support::ScopedEnv vars_;
  std::string home_ = dir_.Path("data");
  std::string cache_ = dir_.Path("cache");
  std::shared_ptr<ScriptedRegistry> scripted_ = std::make_shared<ScriptedRegistry>();
  Ops ops_{.Home = home_, .CacheHome = cache_};
};

// HomeTest with a real registry that the Ops asks anonymously.
class StoreTest : public HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    base::Result<tests::support::Registry> registry = tests::support::Registry::Start();
    ASSERT_TRUE(registry) << registry.error().message();
    registry_.emplace(std::move(*registry));
    ops_.Registry = std::make_shared<OCIRegistry>(Anonymous());
  }

  // <registry>/<name>.
  std::string Repo(const std::string& name) const { return registry_->host() + "/" + name; }

  // Publishes name@version under tag (the version when empty), a generic
  // package with one file, and returns the reference.
  std::string Publish(const std::string& name, const std::string& version,
                      const std::string& tag = "", const std::string& content = "") {
    const std::string ref = Repo(name) + ":" + (tag.empty() ? version : tag);
    const std::string dir = dir_.Path("bundles/" + std::to_string(bundles_++));
    tests::support::MakeBundle(dir, name, version,
                               {{"share/" + name + ".txt", content.empty() ? version : content}});
    base::Result<manifest::Manifest> pushed = ociclient::Push(kBg, ref, dir, Anonymous());
    EXPECT_TRUE(pushed) << pushed.error().message() << "\n" << registry_->LogFile();
    return ref;
  }

  // Pushes the bundle of m with files to ref and returns ref.
  std::string PushBundle(const std::string& ref, const manifest::Manifest& m,
                         const std::vector<tests::support::BundleFile>& files) {
    const std::string dir = dir_.Path("bundles/" + std::to_string(bundles_++));
    tests::support::WriteBundle(dir, m, files);
    base::Result<manifest::Manifest> pushed = ociclient::Push(kBg, ref, dir, Anonymous());
    EXPECT_TRUE(pushed) << pushed.error().message();
    return ref;
  }

  // Publishes name@version for each platform under one index tagged tag.
  std::string PublishIndex(const std::string& name, const std::string& version,
                           const std::string& tag,
                           const std::vector<platform::Platform>& platforms) {
    std::vector<ociclient::Variant> variants;
    for (const platform::Platform& p : platforms) {
      const std::string dir = dir_.Path("bundles/" + std::to_string(bundles_++));
      tests::support::MakeBundle(dir, name, version, {{"bin/tool", p.String()}}, p);
      base::Result<ociclient::PushedVariant> pushed =
          ociclient::PushVariant(kBg, Repo(name), dir, Anonymous());
      EXPECT_TRUE(pushed) << pushed.error().message();
      if (pushed) variants.push_back(pushed->Variant);
    }
    const std::string ref = Repo(name) + ":" + tag;
    EXPECT_FALSE(ociclient::Release(kBg, ref, variants, Anonymous()));
    return ref;
  }

  // The digest the registry resolves ref to.
  std::string Digest(const std::string& ref) {
    base::Result<ociclient::Resolved> r = ociclient::Resolve(kBg, ref, Anonymous());
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->Descriptor.digest : "";
  }

  // Plans ref and executes the plan; a failure fails the test.
  void InstallRef(const std::string& ref) {
    base::Result<Plan> plan = ops_.PlanInstall(kBg, ref, "");
    ASSERT_TRUE(plan) << plan.error().message();
    base::StringWriter out;
    auto [result, err] = ops_.Execute(kBg, *plan, out);
    ASSERT_FALSE(err) << err.message() << "\n" << out.str();
  }

  std::optional<tests::support::Registry> registry_;  // its storage lies in a temporary directory
  int bundles_ = 0;
};

// The lines of text, without their line feeds.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace qob::pkgops::testing
