#include "internal/serve/connections.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/base/unicode.hpp"

namespace qob::serve {
namespace {

using Clock = std::chrono::steady_clock;

// A request header longer than this is refused.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;

// Set on the accepting thread while it closes a connection beyond the cap.
thread_local bool refuse_connection = false;

class ConnectionThreads : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(std::size_t max) : max_(max) {}

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(state_->mu);
      if (state_->running < max_) {
        ++state_->running;
        std::thread([state = state_, fn = std::move(fn)] {
          fn();
          std::lock_guard lock(state->mu);
          --state->running;
          state->cv.notify_all();
        }).detach();
        return;
      }
    }
    refuse_connection = true;
    fn();
    refuse_connection = false;
  }

  void shutdown() override {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [this] { return state_->running == 0; });
  }

 private:
  // Shared with the threads, which may still unlock it after shutdown.
  struct State {
    std::mutex mu;
    std::condition_variable cv;  // a connection thread ended
    std::size_t running = 0;
  };
  const std::size_t max_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Waits until sock is ready for events or until, whichever comes first,
// deadline passes or wake_fd becomes readable. True when sock is ready.
bool WaitFor(int sock, short events, int wake_fd, Clock::time_point deadline) {
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{sock, events, 0}, {wake_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count() + 1, 60000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

// The outcome of one non-blocking read or write.
struct IO {
  ssize_t n;    // bytes moved, 0 at the end of the stream, -1 otherwise
  short retry;  // the poll events to wait for before trying again; 0: n is final
};

IO ReadSome(int sock, SSL* ssl, char* buf, std::size_t size) {
  if (ssl == nullptr) {
    ssize_t n = ::recv(sock, buf, size, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return {-1, POLLIN};
    return {n, 0};
  }
  int n = SSL_read(ssl, buf, static_cast<int>(std::min<std::size_t>(size, INT32_MAX)));
  if (n > 0) return {n, 0};
  switch (SSL_get_error(ssl, n)) {
    case SSL_ERROR_WANT_READ:
      return {-1, POLLIN};
    case SSL_ERROR_WANT_WRITE:
      return {-1, POLLOUT};
    case SSL_ERROR_ZERO_RETURN:
      return {0, 0};
    default:
      return {-1, 0};
  }
}

IO WriteSome(int sock, SSL* ssl, const char* buf, std::size_t size) {
  if (ssl == nullptr) {
    ssize_t n = ::send(sock, buf, size, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return {-1, POLLOUT};
    return {n, 0};
  }
  int n = SSL_write(ssl, buf, static_cast<int>(std::min<std::size_t>(size, INT32_MAX)));
  if (n > 0) return {n, 0};
  switch (SSL_get_error(ssl, n)) {
    case SSL_ERROR_WANT_READ:
      return {-1, POLLIN};
    case SSL_ERROR_WANT_WRITE:
      return {-1, POLLOUT};
    default:
      return {-1, 0};
  }
}

void Address(int sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  if ((peer ? ::getpeername(sock, sa, &len) : ::getsockname(sock, sa, &len)) != 0) return;
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  if (::getnameinfo(sa, len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return;
  }
  ip = host;
  port = std::atoi(serv);
}

// The stream of one connection: buffered reads that keep to the header
// time limit until the request's header is complete, and an empty body for
// a request that announces none.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(int sock, SSL* ssl, const Shutter& shutter, const ConnectionLimits& limits)
      : sock_(sock),
        ssl_(ssl),
        shutter_(shutter),
        read_timeout_(limits.read_timeout),
        write_timeout_(limits.write_timeout),
        max_body_(limits.max_body) {}

  // Whether another request may follow on the connection.
  bool reusable() const { return reusable_; }

  // The next request's header must be complete by deadline.
  void BeginRequest(Clock::time_point deadline) {
    header_deadline_ = deadline;
    in_header_ = true;
    header_.clear();
    no_body_ = false;
  }

  bool is_readable() const override {
    return pos_ < buf_.size() || WaitFor(sock_, POLLIN, wakeFd(), Clock::now() + read_timeout_) ||
           pending();
  }
  bool is_writable() const override {
    return WaitFor(sock_, POLLOUT, shutter_.abort_fd(), Clock::now() + write_timeout_);
  }

  ssize_t read(char* ptr, std::size_t size) override {
    if (!in_header_ && no_body_) return 0;
    if (pos_ == buf_.size()) {
      ssize_t n = fill();
      if (n <= 0) return n;
    }
    std::size_t take = std::min(size, buf_.size() - pos_);
    if (in_header_) {
      if (header_.size() >= kMaxHeaderBytes) return -1;
      take = takeHeader(take);
    }
    std::copy_n(buf_.data() + pos_, take, ptr);
    pos_ += take;
    return static_cast<ssize_t>(take);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    Clock::time_point deadline = Clock::now() + write_timeout_;
    while (true) {
      IO io = WriteSome(sock_, ssl_, ptr, size);
      if (io.retry == 0) return io.n;
      if (!WaitFor(sock_, io.retry, shutter_.abort_fd(), deadline)) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    Address(sock_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    Address(sock_, false, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  // While a header is read, stopping ends the wait; afterwards only
  // aborting does.
  int wakeFd() const { return in_header_ ? shutter_.stop_fd() : shutter_.abort_fd(); }
  bool pending() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }

  // Reads more bytes into the empty buffer: their count, 0 at the end of
  // the stream, -1 on a failure, a late header or a stop.
  ssize_t fill() {
    buf_.resize(kReadChunk);
    pos_ = 0;
    Clock::time_point deadline = in_header_ ? header_deadline_ : Clock::now() + read_timeout_;
    while (true) {
      IO io = ReadSome(sock_, ssl_, buf_.data(), buf_.size());
      if (io.retry == 0) {
        buf_.resize(io.n > 0 ? static_cast<std::size_t>(io.n) : 0);
        return io.n;
      }
      if (!WaitFor(sock_, io.retry, wakeFd(), deadline)) {
        buf_.clear();
        return -1;
      }
    }
  }

  // How many of the next n buffered bytes belong to the header (all of
  // them until the blank line that ends it), noting them.
  std::size_t takeHeader(std::size_t n) {
    std::size_t i = 0;
    while (i < n && in_header_) {
      header_ += buf_[pos_ + i++];
      if (header_.ends_with("\n\r\n")) endHeader();
    }
    return i;
  }

  // A request that announces no body has an empty one; one whose body is
  // over the limit gets none read, and the connection ends after it.
  void endHeader() {
    in_header_ = false;
    auto length = field("content-length");
    no_body_ = !length && !field("transfer-encoding");
    if (length) {
      std::string_view digits = base::TrimSpace(*length);
      uint64_t n = 0;
      auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (err != std::errc() || end != digits.data() + digits.size() || n > max_body_) {
        no_body_ = true;
        reusable_ = false;
      }
    }
  }

  // The value of the header's first field of this lower-case name.
  std::optional<std::string_view> field(std::string_view name) const {
    std::string_view text = header_;
    for (std::size_t at = text.find('\n'); at != std::string_view::npos;
         at = text.find('\n', at + 1)) {
      std::string_view line = text.substr(at + 1);
      if (line.size() > name.size() && line[name.size()] == ':' &&
          base::EqualFold(line.substr(0, name.size()), name)) {
        line = line.substr(name.size() + 1);
        return line.substr(0, line.find('\n'));
      }
    }
    return std::nullopt;
  }

  const int sock_;
  SSL* const ssl_;
  const Shutter& shutter_;
  const std::chrono::milliseconds read_timeout_, write_timeout_;
  const std::size_t max_body_;
  std::string buf_;  // bytes read and not yet handed out from pos_
  std::size_t pos_ = 0;
  bool in_header_ = true;
  Clock::time_point header_deadline_{};
  std::string header_;    // the current request's header so far
  bool no_body_ = false;  // the current request's body is not read
  bool reusable_ = true;  // no unread body is left on the connection
};

// Completes the TLS handshake by deadline.
bool Handshake(int sock, SSL* ssl, const Shutter& shutter, Clock::time_point deadline) {
  while (true) {
    int r = SSL_accept(ssl);
    if (r == 1) return true;
    int err = SSL_get_error(ssl, r);
    short events = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0 || !WaitFor(sock, events, shutter.stop_fd(), deadline)) return false;
  }
}

// Closes sock after its last answer has reached the client: closing with
// unread bytes (a body that was not read) would reset the connection and
// could take the answer with it. So the sending side is shut first, and
// what the client still sends is read and dropped until it closes, for at
// most kLingerFor.
constexpr std::chrono::milliseconds kLingerFor{1000};

void LingeringClose(int sock, const Shutter& shutter) {
  ::shutdown(sock, SHUT_WR);
  Clock::time_point deadline = Clock::now() + kLingerFor;
  char buf[4096];
  while (WaitFor(sock, POLLIN, shutter.stop_fd(), deadline)) {
    ssize_t n = ::recv(sock, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
  }
  ::close(sock);
}

}  // namespace

Shutter::Shutter()
    : stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      abort_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Shutter::~Shutter() {
  ::close(stop_fd_);
  ::close(abort_fd_);
}

void Shutter::Stop() { (void)!::eventfd_write(stop_fd_, 1); }

void Shutter::Abort() {
  Stop();
  (void)!::eventfd_write(abort_fd_, 1);
}

httplib::TaskQueue* NewConnectionThreads(std::size_t max_connections) {
  return new ConnectionThreads(max_connections);
}

void ServeConnection(int sock, SSL_CTX* tls, const ConnectionLimits& limits, const Shutter& shutter,
                     const ProcessFunc& process) {
  if (refuse_connection) {
    // Beyond the cap, on the accepting thread: closed at once.
    ::close(sock);
    return;
  }
  Clock::time_point ready = Clock::now();
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
  bool serve = ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK) == 0;
  if (serve && tls != nullptr) {
    ssl.reset(SSL_new(tls));
    serve = ssl && SSL_set_fd(ssl.get(), sock) == 1;
    if (serve) {
      SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
      serve = Handshake(sock, ssl.get(), shutter, ready + limits.header_timeout);
    }
  }
  if (serve) {
    ConnectionStream stream(sock, ssl.get(), shutter, limits);
    for (std::size_t n = 0; n < limits.max_requests; ++n) {
      stream.BeginRequest(ready + limits.header_timeout);
      bool closed = false;
      if (!process(stream, n + 1 == limits.max_requests, closed) || closed || !stream.reusable()) {
        break;
      }
      ready = Clock::now();
    }
    if (ssl) SSL_shutdown(ssl.get());
  }
  LingeringClose(sock, shutter);
}

}  // namespace qob::serve
