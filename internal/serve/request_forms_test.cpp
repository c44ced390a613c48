// Request forms sent over raw connections to a running server: what the
// connection layer's parser decides for each header, against what the
// server then did (one answer, the connection kept or ended as decided).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/base/json.hpp"
#include "internal/serve/request_head.hpp"
#include "internal/serve/test_backend.hpp"
#include "internal/serve/test_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::serve {
namespace {

using testing::RawConnection;

// One answer read off a connection: its status line's code, its header
// and its body (Content-Length long).
struct Answer {
  int status = 0;
  std::string head, body;
};

// Reads answers off conn until a final one, interim (1xx) answers counted
// into interim; status 0 when the connection ended first. pending holds
// what arrived and is not yet read.
Answer ReadAnswer(RawConnection& conn, std::string& pending, int* interim = nullptr) {
  // More bytes, once some arrive; false once the connection ended.
  const auto more = [&] {
    std::size_t before = pending.size();
    conn.ServerSpoke(std::chrono::seconds(30));
    conn.ReceiveNow(pending);
    return pending.size() > before;
  };
  while (true) {
    std::size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      if (!more()) return {};
    }
    Answer a{.status = std::atoi(pending.substr(9, 3).c_str()), .head = pending.substr(0, end)};
    pending.erase(0, end + 4);
    if (a.status >= 100 && a.status < 200) {
      if (interim != nullptr) ++*interim;
      continue;
    }
    std::size_t length = 0;
    if (std::size_t at = a.head.find("Content-Length: "); at != std::string::npos) {
      length = std::stoul(a.head.substr(at + 16));
    }
    while (pending.size() < length && more()) {
    }
    a.body = pending.substr(0, length);
    pending.erase(0, length);
    return a;
  }
}

class RequestForms : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_.StartError()) << server_.StartError().message();
    host_ = "Host: 127.0.0.1:" + std::to_string(server_.port()) + "\r\n";
    httplib::Client c("127.0.0.1", server_.port());
    auto res =
        c.Post("/api/login", base::json::Value{{"token", token()}}.dump(), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    std::string set = res->get_header_value("Set-Cookie");
    base::json::Value session = base::json::Value::parse(res->body);
    auth_ = host_ + "Cookie: " + set.substr(0, set.find(';')) +
            "\r\nX-Qob-Session: " + session["session"].get<std::string>() +
            "\r\nX-Qob-CSRF: " + session["csrf"].get<std::string>() + "\r\n";
  }
  std::string token() const { return *LoadOrCreateToken(dir_.Path("serve")); }
  Config config() const {
    return {.StateDir = dir_.Path("serve"), .Scope = "user", .Version = "1"};
  }

  tests::support::TempDir dir_;
  testing::Script script_;
  std::shared_ptr<testing::FakeBackend> backend_ =
      std::make_shared<testing::FakeBackend>(dir_.Path("home"), script_);
  testing::RunningServer server_{backend_, config()};
  std::string host_;  // the Host field, its line ended
  std::string auth_;  // the Host and the owner's session fields, each line ended
};

std::string Chunked(std::string_view body) {
  return fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body);
}

