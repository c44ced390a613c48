#include "core/base/http.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/hash.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/kernel_waits.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"

namespace qob::base::http {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using tests::support::PseudoRandomBytes;

// ------------------------------------------------------------ fixtures

// A request as a test server saw it.
struct Seen {
  std::string method;
  std::string path;
  std::string body;
  httplib::Headers headers;
  int remote_port = 0;
};

// An in-process server on an ephemeral loopback port. Routes are added to
// server() before Start(). released() is done when the server is going
// away, so handlers that stall wait on it.
class TestServer {
 public:
  explicit TestServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>(),
                      std::string scheme = "http")
      : server_(std::move(server)), scheme_(std::move(scheme)) {
    auto [ctx, cancel] = WithCancel(Background());
    released_ = ctx;
    release_ = cancel;
    server_->set_keep_alive_timeout(1);
  }
  ~TestServer() {
    release_();
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  httplib::Server& server() { return *server_; }
  const Context& released() const { return released_; }

  void Start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 5000 && !server_->is_running(); ++i)
      std::this_thread::sleep_for(milliseconds(1));
    ASSERT_TRUE(server_->is_running());
  }

  int port() const { return port_; }
  std::string Url(std::string_view path) const {
    return fmt::format("{}://127.0.0.1:{}{}", scheme_, port_, path);
  }

  // Every request handled so far.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void Record(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    seen_.push_back(Seen{req.method, req.path, req.body, req.headers, req.remote_port});
  }

  // Serves handler for path under every method a test uses.
  void OnAll(const std::string& path, httplib::Server::Handler handler) {
    server_->Get(path, handler);
    server_->Post(path, handler);
    server_->Put(path, handler);
    server_->Patch(path, handler);
    server_->Delete(path, handler);
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  int port_ = 0;
  std::thread thread_;
  Context released_;
  CancelFunc release_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// A server that records each request and answers with its method and body.
void AddEcho(TestServer& srv, const std::string& path = "/echo") {
  srv.OnAll(path, [&srv](const httplib::Request& req, httplib::Response& res) {
    srv.Record(req);
    res.set_header("X-Method", req.method);
    res.set_content(req.method + ":" + req.body, "text/plain");
  });
}

// Reads from fd, appending to got, until got holds marker (or the peer stops
// sending for 5 s); returns got.
std::string ReadUntil(int fd, std::string got, std::string_view marker) {
  char buf[4096];
  while (got.find(marker) == std::string::npos && got.size() < (1u << 20)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// A raw TCP server for faults that a real server does not make: each
// connection's first request head is read, then behaviour runs on the socket
// with the bytes read so far, and the socket is closed when it returns.
class RawServer {
 public:
  explicit RawServer(
      std::function<void(int fd, std::string got, const Context& released)> behaviour)
      : behaviour_(std::move(behaviour)) {
    auto [ctx, cancel] = WithCancel(Background());
    released_ = ctx;
    release_ = cancel;
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~RawServer() {
    release_();
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }
  std::string Url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  int accepted() const { return accepted_; }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      behaviour_(fd, ReadUntil(fd, "", "\r\n\r\n"), released_);
      ::close(fd);
    }
  }
  std::function<void(int, std::string, const Context&)> behaviour_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  Context released_;
  CancelFunc release_;
};

void Send(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Makes the close that follows send a reset instead of a normal end.
void ArmReset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// A body reader over a fixed text, handing out at most step bytes per call.
class TextReader : public BodyReader {
 public:
  TextReader(std::string text, std::size_t step) : text_(std::move(text)), step_(step) {}
  Result<std::size_t> Read(char* buf, std::size_t size) override {
    const std::size_t n = std::min({size, step_, text_.size() - offset_});
    std::memcpy(buf, text_.data() + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t step_;
  std::size_t offset_ = 0;
};

// A StreamBody over text that counts how often it was opened.
StreamBody TextStream(std::string text, std::optional<int64_t> length,
                      std::shared_ptr<int> opens = std::make_shared<int>(0),
                      std::size_t step = 7919) {
  StreamBody body;
  body.length = length;
  body.open = [text = std::move(text), opens, step]() -> Result<std::unique_ptr<BodyReader>> {
    ++*opens;
    return std::make_unique<TextReader>(text, step);
  };
  return body;
}

Request Get(std::string url) { return Request{.method = "GET", .url = std::move(url)}; }

// ------------------------------------------------------------ headers

TEST(HttpHeadersTest, LookupIgnoresCaseAndKeepsRepeats) {
  Headers h;
  h.Add("WWW-Authenticate", "Bearer realm=\"a\"");
  h.Add("Content-Type", "text/plain");
  h.Add("www-authenticate", "Basic realm=\"b\"");
  EXPECT_TRUE(h.Has("content-TYPE"));
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(h.Get("Missing"), "");
  EXPECT_THAT(h.Values("Www-Authenticate"), ElementsAre("Bearer realm=\"a\"", "Basic realm=\"b\""));

  h.Set("WWW-AUTHENTICATE", "one");
  EXPECT_THAT(h.Values("www-authenticate"), ElementsAre("one"));
  EXPECT_EQ(h.fields()[0].name, "WWW-AUTHENTICATE");  // replaced in place
  h.Del("content-type");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.size(), 1u);
}

// ------------------------------------------------------------ methods and bodies

TEST(HttpSessionTest, MethodsCarryTheirBodies) {
  TestServer srv;
  AddEcho(srv);
  srv.Start();
  Session session;

  struct Case {
    std::string method;
    Body body;
    std::string want_body;           // as echoed
    std::string want_length_header;  // Content-Length the server saw
  };
  const std::vector<Case> cases = {
      {"GET", std::monostate{}, "GET:", ""},
      {"PUT", std::string("put body"), "PUT:put body", "8"},
      {"POST", std::string("{\"a\":1}"), "POST:{\"a\":1}", "7"},
      {"POST", std::monostate{}, "POST:", "0"},  // an empty POST still says its length
      {"PATCH", TextStream("patch", 5), "PATCH:patch", "5"},
      {"DELETE", std::monostate{}, "DELETE:", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    Request req{.method = c.method, .url = srv.Url("/echo"), .body = c.body};
    Result<Response> resp = session.Do(Background(), req, 1 << 20);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->status_line, "200 OK");
    EXPECT_EQ(resp->body, c.want_body);
    EXPECT_EQ(resp->headers.Get("x-method"), c.method);
    const Seen seen = srv.seen().back();
    EXPECT_EQ(
        seen.headers.count("Content-Length") ? seen.headers.find("Content-Length")->second : "",
        c.want_length_header);
  }

  // HEAD: the headers of the GET, no body.
  Request head{.method = "HEAD", .url = srv.Url("/echo")};
  Result<Response> resp = session.Do(Background(), head, 1 << 20);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "");
  EXPECT_EQ(resp->headers.Get("Content-Length"), "5");  // "HEAD:"
}

TEST(HttpSessionTest, SendsOnlyTheCallersHeaders) {
  TestServer srv;
  AddEcho(srv);
  srv.Start();
  Session session;

  Request req{.method = "PUT", .url = srv.Url("/echo"), .body = PseudoRandomBytes(2 << 20, 1)};
  req.headers.Add("User-Agent", "qob/1.0");
  req.headers.Add("X-Repeat", "one");
  req.headers.Add("X-Repeat", "two");
  req.headers.Add("Content-Length", "1");  // managed by the transport
  ASSERT_TRUE(session.Do(Background(), req, 8 << 20));
  Seen seen = srv.seen().back();
  EXPECT_EQ(seen.body.size(), 2u << 20);
  EXPECT_EQ(seen.headers.find("User-Agent")->second, "qob/1.0");
  EXPECT_FALSE(seen.headers.count("Accept"));
  EXPECT_FALSE(seen.headers.count("Expect"));
  EXPECT_FALSE(seen.headers.count("Content-Type"));
  std::vector<std::string> repeats;
  for (auto [it, end] = seen.headers.equal_range("X-Repeat"); it != end; ++it) {
    repeats.push_back(it->second);
  }
  EXPECT_THAT(repeats, ElementsAre("one", "two"));

  // Without a User-Agent of the caller's, none is sent.
  ASSERT_TRUE(session.Do(Background(), Get(srv.Url("/echo")), 1 << 20));
  seen = srv.seen().back();
  EXPECT_FALSE(seen.headers.count("User-Agent"));
  EXPECT_FALSE(seen.headers.count("Accept"));
}

TEST(HttpSessionTest, ResponseHeadersKeepRepeatsAndTheirSpelling) {
  TestServer srv;
  srv.server().Get("/h", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_header("WWW-Authenticate", "Bearer realm=\"https://auth\",service=\"reg\"");
    res.set_header("WWW-Authenticate", "Basic realm=\"reg\"");
    res.set_header("link", "</v2/x?n=1>; rel=\"next\"");
  });
  srv.Start();
  Session session;
  Result<Response> resp = session.Do(Background(), Get(srv.Url("/h")), 1 << 20);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 401);
  EXPECT_EQ(resp->status_line, "401 Unauthorized");
  EXPECT_THAT(resp->headers.Values("www-authenticate"),
              ElementsAre("Bearer realm=\"https://auth\",service=\"reg\"", "Basic realm=\"reg\""));
  EXPECT_EQ(resp->headers.Get("Link"), "</v2/x?n=1>; rel=\"next\"");
  bool lower_kept = false;
  for (const Header& h : resp->headers) lower_kept |= h.name == "link";
  EXPECT_TRUE(lower_kept);
}

TEST(HttpSessionTest, StreamsLargeBodiesBothWays) {
  const std::string payload = PseudoRandomBytes(6 << 20, 7);
  const std::string want = SHA256Hex(payload);
  TestServer srv;
  srv.server().set_payload_max_length(64 << 20);
  srv.server().Put("/up", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(SHA256Hex(req.body), "text/plain");
  });
  srv.server().Get("/down", [&payload](const httplib::Request& req, httplib::Response& res) {
    auto provide = [&payload](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
      return sink.write(payload.data() + offset, std::min<std::size_t>(length, 65536));
    };
    if (req.has_param("chunked")) {
      res.set_chunked_content_provider(
          "application/octet-stream", [&payload](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= payload.size()) {
              sink.done();
              return true;
            }
            return sink.write(payload.data() + offset,
                              std::min<std::size_t>(payload.size() - offset, 100000));
          });
    } else {
      res.set_content_provider(payload.size(), "application/octet-stream", provide);
    }
  });
  srv.Start();
  Session session;

  // Uploads: known length, chunked, and a file.
  tests::support::TempDir dir;
  const std::string file = dir.Put("blob", payload);
  Result<StreamBody> from_file = FileBody(file);
  ASSERT_TRUE(from_file) << from_file.error().message();
  EXPECT_EQ(from_file->length, static_cast<int64_t>(payload.size()));
  const std::vector<std::pair<std::string, Body>> uploads = {
      {"known length", TextStream(payload, static_cast<int64_t>(payload.size()))},
      {"chunked", TextStream(payload, std::nullopt)},
      {"file", *from_file},
  };
  for (const auto& [name, body] : uploads) {
    SCOPED_TRACE(name);
    Request req{.method = "PUT", .url = srv.Url("/up"), .body = body};
    Result<Response> resp = session.Do(Background(), req, 1024);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body, want);
  }

  // Downloads into a hashing sink.
  for (const std::string path : {"/down", "/down?chunked=1"}) {
    SCOPED_TRACE(path);
    Hasher hasher;
    int64_t received = 0;
    int head_calls = 0;
    Result<Response> resp = session.Stream(Background(), Get(srv.Url(path)),
                                           [&](const Response& head) -> Result<BodySink> {
                                             ++head_calls;
                                             EXPECT_EQ(head.status, 200);
                                             return BodySink([&](std::string_view chunk) {
                                               hasher.Update(chunk);
                                               received += static_cast<int64_t>(chunk.size());
                                               return Error();
                                             });
                                           });
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(head_calls, 1);
    EXPECT_EQ(received, static_cast<int64_t>(payload.size()));
    EXPECT_EQ(hasher.FinishHex(), want);
  }
}

