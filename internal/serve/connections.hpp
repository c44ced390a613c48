#pragma once

// The connections of the web server. Each admitted connection gets a
// thread of its own, so a slow or idle client holds only its own thread
// and never keeps another client's request waiting. At most
// max_connections are served at once; a connection beyond them makes room
// by ending the oldest one that never carried a logged-in request (so
// clients without the token cannot lock the owner out), and is closed at
// once only when every served connection is the owner's.
//
// Limits of a request: its header must be complete header_timeout after
// the connection opened, or after the connection's previous request ended;
// its body, however framed, must be complete body_timeout after the header
// and is cut at max_body bytes. A header that is late, a body that is cut,
// both Content-Length and Transfer-Encoding, or a body on a request whose
// method has none ends the connection after the answer. A request without
// Content-Length and Transfer-Encoding has an empty body. A Range field is
// ignored and every answer sent whole: the HTTP library would build one
// part per range asked for (thousands of copies of the body for one short
// field) and mark a ranged answer whose handler set its status as a whole
// one (200).
//
// Stopping is in two steps: Stop ends connections that wait for a request
// header, Abort also ends the reads and writes of requests in flight.
//
// Concurrency: Shutter and the admission are safe from any thread; each
// connection is served on its own thread only.

#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>

namespace qob::serve {

inline constexpr std::size_t kMaxConnections = 512;
inline constexpr std::chrono::seconds kReadHeaderTimeout{10};
// The field that the connection adds to a request whose body it cut at
// max_body (a client's own field of this name is removed), so that the
// refusal can say the body was too large.
inline constexpr std::string_view kBodyCutField = "X-Qob-Body-Cut";

// The two stop signals shared by all connections of one server.
class Shutter {
 public:
  Shutter();
  ~Shutter();
  Shutter(const Shutter&) = delete;
  Shutter& operator=(const Shutter&) = delete;

  // Connections that wait for (the rest of) a request header end.
  void Stop();
  // Every wait of every connection ends.
  void Abort();

  int stop_fd() const { return stop_fd_; }
  int abort_fd() const { return abort_fd_; }

 private:
  int stop_fd_ = -1;   // an eventfd, readable once Stop was called
  int abort_fd_ = -1;  // an eventfd, readable once Abort was called
};

struct ConnectionLimits {
  std::size_t max_connections = kMaxConnections;  // served at once
  std::chrono::milliseconds header_timeout = kReadHeaderTimeout;
  std::chrono::milliseconds body_timeout{10000};  // the whole body, from the header's end
  std::chrono::milliseconds write_timeout{5000};  // each write of an answer
  std::size_t max_requests = 100;                 // requests of one connection
  // A body announced longer than this is not read (the HTTP server refuses
  // it as too large); one sent longer (chunked) is cut there.
  std::size_t max_body = std::size_t{1} << 20;
};

// Whether a request comes from a logged-in client; its connection is then
// never ended to make room for another.
using TrustFunc = std::function<bool(const httplib::Request& req)>;

struct AdmissionTable;

// The connections being served, in the order they were opened, and the
// choice of the one that makes room for a new one.
class Admission {
 public:
  // One admitted connection; it leaves the table when it is destroyed.
  class Ticket {
   public:
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    // Readable once the connection was ended to make room.
    int evict_fd() const { return evict_fd_; }
    // The connection carried a logged-in request.
    void Trust() { trusted_ = true; }

   private:
    friend class Admission;
    explicit Ticket(std::shared_ptr<AdmissionTable> table);
    std::shared_ptr<AdmissionTable> table_;
    int evict_fd_ = -1;
    std::atomic<bool> trusted_{false};
    bool evicted_ = false;  // guarded by the table's mutex
  };

  explicit Admission(std::size_t max_connections);
  // A ticket for a new connection: there is room, or the oldest connection
  // not trusted is ended for it; null when every served connection is
  // trusted, or when as many ended ones are still winding down as may be
  // served (which bounds the threads at twice the cap).
  std::unique_ptr<Ticket> Admit();
  // Waits until no ticket is left.
  void Drain();

 private:
  std::shared_ptr<AdmissionTable> table_;
};

// Serves the requests of one connection over sock until the client closes
// it, a limit ends it, max_requests are answered, the shutter ends it or
// its ticket is evicted; tls (may be null) is the connection's TLS context,
// whose handshake counts into the first header's time. process runs one
// request over the stream (the HTTP server's request processing), calling
// setup on the request once its header is read; close_connection asks it to
// end the connection after the answer, and it sets connection_closed when
// the client asked for that. Closes sock.
using ProcessFunc =
    std::function<bool(httplib::Stream& stream, bool close_connection, bool& connection_closed,
                       const std::function<void(httplib::Request&)>& setup)>;
struct ConnectionRules {
  const Shutter& shutter;
  ConnectionLimits limits;
  TrustFunc trusted;  // may be empty: no request is trusted
};
void ServeConnection(int sock, SSL_CTX* tls, const ConnectionRules& rules,
                     Admission::Ticket& ticket, const ProcessFunc& process);

// One thread per connection that the admission lets in; a refused one is
// closed at once on the accepting thread. shutdown waits until every
// connection thread has ended.
httplib::TaskQueue* NewConnectionThreads(std::shared_ptr<Admission> admission);

// The HTTP server (Base: httplib::Server or httplib::SSLServer) with the
// connection handling above.
template <class Base>
class ConnectionServer : public Base {
 public:
  // The shutter must outlive the server; args go to Base.
  template <class... Args>
  ConnectionServer(const Shutter& shutter, ConnectionLimits limits, TrustFunc trusted,
                   Args&&... args)
      : Base(std::forward<Args>(args)...),
        rules_{shutter, limits, std::move(trusted)},
        admission_(std::make_shared<Admission>(limits.max_connections)) {
    this->new_task_queue = [admission = admission_] { return NewConnectionThreads(admission); };
  }

  // Binds to host and port (0: a free port) with a listen queue as long as
  // the system allows, so that a burst of connections waits for no resent
  // SYN. The port, or -1.
  int Bind(const std::string& host, int port) {
    int bound =
        port == 0 ? this->bind_to_any_port(host) : (this->bind_to_port(host, port) ? port : -1);
    if (bound >= 0) ::listen(this->svr_sock_, SOMAXCONN);
    return bound;
  }

 private:
  bool process_and_close_socket(socket_t sock) override;

  const ConnectionRules rules_;
  const std::shared_ptr<Admission> admission_;
};

// The ticket of the connection this thread serves; null on the accepting
// thread while it closes a connection that was refused.
Admission::Ticket* CurrentTicket();

template <class Base>
bool ConnectionServer<Base>::process_and_close_socket(socket_t sock) {
  Admission::Ticket* ticket = CurrentTicket();
  if (ticket == nullptr) {
    ::close(sock);
    return true;
  }
  SSL_CTX* tls = nullptr;
  if constexpr (std::is_base_of_v<httplib::SSLServer, Base>) tls = this->ssl_context();
  ServeConnection(sock, tls, rules_, *ticket,
                  [this](httplib::Stream& stream, bool close_connection, bool& closed,
                         const std::function<void(httplib::Request&)>& setup) {
                    return this->process_request(stream, close_connection, closed, setup);
                  });
  return true;
}

}  // namespace qob::serve
