// qob install and qob deploy killed with SIGKILL part-way, as a power cut or
// an impatient user stops them: after every kill qob list still reads the
// store, and the same command run again completes and leaves a correct
// install or deployment. And installs and pulls stopped by Ctrl+C halfway
// through their download, behind a relay that holds the registry's bytes at
// the half: what they leave, and what the next run fetches again.
//
// The kill moments follow what the child signals, never a clock alone: a
// chosen line of install's JSON progress, or a chosen change of the
// deployment target (deploy prints nothing until it is done), then a random
// delay within the gap that an undisturbed run showed before the next
// signal. The choices come from one seed, printed with each test, which
// QOB_CRASH_SEED sets to replay a failure.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/json.hpp"
#include "tests/e2e/qob_runner.hpp"
#include "tests/e2e/registry_fixture.hpp"
#include "tests/support/bundle.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/files.hpp"

namespace qob::tests::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

// Kill rounds per test: each costs a few runs of qob.
constexpr int kRounds = 6;

// One thing the child signalled: its label ("resolve", "unpack", ... for a
// progress line, "change" for a change of the watched directory) and when,
// counted from the child's start.
struct Signal {
  std::string label;
  Clock::duration at;
};

// Where to kill: delay after the occurrence-th (from 0) signal labelled
// label.
struct KillPlan {
  std::string label;
  int occurrence = 0;
  Clock::duration delay{};
};

// Kills a process with SIGKILL a delay after Arm, unless it has ended by
// then. Arm and Ended may come from any thread; the process is handed over
// once started (an Arm before that waits for it).
class Killer {
 public:
  explicit Killer(Clock::duration delay) : delay_(delay), thread_([this] { Run(); }) {}
  ~Killer() {
    Ended();
    thread_.join();
  }
  Killer(const Killer&) = delete;
  Killer& operator=(const Killer&) = delete;

  void Started(base::exec::Process* p) {
    Update([&] { process_ = p; });
  }
  void Arm() {
    Update([&] {
      if (!armed_) armed_ = Clock::now();
    });
  }
  void Ended() {
    Update([&] { ended_ = true; });
  }

 private:
  void Update(const std::function<void()>& change) {
    {
      std::lock_guard lock(mu_);
      change();
    }
    changed_.notify_all();
  }

  void Run() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return ended_ || (armed_ && process_ != nullptr); });
    if (ended_) return;
    if (!changed_.wait_until(lock, *armed_ + delay_, [&] { return ended_; })) {
      process_->Signal(SIGKILL);
    }
  }

  const Clock::duration delay_;
  std::mutex mu_;  // guards the three below
  std::condition_variable changed_;
  base::exec::Process* process_ = nullptr;
  std::optional<Clock::time_point> armed_;
  bool ended_ = false;
  std::thread thread_;  // last: it reads the members above
};

