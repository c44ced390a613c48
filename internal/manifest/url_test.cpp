#include "internal/manifest/url.hpp"

#include <gtest/gtest.h>

namespace qob::manifest {
namespace {

TEST(IsHTTPURL, SchemeAndHostOfAParsedURL) {
  struct Case {
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"https://example.com", true},
      {"http://example.com/a b?q=1#frag", true},  // blanks are fine outside the host
      {"HTTPS://Example.COM:443/", true},
      {"https://user:pa%20ss@example.com/x", true},
      {"https://:8080", true},  // the host part holds the port
      {"https://[::1]:8080/x", true},
      {"https://[fe80::1%25en0]/", true},
      {"https://bücher.example/", true},
      {"https://b%C3%BCcher.example/", true},
      {"https://ex!$&'()*+,;=ample/", true},
      {"https://example.com/%41", true},
      {"https://example.com/?%zz", true},  // the query is not examined

      {"", false},
      {"example.com", false},
      {"ftp://example.com", false},
      {"mailto:sec@example.com", false},
      {"https:example.com", false},  // opaque: no authority
      {"https:/example.com", false},
      {"https://", false},
      {"https:///path", false},
      {"https://user@/path", false},
      {"https://exa mple.com", false},
      {"https://example.com\n", false},
      {"https://exa\tmple.com/", false},
      {"https://example.com/\x7f", false},
      {"https://example.com:port/", false},
      {"https://example.com:80:80/", true},  // only the part after the last ":" is the port
      {"https://example.com:8a/", false},
      {"https://ex%41mple.com/", false},  // ASCII may not be escaped in a host
      {"https://ex{ample}.com/", false},
      {"https://ex|ample.com/", false},
      {"https://[::1/", false},
      {"https://[::1]x/", false},
      {"https://example.com/%zz", false},
      {"https://example.com/%4", false},
      {"https://example.com/#%zz", false},
      {"https://us er@example.com/", false},
      {"https://u%zz@example.com/", false},
      {"1https://example.com", false},
      {"://example.com", false},
      {"ht tp://example.com", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsHTTPURL(c.text), c.want) << c.text;
  }
}

TEST(ParseURL, SplitsTheParts) {
  auto url = ParseURL("HTTP://u:p@Host:81/a/b?x=1#f");
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(url->Scheme, "http");
  EXPECT_EQ(url->Host, "Host:81");
  EXPECT_EQ(url->Path, "/a/b");
  EXPECT_EQ(url->RawQuery, "x=1");
  EXPECT_EQ(url->Fragment, "f");

  auto opaque = ParseURL("mailto:a@b");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->Opaque, "a@b");
  EXPECT_EQ(opaque->Host, "");

  EXPECT_FALSE(ParseURL(":x"));
  EXPECT_TRUE(ParseURL("a:b/c:d").has_value());   // a scheme, then opaque text
  EXPECT_TRUE(ParseURL("ab/c:d/x").has_value());  // the colon is not in the first segment
  EXPECT_FALSE(ParseURL("1c:d/x"));               // no scheme, and a colon in the first segment
}

}  // namespace
}  // namespace qob::manifest
