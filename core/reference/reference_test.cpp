/*
 * Checks the reference parser from both sides: texts that must be split into given parts, and
 * texts that must be refused with an exact message. Most tests are tables of literal cases run
 * through one entry point, so a new rule usually means a new row. The messages are compared word
 * for word, which makes their wording and the order of the checks part of the tested behaviour.
 * Smaller tests cover host detection, RepositoryOf, the Reference methods and the validator for
 * tags or digests.
 */
#include "core/reference/reference.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qob::core::reference {
namespace {

// A well-formed digest, 64 lower-case hex digits after the algorithm. The parser checks the form
// alone, so no content needs to match it.
const std::string kDigest =
    "sha256:b5bb9d8014a0f9b1d61e21e796d78dccdf1352f23cd32812f4850b878ae4944c";

// Compares the three fields and also the rebuilt text. The two can differ from the input:
// "host:5000/team/app:1.2@" plus a digest comes back without ":1.2".
TEST(ParseReference, AcceptsTheDistributionForms) {
  struct Case {
    std::string text;
    Reference want;
    std::string string;  // String() of the result
  };
  // The rows pair a port with no port, a name with an address, and a tag with a digest, since a
  // colon can belong to a port, an IPv6 address, a tag or a digest. Ports 1 and 65535 are the ends
  // of the accepted range, and 128 characters is the longest tag. Upper case is accepted in a
  // registry and a tag, and kept as written.
  const Case cases[] = {
      {"host:5000/team/app", {"host:5000", "team/app", ""}, "host:5000/team/app"},
      {"host:5000/team/app:1.2", {"host:5000", "team/app", "1.2"}, "host:5000/team/app:1.2"},
      {"host:5000/team/app@" + kDigest,
       {"host:5000", "team/app", kDigest},
       "host:5000/team/app@" + kDigest},
      // A tag beside a digest is checked, then the digest is the reference.
      {"host:5000/team/app:1.2@" + kDigest,
       {"host:5000", "team/app", kDigest},
       "host:5000/team/app@" + kDigest},
      {"127.0.0.1:5000/a", {"127.0.0.1:5000", "a", ""}, "127.0.0.1:5000/a"},
      {"[::1]:5000/a:latest", {"[::1]:5000", "a", "latest"}, "[::1]:5000/a:latest"},
      {"host:65535/a", {"host:65535", "a", ""}, "host:65535/a"},
      {"host:1/a", {"host:1", "a", ""}, "host:1/a"},
      {"[::1]/a", {"[::1]", "a", ""}, "[::1]/a"},
      {"[::1]/a@" + kDigest, {"[::1]", "a", kDigest}, "[::1]/a@" + kDigest},
      {"[fe80::1]:5000/demo/hello:1.0@" + kDigest,
       {"[fe80::1]:5000", "demo/hello", kDigest},
       "[fe80::1]:5000/demo/hello@" + kDigest},
      {"localhost:5000/demo/hello@" + kDigest,
       {"localhost:5000", "demo/hello", kDigest},
       "localhost:5000/demo/hello@" + kDigest},
      // Without a host-like first part, the first part is still the registry.
      {"team/app:1", {"team", "app", "1"}, "team/app:1"},
      {"localhost/a/b/c", {"localhost", "a/b/c", ""}, "localhost/a/b/c"},
      {"Registry.Example.COM/a", {"Registry.Example.COM", "a", ""}, "Registry.Example.COM/a"},
      {"r.io/a.b_c__d--e/f:A_b.c-d",
       {"r.io", "a.b_c__d--e/f", "A_b.c-d"},
       "r.io/a.b_c__d--e/f:A_b.c-d"},
      {"r.io/a:" + std::string(128, 'x'),
       {"r.io", "a", std::string(128, 'x')},
       "r.io/a:" + std::string(128, 'x')},
  };
  for (const Case& c : cases) {
    base::Result<Reference> ref = ParseReference(c.text);
    // Must be an ASSERT: the lines below read the value, which a failed parse does not have. The
    // error is streamed only when the check fails, which is when there is one.
    ASSERT_TRUE(ref) << c.text << ": " << ref.error().message();
    EXPECT_EQ(ref->registry, c.want.registry) << c.text;
    EXPECT_EQ(ref->repository, c.want.repository) << c.text;
    EXPECT_EQ(ref->reference, c.want.reference) << c.text;
    EXPECT_EQ(ref->String(), c.string) << c.text;
  }
}

// The message must quote the part at fault, not the whole text, except when the text cannot be
// split into registry and repository at all.
TEST(ParseReference, RefusesInvalidPartsNamingThem) {
  // Several rows fix the order of checks. In "host/app:1.0@sha256:ab" the digest is reported, as
  // it is cut and checked first. In "host/app:bad tag@" plus a good digest the tag still fails,
  // although it would have been dropped. "host/app@latest" is an invalid digest, while "host/app@"
  // is reported as an invalid tag, because an empty text has no colon and goes to ValidateTag.
  // "host:65536" fits the five digits of the pattern and is stopped by the range check after it.
  const std::pair<std::string, std::string> cases[] = {
      {"app", "invalid reference: missing registry or repository in \"app\""},
      {"host:5000/", "invalid reference: missing registry or repository in \"host:5000/\""},
      {"/app", "invalid reference: missing registry or repository in \"/app\""},
      {"host:5000/Team/App", "invalid reference: invalid repository \"Team/App\""},
      {"host:5000/team//app", "invalid reference: invalid repository \"team//app\""},
      {"host:5000/team/app/", "invalid reference: invalid repository \"team/app/\""},
      {"host:5000/-app", "invalid reference: invalid repository \"-app\""},
      {"host:5000/a b", "invalid reference: invalid repository \"a b\""},
      {"host name/app", "invalid reference: invalid registry \"host name\""},
      {"host:port/app", "invalid reference: invalid registry \"host:port\""},
      {"ho_st/app", "invalid reference: invalid registry \"ho_st\""},
      {"host/app:.hidden", "invalid reference: invalid tag \".hidden\""},
      {"host/app:-x", "invalid reference: invalid tag \"-x\""},
      {"host/app:", "invalid reference: invalid tag \"\""},
      {"host/app:" + std::string(129, 'x'),
       "invalid reference: invalid tag \"" + std::string(129, 'x') + "\""},
      {"host/app@latest", "invalid reference: invalid digest \"latest\""},
      {"host/app@", "invalid reference: invalid tag \"\""},
      {"host/app@sha256:" + std::string(64, 'a') + "@x",
       "invalid reference: invalid digest \"sha256:" + std::string(64, 'a') +
           "@x\": want sha256: and 64 lower-case hex digits"},
      {"host/app:1.0@sha256:ab",
       "invalid reference: invalid digest \"sha256:ab\": want sha256: and 64 lower-case hex "
       "digits"},
      {"host/app:bad tag@" + kDigest, "invalid reference: invalid tag \"bad tag\""},
      {"host/app@" + kDigest + ":1.0", "invalid reference: invalid digest \"" + kDigest +
                                           ":1.0\": want sha256: and 64 lower-case hex digits"},
      {"[::1/app", "invalid reference: invalid registry \"[::1\""},
      {"::1/app", "invalid reference: invalid registry \"::1\""},
      {"[::1]:port/app", "invalid reference: invalid registry \"[::1]:port\""},
      // A port is 1 to 65535.
      {"host:99999/app", "invalid reference: invalid registry \"host:99999\""},
      {"host:65536/app", "invalid reference: invalid registry \"host:65536\""},
      {"127.0.0.1:0/app", "invalid reference: invalid registry \"127.0.0.1:0\""},
      {"[::1]:00000/app", "invalid reference: invalid registry \"[::1]:00000\""},
      {"host/app@sha256:abc",
       "invalid reference: invalid digest \"sha256:abc\": want sha256: and 64 lower-case hex "
       "digits"},
      {"host/app@sha512:" + std::string(128, 'a'),
       "invalid reference: invalid digest \"sha512:" + std::string(128, 'a') +
           "\": want sha256: and 64 lower-case hex digits"},
  };
  for (const auto& [text, want] : cases) {
    base::Result<Reference> ref = ParseReference(text);
    // Stops here on an unexpected success, since the next lines read an error that would not
    // exist.
    ASSERT_FALSE(ref) << text;
    EXPECT_EQ(ref.error().message(), want) << text;
    // The digest rows matter most here: ValidateDigest alone reports ErrInvalidDigest, and
    // ValidateTagOrDigest has to add this cause.
    EXPECT_TRUE(base::Is(ref.error(), ErrInvalidReference)) << text;
  }
}

// Runs good texts first, then bad ones, through the entry point that may leave the registry out.
TEST(ParseReferenceOptionalRegistry, ReadsShortAndFullReferences) {
  struct Case {
    std::string text;
    Reference want;
    std::string repository_name;  // RepositoryName() of the result
  };
  // The same shape reads differently by its first part: "ns/tool:1.2" has no dot, colon or bracket
  // before the slash, so it is a repository with an empty registry, while "r.io/tool" and
  // "localhost/tool" name a registry. In "alpine:3.22" the colon starts a tag, as there is no
  // slash that could make it a port.
  const Case cases[] = {
      {"alpine", {"", "alpine", ""}, "alpine"},
      {"alpine:3.22", {"", "alpine", "3.22"}, "alpine"},
      {"alpine@" + kDigest, {"", "alpine", kDigest}, "alpine"},
      {"ns/tool:1.2@" + kDigest, {"", "ns/tool", kDigest}, "ns/tool"},
      {"ns/tool:1.2", {"", "ns/tool", "1.2"}, "ns/tool"},
      {"host:5000/ns/tool", {"host:5000", "ns/tool", ""}, "host:5000/ns/tool"},
      {"host:5000/ns/tool:1.2", {"host:5000", "ns/tool", "1.2"}, "host:5000/ns/tool"},
      {"r.io/tool@" + kDigest, {"r.io", "tool", kDigest}, "r.io/tool"},
      {"localhost/tool", {"localhost", "tool", ""}, "localhost/tool"},
      {"[::1]:5000/tool:1", {"[::1]:5000", "tool", "1"}, "[::1]:5000/tool"},
  };
  for (const Case& c : cases) {
    base::Result<Reference> ref = ParseReferenceOptionalRegistry(c.text);
    ASSERT_TRUE(ref) << c.text << ": " << ref.error().message();
    EXPECT_EQ(ref->registry, c.want.registry) << c.text;
    EXPECT_EQ(ref->repository, c.want.repository) << c.text;
    EXPECT_EQ(ref->reference, c.want.reference) << c.text;
    EXPECT_EQ(ref->RepositoryName(), c.repository_name) << c.text;
  }
  // "ho_st.io/app" shows the two steps: the dot makes the first part a host, and the underscore
  // then makes that host invalid. "host:5000/" is passed on to ParseReference and so gets its
  // message, while the empty text has one of its own.
  const std::pair<std::string, std::string> bad[] = {
      {"", "invalid reference: missing repository in \"\""},
      {"Alpine:3", "invalid reference: invalid repository \"Alpine\""},
      {"alpine:", "invalid reference: invalid tag \"\""},
      {"alpine@sha256:ab",
       "invalid reference: invalid digest \"sha256:ab\": want sha256: and 64 lower-case hex "
       "digits"},
      {"host:5000/", "invalid reference: missing registry or repository in \"host:5000/\""},
      {"ho_st.io/app", "invalid reference: invalid registry \"ho_st.io\""},
  };
  for (const auto& [text, want] : bad) {
    base::Result<Reference> ref = ParseReferenceOptionalRegistry(text);
    ASSERT_FALSE(ref) << text;
    EXPECT_EQ(ref.error().message(), want) << text;
  }
}

TEST(LooksLikeHost, TellsHostsFromPathElements) {
  // The unclosed "[fe80::1" counts as a host on purpose of the rule: a leading bracket is enough,
  // and the complaint then names the registry instead of the repository.
  for (std::string_view host :
       {"localhost", "r.io", "host:5000", "127.0.0.1", "[::1]", "[::1]:5000", "[fe80::1"}) {
    EXPECT_TRUE(LooksLikeHost(host)) << host;
  }
  // "localhost" is matched whole and in lower case, so "localhost2" and "LOCALHOST" are path
  // elements. A hyphen is no sign of a host either.
  for (std::string_view name : {"", "team", "localhost2", "acme-corp", "LOCALHOST"}) {
    EXPECT_FALSE(LooksLikeHost(name)) << name;
  }
}

TEST(RepositoryOf, DropsTagAndDigestKeepingThePort) {
  // The port survives because the text is parsed, not cut at a colon. "host/App:1" fails on the
  // upper-case letter, so it comes back with its tag still on; a caller cannot take the result as
  // proof that the text was valid.
  const std::pair<std::string, std::string> cases[] = {
      {"host:5000/team/app", "host:5000/team/app"},
      {"host:5000/team/app:1.2", "host:5000/team/app"},
      {"host:5000/team/app@" + kDigest, "host:5000/team/app"},
      {"host:5000/team/app:1.2@" + kDigest, "host:5000/team/app"},
      {"[::1]:5000/demo/hello@" + kDigest, "[::1]:5000/demo/hello"},
      {"tool:1.0", "tool"},
      {"team/tool@" + kDigest, "team/tool"},
      // What does not parse is named as it is.
      {"app:", "app:"},
      {"host/App:1", "host/App:1"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(RepositoryOf(text), want) << text;
}

// Builds the structs by hand, so the methods are tested without the parser.
TEST(Reference, DefaultTagAndDigestTest) {
  Reference tagless{"r.io", "a", ""};
  EXPECT_EQ(tagless.ReferenceOrDefault(), "latest");
  EXPECT_FALSE(tagless.IsDigest());
  Reference pinned{"r.io", "a", kDigest};
  EXPECT_EQ(pinned.ReferenceOrDefault(), kDigest);
  EXPECT_TRUE(pinned.IsDigest());
  EXPECT_EQ(pinned.RepositoryName(), "r.io/a");
  // An empty registry must not leave a leading slash, neither in the name nor in the full text.
  EXPECT_EQ((Reference{"", "a", "1"}).RepositoryName(), "a");
  EXPECT_EQ((Reference{"", "a", "1"}).String(), "a:1");
}

TEST(ValidateTagOrDigest, DigestsMustBeSha256LowerHex) {
  // An error converts to true when it holds a failure, so EXPECT_FALSE means the text was
  // accepted.
  EXPECT_FALSE(ValidateTagOrDigest("v1.0"));
  EXPECT_FALSE(ValidateTagOrDigest(kDigest));
  // Upper-case hex, one digit too few, and a path in place of the hex digits fail as digests.
  // "a/b" and the empty text hold no colon, so they fail as tags.
  const std::string bads[] = {"sha256:" + std::string(64, 'A'), "sha256:" + std::string(63, 'a'),
                              "sha256:../../../etc/passwd", "a/b", ""};
  for (const std::string& bad : bads) {
    base::Error err = ValidateTagOrDigest(bad);
    EXPECT_TRUE(base::Is(err, ErrInvalidReference)) << bad;
  }
  // The exact cause must stay reachable beside the general one checked in the loop.
  EXPECT_TRUE(base::Is(ValidateTagOrDigest("sha256:zz"), ErrInvalidDigest));
}

}  // namespace
}  // namespace qob::core::reference