// A TCP relay on loopback in front of the registry that counts the bytes
// the registry sends and, once told to, holds them back after a given
// number has gone through, saying so (WaitHeld) instead of leaving the test
// to guess by the clock where a download is.
class Relay {
 public:
  explicit Relay(int to_port)
      : to_port_(to_port),
        listen_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
        stop_(::eventfd(0, EFD_CLOEXEC)) {
    sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_.get(), 16), 0);
    EXPECT_EQ(::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    accepter_ = std::thread([this] { Accept(); });
  }
  ~Relay() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    changed_.notify_all();
    const uint64_t one = 1;
    EXPECT_EQ(::write(stop_.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
    accepter_.join();
    for (std::thread& t : pumps_) t.join();
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // Counts from 0 again.
  void Reset() {
    std::lock_guard lock(mu_);
    sent_ = 0;
  }
  int64_t sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Holds the registry's bytes back once n have gone through since Reset.
  void HoldAfter(int64_t n) {
    std::lock_guard lock(mu_);
    limit_ = n;
    held_ = false;
  }
  // Whether the relay reached its limit and holds (false after a minute
  // without: the run ended, or fetched less than the limit).
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return held_; });
  }
  // Lets everything through again.
  void Release() {
    {
      std::lock_guard lock(mu_);
      limit_.reset();
    }
    changed_.notify_all();
  }

 private:
  void Accept() {
    while (true) {
      pollfd fds[2] = {{.fd = listen_.get(), .events = POLLIN},
                       {.fd = stop_.get(), .events = POLLIN}};
      if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) return;
      base::fs::UniqueFd client(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      base::fs::UniqueFd upstream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in to{.sin_family = AF_INET,
                     .sin_port = htons(static_cast<uint16_t>(to_port_)),
                     .sin_addr = {htonl(INADDR_LOOPBACK)}};
      if (!client || ::connect(upstream.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        continue;
      }
      pumps_.emplace_back([this, c = std::move(client), u = std::move(upstream)] { Pump(c, u); });
    }
  }

  static bool SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Moves bytes both ways until either side closes or the relay stops.
  void Pump(const base::fs::UniqueFd& client, const base::fs::UniqueFd& upstream) {
    char buf[64 * 1024];
    while (true) {
      pollfd fds[3] = {{.fd = client.get(), .events = POLLIN},
                       {.fd = upstream.get(), .events = POLLIN},
                       {.fd = stop_.get(), .events = POLLIN}};
      if (::poll(fds, 3, -1) < 0 || (fds[2].revents & POLLIN) != 0) return;
      if (fds[0].revents != 0) {
        const ssize_t n = ::read(client.get(), buf, sizeof buf);
        if (n <= 0 || !SendAll(upstream.get(), std::string_view(buf, n))) return;
      }
      if (fds[1].revents != 0) {
        const ssize_t n = ::read(upstream.get(), buf, sizeof buf);
        if (n <= 0 || !Forward(client.get(), std::string_view(buf, n))) return;
      }
    }
  }

  // Sends the registry's data on to the client as far as the limit allows,
  // waiting at the limit until it is lifted.
  bool Forward(int client, std::string_view data) {
    while (!data.empty()) {
      size_t take = 0;
      {
        std::unique_lock lock(mu_);
        if (limit_ && sent_ >= *limit_) {
          held_ = true;
          changed_.notify_all();
          changed_.wait(lock, [&] { return stopping_ || !limit_; });
        }
        if (stopping_) return false;
        take = limit_ ? std::min<size_t>(data.size(), *limit_ - sent_) : data.size();
        sent_ += static_cast<int64_t>(take);
      }
      if (!SendAll(client, data.substr(0, take))) return false;
      data.remove_prefix(take);
    }
    return true;
  }

  const int to_port_;
  int port_ = 0;
  base::fs::UniqueFd listen_;
  base::fs::UniqueFd stop_;
  std::mutex mu_;  // guards the five below
  std::condition_variable changed_;
  int64_t sent_ = 0;  // bytes from the registry to clients since Reset
  std::optional<int64_t> limit_;
  bool held_ = false;
  bool stopping_ = false;
  std::vector<std::thread> pumps_;  // only the accepting thread adds to it
  std::thread accepter_;            // last: it reads the members above
};