TEST(HttpSessionTest, StreamBodyOfTheWrongLengthFails) {
  TestServer srv;
  AddEcho(srv);
  srv.Start();
  Session session;
  struct Case {
    std::string text;
    int64_t declared;
    std::string want;
  };
  for (const Case& c : {Case{"12345", 10, "http: ContentLength=10 with Body length 5"},
                        Case{"123456789012", 10, "http: ContentLength=10 with Body length 11"}}) {
    SCOPED_TRACE(c.want);
    Request req{.method = "PUT", .url = srv.Url("/echo"), .body = TextStream(c.text, c.declared)};
    Result<Response> resp = session.Do(Background(), req, 1024);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().message(), fmt::format("Put \"{}\": {}", srv.Url("/echo"), c.want));
    EXPECT_EQ(KindOf(resp.error()), ErrorKind::kAborted);
  }

  // A body that cannot be opened fails the same way, wrapping the cause.
  tests::support::TempDir dir;
  const std::string file = dir.Put("gone", "x");
  Result<StreamBody> body = FileBody(file);
  ASSERT_TRUE(body);
  ASSERT_EQ(::unlink(file.c_str()), 0);
  Request req{.method = "PUT", .url = srv.Url("/echo"), .body = *body};
  Result<Response> resp = session.Do(Background(), req, 1024);
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().message(), HasSubstr("open " + file + ": no such file or directory"));
  EXPECT_EQ(KindOf(resp.error()), ErrorKind::kAborted);
  EXPECT_FALSE(FileBody(dir.Path("missing")));
}

