#pragma once

// A scripted Backend for the tests of the job queue and the server: plans
// that change when the script's version does, an execution the test can
// hold, the real store lock in a test directory. Only tests include this.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <stdexcept>

#include "core/base/mutex.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/serve/backend.hpp"

namespace qob::serve::testing {

// What the fake backend was asked and what it answers. Execute can be held
// until the test lets it go; every event wakes the waiters.
struct Script {
  base::Mutex mu;
  base::CondVar cv;
  // Part of the plan: changing it changes the fingerprint.
  std::string version QOB_GUARDED_BY(mu) = "2.0.0";
  bool hang_plan QOB_GUARDED_BY(mu) = false;     // Plan waits until its context ends
  bool hold_execute QOB_GUARDED_BY(mu) = false;  // Execute waits until released
  bool executing QOB_GUARDED_BY(mu) = false;
  int lock_waits QOB_GUARDED_BY(mu) = 0;
  std::string store_stamp QOB_GUARDED_BY(mu);  // what StoreStamp answers
  // Packages whose registry fails, with the cause: a plan for one of them
  // lists it as unchecked instead of changing it.
  std::map<std::string, base::Error> unchecked QOB_GUARDED_BY(mu);
  int package_reads QOB_GUARDED_BY(mu) = 0;  // calls of Packages
  pkgops::Result result QOB_GUARDED_BY(mu){.Upgraded = 1};
  base::Error execute_error QOB_GUARDED_BY(mu){};
  base::Error search_error QOB_GUARDED_BY(mu){};  // what Search fails with, when set
  // "lock", "plan" or "execute": that call throws std::runtime_error
  // "<call> fault" (a run-time fault, not an error value).
  std::string fault_in QOB_GUARDED_BY(mu);
  // Ids in the order on_finish saw them.
  std::vector<std::string> finished QOB_GUARDED_BY(mu);

  // Waits up to 30 s until pred, called with mu held, holds.
  template <class Pred>
  void Await(Pred pred) {
    base::MutexLock lock(mu);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
      if (!cv.WaitUntil(mu, deadline)) break;
    }
    ASSERT_TRUE(pred());
  }
  void Notify() { cv.NotifyAll(); }
};

// An upgrade of the package "app" to version; an upgrade of all packages
// has nothing to change (no change list at all).
inline pkgops::Plan PlanFor(const pkgops::Request& request, const std::string& version) {
  pkgops::Plan plan{.Request = request};
  if (request.Kind == "upgrade" && request.Name.empty()) return plan;
  plan.Changes = std::vector<pkgops::Change>{
      {.Action = "upgrade", .Package = request.Name, .From = "1.0.0", .To = version}};
  return plan;
}

class FakeBackend : public Backend {
 public:
  FakeBackend(std::string home, Script& s) : home_(std::move(home)), s_(s) {}
  base::Result<std::string> AttestationStatement(const base::Context&, const std::string&,
                                                 const std::string&) const override {
    return "";
  }
  base::Result<pkgops::AttestationReport> Attestations(const base::Context&,
                                                       const std::string&) const override {
    return pkgops::AttestationReport{};
  }
  base::Result<BrowseListing> Browse(const base::Context&, const std::string&) const override {
    return BrowseListing{};
  }
  base::Partial<pkgops::Result> Execute(const base::Context&, const pkgops::Plan&,
                                        base::Writer& out) const override {
    (void)out.Write("step one\n");
    Fault("execute");
    base::MutexLock lock(s_.mu);
    s_.executing = true;
    s_.cv.NotifyAll();
    while (s_.hold_execute) s_.cv.Wait(s_.mu);
    s_.executing = false;
    return {s_.result, s_.execute_error};
  }
  base::Result<ReleaseFunc> Lock(const base::Context& ctx, const std::string& label,
                                 const store::WaitingFunc& waiting) const override {
    Fault("lock");
    auto lock = store::AcquireLock(ctx, home_, label, [&](const store::LockHolder& h) {
      waiting(h);
      base::MutexLock l(s_.mu);
      ++s_.lock_waits;
      s_.cv.NotifyAll();
    });
    if (!lock) return std::unexpected(lock.error());
    auto held = std::make_shared<store::Lock>(std::move(*lock));
    return ReleaseFunc([held] { (void)held->Unlock(); });
  }
  base::Result<std::vector<pkgops::Package>> Packages() const override {
    base::MutexLock lock(s_.mu);
    ++s_.package_reads;
    return std::vector<pkgops::Package>{{.Name = "app", .Type = "generic", .Active = "1.0.0"}};
  }
  std::string StoreStamp() const override {
    base::MutexLock lock(s_.mu);
    return s_.store_stamp;
  }
  base::Result<pkgops::Plan> Plan(const base::Context& ctx,
                                  const pkgops::Request& request) const override {
    Fault("plan");
    std::string version;
    {
      base::MutexLock l(s_.mu);
      version = s_.version;
      if (auto cause = s_.unchecked.find(request.Name); cause != s_.unchecked.end()) {
        return pkgops::Plan{.Request = request,
                            .Unchecked = {request.Name},
                            .UncheckedCauses = {{request.Name, cause->second}}};
      }
      if (!s_.hang_plan) return PlanFor(request, version);
    }
    ctx.Wait();
    return std::unexpected(base::Errorf("describe: {}", ctx.Err()));
  }
  base::Result<std::vector<source::Source>> Registries() const override {
    return std::vector<source::Source>{};
  }
  base::Result<RepositoryInfo> Repository(const base::Context&, const std::string&) const override {
    return RepositoryInfo{};
  }
  // "short" stands for a short form that resolution expands; "bad" is
  // refused like an unconfigured registry.
  base::Result<std::string> ResolveReference(const std::string& r) const override {
    if (r == "bad")
      return std::unexpected(cliutil::Codedf(
          cliutil::Kind::kUsage, "bad is not a configured registry (see \"qob registry add\")"));
    if (r.starts_with("short")) return "127.0.0.1:5000/org/" + r;
    return r;
  }
  base::Result<std::vector<SearchResult>> Search(const base::Context&, const std::string&,
                                                 const std::string&) const override {
    base::MutexLock lock(s_.mu);
    if (s_.search_error) return std::unexpected(s_.search_error);
    return std::vector<SearchResult>{};
  }
  base::Result<serve::Status> Status() const override { return serve::Status{}; }
  base::Result<ociclient::TagDetails> Tag(const base::Context&, const std::string&,
                                          const std::string&) const override {
    return ociclient::TagDetails{};
  }
  base::Result<TrustInfo> Trust() const override { return TrustInfo{}; }
  base::Result<serve::Updates> Updates(const base::Context&) const override {
    return serve::Updates{};
  }

 private:
  void Fault(const std::string& call) const {
    base::MutexLock lock(s_.mu);
    if (s_.fault_in == call) throw std::runtime_error(call + " fault");
  }

  std::string home_;
  Script& s_;
};

}  // namespace qob::serve::testing
