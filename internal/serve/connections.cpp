#include "internal/serve/connections.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <initializer_list>
#include <list>
#include <optional>
#include <string>
#include <thread>

#include "core/base/memory.hpp"
#include "core/base/mutex.hpp"
#include "core/base/unicode.hpp"

namespace qob::serve {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 4 * 1024;

thread_local Admission::Ticket* current_ticket = nullptr;

// The threads that serve connections, one connection at a time each. A
// thread that has served one waits up to kIdleFor for the next before it
// ends (at most kMaxIdle wait at once), so that a churn of short
// connections costs the accepting thread a hand-over and not the start of a
// thread: at some 57 us a start, a stranger opening and closing connections
// as fast as it could outran the accepting thread, the listen queue
// overflowed and a new connection of the owner waited for its SYN to be
// sent again, seconds later.
// Few and briefly: each waiting thread keeps what its stack touched (some
// 50 KiB), which after a flood would stay with the server.
constexpr std::chrono::seconds kIdleFor{2};
constexpr std::size_t kMaxIdle = 8;

struct ThreadPool {
  struct Job {
    std::unique_ptr<Admission::Ticket> ticket;
    std::function<void()> serve;
  };
  base::Mutex mu;
  base::CondVar work;   // a job was queued, or stopping began
  base::CondVar ended;  // a thread ended
  std::deque<Job> queue QOB_GUARDED_BY(mu);
  std::size_t idle QOB_GUARDED_BY(mu) = 0;     // threads waiting for a job
  std::size_t threads QOB_GUARDED_BY(mu) = 0;  // threads started and not ended
  bool stopping QOB_GUARDED_BY(mu) = false;
};

// A thread of the pool: serves queued jobs until none comes for kIdleFor,
// enough others wait already, or stopping began.
void ServeJobs(const std::shared_ptr<ThreadPool>& pool,
               const std::shared_ptr<Admission>& admission) {
  while (true) {
    ThreadPool::Job job;
    {
      base::MutexLock lock(pool->mu);
      while (pool->queue.empty() && !pool->stopping && pool->idle < kMaxIdle) {
        ++pool->idle;
        bool woken = pool->work.WaitFor(pool->mu, kIdleFor);
        --pool->idle;
        if (!woken) break;
      }
      if (pool->queue.empty()) {
        --pool->threads;
        pool->ended.NotifyAll();
        return;
      }
      job = std::move(pool->queue.front());
      pool->queue.pop_front();
    }
    current_ticket = job.ticket.get();
    job.serve();
    current_ticket = nullptr;
    job = {};
    // What a flood of strangers made the connection threads allocate
    // stays in the allocator's arenas: give it back once none is left.
    if (admission->OnlyTrusted()) base::ReleaseFreedMemory();
  }
}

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
    {
      base::MutexLock lock(pool_->mu);
      pool_->queue.push_back({std::move(ticket), std::move(fn)});
      // Each waiting thread takes one job.
      if (pool_->queue.size() <= pool_->idle) {
        pool_->work.NotifyOne();
        return;
      }
      ++pool_->threads;
    }
    // The threads hold the pool, not this queue, which the HTTP server
    // deletes after shutdown.
    std::thread(ServeJobs, pool_, admission_).detach();
  }

  // Every connection ended, every thread too.
  void shutdown() override {
    admission_->Drain();
    base::MutexLock lock(pool_->mu);
    pool_->stopping = true;
    pool_->work.NotifyAll();
    while (pool_->threads > 0) pool_->ended.Wait(pool_->mu);
  }

 private:
  const std::shared_ptr<Admission> admission_;
  const std::shared_ptr<ThreadPool> pool_ = std::make_shared<ThreadPool>();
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

// How a chunked body is read: the state of its framing after the bytes
// handed out so far.
class ChunkedFraming {
 public:
  enum class Step { kMore, kDone, kBad, kTooLong };