// ------------------------------------------------------------ body limits and sinks

TEST(HttpSessionTest, CollectedBodyIsCappedAtTheLimit) {
  const std::string body = PseudoRandomBytes(5000, 3);
  TestServer srv;
  srv.server().Get("/fixed", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  srv.server().Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [&](std::size_t offset, httplib::DataSink& sink) {
                                       if (offset >= body.size()) {
                                         sink.done();
                                         return true;
                                       }
                                       return sink.write(body.data() + offset, 1000);
                                     });
  });
  srv.Start();
  Session session;
  for (const std::string path : {"/fixed", "/chunked"}) {
    SCOPED_TRACE(path);
    Result<Response> over = session.Do(Background(), Get(srv.Url(path)), 4999);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(),
              fmt::format("Get \"{}\": http: response body larger than 4999 bytes", srv.Url(path)));
    EXPECT_TRUE(Is(over.error(), ErrBodyTooLarge));
    EXPECT_EQ(KindOf(over.error()), ErrorKind::kAborted);

    Result<Response> exact = session.Do(Background(), Get(srv.Url(path)), 5000);
    ASSERT_TRUE(exact) << exact.error().message();
    EXPECT_EQ(exact->body, body);
  }
}

TEST(HttpSessionTest, SinkAndHeadHandlerCanAbort) {
  TestServer srv;
  AddEcho(srv);
  srv.Start();
  Session session;
  const Error refused = Sentinel("size exceeded");

  Result<Response> resp =
      session.Stream(Background(), Get(srv.Url("/echo")), [&](const Response&) -> Result<BodySink> {
        return BodySink([&](std::string_view) { return refused; });
      });
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), fmt::format("Get \"{}\": size exceeded", srv.Url("/echo")));
  EXPECT_TRUE(Is(resp.error(), refused));
  EXPECT_EQ(KindOf(resp.error()), ErrorKind::kAborted);

  resp =
      session.Stream(Background(), Get(srv.Url("/echo")),
                     [&](const Response&) -> Result<BodySink> { return std::unexpected(refused); });
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), refused));

  // A null sink drops the body; the session stays usable.
  resp = session.Stream(Background(), Get(srv.Url("/echo")),
                        [](const Response&) -> Result<BodySink> { return BodySink(); });
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "");
}

