// What 1000 hostile connections that never logged in cost the real qob
// serve in memory: its resident set (VmRSS and the peak VmHWM from
// /proc/<pid>/status) before each flood, at its peak while the flood is
// held for a few seconds, and how long after the flood ends it is back
// within 2 MiB of where it was before the first flood (given up after
// 10 s), so that what a flood leaves for good shows too. Each kind, then
// all kinds mixed (taking turns):
//  - fields: a header of tiny fields ("a:\r\n") just under the 8 KiB a
//    connection may send before it logged in, never ended;
//  - big header: 62.5 KiB of tiny fields (refused at 8 KiB);
//  - trickle: a header sent a byte at a time, each connection a byte every
//    100 ms;
//  - body: a login body of 4 KiB (the most a stranger may send), its last
//    byte held back;
//  - big body: a login body announced as 64 KiB (refused unread);
//  - slow reader: GET of the 232 KB stylesheet with a 4 KiB receive buffer,
//    never read;
//  - slow gzip: the same, accepting gzip (its 31 KB copy is shared).
// Prints one line per kind, with how far the memory after the flood is
// above where it was before the first flood. Then a connect churn: threads
// of strangers that open and close connections as fast as they can (one
// thread per argument after the program, default 1 and 4), while the owner
// opens a new connection every 100 ms and asks GET /api/health: the churn
// rate, and how long the owner waited (median and longest). Run it from a
// Release build, and from the sanitizer build for its figures:
//   build-release/bench/serve_flood_bench [qob] [churn threads...]
// (with QOB_CHURN_ONLY=1 in the environment, the churn only).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/mutex.hpp"
#include "tests/support/make_temp_dir.hpp"

namespace qob::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFlood = 1000;
constexpr std::chrono::seconds kHold{4};
constexpr std::chrono::seconds kReturnWithin{10};
constexpr int64_t kBackWithinKiB = 2048;

// One raw loopback connection, closed when it goes.
class Conn {
 public:
  Conn(int port, int rcvbuf) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in addr{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port))};
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Conn() { ::close(fd_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  void Send(std::string_view bytes) {
    if (ok_) ok_ = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0;
  }

 private:
  int fd_;
  bool ok_ = false;
};

// A kind of hostile connection: what it sends at once, what it trickles
// (a byte per round) and its receive buffer (0: the default).
struct Kind {
  std::string name;
  std::function<std::string(const std::string& host)> first;
  bool trickle = false;
  int rcvbuf = 0;
};

std::string TinyFields(std::size_t bytes) {
  std::string out;
  while (out.size() + 4 <= bytes) out += "a:\r\n";
  return out;
}

std::vector<Kind> Kinds() {
  return {
      {"fields",
       [](const std::string& h) {
         std::string start = "GET /api/health HTTP/1.1\r\n" + h;
         return start + TinyFields(8 * 1024 - 64 - start.size());
       }},
      {"big header",
       [](const std::string& h) { return "GET /api/health HTTP/1.1\r\n" + h + TinyFields(64000); }},
      {"trickle",
       [](const std::string& h) { return "GET /api/health HTTP/1.1\r\n" + h + "X-Slow: "; }, true},
      {"body",
       [](const std::string& h) {
         return "POST /api/login HTTP/1.1\r\n" + h +
                "Content-Type: application/json\r\nContent-Length: 4096\r\n\r\n" +
                std::string(4095, ' ');
       }},
      {"big body",
       [](const std::string& h) {
         return "POST /api/login HTTP/1.1\r\n" + h +
                "Content-Type: application/json\r\nContent-Length: 65536\r\n\r\n" +
                std::string(65535, ' ');
       }},
      {"slow reader",
       [](const std::string& h) {
         return "GET /webui-static/bootstrap.min.css HTTP/1.1\r\n" + h + "\r\n";
       },
       false, 4096},
      {"slow gzip",
       [](const std::string& h) {
         return "GET /webui-static/bootstrap.min.css HTTP/1.1\r\n" + h +
                "Accept-Encoding: gzip\r\n\r\n";
       },
       false, 4096},
  };
}

// qob serve on a port of its own, over a store in a new directory.
class Serve {
 public:
  explicit Serve(const std::string& qob) {
    auto dir = qob::tests::support::MakeTempDir("", "serve-flood-");
    if (!dir) std::abort();
    dir_ = *dir;
    base::exec::Command cmd{.path = qob,
                            .args = {"serve", "--allow-root", "--listen", "127.0.0.1:0"},
                            .env = {"HOME=" + dir_, "PATH=/usr/bin:/bin"}};
    if (const char* asan = std::getenv("ASAN_OPTIONS")) {
      cmd.env.push_back(std::string("ASAN_OPTIONS=") + asan);
    }
    cmd.stderr_to = base::exec::Output::Call([this](std::string_view chunk) {
      base::MutexLock l(mu_);
      err_.append(chunk);
      cv_.NotifyAll();
      return base::Error{};
    });
    auto process = base::exec::Process::Start(base::Background(), cmd);
    if (!process) {
      std::fprintf(stderr, "%s\n", process.error().message().c_str());
      std::exit(1);
    }
    process_.emplace(std::move(*process));
    waiter_ = std::thread([this] {
      (void)process_->Wait();
      base::MutexLock l(mu_);
      exited_ = true;
      cv_.NotifyAll();
    });
    std::string port;
    base::MutexLock l(mu_);
    while (!exited_ &&
           !RE2::PartialMatch(err_, "listening on http://127\\.0\\.0\\.1:(\\d+)/", &port)) {
      cv_.Wait(mu_);
    }
    if (port.empty()) {
      std::fprintf(stderr, "qob serve did not start:\n%s\n", err_.c_str());
      std::exit(1);
    }
    port_ = std::stoi(port);
  }
  ~Serve() {
    process_->Signal(SIGTERM);
    waiter_.join();
    (void)base::fs::RemoveAll(dir_);
  }
  int port() const { return port_; }
  // A field of /proc/<pid>/status in KiB.
  int64_t Status(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(process_->pid()) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1));
    }
    return -1;
  }
  void ResetPeak() const {
    std::ofstream("/proc/" + std::to_string(process_->pid()) + "/clear_refs") << "5";
  }

 private:
  std::string dir_;
  std::optional<base::exec::Process> process_;
  std::thread waiter_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::string err_ QOB_GUARDED_BY(mu_);
  bool exited_ QOB_GUARDED_BY(mu_) = false;
  int port_ = 0;
};

