/*
 * Checks the router from URL parsing up to complete native answers, using an in-memory asset tree
 * and a writer that records its calls. Most cases sit in tables whose rows hold the input and the
 * exact expected status and text, so changing an error message means changing its row. The fixture
 * builds a new router for each test, with one route for each kind of handler outcome: answer, no
 * answer, bad status, error, exception and stream. Its serve helper goes through Serve directly,
 * while the native tests go through ServeNative and look at what reached the writer.
 */
#include "gui/bridge/router.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "gui/assets/resolver.hpp"
#include "gui/bridge/cause.hpp"

namespace qob::gui::bridge {
namespace {

using Files = std::vector<std::pair<std::string_view, std::string_view>>;

// The views point at string literals and the vector is static, so both outlive the resolvers built
// on them. index.html must stay first, since the asset test compares against files()[0].
const Files& files() {
  static const Files f = {
      {"web/index.html", "<link rel=stylesheet href=assets:app.css><img src=assets:a.png>"},
      {"web/app.css", "a{b:url(assets:a.png)}"},
      {"web/app.js", "go()"},
      {"web/a.png", "\x89PNG\r\n\x1a\n"},
      {"web/broken.html", "<img src=assets:none.png>"},
  };
  return f;
}

// Builds a resolver with one source named "setup"; that name shows up in the source header and in
// "searched setup" error texts. Names are relative to "web", so "web/app.js" is asked for as
// "app.js".
std::shared_ptr<const assets::Resolver> resolver() {
  std::vector<std::unique_ptr<assets::Source>> sources;
  sources.push_back(
      assets::NewFSSource("setup", std::make_shared<assets::EmbeddedTree>(files(), "web")));
  return assets::NewResolver(std::move(sources));
}

// A native writer that records what the router sends.
struct RecordingWriter : NativeWriter {
  void Close(const base::Error& err) override {
    // Keeps the first close only, as NativeWriter requires, so a later plain close cannot hide an
    // earlier error.
    if (closed) return;
    closed = true;
    close_err = err;
  }
  void Respond(int s, const HeaderMap& h) override {
    status = s;
    header = h;
  }
  base::Error Write(std::string_view data) override {
    // Chunks are joined, so a stream writing "ab" and then "cd" is compared as "abcd".
    body += data;
    return {};
  }
  // Zero means that Respond was never called, which the ended-context check relies on.
  int status = 0;
  HeaderMap header;
  std::string body;
  bool closed = false;
  base::Error close_err;
};

TEST(ParseLocalURL, AcceptsOnlyPageLocalURLs) {
  struct Case {
    std::string raw, path, error;
    std::optional<Values> query;
  };
  // A row with a non-empty error expects failure, and its path and query are then ignored. The
  // rows also fix that "+" means a space in a query but stays "+" in a path, that empty pairs as
  // in "&&" are skipped, and that a key without "=" gets an empty value.
  const Case cases[] = {
      {"assets:app.css?v=3#x", "/assets/app.css", "", Values{{"v", {"3"}}}},
      {"/api/state", "/api/state", "", std::nullopt},
      {"/api/state#frag?x", "/api/state", "", std::nullopt},
      {"/q?a=1&a=2&b=x+y%21&&c", "/q", "", Values{{"a", {"1", "2"}}, {"b", {"x y!"}}, {"c", {""}}}},
      {"/a%20b+c%2Fd", "/a b+c/d", "", std::nullopt},
      {"/assets/%2e%2e/x", "/assets/../x", "", std::nullopt},
      {"//host/x", "", R"(not a local URL: "//host/x")", std::nullopt},
      {"http://x/", "", R"(not a local URL: "http://x/")", std::nullopt},
      {"app.css", "", R"(not a local URL: "app.css")", std::nullopt},
      {"", "", R"(not a local URL: "")", std::nullopt},
      {"/a%zz", "", R"(bad path escape: invalid URL escape "%zz")", std::nullopt},
      {"/a%2", "", R"(bad path escape: invalid URL escape "%2")", std::nullopt},
      {"/a?x=%g0", "", R"(bad query: invalid URL escape "%g0")", std::nullopt},
      {"/a?x=1;y=2", "", "bad query: invalid semicolon separator in query", std::nullopt},
  };
  for (const Case& c : cases) {
    base::Result<LocalURL> got = ParseLocalURL(c.raw);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.raw;
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << c.raw << ": " << got.error().message();
    EXPECT_EQ(got->Path, c.path) << c.raw;
    // Compares optionals, so an absent query and a present but empty one count as different.
    EXPECT_EQ(got->Query, c.query) << c.raw;
  }
}

TEST(Headers, UseCanonicalNames) {
  EXPECT_EQ(CanonicalHeaderKey("content-TYPE"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("x-zorvik-asset-source"), "X-Zorvik-Asset-Source");
  HeaderMap h;
  SetHeader(h, "x-a", "1");
  SetHeader(h, "X-A", "2");
  // Two spellings of one name must end up as a single entry holding only the later value.
  EXPECT_EQ(h, (HeaderMap{{"X-A", {"2"}}}));
  EXPECT_EQ(GetHeader(h, "x-a"), "2");
}

// Makes a handler that returns a copy of the same fixed response on each call.
HandlerFunc answer(Response r) {
  return [r](const base::Context&, const Request&) -> base::Result<std::optional<Response>> {
    return r;
  };
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router = std::make_shared<Router>(resolver());
    // The entry is an asset name without "/assets/"; ServeNative adds that prefix when "/" is
    // requested.
    router->SetDocument("index.html", true);
    // Handle returns an empty error on success, so ASSERT_FALSE means the route was accepted. The
    // lower-case "get" here is found later as "GET".
    ASSERT_FALSE(router->Handle(
        "get", "/api/state",
        [this](const base::Context&, const Request& req) -> base::Result<std::optional<Response>> {
          // Only this route records its requests, so the size of seen counts calls that really
          // reached the handler.
          seen.push_back(req);
          Response r = JSONBytes(200, "{\"ok\":true}");
          SetHeader(r.Header, "X-Extra", "1");
          return r;
        }));
    ASSERT_FALSE(router->Handle("post", "/api/none", answer_none()));
    // 99 and 600 lie outside the accepted 200 to 599, 600 being the first value past the upper
    // end.
    ASSERT_FALSE(router->Handle("GET", "/api/s99", answer(Response{.Status = 99})));
    ASSERT_FALSE(router->Handle("GET", "/api/s600", answer(Response{.Status = 600})));
    ASSERT_FALSE(router->Handle(
        "GET", "/api/fail",
        [](const base::Context&, const Request&) -> base::Result<std::optional<Response>> {
          return std::unexpected(base::Sentinel("boom"));
        }));
    ASSERT_FALSE(router->Handle(
        "GET", "/api/throw",
        [](const base::Context&, const Request&) -> base::Result<std::optional<Response>> {
          // Thrown rather than returned, to reach the catch in Serve instead of the error path of
          // serveRoute.
          throw std::runtime_error("bad state");
        }));
    ASSERT_FALSE(router->Handle("GET", "/api/stream",
                                answer(Response{.Stream = [](const base::Context&, BodyWriter& w) {
                                  if (base::Error err = w.Write("ab")) return err;
                                  return w.Write("cd");
                                }})));
    ASSERT_FALSE(router->Handle("GET", "/api/badstream",
                                answer(Response{.Stream = [](const base::Context&, BodyWriter& w) {
                                  (void)w.Write("ab");
                                  // Fails after "ab" has been written, so the failure comes when
                                  // status and part of the body are already out.
                                  return base::Sentinel("disk gone");
                                }})));
  }
  static HandlerFunc answer_none() {
    return [](const base::Context&, const Request&) -> base::Result<std::optional<Response>> {
      return std::nullopt;
    };
  }
  // Skips ParseLocalURL: the path is taken as already decoded, the method must be upper case, and
  // Query stays absent.
  base::Result<Response> serve(std::string method, std::string path, bool native = false) {
    return router->Serve(base::Background(),
                         Request{.Native = native, .Method = method, .URL = path, .Path = path});
  }

  std::shared_ptr<Router> router;
  std::vector<Request> seen;
};

TEST_F(RouterTest, RegistersRoutesOnceBeforeTheDocumentStarts) {
  struct Case {
    std::string method, path;
    bool handler;
    std::string error;
  };
  // The first three rows each break one rule: a path below "/assets/", a path without a leading
  // "/", and an empty handler. The messages show the method in upper case however it was given.
  const Case cases[] = {
      {"GET", "/assets/x", true, "bridge: invalid route GET /assets/x"},
      {"get", "api/x", true, "bridge: invalid route GET api/x"},
      {"GET", "/api/x", false, "bridge: invalid route GET /api/x"},
      {"Get", "/api/state", true, "bridge: duplicate route GET /api/state"},
      {"GET", "/api/new", true, ""},
  };
  for (const Case& c : cases) {
    base::Error err = router->Handle(c.method, c.path, c.handler ? answer_none() : HandlerFunc());
    EXPECT_EQ(err ? err.message() : "", c.error) << c.path;
  }
  // Stored under the upper-case method.
  ASSERT_TRUE(serve("POST", "/api/none"));
  EXPECT_EQ(serve("POST", "/api/none")->Status, 204);
  // Registration worked up to here, as the "/api/new" row shows, so the refusal below comes from
  // the freeze alone.
  router->Freeze();
  EXPECT_EQ(router->Handle("GET", "/api/late", answer_none()).message(),
            "bridge: route GET /api/late registered after document start");
}

TEST_F(RouterTest, AnswersRoutes) {
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  // Order matters for the check after the loop: GET and then HEAD of "/api/state" are the two
  // recorded calls. The DELETE row gets its 405 before any handler runs.
  const Case cases[] = {
      {"GET", "/api/state", 200, "{\"ok\":true}"},
      {"HEAD", "/api/state", 200, ""},
      {"DELETE", "/api/state", 405, "DELETE not allowed for /api/state"},
      {"GET", "/api/missing", 404, "no route for GET /api/missing"},
      {"POST", "/api/none", 204, ""},
      {"GET", "/api/s99", 500, "GET /api/s99: handler returned invalid status 99"},
      {"GET", "/api/s600", 500, "GET /api/s600: handler returned invalid status 600"},
      {"GET", "/api/fail", 500, "GET /api/fail: boom"},
      {"POST", "/assets/app.js", 405, "assets are read-only"},
      {"GET", "/assets/../x", 400, R"(invalid asset path: "../x": dot segment)"},
      {"GET", "/assets/missing.png", 404,
       R"(asset "missing.png": file does not exist (searched setup))"},
  };
  for (const Case& c : cases) {
    base::Result<Response> got = serve(c.method, c.path);
    ASSERT_TRUE(got) << c.path;
    EXPECT_EQ(got->Status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(got->Body, c.body) << c.method << " " << c.path;
  }
  // HEAD reaches the GET handler with its own method and keeps its headers.
  ASSERT_EQ(seen.size(), 2u);
  // The second entry is the HEAD row, which fell back to the GET handler without its method being
  // rewritten.
  EXPECT_EQ(seen[1].Method, "HEAD");
  EXPECT_EQ(GetHeader(serve("HEAD", "/api/state")->Header, "X-Extra"), "1");

  base::Result<Response> panic = serve("GET", "/api/throw");
  ASSERT_TRUE(panic);
  EXPECT_EQ(panic->Status, 500);
  // Only the beginning is compared, because the exception's type name follows the line break and
  // its spelling depends on the toolchain.
  EXPECT_TRUE(panic->Body.starts_with("GET /api/throw: handler panic: bad state\n")) << panic->Body;
}

TEST_F(RouterTest, ServesAssetsPreparedOnlyForNativeRequests) {
  base::Result<Response> head = serve("HEAD", "/assets/app.js");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Status, 200);
  EXPECT_EQ(head->Body, "");
  // The whole map is compared, so an extra header would fail too. The length is 4 for "go()",
  // although the body itself is cleared.
  EXPECT_EQ(head->Header, (HeaderMap{{"Content-Length", {"4"}},
                                     {"Content-Type", {"text/javascript; charset=utf-8"}},
                                     {"X-Zorvik-Asset-Source", {"setup"}}}));

  // The same asset is asked for twice: a bridge call gets the stored bytes, a native one gets its
  // references rewritten to "/assets/" paths.
  EXPECT_EQ(serve("GET", "/assets/index.html", false)->Body, files()[0].second);
  EXPECT_EQ(serve("GET", "/assets/index.html", true)->Body,
            "<link rel=\"stylesheet\" href=\"/assets/app.css\"><img src=\"/assets/a.png\">");
  EXPECT_EQ(serve("GET", "/assets/app.css", true)->Body, "a{b:url(\"/assets/a.png\")}");
  // The page itself exists, but its image does not. Failing to prepare is a 500, not the 404 that
  // a missing page would get.
  base::Result<Response> broken = serve("GET", "/assets/broken.html", true);
  EXPECT_EQ(broken->Status, 500);
  EXPECT_EQ(broken->Body,
            R"(prepare broken.html: asset "none.png": file does not exist (searched setup))");
}

TEST_F(RouterTest, ServeFailsWithTheCauseOfAnEndedContext) {
  CauseContext cc = WithCancelCause(base::Background(), std::chrono::hours(1), {});
  const base::Error why = base::Sentinel("why");
  cc.Cancel(why);
  // This route's handler returns "boom", which normally gives a 500. With the context already
  // ended, serveRoute returns no answer and Serve must give the cancel cause instead.
  base::Result<Response> got =
      router->Serve(cc.Ctx, Request{.Method = "GET", .URL = "/api/fail", .Path = "/api/fail"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), why);
  cc.Stop();
}

TEST_F(RouterTest, AnswersNativeRequestsThroughTheWriter) {
  struct Case {
    std::string method, url;
    int status;
    std::string body, close_error;
    bool no_store;
  };
  const Case cases[] = {
      {"GET", "zorvik://app/", 200,
       "<link rel=\"stylesheet\" href=\"/assets/app.css\"><img src=\"/assets/a.png\">", "", true},
      {"get", "zorvik://app/api/state?x=1", 200, "{\"ok\":true}", "", true},
      {"GET", "zorvik://other/api/state", 403, "not the app origin: zorvik://other/api/state", "",
       false},
      {"GET", "zorvik://appx/api/state", 403, "not the app origin: zorvik://appx/api/state", "",
       false},
      {"GET", "zorvik://app//x", 400, R"(not a local URL: "//x")", "", false},
      {"GET", "zorvik://app/api/stream", 200, "abcd", "", true},
      {"GET", "zorvik://app/api/badstream", 200, "ab", "GET /api/badstream: stream: disk gone",
       true},
  };
  for (const Case& c : cases) {
    // Cleared for each row, so the 403 check below sees only calls made by that row.
    seen.clear();
    RecordingWriter w;
    router->ServeNative(base::Background(), "zorvik://app", c.method, c.url, {}, "", w);
    EXPECT_EQ(w.status, c.status) << c.url;
    EXPECT_EQ(w.body, c.body) << c.url;
    EXPECT_EQ(w.close_err ? w.close_err.message() : "", c.close_error) << c.url;
    EXPECT_EQ(GetHeader(w.header, "Cache-Control"), c.no_store ? "no-store" : "") << c.url;
    if (c.status == 403) {
      EXPECT_TRUE(seen.empty());
    }
  }
  RecordingWriter w;
  router->ServeNative(base::Background(), "zorvik://app", "GET", "zorvik://app/api/state?x=1#f",
                      {{"Accept", {"*/*"}}}, "", w);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].Native);
  // The handler sees the URL without its origin but with query and fragment, while Query holds
  // only the parsed pairs.
  EXPECT_EQ(seen[0].URL, "/api/state?x=1#f");
  EXPECT_EQ(seen[0].Query, (Values{{"x", {"1"}}}));
  EXPECT_EQ(GetHeader(seen[0].Header, "accept"), "*/*");

  // An ended context closes the writer with its cause, without an answer.
  CauseContext cc = WithCancelCause(base::Background(), std::chrono::hours(1), {});
  // Canceled before the request is made: the handler still runs and returns 200, but Serve drops
  // that answer, so Respond is never reached and status stays 0.
  cc.Cancel(base::Sentinel("gone"));
  RecordingWriter ended;
  router->ServeNative(cc.Ctx, "zorvik://app", "GET", "zorvik://app/api/state", {}, "", ended);
  EXPECT_EQ(ended.status, 0);
  EXPECT_EQ(ended.close_err.message(), "gone");
  cc.Stop();
}

}  // namespace
}  // namespace qob::gui::bridge
