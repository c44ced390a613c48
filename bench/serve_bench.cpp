// Request latencies of the web server under load, on loopback, with the
// real store backend:
//  - GET /api/packages for a store of 1000 packages with 3 versions each
//    (receipts and active versions written through the store API), asked
//    by 16 concurrent keep-alive clients for 10 s;
//  - GET /api/health from one keep-alive client for 10 s: alone; while 200
//    connections trickle header bytes (one byte each every 3 s, a closed
//    one opened again at once); while 1000 connections, more than the
//    server serves at once, trickle header or body bytes (the same way),
//    also asked by a logged-in client on a new connection each time, as a
//    new tab asks; while 40 clients keep sending wrong tokens from the
//    throttled address 127.0.0.1; and while 40 registry queries (GET
//    /api/repository) hang on a registry that takes the connection and
//    never answers.
// Prints the number of answers, the median, the 90th and 99th percentiles
// and the maximum of each. Run it from a Release build:
//   build-release/bench/serve_bench

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/json.hpp"
#include "core/base/mutex.hpp"
#include "core/base/time.hpp"
#include "internal/install/profiles.hpp"
#include "internal/pkgops/ops.hpp"
#include "internal/pkgops/registry.hpp"
#include "internal/serve/auth.hpp"
#include "internal/serve/backend.hpp"
#include "internal/serve/server.hpp"
#include "internal/serve/test_server.hpp"
#include "internal/source/source.hpp"
#include "internal/store/receipt.hpp"
#include "tests/support/make_temp_dir.hpp"

namespace qob::bench {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kPackages = 1000;
constexpr int kVersionsEach = 3;
constexpr int kPackageClients = 16;
constexpr int kHangingQueries = 40;
constexpr int kTrickling = 200;
constexpr int kManyTrickling = 1000;
constexpr std::chrono::seconds kTrickleEvery{3};
constexpr int kThrottledClients = 40;
constexpr std::chrono::seconds kRunFor{10};

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "serve_bench: %s\n", message.c_str());
  std::exit(1);
}

// A store of kPackages packages, each with kVersionsEach versions and the
// last one active.
void FillStore(const std::string& home) {
  base::Time now = base::Clock::SystemNow().UTC();
  for (int p = 0; p < kPackages; ++p) {
    std::string name = fmt::format("bench/pkg{:04}", p);
    std::string version;
    for (int v = 0; v < kVersionsEach; ++v) {
      version = fmt::format("1.{}.0", v);
      store::Receipt r{.Name = name,
                       .Version = version,
                       .Type = "generic",
                       .Platform = platform::Platform{.OS = "linux", .Arch = "amd64"},
                       .Reference = fmt::format("registry.example/{}:{}", name, version),
                       .Digest = fmt::format("sha256:{:064x}", p * kVersionsEach + v),
                       .InstalledAt = now};
      if (base::Error err = store::WriteReceipt(home, r)) Die(err.message());
    }
    if (base::Error err = install::SetActiveVersion(home, install::kDefaultProfile, name, version))
      Die(err.message());
  }
}

// A registry that completes TCP handshakes (into its accept queue) and
// never accepts or answers.
class SilentRegistry {
 public:
  SilentRegistry() {
    fd_ = base::fs::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    socklen_t len = sizeof addr;
    if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_.get(), 2 * kHangingQueries) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      Die("silent registry: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
  }
  int port() const { return port_; }
  // Connections waiting in the accept queue (for a listening socket the
  // kernel reports them as unacknowledged).
  int waiting() const {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd_.get(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
    return static_cast<int>(info.tcpi_unacked);
  }

 private:
  base::fs::UniqueFd fd_;
  int port_ = 0;
};

// A running server on 127.0.0.1 with a logged-in session.
class Running {
 public:
  explicit Running(const std::string& root)
      : server_(backendIn(root),
                {.StateDir = root + "/serve", .Scope = "user", .Version = "bench"}) {
    if (server_.StartError()) Die(server_.StartError().message());
    login(*serve::LoadOrCreateToken(root + "/serve"));
  }
  ~Running() {
    if (base::Error err = server_.Stop()) {
      std::fprintf(stderr, "serve_bench: %s\n", err.message().c_str());
    }
  }
  int port() const { return server_.port(); }
  // A client with the session's cookie and secret, keeping its
  // connection alive unless fresh.
  std::unique_ptr<httplib::Client> Client(bool fresh = false) const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", server_.port());
    c->set_keep_alive(!fresh);
    c->set_read_timeout(std::chrono::seconds(60));
    c->set_default_headers({{"Cookie", cookie_}, {"X-Qob-Session", secret_}});
    return c;
  }

