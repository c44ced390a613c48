/*
 * Checks the single-field rules of a manifest through tables of inputs and the exact error text
 * each must give, an empty text meaning acceptance. The cases cover package identity, payload
 * paths, shared directory names, project links and the site block. Many inputs sit right beside a
 * rule's edge, such as "..1" next to ".." for a version, so that tightening or loosening a check
 * shows up. Messages are matched whole, including how values are quoted.
 */
#include <gtest/gtest.h>

#include "internal/manifest/manifest.hpp"
#include "tests/support/error_text.hpp"

namespace qob::manifest {
namespace {

using tests::support::ErrorText;

TEST(ValidateIdentity, NameVersionAndType) {
  struct Case {
    std::string name, version, kind, want;
  };
  // Most rows break one member and keep the others valid, so the error can be traced to it.
  // Expected texts hold the quoted form of the value: a tab appears as backslash and t, and a
  // single backslash is doubled.
  const Case cases[] = {
      {"zorvik/hello", "1.0", "pkg", ""},
      {"zorvik/hello-2.0_b", "1.0 beta", "theme", ""},
      {"0x", "v", "generic", ""},
      {"Hello", "1.0", "pkg", "invalid package name \"Hello\""},
      {"-x", "1.0", "pkg", "invalid package name \"-x\""},
      {"a..b", "1.0", "pkg", "invalid package name \"a..b\""},
      {"", "1.0", "pkg", "invalid package name \"\""},
      {"a b", "1.0", "pkg", "invalid package name \"a b\""},
      {"ok", "", "pkg", "invalid version \"\""},
      {"ok", " \t", "pkg", "invalid version \" \\t\""},
      {"ok", "1.0/2", "pkg", "invalid version \"1.0/2\""},
      {"ok", "1\\0", "pkg", "invalid version \"1\\\\0\""},
      // A version is one path element of the store: "." and ".." are not.
      {"ok", ".", "pkg", "invalid version \".\""},
      {"ok", "..", "pkg", "invalid version \"..\""},
      {"ok", "..1", "pkg", ""},
      {"ok", "1.0", "Pkg",
       "invalid package type \"Pkg\" (want plugin, pkg, generic, site or theme)"},
      {"ok", "1.0", "image",
       "invalid package type \"image\" (want plugin, pkg, generic, site or theme)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorText(ValidateIdentity(c.name, c.version, c.kind)), c.want)
        << c.name << " " << c.version << " " << c.kind;
  }
}

TEST(ValidateRelativePath, OnlyCleanRelativeSlashPaths) {
  // Dots are refused just as whole "." or ".." elements: "a..b/c", "x/..." and ".hidden/x" are
  // ordinary names. Letters outside ASCII are allowed.
  for (const char* good : {"bin/tool", "a", ".hidden/x", "a..b/c", "x/...", "é/ü"}) {
    EXPECT_FALSE(ValidateRelativePath(good)) << good;
  }
  // Some of these would change under path cleaning, as "bin//tool" would become "bin/tool".
  // Others, such as "..", "../x" and "/bin/tool", are clean already and are refused by tests of
  // their own.
  for (const char* bad : {"", "/bin/tool", "bin\\tool", "./bin", "bin/", "bin//tool", "bin/./x",
                          "bin/../x", ".", "..", "../x"}) {
    EXPECT_EQ(ErrorText(ValidateRelativePath(bad)), "must be a clean relative slash-separated path")
        << bad;
  }
}

TEST(ValidateSharedDirName, BareAndNotReserved) {
  // The two kinds of refusal have different wording, so a row also shows which check stopped the
  // name: its form is judged before the reserved names are consulted.
  const std::string not_bare = ": must be a bare top-level directory name";
  const std::string reserved = " is reserved for qob's own bookkeeping";
  struct Case {
    std::string name, want;
  };
  // Reserved names are written here in mixed case on purpose, since the comparison ignores case
  // while the message repeats the name as given. A name added to ReservedTopLevelNames deserves a
  // row here.
  const Case cases[] = {
      {"fonts", ""},
      {"share", ""},  // a shared directory of the link farm, not the data home's own state
      {"a/b", "invalid shared directory name \"a/b\"" + not_bare},
      {"a\\b", "invalid shared directory name \"a\\\\b\"" + not_bare},
      {".", "invalid shared directory name \".\"" + not_bare},
      {"..", "invalid shared directory name \"..\"" + not_bare},
      {"", "invalid shared directory name \"\"" + not_bare},
      {"Store", "shared directory name \"Store\"" + reserved},
      {"BIN", "shared directory name \"BIN\"" + reserved},
      {"Trust-Policy.json", "shared directory name \"Trust-Policy.json\"" + reserved},
      {"CURRENT", "shared directory name \"CURRENT\"" + reserved},
      // The rest of the data home's state.
      {"qob.lock", "shared directory name \"qob.lock\"" + reserved},
      {"qob.lock.INFO", "shared directory name \"qob.lock.INFO\"" + reserved},
      {"pins.json", "shared directory name \"pins.json\"" + reserved},
      {"Known-Keys.json", "shared directory name \"Known-Keys.json\"" + reserved},
      {"signing-keys", "shared directory name \"signing-keys\"" + reserved},
      {"plans", "shared directory name \"plans\"" + reserved},
      {"Setup", "shared directory name \"Setup\"" + reserved},
      // Simple case folding: the Kelvin sign folds to k.
      {"\u212Anown-keys.json", "shared directory name \"\u212Anown-keys.json\"" + reserved},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorText(ValidateSharedDirName(c.name)), c.want) << c.name;
  }
}

TEST(ProjectValidate, LinksPathsAndAuthors) {
  // The whole package as far as these cases go; "other.png" has to stay out of it.
  const FileSet files = {"SECURITY.md", "logo.png"};
  struct Case {
    const char* name;
    Project p;
    // Chooses between passing the file set and passing null, which limits the path checks to their
    // form.
    bool with_files;
    std::string want;
  };
  const Case cases[] = {
      {"all good",
       {.Title = "anything, at all",
        .Homepage = "https://example.com",
        .Source = "HTTP://example.com:8080/x?y#z",
        .Security = "SECURITY.md",
        .Authors = {"A", "B <b@example.com>"},
        .Logo = "logo.png"},
       true,
       ""},
      {"ftp homepage",
       {.Homepage = "ftp://example.com"},
       true,
       "project.homepage: want an http(s) URL, got \"ftp://example.com\""},
      {"https without host",
       {.Homepage = "https:///path"},
       true,
       "project.homepage: want an http(s) URL, got \"https:///path\""},
      {"opaque https",
       {.Issues = "https:example.com"},
       true,
       "project.issues: want an http(s) URL, got \"https:example.com\""},
      {"space in host",
       {.Documentation = "https://exa mple.com"},
       true,
       "project.documentation: want an http(s) URL, got \"https://exa mple.com\""},
      {"order of the links",
       {.Discussions = "x", .Documentation = "y"},
       true,
       "project.discussions: want an http(s) URL, got \"x\""},
      {"logo not a payload path",
       {.Logo = "/logo.png"},
       true,
       "project.logo: want a payload path, got \"/logo.png\""},
      {"logo not in package",
       {.Logo = "other.png"},
       true,
       "project.logo: \"other.png\" is not in the package"},
      {"logo form only without files", {.Logo = "other.png"}, false, ""},
      {"security URL", {.Security = "https://example.com/security"}, true, ""},
      {"security mailto is a path",
       {.Security = "mailto:sec@example.com"},
       true,
       "project.security: \"mailto:sec@example.com\" is not in the package (or an http(s) URL)"},
      {"security mailto without files", {.Security = "mailto:sec@example.com"}, false, ""},
      {"security bad path",
       {.Security = "../x"},
       false,
       "project.security: want a payload path, got \"../x\" (or an http(s) URL)"},
      {"author with comma",
       {.Authors = {"A", "A, B"}},
       true,
       "project.authors: \"A, B\" (empty or with a comma)"},
      {"blank author", {.Authors = {" "}}, true, "project.authors: \" \" (empty or with a comma)"},
  };
  for (const Case& c : cases) {
    // The file set is shared by the cases and lent by pointer; Validate takes it as const.
    EXPECT_EQ(ErrorText(c.p.Validate(c.with_files ? &files : nullptr)), c.want) << c.name;
  }
}

TEST(SiteValidate, ProgramVersionAndChannel) {
  struct Case {
    Site s;
    std::string want;
  };
  // A default Site passes, so both members are optional. Channels are compared by letter case,
  // which is why "Stable" is refused although the message offers stable.
  const Case cases[] = {
      {{}, ""},
      {{.ProgramVersion = "1.0-rc.1", .Channel = "nightly"}, ""},
      {{.ProgramVersion = "1.0 beta"}, "site.program_version: invalid version \"1.0 beta\""},
      {{.ProgramVersion = "1/0"}, "site.program_version: invalid version \"1/0\""},
      {{.ProgramVersion = "1\\0"}, "site.program_version: invalid version \"1\\\\0\""},
      {{.Channel = "Stable"}, "site.channel: want one of stable, beta, nightly, got \"Stable\""},
  };
  for (const Case& c : cases) {
    // The rows have no names, so the two input values are printed to identify a failing one.
    EXPECT_EQ(ErrorText(c.s.Validate()), c.want) << c.s.ProgramVersion << " " << c.s.Channel;
  }
}

}  // namespace
}  // namespace qob::manifest