// Calls on_change for every entry created, written, moved or deleted
// directly in dir, from a thread of its own, until it goes away.
class DirWatch {
 public:
  DirWatch(const std::string& dir, std::function<void()> on_change)
      : inotify_(::inotify_init1(IN_CLOEXEC)), stop_(::eventfd(0, EFD_CLOEXEC)) {
    EXPECT_GE(
        ::inotify_add_watch(inotify_.get(), dir.c_str(),
                            IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE),
        0)
        << dir;
    thread_ = std::thread([this, on_change = std::move(on_change)] { Run(on_change); });
  }
  ~DirWatch() {
    const uint64_t one = 1;
    EXPECT_EQ(::write(stop_.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
    thread_.join();
  }
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;

 private:
  void Run(const std::function<void()>& on_change) {
    alignas(inotify_event) char buf[16 * 1024];
    while (true) {
      pollfd fds[2] = {{.fd = inotify_.get(), .events = POLLIN},
                       {.fd = stop_.get(), .events = POLLIN}};
      if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) return;
      const ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        on_change();
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

  base::fs::UniqueFd inotify_;
  base::fs::UniqueFd stop_;
  std::thread thread_;
};

// How one run ended, with what it signalled.
struct Outcome {
  bool killed = false;  // ended by the test's SIGKILL
  int code = -1;        // the exit status otherwise
  std::string out, err;
  std::vector<Signal> signals;
  Clock::duration total{};  // from the start to the end
};

// The event of a JSON progress line; "?" for anything else.
std::string EventOf(const std::string& line) {
  base::json::Value v = base::json::Value::parse(line, nullptr, false);
  if (!v.is_object() || !v["event"].is_string()) return "?";
  return v["event"].get<std::string>();
}

// The progress lines of a run's standard output.
std::vector<base::json::Value> ProgressLines(const std::string& out) {
  std::vector<base::json::Value> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(base::json::Value::parse(out.substr(start, end - start), nullptr, false));
  }
  return lines;
}

class CrashTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    const char* given = std::getenv("QOB_CRASH_SEED");
    seed_ = given != nullptr ? std::strtoull(given, nullptr, 10) : std::random_device()();
    std::cout << "crash seed: QOB_CRASH_SEED=" << seed_ << std::endl;
    RecordProperty("seed", std::to_string(seed_));
    rng_.seed(seed_);
  }

  // Writes the bundle of m with files and pushes it (auto-signed) to
  // host/<name>:<version>.
  void Publish(manifest::Manifest m, const std::vector<support::BundleFile>& files) {
    const std::string ref = Ref(m.Name + ":" + m.Version);
    const std::string dir = qob.tmp.Path("bundles/" + m.Name + "@" + m.Version);
    support::WriteBundle(dir, std::move(m), files);
    RunResult push = qob({"push", ref, dir});
    EXPECT_EQ(push.code, 0) << push.err;
  }

  // Runs qob with args, reading its progress lines as signals, or, with
  // watch, the changes of that directory; with plan, kills it there.
  Outcome Start(const std::vector<std::string>& args, const std::string& watch,
                const std::optional<KillPlan>& plan = std::nullopt) {
    Outcome run;
    std::mutex mu;  // guards run.signals and seen
    std::map<std::string, int> seen;
    Killer killer(plan ? plan->delay : Clock::duration{});
    const Clock::time_point start = Clock::now();
    auto signal = [&](const std::string& label) {
      std::lock_guard lock(mu);
      run.signals.push_back({label, Clock::now() - start});
      if (plan && label == plan->label && seen[label] == plan->occurrence) killer.Arm();
      ++seen[label];
    };
    std::optional<DirWatch> watching;
    if (!watch.empty()) watching.emplace(watch, [&] { signal("change"); });

    base::exec::Command cmd{.path = QOB_BINARY, .args = args};
    for (const auto& [name, value] : qob.env()) cmd.env.push_back(name + "=" + value);
    cmd.dir = qob.WorkDir();
    std::string partial;  // of a progress line
    cmd.stdout_to = base::exec::Output::Call([&](std::string_view chunk) {
      run.out.append(chunk);
      partial.append(chunk);
      for (std::size_t end; (end = partial.find('\n')) != std::string::npos;) {
        if (watch.empty()) signal(EventOf(partial.substr(0, end)));
        partial.erase(0, end + 1);
      }
      return base::Error();
    });
    cmd.stderr_to = base::exec::Output::Capture(&run.err);
    base::Result<base::exec::Process> p = base::exec::Process::Start(base::Background(), cmd);
    if (!p) {
      ADD_FAILURE() << p.error().message();
      return run;
    }
    killer.Started(&*p);
    base::Error err = p->Wait();
    killer.Ended();
    watching.reset();
    run.total = Clock::now() - start;
    const base::exec::ExitError* status = base::As<base::exec::ExitError>(err);
    EXPECT_TRUE(!err || status != nullptr) << err.message();
    run.killed = status != nullptr && status->signal == SIGKILL;
    run.code = status == nullptr ? (err ? -1 : 0) : status->code;
    return run;
  }

