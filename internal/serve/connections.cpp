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
#include <initializer_list>
#include <list>
#include <optional>
#include <string>
#include <thread>

#include "core/base/mutex.hpp"
#include "core/base/unicode.hpp"

namespace qob::serve {
namespace {

using Clock = std::chrono::steady_clock;

// A request header longer than this is refused.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;

thread_local Admission::Ticket* current_ticket = nullptr;

class ConnectionThreads : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(std::shared_ptr<Admission> admission)
      : admission_(std::move(admission)) {}

  void enqueue(std::function<void()> fn) override {
    std::unique_ptr<Admission::Ticket> ticket = admission_->Admit();
    if (!ticket) {
      // Refused: fn closes the connection at once, on this thread.
      fn();
      return;
    }
    std::thread([ticket = std::move(ticket), fn = std::move(fn)] {
      current_ticket = ticket.get();
      fn();
      current_ticket = nullptr;
    }).detach();
  }

  void shutdown() override { admission_->Drain(); }

 private:
  const std::shared_ptr<Admission> admission_;
};

// Waits until sock is ready for events or until, whichever comes first,
// deadline passes or one of the wake fds (-1: none) becomes readable. True
// when sock is ready.
bool WaitFor(int sock, short events, std::initializer_list<int> wake, Clock::time_point deadline) {
  pollfd fds[3] = {{sock, events, 0}};
  nfds_t n = 1;
  for (int fd : wake) {
    if (fd >= 0 && n < std::size(fds)) fds[n++] = {fd, POLLIN, 0};
  }
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    int ready = ::poll(fds, n, static_cast<int>(std::min<int64_t>(left.count() + 1, 60000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    for (nfds_t i = 1; i < n; ++i) {
      if (fds[i].revents != 0) return false;
    }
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
// time limit until the request's header is complete, then to the body's
// time limit and size; an empty body for a request that announces none.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(int sock, SSL* ssl, const Shutter& shutter, const ConnectionLimits& limits,
                   int evict_fd)
      : sock_(sock), ssl_(ssl), shutter_(shutter), limits_(limits), evict_fd_(evict_fd) {}

  // Whether another request may follow on the connection.
  bool reusable() const { return reusable_; }

  // The next request's header must be complete by deadline.
  void BeginRequest(Clock::time_point deadline) {
    header_deadline_ = deadline;
    in_header_ = true;
    header_.clear();
    no_body_ = false;
    request_ = nullptr;
  }

  // The request whose header was just parsed: its body, if cut, is noted
  // on it.
  void Parsed(httplib::Request& req) {
    req.headers.erase(std::string(kBodyCutField));
    request_ = &req;
  }

  bool is_readable() const override {
    return pos_ < buf_.size() || WaitFor(sock_, POLLIN, {wakeFd(), evict_fd_}, deadline()) ||
           pending();
  }
  bool is_writable() const override {
    return WaitFor(sock_, POLLOUT, {shutter_.abort_fd(), evict_fd_},
                   Clock::now() + limits_.write_timeout);
  }

  ssize_t read(char* ptr, std::size_t size) override {
    if (!in_header_ && no_body_) return 0;
    if (!in_header_ && body_left_ == 0) return cutBody();
    if (pos_ == buf_.size()) {
      ssize_t n = fill();
      if (n <= 0) return n;
    }
    std::size_t take = std::min(size, buf_.size() - pos_);
    if (in_header_) {
      if (header_.size() >= kMaxHeaderBytes) return fail();
      take = takeHeader(take);
    } else {
      take = std::min(take, body_left_);
      body_left_ -= take;
    }
    std::copy_n(buf_.data() + pos_, take, ptr);
    pos_ += take;
    return static_cast<ssize_t>(take);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    Clock::time_point deadline = Clock::now() + limits_.write_timeout;
    while (true) {
      IO io = WriteSome(sock_, ssl_, ptr, size);
      if (io.retry == 0) return io.n;
      if (!WaitFor(sock_, io.retry, {shutter_.abort_fd(), evict_fd_}, deadline)) return -1;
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
  Clock::time_point deadline() const { return in_header_ ? header_deadline_ : body_deadline_; }
  bool pending() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }

  // A read that failed (late, stopped, broken, cut): whatever follows on
  // the connection cannot be told apart from the rest of this request, so
  // the connection ends after its answer, which says so.
  ssize_t fail() {
    reusable_ = false;
    if (request_ != nullptr) {
      request_->headers.erase("Connection");
      request_->set_header("Connection", "close");
    }
    return -1;
  }

  ssize_t cutBody() {
    if (request_ != nullptr) request_->set_header(std::string(kBodyCutField), "1");
    return fail();
  }

  // Reads more bytes into the empty buffer: their count, 0 at the end of
  // the stream, -1 on a failure, a late header or body, or a stop.
  ssize_t fill() {
    buf_.resize(kReadChunk);
    pos_ = 0;
    while (true) {
      IO io = ReadSome(sock_, ssl_, buf_.data(), buf_.size());
      if (io.retry == 0) {
        buf_.resize(io.n > 0 ? static_cast<std::size_t>(io.n) : 0);
        return io.n < 0 ? fail() : io.n;
      }
      if (!WaitFor(sock_, io.retry, {wakeFd(), evict_fd_}, deadline())) {
        buf_.clear();
        return fail();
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

  // The body's limits start. A request that announces no body has an
  // empty one. The connection ends after a request whose body is over the
  // limit (it is not read), one that announces its body in two ways (they
  // may disagree on where it ends), and one whose method has no body (the
  // HTTP server does not read it, so it would be taken as the next
  // request).
  void endHeader() {
    in_header_ = false;
    body_deadline_ = Clock::now() + limits_.body_timeout;
    body_left_ = limits_.max_body;
    auto length = field("content-length");
    auto coding = field("transfer-encoding");
    no_body_ = !length && !coding;
    // Both announced: the two may disagree on where the body ends, so
    // nothing after it is taken as another request.
    if (length && coding) reusable_ = false;
    if (length) {
      std::string_view digits = base::TrimSpace(*length);
      uint64_t n = 0;
      auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // An unreadable or too large length is refused unread; the bytes
      // that follow are no request, so the connection ends with the answer.
      if (err != std::errc() || end != digits.data() + digits.size() || n > limits_.max_body) {
        no_body_ = true;
        reusable_ = false;
      }
      if (n == 0 && !coding) no_body_ = true;
    }
    // A body the HTTP server will not read would be parsed as the next
    // request: end the connection after this one instead.
    if (!no_body_ && !MethodHasBody(header_)) {
      no_body_ = true;
      reusable_ = false;
    }
  }

  // Whether the HTTP server reads the body of the request that header
  // begins.
  static bool MethodHasBody(std::string_view header) {
    std::string_view method = header.substr(0, header.find(' '));
    for (std::string_view m : {"POST", "PUT", "PATCH", "DELETE", "PRI"}) {
      if (method == m) return true;
    }
    return false;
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
  const ConnectionLimits& limits_;
  const int evict_fd_;
  std::string buf_;  // bytes read and not yet handed out from pos_
  std::size_t pos_ = 0;
  bool in_header_ = true;
  Clock::time_point header_deadline_{}, body_deadline_{};
  std::string header_;                   // the current request's header so far
  bool no_body_ = false;                 // the current request's body is not read
  std::size_t body_left_ = 0;            // bytes of the current body that may still be read
  bool reusable_ = true;                 // no unread body is left on the connection
  httplib::Request* request_ = nullptr;  // the current request, once parsed
};

// Completes the TLS handshake by deadline.
bool Handshake(int sock, SSL* ssl, std::initializer_list<int> wake, Clock::time_point deadline) {
  while (true) {
    int r = SSL_accept(ssl);
    if (r == 1) return true;
    int err = SSL_get_error(ssl, r);
    short events = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0 || !WaitFor(sock, events, wake, deadline)) return false;
  }
}

// Closes sock after its last answer has reached the client: closing with
// unread bytes (a body that was not read) would reset the connection and
// could take the answer with it. So the sending side is shut first, and
// what the client still sends is read and dropped until it closes, for at
// most kLingerFor; a stop or an eviction closes at once.
constexpr std::chrono::milliseconds kLingerFor{1000};

void LingeringClose(int sock, std::initializer_list<int> wake) {
  ::shutdown(sock, SHUT_WR);
  Clock::time_point deadline = Clock::now() + kLingerFor;
  char buf[4096];
  while (WaitFor(sock, POLLIN, wake, deadline)) {
    ssize_t n = ::recv(sock, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
  }
  ::close(sock);
}

// The request's setup once its header is read: the stream learns it, a
// connection that will end says so in the answer, a Range is ignored, and
// a logged-in request makes its connection trusted.
void SetUp(httplib::Request& req, ConnectionStream& stream, const ConnectionRules& rules,
           Admission::Ticket& ticket) {
  stream.Parsed(req);
  if (!stream.reusable()) {
    req.headers.erase("Connection");
    req.set_header("Connection", "close");
  }
  req.ranges.clear();
  if (rules.trusted && rules.trusted(req)) ticket.Trust();
}

}  // namespace

struct AdmissionTable {
  explicit AdmissionTable(std::size_t max) : max(max) {}
  const std::size_t max;
  base::Mutex mu;
  base::CondVar cv;                                         // a ticket left
  std::list<Admission::Ticket*> served QOB_GUARDED_BY(mu);  // oldest first; none evicted
  std::size_t winding_down QOB_GUARDED_BY(mu) = 0;          // evicted tickets not yet gone
};

Admission::Ticket::Ticket(std::shared_ptr<AdmissionTable> table)
    : table_(std::move(table)), evict_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Admission::Ticket::~Ticket() {
  {
    base::MutexLock lock(table_->mu);
    if (evicted_) {
      --table_->winding_down;
    } else {
      table_->served.remove(this);
    }
    table_->cv.NotifyAll();
  }
  ::close(evict_fd_);
}

Admission::Admission(std::size_t max_connections)
    : table_(std::make_shared<AdmissionTable>(max_connections)) {}

std::unique_ptr<Admission::Ticket> Admission::Admit() {
  base::MutexLock lock(table_->mu);
  if (table_->served.size() >= table_->max) {
    auto oldest = std::find_if(table_->served.begin(), table_->served.end(),
                               [](const Ticket* t) { return !t->trusted_; });
    // Only a connection that is not logged in makes room, and at most max
    // are ending at once: a flood of new connections cannot end them all.
    if (oldest == table_->served.end() || table_->winding_down >= table_->max) return nullptr;
    Ticket* evicted = *oldest;
    table_->served.erase(oldest);
    evicted->evicted_ = true;
    ++table_->winding_down;
    (void)!::eventfd_write(evicted->evict_fd_, 1);
  }
  std::unique_ptr<Ticket> ticket(new Ticket(table_));
  table_->served.push_back(ticket.get());
  return ticket;
}

void Admission::Drain() {
  base::MutexLock lock(table_->mu);
  while (!table_->served.empty() || table_->winding_down != 0) table_->cv.Wait(table_->mu);
}

Admission::Ticket* CurrentTicket() { return current_ticket; }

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

httplib::TaskQueue* NewConnectionThreads(std::shared_ptr<Admission> admission) {
  return new ConnectionThreads(std::move(admission));
}

void ServeConnection(int sock, SSL_CTX* tls, const ConnectionRules& rules,
                     Admission::Ticket& ticket, const ProcessFunc& process) {
  const ConnectionLimits& limits = rules.limits;
  const Shutter& shutter = rules.shutter;
  Clock::time_point ready = Clock::now();
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
  bool serve = ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK) == 0;
  if (serve && tls != nullptr) {
    ssl.reset(SSL_new(tls));
    serve = ssl && SSL_set_fd(ssl.get(), sock) == 1;
    if (serve) {
      SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
      serve = Handshake(sock, ssl.get(), {shutter.stop_fd(), ticket.evict_fd()},
                        ready + limits.header_timeout);
    }
  }
  if (serve) {
    ConnectionStream stream(sock, ssl.get(), shutter, limits, ticket.evict_fd());
    auto setup = [&](httplib::Request& req) { SetUp(req, stream, rules, ticket); };
    for (std::size_t n = 0; n < limits.max_requests; ++n) {
      stream.BeginRequest(ready + limits.header_timeout);
      bool closed = false;
      if (!process(stream, n + 1 == limits.max_requests, closed, setup) || closed ||
          !stream.reusable()) {
        break;
      }
      ready = Clock::now();
    }
    if (ssl) SSL_shutdown(ssl.get());
  }
  LingeringClose(sock, {shutter.stop_fd(), ticket.evict_fd()});
}

}  // namespace qob::serve
