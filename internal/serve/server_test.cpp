/*
 * Drives a whole Server over loopback HTTP and checks status codes, headers and bodies as a client
 * sees them. Running joins a temporary state directory, a scriptable fake backend and a started
 * server; ServerTest logs in once and shares that server and session among its tests, while the
 * plain TEST cases build servers or settings of their own. Control runs from the request helpers
 * through the real handler chain to the fake backend, whose behaviour a test changes through the
 * Script under its mutex. What a test leaves on the shared server (jobs, the update check, script
 * settings) is there for the tests after it, so those that change the script set it back.
 */
#include "internal/serve/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/json.hpp"
#include "internal/ociclient/search.hpp"
#include "internal/serve/test_backend.hpp"
#include "internal/serve/test_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"

namespace qob::serve {
namespace {

using testing::FakeBackend;
using testing::PlanFor;
using testing::RunningServer;
using testing::Script;

// One running server on a loopback port with a fake backend.
class Running {
 public:
  // Members are initialised in the order they are declared, so dir_, script_ and backend_ exist
  // before withDefaults and server_ use them. A failed start is only recorded here, as a
  // constructor can't return early through an ASSERT.
  explicit Running(Config config) : server_(backend_, withDefaults(std::move(config))) {
    EXPECT_FALSE(server_.StartError()) << server_.StartError().message();
  }
  base::Error Stop() { return server_.Stop(); }
  // Every call makes a new client, so two requests made through separate calls never share a
  // connection. The read timeout gives a slow answer 30 s before the request counts as failed.
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", server_.port());
    c.set_read_timeout(std::chrono::seconds(30));
    return c;
  }
  std::string Log() { return server_.Log(); }
  // Reads the token from the directory withDefaults gave the server, so it is the one the server
  // already made while starting. Called before the server exists, it would create the token
  // itself.
  std::string Token() const { return *LoadOrCreateToken(dir_.Path("serve")); }
  int port() const { return server_.port(); }
  // Hands out the very object the backend was built with. Requests and jobs run on server threads,
  // so hold its mu while reading or writing a field.
  Script& script() { return script_; }

 private:
  // StateDir, Scope and Version are overwritten whatever the test passed; all other settings reach
  // the server as given. It runs inside the initialiser of server_ and reads dir_, so dir_ has to
  // be declared above server_.
  Config withDefaults(Config config) const {
    config.StateDir = dir_.Path("serve");
    config.Scope = "user";
    config.Version = "1.2.3 (abc, built today)";
    return config;
  }

  // The order of these members matters both ways: each is built from the ones above it, and
  // destruction runs backwards, so the server goes while its backend, script and state directory
  // still exist.
  tests::support::TempDir dir_;
  Script script_;
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>(dir_.Path("home"), script_);
  RunningServer server_;
};

// The three parts of a login, all of which a changing request must present: the cookie goes in
// Cookie, secret in X-Qob-Session and csrf in X-Qob-CSRF.
struct Session {
  std::string cookie, secret, csrf;
};

// One server and one login serve the whole suite, so the tests are not independent. UpdatesCache,
// for instance, needs that nobody asked for a refresh before it. A test that submits a job needs
// an idempotency key no other test uses.
class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // box.example is allowed here for the sake of HostGate, which expects that name to pass while
    // evil.example is refused.
    server_ = new Running({.AllowedHosts = {"box.example"}});
    httplib::Client c = server_->Client();
    auto res = c.Post("/api/login", base::json::Value{{"token", server_->Token()}}.dump(),
                      "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    std::string set = res->get_header_value("Set-Cookie");
    // Set-Cookie carries attributes after the first semicolon, which a request must not send back:
    // "name=value; Path=/" becomes "name=value". Without a semicolon, find gives npos and the
    // whole text is kept.
    session_.cookie = set.substr(0, set.find(';'));
    session_.secret = base::json::Value::parse(res->body)["session"];
    session_.csrf = base::json::Value::parse(res->body)["csrf"];
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // With csrf false the headers still make a valid session, enough to read but not to post:
  // GuardAndCSRF gets 200 for such a GET and 403 for such a POST.
  static httplib::Headers Auth(bool csrf = true) {
    httplib::Headers h = {{"Cookie", session_.cookie}, {"X-Qob-Session", session_.secret}};
    if (csrf) h.emplace("X-Qob-CSRF", session_.csrf);
    return h;
  }
  // The Host and session fields of a raw request, each line ended.
  static std::string RawAuth() {
    // Every field ends in CRLF but the blank line that closes the header is left to the caller,
    // who may add more fields first. The Host has to be one the host gate accepts, or each raw
    // request would end in 421.
    return "Host: 127.0.0.1:" + std::to_string(server_->port()) + "\r\nCookie: " + session_.cookie +
           "\r\nX-Qob-Session: " + session_.secret + "\r\nX-Qob-CSRF: " + session_.csrf + "\r\n";
  }
  // The default argument is evaluated at each call, so it uses the session that SetUpTestSuite
  // stored. Pass {} to send no session at all.
  static httplib::Result Get(const std::string& path, httplib::Headers h = Auth()) {
    return server_->Client().Get(path, h);
  }
  static httplib::Result Post(const std::string& path, const std::string& body,
                              httplib::Headers h = Auth(),
                              const std::string& type = "application/json") {
    return server_->Client().Post(path, h, body, type);
  }
  // POST /api/jobs with body, under the idempotency key (none when empty).
  static httplib::Result Submit(const base::json::Value& body, const std::string& key) {
    httplib::Headers h = Auth();
    // An empty key leaves the header out altogether, which is how the test of a missing key is
    // made, as opposed to one that is too short.
    if (!key.empty()) h.emplace("Idempotency-Key", key);
    return Post("/api/jobs", body.dump(), h);
  }
  // The record of job id once it has ended.
  static base::json::Value EndedJob(const std::string& id) {
    base::json::Value job;
    do {
      // Asks again until the state is a terminal one, giving up the processor between tries. A
      // state that ParseState doesn't know counts as queued, so it prolongs the wait and is never
      // taken for an end.
      job = base::json::Value::parse(Get("/api/jobs/" + id)->body);
    } while (!Terminal(ParseState(job["state"].get<std::string>()).value_or(State::Queued)) &&
             (std::this_thread::yield(), true));
    return job;
  }
  static Running* server_;
  static Session session_;
};
Running* ServerTest::server_ = nullptr;
Session ServerTest::session_;

TEST_F(ServerTest, SecurityHeadersAndHealth) {
  // Sent without a session, so this also shows that the health route lies outside the login guard
  // while still getting the full set of security headers.
  auto res = Get("/api/health", {});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"ok\":true}\n");
  EXPECT_EQ(res->get_header_value("Content-Security-Policy"),
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
            "connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'");
  EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");
  EXPECT_EQ(res->get_header_value("Referrer-Policy"), "same-origin");
  EXPECT_EQ(res->get_header_value("Cross-Origin-Opener-Policy"), "same-origin");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  // The suite's server speaks plain HTTP and has no public https URL. ServesTLS and
  // GateRedirectAndCookie check the two cases where the header is sent.
  EXPECT_FALSE(res->has_header("Strict-Transport-Security"));
  auto css = Get("/webui-static/style.css", {});
  ASSERT_TRUE(css);
  EXPECT_EQ(css->status, 200);
  // The no-store of the API answers must not reach the static files.
  EXPECT_FALSE(css->has_header("Cache-Control"));
}

