/*
 * Runs both entry points over a small in-memory asset tree and compares exact output, replacement
 * records and error messages. One resolver is built from files() before the first test and deleted
 * after the last; the tests only read it, so they do not depend on each other. Failure cases
 * compare the full message, so the order in which document, stylesheet and asset names are
 * prefixed is part of what is checked.
 */
#include "gui/document/document.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/base64/base64.hpp"
#include "core/base/fs.hpp"
#include "gui/assets/assets.hpp"

namespace qob::gui::document {
namespace {

using namespace std::string_literals;

// Eight signature bytes plus "logo" make 12 bytes, the size that RecordsEachReplacement expects in
// the JSON.
const std::string kPNG = "\x89PNG\r\n\x1a\nlogo";

// The page's files, shared by every case.
const std::vector<std::pair<std::string_view, std::string_view>>& files() {
  // The views point at literals and at kPNG, which must not change. The list is built on the first
  // call, from SetUpTestSuite, when kPNG is already initialised.
  static const std::vector<std::pair<std::string_view, std::string_view>> f = {
      {"img/logo.png", kPNG},
      {"img/a.png", "\x89PNG\r\n\x1a\na"},
      {"app.css", "body{background:url(img/a.png)}"},
      {"css/site.css", "a{background:url(../img/a.png?v=1)}@import 'more.css' screen;"},
      {"css/more.css", "b{c:d}"},
      {"css/self.css", "@import url(self.css);"},
      {"css/one.css", "@import \"two.css\";"},
      {"css/two.css", "@import 'one.css';"},
      {"css/bad.css", "a{b:url(assets:a\\b.png)}"},
      {"css/missing.css", "a{b:url(gone.png)}"},
      {"app.wasm", "not wasm"},
      {"x</style>.png", "\x89PNG\r\n\x1a\n"},
  };
  return f;
}

// The fixture has the same name as the function under test and hides it inside the tests, so
// prep() has to call document::Prepare with its namespace.
class Prepare : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::vector<std::unique_ptr<assets::Source>> sources;
    sources.push_back(
        assets::NewFSSource("page", std::make_shared<assets::EmbeddedTree>(files(), "")));
    // The static raw pointer takes ownership here; TearDownTestSuite deletes it.
    res_ = assets::NewResolver(std::move(sources)).release();
  }
  static void TearDownTestSuite() {
    delete res_;
    res_ = nullptr;
  }

  // The fixed entry name is why the expected errors begin with "prepare index.html:" and why
  // records of top-level references carry "index.html" in In.
  static base::Result<Result> prep(std::string_view html, Options opt) {
    return document::Prepare(base::Background(), *res_, "index.html", html, opt);
  }
  // The name serves both to find the text in files() and as the base for relative references. A
  // name that is not in the list gives an empty stylesheet, not a failure.
  static base::Result<std::string> css(std::string_view name, Options opt) {
    std::string text;
    for (const auto& [n, content] : files()) {
      if (n == name) text = content;
    }
    return PrepareCSS(base::Background(), *res_, name, text, opt);
  }

  static assets::Resolver* res_;
};
assets::Resolver* Prepare::res_ = nullptr;

const Options kLink{.Link = true};
const Options kInline{};