  // Takes up to n bytes of the body from p: how many belong to it (fewer
  // than n once the body ended), and whether it goes on, ended, is
  // malformed or has more than max data bytes.
  Step Take(const char* p, std::size_t n, std::size_t max, std::size_t& taken) {
    taken = 0;
    while (taken < n) {
      if (state_ == State::kData) {
        std::size_t run = static_cast<std::size_t>(std::min<uint64_t>(left_, n - taken));
        taken += run;
        left_ -= run;
        if (left_ == 0) state_ = State::kDataCR;
        continue;
      }
      Step step = next(p[taken++], max);
      if (step != Step::kMore) return step;
    }
    return Step::kMore;
  }
  bool done() const { return state_ == State::kDone; }

 private:
  enum class State { kSize, kExtension, kSizeLF, kData, kDataCR, kDataLF, kLastCR, kLastLF, kDone };
  // A size of more hex digits than this, or a size line longer than
  // kMaxLine, is refused.
  static constexpr int kMaxDigits = 15;
  static constexpr std::size_t kMaxLine = 1024;

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // One byte outside chunk data.
  Step next(char c, std::size_t max) {
    switch (state_) {
      case State::kSize:
        if (int d = Hex(c); d >= 0) {
          if (++digits_ > kMaxDigits) return Step::kBad;
          size_ = size_ * 16 + static_cast<uint64_t>(d);
          return line();
        }
        if (digits_ == 0) return Step::kBad;
        if (c == '\r') {
          state_ = State::kSizeLF;
          return Step::kMore;
        }
        if (c != ';' && c != ' ' && c != '\t') return Step::kBad;
        state_ = State::kExtension;
        return line();
      case State::kExtension:
        if (c == '\r') {
          state_ = State::kSizeLF;
          return Step::kMore;
        }
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return Step::kBad;
        return line();
      case State::kSizeLF:
        if (c != '\n') return Step::kBad;
        if (size_ == 0) {
          // Trailer fields are not read by the HTTP server: only the empty
          // line may follow the last chunk.
          state_ = State::kLastCR;
          return Step::kMore;
        }
        data_ += size_;
        if (data_ > max) return Step::kTooLong;
        left_ = size_;
        state_ = State::kData;
        return Step::kMore;
      case State::kDataCR:
        if (c != '\r') return Step::kBad;
        state_ = State::kDataLF;
        return Step::kMore;
      case State::kDataLF:
        if (c != '\n') return Step::kBad;
        state_ = State::kSize;
        size_ = 0;
        digits_ = 0;
        line_ = 0;
        return Step::kMore;
      case State::kLastCR:
        if (c != '\r') return Step::kBad;
        state_ = State::kLastLF;
        return Step::kMore;
      case State::kLastLF:
        if (c != '\n') return Step::kBad;
        state_ = State::kDone;
        return Step::kDone;
      case State::kData:
      case State::kDone:
        break;
    }
    return Step::kBad;
  }

  Step line() { return ++line_ > kMaxLine ? Step::kBad : Step::kMore; }

  State state_ = State::kSize;
  uint64_t size_ = 0;     // the size of the chunk whose line is read
  int digits_ = 0;        // its hex digits so far
  std::size_t line_ = 0;  // bytes of its size line so far
  uint64_t left_ = 0;     // bytes of the current chunk's data not yet taken
  uint64_t data_ = 0;     // data bytes of all chunks so far
};