// The page's own files come from the embedded table, without a session,
// with their types; the page names each of them.
TEST_F(ServerTest, PageFiles) {
  auto page = Get("/", {});
  ASSERT_TRUE(page);
  // The marker is a piece of text expected inside the file, so a wrong or empty file served with
  // status 200 and the right type still fails.
  struct Case {
    std::string path, type, marker;
  } cases[] = {
      {"/static/app.js", "text/javascript", "openPlan"},
      {"/static/markdown.js", "text/javascript", "qobMarkdown"},
      {"/static/app.css", "text/css", "--qob-"},
  };
  for (const Case& c : cases) {
    auto res = Get(c.path, {});
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 200) << c.path;
    EXPECT_THAT(res->get_header_value("Content-Type"), ::testing::StartsWith(c.type)) << c.path;
    EXPECT_NE(res->body.find(c.marker), std::string::npos) << c.path;
    // The path is looked for with its quotes, as an attribute value in the page; the bare path in
    // running text would not count.
    EXPECT_NE(page->body.find("\"" + c.path + "\""), std::string::npos) << c.path;
  }
}

TEST_F(ServerTest, HostGate) {
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"evil.example", 421},  // a rebinding name, with no --allowed-host for it
      {"evil.example:7470", 421}, {"127.0.0.1", 200},     {"[::1]:7470", 200},
      {"localhost:7470", 200},    {"app.localhost", 200}, {"box.example", 200},
  };
  for (const Case& c : cases) {
    // The client still connects to the loopback port; a Host given here replaces the one it would
    // write itself, which is exactly the situation of a rebound name.
    auto res = Get("/api/health", {{"Host", c.host}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.host;
    if (c.status == 421) {
      // The refusal quotes the host as it was sent, port included, so the expected body is built
      // from c.host and not from a fixed text.
      EXPECT_EQ(res->body, base::json::Value({{"error", "unknown host \"" + c.host +
                                                            "\" (see qob serve --allowed-host)"},
                                              {"kind", "host"}})
                                   .dump() +
                               "\n");
    }
  }
}

TEST_F(ServerTest, CrossOriginGuardComesBeforeTheLogin) {
  // No case sends a session, so the status tells how far a request got: 403 means the cross-origin
  // guard stopped it, 401 means it passed the guard and failed at the login check. With neither
  // Sec-Fetch-Site nor Origin, as from a command-line client, it passes the guard. An empty body
  // is not compared.
  struct Case {
    httplib::Headers headers;
    int status;
    std::string body;
  } cases[] = {
      {{{"Sec-Fetch-Site", "cross-site"}},
       403,
       "cross-origin request detected from Sec-Fetch-Site header\n"},
      {{{"Origin", "http://evil.example"}},
       403,
       "cross-origin request detected, and/or browser is out of date: Sec-Fetch-Site is "
       "missing, and Origin does not match Host\n"},
      {{{"Sec-Fetch-Site", "same-origin"}}, 401, ""},
      {{}, 401, ""},
  };
  for (const Case& c : cases) {
    auto res = Post("/api/logout", "{}", c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(res->body, c.body);
    }
  }
}

TEST_F(ServerTest, GuardAndCSRF) {
  // The session is checked before the CSRF token: a POST with cookie and token but no secret gets
  // 401, and only a complete session with a missing or wrong token gets 403. The made-up cookie
  // has the right name and secret, so its value alone causes the refusal.
  struct Case {
    std::string method, path;
    httplib::Headers headers;
    int status;
    std::string kind;
  } cases[] = {
      {"GET", "/api/packages", {}, 401, "unauthenticated"},
      {"GET",
       "/api/packages",
       {{"Cookie", "qob_serve_session_" + std::to_string(server_->port()) + "=made-up"},
        {"X-Qob-Session", session_.secret}},
       401,
       "unauthenticated"},
      // The cookie and the CSRF token without the session secret: what a
      // page on another port gets, and more.
      {"GET", "/api/packages", {{"Cookie", session_.cookie}}, 401, "unauthenticated"},
      {"POST",
       "/api/plan",
       {{"Cookie", session_.cookie}, {"X-Qob-CSRF", session_.csrf}},
       401,
       "unauthenticated"},
      {"GET", "/api/packages", Auth(false), 200, ""},
      {"POST", "/api/plan", Auth(false), 403, "csrf"},
      {"POST",
       "/api/plan",
       {{"Cookie", session_.cookie}, {"X-Qob-Session", session_.secret}, {"X-Qob-CSRF", "nope"}},
       403,
       "csrf"},
  };
  for (const Case& c : cases) {
    // The body "{}" is no usable plan request, yet the expected answers are 401 and 403, so these
    // checks have to come before the body is judged.
    auto res = c.method == "GET" ? Get(c.path, c.headers) : Post(c.path, "{}", c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
    if (!c.kind.empty()) {
      EXPECT_EQ(base::json::Value::parse(res->body)["kind"], c.kind);
    }
  }
  // The session route has to answer callers without a login too, as it tells them that they have
  // none. A valid cookie without its secret counts as no session, just like a stale cookie.
  for (const httplib::Headers& h : {httplib::Headers{{"Cookie", "qob_serve_session=stale"}},
                                    httplib::Headers{{"Cookie", session_.cookie}}}) {
    auto session = Get("/api/session", h);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->body, "{\"authenticated\":false}\n");
  }
}

TEST_F(ServerTest, RoutesPathsAndMethods) {
  // Sent with a full session by default, so a 404 here is the router's or the handler's answer and
  // not the login guard's. Paths that climb out with "..", plain or percent-encoded, get 404 even
  // where the target is a file the server does offer. A string that can't be a job id is answered
  // like an absent job. An empty body_start matches any body.
  struct Case {
    std::string method, path;
    int status;
    std::string body_start;
  } cases[] = {
      {"GET", "/api/login", 405, "Method Not Allowed"},
      {"POST", "/api/health", 405, "Method Not Allowed"},
      {"GET", "/api/nope", 404, "404 page not found"},
      {"GET", "/static/../webui-static/style.css", 404, ""},
      {"GET", "/webui-static/%2e%2e/webui-static/style.css", 404, ""},
      {"GET", "/webui-static/..%2fstyle.css", 404, ""},
      {"GET", "/webui-static/..%5cstyle.css", 404, ""},
      {"GET", "/static/%2e%2e%2f%2e%2e%2fetc%2fpasswd", 404, ""},
      {"GET", "/api/jobs/..%2F..%2Ftoken", 404, "{\"error\":\"no such job\""},
      {"GET", "/api/jobs/20260101T000000-0000000g", 404, "{\"error\":\"no such job\""},
      {"GET", "/api/jobs/20260101T000000-00000000.json", 404, "{\"error\":\"no such job\""},
      {"GET", "/api/manual/nope", 404, "{\"error\":\"no manual topic \\\"nope\\\"\""},
  };
  for (const Case& c : cases) {
    auto res = c.method == "GET" ? Get(c.path) : Post(c.path, "{}");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
    EXPECT_TRUE(res->body.starts_with(c.body_start)) << c.path << ": " << res->body;
  }
  // A 405 has to name the method that would work; the login path takes POST only.
  auto not_allowed = Get("/api/login");
  EXPECT_EQ(not_allowed->get_header_value("Allow"), "POST");
  auto page = Get("/", {});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // The view is no live region (a screen reader would read it whole at each
  // change); one small status region is.
  EXPECT_NE(page->body.find("<div id=\"app\"></div>"), std::string::npos);
  EXPECT_NE(page->body.find("<div id=\"status\" class=\"visually-hidden\" role=\"status\">"),
            std::string::npos);
  EXPECT_NE(page->body.find("<script defer src=\"/static/app.js\"></script>"), std::string::npos);
  // The navigation is hidden in the page as served, so this text must keep its hidden attribute.
  EXPECT_NE(page->body.find("class=\"col-md-2 sidebar\" id=\"nav\" hidden>"), std::string::npos);
  auto manual = Get("/api/manual");
  ASSERT_TRUE(manual);
  // The number of entries in the manual's topic list; adding or removing a topic means changing it
  // here.
  EXPECT_EQ(base::json::Value::parse(manual->body).size(), 21u);
}

TEST_F(ServerTest, RequestChecks) {
  // Each kind accepts its own set of fields, and a field of another kind is refused even though
  // its name is known: prune goes with upgrade but not with setup. A field no kind has gives the
  // "unknown field" error instead. The 76-character platform has the os/arch shape and is refused
  // all the same; its message is left unchecked, as is any with an empty error. The last case
  // shows that blanks around a reference are accepted.
  struct Case {
    base::json::Value body;
    int status;
    std::string error;
  } cases[] = {
      {{{"kind", "apply"}, {"file", "x.yaml"}},
       400,
       "unknown operation \"apply\" (want install, upgrade or setup)"},
      {{{"kind", "install"}, {"reference", "r/x"}, {"name", "x"}},
       400,
       "install takes a reference, an optional platform and trust"},
      {{{"kind", "install"}, {"reference", "r/x"}, {"keep", true}},
       400,
       "install takes a reference, an optional platform and trust"},
      {{{"kind", "install"}, {"reference", "bad"}},
       400,
       "bad is not a configured registry (see \"qob registry add\")"},
      {{{"kind", "install"}, {"reference", "r/x"}, {"platform", "linux"}},
       400,
       "invalid platform \"linux\" (want os/arch[/variant])"},
      {{{"kind", "install"}, {"reference", "r/x"}, {"platform", "linux/" + std::string(70, 'a')}},
       400,
       ""},
      {{{"kind", "upgrade"}, {"reference", "r/x"}},
       400,
       "upgrade takes an optional package name, prune and trust"},
      {{{"kind", "upgrade"}, {"force", true}},
       400,
       "upgrade takes an optional package name, prune and trust"},
      {{{"kind", "setup"}, {"prune", true}},
       400,
       "setup takes an optional package name, force and trust"},
      {{{"kind", "upgrade"}, {"name", "missing"}}, 404, "package missing is not installed"},
      {{{"kind", "upgrade"}, {"name", "app"}, {"extra", 1}},
       400,
       "invalid request body: json: unknown field \"extra\""},
      {{{"kind", "upgrade"}, {"name", "app"}}, 200, ""},
      {{{"kind", "install"}, {"reference", "  short:1 "}, {"platform", "linux/arm64/v8"}}, 200, ""},
  };
  for (const Case& c : cases) {
    auto res = Post("/api/plan", c.body.dump());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.body.dump() << " " << res->body;
    if (!c.error.empty()) {
      EXPECT_EQ(base::json::Value::parse(res->body)["error"], c.error);
    }
  }
  // The session and the token are valid, so the 415 comes from the content type alone.
  auto plain = Post("/api/plan", "{}", Auth(), "text/plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 415);
  // The body is 9 + 70000 + 2 = 70011 bytes, over the 65536 the API reads. The answer is 400 like
  // any other bad body, not 413.
  auto big = Post("/api/plan", "{\"kind\":\"" + std::string(70000, 'a') + "\"}");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 400);
  auto canonical = Post("/api/plan", base::json::Value{{"kind", "install"},
                                                       {"reference", "short:1"},
                                                       {"platform", "linux/arm64/v8"}}
                                         .dump());
  // The plan's answer carries the request in its settled form, with the short reference written
  // out in full. That form is what a client submits as the job's request after reviewing the plan.
  base::json::Value request = base::json::Value::parse(canonical->body)["request"];
  EXPECT_EQ(request["reference"], "127.0.0.1:5000/org/short:1");
  EXPECT_EQ(request["platform"], "linux/arm64/v8");
}

// A body nested 30,000 deep (60 KB, under the body limit) to every route
// that reads JSON: a refusal, and the server goes on answering.
TEST_F(ServerTest, DeepBodiesAreRefused) {
  // With the longest wrapper around it the body still stays below 65536 bytes, so the refusal must
  // come from the nesting and not from the size. The text is well-formed, which rules out a syntax
  // error as the cause.
  const std::string deep = std::string(30000, '[') + std::string(30000, ']');
  struct Case {
    std::string path, body;
  } cases[] = {
      {"/api/login", R"({"token":)" + deep + "}"},
      {"/api/plan", R"({"kind":"install","reference":)" + deep + "}"},
      {"/api/jobs", R"({"request":)" + deep + "}"},
      {"/api/jobs", deep},
  };
  httplib::Headers h = Auth();
  // Without a key, /api/jobs could refuse the request for that reason and the depth would go
  // unchecked.
  h.emplace("Idempotency-Key", "deep-bodies-1");
  for (const Case& c : cases) {
    auto res = Post(c.path, c.body, h);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 400) << c.path << " " << res->body;
    EXPECT_EQ(base::json::Value::parse(res->body)["error"],
              "invalid request body: json: exceeded max depth")
        << c.path;
    // Each body is followed by a request of its own, so the failure names the path whose body
    // harmed the server. The server runs inside this process, so a parser that used up the stack
    // would end the whole test program.
    auto health = Get("/api/health");
    ASSERT_TRUE(health) << c.path;
    EXPECT_EQ(health->status, 200);
  }
}

