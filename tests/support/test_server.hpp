#pragma once

// The HTTP server under the in-process fake peers of tests (the fake
// registry, the fake tolvarn): cpp-httplib on an ephemeral port of a
// loopback address, serving GET, HEAD, POST, PUT, PATCH and DELETE of every
// path with one handler, over plain HTTP or over HTTPS with a certificate
// of a fresh certificate authority for that address (its PEM file is
// ca_file()). Connections are kept alive for any number of requests, 1 s
// when idle. The server stops when the TestServer goes away. Not copyable.

#include <functional>
#include <memory>
#include <string>

namespace httplib {
struct Request;
struct Response;
class Server;
}  // namespace httplib

namespace qob::tests::support {

class TestServer {
 public:
  struct Options {
    std::string address = "127.0.0.1";
    bool tls = false;
    std::string name = "test server";  // in messages and the CA's common name
  };
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Starts serving; a failure fails the test and gives null. The handler
  // runs on the server's threads and must outlive the server.
  static std::unique_ptr<TestServer> Start(const Options& options, Handler handler);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const;
  // "http" or "https".
  const std::string& scheme() const;
  // The CA certificate of a tls server; empty otherwise.
  const std::string& ca_file() const;

 private:
  struct State;
  explicit TestServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qob::tests::support