  // A kill at a signal of an undisturbed run: each kind of signal equally
  // likely (a step that reports often is no likelier to be hit), then each
  // of its occurrences, a random part of the way to the next signal (or the
  // end). The final line says the command is over: no kill point.
  KillPlan Choose(const Outcome& undisturbed) {
    std::vector<std::string> labels;
    std::map<std::string, std::vector<std::size_t>> at;  // label to its signals
    const std::vector<Signal>& s = undisturbed.signals;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i].label == "done" || s[i].label == "error") continue;
      if (at[s[i].label].empty()) labels.push_back(s[i].label);
      at[s[i].label].push_back(i);
    }
    EXPECT_FALSE(labels.empty()) << "an undisturbed run signalled nothing";
    if (labels.empty()) return {};
    KillPlan plan{.label = labels[Uniform(labels.size() - 1)]};
    const std::vector<std::size_t>& occurrences = at[plan.label];
    plan.occurrence = static_cast<int>(Uniform(occurrences.size() - 1));
    const std::size_t i = occurrences[static_cast<std::size_t>(plan.occurrence)];
    const Clock::duration next = i + 1 < s.size() ? s[i + 1].at : undisturbed.total;
    const auto gap = std::chrono::duration_cast<std::chrono::microseconds>(next - s[i].at);
    plan.delay = std::chrono::microseconds(Uniform(std::max<int64_t>(gap.count(), 0)));
    return plan;
  }

  // A number from 0 to max, each equally likely.
  template <typename T>
  T Uniform(T max) {
    return std::uniform_int_distribution<T>(0, max)(rng_);
  }

  // What a killed run must leave: a store that qob list reads, as a table
  // and as JSON.
  void ExpectStoreReads() {
    RunResult table = qob({"list"});
    EXPECT_EQ(table.code, 0) << table.err;
    RunResult list = qob({"list", "--json"});
    ASSERT_EQ(list.code, 0) << list.err;
    base::json::Value v = base::json::Value::parse(list.out, nullptr, false);
    ASSERT_TRUE(v.is_array() || v.is_null()) << list.out;
    for (const base::json::Value& e : v) {
      EXPECT_TRUE(e["name"].is_string() && e["version"].is_string()) << e.dump();
    }
  }

  // The installed packages of qob list --json.
  base::json::Value Listed() {
    RunResult list = qob({"list", "--json", "-w"});
    EXPECT_EQ(list.code, 0) << list.err;
    return base::json::Value::parse(list.out, nullptr, false);
  }

  // Kills command(version) kRounds times, alternating the versions; after
  // each kill the store must read, the same command must complete, and
  // check(version, its run) must hold.
  void KillRounds(const std::function<std::vector<std::string>(const std::string&)>& command,
                  const std::string& watch,
                  const std::function<void(const std::string&, const Outcome&)>& check) {
    const std::string versions[] = {"1.0", "2.0"};
    // Undisturbed runs, the first of each version going from the other.
    std::map<std::string, Outcome> undisturbed;
    for (const std::string& v : {versions[0], versions[1], versions[0]}) {
      Outcome run = Start(command(v), watch);
      ASSERT_EQ(run.code, 0) << run.err;
      check(v, run);
      undisturbed[v] = std::move(run);
    }
    int kills = 0;
    for (int round = 0; round < kRounds; ++round) {
      const std::string& v = versions[(round + 1) % 2];
      const KillPlan plan = Choose(undisturbed[v]);
      SCOPED_TRACE(testing::Message()
                   << "round " << round << ": " << v << ", kill " << plan.delay.count() / 1000
                   << " us after " << plan.label << " #" << plan.occurrence
                   << " (QOB_CRASH_SEED=" << seed_ << ")");
      Outcome killed = Start(command(v), watch, plan);
      kills += killed.killed ? 1 : 0;
      EXPECT_TRUE(killed.killed || killed.code == 0) << killed.err;
      ExpectStoreReads();
      Outcome again = Start(command(v), watch);
      ASSERT_EQ(again.code, 0) << again.err;
      check(v, again);
      if (HasFailure()) return;
    }
    // A kill may come too late (the run was quicker than the undisturbed
    // one, or signalled less often), but not every one.
    EXPECT_GE(kills, 1);
  }

  uint64_t seed_ = 0;
  std::mt19937_64 rng_;
};