TEST_F(ServerTest, JobSubmissions) {
  base::json::Value request = {{"kind", "upgrade"}, {"name", "app"}};
  // The test works out the fingerprint from the same PlanFor as the fake backend's plans. The
  // request and the version "2.0.0" must agree with what the backend plans, or the job would not
  // match the plan it is meant to run.
  std::string fp = pkgops::FingerprintOf(PlanFor({.Kind = "upgrade", .Name = "app"}, "2.0.0"));
  auto first = Submit({{"request", request}, {"fingerprint", fp}}, "key-submit-1");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 202) << first->body;
  base::json::Value job = base::json::Value::parse(first->body);
  EXPECT_EQ(job["created"], true);
  std::string id = job["job"]["id"];
  // The same key with the same request is a repeat, as after a lost answer: status 200 instead of
  // 202 and the id of the first job, so the upgrade isn't queued twice.
  auto again = Submit({{"request", request}, {"fingerprint", fp}}, "key-submit-1");
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(base::json::Value::parse(again->body)["job"]["id"], id);
  // Only the 422 case reuses a key on purpose; the other well-formed keys are new, so that each
  // refusal has a single cause. "short" has 5 characters where 8 are the least. The install case
  // sends the reference as short:1, which a plan writes out in full, together with the fingerprint
  // of the upgrade. An unknown field is refused at both levels, beside the request and inside it.
  struct Case {
    base::json::Value body;
    std::string key;
    int status;
    std::string error;
  } cases[] = {
      {{{"request", request}, {"fingerprint", fp}},
       "",
       400,
       "an Idempotency-Key header (8-128 characters A-Z a-z 0-9 _ -) is required"},
      {{{"request", request}, {"fingerprint", fp}},
       "short",
       400,
       "an Idempotency-Key header (8-128 characters A-Z a-z 0-9 _ -) is required"},
      {{{"request", request}, {"fingerprint", "xyz"}},
       "key-submit-2",
       400,
       "the fingerprint of the reviewed plan is required"},
      {{{"request", {{"kind", "upgrade"}}}, {"fingerprint", fp}},
       "key-submit-1",
       422,
       "this request key was already used for a different request"},
      {{{"request", {{"kind", "install"}, {"reference", "short:1"}}}, {"fingerprint", fp}},
       "key-submit-3",
       400,
       "the request differs from the reviewed plan's; review it again"},
      {{{"request", request}, {"fingerprint", fp}, {"x", 1}},
       "key-submit-4",
       400,
       "invalid request body: json: unknown field \"x\""},
      {{{"request", {{"kind", "upgrade"}, {"name", "app"}, {"x", 1}}}, {"fingerprint", fp}},
       "key-submit-5",
       400,
       "invalid request body: json: unknown field \"x\""},
  };
  for (const Case& c : cases) {
    auto res = Submit(c.body, c.key);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.body.dump();
    EXPECT_EQ(base::json::Value::parse(res->body)["error"], c.error);
  }
  // The job runs; its log and record are readable through the API.
  base::json::Value got = EndedJob(id);
  EXPECT_EQ(got["state"], "succeeded");
  EXPECT_EQ(got["cancellable"], false);
  // A negative offset reads from the start of the log, which is why the text begins with the line
  // written when the job was queued.
  base::json::Value log = base::json::Value::parse(Get("/api/jobs/" + id + "/log?offset=-3")->body);
  EXPECT_TRUE(log["text"].get<std::string>().starts_with("== queued: upgrade app\n"));
  // The offset is above 18446744073709551615, the largest 64-bit number, so it can't be held as
  // one. It must act like any offset past the end and give empty text, not an error or a wrapped
  // position.
  base::json::Value tail =
      base::json::Value::parse(Get("/api/jobs/" + id + "/log?offset=99999999999999999999")->body);
  EXPECT_EQ(tail["text"], "");
  // The job has ended, so there is nothing left to cancel; the 409 agrees with cancellable being
  // false in its record.
  auto cancel = Post("/api/jobs/" + id + "/cancel", "");
  EXPECT_EQ(cancel->status, 409);
  EXPECT_EQ(base::json::Value::parse(cancel->body)["kind"], "not_cancellable");
  base::json::Value list = base::json::Value::parse(Get("/api/jobs")->body);
  EXPECT_TRUE(list.is_array());
  // In the order the tests are written, no earlier one gets a job accepted, so this job heads the
  // list.
  EXPECT_EQ(list[0]["id"], id);
}