// Floods the server with the kinds (kFlood connections in all, the kinds
// taking turns) and prints the figures under name; start_kib is the
// memory before the first flood.
void Flood(const Serve& serve, const std::string& name, const std::vector<Kind>& kinds,
           int64_t start_kib) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(serve.port()) + "\r\n";
  serve.ResetPeak();
  int64_t before = serve.Status("VmRSS");
  Clock::time_point start = Clock::now();
  {
    std::vector<std::unique_ptr<Conn>> conns;
    std::vector<const Kind*> of;
    for (int i = 0; i < kFlood; ++i) {
      const Kind& k = kinds[static_cast<std::size_t>(i) % kinds.size()];
      conns.push_back(std::make_unique<Conn>(serve.port(), k.rcvbuf));
      conns.back()->Send(k.first(host));
      of.push_back(&k);
    }
    while (Clock::now() - start < kHold) {
      for (std::size_t i = 0; i < conns.size(); ++i) {
        if (of[i]->trickle) conns[i]->Send("a");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  int64_t peak = serve.Status("VmHWM");
  Clock::time_point ended = Clock::now();
  int64_t after = serve.Status("VmRSS");
  while (after > start_kib + kBackWithinKiB && Clock::now() - ended < kReturnWithin) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = serve.Status("VmRSS");
  }
  double back = std::chrono::duration<double>(Clock::now() - ended).count();
  std::printf(
      "%-12s before %5.1f MiB  peak %5.1f MiB  growth %5.1f MiB  after %5.1f MiB (%+.1f over the "
      "start)  %s %.1f s\n",
      name.c_str(), before / 1024.0, peak / 1024.0, (peak - before) / 1024.0, after / 1024.0,
      (after - start_kib) / 1024.0, after <= start_kib + kBackWithinKiB ? "back in" : "NOT back in",
      back);
  std::fflush(stdout);
}

// One GET /api/health on a new connection: how long until its answer's
// header arrived; a negative time when it failed.
double OwnerWait(int port, const std::string& host) {
  Clock::time_point start = Clock::now();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port))};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  std::string request = "GET /api/health HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
  ok = ok && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0;
  std::string got;
  char buf[4096];
  while (ok && got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!got.starts_with("HTTP/1.1 200 ")) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// threads strangers open and close connections for kChurnFor, as fast as
// they can; the owner's waits meanwhile.
constexpr std::chrono::seconds kChurnFor{6};

void Churn(const Serve& serve, int threads) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(serve.port()) + "\r\n";
  std::atomic<bool> stop{false};
  std::atomic<int64_t> opened{0};
  std::vector<std::thread> churners;
  for (int t = 0; t < threads; ++t) {
    churners.emplace_back([&] {
      sockaddr_in addr{.sin_family = AF_INET,
                       .sin_port = htons(static_cast<uint16_t>(serve.port()))};
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      while (!stop) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Closed at once with a reset, so that no port waits in TIME_WAIT.
        linger l{.l_onoff = 1, .l_linger = 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) ++opened;
        ::close(fd);
      }
    });
  }
  std::vector<double> waits;
  int failed = 0;
  Clock::time_point start = Clock::now();
  while (Clock::now() - start < kChurnFor) {
    double w = OwnerWait(serve.port(), host);
    if (w < 0) {
      ++failed;
    } else {
      waits.push_back(w);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop = true;
  for (std::thread& t : churners) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(waits.begin(), waits.end());
  double median = waits.empty() ? 0 : waits[waits.size() / 2];
  double longest = waits.empty() ? 0 : waits.back();
  std::printf(
      "churn x%-4d %7.0f connections/s  owner: %zu answered, %d failed, median %6.1f ms, longest "
      "%6.1f ms\n",
      threads, static_cast<double>(opened) / seconds, waits.size(), failed, median * 1000,
      longest * 1000);
  std::fflush(stdout);
}

}  // namespace
}  // namespace qob::bench

int main(int argc, char** argv) {
  using namespace qob::bench;
  // The flood's own descriptors: kFlood sockets.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  Serve serve(argc > 1 ? argv[1] : QOB_BINARY);
  std::vector<int> churners;
  for (int i = 2; i < argc; ++i) churners.push_back(std::atoi(argv[i]));
  if (churners.empty()) churners = {1, 4};
  if (std::getenv("QOB_CHURN_ONLY") == nullptr) {
    std::vector<Kind> kinds = Kinds();
    int64_t start = serve.Status("VmRSS");
    for (const Kind& k : kinds) Flood(serve, k.name, {k}, start);
    Flood(serve, "mix", kinds, start);
  }
  for (int threads : churners) Churn(serve, threads);
  return 0;
}
