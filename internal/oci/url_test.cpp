/*
 * Checks the URL helpers on literal inputs, with each test covering one function's normal results
 * and its edge cases. NextPage has no test of its own here; the pieces it is built from do.
 */
#include "internal/oci/url.hpp"

#include <gtest/gtest.h>

namespace qob::oci::url {
namespace {

TEST(Split, PartsOfAbsoluteURLs) {
  base::Result<Parts> p = Split("HTTP://Reg.Example:5000/v2/a?x=1");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->scheme, "http");
  EXPECT_EQ(p->authority, "Reg.Example:5000");
  EXPECT_EQ(p->host, "reg.example");
  EXPECT_EQ(p->port, "5000");
  EXPECT_EQ(p->rest, "/v2/a?x=1");
  p = Split("https://[::1]/");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->host, "::1");
  EXPECT_EQ(p->port, "443");
  // Each input breaks a different rule: the scheme, an absolute URL, a host, no user information,
  // a numeric port.
  for (const char* bad : {"ftp://h/", "/v2/", "http://", "http://user:pw@h/", "http://h:x/"}) {
    EXPECT_FALSE(Split(bad)) << bad;
  }
}

TEST(Origin, DefaultPortsCountAsWritten) {
  EXPECT_EQ(Origin("https://Reg.Example/v2/"), "https://reg.example:443");
  EXPECT_EQ(Origin("https://reg.example:443/x"), Origin("https://reg.example/y"));
  // Hosts are compared as text without any name lookup, so two names for the same machine are
  // different origins.
  EXPECT_NE(Origin("http://127.0.0.1:5000/"), Origin("http://localhost:5000/"));
  EXPECT_NE(Origin("http://h:1/"), Origin("https://h:1/"));
  EXPECT_EQ(Origin("http://[::1]:5/"), "http://[::1]:5");
}

TEST(Resolve, LocationsAndLinks) {
  const std::string base = "http://r:5000/v2/a/blobs/uploads/?x=1";
  EXPECT_EQ(Resolve(base, "/v2/a/blobs/uploads/u1?_state=s"),
            "http://r:5000/v2/a/blobs/uploads/u1?_state=s");
  EXPECT_EQ(Resolve(base, "https://storage.example/up?sig=1"), "https://storage.example/up?sig=1");
  EXPECT_EQ(Resolve(base, "//other:1/p"), "http://other:1/p");
  // The relative ref replaces the last segment, "list", and keeps the directory in front of it.
  EXPECT_EQ(Resolve("http://r/v2/a/tags/list", "list2?last=b"), "http://r/v2/a/tags/list2?last=b");
}

TEST(NextLink, FindsTheNextRelation) {
  EXPECT_EQ(NextLink({R"(</v2/_catalog?last=b&n=2>; rel="next")"}), "/v2/_catalog?last=b&n=2");
  EXPECT_EQ(NextLink({R"(</p>; rel="prev", </n>; rel="next")"}), "/n");
  // Relations may be unquoted, and the search goes on into the second header value when the first
  // has no match.
  EXPECT_EQ(NextLink({R"(</p>; rel=prev)", R"(</n>;rel=next)"}), "/n");
  EXPECT_EQ(NextLink({R"(</x>; rel="first next")"}), "/x");
  EXPECT_EQ(NextLink({R"(</p>; rel="prev")"}), "");
  EXPECT_EQ(NextLink({}), "");
}

}  // namespace
}  // namespace qob::oci::url