TEST_F(ServerTest, UpdatesCache) {
  // Before the first check the answer holds null and the zero time, written as year 1. This part
  // fails if any earlier request to the shared server has asked for a refresh.
  base::json::Value fresh = base::json::Value::parse(Get("/api/updates")->body);
  EXPECT_TRUE(fresh["updates"].is_null());
  EXPECT_EQ(fresh["checked_at"], "0001-01-01T00:00:00Z");
  // With refresh=1 the answer comes after the check has ended, so it already holds the new result
  // and is not stale.
  base::json::Value checked = base::json::Value::parse(Get("/api/updates?refresh=1")->body);
  EXPECT_EQ(checked["stale"], false);
  // Compared as text so that the three lists have to be present as empty arrays; null or a missing
  // member would fail.
  EXPECT_EQ(checked["updates"].dump(), R"({"deployments":[],"packages":[],"unchecked":[]})");
  EXPECT_TRUE(checked["checked_at"].get<std::string>().ends_with("Z"));
  EXPECT_NE(checked["checked_at"], "0001-01-01T00:00:00Z");
}

// A registry without a catalog is 404; a failing registry is 502 (504 when
// it ran out of time) unless its error carries an exit code of its own.
TEST_F(ServerTest, SearchFailures) {
  // The kind follows the error and not just the status: refused registry credentials give 502 with
  // kind registry_auth, since 401 is what this API answers for a missing session of its own. The
  // first and fourth errors are built around a known error value; the mapping to 404 and 504 rests
  // on finding that value inside the formatted error.
  struct Case {
    base::Error err;
    int status;
    std::string kind;
  } cases[] = {
      {base::Errorf("{} (GET /v2/_catalog: 404)", ociclient::ErrCatalogUnavailable), 404,
       "not_found"},
      {base::NewError("Get http://127.0.0.1:1/v2/_catalog: connection refused"), 502, "error"},
      {base::Errorf("GET /v2/_catalog: 503 Service Unavailable"), 502, "error"},
      {base::Errorf("GET /v2/_catalog: {}", base::ErrDeadlineExceeded), 504, "error"},
      {cliutil::Codedf(cliutil::Kind::kAuth, "registry refused the credentials"), 502,
       "registry_auth"},
      {cliutil::NotFoundf("no configured registry named \"x\""), 404, "not_found"},
  };
  Script& script = server_->script();
  for (const Case& c : cases) {
    {
      // The lock covers the assignment only. The backend answers on a server thread, and a test
      // that still held mu during the request could block it.
      base::MutexLock lock(script.mu);
      script.search_error = c.err;
    }
    auto res = Get("/api/search?registry=r&q=x");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.err.message();
    base::json::Value body = base::json::Value::parse(res->body);
    EXPECT_EQ(body["kind"], c.kind) << c.err.message();
    EXPECT_EQ(body["error"], c.err.message());
  }
  base::MutexLock lock(script.mu);
  // Clears the error for the tests that follow; NoAnswerCarriesNullForAList expects a search to
  // succeed on this same server.
  script.search_error = {};
}

