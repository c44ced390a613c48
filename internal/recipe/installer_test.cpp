/*
 * Pins the rules and defaults of the installer section of a recipe. Each row of the validation
 * table takes the spec from Valid, changes it and compares the whole message from Validate, with
 * an empty text meaning accepted. The defaults test then reads channel and platforms first unset
 * and then set, through the accessors that fill in the fallback. Rewording a message in the rules
 * breaks the matching rows here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "internal/recipe/recipe.hpp"
#include "tests/support/error_text.hpp"

namespace qob::recipe {
namespace {

using platform::Platform;

using tests::support::ErrorText;

// Sets the fields that the rules insist on and leaves channel, options and platforms empty, so the
// unchanged row also proves that those three may be left out.
InstallerSpec Valid() {
  return {.Product = "Acme Tool",
          .ID = "com.acme.tool",
          .Package = "reg.example.com/acme/tool",
          .Key = "0123456789ABCDEF",
          .Start = "tool"};
}

// Limits are tested at their edges where both sides matter. A product of 64 characters passes and
// one of 65 fails; a key of 16 characters passes while 15 and 17 fail.
TEST(InstallerSpec, Validate) {
  struct Case {
    // Takes the spec by reference, since the change has to be seen by the Validate call that
    // follows.
    std::function<void(InstallerSpec&)> change;
    std::string want;
  };
  const Case cases[] = {
      {[](InstallerSpec&) {}, ""},
      {[](InstallerSpec& s) { s.Product = std::string(64, 'a'); }, ""},
      {[](InstallerSpec& s) { s.Product = std::string(65, 'a'); },
       "installer.product \"" + std::string(65, 'a') +
           "\" must be 1-64 letters, digits, spaces or ._+-"},
      {[](InstallerSpec& s) { s.Product = " Tool"; },
       "installer.product \" Tool\" must be 1-64 letters, digits, spaces or ._+-"},
      {[](InstallerSpec& s) { s.Product = ""; },
       "installer.product \"\" must be 1-64 letters, digits, spaces or ._+-"},
      {[](InstallerSpec& s) { s.ID = "com_acme"; },
       "installer.id \"com_acme\" must be letters, digits, '.' and '-'"},
      {[](InstallerSpec& s) { s.ID = std::string(129, 'a'); },
       "installer.id \"" + std::string(129, 'a') + "\" must be letters, digits, '.' and '-'"},
      {[](InstallerSpec& s) { s.Key = std::string(15, 'a'); },
       "installer.key \"aaaaaaaaaaaaaaa\" is not a key fingerprint"},
      {[](InstallerSpec& s) { s.Key = std::string(16, 'F'); }, ""},
      // "trust policy allow" takes no longer key id.
      {[](InstallerSpec& s) { s.Key = std::string(17, 'f'); },
       "installer.key \"" + std::string(17, 'f') + "\" is not a key fingerprint"},
      {[](InstallerSpec& s) { s.Key = std::string(65, 'f'); },
       "installer.key \"" + std::string(65, 'f') + "\" is not a key fingerprint"},
      {[](InstallerSpec& s) { s.Key = "01234567 89abcdef"; },
       "installer.key \"01234567 89abcdef\" is not a key fingerprint"},
      {[](InstallerSpec& s) { s.Start = "bin/app"; },
       "installer.start \"bin/app\" must be an entrypoint name"},
      {[](InstallerSpec& s) { s.Start = ""; }, "installer.start \"\" must be an entrypoint name"},
      // As the installer reads it: the product root's default source names the registry.
      {[](InstallerSpec& s) { s.Package = "acme/tool"; }, ""},
      {[](InstallerSpec& s) { s.Package = "reg/acme/tool:1.0"; },
       "installer.package \"reg/acme/tool:1.0\" must be registry/namespace/name without a tag"},
      {[](InstallerSpec& s) { s.Package = "reg/acme/tool@sha256:00"; },
       "installer.package \"reg/acme/tool@sha256:00\" must be registry/namespace/name without a "
       "tag"},
      // A registry on a port; a tag, a digest or an option-like host is still refused.
      {[](InstallerSpec& s) { s.Package = "127.0.0.1:5000/acme/tool"; }, ""},
      {[](InstallerSpec& s) { s.Package = "localhost:5000/acme/tool"; }, ""},
      {[](InstallerSpec& s) { s.Package = "127.0.0.1:5000/acme/tool:1.0"; },
       "installer.package \"127.0.0.1:5000/acme/tool:1.0\" must be registry/namespace/name "
       "without a tag"},
      {[](InstallerSpec& s) { s.Package = "reg:http/acme/tool"; },
       "installer.package \"reg:http/acme/tool\" must be registry/namespace/name without a tag"},
      {[](InstallerSpec& s) { s.Package = ":5000/acme/tool"; },
       "installer.package \":5000/acme/tool\" must be registry/namespace/name without a tag"},
      {[](InstallerSpec& s) { s.Package = "--config=.y/a/b"; },
       "installer.package \"--config=.y/a/b\" must be registry/namespace/name without a tag"},
      {[](InstallerSpec& s) { s.Start = "."; }, "installer.start \".\" must be an entrypoint name"},
      {[](InstallerSpec& s) { s.Start = ".."; },
       "installer.start \"..\" must be an entrypoint name"},
      {[](InstallerSpec& s) { s.Channel = "stable"; }, ""},
      {[](InstallerSpec& s) { s.Channel = "a/b"; }, "installer.channel \"a/b\" must be a tag"},
      {[](InstallerSpec& s) { s.Options = {{.Key = "Telemetry", .Label = "x"}}; },
       "installer.options: \"Telemetry\" needs a key (a-z, 0-9, _) and a label"},
      {[](InstallerSpec& s) { s.Options = {{.Key = "9lives", .Label = "x"}}; },
       "installer.options: \"9lives\" needs a key (a-z, 0-9, _) and a label"},
      {[](InstallerSpec& s) { s.Options = {{.Key = "ok_1", .Label = ""}}; },
       "installer.options: \"ok_1\" needs a key (a-z, 0-9, _) and a label"},
      // Repeated option keys are not checked.
      {[](InstallerSpec& s) {
         s.Options = {{.Key = "a", .Label = "x"}, {.Key = "a", .Label = "y"}};
       },
       ""},
      {[](InstallerSpec& s) { s.Platforms = {{.OS = "linux", .Arch = "amd64", .Variant = ""}}; },
       "installer.platforms: linux/amd64 -- qob-installer exists for macOS and Windows"},
      // The rules run in their order: the product before the key.
      {[](InstallerSpec& s) {
         s.Product = "";
         s.Key = "";
       },
       "installer.product \"\" must be 1-64 letters, digits, spaces or ._+-"},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so that a broken field does not carry over and hide the rule the
    // next row is after.
    InstallerSpec s = Valid();
    c.change(s);
    EXPECT_EQ(ErrorText(s.Validate()), c.want);
  }
}

// Reads each accessor with the field empty and then filled, to show that a set value replaces the
// fallback.
TEST(InstallerSpec, Defaults) {
  InstallerSpec s = Valid();
  EXPECT_EQ(s.ChannelOrDefault(), "latest");
  s.Channel = "beta";
  EXPECT_EQ(s.ChannelOrDefault(), "beta");
  // ElementsAre compares order as well as content, so reordering the default platforms fails here
  // too.
  EXPECT_THAT(s.PlatformsOrDefault(),
              ::testing::ElementsAre(Platform{.OS = "darwin", .Arch = "arm64", .Variant = ""},
                                     Platform{.OS = "darwin", .Arch = "amd64", .Variant = ""},
                                     Platform{.OS = "windows", .Arch = "amd64", .Variant = ""}));
  // This platform is not among the defaults, so the comparison below shows that a set list is used
  // alone and not merged with them.
  s.Platforms = {{.OS = "windows", .Arch = "arm64", .Variant = ""}};
  EXPECT_EQ(s.PlatformsOrDefault(), s.Platforms);
}

}  // namespace
}  // namespace qob::recipe