// ------------------------------------------------------------ redirects

TEST(HttpSessionTest, RedirectsChangeMethodAndBodyByStatus) {
  TestServer srv;
  AddEcho(srv);
  srv.OnAll("/moved", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.get_param_value("code"));
    res.set_header("Location", "/echo");
  });
  srv.Start();
  Session session;

  struct Case {
    int code;
    std::string method;
    std::string want_method;
    bool body_kept;
  };
  const std::vector<Case> cases = {
      {301, "POST", "GET", false}, {302, "POST", "GET", false}, {303, "PUT", "GET", false},
      {302, "GET", "GET", false},  {307, "POST", "POST", true}, {308, "PUT", "PUT", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.code, c.method));
    auto opens = std::make_shared<int>(0);
    Request req{.method = c.method, .url = srv.Url(fmt::format("/moved?code={}", c.code))};
    if (c.method != "GET") req.body = TextStream("payload", 7, opens);
    req.headers.Add("Content-Type", "application/json");
    req.headers.Add("Authorization", "Bearer same-origin");
    Result<Response> resp = session.Do(Background(), req, 1024);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->url, srv.Url("/echo"));
    const Seen seen = srv.seen().back();
    EXPECT_EQ(seen.path, "/echo");
    EXPECT_EQ(seen.method, c.want_method);
    EXPECT_EQ(seen.body, c.body_kept ? "payload" : "");
    EXPECT_EQ(seen.headers.count("Content-Type"), c.body_kept || c.method == "GET" ? 1u : 0u);
    EXPECT_EQ(seen.headers.count("Authorization"), 1u);  // same origin: kept
    if (c.method != "GET") {
      EXPECT_EQ(*opens, c.body_kept ? 2 : 1);  // replayed for 307/308
    }
  }
}