// Connections that trickle a header, more of them than the server ever
// had threads, keep no other client waiting: its request is answered
// while every one of them is still open.
TEST_F(ServerTest, SlowClientsKeepNoOneWaiting) {
  // Holding the connections here keeps them open until the test ends; destroyed inside the loop,
  // they would no longer occupy the server.
  std::vector<std::unique_ptr<testing::RawConnection>> slow;
  for (int i = 0; i < 100; ++i) {
    slow.push_back(std::make_unique<testing::RawConnection>(server_->port()));
    // The text stops in the middle of a header name, so the server can neither answer nor refuse
    // the request yet and has to go on waiting for the rest.
    ASSERT_TRUE(slow.back()->Send("GET /api/health HTTP/1.1\r\nHo"));
  }
  auto res = Get("/api/health", {});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  int given_up = 0;
  // Checked after the quick answer: if the server had given up some of the slow connections, the
  // answer might only have come because their places were freed.
  for (auto& conn : slow) given_up += conn->ServerSpoke() ? 1 : 0;
  EXPECT_EQ(given_up, 0);
}

// What the HTTP library itself would answer, or answer late: requests
// sent as raw bytes. Every answer is JSON with the security headers.
TEST_F(ServerTest, HTTPEdges) {
  const std::string auth = RawAuth();
  // The size cases surround the limit of 65536 bytes. The body that just fits is 35 bytes of JSON
  // and 65501 blanks, and it gets as far as the backend's "not installed". One announced as 65537
  // is refused from its length alone, after a single byte. The chunked body announces no total, so
  // its two chunks of 0x100000 bytes (2 MiB together) must be counted as they arrive. The cancel
  // request has neither Content-Length nor Transfer-Encoding and must not be waited on for a body.
  struct Case {
    std::string name, request;
    int status;
    std::string error;
  } cases[] = {
      {"a POST that announces no body is read at once",
       "POST /api/jobs/20260101T000000-00000000/cancel HTTP/1.1\r\n" + auth + "\r\n", 404,
       "no such job"},
      {"two Host headers", "GET /api/health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400,
       "more than one Host header"},
      {"an encoded slash in a job id", "GET /api/jobs/abc%2Fdef HTTP/1.1\r\n" + auth + "\r\n", 404,
       "no such job"},
      {"an encoded slash in a job id of the log",
       "GET /api/jobs/abc%2Fdef/log HTTP/1.1\r\n" + auth + "\r\n", 404, "no such job"},
      {"a body over the limit",
       "POST /api/plan HTTP/1.1\r\nContent-Type: application/json\r\n"
       "Content-Length: 5000000\r\n" +
           auth + "\r\n{",
       400, "invalid request body: request body too large"},
      // Answered at once: a server that waited for the announced bytes
      // would answer only when its body time limit ran out.
      {"a body one byte longer than the API reads",
       "POST /api/plan HTTP/1.1\r\nContent-Type: application/json\r\n"
       "Content-Length: 65537\r\n" +
           auth + "\r\n{",
       400, "invalid request body: request body too large"},
      {"a body exactly as long as the API reads",
       "POST /api/plan HTTP/1.1\r\nContent-Type: application/json\r\n"
       "Content-Length: 65536\r\n" +
           auth + "\r\n{\"kind\":\"upgrade\",\"name\":\"missing\"}" + std::string(65536 - 35, ' '),
       404, "package missing is not installed"},
      {"a chunked body over the limit",
       "POST /api/plan HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: "
       "chunked\r\n" +
           auth + "\r\n100000\r\n" + std::string(0x100000, ' ') + "\r\n100000\r\n" +
           std::string(0x100000, ' ') + "\r\n0\r\n\r\n",
       400, "invalid request body: request body too large"},
      {"a body announced two ways",
       "POST /api/plan HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: "
       "2\r\nTransfer-Encoding: chunked\r\n" +
           auth + "\r\n2\r\n{}\r\n0\r\n\r\n",
       400, "a request body announced both by Content-Length and Transfer-Encoding"},
      {"a malformed request line", "GET\r\n\r\n", 400, "malformed request"},
  };
  for (const Case& c : cases) {
    // Each case has a connection of its own, because a refused request may leave unread bytes
    // behind that would spoil the next one.
    testing::RawConnection conn(server_->port());
    ASSERT_TRUE(conn.Send(c.request)) << c.name;
    // The JSON answers end in a closing brace and a newline, so reading can stop there without
    // waiting for the server to close the connection.
    std::string answer = conn.Receive("}\n");
    std::size_t blank = answer.find("\r\n\r\n");
    ASSERT_NE(blank, std::string::npos) << c.name << ": " << answer;
    std::string head = answer.substr(0, blank);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 " + std::to_string(c.status) + " "))
        << c.name << ": " << head;
    EXPECT_NE(head.find("X-Frame-Options: DENY"), std::string::npos) << c.name << ": " << head;
    EXPECT_NE(head.find("Content-Security-Policy: default-src 'none'"), std::string::npos)
        << c.name;
    // The first answer's body (a malformed request line may get more).
    std::string first = answer.substr(blank + 4);
    // Cuts the body just after its first closing brace at a line end. If there is none, npos + 1
    // wraps to 0 and an empty text is parsed. The last argument turns exceptions off, so bad text
    // gives a discarded value that fails the is_object check below, with the whole answer in the
    // message.
    base::json::Value body =
        base::json::Value::parse(first.substr(0, first.find("}\n") + 1), nullptr, false);
    ASSERT_TRUE(body.is_object()) << c.name << ": " << answer;
    EXPECT_EQ(body["error"], c.error) << c.name << ": " << answer;
  }
}

