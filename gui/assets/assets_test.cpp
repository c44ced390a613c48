/*
 * Runs the name, reference and MIME functions over tables of inputs and expected results. In the
 * tables with a reason or error column, an empty entry means success and any other text a refusal
 * that wraps ErrInvalidPath. Error texts are part of what is checked, so rewording a message in
 * the code breaks rows here. Where a NUL byte has to reach the function, the literal carries the s
 * suffix, because a plain literal turned into a std::string ends at its first NUL.
 */
#include "gui/assets/assets.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/base/quote.hpp"

namespace qob::gui::assets {
namespace {

using namespace std::string_literals;

TEST(ValidatePath, RefusesNamesByTheFirstBrokenRule) {
  struct Case {
    std::string path;
    std::string reason;  // empty: valid
  };
  // Rows that break several rules fix the order of the checks: "/a//" is absolute, ends in a slash
  // and has an empty segment, yet must report "absolute". "a..b" and ".hidden" are valid because
  // dots are refused only when they make up a whole segment.
  const Case cases[] = {
      {"", "empty"},
      {"a\0b"s, "NUL byte"},
      {"a\\b", "backslash"},
      {"/a", "absolute"},
      {"/a//", "absolute"},
      {"C:/a", "drive letter or scheme"},
      {"mailto:x", "drive letter or scheme"},
      {"a:/", "drive letter or scheme"},
      {"a/", "directory"},
      {"a//b", "empty segment"},
      {"./a", "dot segment"},
      {"a/../b", "dot segment"},
      {"..", "dot segment"},
      {"a/.", "dot segment"},
      {"img/logo.png", ""},
      {"with space.css", ""},
      {"a..b", ""},
      {".hidden", ""},
      {"schön/ß.png", ""},
  };
  for (const Case& c : cases) {
    base::Error err = ValidatePath(c.path);
    if (c.reason.empty()) {
      EXPECT_FALSE(err) << c.path << ": " << err.message();
      continue;
    }
    // Ends the test on a missing error, since the checks below examine that error.
    ASSERT_TRUE(err) << c.path;
    EXPECT_TRUE(base::Is(err, ErrInvalidPath)) << c.path;
    // The leading ": " demands the whole reason, not just its last words.
    EXPECT_TRUE(err.message().ends_with(": " + c.reason)) << err.message();
  }
  // The loop compares only the ending; this compares the full text with the quoted path.
  EXPECT_EQ(ValidatePath("a//b").message(), R"(invalid asset path: "a//b": empty segment)");
}

TEST(References, SplitAndRecognise) {
  EXPECT_EQ(SplitRef("a.css?v=1#x"),
            std::pair(std::string_view("a.css"), std::string_view("?v=1#x")));
  // The first mark decides, whichever it is: the cut is at "#", and the later "?" stays in the
  // suffix.
  EXPECT_EQ(SplitRef("a.css#x?y"), std::pair(std::string_view("a.css"), std::string_view("#x?y")));
  EXPECT_EQ(SplitRef("a.css"), std::pair(std::string_view("a.css"), std::string_view()));
  EXPECT_TRUE(IsAssetRef("/assets/a"));
  EXPECT_TRUE(IsAssetRef("assets:a"));
  // One missing letter is enough to fail, as the prefix must match in full.
  EXPECT_FALSE(IsAssetRef("/asset/a"));
  EXPECT_FALSE(IsAssetRef("a.png"));
}

TEST(FromRef, GivesTheNameOrTheRefusal) {
  struct Case {
    std::string ref;
    std::string name;   // when it succeeds
    std::string error;  // else the whole text
  };
  // A bare "assets:" or "/assets/" leaves an empty name, so the message quotes "". The last row
  // fails before any name is taken out, so its message quotes the whole reference with its query,
  // while the other refusals quote the name after the prefix.
  const Case cases[] = {
      {"/assets/img/logo.png?v=2#top", "img/logo.png", ""},
      {"assets:app.css", "app.css", ""},
      {"/assets/assets:x", "", R"(invalid asset path: "assets:x": drive letter or scheme)"},
      {"assets:", "", R"(invalid asset path: "": empty)"},
      {"/assets/", "", R"(invalid asset path: "": empty)"},
      {"/assets/../x", "", R"(invalid asset path: "../x": dot segment)"},
      // Escapes are decoded by the URL parser, not here: this is a plain name.
      {"/assets/%2e%2e/x", "%2e%2e/x", ""},
      {"img/logo.png?v=1", "",
       R"(invalid asset path: "img/logo.png?v=1" is not an asset reference)"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = FromRef(c.ref);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.ref << ": " << got.error().message();
      EXPECT_EQ(*got, c.name);
    } else {
      // The error is read below, which needs a result that holds no value.
      ASSERT_FALSE(got) << c.ref;
      EXPECT_TRUE(base::Is(got.error(), ErrInvalidPath));
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(Join, ResolvesInsideTheRootOnly) {
  struct Case {
    std::string base, ref, name, error;
  };
  // "css/../img/a.png" cleans to "img/a.png", but from "site.css" the folder is ".", so
  // "./../a.png" cleans to "../a.png" and is refused. ".." from "css/site.css" cleans to ".", the
  // root itself, which is no asset. "dir/" succeeds because Clean drops the slash before
  // ValidatePath, which would refuse it, sees the name.
  const Case cases[] = {
      {"css/site.css", "../img/a.png", "img/a.png", ""},
      {"css/site.css", "fonts/x.woff2", "css/fonts/x.woff2", ""},
      {"css/site.css", "/x.png", "css/x.png", ""},
      {"site.css", "img/a.png", "img/a.png", ""},
      {"site.css", "../a.png", "",
       R"(invalid asset path: "../a.png" relative to "site.css" leaves the asset root)"},
      {"index.html", "../x.png", "",
       R"(invalid asset path: "../x.png" relative to "index.html" leaves the asset root)"},
      {"css/site.css", "..", "",
       R"(invalid asset path: ".." relative to "css/site.css" leaves the asset root)"},
      {"css/site.css", "a\\b.png", "", R"(invalid asset path: "a\\b.png")"},
      {"css/site.css", "a\0b"s, "", R"(invalid asset path: "a\x00b")"},
      {"css/site.css", "c:x.png", "",
       R"(invalid asset path: "css/c:x.png": drive letter or scheme)"},
      {"css/site.css", "dir/", "css/dir", ""},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = Join(c.base, c.ref);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.ref << ": " << got.error().message();
      EXPECT_EQ(*got, c.name);
    } else {
      ASSERT_FALSE(got) << c.ref;
      // Holds for refusals made by Join and for those passed on from ValidatePath. The latter
      // quote the joined name, as in "css/c:x.png", and not the reference.
      EXPECT_TRUE(base::Is(got.error(), ErrInvalidPath));
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(DetectMIME, UsesTheTableThenSniffs) {
  struct Case {
    std::string name, data, type;
  };
  // Empty data beside a known extension shows that the table answers without the content. ".md" is
  // not in the table, so the two "notes.md" rows differ by content alone. In "dir.v1/README" the
  // dot is in the folder, so the PNG signature decides. "Logo.PNG" and "x.MJS" need the extension
  // lowered before the lookup.
  const Case cases[] = {
      {"Logo.PNG", "", "image/png"},
      {"a/b.css", "", "text/css; charset=utf-8"},
      {"x.MJS", "", "text/javascript; charset=utf-8"},
      {"font.woff2", "", "font/woff2"},
      {"app.wasm", "\0asm\1\0\0\0"s, "application/wasm"},
      {"notes.md", "# Notes", "text/plain; charset=utf-8"},
      {"notes.md", "<!DOCTYPE html><p>", "text/html; charset=utf-8"},
      {"dir.v1/README", "\x89PNG\r\n\x1a\n", "image/png"},
      {"blob", "", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = DetectMIME(c.name, c.data);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.type) << c.name;
  }
  // The upper-case extension must not slip past the magic check, and the message keeps the name as
  // it was given.
  base::Result<std::string> bad = DetectMIME("app.WASM", "not wasm");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "app.WASM: .wasm without WebAssembly magic bytes");
  // The name itself is valid and only the content is wrong, so callers must be able to tell this
  // from a refused name.
  EXPECT_FALSE(base::Is(bad.error(), ErrInvalidPath));
}

TEST(BaseMIME, DropsParameters) {
  EXPECT_EQ(BaseMIME("text/css; charset=utf-8"), "text/css");
  // Cutting at the ";" leaves "  text/css ", so both ends need trimming.
  EXPECT_EQ(BaseMIME("  text/css ; charset=utf-8 "), "text/css");
  EXPECT_EQ(BaseMIME("image/png"), "image/png");
}

TEST(SniffMIME, FollowsTheSniffingTable) {
  struct Case {
    std::string data, type;
  };
  // HTML tags match in either case but need a space or ">" after them, so "<html" and "<htmlx>"
  // stay plain text. The four bytes after "RIFF" and "FORM" are a length that matching ignores.
  // The MP4 literal is split after \x18 because the "f" of "ftyp" would otherwise be read as
  // another hex digit; 0x18 is 24, the size of the whole row. "LP" counts at offset 34, hence the
  // 34 zero bytes before it.
  const Case cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"Hello, world", "text/plain; charset=utf-8"},
      {"\n\t <!DOCTYPE HTML>", "text/html; charset=utf-8"},
      {"<html>", "text/html; charset=utf-8"},
      {"<HtMl ", "text/html; charset=utf-8"},
      {"<htmlx>", "text/plain; charset=utf-8"},
      {"<b>bold", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<html", "text/plain; charset=utf-8"},  // no terminating byte
      {"  <?xml version", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFFx", "text/plain; charset=utf-16be"},
      {"\xFF\xFEx", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFx", "text/plain; charset=utf-8"},
      {"\0\0\1\0"s, "image/x-icon"},
      {"BM\0\0"s, "image/bmp"},
      {"GIF89a...", "image/gif"},
      {"GIF87a...", "image/gif"},
      {"RIFF\1\2\3\4WEBPVP8 ", "image/webp"},
      {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"ID3\3\0", "audio/mpeg"},
      {"OggS\0\2"s, "application/ogg"},
      {"MThd\0\0\0\6\0"s, "audio/midi"},
      {"RIFF\1\2\3\4AVI LIST", "video/avi"},
      {"RIFF\1\2\3\4WAVEfmt ", "audio/wave"},
      {"FORM\1\2\3\4AIFFCOMM", "audio/aiff"},
      {"\0\0\0\x18"
       "ftypmp42\0\0\0\0mp42isom"s,
       "video/mp4"},
      {"\x1A\x45\xDF\xA3\x42\x82\x84webm", "video/webm"},
      {"\0\1\0\0\0"s, "font/ttf"},
      {"OTTO\0"s, "font/otf"},
      {"ttcf\0"s, "font/collection"},
      {"wOFF\0"s, "font/woff"},
      {"wOF2\0"s, "font/woff2"},
      {std::string(34, '\0') + "LP", "application/vnd.ms-fontobject"},
      {"\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"Rar!\x1A\x07\0"s, "application/x-rar-compressed"},
      {"\0asm\1\0\0\0"s, "application/wasm"},
      {"text\x01", "application/octet-stream"},
      {"text\x1B[0m", "text/plain; charset=utf-8"},  // ESC is not a binary byte
  };
  // Quote keeps control and non-text bytes readable in a failure message.
  for (const Case& c : cases) EXPECT_EQ(SniffMIME(c.data), c.type) << base::Quote(c.data);
  // Only the first 512 bytes count.
  EXPECT_EQ(SniffMIME(std::string(512, 'a') + '\x01'), "text/plain; charset=utf-8");
  // Here the control byte has index 511, the last one looked at; in the line above it has index
  // 512 and is ignored.
  EXPECT_EQ(SniffMIME(std::string(511, 'a') + '\x01'), "application/octet-stream");
}

}  // namespace
}  // namespace qob::gui::assets