TEST(HttpSessionTest, RedirectLocationAndLimit) {
  TestServer srv;
  srv.server().Get("/a/b/start", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "../end?x=1");
  });
  srv.server().Get("/a/end", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("end " + req.get_param_value("x"), "text/plain");
  });
  srv.server().Get("/chain", [](const httplib::Request& req, httplib::Response& res) {
    const int n = std::stoi(req.get_param_value("n"));
    if (n == 0) {
      res.set_content("done", "text/plain");
      return;
    }
    res.status = 302;
    res.set_header("Location", fmt::format("/chain?n={}", n - 1));
  });
  srv.server().Get("/nowhere", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;  // no Location: the response itself is the answer
    res.set_content("stay", "text/plain");
  });
  srv.Start();
  Session session;

  Result<Response> resp = session.Do(Background(), Get(srv.Url("/a/b/start")), 1024);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "end 1");
  EXPECT_EQ(resp->url, srv.Url("/a/end?x=1"));

  resp = session.Do(Background(), Get(srv.Url("/nowhere")), 1024);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->body, "stay");

  resp = session.Do(Background(), Get(srv.Url("/chain?n=9")), 1024);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "done");

  resp = session.Do(Background(), Get(srv.Url("/chain?n=10")), 1024);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "Get \"/chain?n=0\": stopped after 10 redirects");
  EXPECT_EQ(KindOf(resp.error()), ErrorKind::kRedirect);
}

TEST(HttpSessionTest, CredentialsNeverReachAnotherOrigin) {
  TestServer home;
  TestServer other;
  AddEcho(home);
  AddEcho(other);
  std::string other_echo;
  std::string home_echo;
  home.OnAll("/away", [&](const httplib::Request& req, httplib::Response& res) {
    home.Record(req);
    res.status = std::stoi(req.get_param_value("code"));
    res.set_header("Location", other_echo);
  });
  other.server().Get("/back", [&](const httplib::Request& req, httplib::Response& res) {
    other.Record(req);
    res.status = 302;
    res.set_header("Location", home_echo);
  });
  home.Start();
  other.Start();
  other_echo = other.Url("/echo");
  home_echo = home.Url("/echo");
  Session session;

  const std::vector<std::string> credentials = {"Authorization", "Proxy-Authorization", "Cookie"};
  for (const int code : {302, 307}) {
    SCOPED_TRACE(code);
    Request req{.method = "PUT",
                .url = home.Url(fmt::format("/away?code={}", code)),
                .body = std::string("b")};
    req.headers.Add("Authorization", "Bearer secret-token");
    req.headers.Add("Proxy-Authorization", "Basic cHJveHk=");
    req.headers.Add("Cookie", "session=secret");
    req.headers.Add("X-Trace", "kept");
    Result<Response> resp = session.Do(Background(), req, 1024);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->url, other_echo);
    const Seen at_home = home.seen().back();
    const Seen away = other.seen().back();
    for (const std::string& name : credentials) {
      EXPECT_EQ(at_home.headers.count(name), 1u) << name;
      EXPECT_EQ(away.headers.count(name), 0u) << name;
    }
    EXPECT_EQ(away.headers.count("X-Trace"), 1u);
  }

  // User information in the URL is sent as basic credentials to its own
  // host only.
  Request req = Get(fmt::format("http://user:pa55@127.0.0.1:{}/away?code=302", home.port()));
  ASSERT_TRUE(session.Do(Background(), req, 1024));
  EXPECT_THAT(home.seen().back().headers.find("Authorization")->second, HasSubstr("Basic "));
  EXPECT_EQ(other.seen().back().headers.count("Authorization"), 0u);

  // The same holds the other way round: the other host's credentials do not
  // follow its redirect here.
  Request bounce = Get(other.Url("/back"));
  bounce.headers.Add("Authorization", "Bearer other-token");
  ASSERT_TRUE(session.Do(Background(), bounce, 1024));
  EXPECT_EQ(other.seen().back().headers.find("Authorization")->second, "Bearer other-token");
  EXPECT_EQ(home.seen().back().path, "/echo");
  EXPECT_EQ(home.seen().back().headers.count("Authorization"), 0u);
}

// ------------------------------------------------------------ connection reuse