// A backend that throws while executing ends that job as an internal
// failure, and the server goes on answering.
TEST_F(ServerTest, ThrowingBackendFailsTheJobOnly) {
  Script& script = server_->script();
  {
    base::MutexLock lock(script.mu);
    script.fault_in = "execute";
  }
  // With prune set this request differs from the one in JobSubmissions, and the fingerprint is
  // worked out with prune as well, since it has to belong to the plan of this very request.
  base::json::Value request = {{"kind", "upgrade"}, {"name", "app"}, {"prune", true}};
  std::string fp =
      pkgops::FingerprintOf(PlanFor({.Kind = "upgrade", .Name = "app", .Prune = true}, "2.0.0"));
  auto submitted = Submit({{"request", request}, {"fingerprint", fp}}, "key-throwing-backend");
  ASSERT_TRUE(submitted);
  ASSERT_EQ(submitted->status, 202) << submitted->body;
  // The fault stays set until the job has ended; cleared sooner, it could be gone before the job
  // reaches its execution and the job would succeed.
  base::json::Value job = EndedJob(base::json::Value::parse(submitted->body)["job"]["id"]);
  {
    base::MutexLock lock(script.mu);
    script.fault_in.clear();
  }
  EXPECT_EQ(job["state"], "failed");
  EXPECT_EQ(job["error_kind"], "internal");
  // The text of the exception ends up in the job's record after the prefix "internal error: ", so
  // a reader of the job can see what was thrown.
  EXPECT_EQ(job["error"], "internal error: execute fault");
  auto health = Get("/api/health", {});
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

// Where value holds null, as JSON paths.
void NullsIn(const base::json::Value& value, const std::string& path,
             std::vector<std::string>& out) {
  // Walks the value depth first and extends the path on the way down: {"a":[1,null]} adds ".a[1]".
  // Call it with an empty path for a whole document. Other scalars add nothing, and out is only
  // appended to, so the caller starts with an empty list.
  if (value.is_null()) out.push_back(path);
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      NullsIn(value[i], path + "[" + std::to_string(i) + "]", out);
    }
  }
  if (value.is_object()) {
    for (const auto& [key, v] : value.items()) NullsIn(v, path + "." + key, out);
  }
}

// No answer carries null for a list, also over records that have none: a
// plan with nothing to change, and the job that ran it.
TEST_F(ServerTest, NoAnswerCarriesNullForAList) {
  base::json::Value upgrade_all = {{"kind", "upgrade"}};
  auto plan = Post("/api/plan", upgrade_all.dump());
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->status, 200) << plan->body;
  base::json::Value reviewed = base::json::Value::parse(plan->body);
  // An upgrade without a name finds nothing to change in the fake backend, which makes the list
  // empty; that is the case in which a missing list could turn into null.
  EXPECT_EQ(reviewed["changes"], base::json::Value::array());
  // The fingerprint is still the plan's own, so the job runs it.
  std::string fp = pkgops::FingerprintOf(PlanFor({.Kind = "upgrade"}, "2.0.0"));
  auto submitted =
      Submit({{"request", reviewed["request"]}, {"fingerprint", fp}}, "key-nothing-to-change");
  ASSERT_TRUE(submitted);
  ASSERT_EQ(submitted->status, 202) << submitted->body;
  const std::string id = base::json::Value::parse(submitted->body)["job"]["id"];
  base::json::Value job = EndedJob(id);
  EXPECT_EQ(job["state"], "succeeded") << job.dump();
  EXPECT_EQ(job["plan"]["changes"], base::json::Value::array());

  // Takes the first topic that the manual lists, so the test does not depend on the name of any
  // one topic.
  std::string slug = base::json::Value::parse(Get("/api/manual")->body)[0]["slug"];
  // These routes must be free of null in every member, not only in lists. /api/updates is left
  // out, as its updates member is null until the first check. The job's own routes come last and
  // need the id of the job that ended above.
  const std::string gets[] = {"/api/session",
                              "/api/packages",
                              "/api/registries",
                              "/api/search?registry=r&q=",
                              "/api/browse?path=r",
                              "/api/repository?repo=r/x",
                              "/api/tag?repo=r/x&tag=1",
                              "/api/attestations?ref=r/x:1",
                              "/api/trust",
                              "/api/status",
                              "/api/manual",
                              "/api/manual/" + slug,
                              "/api/jobs",
                              "/api/jobs/" + id,
                              "/api/jobs/" + id + "/log"};
  for (const std::string& path : gets) {
    auto res = Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path << ": " << res->body;
    std::vector<std::string> nulls;
    NullsIn(base::json::Value::parse(res->body), "", nulls);
    EXPECT_THAT(nulls, ::testing::IsEmpty()) << path << ": " << res->body;
  }
}

// The package list is read again unless the store stamp is the one the
// kept answer was read at; an empty stamp never keeps or uses one.
TEST_F(ServerTest, PackagesKeptWhileTheStoreStampStays) {
  // Step by step: the two empty stamps read each time. "a" reads and is kept, so the second "a"
  // does not read; "b" replaces it. The empty stamp then reads but leaves the kept answer alone,
  // so the next "b" is still served without a read. The final "a" reads again, because only one
  // answer is kept at a time.
  struct Step {
    std::string stamp;
    bool read;
  } steps[] = {{"", true},   {"", true}, {"a", true},  {"a", false}, {"b", true},
               {"b", false}, {"", true}, {"b", false}, {"a", true}};
  Script& script = server_->script();
  for (const Step& step : steps) {
    int before;
    {
      // The stamp and the count are handled under one lock, which is released before the request
      // so that the backend can count its read.
      base::MutexLock lock(script.mu);
      script.store_stamp = step.stamp;
      before = script.package_reads;
    }
    auto res = Get("/api/packages");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(base::json::Value::parse(res->body)[0]["name"], "app");
    // Compares the difference and not the total, since earlier tests have read the packages on the
    // same server.
    base::MutexLock lock(script.mu);
    EXPECT_EQ(script.package_reads - before, step.read ? 1 : 0) << "stamp " << step.stamp;
  }
  base::MutexLock lock(script.mu);
  // An empty stamp turns keeping off again, so later tests always get a fresh read.
  script.store_stamp.clear();
}

// One state directory has one server: a second is refused, naming the
// holder, and nothing of the first's jobs is touched; once the first is
// gone, a server starts there again.
TEST(ServerStateDir, SecondServerIsRefused) {
  tests::support::TempDir dir;
  Script script;
  auto backend = std::make_shared<FakeBackend>(dir.Path("home"), script);
  Config config{.Listen = "127.0.0.1:0", .StateDir = dir.Path("serve")};
  // Neither server is ever run: New alone takes the state directory, so no port is bound and the
  // refusal can't come from an address in use.
  auto first = Server::New(
      backend, [](const std::string&) {}, config);
  ASSERT_TRUE(first) << first.error().message();
  auto second = Server::New(
      backend, [](const std::string&) {}, config);
  ASSERT_FALSE(second);
  // Both servers live in this process, so the pid in the message is the test's own. It also means
  // the lock must hold between two servers of one process, which a lock owned by the process as a
  // whole would not do. MatchesRegex compares the entire message.
  EXPECT_THAT(second.error().message(),
              ::testing::MatchesRegex("the state directory .*/serve is in use by another qob "
                                      "serve \\(pid " +
                                      std::to_string(::getpid()) + " since [0-9T:Z-]+\\)"));
  // Destroys the server inside the result, which releases its hold on the directory; the result
  // object itself stays until the test ends.
  first->reset();
  auto again = Server::New(
      backend, [](const std::string&) {}, config);
  EXPECT_TRUE(again) << again.error().message();
}

