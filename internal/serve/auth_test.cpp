#include "internal/serve/auth.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/base/fs.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::serve {
namespace {

using json = nlohmann::ordered_json;

TEST(Token, CreateReadRotateAndRefuse) {
  tests::support::TempDir dir;
  std::string state = dir.Path("state/serve");
  auto first = LoadOrCreateToken(state);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->size(), 43u);
  struct stat st {};
  ASSERT_EQ(::stat(TokenPath(state).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(dir.Read("state/serve/token"), *first + "\n");
  EXPECT_EQ(*LoadOrCreateToken(state), *first);
  auto rotated = RotateToken(state);
  ASSERT_TRUE(rotated);
  EXPECT_NE(*rotated, *first);
  EXPECT_EQ(*LoadOrCreateToken(state), *rotated);

  struct Case {
    std::string content;
    bool ok;
  } cases[] = {
      {"  \n", true},  // empty: a new token
      {"  " + std::string(32, 'x') + "\n", true},
      {"a\n", false},
      {std::string(31, 'x'), false},
      {std::string(20, 'x') + " " + std::string(20, 'y'), false},
      {std::string(40, 'x') + "\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(base::fs::WriteFile(TokenPath(state), c.content, 0600));
    auto got = LoadOrCreateToken(state);
    EXPECT_EQ(static_cast<bool>(got), c.ok) << c.content;
    if (!got) {
      EXPECT_NE(got.error().message().find("qob serve token --rotate"), std::string::npos);
    }
  }
}

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    token_ = *LoadOrCreateToken(state_);
    Make({});
  }
  void Make(auth::Options o) {
    o.state_dir = state_;
    o.clock = base::Clock{[this] { return now_; }};
    o.token_recheck = std::chrono::milliseconds(0);
    auth_ = std::make_unique<auth>(std::move(o));
    facts_ = {.scope = "user",
              .version = "1.0 (abc, built today)",
              .wrong_pause = std::chrono::milliseconds(0)};
  }
  httplib::Response Login(const std::string& token, const std::string& addr = "127.0.0.1") {
    httplib::Request req;
    req.method = "POST";
    req.remote_addr = addr;
    req.set_header("Content-Type", "application/json");
    req.body = json{{"token", token}}.dump();
    httplib::Response res;
    auth_->handleLogin(facts_)(req, res);
    return res;
  }
  static std::string CookieOf(const httplib::Response& res) {
    std::string c = res.get_header_value("Set-Cookie");
    return c.substr(0, c.find(';'));
  }
  httplib::Response Call(const std::string& method, const std::string& cookie,
                         const std::string& csrf = "") {
    httplib::Request req;
    req.method = method;
    if (!cookie.empty()) req.set_header("Cookie", "other=1; " + cookie);
    if (!csrf.empty()) req.set_header("X-Qob-CSRF", csrf);
    httplib::Response res;
    auth_->require([](const httplib::Request&, httplib::Response& r) { r.status = 299; })(req, res);
    return res;
  }

  tests::support::TempDir dir_;
  std::string state_ = dir_.Path("serve");
  std::string token_;
  base::Time now_ = base::Time::Unix(1800000000);
  std::unique_ptr<auth> auth_;
  auth::Facts facts_;
};

TEST_F(AuthTest, LoginSetsTheCookieAndTheGuardChecksCSRF) {
  httplib::Response res = Login("  " + token_ + " ");
  ASSERT_EQ(res.status, 200) << res.body;
  json state = json::parse(res.body);
  EXPECT_EQ(state["authenticated"], true);
  EXPECT_EQ(state["scope"], "user");
  EXPECT_EQ(state["version"], "1.0 (abc, built today)");
  std::string csrf = state["csrf"];
  EXPECT_EQ(csrf.size(), 43u);
  std::string set = res.get_header_value("Set-Cookie");
  EXPECT_TRUE(set.starts_with("qob_serve_session="));
  EXPECT_TRUE(set.ends_with("; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict")) << set;
  std::string cookie = CookieOf(res);

  struct Case {
    std::string method, cookie, csrf;
    int status;
    std::string kind;
  } cases[] = {
      {"GET", "", "", 401, "unauthenticated"},
      {"GET", "qob_serve_session=chosen-by-client", "", 401, "unauthenticated"},
      {"GET", cookie, "", 299, ""},
      {"HEAD", cookie, "", 299, ""},
      {"POST", cookie, "", 403, "csrf"},
      {"POST", cookie, csrf + "x", 403, "csrf"},
      {"POST", cookie, "wrong", 403, "csrf"},
      {"POST", cookie, csrf, 299, ""},
      {"POST", "", csrf, 401, "unauthenticated"},
  };
  for (const Case& c : cases) {
    httplib::Response r = Call(c.method, c.cookie, c.csrf);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.cookie << " " << c.csrf;
    if (!c.kind.empty()) {
      EXPECT_EQ(json::parse(r.body)["kind"], c.kind);
    }
  }
}

TEST_F(AuthTest, SecureCookieAndBasePath) {
  Make({.secure_cookie = true, .cookie_path = "/x/"});
  std::string set = Login(token_).get_header_value("Set-Cookie");
  EXPECT_TRUE(set.ends_with("; Path=/x/; Max-Age=43200; HttpOnly; Secure; SameSite=Strict")) << set;
}

TEST_F(AuthTest, WrongTokensAreThrottledPerAddress) {
  httplib::Response empty = Login("   ");
  EXPECT_EQ(empty.status, 401);
  EXPECT_EQ(json::parse(empty.body)["error"],
            "wrong access token (see \"qob serve token\" on the host)");
  for (int i = 0; i < 19; ++i) EXPECT_EQ(Login("wrong").status, 401);
  // Twenty wrong tokens from 127.0.0.1: its next wrong one is refused as
  // throttled, but the right token still logs in, and 127.0.0.2 is free.
  httplib::Response throttled = Login("wrong");
  EXPECT_EQ(throttled.status, 429);
  EXPECT_EQ(json::parse(throttled.body)["kind"], "throttled");
  EXPECT_EQ(json::parse(throttled.body)["error"],
            "too many failed logins; try again in a few minutes");
  EXPECT_EQ(Login(token_).status, 200);
  EXPECT_EQ(Login("wrong", "127.0.0.2").status, 401);
  EXPECT_EQ(Login(token_, "127.0.0.2").status, 200);
  // Once the oldest attempt is five minutes old the address is free again.
  now_ = now_.Add(std::chrono::minutes(5));
  EXPECT_EQ(Login("wrong").status, 401);
}

// A throttled address is answered at once, also when its attempts come
// side by side: nothing waits for a pause or for the address's other
// attempts (forty of them would take a pause each otherwise).
TEST_F(AuthTest, ThrottledAttemptsAreAnsweredAtOnce) {
  for (std::size_t i = 0; i < maxFailedLogins; ++i) EXPECT_EQ(Login("wrong").status, 401);
  auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  std::atomic<int> throttled{0};
  for (int i = 0; i < 40; ++i) {
    threads.emplace_back([&] { throttled += Login("wrong").status == 429 ? 1 : 0; });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(throttled, 40);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(Login(token_).status, 200);
}

// The table of wrong tokens stays bounded: what lies out of the window goes
// at every attempt, from any address, and new addresses beyond the cap
// push out the ones with the fewest wrong tokens, never a throttled one.
TEST_F(AuthTest, FailureTableIsBounded) {
  for (std::size_t i = 0; i < maxFailedLogins; ++i) Login("wrong", "10.0.0.1");
  for (std::size_t i = 0; i < kMaxFailingAddresses + 50; ++i) {
    Login("wrong", "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  }
  EXPECT_EQ(auth_->failingAddresses(), kMaxFailingAddresses);
  EXPECT_EQ(Login("wrong", "10.0.0.1").status, 429);
  now_ = now_.Add(failedLoginWindow);
  EXPECT_EQ(Login(token_, "10.9.9.9").status, 200);
  EXPECT_EQ(auth_->failingAddresses(), 0u);
}

TEST_F(AuthTest, SessionsExpireAndEvict) {
  std::string used = CookieOf(Login(token_));
  std::string idle = CookieOf(Login(token_));
  for (int h = 1; h <= 11; ++h) {
    now_ = now_.Add(std::chrono::hours(1));
    EXPECT_EQ(Call("GET", used).status, 299) << h;
  }
  EXPECT_EQ(Call("GET", idle).status, 401);
  now_ = now_.Add(std::chrono::hours(1));
  EXPECT_EQ(Call("GET", used).status, 299);  // exactly 12 h
  now_ = now_.Add(std::chrono::seconds(1));
  EXPECT_EQ(Call("GET", used).status, 401);

  std::vector<std::string> cookies;
  for (int i = 0; i < 64; ++i) {
    cookies.push_back(CookieOf(Login(token_)));
    now_ = now_.Add(std::chrono::seconds(1));
  }
  cookies.push_back(CookieOf(Login(token_)));
  EXPECT_EQ(Call("GET", cookies[0]).status, 401);
  EXPECT_EQ(Call("GET", cookies[1]).status, 299);
  EXPECT_EQ(Call("GET", cookies[64]).status, 299);
}

TEST_F(AuthTest, RotationEndsTheSessionsOfTheOldToken) {
  std::string old_session = CookieOf(Login(token_));
  EXPECT_EQ(Call("GET", old_session).status, 299);
  auto rotated = RotateToken(state_);
  ASSERT_TRUE(rotated);
  EXPECT_EQ(Call("GET", old_session).status, 401);
  EXPECT_EQ(Login(token_).status, 401);
  std::string fresh = CookieOf(Login(*rotated));
  EXPECT_EQ(Call("GET", fresh).status, 299);
}

TEST_F(AuthTest, LogoutAndSessionRoute) {
  httplib::Response res = Login(token_);
  std::string cookie = CookieOf(res);
  auto session = [&](const std::string& c) {
    httplib::Request req;
    req.set_header("Cookie", c);
    httplib::Response r;
    auth_->handleSession(facts_)(req, r);
    return json::parse(r.body);
  };
  EXPECT_EQ(session(cookie)["csrf"], json::parse(res.body)["csrf"]);
  httplib::Request req;
  req.method = "POST";
  req.set_header("Cookie", cookie);
  httplib::Response out;
  auth_->handleLogout()(req, out);
  EXPECT_EQ(out.body, "{\"ok\":true}\n");
  EXPECT_EQ(out.get_header_value("Set-Cookie"),
            "qob_serve_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  EXPECT_EQ(session(cookie).dump(), R"({"authenticated":false})");
  EXPECT_EQ(Call("GET", cookie).status, 401);
}

TEST_F(AuthTest, DeletedTokenFileMakesANewToken) {
  ASSERT_EQ(::unlink(TokenPath(state_).c_str()), 0);
  EXPECT_EQ(Login(token_).status, 401);
  EXPECT_NE(*LoadOrCreateToken(state_), token_);
}

}  // namespace
}  // namespace qob::serve