// What the HTTP server is handed for a header that was refused: a request
// line it cannot parse, which it answers through its error handler, where
// the server finds the refusal (RefusedHead).
constexpr std::string_view kRefusedHeader = "\r\n";

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The stream of one connection: the request header read whole and parsed
// (request_head.hpp), then handed to the HTTP server in its canonical form,
// all within the header's time limit; then the body, within the body's time
// limit and size and with its framing checked; an empty body for a request
// that announces none.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(int sock, SSL* ssl, const ConnectionRules& rules,
                   const Admission::Ticket& ticket)
      : sock_(sock),
        ssl_(ssl),
        shutter_(rules.shutter),
        limits_(rules.limits),
        keep_cookie_(rules.keep_cookie),
        ticket_(ticket) {}

  // Whether another request may follow on the connection.
  bool reusable() const { return reusable_; }

  // The refusal of the current request's header, or null.
  const HeadRefusal* refusal() const { return refusal_ ? &*refusal_ : nullptr; }

  // The next request's header must be complete by deadline; left more
  // requests may follow it on the connection.
  void BeginRequest(Clock::time_point deadline, std::size_t left) {
    header_deadline_ = deadline;
    requests_left_ = left;
    in_header_ = true;
    header_.clear();
    header_ready_ = false;
    refusal_.reset();
    expect_continue_ = false;
    handed_ = 0;
    framing_ = Framing::kNone;
    chunked_ = ChunkedFraming();
    request_ = nullptr;
  }

  // The request whose header was just parsed, logged in or not: its body
  // is capped for it, and noted on it when cut.
  void Parsed(httplib::Request& req, bool trusted) {
    req.headers.erase(std::string(kBodyCutField));
    request_ = &req;
    body_max_ = trusted ? limits_.max_body : std::min(limits_.max_body, limits_.max_stranger_body);
    if (framing_ == Framing::kLength && body_left_ > body_max_) {
      // Refused unread, as too large; whatever follows is no request.
      framing_ = Framing::kUnread;
      req.set_header(std::string(kBodyCutField), "1");
      reusable_ = false;
    }
  }

  // The answer to the current request is about to be written: whether the
  // connection may carry another request after it. Not when the answer
  // refuses the request or the body was not read whole, since what follows
  // could be the rest of it.
  bool Answering(int status) {
    if (status >= 400 || !bodyRead()) reusable_ = false;
    return reusable_ && requests_left_ > 0;
  }
  std::size_t requests_left() const { return requests_left_; }
  std::chrono::milliseconds header_timeout() const { return limits_.header_timeout; }

  bool is_readable() const override {
    if (in_header_ && header_ready_) return true;
    return pos_ < buf_.size() || WaitFor(sock_, POLLIN, {wakeFd()}, deadline()) || pending();
  }
  bool is_writable() const override {
    return WaitFor(sock_, POLLOUT, {shutter_.abort_fd()}, Clock::now() + limits_.write_timeout);
  }

  ssize_t read(char* ptr, std::size_t size) override {
    return in_header_ ? readHeader(ptr, size) : readBody(ptr, size);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    Clock::time_point deadline = Clock::now() + limits_.write_timeout;
    while (true) {
      IO io = WriteSome(sock_, ssl_, ptr, size);
      if (io.retry == 0) return io.n;
      if (!WaitFor(sock_, io.retry, {shutter_.abort_fd()}, deadline)) return -1;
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
  enum class Framing {
    kNone,     // no body announced: an empty one
    kLength,   // Content-Length: body_left_ bytes
    kChunked,  // Transfer-Encoding: chunked
    kUnread,   // a body that is not read (refused, or on a method without one)
  };

  // While a header is read, stopping ends the wait; afterwards only
  // aborting does.
  int wakeFd() const { return in_header_ ? shutter_.stop_fd() : shutter_.abort_fd(); }
  Clock::time_point deadline() const { return in_header_ ? header_deadline_ : body_deadline_; }
  bool pending() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }

  bool bodyRead() const {
    switch (framing_) {
      case Framing::kNone:
        return true;
      case Framing::kLength:
        return body_left_ == 0;
      case Framing::kChunked:
        return chunked_.done();
      case Framing::kUnread:
        break;
    }
    return false;
  }

  // A read that failed (late, stopped, broken, cut, malformed): whatever
  // follows on the connection cannot be told apart from the rest of this
  // request, so the connection ends after its answer.
  ssize_t fail() {
    reusable_ = false;
    return -1;
  }

  ssize_t cutBody() {
    if (request_ != nullptr) request_->set_header(std::string(kBodyCutField), "1");
    return fail();
  }

  // Hands out the collected header, collecting it first.
  ssize_t readHeader(char* ptr, std::size_t size) {
    if (!header_ready_) {
      ssize_t n = collectHeader();
      if (n <= 0) return n;
    }
    std::size_t take = std::min(size, header_.size() - handed_);
    std::copy_n(header_.data() + handed_, take, ptr);
    handed_ += take;
    if (handed_ == header_.size()) in_header_ = false;
    return static_cast<ssize_t>(take);
  }

  // Reads until the header's empty line: 1 once the header is ready (or
  // refused), 0 at the end of the stream, -1 on a failure, a late header
  // or a stop. Bytes after the header stay buffered for the body.
  ssize_t collectHeader() {
    HeadReader reader(ticket_.trusted() ? limits_.max_header : limits_.max_stranger_header,
                      limits_.max_fields, keep_cookie_);
    while (!reader.done()) {
      if (pos_ == buf_.size()) {
        ssize_t n = fill();
        if (n <= 0) return n;
      }
      pos_ += reader.Take(std::string_view(buf_).substr(pos_));
    }
    endHeader(reader.Finish());
    return 1;
  }

  ssize_t readBody(char* ptr, std::size_t size) {
    if (framing_ == Framing::kNone || framing_ == Framing::kUnread) return 0;
    if (framing_ == Framing::kLength && body_left_ == 0) return 0;
    if (framing_ == Framing::kChunked && chunked_.done()) return 0;
    if (pos_ == buf_.size()) {
      // The client waits for leave to send the body it announced; one that
      // sent some already needs none.
      if (expect_continue_ && write(kContinue.data(), kContinue.size()) < 0) return fail();
      expect_continue_ = false;
      ssize_t n = fill();
      if (n <= 0) return n;
    }
    std::size_t take = std::min(size, buf_.size() - pos_);
    if (framing_ == Framing::kLength) {
      // Content-Length is at most body_max_ here (Parsed refused more).
      take = static_cast<std::size_t>(std::min<uint64_t>(take, body_left_));
      body_left_ -= take;
    } else {
      std::size_t taken = 0;
      switch (chunked_.Take(buf_.data() + pos_, take, body_max_, taken)) {
        case ChunkedFraming::Step::kBad:
          return fail();
        case ChunkedFraming::Step::kTooLong:
          return cutBody();
        case ChunkedFraming::Step::kMore:
        case ChunkedFraming::Step::kDone:
          break;
      }
      take = taken;
    }
    expect_continue_ = false;
    std::copy_n(buf_.data() + pos_, take, ptr);
    pos_ += take;
    return static_cast<ssize_t>(take);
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
      if (!WaitFor(sock_, io.retry, {wakeFd()}, deadline())) {
        buf_.clear();
        return fail();
      }
    }
  }

  // The header is complete and parsed: a refused one is handed on as a
  // request the HTTP server cannot parse, an accepted one in its canonical
  // form, and the body's limits start. A request that announces no body has
  // an empty one. The connection ends after a request whose header was
  // refused, one that asked for that, one whose body is over the limit (it
  // is not read), and one whose method has no body (the HTTP server does
  // not read it, so it would be taken as the next request).
  void endHeader(RequestHead head) {
    header_ready_ = true;
    if (head.refused) {
      refusal_ = std::move(head.refused);
      header_ = kRefusedHeader;
      framing_ = Framing::kUnread;
      reusable_ = false;
      return;
    }
    header_ = std::move(head.canonical);
    body_deadline_ = Clock::now() + limits_.body_timeout;
    body_max_ = limits_.max_body;
    if (!head.keep_alive) reusable_ = false;
    if (head.chunked) {
      framing_ = Framing::kChunked;
    } else if (head.length && *head.length > limits_.max_body) {
      // Refused unread by the HTTP server as too large.
      framing_ = Framing::kUnread;
      reusable_ = false;
    } else if (head.length && *head.length > 0) {
      framing_ = Framing::kLength;
      body_left_ = *head.length;
    }
    // A body the HTTP server will not read would be parsed as the next
    // request: end the connection after this one instead.
    if (framing_ != Framing::kNone && !MethodHasBody(head.method)) {
      framing_ = Framing::kUnread;
      reusable_ = false;
    }
    expect_continue_ =
        head.expect_continue && framing_ != Framing::kNone && framing_ != Framing::kUnread;
  }

  // Whether the HTTP server reads the body of a request of this method.
  static bool MethodHasBody(std::string_view method) {
    for (std::string_view m : {"POST", "PUT", "PATCH", "DELETE", "PRI"}) {
      if (method == m) return true;
    }
    return false;
  }

  const int sock_;
  SSL* const ssl_;
  const Shutter& shutter_;
  const ConnectionLimits& limits_;
  const CookieFilter& keep_cookie_;
  const Admission::Ticket& ticket_;
  std::string buf_;  // bytes read and not yet handed out from pos_
  std::size_t pos_ = 0;
  bool in_header_ = true;          // the header is not yet handed out whole
  bool header_ready_ = false;      // header_ is complete and checked
  std::size_t handed_ = 0;         // bytes of header_ handed out
  std::size_t requests_left_ = 0;  // requests that may follow the current one
  Clock::time_point header_deadline_{}, body_deadline_{};
  std::string header_;  // the current request's header, as handed to the HTTP server
  std::optional<HeadRefusal> refusal_;  // why the current header was refused
  bool expect_continue_ = false;        // "100 Continue" is owed before the body is read
  Framing framing_ = Framing::kNone;
  uint64_t body_left_ = 0;               // Content-Length bytes not yet read
  std::size_t body_max_ = 0;             // the current body's size limit
  ChunkedFraming chunked_;               // the current chunked body's framing
  bool reusable_ = true;                 // nothing of a request is left unread on the connection
  httplib::Request* request_ = nullptr;  // the current request, once parsed
};