TEST_F(Prepare, RewritesReferencesInBothModes) {
  const std::string png = "data:image/png;base64," + base::base64::Encode(kPNG);
  // The expected value is nested: the image inside app.css is encoded first, then the rewritten
  // stylesheet with its quoted data URL is encoded as a whole.
  const std::string app_css =
      "data:text/css;charset=utf-8;base64," +
      base::base64::Encode("body{background:url(\"data:image/png;base64," +
                           base::base64::Encode("\x89PNG\r\n\x1a\na") + "\")}");
  struct Case {
    std::string name, html;
    Options opt;
    std::string want;
  };
  // A changed tag is written anew, so its quotes become double and the spacing between attributes
  // is normalised; an unchanged tag keeps its odd case, quotes and spaces. The self-importing
  // stylesheet passes in link mode because its content is not followed there.
  const Case cases[] = {
      {"no references", "<!DOCTYPE html>\n<HTML><Img SRC='x.png'  alt=a&amp;b>\n<p >t</p>", kLink,
       "<!DOCTYPE html>\n<HTML><Img SRC='x.png'  alt=a&amp;b>\n<p >t</p>"},
      {"link img", "<p class=x><img  src=\"assets:img/logo.png\" alt='a'> </p>", kLink,
       "<p class=x><img src=\"/assets/img/logo.png\" alt=\"a\"> </p>"},
      {"inline img", "<img src=' /assets/img/logo.png '>", kInline, "<img src=\"" + png + "\">"},
      {"inline stylesheet", "<link rel=\"Stylesheet preload\" href=\"assets:app.css\">", kInline,
       "<link rel=\"Stylesheet preload\" href=\"" + app_css + "\">"},
      {"inline icon of a stylesheet", "<link rel=icon href=assets:app.css>", kInline,
       "<link rel=\"icon\" href=\"" + app_css + "\">"},
      {"link stylesheet", "<link rel=stylesheet href=assets:app.css>", kLink,
       "<link rel=\"stylesheet\" href=\"/assets/app.css\">"},
      {"other attributes and URLs stay",
       "<a href=\"assets:img/logo.png\"><img src=img/logo.png><img src=/x.png data-x=assets:y>",
       kInline,
       "<a href=\"assets:img/logo.png\"><img src=img/logo.png><img src=/x.png data-x=assets:y>"},
      {"style element", "<style>a{b:url(img/a.png)} c{d:url( assets:img/logo.png )}</style>", kLink,
       "<style>a{b:url(img/a.png)} c{d:url(\"/assets/img/logo.png\")}</style>"},
      {"style attribute", "<p style=\"x:url(img/a.png);y:url('assets:img/a.png')\">", kLink,
       "<p style=\"x:url(img/a.png);y:url(&#34;/assets/img/a.png&#34;)\">"},
      {"srcset", "<img srcset=\"assets:img/logo.png 1x,b.png  2x\">", kLink,
       "<img srcset=\"/assets/img/logo.png 1x, b.png  2x\">"},
      {"srcset without assets", "<img srcset=\"a.png 1x, b.png 2x\">", kLink,
       "<img srcset=\"a.png 1x, b.png 2x\">"},
      {"svg use", "<svg><use xlink:href=\"assets:img/a.png\"/></svg>", kLink,
       "<svg><use xlink:href=\"/assets/img/a.png\"/></svg>"},
      {"self-importing stylesheet in link mode", "<link rel=stylesheet href=assets:css/self.css>",
       kLink, "<link rel=\"stylesheet\" href=\"/assets/css/self.css\">"},
  };
  for (const Case& c : cases) {
    base::Result<Result> got = prep(c.html, c.opt);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->HTML, c.want) << c.name;
    if (c.html == c.want) {
      EXPECT_TRUE(got->Replacements.empty()) << c.name;
    }
  }
}

TEST_F(Prepare, RecordsEachReplacement) {
  base::Result<Result> got = prep("<img src=assets:img/logo.png>", kLink);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Replacements.size(), 1u);
  // Ref of a plain asset is the bare name, without the "assets:" it was written with.
  EXPECT_EQ(ToJSON(got->Replacements[0]).dump(),
            R"({"ref":"img/logo.png","asset":"img/logo.png","source":"page","mime":"image/png",)"
            R"("size":12,"in":"index.html"})");

  got = prep("<link rel=stylesheet href=assets:app.css>", kInline);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Replacements.size(), 2u);
  // The stylesheet's own replacements come before its own.
  EXPECT_EQ(got->Replacements[0].Asset, "img/a.png");
  EXPECT_EQ(got->Replacements[0].In, "app.css");
  // A stylesheet's record keeps the reference as written and leaves Source empty, unlike the
  // record of a plain asset.
  EXPECT_EQ(got->Replacements[1].Ref, "assets:app.css");
  EXPECT_EQ(got->Replacements[1].Asset, "app.css");
  EXPECT_EQ(got->Replacements[1].Source, "");
  EXPECT_EQ(got->Replacements[1].MIME, "text/css");
  EXPECT_EQ(got->Replacements[1].In, "index.html");
}

TEST_F(Prepare, RefusesBadDocumentsAsAWhole) {
  struct Case {
    std::string html;
    Options opt;
    std::string error;
  };
  // When a nested stylesheet holds the bad reference, its name stands between the entry and the
  // cause. The relative gone.png is reported as css/gone.png because it was joined to that
  // stylesheet's folder. In the last case, dropping the CSS escape yields a name that contains the
  // end tag of the element; that asset exists, so only the check on the rewritten text refuses it.
  const Case cases[] = {
      {"<img src=assets:img/none.png>", kLink,
       R"(prepare index.html: asset "img/none.png": file does not exist (searched page))"},
      {"<img src=\"assets:../x.png\">", kLink,
       R"(prepare index.html: reference "assets:../x.png": invalid asset path: "../x.png": dot segment)"},
      {"<link rel=stylesheet href=assets:css/self.css>", kInline,
       "prepare index.html: css @import cycle: css/self.css -> css/self.css"},
      {"<link rel=stylesheet href=assets:css/one.css>", kInline,
       "prepare index.html: css @import cycle: css/one.css -> css/two.css -> css/one.css"},
      {"<link rel=stylesheet href=assets:img/logo.png>", kInline,
       "prepare index.html: img/logo.png: expected text/css, got image/png"},
      {"<link rel=stylesheet href=assets:css/bad.css>", kInline,
       R"(prepare index.html: css/bad.css: reference "assets:a\\b.png": invalid asset path: "a\\b.png": backslash)"},
      {"<link rel=stylesheet href=assets:css/missing.css>", kInline,
       R"(prepare index.html: css/missing.css: asset "css/gone.png": file does not exist (searched page))"},
      {"<script src=assets:app.wasm></script>", kLink,
       R"(prepare index.html: asset "app.wasm" from page: app.wasm: .wasm without WebAssembly magic bytes)"},
      {"<style>a{b:url('assets:x<\\/style>.png')}</style>", kLink,
       "prepare index.html: rewritten <style> would contain </style"},
  };
  for (const Case& c : cases) {
    base::Result<Result> got = prep(c.html, c.opt);
    ASSERT_FALSE(got) << c.html;
    EXPECT_EQ(got.error().message(), c.error);
  }
  // Callers may test for a condition instead of reading the message, so these two check that it
  // survives the added prefixes.
  base::Result<Result> missing = prep("<img src=assets:none.png>", kLink);
  EXPECT_TRUE(base::fs::IsNotExist(missing.error()));
  base::Result<Result> bad = prep("<img src=assets:/x>", kLink);
  EXPECT_TRUE(base::Is(bad.error(), assets::ErrInvalidPath));
}