// A command, files linked into the data home (under share/) and plain
// files, whose contents differ between versions.
std::vector<support::BundleFile> ToolFiles(const std::string& version) {
  std::vector<support::BundleFile> files = {
      {"bin/tool", "#!/bin/sh\necho crash/tool " + version + "\n", 0755}};
  for (int i = 0; i < 30; ++i) {
    const std::string dir = i % 2 == 0 ? "share/crash/tool/" : "lib/";
    files.push_back({dir + "file-" + std::to_string(i),
                     std::string(4096 + i, static_cast<char>('a' + i % 26)) + version});
  }
  return files;
}

TEST_F(CrashTest, InstallKilledAtProgressLines) {
  RequireSignatures();
  for (std::string v : {"1.0", "2.0"}) {
    manifest::Manifest m = support::TestManifest("crash/tool", v);
    m.Type = "pkg";
    m.Entrypoints = {{"crash-tool", "bin/tool"}};
    Publish(std::move(m), ToolFiles(v));
  }
  ASSERT_FALSE(HasFailure());
  const std::string command = qob.tmp.Path("bin/crash-tool");

  auto install = [&](const std::string& v) -> std::vector<std::string> {
    return {"install", "--force", "--progress", "json", Ref("crash/tool:" + v)};
  };
  auto installed = [&](const std::string& v, const Outcome& run) {
    const std::vector<base::json::Value> lines = ProgressLines(run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              base::json::Value({{"event", "done"}, {"package", "crash/tool"}, {"version", v}}));
    std::string out;
    base::exec::Command cmd{.path = command, .env = {"PATH=/usr/bin:/bin"}};
    base::Error err = base::exec::CombinedOutput(base::Background(), cmd, &out);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(out, "crash/tool " + v + "\n");
    for (const support::BundleFile& f : ToolFiles(v)) {
      if (!f.path.starts_with("share/")) continue;
      EXPECT_EQ(qob.tmp.Read("data/" + f.path), f.content) << f.path;
    }
    bool active = false;
    for (const base::json::Value& e : Listed()) {
      if (e["name"] != "crash/tool" || e["version"] != v) continue;
      active = e["active"] == true;
      EXPECT_EQ(e["file_count"], 31) << e.dump();
    }
    EXPECT_TRUE(active) << "crash/tool " << v << " is not listed as active";
  };
  KillRounds(install, "", installed);
}

TEST_F(CrashTest, DeployKilledAtChangesOfTheTarget) {
  RequireSignatures();
  // The second version drops half the pages and adds others.
  auto pages = [](const std::string& v) {
    std::map<std::string, std::string> out;
    const int first = v == "1.0" ? 0 : 5;
    for (int i = first; i < first + 10; ++i) {
      out["page-" + std::to_string(i) + ".html"] = std::string(4000 + i, 'p') + v + "\n";
    }
    return out;
  };
  for (std::string v : {"1.0", "2.0"}) {
    std::vector<support::BundleFile> files;
    for (const auto& [path, content] : pages(v)) files.push_back({path, content});
    Publish(support::TestManifest("crash/site", v), files);
  }
  ASSERT_FALSE(HasFailure());
  const std::string target = qob.WorkDir() + "/www";
  ASSERT_FALSE(base::fs::MkdirAll(target));

  auto deploy = [&](const std::string& v) -> std::vector<std::string> {
    return {"deploy", "--target", target, Ref("crash/site:" + v)};
  };
  auto deployed = [&](const std::string& v, const Outcome& run) {
    EXPECT_EQ(run.out, "deployed crash/site@" + v + " to " + target + " (10 file(s))\n");
    // Every page of v, and nothing else: what a kill left went with this
    // run.
    std::set<std::string> found;
    for (const std::string& name : support::Names(target)) found.insert(name);
    std::set<std::string> want;
    for (const auto& [path, content] : pages(v)) {
      want.insert(path);
      EXPECT_EQ(qob.tmp.Read("work/www/" + path), content) << path;
    }
    EXPECT_EQ(found, want);
    RunResult list = qob({"deployments", "--json"});
    ASSERT_EQ(list.code, 0) << list.err;
    base::json::Value v_list = base::json::Value::parse(list.out, nullptr, false);
    ASSERT_TRUE(v_list.is_array() && v_list.size() == 1) << list.out;
    EXPECT_EQ(v_list[0]["name"], "crash/site");
    EXPECT_EQ(v_list[0]["version"], v);
    EXPECT_EQ(v_list[0]["target"], target);
    EXPECT_EQ(v_list[0]["files"], 10);
  };
  KillRounds(deploy, target, deployed);
}

