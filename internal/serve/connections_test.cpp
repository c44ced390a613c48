#include "internal/serve/connections.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "internal/serve/test_server.hpp"

namespace qob::serve {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;

// A server with the connection handling and two routes: GET /hello and
// POST /echo, which answers the body it got.
class Served {
 public:
  explicit Served(ConnectionLimits limits) : http_(shutter_, limits) {
    http_.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello", "text/plain");
    });
    http_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("body=[" + req.body + "]", "text/plain");
    });
    // Bound and listening: connections wait in the backlog until accepted.
    port_ = http_.Bind("127.0.0.1", 0);
    thread_ = std::thread([this] { http_.listen_after_bind(); });
  }
  ~Served() {
    http_.stop();
    shutter_.Abort();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  Shutter shutter_;
  ConnectionServer<httplib::Server> http_;
  int port_ = 0;
  std::thread thread_;
};

// A header that trickles in, a byte at a time and faster than any read
// limit, is cut off by the header limit: on a fresh connection, and on
// one whose first request was answered.
TEST(Connections, HeaderLimitIsForTheWholeHeader) {
  Served server({.header_timeout = 300ms});
  for (bool after_a_request : {false, true}) {
    RawConnection conn(server.port());
    if (after_a_request) {
      ASSERT_TRUE(conn.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_NE(conn.Receive("hello").find("hello"), std::string::npos);
    }
    const std::string header = "GET /hello HTTP/1.1\r\nX-Pad: " + std::string(2000, 'a');
    std::size_t sent = 0;
    // The slow client sends a byte, then waits up to 20 ms for the server
    // to give up on it: 2000 bytes so would last 40 s.
    while (sent < header.size() && conn.Send(header.substr(sent, 1)) && !conn.ServerSpoke(20ms)) {
      ++sent;
    }
    EXPECT_LT(sent, header.size()) << (after_a_request ? "after a request" : "fresh");
    EXPECT_TRUE(conn.ServerSpoke() || !conn.Send("x"));
  }
}

// Beyond the cap a connection is closed at once; those served stay, and
// once one of them ends there is room again.
TEST(Connections, CapOnConnections) {
  Served server({.max_connections = 2});
  auto a = std::make_unique<RawConnection>(server.port());
  RawConnection b(server.port());
  ASSERT_TRUE(a->Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(b.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Both are answered, so both are being served.
  EXPECT_NE(a->Receive("hello").find("hello"), std::string::npos);
  EXPECT_NE(b.Receive("hello").find("hello"), std::string::npos);
  RawConnection c(server.port());
  EXPECT_EQ(c.Receive(), "");  // closed without an answer
  EXPECT_FALSE(b.ServerSpoke());
  a.reset();
  // The server sees a's end and its thread goes; a new connection is then
  // served (tried again until the thread is gone).
  std::string answer;
  for (int i = 0; i < 10000 && answer.find("hello") == std::string::npos; ++i) {
    RawConnection d(server.port());
    if (d.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n")) answer = d.Receive("hello");
  }
  EXPECT_NE(answer.find("hello"), std::string::npos);
}

// A POST that announces no body has an empty one at once; announced
// bodies and pipelined requests are read as sent.
TEST(Connections, BodiesAsAnnounced) {
  Served server({});
  struct Case {
    std::string request, answer;
  } cases[] = {
      {"POST /echo HTTP/1.1\r\nHost: x\r\n\r\n", "body=[]"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "body=[abc]"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       "body=[ab]"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n", "hello"},
  };
  for (const Case& c : cases) {
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.Send(c.request));
    std::string got = conn.Receive(c.answer);
    EXPECT_NE(got.find(c.answer), std::string::npos) << c.request << " got " << got;
  }
}

}  // namespace
}  // namespace qob::serve