 private:
  static std::shared_ptr<serve::StoreBackend> backendIn(const std::string& root) {
    auto ops = std::make_shared<pkgops::Ops>();
    ops->Home = root + "/home";
    ops->CacheHome = root + "/cache";
    ops->Registry = std::make_shared<pkgops::OCIRegistry>();
    return std::make_shared<serve::StoreBackend>(ops, config::Config{}, "", false);
  }
  void login(const std::string& token) {
    httplib::Client c("127.0.0.1", server_.port());
    auto res = c.Post("/api/login", base::json::Value{{"token", token}}.dump(), "application/json");
    if (!res || res->status != 200) Die("login failed");
    std::string set = res->get_header_value("Set-Cookie");
    cookie_ = set.substr(0, set.find(';'));
    secret_ = base::json::Value::parse(res->body)["session"];
  }

  serve::testing::RunningServer server_;
  std::string cookie_, secret_;
};

// Latencies in milliseconds of GETs of path by clients threads for
// kRunFor, each on a connection of its own when fresh; an answer other
// than 200 ends the program.
std::vector<double> Measure(const Running& server, const std::string& path, int clients,
                            bool fresh = false) {
  struct {
    base::Mutex mu;
    std::vector<double> ms QOB_GUARDED_BY(mu);
  } all;
  std::vector<std::thread> threads;
  const Clock::time_point end = Clock::now() + kRunFor;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      auto c = server.Client(fresh);
      std::vector<double> mine;
      while (Clock::now() < end) {
        Clock::time_point start = Clock::now();
        auto res = fresh ? server.Client(true)->Get(path) : c->Get(path);
        if (!res || res->status != 200) Die("GET " + path + " failed");
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      base::MutexLock lock(all.mu);
      all.ms.insert(all.ms.end(), mine.begin(), mine.end());
    });
  }
  for (std::thread& t : threads) t.join();
  base::MutexLock lock(all.mu);  // the clients have ended; held for the checker
  return std::move(all.ms);
}

void Report(const std::string& what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[static_cast<std::size_t>(q * (ms.size() - 1))]; };
  std::printf("%-52s %7zu answers  median %7.2f ms  p90 %7.2f ms  p99 %7.2f ms  max %7.2f ms\n",
              what.c_str(), ms.size(), at(0.5), at(0.9), at(0.99), ms.back());
  std::fflush(stdout);
}

// count connections send one byte each every kTrickleEvery while health
// is measured: all of them in a header, or (with_bodies) every second one
// in a body (none ever completes); one the server closed is opened again.
// With fresh, health is also asked on a new connection each time.
void HealthWhileTrickling(const Running& server, int count, bool with_bodies, bool fresh) {
  const std::string header = "GET /api/health HTTP/1.1\r\nX-Slow: " + std::string(4096, 'a');
  const std::string body =
      "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4096\r\n\r\n" +
      std::string(4096, ' ');
  std::atomic<bool> done{false};
  std::atomic<int> reopened{0}, rounds{0};
  std::thread trickler([&] {
    auto bytes = [&](int i) -> const std::string& {
      return with_bodies && i % 2 == 1 ? body : header;
    };
    std::vector<std::unique_ptr<serve::testing::RawConnection>> conns;
    for (int i = 0; i < count; ++i) {
      conns.push_back(std::make_unique<serve::testing::RawConnection>(server.port()));
    }
    std::vector<std::size_t> sent(count, 0);
    while (!done) {
      Clock::time_point next = Clock::now() + kTrickleEvery;
      for (int i = 0; i < count && !done; ++i) {
        const std::string& text = bytes(i);
        // A body's header goes at once, its body a byte at a time.
        std::size_t n = sent[i] == 0 && &text == &body ? text.find("\r\n\r\n") + 4 : 1;
        if (conns[i]->ServerSpoke() || !conns[i]->Send(text.substr(sent[i] % text.size(), n))) {
          conns[i] = std::make_unique<serve::testing::RawConnection>(server.port());
          sent[i] = 0;
          ++reopened;
        } else {
          sent[i] += n;
        }
      }
      ++rounds;
      rounds.notify_all();
      while (!done && Clock::now() < next) std::this_thread::sleep_for(milliseconds(50));
    }
  });
  // Measured from the second round on, so that the server's closing of the
  // first connections (at the header limit) and their reopening fall into
  // the measurement.
  for (int r = rounds; r < 2; r = rounds) rounds.wait(r);
  std::string what = fmt::format("{} connections trickling {}", count,
                                 with_bodies ? "headers and bodies" : "headers");
  Report("GET /api/health, " + what, Measure(server, "/api/health", 1));
  if (fresh) {
    Report("GET /api/health, new connections, " + what, Measure(server, "/api/health", 1, true));
  }
  done = true;
  trickler.join();
  std::printf("%-52s %7d reopened after the server closed them\n", "", reopened.load());
}