TEST_F(RequestForms, LayerDecidesAndTheServerDoes) {
  // What the layer decides for a header: it refuses it, or hands it on
  // and keeps or ends the connection after its answer.
  enum class Layer { kKeeps, kCloses, kRefuses };
  const std::string plan = R"({"kind":"upgrade","name":"app"})";
  const std::string json = "Content-Type: application/json\r\n";
  const std::string plan_length = json + "Content-Length: " + std::to_string(plan.size()) + "\r\n";
  const std::string health = "GET /api/health HTTP/1.1\r\n";
  struct Case {
    std::string name, header, body;
    bool body_after_continue;  // the body is sent once "100 Continue" came
    int status;
    Layer layer;
  } cases[] = {
      // Percent signs reach the server as sent: the HTTP library would
      // decode them in field values.
      {"a NUL escape in Host",
       "GET /api/health HTTP/1.1\r\nHost: localhost%00.evil.example:1\r\n\r\n", "", false, 421,
       Layer::kKeeps},
      {"escaped dots in Host", "GET /api/health HTTP/1.1\r\nHost: 127%2e0%2e0%2e1:1\r\n\r\n", "",
       false, 421, Layer::kKeeps},
      {"a NUL escape in an idempotency key",
       "POST /api/jobs HTTP/1.1\r\n" + auth_ + "Idempotency-Key: abcdefgh%00ijk\r\n" + json +
           "Content-Length: 2\r\n\r\n",
       "{}", false, 400, Layer::kKeeps},
      // HTTP/1.0 keeps a connection only when it asks, in any case.
      {"HTTP/1.0", "GET /api/health HTTP/1.0\r\n" + host_ + "\r\n", "", false, 200, Layer::kCloses},
      {"HTTP/1.0 with keep-alive",
       "GET /api/health HTTP/1.0\r\n" + host_ + "Connection: keep-alive\r\n\r\n", "", false, 200,
       Layer::kKeeps},
      {"HTTP/1.0 with Keep-Alive",
       "GET /api/health HTTP/1.0\r\n" + host_ + "Connection: Keep-Alive\r\n\r\n", "", false, 200,
       Layer::kKeeps},
      {"HTTP/1.0 chunked with keep-alive",
       "POST /api/plan HTTP/1.0\r\n" + auth_ + json +
           "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n",
       Chunked(plan), false, 200, Layer::kCloses},
      // Connection options are a case-insensitive list, over every field.
      {"Connection: Close", health + host_ + "Connection: Close\r\n\r\n", "", false, 200,
       Layer::kCloses},
      {"Connection: keep-alive, close", health + host_ + "Connection: keep-alive, close\r\n\r\n",
       "", false, 200, Layer::kCloses},
      {"close in a second Connection field",
       health + host_ + "Connection: keep-alive\r\nConnection: TE, CLOSE\r\n\r\n", "", false, 200,
       Layer::kCloses},
      {"Connection: keep-alive", health + host_ + "Connection: keep-alive\r\n\r\n", "", false, 200,
       Layer::kKeeps},
      // "100 Continue" only for a body that is read.
      {"a stranger's body over 4 KiB that expects 100-continue",
       "POST /api/login HTTP/1.1\r\n" + host_ + json +
           "Content-Length: 5000\r\nExpect: 100-continue\r\n\r\n",
       "", false, 400, Layer::kKeeps},
      {"the owner's body that expects 100-continue",
       "POST /api/plan HTTP/1.1\r\n" + auth_ + plan_length + "Expect: 100-Continue\r\n\r\n", plan,
       true, 200, Layer::kKeeps},
      {"the owner's body sent with Expect at once",
       "POST /api/plan HTTP/1.1\r\n" + auth_ + plan_length + "Expect: 100-continue\r\n\r\n" + plan,
       "", false, 200, Layer::kKeeps},
      {"Expect on HTTP/1.0",
       "POST /api/plan HTTP/1.0\r\n" + auth_ + plan_length +
           "Connection: keep-alive\r\nExpect: 100-continue\r\n\r\n",
       plan, false, 200, Layer::kKeeps},
      // Line forms.
      {"an empty line before the request", "\r\n" + health + host_ + "\r\n", "", false, 200,
       Layer::kKeeps},
      {"a field name with a non-token byte", health + host_ + "X(y): 1\r\n\r\n", "", false, 400,
       Layer::kRefuses},
      {"a field name with a blank before the colon", health + host_ + "X-Y : 1\r\n\r\n", "", false,
       400, Layer::kRefuses},
      {"a folded line", health + host_ + "X-Y: 1\r\n 2\r\n\r\n", "", false, 400, Layer::kRefuses},
      {"bare line feeds", "GET /api/health HTTP/1.1\n" + host_ + "\n", "", false, 400,
       Layer::kRefuses},
      {"a bare CR in a Cookie field", health + host_ + "Cookie: a=1\rb=2\r\n\r\n", "", false, 400,
       Layer::kRefuses},
      {"two blanks in the request line", "GET  /api/health HTTP/1.1\r\n" + host_ + "\r\n", "",
       false, 400, Layer::kRefuses},
      {"an unknown version", "GET /api/health HTTP/1.2\r\n" + host_ + "\r\n", "", false, 400,
       Layer::kRefuses},
      {"a target in absolute form", "GET http://127.0.0.1/api/health HTTP/1.1\r\n" + host_ + "\r\n",
       "", false, 400, Layer::kRefuses},
      {"two question marks", "GET /api/health?a?b HTTP/1.1\r\n" + host_ + "\r\n", "", false, 400,
       Layer::kRefuses},
      {"a compressed body",
       "POST /api/plan HTTP/1.1\r\n" + auth_ + plan_length + "Content-Encoding: gzip\r\n\r\n", plan,
       false, 415, Layer::kRefuses},
      {"length and chunked",
       "POST /api/plan HTTP/1.1\r\n" + auth_ + plan_length + "Transfer-Encoding: chunked\r\n\r\n",
       Chunked(plan), false, 400, Layer::kRefuses},
      {"a request line longer than the library reads",
       "GET /" + std::string(kMaxLibraryLine, 'a') + " HTTP/1.1\r\n" + auth_ + "\r\n", "", false,
       414, Layer::kRefuses},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The layer's decision.
    HeadReader reader(64 * 1024, 100, nullptr);
    reader.Take(c.header);
    ASSERT_TRUE(reader.done());
    RequestHead head = reader.Finish();
    EXPECT_EQ(head.refused.has_value(), c.layer == Layer::kRefuses);
    if (head.refused) {
      EXPECT_EQ(head.refused->status, c.status);
    } else {
      EXPECT_EQ(head.keep_alive, c.layer == Layer::kKeeps);
    }

    // What the server did.
    RawConnection conn(server_.port());
    ASSERT_TRUE(conn.Send(c.header));
    std::string pending;
    int interim = 0;
    if (c.body_after_continue) {
      constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      pending = conn.Receive(kContinue);
      ASSERT_TRUE(pending.starts_with(kContinue)) << pending;
      pending.erase(0, kContinue.size());
    }
    conn.Send(c.body);  // the server may have closed already
    Answer a = ReadAnswer(conn, pending, &interim);
    EXPECT_EQ(a.status, c.status) << a.head << a.body;
    // "100 Continue" goes out only before a body that is read (and may be
    // left out when the body came with the header).
    EXPECT_EQ(interim, 0) << a.head;
    const bool kept = c.layer == Layer::kKeeps && c.status < 400;
    EXPECT_EQ(a.head.find("Connection: close") == std::string::npos, kept) << a.head;
    // One answer; then the next request is answered on a kept connection,
    // and an ended one has nothing more.
    ASSERT_TRUE(pending.empty()) << pending;
    if (kept) {
      ASSERT_TRUE(conn.Send(health + host_ + "\r\n"));
      EXPECT_EQ(ReadAnswer(conn, pending).status, 200);
    } else {
      // The server ended its side after the answer.
      EXPECT_EQ(conn.Receive(), "");
    }
  }
}

