/*
 * Checks Recipe::Validate as a whole: each case changes the same valid pkg recipe and compares the
 * error text, where an empty string means that the recipe is accepted. Some cases break two rules
 * at once, so the message proves which check runs first, and moving a check in Validate makes such
 * a case fail. A second test puts every valid install operation through the same call.
 */
#include <gtest/gtest.h>

#include <functional>

#include "internal/platform/testing.hpp"
#include "internal/recipe/recipe.hpp"
#include "tests/support/error_text.hpp"

namespace qob::recipe {
namespace {

using platform::Platform;
using platform::testing::kLinuxAmd64;

using tests::support::ErrorText;

// The single file satisfies the rule that a recipe has at least one file or build step, so a case
// that clears Files must add a step or expect an error.
Recipe ValidPkg() {
  Recipe r{.Name = "acme/tool", .Version = "1.0", .Type = "pkg"};
  r.Files = {{.Source = "out/tool", .Target = "bin/tool"}};
  return r;
}

// Passes the installer's own rules, so a case can get beyond the first check and reach a later
// rule about installers.
InstallerSpec ValidInstaller() {
  return {.Product = "Tool",
          .ID = "tool",
          .Package = "reg/acme/tool",
          .Key = "0123456789abcdef",
          .Start = "tool"};
}

// Each case changes a valid pkg recipe; the message is the first rule broken.
TEST(Validate, RulesInOrder) {
  struct Case {
    std::string what;
    std::function<void(Recipe&)> change;
    std::string want;
  };
  // The numbers in the comments are places in Validate's order. Place 2, the image branch, has no
  // case here, as no change sets the type to image.
  const Case cases[] = {
      {"valid", [](Recipe&) {}, ""},
      // 1. The installer rules come first, before the identity.
      {"installer first",
       [](Recipe& r) {
         // The empty name is a fault too, but the installer's message wins.
         r.Name = "";
         r.Installer = InstallerSpec{};
       },
       "installer.product \"\" must be 1-64 letters, digits, spaces or ._+-"},
      // 3. Identity.
      {"name", [](Recipe& r) { r.Name = "Acme"; }, "invalid package name \"Acme\""},
      {"version", [](Recipe& r) { r.Version = "1/0"; }, "invalid version \"1/0\""},
      {"var version", [](Recipe& r) { r.Version = "{{.Vars.V}}"; }, ""},
      {"type", [](Recipe& r) { r.Type = "app"; },
       "invalid package type \"app\" (want plugin, pkg, generic, site or theme)"},
      // 4. Image keys.
      {"from before files",
       [](Recipe& r) {
         // Breaks two rules: from is set on a pkg, and nothing is left to build. validateNotImage
         // runs before the check on files and steps.
         r.From = "x:1";
         r.Files.clear();
       },
       "from is only meaningful for type \"image\""},
      // 5. Something to build.
      {"nothing", [](Recipe& r) { r.Files.clear(); },
       "recipe must declare at least one file or build step"},
      {"steps only",
       [](Recipe& r) {
         r.Files.clear();
         // One step with a Run is enough in place of files, and it may stay unnamed.
         r.Build.Steps = {{.Run = {"make"}}};
       },
       ""},
      // 6. Host.
      {"host", [](Recipe& r) { r.Host = ">=1"; },
       "host compatibility is only meaningful for type \"plugin\", got \"pkg\""},
      {"plugin host",
       [](Recipe& r) {
         r.Type = "plugin";
         r.Host = ">=1";
       },
       ""},
      // 7. Project, checked for form only.
      {"project", [](Recipe& r) { r.Project = manifest::Project{.Homepage = "ftp://x"}; },
       "project.homepage: want an http(s) URL, got \"ftp://x\""},
      {"project logo not in files",
       [](Recipe& r) { r.Project = manifest::Project{.Logo = "logo.png"}; }, ""},
      // 8, 9. Site and theme.
      {"site block on pkg", [](Recipe& r) { r.Site = manifest::Site{}; },
       "site is only meaningful for type \"site\", got \"pkg\""},
      {"theme installer after installer rules",
       [](Recipe& r) {
         r.Type = "theme";
         // The installer has to be valid, or its own rules would answer before validateTheme is
         // reached.
         r.Installer = ValidInstaller();
       },
       "a theme has no installer"},
      // 10. Files.
      {"empty source", [](Recipe& r) { r.Files.push_back({.Source = "", .Target = "x"}); },
       "file source must not be empty"},
      {"glob empty target", [](Recipe& r) { r.Files.push_back({.Source = "docs/*.md"}); }, ""},
      {"glob target without slash",
       [](Recipe& r) { r.Files.push_back({.Source = "docs/*.md", .Target = "doc"}); },
       "file \"docs/*.md\": a glob or directory source needs a target directory ending in \"/\" "
       "(or \"\" for the payload root), got \"doc\""},
      {"glob target not clean",
       [](Recipe& r) { r.Files.push_back({.Source = "dist/", .Target = "../x/"}); },
       "invalid file target \"../x/\": must be a clean relative slash-separated path"},
      {"glob targets repeat",
       [](Recipe& r) {
         // Both sources count as globs, one by its pattern and one by its closing slash, and such
         // targets are left out of the duplicate check.
         r.Files.push_back({.Source = "a/*", .Target = "share/"});
         r.Files.push_back({.Source = "b/", .Target = "share/"});
       },
       ""},
      {"single target with slash",
       [](Recipe& r) { r.Files.push_back({.Source = "a", .Target = "bin/"}); },
       "file \"a\": target \"bin/\" must not end in \"/\" for a single-file source"},
      {"single empty target", [](Recipe& r) { r.Files.push_back({.Source = "a", .Target = ""}); },
       "invalid file target \"\": must be a clean relative slash-separated path"},
      {"single target not clean",
       [](Recipe& r) { r.Files.push_back({.Source = "a", .Target = "bin//a"}); },
       "invalid file target \"bin//a\": must be a clean relative slash-separated path"},
      {"duplicate target",
       [](Recipe& r) { r.Files.push_back({.Source = "other", .Target = "bin/tool"}); },
       "duplicate file target \"bin/tool\""},
      {"absolute source",
       [](Recipe& r) { r.Files.push_back({.Source = "/etc/hosts", .Target = "h"}); }, ""},
      // 11. Entrypoints.
      {"entrypoint name",
       [](Recipe& r) {
         r.Entrypoints = {{"", "bin/tool"}};
       },
       "entrypoint name must not be empty"},
      {"entrypoint path",
       [](Recipe& r) {
         r.Entrypoints = {{"tool", "/bin/tool"}};
       },
       "invalid entrypoint \"tool\": must be a clean relative slash-separated path"},
      // 12. Shared directories.
      {"shared dir",
       [](Recipe& r) {
         // share passes, so the loop goes on and the message is about the second entry.
         r.SharedDirs = {"share", "store"};
       },
       "shared directory name \"store\" is reserved for qob's own bookkeeping"},
      // 13. Depends.
      {"depends name", [](Recipe& r) { r.Depends = {"Bad"}; },
       "invalid depends entry: invalid package name \"Bad\""},
      {"depends self",
       [](Recipe& r) {
         // acme/other is accepted; the second entry is well formed and fails only because it
         // equals Name.
         r.Depends = {"acme/other", "acme/tool"};
       },
       "depends entry \"acme/tool\" must not be the package's own name"},
      // 14. Recipe-level platform_env before steps.
      {"platform_env before steps",
       [](Recipe& r) {
         r.Platforms = {kLinuxAmd64};
         r.PlatformEnv = {{"darwin", {"A=1"}}};
         // validateSteps would refuse this empty Run, but the recipe's own table fails before it
         // is called.
         r.Build.Steps = {{.Run = {}}};
       },
       "platform_env: key \"darwin\" matches none of the declared platforms (linux/amd64)"},
      // 15. Steps before vars.
      {"steps before vars",
       [](Recipe& r) {
         r.Build.Steps = {{.Run = {}}};
         // The nameless var is a second fault that must stay unreported.
         r.Vars = {{.Name = ""}};
       },
       "build step 0: run must not be empty"},
      // 16. Vars before platforms.
      {"vars before platforms",
       [](Recipe& r) {
         r.Vars = {{.Name = ""}};
         // The duplicate platform stays unreported, because ValidatePlatforms runs after
         // validateVars.
         r.Platforms = {kLinuxAmd64, kLinuxAmd64};
       },
       "var 0: name must not be empty"},
      // 17. Platforms.
      {"platform entry",
       [](Recipe& r) { r.Platforms = {{.OS = "linux", .Arch = "", .Variant = ""}}; },
       "invalid platform entry \"linux/\""},
      {"duplicate platform",
       [](Recipe& r) {
         r.Platforms = {kLinuxAmd64, kLinuxAmd64};
       },
       "duplicate platform \"linux/amd64\""},
      {"variants differ",
       [](Recipe& r) {
         // Different variants alone make two platforms distinct.
         r.Platforms = {{.OS = "linux", .Arch = "arm", .Variant = "v6"},
                        {.OS = "linux", .Arch = "arm", .Variant = "v7"}};
       },
       ""},
      // 18. Attestations before operations.
      {"attestations before operations",
       [](Recipe& r) {
         r.Attestations = {{.Type = "spdx"}};
         // A second fault, not reached because operations are checked last.
         r.Install.Operations = {{.Op = "nope"}};
       },
       "attestation 0: file must not be empty"},
      // 19. Operations.
      {"unknown op",
       [](Recipe& r) {
         // The first op is valid, so the message carries index 1; the capital letter alone makes
         // Copy unknown.
         r.Install.Operations = {{.Op = "copy"}, {.Op = "Copy"}};
       },
       "install operation 1: unknown op \"Copy\""},
      {"op platform key",
       [](Recipe& r) { r.Install.Operations = {{.Op = "link", .Platforms = {"a/"}}}; },
       "install operation 0: invalid platform key \"a/\" (want os, os/arch, or os/arch/variant)"},
      {"op platform undeclared",
       [](Recipe& r) {
         r.Platforms = {kLinuxAmd64};
         // linux matches the declared linux/amd64 by its os, so windows, second in the list, is
         // the key reported.
         r.Install.Operations = {{.Op = "env", .Platforms = {"linux", "windows"}}};
       },
       "install operation 0: platform \"windows\" matches none of the declared platforms "
       "(linux/amd64)"},
      {"op platform, no declared platforms",
       [](Recipe& r) { r.Install.Operations = {{.Op = "env", .Platforms = {"windows"}}}; }, ""},
  };
  for (const Case& c : cases) {
    // A fresh recipe for each case keeps one change from leaking into the next. The case name is
    // added to a failure because several cases want the same empty text.
    Recipe r = ValidPkg();
    c.change(r);
    EXPECT_EQ(ErrorText(r.Validate()), c.want) << c.what;
  }
}

// Each op stands alone with no other field set, which pins that Validate asks nothing more of an
// operation than a known name and, where given, valid platform keys. An op added to
// ValidOperations is covered without a change here.
TEST(Validate, EverySetOfValidOperations) {
  for (std::string_view op : ValidOperations) {
    Recipe r = ValidPkg();
    r.Install.Operations = {{.Op = std::string(op)}};
    EXPECT_EQ(ErrorText(r.Validate()), "") << op;
  }
}

}  // namespace
}  // namespace qob::recipe