// 127.0.0.1 is throttled (maxFailedLogins wrong tokens), then
// kThrottledClients clients keep sending wrong tokens from it while health
// is measured.
void HealthWhileLoginsAreThrottled(const Running& server) {
  auto wrong = [](httplib::Client& c) {
    auto res = c.Post("/api/login", R"({"token":"wrong"})", "application/json");
    return res ? res->status : 0;
  };
  auto client = [&server] {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", server.port());
    c->set_keep_alive(true);
    return c;
  };
  std::vector<std::thread> first;
  for (std::size_t i = 0; i < serve::maxFailedLogins; ++i) {
    first.emplace_back([&] { wrong(*client()); });
  }
  for (std::thread& t : first) t.join();
  if (wrong(*client()) != 429) Die("127.0.0.1 is not throttled");
  std::atomic<bool> done{false};
  std::atomic<int> refused{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kThrottledClients; ++i) {
    clients.emplace_back([&] {
      auto c = client();
      while (!done) {
        int status = wrong(*c);
        if (status != 429) Die(fmt::format("a throttled login was answered {}", status));
        ++refused;
      }
    });
  }
  Report(fmt::format("GET /api/health, {} throttled logins from one address", kThrottledClients),
         Measure(server, "/api/health", 1));
  done = true;
  for (std::thread& t : clients) t.join();
  std::printf("%-52s %7d logins answered 429 meanwhile\n", "", refused.load());
}

// 40 registry queries hang while health is measured; they end when the
// server stops, which ends their backend calls.
void HealthWhileQueriesHang(const std::string& root, std::unique_ptr<Running> server) {
  SilentRegistry silent;
  std::string host = fmt::format("127.0.0.1:{}", silent.port());
  if (base::Error err = source::Add(root + "/home", "silent", host, "", false)) {
    Die(err.message());
  }
  std::vector<std::thread> hanging;
  for (int i = 0; i < kHangingQueries; ++i) {
    hanging.emplace_back([c = server->Client(), host, i] {
      c->Get(fmt::format("/api/repository?repo={}/hang/r{}", host, i));
    });
  }
  // Every query's connection waits in the silent registry's queue.
  while (silent.waiting() < kHangingQueries) std::this_thread::sleep_for(milliseconds(10));
  Report(fmt::format("GET /api/health, {} registry queries hanging", kHangingQueries),
         Measure(*server, "/api/health", 1));
  server.reset();
  for (std::thread& t : hanging) t.join();
}

}  // namespace
}  // namespace qob::bench

int main() {
  using namespace qob::bench;
  auto root = qob::tests::support::MakeTempDir("", "serve-bench-");
  if (!root) Die(root.error().message());
  FillStore(*root + "/home");
  auto server = std::make_unique<Running>(*root);
  Report(fmt::format("GET /api/packages, {}x{} versions, {} clients", kPackages, kVersionsEach,
                     kPackageClients),
         Measure(*server, "/api/packages", kPackageClients));
  Report("GET /api/health, nothing else asked", Measure(*server, "/api/health", 1));
  HealthWhileTrickling(*server, kTrickling, false, false);
  HealthWhileTrickling(*server, kManyTrickling, true, true);
  HealthWhileLoginsAreThrottled(*server);
  HealthWhileQueriesHang(*root, std::move(server));
  if (qob::base::Error err = qob::base::fs::RemoveAll(*root)) Die(err.message());
  return 0;
}
