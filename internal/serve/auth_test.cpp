#include "internal/serve/auth.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/json.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::serve {
namespace {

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
    req.set_header("Host", "127.0.0.1:7470");
    req.set_header("Content-Type", "application/json");
    req.body = base::json::Value{{"token", token}}.dump();
    httplib::Response res;
    auth_->handleLogin(facts_)(req, res);
    return res;
  }
  // What a login hands to the page: the cookie ("name=value"), the session
  // secret and the CSRF token.
  struct Creds {
    std::string cookie, secret, csrf;
  };
  static Creds CredsOf(const httplib::Response& res) {
    std::string c = res.get_header_value("Set-Cookie");
    base::json::Value state = base::json::Value::parse(res.body, nullptr, false);
    auto field = [&state](const char* name) {
      return state.contains(name) ? state[name].get<std::string>() : "";
    };
    return {c.substr(0, c.find(';')), field("session"), field("csrf")};
  }
  // background: the value of X-Qob-Background, none when empty.
  static httplib::Request Request(const std::string& method, const Creds& creds,
                                  const std::string& background = "") {
    httplib::Request req;
    req.method = method;
    req.set_header("Host", "127.0.0.1:7470");
    if (!creds.cookie.empty()) req.set_header("Cookie", "other=1; " + creds.cookie);
    if (!creds.secret.empty()) req.set_header("X-Qob-Session", creds.secret);
    if (!creds.csrf.empty()) req.set_header("X-Qob-CSRF", creds.csrf);
    if (!background.empty()) req.set_header("X-Qob-Background", background);
    return req;
  }
  httplib::Response Call(const std::string& method, const Creds& creds,
                         const std::string& background = "") {
    httplib::Request req = Request(method, creds, background);
    httplib::Response res;
    auth_->require([](const httplib::Request&, httplib::Response& r) { r.status = 299; })(req, res);
    return res;
  }
  base::json::Value SessionRoute(const Creds& creds, const std::string& background = "") {
    httplib::Request req = Request("GET", creds, background);
    httplib::Response res;
    auth_->handleSession(facts_)(req, res);
    return base::json::Value::parse(res.body);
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
  base::json::Value state = base::json::Value::parse(res.body);
  EXPECT_EQ(state["authenticated"], true);
  EXPECT_EQ(state["scope"], "user");
  EXPECT_EQ(state["version"], "1.0 (abc, built today)");
  Creds got = CredsOf(res);
  EXPECT_EQ(got.csrf.size(), 43u);
  EXPECT_EQ(got.secret.size(), 43u);
  EXPECT_NE(got.secret, got.csrf);
  std::string set = res.get_header_value("Set-Cookie");
  EXPECT_TRUE(set.starts_with("qob_serve_session_7470=")) << set;
  EXPECT_EQ(set.find(got.secret), std::string::npos) << set;
  EXPECT_TRUE(set.ends_with("; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict")) << set;

  const std::string cookie = got.cookie, secret = got.secret, csrf = got.csrf;
  struct Case {
    std::string method;
    Creds creds;
    int status;
    std::string kind;
  } cases[] = {
      {"GET", {}, 401, "unauthenticated"},
      {"GET", {"qob_serve_session_7470=chosen-by-client", secret}, 401, "unauthenticated"},
      // The cookie alone, as any page on another port of the host gets it.
      {"GET", {cookie}, 401, "unauthenticated"},
      {"GET", {cookie, secret + "x"}, 401, "unauthenticated"},
      {"GET", {cookie, csrf}, 401, "unauthenticated"},
      {"GET", {"", secret}, 401, "unauthenticated"},
      {"GET", {cookie, secret}, 299, ""},
      {"HEAD", {cookie, secret}, 299, ""},
      {"POST", {cookie, "", csrf}, 401, "unauthenticated"},
      {"POST", {cookie, secret}, 403, "csrf"},
      {"POST", {cookie, secret, csrf + "x"}, 403, "csrf"},
      {"POST", {cookie, secret, "wrong"}, 403, "csrf"},
      {"POST", {cookie, secret, csrf}, 299, ""},
      {"POST", {"", secret, csrf}, 401, "unauthenticated"},
  };
  for (const Case& c : cases) {
    httplib::Response r = Call(c.method, c.creds);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.creds.cookie << " " << c.creds.secret
                                  << " " << c.creds.csrf;
    if (!c.kind.empty()) {
      EXPECT_EQ(base::json::Value::parse(r.body)["kind"], c.kind);
    }
  }
  // A wrong secret ended nothing: the page's own calls still work.
  EXPECT_EQ(Call("GET", {cookie, secret}).status, 299);
}

