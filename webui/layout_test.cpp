/*
 * These tests check the page header, the template renderer and the HTTP handlers by calling them
 * directly on hand-built requests, with no server or socket involved. Page header state comes from
 * the request's cookies and query, and the renderer then writes that header into HTML. The
 * appearance handler closes the loop: it sets the cookies the header reads and redirects to the
 * back path the header produced. Small helpers stand in for the HTTP library, building requests,
 * draining streamed bodies and unpacking gzip. Most cases sit in tables, with the input streamed
 * into the failure message.
 */
#include "webui/layout.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include "core/base/hash.hpp"
#include "webui/httpsec/url.hpp"

namespace qob::webui {
namespace {

// Splits the target at the first question mark, as a server would before calling a handler.
// "/jobs?b=2&a=1" gives path "/jobs" and params b=2 and a=1, while target keeps the full string
// with its original parameter order.
httplib::Request RequestFor(std::string target) {
  httplib::Request req;
  req.target = target;
  // Without a question mark find returns npos, and substr(0, npos) is then the whole target.
  req.path = target.substr(0, target.find('?'));
  if (std::size_t q = target.find('?'); q != std::string::npos) {
    for (const auto& [name, value] : httpsec::ParseQuery(target.substr(q + 1))) {
      req.params.emplace(name, value);
    }
  }
  return req;
}

// "index" defines the "content" block, while "empty" is plain text without one. Both parse, so the
// lack of a block shows up only when "empty" is rendered.
const EmbeddedFiles kPages = {
    {"pages/index.html.tmpl", "{{! define content }}\n<p id=\"c\">{{title}}</p>\n"},
    {"pages/empty.html.tmpl", "no templates here\n"},
};

// The shared layout calls buildInfo by this exact name, so a renderer built without it fails. The
// tag in the result lets a test see that function output is escaped like any other value.
FuncMap BuildInfo() {
  return {{"buildInfo", [] { return std::string("1.0 <b>"); }}};
}

// Unknown cookie values leave the field empty, and matching is case-sensitive, so "Contrast" is
// not accepted. The back path loses the base prefix and the flash parameters:
// "/base/jobs?flash=Done&flashKind=ok&x=1" becomes "/jobs?x=1". A bare "/base" becomes "/", and a
// path outside the base stays whole.
TEST(Appearance, CookiesAndBack) {
  struct Case {
    std::string cookie, base, target;
    std::string theme, palette, back;
  } cases[] = {
      {"tq_theme=light; tq_palette=graphite", "", "/", "light", "graphite", "/"},
      {"tq_theme=blue", "", "/", "", "", "/"},
      {"tq_palette=Contrast", "", "/", "", "", "/"},
      {"", "/base", "/base/jobs?flash=Done&flashKind=ok&x=1", "", "", "/jobs?x=1"},
      {"", "/base", "/base", "", "", "/"},
      {"", "/base", "/other/x?a=1", "", "", "/other/x?a=1"},
      {"", "", "/jobs?b=2&a=1", "", "", "/jobs?b=2&a=1"},
  };
  for (const Case& c : cases) {
    httplib::Request req = RequestFor(c.target);
    // An empty cookie in the table means that no Cookie header is sent, not that an empty one is.
    if (!c.cookie.empty()) req.headers.emplace("Cookie", c.cookie);
    PageHeader h{.BasePath = c.base};
    h.ApplyAppearance(req);
    EXPECT_EQ(h.Theme, c.theme) << c.cookie;
    EXPECT_EQ(h.Palette, c.palette) << c.cookie;
    EXPECT_EQ(h.AppearanceBack, c.back) << c.target;
  }
}

// With nothing set, the menu falls back to English, the "dark" theme and the first palette,
// although the header's own fields stay empty.
TEST(Appearance, MenuLanguageAndDefaults) {
  PageHeader h;
  AppearanceMenuData menu = h.AppearanceMenu();
  EXPECT_EQ(menu.ThemeHeading, "Theme");
  EXPECT_EQ(menu.PaletteHeading, "Palette");
  EXPECT_EQ(menu.Current.ID, "dark");
  EXPECT_TRUE(menu.Palettes[0].Current);
  // ASSERT ends the test here on a wrong size, before Themes[0] is read.
  ASSERT_EQ(menu.Themes.size(), 3u);
  EXPECT_EQ(menu.Themes[0].Symbol, "\u25D0");

  // A regional tag must still select the German labels, so "de-CH" is used instead of plain "de".
  h.Lang = "de-CH";
  h.Theme = "light";
  h.Palette = "contrast";
  menu = h.AppearanceMenu();
  EXPECT_EQ(menu.ThemeHeading, "Modus");
  EXPECT_EQ(menu.PaletteHeading, "Farben");
  EXPECT_EQ(menu.Current.Label, "Hell");
  EXPECT_EQ(menu.Palettes[2].Label, "Hoher Kontrast");
  EXPECT_TRUE(menu.Palettes[2].Current);
}

// One header is reused throughout, so each call must overwrite what the last one left. A kind
// other than "ok", such as "warning", turns into "error".
TEST(Flash, KindsAndRemoval) {
  PageHeader h;
  h.ApplyFlash(RequestFor("/?flash=Saved&flashKind=warning"));
  EXPECT_EQ(h.Flash, "Saved");
  EXPECT_EQ(h.FlashKind, "error");
  h.ApplyFlash(RequestFor("/?flash=Saved&flashKind=ok"));
  EXPECT_EQ(h.FlashKind, "ok");
  // A kind without a message counts as no flash, and both fields from the previous call must be
  // cleared.
  h.ApplyFlash(RequestFor("/?flashKind=ok"));
  EXPECT_EQ(h.Flash, "");
  EXPECT_EQ(h.FlashKind, "");

  EXPECT_EQ(WithoutFlash("/jobs?x=1&flash=a"), "/jobs?x=1");
  // With no flash parameter to remove, the query keeps its order. Once one is removed the query is
  // rebuilt in sorted order, so z=1&a=2 comes back as a=2&z=1 in the next check.
  EXPECT_EQ(WithoutFlash("/jobs?z=1&a=2"), "/jobs?z=1&a=2");
  EXPECT_EQ(WithoutFlash("/jobs?z=1&a=2&flashKind=ok"), "/jobs?a=2&z=1");
  EXPECT_EQ(WithoutFlash("/jobs"), "/jobs");
  EXPECT_EQ(WithoutFlash("/jobs?flash=x"), "/jobs");
}

TEST(Renderer, RendersThePageWithEscaping) {
  auto r = Renderer::New(kPages, "pages", {"index"}, ".html.tmpl", BuildInfo());
  ASSERT_TRUE(r) << r.error().message();
  // The title holds all five characters that HTML escaping replaces. ExtraHeadHTML and
  // SidebarAttrs, in contrast, are written out as they are, so their callers must supply finished
  // markup.
  PageHeader h{.Title = "A&B <x> \"q\" 'a'",
               .AppName = "qob",
               .Theme = "light",
               .AppearancePath = "/appearance",
               .AppearanceBack = "/?a=\"x\"",
               .Brand = "QOB",
               .BrandInitial = "q",
               .BasePath = "/x",
               .NavItems = {{"jobs", "Jobs", "/#/jobs"}, {"trust", "Trust", "/#/trust"}},
               .ActiveNav = "trust",
               .Flash = "<b>done</b>",
               .FlashKind = "ok",
               .ExtraHeadHTML = "<meta name=\"extra\">",
               .SidebarAttrs = " id=\"nav\" hidden"};
  std::string out;
  // Page returns an error object that is true on failure, so ASSERT_FALSE here means that
  // rendering worked.
  ASSERT_FALSE(r->Page(out, "index", h));
  EXPECT_NE(out.find("<html lang=\"en\" data-theme=\"light\">"), std::string::npos) << out;
  EXPECT_NE(out.find("<title>A&amp;B &lt;x&gt; &quot;q&quot; &apos;a&apos; · qob</title>"),
            std::string::npos);
  EXPECT_NE(out.find("<p id=\"c\">A&amp;B"), std::string::npos);
  EXPECT_NE(out.find("href=\"/x/webui-static/bootstrap.min.css\""), std::string::npos);
  EXPECT_NE(out.find("src=\"/x/webui-static/bootstrap.bundle.min.js\""), std::string::npos);
  EXPECT_NE(out.find("<meta name=\"extra\">"), std::string::npos);
  EXPECT_NE(out.find("class=\"col-md-2 sidebar\" id=\"nav\" hidden>"), std::string::npos);
  // The item whose first field equals ActiveNav gets the "active" class. Links are given without
  // the base path and get it while rendering: "/x" plus "/#/trust" makes "/x/#/trust".
  EXPECT_NE(out.find("class=\"nav-link active\" href=\"/x/#/trust\""), std::string::npos);
  EXPECT_NE(out.find("class=\"nav-link\" href=\"/x/#/jobs\""), std::string::npos);
  EXPECT_NE(out.find("alert-success tq-flash\" role=\"alert\">&lt;b&gt;done"), std::string::npos);
  EXPECT_NE(out.find("action=\"/x/appearance\""), std::string::npos);
  // The back value is escaped but gets no base path, because the appearance handler adds its own
  // prefix when it redirects.
  EXPECT_NE(out.find("name=\"back\" value=\"/?a=&quot;x&quot;\""), std::string::npos);
  EXPECT_NE(out.find("value=\"light\" aria-pressed=\"true\""), std::string::npos);
  EXPECT_NE(out.find("qob web UI · 1.0 &lt;b&gt;"), std::string::npos);
  EXPECT_NE(out.find("rel=\"icon\" href=\"data:image/svg+xml,%3Csvg"), std::string::npos);
  // Palette was left unset, so the attribute must be absent, not present with an empty value.
  EXPECT_EQ(out.find("data-palette"), std::string::npos);
  EXPECT_EQ(out.find("Logout"), std::string::npos);
}

// Parse errors surface in New, the shared layout's before any page's. An unknown page name or a
// missing "content" block surfaces only in Page.
TEST(Renderer, Errors) {
  auto missing_func = Renderer::New(kPages, "pages", {"index"}, ".html.tmpl", {});
  ASSERT_FALSE(missing_func);
  EXPECT_EQ(missing_func.error().message(),
            "layout: parsing shared layout templates: function \"buildInfo\" not defined");

  auto missing_page = Renderer::New(kPages, "pages", {"nope"}, ".html.tmpl", BuildInfo());
  ASSERT_FALSE(missing_page);
  EXPECT_TRUE(missing_page.error().message().starts_with("layout: parsing page \"nope\": "));

  // The section is opened and never closed, which makes the page unparsable. The file key is
  // directory, slash, page name and suffix: "p", "bad" and ".t" give "p/bad.t".
  auto broken = Renderer::New({{"p/bad.t", "{{! define content }}\n{{#open}}\n"}}, "p", {"bad"},
                              ".t", BuildInfo());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("layout: parsing page \"bad\": "));