// Ctrl+C (SIGINT; commands install no handler for it) halfway through the
// download of an install and of a pull: nothing stays in the temporary or
// the working directory, the staging left under the cache home goes with
// the next run, and that run fetches again only what had not arrived whole:
// the half still missing and the one file that was cut.
TEST_F(CrashTest, InterruptedDownloadsLeaveNothingOutsideTheCacheHome) {
  RequireSignatures();
  constexpr int kFiles = 32;
  constexpr int64_t kFileSize = 256 << 10;
  std::vector<support::BundleFile> files;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back({"share/big/file-" + std::to_string(i),
                     support::PseudoRandomBytes(kFileSize, static_cast<uint32_t>(i))});
  }
  manifest::Manifest m = support::TestManifest("crash/big", "1.0");
  m.Type = "generic";
  Publish(std::move(m), files);
  ASSERT_FALSE(HasFailure());
  const std::string port = registry->host().substr(registry->host().rfind(':') + 1);
  Relay relay(std::stoi(port));
  const std::string ref = relay.host() + "/crash/big:1.0";
  const int64_t total = kFiles * kFileSize;

  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"install", {"install", "--progress", "json", ref}},
      {"pull", {"pull", "--output", "pulled", ref}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay.Reset();
    relay.HoldAfter(total / 2);
    base::exec::Command cmd{.path = QOB_BINARY, .args = c.args};
    for (const auto& [name, value] : qob.env()) cmd.env.push_back(name + "=" + value);
    cmd.dir = qob.WorkDir();
    std::string err;
    cmd.stderr_to = base::exec::Output::Capture(&err);
    base::Result<base::exec::Process> p = base::exec::Process::Start(base::Background(), cmd);
    ASSERT_TRUE(p) << p.error().message();
    const bool held = relay.WaitHeld();
    p->Signal(SIGINT);
    const base::Error ended = p->Wait();
    const base::exec::ExitError* status = base::As<base::exec::ExitError>(ended);
    relay.Release();
    ASSERT_TRUE(held) << err;
    ASSERT_NE(status, nullptr) << err;
    EXPECT_EQ(status->signal, SIGINT) << err;

    EXPECT_THAT(support::Names(qob.env().at("TMPDIR")), ::testing::IsEmpty());
    EXPECT_THAT(support::Names(qob.WorkDir()), ::testing::IsEmpty());
    const std::string staging = qob.env().at("QOB_CACHE_HOME") + "/staging";
    EXPECT_THAT(support::Names(staging), ::testing::Not(::testing::IsEmpty()));

    relay.Reset();
    RunResult again = qob(c.args);
    ASSERT_EQ(again.code, 0) << again.err;
    const int64_t refetched = relay.sent();
    std::cout << c.name << ": the retry fetched " << refetched << " of " << total << " bytes ("
              << 100.0 * static_cast<double>(refetched) / static_cast<double>(total) << "%)"
              << std::endl;
    // The manifests, signatures and headers take far less than a file.
    EXPECT_LT(refetched, total / 2 + 2 * kFileSize);
    EXPECT_THAT(support::Names(staging), ::testing::IsEmpty());
    EXPECT_THAT(support::Names(qob.env().at("TMPDIR")), ::testing::IsEmpty());
    // The next case starts from an empty blob cache again.
    if (c.name == "install") {
      EXPECT_EQ(qob({"remove", "crash/big"}).code, 0);
    }
    EXPECT_EQ(qob({"cache", "prune"}).code, 0);
  }
  EXPECT_THAT(support::Names(qob.WorkDir()), ::testing::ElementsAre("pulled"));
}

}  // namespace
}  // namespace qob::tests::e2e
