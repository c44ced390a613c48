/*
 * Checks the web UI's request rules against tables of inputs and exact results: which Host values
 * pass, which return targets survive, what a cookie path becomes. The table tests call the pure
 * functions directly. The header tests build httplib requests and responses by hand and call the
 * wrapped handler on them, so no server or socket is involved. The last test covers the query
 * helpers and the percent decoding they rest on.
 */
#include "webui/httpsec/httpsec.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/base/url.hpp"
#include "webui/httpsec/url.hpp"

namespace qob::webui::httpsec {
namespace {

// The listed names carry capitals and a trailing dot, and the request names vary both, so the rows
// show that the two sides are normalised before they are compared. "localhost.evil.example" shows
// that only the end of a name makes it a name below localhost.
TEST(HostAllowed, Table) {
  const std::vector<std::string> none;
  const std::vector<std::string> listed = {"Box.Example.", "other.example"};
  struct Case {
    // An owning string with an explicit length keeps the NUL row whole: 9 characters, the NUL and
    // 4 more make 14. A plain literal would stop at the NUL and test a harmless address instead.
    std::string host;
    const std::vector<std::string>* allowed;
    bool want;
  } cases[] = {
      {"127.0.0.1:8080", &none, true},
      {"[::1]:8080", &none, true},
      {"::1", &none, true},
      {"10.0.0.5", &none, true},
      {"LOCALHOST.", &none, true},
      {"app.localhost:3000", &none, true},
      {"evil.example", &none, false},
      {"evil.example:7470", &none, false},
      {"localhost.evil.example", &none, false},
      {"", &none, false},
      {"[]", &none, false},
      {"[]:80", &none, false},
      {"[::1]:80:90", &none, false},  // a second port: malformed, not the loopback address
      {"[::1]:8080]", &none, false},
      // A list, a blank, a port that is no number, a NUL: malformed, though
      // a reader taking the first host or the text before the colon would
      // see the loopback address.
      {"127.0.0.1:7470, evil.example", &none, false},
      {"127.0.0.1:7470,evil.example", &none, false},
      {"127.0.0.1 evil.example", &none, false},
      {"127.0.0.1:x", &none, false},
      {"localhost:123456", &none, false},
      {std::string("127.0.0.1\0evil", 14), &none, false},
      {"evil.example/127.0.0.1", &none, false},
      {"box.example", &listed, true},
      {"box.example:443", &listed, true},
      {"BOX.EXAMPLE.", &listed, true},
      {"evil.example", &listed, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HostAllowed(c.host, *c.allowed), c.want) << c.host;
  }
}

// The colon in "user:pw@" comes before the host and must not be read as the start of a port.
TEST(HostOf, Table) {
  EXPECT_EQ(HostOf("https://box.example:8443/ui/"), "box.example");
  EXPECT_EQ(HostOf("http://user:pw@box.example/"), "box.example");
  EXPECT_EQ(HostOf("https://[::1]:8443/"), "::1");
  EXPECT_EQ(HostOf("https://box.example"), "box.example");
  EXPECT_EQ(HostOf("not a url"), "");
  EXPECT_EQ(HostOf("https://[::1/"), "");
  EXPECT_EQ(HostOf("https://[::1]x/"), "");  // text after the brackets that is not a port
}

TEST(GateActive, AlwaysOnWithALogin) {
  EXPECT_TRUE(GateActive(true, {}));
  EXPECT_TRUE(GateActive(true, {"box.example"}));
}

// Exclusions are matched after the base is removed: "/ui/login" under "/ui" becomes "/login" and
// is refused. "/uix" shares the letters of "/ui" but not its path segment, so it falls back to
// "/ui/", while "/ui" itself is kept as it is.
TEST(SafeNext, Table) {
  struct Case {
    std::string next, base;
    std::vector<std::string> exclude;
    std::string want;
  } cases[] = {
      {"/jobs?x=1", "", {}, "/jobs?x=1"},
      {"/jobs", "/ui", {}, "/ui/"},
      {"/ui/jobs", "/ui", {}, "/ui/jobs"},
      {"/ui", "/ui", {}, "/ui"},
      {"/uix", "/ui", {}, "/ui/"},
      {"//evil.example/", "", {}, "/"},
      {"https://evil.example/", "", {}, "/"},
      {"/a\\b", "", {}, "/"},
      {"/a\tb", "", {}, "/"},
      {"/a\nb", "", {}, "/"},
      {"/a\x7f", "", {}, "/"},
      {"/bad%zz", "", {}, "/"},
      {"", "", {}, "/"},
      {"jobs", "", {}, "/"},
      {"/ui/login", "/ui", {"/login"}, "/ui/"},
      {"/login", "", {"/login"}, "/"},
      {"/jobs#/x", "", {}, "/jobs#/x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SafeNext(c.next, c.base, c.exclude), c.want) << c.next << " under " << c.base;
  }
}

// Both spellings of a base must give one path, since a browser stores cookies of the same name but
// different paths side by side.
TEST(CookiePath, Table) {
  EXPECT_EQ(CookiePath(""), "/");
  EXPECT_EQ(CookiePath("/"), "/");
  EXPECT_EQ(CookiePath("/ui"), "/ui/");
  EXPECT_EQ(CookiePath("/ui/"), "/ui/");
}

TEST(Headers, SetsTheSecurityHeaders) {
  bool called = false;
  Handler h = Headers(
      [&](const httplib::Request&, httplib::Response& res) {
        called = true;
        res.status = 200;
      },
      {.CacheablePrefixes = {"/static/"}});
  httplib::Request req;
  req.path = "/api/jobs";
  httplib::Response res;
  // httplib's set_header adds a value beside existing ones, so this earlier value would survive
  // unless the handler removes it first. The count of 1 below proves the removal.
  res.set_header("X-Frame-Options", "SAMEORIGIN");
  h(req, res);
  EXPECT_TRUE(called);
  EXPECT_EQ(res.get_header_value("Content-Security-Policy"), kDefaultCSP);
  EXPECT_EQ(res.get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res.get_header_value_count("X-Frame-Options"), 1u);
  EXPECT_EQ(res.get_header_value("X-Frame-Options"), "DENY");
  EXPECT_EQ(res.get_header_value("Referrer-Policy"), "same-origin");
  EXPECT_EQ(res.get_header_value("Cross-Origin-Opener-Policy"), "same-origin");
  EXPECT_FALSE(res.has_header("Strict-Transport-Security"));
  EXPECT_EQ(res.get_header_value("Cache-Control"), "no-store");

  // The same handler serves a second request with a fresh response, so a missing Cache-Control
  // can't be a leftover. Below a cacheable prefix the choice is left to the wrapped handler.
  httplib::Request asset;
  asset.path = "/static/app.css";
  httplib::Response cached;
  h(asset, cached);
  EXPECT_FALSE(cached.has_header("Cache-Control"));
}

// An own policy replaces the default as a whole; nothing is merged. The max-age of 31536000
// seconds is 365 days.
TEST(Headers, TLSAndOwnPolicy) {
  Handler h = Headers([](const httplib::Request&, httplib::Response&) {},
                      {.CSP = "default-src 'none'", .TLS = true});
  httplib::Request req;
  req.path = "/";
  httplib::Response res;
  h(req, res);
  EXPECT_EQ(res.get_header_value("Content-Security-Policy"), "default-src 'none'");
  EXPECT_EQ(res.get_header_value("Strict-Transport-Security"), "max-age=31536000");
}

// Of five pairs, "bad=%zz" does not decode and is dropped, leaving four. Sorting then puts both
// "a" pairs first, with "x y" still ahead of "1" because equal names keep their order.
TEST(URL, QueryRoundTrip) {
  Query q = ParseQuery("b=2&a=x+y&c=%2F&bad=%zz&a=1");
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[1], (std::pair<std::string, std::string>{"a", "x y"}));
  EXPECT_EQ(EncodeQuery(q), "a=x+y&a=1&b=2&c=%2F");
  // With false as the second argument a plus sign stays a plus sign, which is the rule for paths;
  // only form queries read it as a blank.
  EXPECT_FALSE(base::PercentDecode("%4", false));
  EXPECT_EQ(*base::PercentDecode("a+%41", false), "a+A");
}

}  // namespace
}  // namespace qob::webui::httpsec
