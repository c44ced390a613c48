/*
 * Exercises the reference reader through its names in qob::oci. Tables of texts go through
 * ParseReference: accepted ones are compared part by part and by their String() form, refused ones
 * by the whole message and the ErrInvalidReference sentinel. The remaining tests cover References
 * built by hand, with the default tag, and ValidateTagOrDigest on single values.
 */
#include "internal/oci/reference.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/oci/errors.hpp"

namespace qob::oci {
namespace {

// A well-formed digest, "sha256:" and 64 lower-case hex digits; the tests look only at its form,
// not at any content it belongs to.
const std::string kDigest =
    "sha256:b5bb9d8014a0f9b1d61e21e796d78dccdf1352f23cd32812f4850b878ae4944c";

// The expected string is given separately because the result need not repeat the input: a text
// with both the tag 1.2 and a digest prints without the tag. A text with neither keeps an empty
// reference; "latest" is not filled in while parsing.
TEST(ParseReference, AcceptsTheDistributionForms) {
  struct Case {
    std::string text;
    Reference want;
    std::string string;  // String() of the result
  };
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
    ASSERT_TRUE(ref) << c.text << ": " << ref.error().message();
    EXPECT_EQ(ref->registry, c.want.registry) << c.text;
    EXPECT_EQ(ref->repository, c.want.repository) << c.text;
    EXPECT_EQ(ref->reference, c.want.reference) << c.text;
    EXPECT_EQ(ref->String(), c.string) << c.text;
  }
}

// Each message quotes the part that was refused. A tag of 129 characters fails where 128 pass
// above, and the hint about the wanted form follows "sha256:abc" and the sha512 digest but not
// "latest".
TEST(ParseReference, RefusesInvalidPartsNamingThem) {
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
      {"host/app@sha256:abc",
       "invalid reference: invalid digest \"sha256:abc\": want sha256: and 64 lower-case hex "
       "digits"},
      {"host/app@sha512:" + std::string(128, 'a'),
       "invalid reference: invalid digest \"sha512:" + std::string(128, 'a') +
           "\": want sha256: and 64 lower-case hex digits"},
  };
  for (const auto& [text, want] : cases) {
    base::Result<Reference> ref = ParseReference(text);
    ASSERT_FALSE(ref) << text;
    EXPECT_EQ(ref.error().message(), want) << text;
    EXPECT_TRUE(base::Is(ref.error(), ErrInvalidReference)) << text;
  }
}

TEST(Reference, DefaultTagAndDigestTest) {
  // The reference stays empty in the object; the default appears only when asked for through
  // ReferenceOrDefault.
  Reference tagless{"r.io", "a", ""};
  EXPECT_EQ(tagless.ReferenceOrDefault(), "latest");
  EXPECT_FALSE(tagless.IsDigest());
  Reference pinned{"r.io", "a", kDigest};
  EXPECT_EQ(pinned.ReferenceOrDefault(), kDigest);
  EXPECT_TRUE(pinned.IsDigest());
  EXPECT_EQ(pinned.RepositoryName(), "r.io/a");
}

TEST(ValidateTagOrDigest, DigestsMustBeSha256LowerHex) {
  // The validator returns a base::Error, which is true on failure, so false here means the value
  // was accepted.
  EXPECT_FALSE(ValidateTagOrDigest("v1.0"));
  EXPECT_FALSE(ValidateTagOrDigest(kDigest));
  // In order: upper-case digits, one digit too few, a path in place of the digits, a slash in a
  // tag, and an empty text.
  const std::string bads[] = {"sha256:" + std::string(64, 'A'), "sha256:" + std::string(63, 'a'),
                              "sha256:../../../etc/passwd", "a/b", ""};
  for (const std::string& bad : bads) {
    base::Error err = ValidateTagOrDigest(bad);
    EXPECT_TRUE(base::Is(err, ErrInvalidReference)) << bad;
  }
  // A text starting with "sha256:" is judged as a digest and not as a tag, so the digest sentinel
  // is in the chain too.
  EXPECT_TRUE(base::Is(ValidateTagOrDigest("sha256:zz"), ErrInvalidDigest));
}

}  // namespace
}  // namespace qob::oci
