/*
 * Drives the URL, authority and address splitters through tables of inputs with the expected
 * parts, and the loopback test through two lists of hosts. Each table row says whether the split
 * succeeds, and its parts are compared only when it does. Every check prints the input text, which
 * identifies the failing row. A failed ASSERT ends its whole test, so later rows are not run then.
 */
#include "core/base/authority.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace qob::base {
namespace {

// When ok is false the three parts are placeholders and are not compared.
struct URLCase {
  std::string_view text;
  bool ok;
  std::string_view scheme, authority, rest;
};

// The rows cover each character that can end an authority, an empty authority with and without a
// path, and the two ways to fail: no "://" at all, or nothing before it.
const URLCase kURLCases[] = {
    {"https://host/a?b#c", true, "https", "host", "/a?b#c"},
    {"HTTP://Host:8080", true, "HTTP", "Host:8080", ""},
    {"http://u:p@[::1]:80?q", true, "http", "u:p@[::1]:80", "?q"},
    {"http://h#frag/x", true, "http", "h", "#frag/x"},
    {"http://", true, "http", "", ""},
    {"http:///path", true, "http", "", "/path"},
    {"://host", false, "", "", ""},
    {"host:80", false, "", "", ""},
    {"", false, "", "", ""},
};

TEST(SplitURL, CutsAtTheFirstSchemeSeparatorAndTheFirstPathQueryOrFragment) {
  for (const URLCase& c : kURLCases) {
    std::optional<URLParts> got = SplitURL(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->scheme, c.scheme) << c.text;
    EXPECT_EQ(got->authority, c.authority) << c.text;
    EXPECT_EQ(got->rest, c.rest) << c.text;
  }
}

// The "-" marks an absent part, because an empty string already means present but empty, as in
// "@h" and "host:". A row can therefore not expect a literal "-" as user information or port.
struct AuthorityCase {
  std::string_view text;
  bool ok;
  std::string_view userinfo;  // "-" for none
  std::string_view host;
  std::string_view port;  // "-" for none
};

const AuthorityCase kAuthorityCases[] = {
    {"host", true, "-", "host", "-"},
    {"host:8080", true, "-", "host", "8080"},
    {"host:", true, "-", "host", ""},
    {"a:b:c", true, "-", "a", "b:c"},  // the first ":" ends a plain host
    {"[::1]", true, "-", "::1", "-"},
    {"[::1]:5000", true, "-", "::1", "5000"},
    {"[fe80::1%25eth0]:1", true, "-", "fe80::1%25eth0", "1"},
    {"u@h", true, "u", "h", "-"},
    {"u:p@w@h:1", true, "u:p@w", "h", "1"},  // the last "@" ends the user information
    {"@h", true, "", "h", "-"},
    {"u@", true, "u", "", "-"},
    {"", true, "-", "", "-"},
    {"[]:1", true, "-", "", "1"},
    {"[::1", false, "", "", ""},
    {"[::1]x", false, "", "", ""},
    {"[::1]]:1", false, "", "", ""},
    {"u@[::1", false, "", "", ""},
};

TEST(ParseAuthority, SplitsUserinfoHostAndPort) {
  for (const AuthorityCase& c : kAuthorityCases) {
    std::optional<Authority> got = ParseAuthority(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->has_userinfo ? got->userinfo : "-", c.userinfo) << c.text;
    EXPECT_EQ(got->host, c.host) << c.text;
    EXPECT_EQ(got->has_port ? got->port : "-", c.port) << c.text;
    // Derives the expected hostport from the input instead of a table column: for "u:p@w@h:1" the
    // user information has 5 characters, so the text from 6 on, "h:1", must remain.
    std::string_view after_at = c.userinfo == "-" ? c.text : c.text.substr(c.userinfo.size() + 1);
    EXPECT_EQ(got->hostport, after_at) << c.text;
  }
}

struct HostPortCase {
  std::string_view text;
  std::string_view host, port;  // when it splits
  std::string_view error;       // empty when it splits
};

// Several failing rows differ in one detail that selects the message: after the "]", "[::1]:80:90"
// goes on with ":" and has too many colons, while "[::1]x:1" goes on with "x" and counts as having
// no port.
const HostPortCase kHostPortCases[] = {
    {"host:80", "host", "80", ""},
    {"127.0.0.1:0", "127.0.0.1", "0", ""},
    {"[::1]:5000", "::1", "5000", ""},
    {"[fe80::1%eth0]:1", "fe80::1%eth0", "1", ""},
    {":80", "", "80", ""},
    {"host:", "host", "", ""},
    {"[]:1", "", "1", ""},
    {"host", "", "", "missing port in address"},
    {"", "", "", "missing port in address"},
    {"[::1]", "", "", "missing port in address"},
    {"[::1]x:1", "", "", "missing port in address"},
    {"[::1:80", "", "", "missing ']' in address"},
    {"::1:80", "", "", "too many colons in address"},
    {"a:b:80", "", "", "too many colons in address"},
    {"[::1]:80:90", "", "", "too many colons in address"},
    {"h[x:80", "", "", "unexpected '[' in address"},
    {"[a[b]:80", "", "", "unexpected '[' in address"},
    {"h]x:80", "", "", "unexpected ']' in address"},
    {"[::1]:80]", "", "", "unexpected ']' in address"},
};

TEST(SplitHostPort, SplitsStrictlyAndNamesWhatIsWrong) {
  for (const HostPortCase& c : kHostPortCases) {
    Result<HostPort> got = SplitHostPort(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text;
      continue;
    }
    // The streamed error() is evaluated only when the assertion fails, which is the only case
    // where the result holds an error.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->host, c.host) << c.text;
    EXPECT_EQ(got->port, c.port) << c.text;
  }
}

TEST(IsLoopbackHost, LoopbackNetworksAndNames) {
  for (const char* yes :
       {"localhost", "LocalHost", "127.0.0.1", "127.9.8.7", "::1", "[::1]", "0:0:0:0:0:0:0:1"}) {
    EXPECT_TRUE(IsLoopbackHost(yes)) << yes;
  }
  for (const char* no : {"128.0.0.1", "10.0.0.1", "::2", "localhost.example", "example.com", ""}) {
    EXPECT_FALSE(IsLoopbackHost(no)) << no;
  }
}

}  // namespace
}  // namespace qob::base