TEST(HttpSessionTest, OneSessionReusesOneConnection) {
  TestServer srv;
  AddEcho(srv);
  srv.Start();
  Session session;
  const std::vector<Request> requests = {
      Get(srv.Url("/echo")),
      Request{.method = "PUT", .url = srv.Url("/echo"), .body = std::string("x")},
      Request{.method = "POST", .url = srv.Url("/echo"), .body = TextStream("y", 1)},
      Request{.method = "HEAD", .url = srv.Url("/echo")},
      Get(srv.Url("/echo")),
  };
  for (const Request& req : requests) {
    Result<Response> resp = session.Do(Background(), req, 1024);
    ASSERT_TRUE(resp) << resp.error().message();
  }
  std::set<int> ports;
  for (const Seen& s : srv.seen()) ports.insert(s.remote_port);
  EXPECT_EQ(srv.seen().size(), 5u);
  EXPECT_EQ(ports.size(), 1u);
  EXPECT_EQ(session.connections_opened(), 1);

  // Another session has its own connection.
  Session second;
  ASSERT_TRUE(second.Do(Background(), Get(srv.Url("/echo")), 1024));
  ports.insert(srv.seen().back().remote_port);
  EXPECT_EQ(ports.size(), 2u);
  EXPECT_EQ(second.connections_opened(), 1);
}

TEST(HttpSessionTest, BodyIsReplayedWhenAReusedConnectionDies) {
  // The first connection answers one request, then takes the next one and
  // closes without an answer; the client sends it again on a new connection.
  std::atomic<int> connection{0};
  std::string replayed;
  RawServer srv([&](int fd, std::string got, const Context&) {
    if (connection++ == 0) {
      Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      ReadUntil(fd, "", "payload");
      return;
    }
    got = ReadUntil(fd, std::move(got), "payload");
    replayed = got.substr(got.find("\r\n\r\n") + 4);
    Send(fd, "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
  });
  Session session;
  ASSERT_TRUE(session.Do(Background(), Get(srv.Url("/first")), 1024));
  auto opens = std::make_shared<int>(0);
  Request put{.method = "PUT", .url = srv.Url("/second"), .body = TextStream("payload", 7, opens)};
  Result<Response> resp = session.Do(Background(), put, 1024);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(*opens, 2);
  EXPECT_EQ(replayed, "payload");
  EXPECT_EQ(srv.accepted(), 2);
}

// ------------------------------------------------------------ cancellation and time-outs

TEST(HttpSessionTest, CancellingTheContextAbortsPromptly) {
  RawServer srv([](int fd, std::string, const Context& released) {
    Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n");
    Send(fd, std::string(4096, 'x'));
    released.WaitFor(seconds(20));
  });
  Session session;
  auto [ctx, cancel] = WithCancel(Background());
  auto [started, start] = WithCancel(Background());
  std::chrono::steady_clock::time_point cancelled_at;
  const pid_t streamer = ::gettid();
  std::thread canceller([&, &started = started, &cancel = cancel] {
    started.WaitFor(seconds(10));
    // Cancelled while the transfer is idle, waiting for bytes that never come.
    EXPECT_TRUE(tests::support::WaitUntilWaitingForIo(streamer));
    cancelled_at = std::chrono::steady_clock::now();
    cancel();
  });
  Result<Response> resp = session.Stream(ctx, Get(srv.Url("/big")),
                                         [&, &start = start](const Response&) -> Result<BodySink> {
                                           return BodySink([&](std::string_view) {
                                             start();
                                             return Error();
                                           });
                                         });
  const auto returned_at = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), ErrCanceled));
  EXPECT_EQ(KindOf(resp.error()), ErrorKind::kCanceled);
  EXPECT_EQ(resp.error().message(), fmt::format("Get \"{}\": context canceled", srv.Url("/big")));
  EXPECT_LT(returned_at - cancelled_at, seconds(5));  // woken, not polled out

  // A context that is done already sends nothing.
  const int before = srv.accepted();
  resp = session.Do(ctx, Get(srv.Url("/big")), 1024);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), ErrCanceled));
  EXPECT_EQ(srv.accepted(), before);
}

TEST(HttpSessionTest, DeadlinesAndTimeoutsEndAStalledTransfer) {
  RawServer srv([](int fd, std::string, const Context& released) {
    Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n");
    Send(fd, std::string(4096, 'x'));
    released.WaitFor(seconds(20));
  });
  Session session;
  const auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = WithTimeout(Background(), milliseconds(800));
  Result<Response> resp = session.Do(ctx, Get(srv.Url("/big")), 1 << 30);
  cancel();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), ErrDeadlineExceeded));
  EXPECT_EQ(KindOf(resp.error()), ErrorKind::kCanceled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));

  Request req = Get(srv.Url("/big"));
  req.timeout = milliseconds(200);
  resp = session.Do(Background(), req, 1 << 30);
  ASSERT_FALSE(resp);
  EXPECT_EQ(KindOf(resp.error()), ErrorKind::kTimeout);
  EXPECT_EQ(resp.error().message(), fmt::format("Get \"{}\": i/o timeout", srv.Url("/big")));
}

