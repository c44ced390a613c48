#pragma once

// The connections of the web server. Each accepted connection gets a
// thread of its own (up to kMaxConnections at once; a connection beyond
// that is closed at once), so a slow or idle client holds only its own
// thread and never keeps another client's request waiting. A request's
// header must be complete kReadHeaderTimeout after the connection opened,
// or after the connection's previous request ended; else the connection is
// closed. A request without Content-Length and Transfer-Encoding has an
// empty body; a body over the limit is not read. Stopping is in two steps: Stop ends connections
// that wait for a request header, Abort also ends the reads and writes of requests in flight.
//
// Concurrency: Shutter is safe from any thread; each connection is served
// on its own thread only.

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>

namespace qob::serve {

inline constexpr std::size_t kMaxConnections = 512;
inline constexpr std::chrono::seconds kReadHeaderTimeout{10};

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

// One thread per connection, at most max_connections at once (beyond them
// a connection is closed at once). shutdown waits until every connection
// thread has ended.
httplib::TaskQueue* NewConnectionThreads(std::size_t max_connections);

struct ConnectionLimits {
  std::size_t max_connections = kMaxConnections;  // served at once
  std::chrono::milliseconds header_timeout = kReadHeaderTimeout;
  std::chrono::milliseconds read_timeout{10000};  // each read of a body
  std::chrono::milliseconds write_timeout{5000};  // each write of an answer
  std::size_t max_requests = 100;                 // requests of one connection
  // A body announced longer than this is not read (the HTTP server refuses
  // it as too large), and its connection ends after the answer.
  std::size_t max_body = std::size_t{1} << 20;
};

// Serves the requests of one connection over sock until the client closes
// it, a header is late, max_requests are answered or the shutter ends it;
// tls (may be null) is the connection's TLS context, whose handshake counts
// into the first header's time. process runs one request over the stream
// (the HTTP server's request processing); close_connection asks it to end
// the connection after the answer, and it sets connection_closed when the
// client asked for that. Closes sock.
using ProcessFunc =
    std::function<bool(httplib::Stream& stream, bool close_connection, bool& connection_closed)>;
void ServeConnection(int sock, SSL_CTX* tls, const ConnectionLimits& limits, const Shutter& shutter,
                     const ProcessFunc& process);

// The HTTP server (Base: httplib::Server or httplib::SSLServer) with the
// connection handling above.
template <class Base>
class ConnectionServer : public Base {
 public:
  // The shutter must outlive the server; args go to Base.
  template <class... Args>
  ConnectionServer(const Shutter& shutter, ConnectionLimits limits, Args&&... args)
      : Base(std::forward<Args>(args)...), shutter_(shutter), limits_(limits) {
    this->new_task_queue = [max = limits.max_connections] { return NewConnectionThreads(max); };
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
  bool process_and_close_socket(socket_t sock) override {
    SSL_CTX* tls = nullptr;
    if constexpr (std::is_base_of_v<httplib::SSLServer, Base>) tls = this->ssl_context();
    ServeConnection(sock, tls, limits_, shutter_,
                    [this](httplib::Stream& stream, bool close_connection, bool& closed) {
                      return this->process_request(stream, close_connection, closed, nullptr);
                    });
    return true;
  }

  const Shutter& shutter_;
  const ConnectionLimits limits_;
};

}  // namespace qob::serve