thread_local ConnectionStream* current_stream = nullptr;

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
// most kLingerFor; a stop or an eviction (which shuts the socket down)
// ends it at once. The caller closes sock.
constexpr std::chrono::milliseconds kLingerFor{1000};

void Linger(int sock, int stop_fd) {
  ::shutdown(sock, SHUT_WR);
  Clock::time_point deadline = Clock::now() + kLingerFor;
  char buf[512];
  while (WaitFor(sock, POLLIN, {stop_fd}, deadline)) {
    ssize_t n = ::recv(sock, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
  }
}

// The request's setup once its header is read: a logged-in request makes
// its connection trusted, and the stream learns the request.
void SetUp(httplib::Request& req, ConnectionStream& stream, const ConnectionRules& rules,
           Admission::Ticket& ticket) {
  bool trusted = rules.trusted && rules.trusted(req);
  if (trusted) ticket.Trust();
  stream.Parsed(req, trusted);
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

Admission::Ticket::Ticket(std::shared_ptr<AdmissionTable> table) : table_(std::move(table)) {}

Admission::Ticket::~Ticket() {
  base::MutexLock lock(table_->mu);
  if (evicted_) {
    --table_->winding_down;
  } else {
    table_->served.remove(this);
  }
  table_->cv.NotifyAll();
}

bool Admission::Ticket::Attach(int sock) {
  base::MutexLock lock(table_->mu);
  if (evicted_) return false;
  sock_ = sock;
  return true;
}

void Admission::Ticket::Detach() {
  base::MutexLock lock(table_->mu);
  sock_ = -1;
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
    // Its thread sees the end of the stream at its next wait.
    if (evicted->sock_ >= 0) ::shutdown(evicted->sock_, SHUT_RDWR);
  }
  std::unique_ptr<Ticket> ticket(new Ticket(table_));
  table_->served.push_back(ticket.get());
  return ticket;
}

bool Admission::OnlyTrusted() {
  base::MutexLock lock(table_->mu);
  return table_->winding_down == 0 && std::all_of(table_->served.begin(), table_->served.end(),
                                                  [](const Ticket* t) { return t->trusted(); });
}

void Admission::Drain() {
  base::MutexLock lock(table_->mu);
  while (!table_->served.empty() || table_->winding_down != 0) table_->cv.Wait(table_->mu);
}

Admission::Ticket* CurrentTicket() { return current_ticket; }

httplib::Request WithAcceptEncoding(const httplib::Request& req) {
  httplib::Request out = req;
  out.headers.erase(std::string(kAcceptEncodingField));
  out.headers.erase("Accept-Encoding");
  if (req.has_header(std::string(kAcceptEncodingField))) {
    out.set_header("Accept-Encoding", req.get_header_value(std::string(kAcceptEncodingField)));
  }
  return out;
}

const HeadRefusal* RefusedHead() {
  return current_stream != nullptr ? current_stream->refusal() : nullptr;
}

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
  // With an arena per thread the first flood of connection threads left
  // some 8 MiB behind for good (a few shared arenas still kept 2-3 MiB);
  // the connection threads allocate too little for sharing one to slow
  // them.
  base::UseOneArena();
  return new ConnectionThreads(std::move(admission));
}