// A server that never answers fails the wait for the headers; one that
// drips its body below the rate floor fails over the rate window; both as
// time-outs, promptly. (Here the limits are short; the defaults are those
// of the header: 30 s for the headers, 1 KiB/s over 60 s.)
TEST(HttpSessionTest, TheHeaderWaitAndTheRateFloorEndSlowAnswers) {
  EXPECT_EQ(kHeaderTimeout, seconds(30));
  EXPECT_EQ(kRateWindow, seconds(60));
  EXPECT_EQ(kMinTransferRate, 1024);
  RawServer silent(
      [](int, std::string, const Context& released) { released.WaitFor(seconds(20)); });
  RawServer drip([](int fd, std::string, const Context& released) {
    Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n");
    for (int i = 0; i < 10000 && !released.WaitFor(milliseconds(5)); ++i) Send(fd, "x");
  });
  struct Case {
    const char* name;
    const RawServer& server;
    std::string reason;
  };
  for (const Case& c :
       {Case{"no answer", silent, "net/http: timeout awaiting response headers"},
        Case{"a drip", drip, "transfer slower than 1024 bytes a second for 300ms"}}) {
    SCOPED_TRACE(c.name);
    Session session;
    Request req = Get(c.server.Url("/slow"));
    req.header_timeout = milliseconds(300);
    req.rate_window = milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    Result<Response> resp = session.Do(Background(), req, 1 << 20);
    ASSERT_FALSE(resp);
    EXPECT_EQ(KindOf(resp.error()), ErrorKind::kTimeout) << resp.error().message();
    EXPECT_EQ(resp.error().message(),
              fmt::format("Get \"{}\": {}", c.server.Url("/slow"), c.reason));
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
  }
}

// ------------------------------------------------------------ classified failures

