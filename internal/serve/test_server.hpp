#pragma once

// A server running in this process on a thread of its own, for the tests
// and the benchmark of the server: started over a backend, ready once it
// logged its "listening on" line, stopped by its destructor; and a raw
// loopback connection for clients that misbehave. Only tests and
// benchmarks include this.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/base/mutex.hpp"
#include "internal/serve/server.hpp"

namespace qob::serve::testing {

class RunningServer {
 public:
  // Starts a server over backend with config, listening on 127.0.0.1:0
  // unless config names an address, and waits until it listens. When the
  // server cannot be made, StartError says why and nothing runs.
  RunningServer(std::shared_ptr<const Backend> backend, Config config) {
    if (config.Listen.empty()) config.Listen = "127.0.0.1:0";
    auto server = Server::New(
        std::move(backend),
        [this](const std::string& line) {
          base::MutexLock l(mu_);
          log_ += line;
          cv_.NotifyAll();
        },
        std::move(config));
    if (!server) {
      start_error_ = server.error();
      return;
    }
    server_ = std::move(*server);
    std::tie(ctx_, stop_) = base::WithCancel(base::Background());
    thread_ = std::thread([this] { result_ = server_->Run(ctx_); });
    base::MutexLock l(mu_);
    while (log_.find("listening on") == std::string::npos) cv_.Wait(mu_);
    std::string port;
    RE2::PartialMatch(log_, "listening on https?://127\\.0\\.0\\.1:(\\d+)", &port);
    port_ = std::stoi(port);
  }
  // Stops the server; a test that checks Run's result calls Stop itself.
  ~RunningServer() { (void)Stop(); }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  // Ends the server's context and waits for Run; its result (also on later
  // calls).
  base::Error Stop() {
    if (thread_.joinable()) {
      stop_();
      thread_.join();
    }
    return result_;
  }
  const base::Error& StartError() const { return start_error_; }
  int port() const { return port_; }
  // The server's own lines so far.
  std::string Log() {
    base::MutexLock l(mu_);
    return log_;
  }

 private:
  base::Error start_error_;  // why Server::New failed
  std::unique_ptr<Server> server_;
  base::Context ctx_;  // ends when Stop is called
  base::CancelFunc stop_;
  std::thread thread_;  // runs server_->Run
  base::Error result_;  // what Run returned
  base::Mutex mu_;
  base::CondVar cv_;  // a line was logged
  std::string log_ QOB_GUARDED_BY(mu_);
  int port_ = 0;
};

// A raw loopback connection, closed when it goes.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port))};
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Whether the connection was made.
  bool connected() const { return connected_; }
  // False once the server has closed the connection.
  bool Send(std::string_view bytes) {
    return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                             static_cast<ssize_t>(bytes.size());
  }
  // What arrives until the server closes the connection or the text holds
  // until (bounded by 30 s).
  std::string Receive(std::string_view until = {}) {
    std::string got;
    char buf[4096];
    while (until.empty() || got.find(until) == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  // Whether the server has sent anything not yet received, or closed the
  // connection, by the end of within: for a request not yet complete, that
  // it gave up on it.
  bool ServerSpoke(std::chrono::milliseconds within = std::chrono::milliseconds(0)) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(within.count())) > 0;
  }
  // Takes what has arrived, without waiting, into got; false once the
  // server has closed the connection (or it was never made).
  bool ReceiveNow(std::string& got) {
    char buf[4096];
    while (connected_) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return false;
    }
    return false;
  }
  // Sends bytes one at a time, waiting up to every after each for the
  // server to speak, until the server speaks, closes or all are sent; then
  // reads until the server closes the connection. How long after start the
  // connection ended: for a trickled request, when the server gave up.
  std::chrono::steady_clock::duration TrickleUntilClosed(
      std::string_view bytes, std::chrono::milliseconds every,
      std::chrono::steady_clock::time_point start) {
    for (std::size_t sent = 0; sent < bytes.size() && Send(bytes.substr(sent, 1)); ++sent) {
      if (ServerSpoke(every)) break;
    }
    Receive();
    return std::chrono::steady_clock::now() - start;
  }

 private:
  int fd_;
  bool connected_ = false;
};

}  // namespace qob::serve::testing