// A link in place of the lock file is refused, and the file it points to
// is left as it was.
TEST(ServerStateDir, LockFileIsNeverALink) {
  tests::support::TempDir dir;
  Script script;
  auto backend = std::make_shared<FakeBackend>(dir.Path("home"), script);
  dir.Put("precious", "keep me\n");
  // Made with mode 0700 because a directory that others can write is refused for that reason, and
  // the test would then say nothing about the link.
  ASSERT_FALSE(base::fs::MkdirAll(dir.Path("serve"), 0700));
  ASSERT_EQ(::symlink(dir.Path("precious").c_str(), dir.Path("serve/serve.lock").c_str()), 0);
  auto server = Server::New(
      backend, [](const std::string&) {},
      Config{.Listen = "127.0.0.1:0", .StateDir = dir.Path("serve")});
  ASSERT_FALSE(server);
  // The message has to name the lock file, which ties the refusal to the link and not to some
  // other part of the setup.
  EXPECT_THAT(server.error().message(), ::testing::HasSubstr("serve.lock"));
  EXPECT_EQ(dir.Read("precious"), "keep me\n");
}

// A state directory that others may write, and a link in place of the
// token file or the job directory, are refused; what a link points to is
// left as it was.
TEST(ServerStateDir, OthersCannotPlantWhatTheServerReads) {
  // Each plant function changes a private state directory that is otherwise in order, so that the
  // planted thing is the only reason for a refusal. The error for the token is the system's text
  // for ELOOP, which opening a link gives when links are not to be followed.
  struct Case {
    std::string name;
    std::function<void(tests::support::TempDir&)> plant;
    std::string error;
  } cases[] = {
      {"a directory others can write",
       [](tests::support::TempDir& d) { ASSERT_EQ(::chmod(d.Path("serve").c_str(), 0777), 0); },
       "is not private"},
      {"a directory its group can write",
       [](tests::support::TempDir& d) { ASSERT_EQ(::chmod(d.Path("serve").c_str(), 0770), 0); },
       "is not private"},
      {"a link for the token",
       [](tests::support::TempDir& d) {
         ASSERT_EQ(::symlink(d.Path("precious").c_str(), d.Path("serve/token").c_str()), 0);
       },
       "too many levels of symbolic links"},
      {"a link for the jobs",
       [](tests::support::TempDir& d) {
         ASSERT_FALSE(base::fs::MkdirAll(d.Path("elsewhere"), 0700));
         ASSERT_EQ(::symlink(d.Path("elsewhere").c_str(), d.Path("serve/jobs").c_str()), 0);
       },
       "jobs is not a directory"},
  };
  for (const Case& c : cases) {
    // A new directory for each case, so that a mode or a link planted by one doesn't get the next
    // one refused.
    tests::support::TempDir dir;
    Script script;
    auto backend = std::make_shared<FakeBackend>(dir.Path("home"), script);
    dir.Put("precious", "0123456789012345678901234567890123456789known\n");
    ASSERT_FALSE(base::fs::MkdirAll(dir.Path("serve"), 0700));
    c.plant(dir);
    auto server = Server::New(
        backend, [](const std::string&) {},
        Config{.Listen = "127.0.0.1:0", .StateDir = dir.Path("serve")});
    ASSERT_FALSE(server) << c.name;
    EXPECT_THAT(server.error().message(), ::testing::HasSubstr(c.error)) << c.name;
    // Checked in every case, also for those that plant no link to the file.
    EXPECT_EQ(dir.Read("precious"), "0123456789012345678901234567890123456789known\n") << c.name;
  }
}

TEST(ServerConfig, Normalisation) {
  struct Case {
    Config in;
    std::string error;  // empty: valid
  } cases[] = {
      {{.Listen = ":7470", .StateDir = "/s"},
       ":7470 is not a loopback address: serve TLS (--tls-cert/--tls-key), or -- only behind a "
       "TLS-terminating proxy on a trusted network -- pass --insecure-http (see \"qob manual "
       "serve\")"},
      {{.Listen = ":7470", .InsecureHTTP = true, .StateDir = "/s"}, ""},
      {{.Listen = "LocalHost:1", .StateDir = "/s"}, ""},
      {{.Listen = "[::1]:1", .StateDir = "/s"}, ""},
      {{.Listen = "127.3.4.5:1", .StateDir = "/s"}, ""},
      {{.Listen = "127.0.0.1", .StateDir = "/s"},
       "invalid listen address \"127.0.0.1\": missing port in address"},
      {{.Listen = "127.0.0.1:", .StateDir = "/s"},
       "invalid listen address \"127.0.0.1:\": no port"},
      {{.Listen = "[::1]:1:2", .StateDir = "/s"},
       "invalid listen address \"[::1]:1:2\": too many colons in address"},
      {{.Listen = "[::1]:1]", .StateDir = "/s"},
       "invalid listen address \"[::1]:1]\": unexpected ']' in address"},
      {{.TLSCert = "c", .StateDir = "/s"}, "--tls-cert and --tls-key go together"},
      {{.BasePath = "x", .StateDir = "/s"}, "invalid base path \"x\""},
      {{.BasePath = "/a b", .StateDir = "/s"}, "invalid base path \"/a b\""},
      {{.BasePath = "/a?b", .StateDir = "/s"}, "invalid base path \"/a?b\""},
      {{.BasePath = "/a#b", .StateDir = "/s"}, "invalid base path \"/a#b\""},
      {{.BasePath = "/a\\b", .StateDir = "/s"}, "invalid base path \"/a\\\\b\""},
      {{.BasePath = "/a/../b", .StateDir = "/s"}, "invalid base path \"/a/../b\""},
      {{.PublicURL = "ftp://x/", .StateDir = "/s"},
       "invalid public URL \"ftp://x/\" (want http(s)://host[:port]/...)"},
      {{.PublicURL = "https:///x", .StateDir = "/s"},
       "invalid public URL \"https:///x\" (want http(s)://host[:port]/...)"},
      {{.PublicURL = "https://[::1/", .StateDir = "/s"},
       "invalid public URL \"https://[::1/\" (want http(s)://host[:port]/...)"},
      {{.PublicURL = "HTTPS://box.example/", .StateDir = "/s"}, ""},
      {{}, "no state directory"},
  };
  for (const Case& c : cases) {
    // The method returns a checked copy and leaves c.in as it was.
    auto got = c.in.normalized();
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.error;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  Config defaults{.StateDir = "/s"};
  Config plain = *defaults.normalized();
  EXPECT_EQ(plain.Listen, "127.0.0.1:7470");
  EXPECT_EQ(plain.BasePath, "/");
  EXPECT_EQ(plain.ShutdownTimeout, std::chrono::seconds(120));
  // Only the closing slash is added; a path without the leading one, such as "x" above, is an
  // error and isn't completed.
  Config based{.BasePath = "/x", .StateDir = "/s"};
  EXPECT_EQ(based.normalized()->BasePath, "/x/");
}

TEST(ServerBasePath, GateRedirectAndCookie) {
  // The public URL is written in mixed case on purpose: the requests below use the lower-case
  // host, and both the Secure cookie and Strict-Transport-Security depend on recognising HTTPS as
  // https.
  Running server({.BasePath = "/x/", .PublicURL = "HTTPS://Box.Example/x/"});
  httplib::Client c = server.Client();
  // The client does not follow redirects unless told to, so the 301 itself can be looked at.
  auto redirect = c.Get("/x");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 301);
  EXPECT_EQ(redirect->get_header_value("Location"), "/x/");
  auto page = c.Get("/x/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("src=\"/x/static/app.js\""), std::string::npos);
  // Sent although this connection is plain HTTP: the public address is https, as behind a proxy
  // that ends TLS.
  EXPECT_EQ(page->get_header_value("Strict-Transport-Security"), "max-age=31536000");
  auto outside = c.Get("/y/");
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->status, 404);
  EXPECT_EQ(outside->body, "404 page not found\n");
  // The public URL's host passes the host gate; the cookie is Secure
  // although the scheme is written in capitals.
  auto login = c.Post("/x/api/login", {{"Host", "box.example"}},
                      base::json::Value{{"token", server.Token()}}.dump(), "application/json");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200) << login->body;
  std::string set = login->get_header_value("Set-Cookie");
  // The cookie is limited to the base path, so the browser doesn't send it to anything else served
  // on that host.
  EXPECT_NE(set.find("; Path=/x/;"), std::string::npos) << set;
  EXPECT_NE(set.find("; Secure"), std::string::npos) << set;
  // A trusted public origin passes the cross-origin guard.
  auto trusted =
      c.Post("/x/api/login", {{"Origin", "https://box.example"}, {"Sec-Fetch-Site", "cross-site"}},
             "{\"token\":\"x\"}", "application/json");
  ASSERT_TRUE(trusted);
  EXPECT_EQ(trusted->status, 401);
}

