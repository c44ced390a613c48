#pragma once

// The connections of the web server. Each admitted connection gets a
// thread of its own, so a slow or idle client holds only its own thread
// and never keeps another client's request waiting. At most
// max_connections are served at once; a connection beyond them makes room
// by ending the oldest one that never carried a logged-in request (so
// clients without the token cannot lock the owner out), and is closed at
// once only when every served connection is the owner's. A connection
// holds one descriptor, its socket, which an eviction shuts down.
//
// Limits of a request: its header must be complete header_timeout after
// the connection opened, or after the connection's previous request ended,
// and is at most max_header bytes of at most max_fields fields
// (max_stranger_header bytes until the connection carried a logged-in
// request), cookies that the server does not read left out of the count
// (request_head.hpp). The connection parses the header whole before the
// HTTP library sees it, so a header that never ends costs its bytes and
// nothing more, and hands the library a canonical form of it that leaves
// the library nothing to decide. Its body, however framed, must be
// complete body_timeout after the header and is cut at max_body bytes
// (max_stranger_body for a request that is not logged in). A request
// without Content-Length and Transfer-Encoding has an empty body; "100
// Continue" is sent only when its body is read.
//
// Framing: a header that is malformed, announces its body both by length
// and as chunked, or is too large is refused (400, 414, 415, 431), and so
// is a chunked body whose framing is malformed. Whatever follows a request
// that was refused (an answer of 400 or more), answered without its whole
// body read, or whose client asked to end the connection could be the rest
// of that request, so the connection ends after such an answer, which says
// so (Connection: close); a kept connection's answer says how long it is
// kept and for how many requests more (Keep-Alive). A Range field is not
// handed on, so every answer is sent whole (the library would build one
// part per range asked for, thousands of copies of the body for one short
// field, and answer a malformed one with 416 without reading the body),
// and answers say so (Accept-Ranges: none).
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

#include "internal/serve/request_head.hpp"

namespace qob::serve {

inline constexpr std::size_t kMaxConnections = 512;
inline constexpr std::chrono::seconds kReadHeaderTimeout{10};
// Descriptors kept free of connections for the rest of the server (the
// listener, the store, the registry connections of a job).
inline constexpr std::size_t kSpareFiles = 128;
// The field that the connection adds to a request whose body it cut at
// max_body (a client's own field of this name is removed), so that the
// refusal can say the body was too large.
inline constexpr std::string_view kBodyCutField = "X-Qob-Body-Cut";
// The field under which the connection hands on the client's
// Accept-Encoding (a client's own field of this name is removed): under its
// own name the HTTP library would compress answers on the fly, for anyone.
// The static files have compressed copies of their own.
inline constexpr std::string_view kAcceptEncodingField = "X-Qob-Accept-Encoding";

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
  // The same for a request that is not logged in.
  std::size_t max_stranger_body = 4 * 1024;
  // A longer header, or one of more fields, is refused.
  std::size_t max_header = 64 * 1024;
  std::size_t max_fields = 100;
  // The same until the connection carried a logged-in request.
  std::size_t max_stranger_header = 8 * 1024;
};

// Raises the soft limit of open files, within the hard one, to what wanted
// connections need (one descriptor each, as many again for those winding
// down, and kSpareFiles); how many connections the limit then allows, at
// most wanted. Changes the whole process's limit.
std::size_t FitConnections(std::size_t wanted);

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
    // The connection's socket, which ending the connection to make room
    // shuts down (its reads and writes then fail at once); false when the
    // connection was ended already.
    bool Attach(int sock);
    // Called before the socket is closed: its number may be reused at once.
    void Detach();
    // The connection carried a logged-in request.
    void Trust() { trusted_ = true; }
    bool trusted() const { return trusted_; }

   private:
    friend class Admission;
    explicit Ticket(std::shared_ptr<AdmissionTable> table);
    std::shared_ptr<AdmissionTable> table_;
    std::atomic<bool> trusted_{false};
    bool evicted_ = false;  // guarded by the table's mutex
    int sock_ = -1;         // guarded by the table's mutex; -1: none attached
  };

  explicit Admission(std::size_t max_connections);
  // A ticket for a new connection: there is room, or the oldest connection
  // not trusted is ended for it; null when every served connection is
  // trusted, or when as many ended ones are still winding down as may be
  // served (which bounds the threads at twice the cap).
  std::unique_ptr<Ticket> Admit();
  // Whether every connection left is trusted (none is winding down).
  bool OnlyTrusted();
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
  TrustFunc trusted;         // may be empty: no request is trusted
  CookieFilter keep_cookie;  // the cookies handed on; empty: all
};
void ServeConnection(int sock, SSL_CTX* tls, const ConnectionRules& rules,
                     Admission::Ticket& ticket, const ProcessFunc& process);

// A thread for each connection that the admission lets in, a thread that
// has served one kept a while for the next (so that the accepting thread
// keeps up with any churn of connections); a refused one is closed at once
// on the accepting thread. shutdown waits until every connection and every
// thread has ended.
httplib::TaskQueue* NewConnectionThreads(std::shared_ptr<Admission> admission);

// The post-routing handler of a ConnectionServer: the answer's Connection,
// Keep-Alive and Accept-Ranges fields, from what the connection knows of
// the request it answers.
void FinishAnswer(const httplib::Request& req, httplib::Response& res);

// The HTTP server (Base: httplib::Server or httplib::SSLServer) with the
// connection handling above. Its post-routing handler is FinishAnswer:
// replacing it would keep connections whose framing is in doubt.
template <class Base>
class ConnectionServer : public Base {
 public:
  // The shutter must outlive the server; args go to Base.
  template <class... Args>
  ConnectionServer(const Shutter& shutter, ConnectionLimits limits, TrustFunc trusted,
                   CookieFilter keep_cookie, Args&&... args)
      : Base(std::forward<Args>(args)...),
        rules_{shutter, limits, std::move(trusted), std::move(keep_cookie)},
        admission_(std::make_shared<Admission>(limits.max_connections)) {
    this->new_task_queue = [admission = admission_] { return NewConnectionThreads(admission); };
    this->set_post_routing_handler(FinishAnswer);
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

// A ConnectionServer made and bound here, so that the HTTP library's
// servers are made by the connection layer only (scripts/check-rules, rule
// "request-parser"): the server, and its Bind.
struct BoundServer {
  std::unique_ptr<httplib::Server> http;
  std::function<int(const std::string& host, int port)> bind;
};
// Over plain HTTP. The shutter must outlive the server.
BoundServer NewConnectionServer(const Shutter& shutter, ConnectionLimits limits, TrustFunc trusted,
                                CookieFilter keep_cookie);
// Over TLS, with setup preparing its TLS context (the server's is_valid()
// is false when setup failed).
BoundServer NewTLSConnectionServer(const Shutter& shutter, ConnectionLimits limits,
                                   TrustFunc trusted, CookieFilter keep_cookie,
                                   std::function<bool(SSL_CTX& ssl)> setup);

// The ticket of the connection this thread serves; null on the accepting
// thread while it closes a connection that was refused.
Admission::Ticket* CurrentTicket();

// A copy of req with the client's Accept-Encoding under its own name, for
// a handler that sends a compressed copy it keeps.
httplib::Request WithAcceptEncoding(const httplib::Request& req);

// Why the header of the request this connection thread answers was
// refused, or null: the HTTP server's error handler tells the client.
const HeadRefusal* RefusedHead();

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