// The session route answers the CSRF token, or anything of the session,
// only to a request with the cookie and the secret; the secret itself
// only ever travels in the login's answer.
TEST_F(AuthTest, SessionRouteNeedsTheSecret) {
  Creds got = CredsOf(Login(token_));
  for (const Creds& creds : {Creds{got.cookie}, Creds{got.cookie, "x"}, Creds{"", got.secret}}) {
    EXPECT_EQ(SessionRoute(creds).dump(), R"({"authenticated":false})")
        << creds.cookie << " " << creds.secret;
  }
  base::json::Value state = SessionRoute({got.cookie, got.secret});
  EXPECT_EQ(state["authenticated"], true);
  EXPECT_EQ(state["csrf"], got.csrf);
  EXPECT_FALSE(state.contains("session")) << state.dump();
}

// Each port of a host has a cookie of its own name, so two servers on two
// ports keep their sessions side by side in one browser.
TEST(SessionCookie, NamedByThePortOfTheHost) {
  struct Case {
    std::string host, name;
  } cases[] = {
      {"127.0.0.1:7470", "qob_serve_session_7470"},
      {"localhost:8001", "qob_serve_session_8001"},
      {"[::1]:9000", "qob_serve_session_9000"},
      {"[::1]", "qob_serve_session"},
      // Unbracketed, the whole is one IPv6 address (as the host gate reads it), not a port.
      {"::1:9000", "qob_serve_session"},
      {"box.example", "qob_serve_session"},
      {"box.example:x1", "qob_serve_session"},
      {"", "qob_serve_session"},
  };
  for (const Case& c : cases) {
    httplib::Request req;
    req.set_header("Host", c.host);
    EXPECT_EQ(SessionCookieName(req), c.name) << c.host;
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
  EXPECT_EQ(base::json::Value::parse(empty.body)["error"],
            "wrong access token (see \"qob serve token\" on the host)");
  for (int i = 0; i < 19; ++i) EXPECT_EQ(Login("wrong").status, 401);
  // Twenty wrong tokens from 127.0.0.1: its next wrong one is refused as
  // throttled, but the right token still logs in, and 127.0.0.2 is free.
  httplib::Response throttled = Login("wrong");
  EXPECT_EQ(throttled.status, 429);
  EXPECT_EQ(base::json::Value::parse(throttled.body)["kind"], "throttled");
  EXPECT_EQ(base::json::Value::parse(throttled.body)["error"],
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
  Creds used = CredsOf(Login(token_));
  Creds idle = CredsOf(Login(token_));
  for (int h = 1; h <= 11; ++h) {
    now_ = now_.Add(std::chrono::hours(1));
    EXPECT_EQ(Call("GET", used).status, 299) << h;
  }
  EXPECT_EQ(Call("GET", idle).status, 401);
  now_ = now_.Add(std::chrono::hours(1));
  EXPECT_EQ(Call("GET", used).status, 299);  // exactly 12 h
  now_ = now_.Add(std::chrono::seconds(1));
  EXPECT_EQ(Call("GET", used).status, 401);

  std::vector<Creds> cookies;
  for (int i = 0; i < 64; ++i) {
    cookies.push_back(CredsOf(Login(token_)));
    now_ = now_.Add(std::chrono::seconds(1));
  }
  cookies.push_back(CredsOf(Login(token_)));
  EXPECT_EQ(Call("GET", cookies[0]).status, 401);
  EXPECT_EQ(Call("GET", cookies[1]).status, 299);
  EXPECT_EQ(Call("GET", cookies[64]).status, 299);
}

// The page's timer polls say "X-Qob-Background: 1": they are answered,
// but only what the user does keeps the session, so a forgotten tab's
// session ends at the idle limit however often it polls.
TEST_F(AuthTest, BackgroundPollsDoNotKeepTheSessionAlive) {
  Creds forgotten = CredsOf(Login(token_));
  Creds used = CredsOf(Login(token_));
  const base::Time login = now_;
  auto poll = [this](const Creds& creds) { return Call("GET", creds, "1").status; };
  for (int minute = 1; minute <= 120; ++minute) {
    now_ = login.Add(std::chrono::minutes(minute));
    EXPECT_EQ(poll(forgotten), 299) << minute;
    EXPECT_EQ(poll(used), 299) << minute;
    EXPECT_EQ(SessionRoute(forgotten, "1")["authenticated"], true) << minute;
    if (minute == 60) {
      EXPECT_EQ(Call("GET", used).status, 299);  // the user acts
    }
  }
  // Two hours after the login and a second, the polls alone have not kept
  // the forgotten session; the one its user touched lives on.
  now_ = login.Add(sessionIdle + std::chrono::seconds(1));
  EXPECT_EQ(poll(forgotten), 401);
  EXPECT_EQ(Call("GET", forgotten).status, 401);
  EXPECT_EQ(poll(used), 299);
  now_ = login.Add(std::chrono::hours(1) + sessionIdle);
  EXPECT_EQ(poll(used), 299);  // exactly two hours after its last use
  now_ = now_.Add(std::chrono::seconds(1));
  EXPECT_EQ(poll(used), 401);

  // Any other value is use; the header admits nothing the request would
  // not be admitted without, nor spares the CSRF check.
  struct Case {
    std::string background;
    bool use;
  } values[] = {{"0", true}, {"", true}, {"yes", true}, {"1", false}};
  for (const Case& c : values) {
    Creds creds = CredsOf(Login(token_));
    const base::Time at = now_;
    now_ = at.Add(std::chrono::hours(1));
    EXPECT_EQ(Call("GET", creds, c.background).status, 299) << c.background;
    now_ = at.Add(sessionIdle + std::chrono::seconds(1));
    EXPECT_EQ(Call("GET", creds).status, c.use ? 299 : 401) << c.background;
    now_ = at;
  }
  Creds fresh = CredsOf(Login(token_));
  EXPECT_EQ(Call("GET", {fresh.cookie}, "1").status, 401);
  EXPECT_EQ(Call("POST", {fresh.cookie, fresh.secret}, "1").status, 403);
  EXPECT_EQ(Call("POST", {fresh.cookie, fresh.secret, fresh.csrf}, "1").status, 299);
}

TEST_F(AuthTest, RotationEndsTheSessionsOfTheOldToken) {
  Creds old_session = CredsOf(Login(token_));
  EXPECT_EQ(Call("GET", old_session).status, 299);
  auto rotated = RotateToken(state_);
  ASSERT_TRUE(rotated);
  EXPECT_EQ(Call("GET", old_session).status, 401);
  EXPECT_EQ(Login(token_).status, 401);
  Creds fresh = CredsOf(Login(*rotated));
  EXPECT_EQ(Call("GET", fresh).status, 299);
}

TEST_F(AuthTest, LogoutAndSessionRoute) {
  httplib::Response res = Login(token_);
  Creds creds = CredsOf(res);
  EXPECT_EQ(SessionRoute(creds)["csrf"], creds.csrf);
  httplib::Request req = Request("POST", creds);
  httplib::Response out;
  auth_->handleLogout()(req, out);
  EXPECT_EQ(out.body, "{\"ok\":true}\n");
  EXPECT_EQ(out.get_header_value("Set-Cookie"),
            "qob_serve_session_7470=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  EXPECT_EQ(SessionRoute(creds).dump(), R"({"authenticated":false})");
  EXPECT_EQ(Call("GET", creds).status, 401);
}

TEST_F(AuthTest, DeletedTokenFileMakesANewToken) {
  ASSERT_EQ(::unlink(TokenPath(state_).c_str()), 0);
  EXPECT_EQ(Login(token_).status, 401);
  EXPECT_NE(*LoadOrCreateToken(state_), token_);
}

}  // namespace
}  // namespace qob::serve