  auto r = Renderer::New(kPages, "pages", {"index", "empty"}, ".html.tmpl", BuildInfo());
  ASSERT_TRUE(r);
  std::string out;
  EXPECT_EQ(r->Page(out, "other", {}).message(), "layout: unknown page \"other\"");
  base::Error err = r->Page(out, "empty", {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "layout: page \"empty\": no template \"content\"");
}

// The form goes into the body alone and params stays empty, so the handler has to decode the
// fields itself.
httplib::Response Post(const httpsec::Handler& h, std::string body, std::string method = "POST") {
  httplib::Request req;
  req.method = std::move(method);
  req.path = "/appearance";
  req.body = std::move(body);
  httplib::Response res;
  h(req, res);
  return res;
}

// Each accepted choice sets its own cookie, scoped to the base path. The back value is decoded and
// prefixed, so "%2Fjobs" leads to "/ui/jobs", while one that names another host falls back to
// "/ui/". A single unknown value rejects the whole form: "palette=pink&theme=dark" sets no cookie
// at all. A form with neither choice is rejected too.
TEST(AppearanceHandler, Table) {
  httpsec::Handler h = AppearanceHandler("/ui");
  struct Case {
    std::string body;
    int status;
    std::vector<std::string> cookies;
    std::string location;
  } cases[] = {
      {"palette=contrast&back=%2Fjobs",
       303,
       {"tq_palette=contrast; Path=/ui/; Max-Age=31536000; HttpOnly; SameSite=Lax"},
       "/ui/jobs"},
      {"theme=light&palette=graphite&back=/",
       303,
       {"tq_theme=light; Path=/ui/; Max-Age=31536000; HttpOnly; SameSite=Lax",
        "tq_palette=graphite; Path=/ui/; Max-Age=31536000; HttpOnly; SameSite=Lax"},
       "/ui/"},
      {"theme=dark&back=%2F%2Fevil.example",
       303,
       {"tq_theme=dark; Path=/ui/; Max-Age=31536000; HttpOnly; SameSite=Lax"},
       "/ui/"},
      {"theme=dark&back=https://evil.example/",
       303,
       {"tq_theme=dark; Path=/ui/; Max-Age=31536000; HttpOnly; SameSite=Lax"},
       "/ui/"},
      {"theme=blue", 400, {}, ""},
      {"palette=pink&theme=dark", 400, {}, ""},
      {"back=/", 400, {}, ""},
  };
  for (const Case& c : cases) {
    httplib::Response res = Post(h, c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    std::vector<std::string> cookies;
    // Set-Cookie can occur several times, so the whole range is collected. Comparing vectors
    // checks the order of the cookies as well as their text.
    auto range = res.headers.equal_range("Set-Cookie");
    for (auto it = range.first; it != range.second; ++it) cookies.push_back(it->second);
    EXPECT_EQ(cookies, c.cookies) << c.body;
    EXPECT_EQ(res.get_header_value("Location"), c.location) << c.body;
    if (c.status == 400) {
      EXPECT_EQ(res.body, "unknown theme or palette\n");
    }
  }
  httplib::Response get = Post(h, "", "GET");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.get_header_value("Allow"), "POST");
  EXPECT_EQ(get.body, "method not allowed\n");
}

// What a content provider of res sends, whole.
std::string Sent(httplib::Response& res) {
  std::string out;
  httplib::DataSink sink;
  // Returning true tells the provider that the data was taken and it may go on.
  sink.write = [&](const char* data, std::size_t size) {
    out.append(data, size);
    return true;
  };
  // A provider may write less than it was asked for, so each call resumes at the number of bytes
  // received so far. Every successful call has to write something, or the loop would not end.
  while (out.size() < res.content_length_) {
    if (!res.content_provider_(out.size(), res.content_length_ - out.size(), sink)) break;
  }
  return out;
}

// Unpacks a complete gzip stream. The checks are EXPECT because googletest's ASSERT macros can't
// be used in a function that returns a value.
std::string Gunzip(std::string_view gz) {
  z_stream z{};
  // 15 is zlib's largest window, and adding 16 makes it expect a gzip header and trailer instead
  // of the zlib wrapper.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out;
  // next_in is a non-const pointer by default, hence the cast; inflate only reads from it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  int ret = Z_OK;
  // Truncated input ends the loop too: with no progress possible, inflate returns Z_BUF_ERROR, and
  // the check for Z_STREAM_END then fails.
  while (ret == Z_OK) {
    char buf[16384];
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    ret = inflate(&z, Z_NO_FLUSH);
    // avail_out is the space left over, so the difference is what this round produced; 384 bytes
    // free would mean 16000 appended.
    out.append(buf, sizeof buf - z.avail_out);
  }
  EXPECT_EQ(ret, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

// Text files go gzipped to a client that accepts gzip, the same copy each
// time, and as they are to every other client; either answer says it
// depends on Accept-Encoding.
TEST(StaticHandler, SendsTextGzippedWhenAccepted) {
  // Coding names match whole and without regard to case, so "GZIP" counts and "x-gzipped" doesn't.
  // A star covers gzip unless gzip has its own entry, which is why "*, gzip;q=0" gets the plain
  // file. A zero weight refuses in any spelling, "0.000" included.
  httpsec::Handler h = StaticHandler("/webui-static/");
  struct Case {
    std::string accept;
    bool gzip;
  } cases[] = {
      {"gzip, deflate, br", true},
      {"br;q=1.0, GZIP;q=0.5", true},
      {"*", true},
      {"", false},
      {"identity", false},
      {"br", false},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"*, gzip;q=0", false},
      {"*;q=0", false},
      {"x-gzipped", false},
  };
  std::string css;
  for (const auto& [name, content] : StaticFiles()) {
    if (name == "bootstrap.min.css") css = content;
  }
  std::string first_copy;
  for (const Case& c : cases) {
    httplib::Request req;
    req.method = "GET";
    req.path = "/webui-static/bootstrap.min.css";
    if (!c.accept.empty()) req.set_header("Accept-Encoding", c.accept);
    httplib::Response res;
    h(req, res);
    ASSERT_EQ(res.status, 200) << c.accept;
    EXPECT_EQ(res.get_header_value("Vary"), "Accept-Encoding") << c.accept;
    EXPECT_EQ(res.get_header_value("Content-Type"), "text/css; charset=utf-8");
    std::string sent = Sent(res);
    EXPECT_EQ(sent.size(), res.content_length_) << c.accept;
    if (c.gzip) {
      EXPECT_EQ(res.get_header_value("Content-Encoding"), "gzip") << c.accept;
      EXPECT_LT(sent.size(), css.size() / 5) << c.accept;
      EXPECT_EQ(Gunzip(sent), css) << c.accept;
      // The first gzipped answer becomes the reference that later ones must equal byte for byte.
      if (first_copy.empty()) first_copy = sent;
      EXPECT_EQ(sent, first_copy) << c.accept;
    } else {
      EXPECT_FALSE(res.has_header("Content-Encoding")) << c.accept;
      EXPECT_EQ(sent, css) << c.accept;
    }
  }
}

// The rest of the path after the prefix must equal an embedded name as written. Dot segments
// aren't resolved, so "../webui-static/style.css" gives 404 even though it would lead back to a
// real file.
TEST(StaticHandler, ServesOnlyEmbeddedNames) {
  httpsec::Handler h = StaticHandler("/webui-static/");
  struct Case {
    std::string path;
    int status;
    std::string type;
  } cases[] = {
      {"/webui-static/style.css", 200, "text/css; charset=utf-8"},
      {"/webui-static/bootstrap.min.css", 200, "text/css; charset=utf-8"},
      {"/webui-static/bootstrap.bundle.min.js", 200, "text/javascript; charset=utf-8"},
      {"/webui-static/../webui-static/style.css", 404, ""},
      {"/webui-static/./style.css", 404, ""},
      {"/webui-static/", 404, ""},
      {"/webui-static/nope.css", 404, ""},
      {"/elsewhere/style.css", 404, ""},
      {"/webui-static/..\\style.css", 404, ""},
  };
  for (const Case& c : cases) {
    httplib::Request req;
    req.method = "GET";
    req.path = c.path;
    httplib::Response res;
    h(req, res);
    EXPECT_EQ(res.status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(res.get_header_value("Content-Type"), c.type) << c.path;
    } else {
      EXPECT_EQ(res.body, "404 page not found\n") << c.path;
    }
  }
}

TEST(StaticFiles, BootstrapIsExactly533) {
  std::map<std::string, std::string> sums;
  // Hashes are gathered by name first. A missing file then reads as an empty string from the map
  // and fails its comparison, while style.css is checked for presence only and can change freely.
  for (const auto& [name, content] : StaticFiles())
    sums[std::string(name)] = base::SHA256Hex(content);
  EXPECT_EQ(sums["bootstrap.min.css"],
            "3c8f27e6009ccfd710a905e6dcf12d0ee3c6f2ac7da05b0572d3e0d12e736fc8");
  EXPECT_EQ(sums["bootstrap.bundle.min.js"],
            "0833b2e9c3a26c258476c46266e6877fc75218625162e0460be9a3a098a61c6c");
  EXPECT_TRUE(sums.contains("style.css"));
}

// Lookup is by exact id: "Dark" fails on its capital letter, and an empty string is not a choice.
TEST(Choices, Known) {
  EXPECT_TRUE(known(Themes(), "system"));
  EXPECT_FALSE(known(Themes(), "Dark"));
  EXPECT_TRUE(known(Palettes(), "graphite"));
  EXPECT_FALSE(known(Palettes(), ""));
}

}  // namespace
}  // namespace qob::webui
