#include "internal/serve/connections.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "internal/serve/test_server.hpp"

namespace qob::serve {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;

using Clock = std::chrono::steady_clock;

// A server with the connection handling and three routes: GET /hello,
// GET /digits (0123456789) and POST /echo, which answers the body it got.
// A request with the field X-Owner counts as logged in.
class Served {
 public:
  explicit Served(ConnectionLimits limits)
      : http_(
            shutter_, limits, [](const httplib::Request& req) { return req.has_header("X-Owner"); },
            nullptr) {
    http_.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello", "text/plain");
    });
    http_.Get("/digits", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("0123456789", "text/plain");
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
// limit, is cut off by the header limit, and its connection closed then:
// on a fresh connection, and on one whose first request was answered (the
// limit counts from that answer).
TEST(Connections, HeaderLimitIsForTheWholeHeader) {
  constexpr auto kLimit = 1000ms;
  Served server({.header_timeout = kLimit});
  for (bool after_a_request : {false, true}) {
    // Taken before the server can start counting (at the connection, or at
    // its answer to the first request), so the figure is never short of
    // what the server waited.
    Clock::time_point start = Clock::now();
    RawConnection conn(server.port());
    if (after_a_request) {
      ASSERT_TRUE(conn.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_NE(conn.Receive("hello").find("hello"), std::string::npos);
    }
    // The request line whole, the header's fields trickling.
    ASSERT_TRUE(conn.Send("GET /hello HTTP/1.1\r\n"));
    auto took = conn.TrickleUntilClosed("X-Pad: " + std::string(2000, 'a'), 20ms, start);
    const char* what = after_a_request ? "after a request" : "fresh";
    EXPECT_GE(took, kLimit) << what;
    EXPECT_LT(took, kLimit * 1.8) << what;
  }
}

// A body that trickles in is cut off by the body limit, counted from the
// end of its header, however it is framed.
TEST(Connections, BodyLimitIsForTheWholeBody) {
  constexpr auto kLimit = 1000ms;
  Served server({.body_timeout = kLimit});
  const std::string header = "POST /echo HTTP/1.1\r\nHost: x\r\n";
  for (const std::string& framing : {std::string("Content-Length: 2000\r\n\r\n"),
                                     std::string("Transfer-Encoding: chunked\r\n\r\n7d0\r\n")}) {
    RawConnection conn(server.port());
    // Taken before the header is sent, so before the server can start
    // counting: on a busy machine the sender may run again only after the
    // server has read the header, and the figure is never short of what the
    // server waited.
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(conn.Send(header + framing));
    auto took = conn.TrickleUntilClosed(std::string(2000, 'a'), 20ms, start);
    EXPECT_GE(took, kLimit) << framing;
    EXPECT_LT(took, kLimit * 1.8) << framing;
  }
}

// Beyond the cap a new connection makes room by ending the oldest one
// that carried no logged-in request; the owner's connections stay, and
// when all served ones are the owner's a new one is closed at once.
TEST(Connections, CapEndsTheOldestStranger) {
  Served server({.max_connections = 2});
  const std::string hello = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string owners = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Owner: 1\r\n\r\n";
  RawConnection owner(server.port()), stranger(server.port());
  ASSERT_TRUE(owner.Send(owners));
  EXPECT_NE(owner.Receive("hello").find("hello"), std::string::npos);
  ASSERT_TRUE(stranger.Send(hello));
  EXPECT_NE(stranger.Receive("hello").find("hello"), std::string::npos);
  // A third is served; the stranger, not the owner, made room for it.
  RawConnection late(server.port());
  ASSERT_TRUE(late.Send(hello));
  EXPECT_NE(late.Receive("hello").find("hello"), std::string::npos);
  EXPECT_EQ(stranger.Receive(), "");  // closed without another answer
  ASSERT_TRUE(owner.Send(hello));
  EXPECT_NE(owner.Receive("hello").find("hello"), std::string::npos);
  // The owner again, on a new connection: late makes room; then every
  // served connection is the owner's and a stranger gets none.
  RawConnection second(server.port());
  ASSERT_TRUE(second.Send(owners));
  EXPECT_NE(second.Receive("hello").find("hello"), std::string::npos);
  EXPECT_EQ(late.Receive(), "");
  RawConnection refused(server.port());
  EXPECT_EQ(refused.Receive(), "");
  ASSERT_TRUE(owner.Send(hello));
  EXPECT_NE(owner.Receive("hello").find("hello"), std::string::npos);
}

// A body is cut at the limit however it is framed; a body announced two
// ways, or sent with a GET, ends the connection after the answer, so that
// nothing of it is taken for a request of its own.
TEST(Connections, FramingThatEndsTheConnection) {
  Served server({.max_body = 1000});
  const std::string next = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name, request, answer;
  } cases[] = {
      {"a chunked body over the limit",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
           [] {
             std::string chunks;
             for (int i = 0; i < 20; ++i) chunks += "64\r\n" + std::string(100, 'a') + "\r\n";
             return chunks;
           }() +
           "0\r\n\r\n" + next,
       "HTTP/1.1 400 "},
      {"Content-Length and Transfer-Encoding",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: "
       "chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n" +
           next,
       "HTTP/1.1 400 "},
      {"a GET with a body",
       "GET /digits HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(next.size()) +
           "\r\n\r\n" + next,
       "0123456789"},
  };
  for (const Case& c : cases) {
    RawConnection conn(server.port());
    conn.Send(c.request);  // the server may close before taking all of it
    std::string got = conn.Receive();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 ")) << c.name << ": " << got;
    EXPECT_NE(got.find(c.answer), std::string::npos) << c.name << ": " << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << c.name << ": " << got;
    EXPECT_EQ(got.find("hello"), std::string::npos) << c.name << ": " << got;
  }
}

// A Range field is ignored however many ranges it asks for: the whole
// body is sent once, as a whole answer.
TEST(Connections, RangesAreIgnored) {
  Served server({});
  for (std::size_t n : {1, 2, 2600}) {
    std::string ranges = "bytes=0-0";
    for (std::size_t i = 1; i < n; ++i) ranges += ",0-";
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.Send(
        "GET /digits HTTP/1.1\r\nHost: x\r\nConnection: close\r\nRange: " + ranges + "\r\n\r\n"));
    std::string got = conn.Receive();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << n << ": " << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\n0123456789")) << n << ": " << got;
    EXPECT_EQ(got.find("Content-Range"), std::string::npos) << n << ": " << got;
  }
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