TEST(HttpSessionTest, ServerFaultsAreClassified) {
  struct Case {
    std::string name;
    std::function<void(int)> behaviour;
    ErrorKind want_kind;
    std::string want_reason;
  };
  const std::vector<Case> cases = {
      {"reset before answering", [](int fd) { ArmReset(fd); }, ErrorKind::kConnectionReset,
       "read: connection reset by peer"},
      {"reset mid-body",
       [](int fd) {
         Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
         std::this_thread::sleep_for(milliseconds(50));
         ArmReset(fd);
       },
       ErrorKind::kConnectionReset, "read: connection reset by peer"},
      {"body cut short",
       [](int fd) { Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"); },
       ErrorKind::kUnexpectedEOF, "unexpected EOF"},
      {"chunks cut short",
       [](int fd) {
         Send(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
       },
       ErrorKind::kUnexpectedEOF, "unexpected EOF"},
      {"closed without an answer", [](int) {}, ErrorKind::kUnexpectedEOF, "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer srv([&](int fd, std::string, const Context&) { c.behaviour(fd); });
    Session session;
    Result<Response> resp = session.Do(Background(), Get(srv.Url("/x")), 1 << 20);
    ASSERT_FALSE(resp);
    EXPECT_EQ(KindOf(resp.error()), c.want_kind) << resp.error().message();
    EXPECT_EQ(resp.error().message(), fmt::format("Get \"{}\": {}", srv.Url("/x"), c.want_reason));
  }
}

TEST(HttpSessionTest, RefusedConnectionAndInvalidRequests) {
  // A bound socket that does not listen refuses connections.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  Session session;
  const std::string url = fmt::format("http://127.0.0.1:{}/v2/", port);
  Request put{.method = "PUT", .url = url, .body = std::string("x")};
  Result<Response> resp = session.Do(Background(), put, 1024);
  ASSERT_FALSE(resp);
  EXPECT_EQ(
      resp.error().message(),
      fmt::format("Put \"{}\": dial tcp 127.0.0.1:{}: connect: connection refused", url, port));
  EXPECT_EQ(KindOf(resp.error()), ErrorKind::kConnectionRefused);
  const TransportError* te = As<TransportError>(resp.error());
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->method, "PUT");

  // A password in the URL never shows in a message.
  resp = session.Do(Background(), Get(fmt::format("http://user:s3cret@127.0.0.1:{}/", port)), 1024);
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().message(), HasSubstr("user:***@127.0.0.1"));
  EXPECT_THAT(resp.error().message(), Not(HasSubstr("s3cret")));
  ::close(fd);

  struct Case {
    Request req;
    std::string want;
  };
  Request bad_value = Get("http://127.0.0.1:1/");
  bad_value.headers.Add("X-Evil", "a\r\nInjected: yes");
  Request bad_name = Get("http://127.0.0.1:1/");
  bad_name.headers.Add("Bad Name", "v");
  const std::vector<Case> cases = {
      {Get("ftp://127.0.0.1/x"), "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {Get("127.0.0.1/x"), "Get \"127.0.0.1/x\": unsupported protocol scheme \"\""},
      {bad_value,
       "Get \"http://127.0.0.1:1/\": net/http: invalid header field value for \"X-Evil\""},
      {bad_name, "Get \"http://127.0.0.1:1/\": net/http: invalid header field name \"Bad Name\""},
      {Request{.method = "GE T", .url = "http://127.0.0.1:1/"},
       "Ge t \"http://127.0.0.1:1/\": net/http: invalid method \"GE T\""},
  };
  for (const Case& c : cases) {
    Result<Response> r = session.Do(Background(), c.req, 1024);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(KindOf(r.error()), ErrorKind::kInvalidRequest);
  }
}

// ------------------------------------------------------------ TLS

TEST(HttpSessionTest, ExtraCertificateAuthorityIsTrustedBesideTheSystemRoots) {
  tests::support::TestPKI pki = tests::support::MakeTestPKI("qob test CA");
  ASSERT_TRUE(pki.ca && pki.server_cert);

  TestServer srv(std::make_unique<httplib::SSLServer>(pki.server_cert.get(), pki.server_key.get()),
                 "https");
  ASSERT_TRUE(srv.server().is_valid());
  // The reuse checked below must not race the server's idle close, nor the
  // request its read limit, on a slow machine, where a TLS handshake under
  // the sanitizers can take seconds.
  srv.server().set_keep_alive_timeout(30);
  srv.server().set_read_timeout(30, 0);
  AddEcho(srv);
  srv.Start();

  tests::support::TempDir dir;
  // Other PEM blocks around the certificate are skipped.
  const std::string ca_file =
      dir.Put("ca.pem", "junk before\n-----BEGIN NOTHING-----\nAAAA\n-----END NOTHING-----\n" +
                            tests::support::ToPem(pki.ca.get()));

  Session plain;
  Result<Response> refused = plain.Do(Background(), Get(srv.Url("/echo")), 1024);
  ASSERT_FALSE(refused);
  EXPECT_EQ(KindOf(refused.error()), ErrorKind::kTLS) << refused.error().message();
  EXPECT_THAT(
      refused.error().message(),
      HasSubstr(fmt::format("Get \"{}\": tls: failed to verify certificate: ", srv.Url("/echo"))));

  Result<Session> trusting = Session::New({.ca_file = ca_file});
  ASSERT_TRUE(trusting) << trusting.error().message();
  for (int i = 0; i < 2; ++i) {
    Result<Response> resp = trusting->Do(Background(), Get(srv.Url("/echo")), 1024);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body, "GET:");
  }
  EXPECT_EQ(trusting->connections_opened(), 1);

  // Bad CA files are reported when the session is made, naming the file.
  const std::string text = dir.Put("text.pem", "just some text\n");
  Result<Session> no_certs = Session::New({.ca_file = text});
  ASSERT_FALSE(no_certs);
  EXPECT_EQ(no_certs.error().message(), "no certificates found in " + text);
  Result<Session> missing = Session::New({.ca_file = dir.Path("missing.pem")});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "read CA bundle: open " + dir.Path("missing.pem") + ": no such file or directory");

  // Only a regular file of at most 1 MiB is read: a FIFO would block, a
  // device never end.
  EXPECT_EQ(kMaxCAFileBytes, 1 << 20);
  const std::string fifo = dir.Path("fifo.pem");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = dir.Put("huge.pem", std::string((1 << 20) + 1, '#'));
  for (const std::string& path : {fifo, std::string("/dev/zero"), dir.path()}) {
    Result<Session> refused = Session::New({.ca_file = path});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "read CA bundle: " + path + ": not a regular file");
  }
  Result<Session> too_large = Session::New({.ca_file = huge});
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(), "read CA bundle: " + huge + ": larger than 1048576 bytes");
}

TEST(HttpStatusTextTest, KnownAndUnknownCodes) {
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(429), "Too Many Requests");
  EXPECT_EQ(StatusText(599), "");
}

}  // namespace
}  // namespace qob::base::http