void FinishAnswer(const httplib::Request& /*req*/, httplib::Response& res) {
  res.headers.erase("Accept-Ranges");
  res.set_header("Accept-Ranges", "none");
  ConnectionStream* stream = current_stream;
  // Whether the client asked to end the connection the stream decided when
  // it parsed the header.
  bool keep = stream != nullptr && stream->Answering(res.status) &&
              res.get_header_value("Connection") != "close";
  res.headers.erase("Keep-Alive");
  res.headers.erase("Connection");
  if (!keep) {
    res.set_header("Connection", "close");
    return;
  }
  auto timeout = std::chrono::duration_cast<std::chrono::seconds>(stream->header_timeout());
  res.set_header("Keep-Alive", "timeout=" + std::to_string(timeout.count()) +
                                   ", max=" + std::to_string(stream->requests_left()));
}

std::size_t FitConnections(std::size_t wanted) {
  const rlim_t need = 2 * wanted + kSpareFiles;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return wanted;
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < need) {
    rlimit raised = files;
    raised.rlim_cur = files.rlim_max == RLIM_INFINITY ? need : std::min(need, files.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  if (files.rlim_cur == RLIM_INFINITY || files.rlim_cur >= need) return wanted;
  // Half of what is left after the spare descriptors: as many connections
  // may be winding down as are served.
  rlim_t room =
      files.rlim_cur > 2 * kSpareFiles ? files.rlim_cur - kSpareFiles : files.rlim_cur / 2;
  return std::max<std::size_t>(1, static_cast<std::size_t>(room / 2));
}

void ServeConnection(int sock, SSL_CTX* tls, const ConnectionRules& rules,
                     Admission::Ticket& ticket, const ProcessFunc& process) {
  const ConnectionLimits& limits = rules.limits;
  const Shutter& shutter = rules.shutter;
  Clock::time_point ready = Clock::now();
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
  // Ended to make room before it began: nothing was read, nothing to wait for.
  if (!ticket.Attach(sock)) {
    ::close(sock);
    return;
  }
  bool serve = ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK) == 0;
  if (serve && tls != nullptr) {
    ssl.reset(SSL_new(tls));
    serve = ssl && SSL_set_fd(ssl.get(), sock) == 1;
    if (serve) {
      SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
      serve = Handshake(sock, ssl.get(), {shutter.stop_fd()}, ready + limits.header_timeout);
    }
  }
  if (serve) {
    ConnectionStream stream(sock, ssl.get(), rules, ticket);
    current_stream = &stream;
    auto setup = [&](httplib::Request& req) { SetUp(req, stream, rules, ticket); };
    for (std::size_t n = 0; n < limits.max_requests; ++n) {
      std::size_t left = limits.max_requests - n - 1;
      stream.BeginRequest(ready + limits.header_timeout, left);
      bool closed = false;
      if (!process(stream, left == 0, closed, setup) || closed || !stream.reusable()) break;
      ready = Clock::now();
    }
    current_stream = nullptr;
    if (ssl) SSL_shutdown(ssl.get());
  }
  Linger(sock, shutter.stop_fd());
  ticket.Detach();
  ::close(sock);
}

namespace {

// The server and a Bind that reaches it.
template <class Server>
BoundServer bound(std::unique_ptr<Server> server) {
  BoundServer out;
  out.bind = [s = server.get()](const std::string& host, int port) { return s->Bind(host, port); };
  out.http = std::move(server);
  return out;
}

}  // namespace

BoundServer NewConnectionServer(const Shutter& shutter, ConnectionLimits limits, TrustFunc trusted,
                                CookieFilter keep_cookie) {
  return bound(std::make_unique<ConnectionServer<httplib::Server>>(
      shutter, limits, std::move(trusted), std::move(keep_cookie)));
}

BoundServer NewTLSConnectionServer(const Shutter& shutter, ConnectionLimits limits,
                                   TrustFunc trusted, CookieFilter keep_cookie,
                                   std::function<bool(SSL_CTX& ssl)> setup) {
  return bound(std::make_unique<ConnectionServer<httplib::SSLServer>>(
      shutter, limits, std::move(trusted), std::move(keep_cookie), std::move(setup)));
}

}  // namespace qob::serve
