/*
 * Checks the run order of build steps and the section rules by calling them directly, without
 * going through Recipe::Validate. The tables pair an input with the exact result or message
 * wanted, and for the section rules an empty string stands for no error. Because whole messages
 * are compared, a change of wording, or of the order of checks inside a rule, shows up here.
 */
#include "internal/recipe/rules.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/testing.hpp"
#include "tests/support/error_text.hpp"

namespace qob::recipe {
namespace {

using platform::Platform;
using platform::testing::kLinuxAmd64;
using platform::testing::kLinuxArm64;
using platform::testing::kLinuxArmV7;
using ::testing::ElementsAreArray;

using tests::support::ErrorText;

// Run gets a dummy command so that the step also passes validateSteps, which refuses an empty one;
// OrderedSteps does not look at Run.
Step Named(std::string name, std::vector<std::string> needs = {}) {
  return {.Name = std::move(name), .Run = {"true"}, .Needs = std::move(needs)};
}

// An unnamed step is shown as "-" so that it still takes a visible place in the list.
std::vector<std::string> Names(const std::vector<Step>& steps) {
  std::vector<std::string> out;
  for (const Step& s : steps) out.push_back(s.Name.empty() ? "-" : s.Name);
  return out;
}

TEST(OrderedSteps, RunOrder) {
  struct Case {
    std::vector<Step> steps;
    std::vector<std::string> want;
  };
  // stamp is declared first but waits for compile. In the four-step case b and a are ready at the
  // start and b has the lower index; a then releases c, and c releases d, whose other need is
  // already met.
  const Case cases[] = {
      {{Named("stamp", {"compile"}), Named("compile")}, {"compile", "stamp"}},
      {{Named(""), Named(""), Named("")}, {"-", "-", "-"}},
      // Unrelated steps keep declaration order; lowest ready index first.
      {{Named("c", {"a"}), Named("b"), Named("a"), Named("d", {"c", "b"})}, {"b", "a", "c", "d"}},
      // A need listed twice is released twice.
      {{Named("x", {"y", "y"}), Named("y")}, {"y", "x"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    base::Result<std::vector<Step>> got = BuildSpec{.Steps = c.steps}.OrderedSteps();
    // ASSERT rather than EXPECT, because the next line dereferences got and needs a value there.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_THAT(Names(*got), ElementsAreArray(c.want));
  }
}

TEST(OrderedSteps, Errors) {
  struct Case {
    std::vector<Step> steps;
    std::string want;
  };
  // A step that needs itself is stopped while needs are resolved, so it is not reported as a
  // cycle. In the zz case the need a resolves first and the message is about zz. The empty need
  // fails although an unnamed step exists, because such steps are not indexed.
  const Case cases[] = {
      {{Named("a", {"b"}), Named("b", {"a"})}, "build steps have a dependency cycle in \"needs\""},
      {{Named("a", {"a"})}, "build step \"a\": cannot need itself"},
      // Duplicate names come before any needs problem.
      {{Named("x", {"nope"}), Named("x")}, "duplicate build step name \"x\""},
      {{Named("a"), Named("b", {"a", "zz"})}, "build step 1: needs unknown step \"zz\""},
      {{Named(""), Named("b", {""})}, "build step 1: needs unknown step \"\""},
      // Unknown needs come before a cycle found later.
      {{Named("a", {"b"}), Named("b", {"a"}), Named("c", {"q"})},
       "build step 2: needs unknown step \"q\""},
  };
  for (const Case& c : cases) {
    base::Result<std::vector<Step>> got = BuildSpec{.Steps = c.steps}.OrderedSteps();
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(OrderedSteps, LongReverseChain) {
  // Each step needs the one after it, so the run order is the reverse.
  std::vector<Step> steps;
  // Only the last step is ready at the start and each run releases exactly one more, so the heap
  // holds one index at a time and the order goes against the preference for low indices.
  constexpr int kSteps = 5000;
  for (int i = 0; i < kSteps; ++i) {
    steps.push_back(Named("s" + std::to_string(i),
                          i + 1 < kSteps ? std::vector<std::string>{"s" + std::to_string(i + 1)}
                                         : std::vector<std::string>{}));
  }
  base::Result<std::vector<Step>> got = BuildSpec{.Steps = steps}.OrderedSteps();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->front().Name, "s4999");
  EXPECT_EQ(got->back().Name, "s0");
}

TEST(PlatformKeyMatches, ByNumberOfSlashes) {
  EXPECT_TRUE(platformKeyMatches("linux", kLinuxAmd64));
  EXPECT_TRUE(platformKeyMatches("linux", kLinuxArmV7));
  EXPECT_TRUE(platformKeyMatches("linux/arm", kLinuxArmV7));
  EXPECT_TRUE(platformKeyMatches("linux/arm/v7", kLinuxArmV7));
  EXPECT_FALSE(platformKeyMatches("linux/amd64/v1", kLinuxAmd64));  // no variant
  EXPECT_FALSE(platformKeyMatches("Linux", kLinuxAmd64));
  EXPECT_FALSE(platformKeyMatches("linux/arm64", kLinuxAmd64));
}

TEST(ValidatePlatformEnv, Rules) {
  struct Case {
    std::vector<Platform> platforms;
    PlatformEnv table;
    std::string want;
  };
  // The malformed keys come with no declared platforms, which shows that form is checked
  // regardless of the list, and with no entries, so only the key can fail. linux/arm fails against
  // linux/arm64 because whole strings are compared, not prefixes. In the last case one v7 platform
  // satisfies keys of all three lengths.
  const Case cases[] = {
      {{kLinuxAmd64},
       {{"darwin", {"A=1"}}},
       "platform_env: key \"darwin\" matches none of the declared platforms (linux/amd64)"},
      {{}, {{"darwin", {"A=1"}}}, ""},
      {{},
       {{"linux/", {}}},
       "platform_env: invalid platform key \"linux/\" (want os, os/arch, or os/arch/variant)"},
      {{},
       {{"", {}}},
       "platform_env: invalid platform key \"\" (want os, os/arch, or os/arch/variant)"},
      {{},
       {{"a//b", {}}},
       "platform_env: invalid platform key \"a//b\" (want os, os/arch, or os/arch/variant)"},
      {{},
       {{"a/b/c/d", {}}},
       "platform_env: invalid platform key \"a/b/c/d\" (want os, os/arch, or os/arch/variant)"},
      {{}, {{"linux", {"=x"}}}, "platform_env[linux]: invalid env entry \"=x\""},
      {{}, {{"linux", {""}}}, "platform_env[linux]: invalid env entry \"\""},
      {{}, {{"linux", {"HOME", "A=", "B=x=y"}}}, ""},
      {{kLinuxAmd64, kLinuxArm64},
       {{"linux/arm", {}}},
       "platform_env: key \"linux/arm\" matches none of the declared platforms (linux/amd64, "
       "linux/arm64)"},
      {{kLinuxArmV7}, {{"linux/arm/v7", {}}, {"linux/arm", {}}, {"linux", {}}}, ""},
  };
  for (const Case& c : cases) {
    Recipe r{.Platforms = c.platforms};
    EXPECT_EQ(ErrorText(validatePlatformEnv(r, "platform_env", c.table)), c.want);
  }
}

TEST(ValidateSteps, RunAndLabels) {
  Recipe r{.Platforms = {kLinuxAmd64}};
  r.Build.Steps = {Named("a"), Step{.Name = "b"}};
  EXPECT_EQ(ErrorText(validateSteps(r)), "build step 1: run must not be empty");
  // Step 1 now has a Run but a key outside linux/amd64, so the label built in validateSteps shows
  // in the message. The key is refused even though it has no entries.
  r.Build.Steps[1] = Step{.Run = {"x"}, .PlatformEnv = {{"windows", {}}}};
  EXPECT_EQ(ErrorText(validateSteps(r)),
            "build step 1: platform_env: key \"windows\" matches none of the declared platforms "
            "(linux/amd64)");
  // Both steps now pass their own checks, so the error can come only from OrderedSteps.
  r.Build.Steps[1] = Named("a");
  EXPECT_EQ(ErrorText(validateSteps(r)), "duplicate build step name \"a\"");
}

TEST(ValidateVars, Rules) {
  struct Case {
    std::vector<VarSpec> vars;
    std::string want;
  };
  // The second A has a valid Run, so the repeated name is its only fault. "A b!" gets past the
  // name checks and fails on its empty Run, which shows that spaces and punctuation are accepted
  // in a name.
  const Case cases[] = {
      {{{.Name = "", .Run = {"x"}}}, "var 0: name must not be empty"},
      {{{.Name = "A", .Run = {"x"}}, {.Name = "A", .Run = {"y"}}}, "duplicate var name \"A\""},
      {{{.Name = "A b!", .Run = {}}}, "var \"A b!\": run must not be empty"},
      {{{.Name = "V", .Run = {"x"}, .PlatformEnv = {{"linux", {"=1"}}}}},
       "var \"V\": platform_env[linux]: invalid env entry \"=1\""},
      {{{.Name = "any text at all", .Run = {"x"}}}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorText(validateVars(Recipe{.Vars = c.vars})), c.want);
  }
}

TEST(ValidateAttestations, Rules) {
  struct Case {
    std::vector<Platform> platforms;
    AttestationSpec a;
    std::string want;
  };
  const Case cases[] = {
      {{},
       {.Type = "nope", .File = "a.json"},
       "attestation 0: unknown predicate type \"nope\": use a URI or one of spdx, cyclonedx, slsa, "
       "vuln, openvex, custom"},
      {{}, {.Type = "spdx", .File = ""}, "attestation 0: file must not be empty"},
      {{},
       {.Type = "SPDX", .File = "{{.Vars.V}}.json"},
       "attestation 0: file cannot use a var (vars exist during the build, not when publishing); "
       "use {{.OS}}/{{.Arch}}/{{.Variant}}/{{.Ext}}"},
      {{},
       {.Type = "https://x/y", .File = "{{.OS}}.json", .Platform = "linux/amd64"},
       "attestation 0: a file with a platform placeholder is attached once per platform; drop "
       "platform: linux/amd64"},
      {{},
       {.Type = "slsa", .File = "a.json", .Platform = "linux"},
       "attestation 0: invalid platform \"linux\" (want os/arch[/variant])"},
      {{kLinuxArm64},
       {.Type = "spdx", .File = "a.json", .Platform = "linux/amd64"},
       "attestation 0: platform linux/amd64 is not one of the recipe's platforms"},
      {{}, {.Type = "spdx", .File = "a.json", .Platform = "linux/amd64"}, ""},
      {{kLinuxArmV7},
       {.Type = "spdx", .File = "a.json", .Platform = "linux/arm"},
       "attestation 0: platform linux/arm is not one of the recipe's platforms"},
      {{kLinuxArmV7}, {.Type = "spdx", .File = "a.json", .Platform = "linux/arm/v7"}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        ErrorText(validateAttestations(Recipe{.Platforms = c.platforms, .Attestations = {c.a}})),
        c.want);
  }
}

TEST(ValidateSiteAndTheme, Rules) {
  struct Case {
    Recipe r;
    std::string want;
  };
  // Default Installer blocks are enough, as these rules test only for their presence. A
  // placeholder passes in ProgramVersion, which validateSite blanks in its copy, while "1 2" and a
  // placeholder in Channel reach Site::Validate and are refused.
  const Case cases[] = {
      {{.Type = "site", .Platforms = {kLinuxAmd64}},
       "a site is platform-neutral: remove platforms"},
      {{.Type = "site", .Capabilities = {"net"}},
       "a site has no entrypoints, shared_dirs, install operations or capabilities"},
      {{.Type = "site", .Install = {.Operations = {{.Op = "copy"}}}},
       "a site has no entrypoints, shared_dirs, install operations or capabilities"},
      {{.Type = "site", .Installer = InstallerSpec{}}, "a site has no installer"},
      {{.Type = "site", .Site = manifest::Site{.ProgramVersion = "{{.Vars.PROGRAM_VERSION}}"}}, ""},
      {{.Type = "site", .Site = manifest::Site{.ProgramVersion = "1 2"}},
       "site.program_version: invalid version \"1 2\""},
      {{.Type = "site", .Site = manifest::Site{.Channel = "{{.Vars.C}}"}},
       "site.channel: want one of stable, beta, nightly, got \"{{.Vars.C}}\""},
      {{.Type = "pkg", .Site = manifest::Site{}},
       "site is only meaningful for type \"site\", got \"pkg\""},
      {{.Type = "theme", .Platforms = {kLinuxAmd64}},
       "a theme is platform-neutral: remove platforms"},
      {{.Type = "theme", .Entrypoints = {{"x", "y"}}},
       "a theme has no entrypoints, shared_dirs, install operations or capabilities"},
      {{.Type = "theme", .Installer = InstallerSpec{}}, "a theme has no installer"},
      {{.Type = "pkg", .Platforms = {kLinuxAmd64}, .Installer = InstallerSpec{}}, ""},
  };
  for (const Case& c : cases) {
    base::Error err = validateSite(c.r);
    // validateTheme runs only when validateSite found nothing, the same order as in
    // Recipe::Validate, so one table can serve both.
    if (!err) err = validateTheme(c.r);
    EXPECT_EQ(ErrorText(err), c.want);
  }
}

}  // namespace
}  // namespace qob::recipe