// Over TLS the connections are served the same way: a request is
// answered, a POST without a body has an empty one.
TEST(ServerRun, ServesTLS) {
  tests::support::TempDir dir;
  tests::support::TestPKI pki = tests::support::MakeTestPKI("serve test CA");
  ASSERT_TRUE(pki.server_key);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // The null cipher and password write the key unencrypted, so that the server can load it without
  // a passphrase.
  PEM_write_bio_PrivateKey(bio.get(), pki.server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // data points into the buffer owned by bio and isn't null-terminated, so the length is needed
  // and the bytes must be copied while bio is still alive.
  long len = BIO_get_mem_data(bio.get(), &data);
  ASSERT_FALSE(base::fs::WriteFileAtomic(dir.Path("key.pem"), std::string(data, len), 0600));
  ASSERT_FALSE(base::fs::WriteFileAtomic(dir.Path("cert.pem"),
                                         tests::support::ToPem(pki.server_cert.get()), 0600));
  // The key and the certificate have to be on disk by now, as the server loads them while it
  // starts.
  Running server({.TLSCert = dir.Path("cert.pem"), .TLSKey = dir.Path("key.pem")});
  ASSERT_THAT(server.Log(), ::testing::HasSubstr("listening on https://127.0.0.1:"));
  httplib::SSLClient c("127.0.0.1", server.port());
  // The certificate comes from a CA made for this test, which the client doesn't know; verifying
  // it would fail the handshake.
  c.enable_server_certificate_verification(false);
  auto health = c.Get("/api/health");
  ASSERT_TRUE(health) << httplib::to_string(health.error());
  EXPECT_EQ(health->status, 200);
  // Here the header is due to the TLS connection itself, as no public URL is set.
  EXPECT_EQ(health->get_header_value("Strict-Transport-Security"), "max-age=31536000");
  auto login = c.Post("/api/login", "", "application/json");
  ASSERT_TRUE(login);
  // The 400 for the empty body shows that the server doesn't wait for bytes that will not come and
  // that the body is judged before any token.
  EXPECT_EQ(login->status, 400);
  EXPECT_THAT(login->body, ::testing::HasSubstr("invalid request body: "));
}

TEST(ServerRun, StopsWithAnIdleKeepAliveConnection) {
  auto server = std::make_unique<Running>(Config{});
  httplib::Client idle = server->Client();
  // Keeps the connection open after the answer, so that the server has an idle client at the
  // moment it is told to stop.
  idle.set_keep_alive(true);
  auto res = idle.Get("/api/health");
  ASSERT_TRUE(res);
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(server->Stop());
  // Requests in flight are given up to 5 s when the server stops. An idle connection is no such
  // request, so the stop has to stay below that limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_NE(server->Log().find("qob serve: stopping; waiting for a running job to finish\n"),
            std::string::npos);
}

// A stop that comes as the server starts, before its listening thread
// accepts, still ends Run: a context that has already ended, as when a
// signal comes right after the "listening on" line.
TEST(ServerRun, StopsWhenStoppedAsItStarts) {
  // Whether the stop meets the server at the critical moment depends on how the threads are
  // scheduled, so one pass would prove little.
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    // Owned by the run's thread, so that a Run that never returns leaves
    // the test able to report it.
    struct Attempt {
      // The server is declared after the directory and the script that its backend refers to, so
      // it is destroyed before them.
      tests::support::TempDir dir;
      Script script;
      std::unique_ptr<Server> server;
      base::Mutex mu;
      base::CondVar cv;
      bool returned QOB_GUARDED_BY(mu) = false;
    };
    // The test and the thread each hold a share, so the attempt lives until the later of the two
    // is done with it.
    auto attempt = std::make_shared<Attempt>();
    auto server = Server::New(
        std::make_shared<FakeBackend>(attempt->dir.Path("home"), attempt->script),
        [](const std::string&) {},
        Config{.Listen = "127.0.0.1:0",
               .StateDir = attempt->dir.Path("serve"),
               .Scope = "user",
               .Version = "1.2.3"});
    ASSERT_TRUE(server) << server.error().message();
    attempt->server = std::move(*server);
    auto [ctx, stop] = base::WithCancel(base::Background());
    // Ends the context before Run is even called, which is the earliest a stop can come.
    stop();
    // Detached, because joining a thread whose Run never returns would hang the test in place of
    // failing it. The thread takes copies of the shared pointer and the context and uses nothing
    // else of the test's stack.
    std::thread([attempt, ctx = ctx] {
      (void)attempt->server->Run(ctx);
      base::MutexLock l(attempt->mu);
      attempt->returned = true;
      attempt->cv.NotifyAll();
    }).detach();
    base::MutexLock l(attempt->mu);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The wait gives up the mutex, so the thread can set the flag. The flag is tested again after
    // each wake-up, and the loop ends when it is set or when WaitUntil returns false at the
    // deadline; the assertion below then tells the two apart.
    while (!attempt->returned && attempt->cv.WaitUntil(attempt->mu, deadline)) {
    }
    ASSERT_TRUE(attempt->returned) << "Run still serves 20 s after its context ended";
  }
}

}  // namespace
}  // namespace qob::serve