TEST_F(Prepare, LimitsTheOutput) {
  const std::string doc(1000, 'x');
  // The limit is inclusive: 1000 bytes pass at 1000 and fail at 999.
  EXPECT_TRUE(prep(doc, {.MaxOutput = 1000}));
  base::Result<Result> over = prep(doc, {.MaxOutput = 999});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "prepare index.html: prepared document exceeds 999 bytes; load large assets via "
            "fetch instead of inlining");
  // Text without references is copied one to one, so the output is as long as the input and one
  // more byte crosses the default.
  const std::string big(DefaultMaxOutput, 'x');
  EXPECT_TRUE(prep(big, {}));
  EXPECT_FALSE(prep(big + "x", {}));
  EXPECT_TRUE(prep(big + "x", {.MaxOutput = 1, .Link = true}));
}

TEST_F(Prepare, RewritesStylesheets) {
  base::Result<std::string> link = css("css/site.css", kLink);
  ASSERT_TRUE(link) << link.error().message();
  // Relative references are only checked in link mode.
  EXPECT_EQ(*link, "a{background:url(../img/a.png?v=1)}@import 'more.css' screen;");

  base::Result<std::string> inl = css("css/site.css", kInline);
  ASSERT_TRUE(inl) << inl.error().message();
  // The query "?v=1" is gone because it is cut off before the lookup, and "screen" stays because
  // only the reference of the import is replaced, not the rest of the rule.
  EXPECT_EQ(*inl, "a{background:url(\"data:image/png;base64," +
                      base::base64::Encode("\x89PNG\r\n\x1a\na") +
                      "\")}@import url(\"data:text/css;charset=utf-8;base64," +
                      base::base64::Encode("b{c:d}") + "\") screen;");

  // A relative reference that resolves nowhere fails in link mode too.
  base::Result<std::string> missing = css("css/missing.css", kLink);
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().message(),
      R"(prepare css/missing.css: asset "css/gone.png": file does not exist (searched page))");
}

// The asset none.png does not exist, so taking one of its mentions here for a reference would fail
// the call; success shows that no lookup took place.
TEST_F(Prepare, LeavesWhatIsNotAReferenceAlone) {
  const std::string texts[] = {
      "/* url(assets:none.png) */ a{b:'url(assets:none.png)'} c{d:myurl(assets:none.png)}",
      "a{b:url(assets:img/logo.png",
      "a{b:url(#frag) url(data:x) url(http://h/x.png) url(//h/x) url(/abs.png) url()}",
      "a{b:\\url(assets:none.png)}",
      "@importx 'none.css'; @import",
      "/* unterminated url(assets:none.png)",
  };
  for (const std::string& text : texts) {
    base::Result<std::string> got =
        PrepareCSS(base::Background(), *res_, "css/t.css", text, kInline);
    ASSERT_TRUE(got) << text << ": " << got.error().message();
    EXPECT_EQ(*got, text);
  }
}

TEST_F(Prepare, QuotesRewrittenURLs) {
  // Unquoting drops the backslash before the slash, and the output needs none: a separate
  // stylesheet has no enclosing element that it could end. The same name is refused inside a style
  // element.
  base::Result<std::string> got =
      PrepareCSS(base::Background(), *res_, "t.css", "a{b:url(\"assets:x<\\/style>.png\")}", kLink);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "a{b:url(\"/assets/x</style>.png\")}");
  got =
      PrepareCSS(base::Background(), *res_, "t.css", "@import 'assets:css/more.css' print;", kLink);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "@import url(\"/assets/css/more.css\") print;");
}

}  // namespace
}  // namespace qob::gui::document