// Cookies that a page on another port of this host planted (cookies ignore
// ports) never lock the owner out: those the server does not read are
// dropped as they arrive, on a stranger's connection as on the owner's,
// and a header still too large is answered 431 with a page that names the
// cookies to clear.
TEST_F(RequestForms, PlantedCookiesLockNoOneOut) {
  const auto planted = [](int n, std::size_t size) {
    std::string cookies;
    for (int i = 0; i < n; ++i) {
      cookies += fmt::format("{}planted{}={}", i == 0 ? "" : "; ", i, std::string(size, 'x'));
    }
    return cookies;
  };
  const std::string login_body = base::json::Value{{"token", token()}}.dump();
  const std::string login =
      "POST /api/login HTTP/1.1\r\n" + host_ +
      "Content-Type: application/json\r\nContent-Length: " + std::to_string(login_body.size()) +
      "\r\n";
  // The owner's session cookie and secret, from auth_.
  const std::string session = auth_.substr(host_.size());
  const std::string cookie = session.substr(8, session.find("\r\n") - 8);
  const std::string secret = session.substr(session.find("\r\n") + 2);
  struct Case {
    std::string name, cookies;
    int status;  // of each request below
  } cases[] = {
      {"three of 3.9 KB", planted(3, 3900), 200},
      {"twenty of 3.9 KB", planted(20, 3900), 200},
      {"one of the session's name, 3.9 KB long",
       std::string(kSessionCookie) + "_" + std::to_string(server_.port()) + "=" +
           std::string(3900, 'x'),
       200},
      {"past the bound of all cookies", planted(270, 3900), 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Request {
      std::string what, bytes;
    } requests[] = {
        {"the page", "GET / HTTP/1.1\r\n" + host_ + "Cookie: " + c.cookies + "\r\n\r\n"},
        {"a login", login + "Cookie: " + c.cookies + "\r\n\r\n" + login_body},
        {"the logged-in tab", "GET /api/packages HTTP/1.1\r\n" + host_ + "Cookie: " + c.cookies +
                                  "; " + cookie + "\r\n" + secret + "\r\n"},
    };
    for (const Request& r : requests) {
      SCOPED_TRACE(r.what);
      RawConnection conn(server_.port());
      conn.Send(r.bytes);  // the server may refuse before it has read all
      std::string pending;
      Answer a = ReadAnswer(conn, pending);
      EXPECT_EQ(a.status, c.status) << a.head << a.body.substr(0, 200);
      if (c.status == 431) {
        EXPECT_NE(a.head.find("Content-Type: text/html"), std::string::npos) << a.head;
        EXPECT_NE(a.head.find("Content-Security-Policy: default-src 'none'"), std::string::npos);
        EXPECT_NE(a.body.find("Clear this site's cookies"), std::string::npos) << a.body;
        EXPECT_NE(a.body.find("<li><code>&quot;planted1"), std::string::npos) << a.body;
      }
    }
  }
}

// Nothing is compressed on the fly, for anyone: the page, texts and
// refusals go out as written; the static files from their one compressed
// copy.
TEST_F(RequestForms, NoCompressionOnTheFly) {
  struct Case {
    std::string target, encoding;
  } cases[] = {
      {"/", ""},
      {"/no-such-page", ""},
      {"/api/health", ""},
      {"/static/app.js", "gzip"},
      {"/webui-static/style.css", "gzip"},
  };
  for (const Case& c : cases) {
    for (std::string accept : {"br", "gzip", "br, gzip, deflate", "x-qob%41"}) {
      SCOPED_TRACE(c.target + " " + accept);
      RawConnection conn(server_.port());
      ASSERT_TRUE(conn.Send("GET " + c.target + " HTTP/1.1\r\n" + host_ +
                            "Accept-Encoding: " + accept + "\r\n\r\n"));
      std::string pending;
      Answer a = ReadAnswer(conn, pending);
      ASSERT_NE(a.status, 0);
      const bool gzip = accept.find("gzip") != std::string::npos;
      const std::string want = gzip ? c.encoding : "";
      std::size_t at = a.head.find("Content-Encoding: ");
      EXPECT_EQ(
          at == std::string::npos ? "" : a.head.substr(at + 18, a.head.find('\r', at) - at - 18),
          want)
          << a.head;
    }
  }
}

}  // namespace
}  // namespace qob::serve
