/*
 * Checks the image side of recipe validation, from small helpers up to a whole recipe. The first
 * tests pin how references, step defaults, input names, ports and step inputs are judged on their
 * own; ValidateImage then meets many of the same rules again through Recipe::Validate, with the
 * field and step named in front of the message. Each table row holds an input and the full
 * expected error text, where an empty text means that the input is accepted. Validate gives back
 * one message, so the order of its rules is part of what is pinned, and rewording a message breaks
 * the matching rows.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "internal/platform/testing.hpp"
#include "internal/recipe/recipe.hpp"
#include "internal/recipe/rules.hpp"
#include "tests/support/error_text.hpp"

namespace qob::recipe {
namespace {

using platform::Platform;
using platform::testing::kLinuxAmd64;

// Well-formed digest: the prefix and exactly 64 characters from the lower-case hex range. A
// shorter one such as "sha256:ab" is refused in ValidateInput below.
const std::string kDigest = "sha256:" + std::string(64, 'a');
// Bare digits without a prefix, the form the sha256 key of a url input takes. The parentheses
// matter: with braces the string would be the two characters '@' (code 64) and 'b'.
const std::string kHex(64, 'b');

using tests::support::ErrorText;

// A valid image recipe that each case below breaks in one place.
Recipe ValidImage() {
  // The table in ValidateImage expects this recipe to pass unchanged, so a row that fails does so
  // only because of its own change.
  Recipe r;
  r.Name = "acme/img";
  r.Version = "1.0";
  r.Type = "image";
  // Only one platform is declared. The duplicate row adds this same value again, and the
  // platform_env row expects it as the whole list in its message.
  r.Platforms = {kLinuxAmd64};
  r.From = "alpine:3.22";
  // Entry 0 uses a recipe path and entry 1 a ref. The cases pick them by index to break one form
  // or the other, so swapping them would change which rule is hit.
  r.Packages = {{.Recipe = "../tool/Duzerazuvi"}, {.Ref = "reg/ns/tool:1.2"}};
  // The single step is reached as Steps[0], and its name appears in the expected messages as image
  // step "setup".
  r.Image.Steps = {{.Name = "setup", .Run = {"/bin/sh", "-c", "true"}}};
  return r;
}

// A colon counts as a tag separator only after the last slash: in "host:5000/ns/tool" it belongs
// to the port, so there is no tag, while "host:5000/ns/tool:1.2" yields "1.2". A digest makes
// refTag return an empty tag even when a tag stands before it, yet hasTagOrDigest is then true.
// Brackets keep the colons of an IPv6 host apart from both.
TEST(ImageRefs, TagsAndDigests) {
  struct Case {
    std::string ref;
    std::string tag;
    // Compared only when err is empty; in the rows that do not parse it is just a filler.
    bool has;
    std::string err;  // when the reference does not parse
  };
  const Case cases[] = {
      {"alpine", "", false, ""},
      {"alpine:3.22", "3.22", true, ""},
      {"alpine:latest", "latest", true, ""},
      {"alpine@" + kDigest, "", true, ""},
      {"host:5000/ns/tool", "", false, ""},
      {"host:5000/ns/tool:1.2", "1.2", true, ""},
      {"ns/tool:1.2@" + kDigest, "", true, ""},
      {"[::1]:5000/ns/tool:1.2", "1.2", true, ""},
      {"[::1]:5000/ns/tool@" + kDigest, "", true, ""},
      {"ns/tool@sha256", "", false, "invalid reference: invalid digest \"sha256\""},
      {"ns/tool:", "", false, "invalid reference: invalid tag \"\""},
      {"NS/tool:1", "", false, "invalid reference: invalid repository \"NS/tool\""},
      {"alpine:a:b", "", false, "invalid reference: invalid tag \"a:b\""},
  };
  for (const Case& c : cases) {
    // refTag has no way to report an error, so it is checked for the malformed references too,
    // where it must give an empty string: "alpine:a:b" has no tag rather than "b".
    EXPECT_EQ(refTag(c.ref), c.tag) << c.ref;
    base::Result<bool> has = hasTagOrDigest(c.ref);
    if (c.err.empty()) {
      // The value may be read only after success is certain, so this has to be an ASSERT. It ends
      // the whole test, and later rows do not run after such a failure.
      ASSERT_TRUE(has) << c.ref << ": " << has.error().message();
      EXPECT_EQ(*has, c.has) << c.ref;
    } else {
      ASSERT_FALSE(has) << c.ref;
      EXPECT_EQ(has.error().message(), c.err) << c.ref;
    }
  }
}

// An explicit Rerun wins over the default, and the default depends on Network: a step with network
// access runs always, one without it only if changed.
TEST(ImageStep, Effective) {
  EXPECT_EQ(ImageStep{.Network = true}.EffectiveRerun(), "always");
  EXPECT_EQ(ImageStep{}.EffectiveRerun(), "if-changed");
  // The extra parentheses keep the comma inside the braces from being read by the preprocessor as
  // a separator between macro arguments.
  EXPECT_EQ((ImageStep{.Network = true, .Rerun = "if-changed"}.EffectiveRerun()), "if-changed");
  EXPECT_EQ(ImageStep{}.EffectiveTimeout(), std::chrono::minutes(30));
  // A zero, negative or unreadable timeout falls back to the 30 minutes used for an unset one,
  // since this method returns a plain duration and no error. Refusing "0s" is the job of
  // Recipe::Validate, as a row in ValidateImage shows.
  EXPECT_EQ(ImageStep{.Timeout = "0s"}.EffectiveTimeout(), std::chrono::minutes(30));
  EXPECT_EQ(ImageStep{.Timeout = "-1m"}.EffectiveTimeout(), std::chrono::minutes(30));
  EXPECT_EQ(ImageStep{.Timeout = "ten"}.EffectiveTimeout(), std::chrono::minutes(30));
  // Units add up: 60 minutes plus 30 gives 90.
  EXPECT_EQ(ImageStep{.Timeout = "1h30m"}.EffectiveTimeout(), std::chrono::minutes(90));
}

// A given Name wins. Otherwise the name is the last path element of whichever origin is set, and
// an empty result means that no usable default exists, which validateInput turns into an error.
TEST(StepInput, EffectiveName) {
  struct Case {
    StepInput in;
    std::string want;
  };
  // The rows show what is stripped before the last element is taken. A source is cleaned first, so
  // "assets/" gives "assets" and "a/../.." leaves nothing usable. A URL loses its query and has
  // its escapes decoded, so "my%20tool" becomes "my tool". An OCI reference loses digest and tag:
  // "host:5000/ns/tool:1.2@..." becomes "host:5000/ns/tool", then "tool".
  const Case cases[] = {
      {{.Source = "deploy/app.conf"}, "app.conf"},
      {{.Source = "assets/"}, "assets"},
      {{.Source = "a/../.."}, ""},
      {{.Source = "."}, ""},
      {{.URL = "https://example.com/dl/tool.tar.gz?x=1"}, "tool.tar.gz"},
      {{.URL = "https://example.com/dl/my%20tool"}, "my tool"},
      {{.URL = "https://example.com"}, ""},  // no path gives "."
      {{.URL = "https://example.com/"}, ""},
      {{.URL = "http://[::1"}, ""},  // does not parse
      {{.OCI = "host:5000/ns/tool:1.2"}, "tool"},
      {{.OCI = "host:5000/ns/tool"}, "tool"},
      {{.OCI = "ns/tool@" + kDigest}, "tool"},
      {{.OCI = "tool:1"}, "tool"},
      {{.OCI = "[::1]:5000/ns/tool:1"}, "tool"},
      {{.OCI = "host:5000/ns/tool:1.2@" + kDigest}, "tool"},
      {{.Source = "x", .Name = "given"}, "given"},
      {{.Name = "only"}, "only"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    // No row sets more than one of the three origins, so printing them one after another still
    // shows which row failed.
    EXPECT_EQ(c.in.EffectiveName(), c.want) << c.in.Source << c.in.URL << c.in.OCI;
  }
}

// A name must be a single path element: not empty, not a dot entry, and free of both kinds of
// slash and of NUL bytes.
TEST(ValidInputName, PlainNamesOnly) {
  // The last entry needs its explicit length of 3. Built from the pointer alone, the view would
  // end at the NUL and test the plain name "a" instead.
  const std::string_view bads[] = {"", ".", "..", "/", "a/b", "a\\b", std::string_view("a\0b", 3)};
  for (std::string_view bad : bads) {
    EXPECT_FALSE(validInputName(bad)) << bad;
  }
  // Just "." and ".." are special as dot entries; three dots are an ordinary name.
  EXPECT_TRUE(validInputName("..."));
  EXPECT_TRUE(validInputName("app.conf"));
}

// The port runs from 1 to 65535 with both ends included, and the protocol may be left out but must
// be lower case when given.
TEST(ValidateExpose, PortAndProtocol) {
  for (std::string_view good : {"8080", "53/udp", "1", "65535", "80/tcp", "9/sctp"}) {
    EXPECT_EQ(ErrorText(validateExpose(good)), "") << good;
  }
  // The text must match as a whole: "80/" has a slash with no protocol after it, and "8o" starts
  // with a digit but ends in a letter.
  for (std::string_view bad : {"0", "65536", "80/TCP", "80/", "", "/tcp", "http", "-1", "8o"}) {
    EXPECT_EQ(ErrorText(validateExpose(bad)),
              "image expose \"" + std::string(bad) + "\": want port[/tcp|udp|sctp]")
        << bad;
  }
}

// The second argument of validateInput is a label put in front of the message, which lets a caller
// say which step and input is meant. The rows use "L" for it.
TEST(ValidateInput, Rules) {
  struct Case {
    StepInput in;
    std::string want;  // after "L: "
  };
  const Case cases[] = {
      {{}, "set exactly one of source, url or oci"},
      {{.Source = "a", .OCI = "x:1"}, "set exactly one of source, url or oci"},
      {{.Source = "../x"},
       "source \"../x\" must be relative to the recipe and stay inside it (no ..)"},
      {{.Source = "/etc"},
       "source \"/etc\" must be relative to the recipe and stay inside it (no ..)"},
      {{.Source = "a\\b"},
       "source \"a\\\\b\" must be relative to the recipe and stay inside it (no ..)"},
      {{.Source = "a/../.."},
       "source \"a/../..\" must be relative to the recipe and stay inside it (no ..)"},
      {{.Source = "a", .SHA256 = kHex},
       "sha256 belongs to url, and url needs it (the download is checked against it)"},
      {{.URL = "https://h/x"},
       "sha256 belongs to url, and url needs it (the download is checked against it)"},
      {{.URL = "https://h/x", .SHA256 = "ABC"}, "sha256 \"ABC\": want 64 lowercase hex digits"},
      {{.OCI = "x:1", .Exclude = {"*.o"}}, "exclude is for a source directory"},
      {{.Source = "a", .Name = "x/y"}, "name \"x/y\" must be one plain name"},
      {{.URL = "https://h", .SHA256 = kHex}, "give it a name (there is no usable default)"},
      {{.URL = "https://h", .SHA256 = kHex, .Name = "dl"}, ""},
      {{.URL = "ftp://h/x", .SHA256 = kHex}, "url \"ftp://h/x\": want an https or http URL"},
      {{.URL = "HTTPS://h/x", .SHA256 = kHex}, ""},
      {{.URL = "https:///x", .SHA256 = kHex}, "url \"https:///x\": want an https or http URL"},
      {{.OCI = "ns/tool"}, "oci \"ns/tool\" needs an exact version tag or a digest"},
      {{.OCI = "ns/tool:latest"},
       "oci \"ns/tool:latest\" must name an exact version, not \"latest\""},
      {{.OCI = "ns/tool@" + kDigest}, ""},
      {{.OCI = "ns/tool@sha256:ab"},
       "oci \"ns/tool@sha256:ab\": invalid reference: invalid digest \"sha256:ab\": want sha256: "
       "and 64 lower-case hex digits"},
      {{.Source = "dir/", .Exclude = {"!"}}, "exclude pattern \"!\" is empty"},
      {{.Source = "dir/", .Exclude = {"*.o", "! "}}, "exclude pattern \"! \" is empty"},
      {{.Source = "dir/", .Exclude = {"!keep"}}, ""},
  };
  for (const Case& c : cases) {
    // The label is added only to real messages. On success the text is fully empty, so a bare "L:
    // " would never match.
    const std::string want = c.want.empty() ? "" : "L: " + c.want;
    EXPECT_EQ(ErrorText(validateInput(c.in, "L")), want);
  }
}

// Every row changes one valid recipe and expects the first message Validate reports. Where a
// change breaks two rules, the row fixes which of them comes first.
TEST(ValidateImage, RulesInOrder) {
  struct Case {
    // The lambdas need no captures, because the constants they use live at namespace scope.
    std::function<void(Recipe&)> change;
    std::string want;
  };
  const Case cases[] = {
      {[](Recipe&) {}, ""},
      {[](Recipe& r) { r.Name = "Bad"; }, "invalid package name \"Bad\""},
      {[](Recipe& r) { r.Version = " "; }, "invalid version \" \""},
      {[](Recipe& r) { r.Version = "1/2"; }, "invalid version \"1/2\""},
      {[](Recipe& r) { r.Version = "."; }, "invalid version \".\""},
      {[](Recipe& r) { r.Version = ".."; }, "invalid version \"..\""},
      {[](Recipe& r) { r.Files = {{.Source = "a", .Target = "a"}}; },
       "files is not supported for type \"image\" (an image is built from packages; see "
       "docs/container-images.md)"},
      {[](Recipe& r) { r.Host = "h"; },
       "host is not supported for type \"image\" (an image is built from packages; see "
       "docs/container-images.md)"},
      {[](Recipe& r) { r.Platforms.clear(); }, "an image recipe must declare its platforms"},
      {[](Recipe& r) { r.Platforms.push_back({.OS = "darwin", .Arch = "arm64", .Variant = ""}); },
       "platform \"darwin/arm64\": only linux images are supported"},
      {[](Recipe& r) {
         // Both entries are the same and neither is linux, so two rules are broken. The system
         // rule has to win over the duplicate rule.
         r.Platforms = {{.OS = "darwin", .Arch = "arm64", .Variant = ""},
                        {.OS = "darwin", .Arch = "arm64", .Variant = ""}};
       },
       "platform \"darwin/arm64\": only linux images are supported"},
      {[](Recipe& r) { r.Platforms.push_back(kLinuxAmd64); }, "duplicate platform \"linux/amd64\""},
      {[](Recipe& r) { r.From = "alpine"; },
       "from \"alpine\" needs a tag or digest (a bare name is not silently \"latest\")"},
      {[](Recipe& r) { r.From = "alpine@sha256"; },
       "from \"alpine@sha256\": invalid reference: invalid digest \"sha256\""},
      {[](Recipe& r) { r.From = "[::1]:5000/base:1"; }, ""},
      {[](Recipe& r) { r.From = "alpine:latest"; }, ""},
      {[](Recipe& r) { r.From = "alpine@" + kDigest; }, ""},
      {[](Recipe& r) { r.From = "scratch"; }, ""},
      {[](Recipe& r) { r.From = ""; }, ""},
      {[](Recipe& r) { r.Packages.clear(); }, "an image recipe must list at least one package"},
      {[](Recipe& r) { r.Packages[1].Recipe = "x"; },
       "package 1: set exactly one of recipe or ref"},
      {[](Recipe& r) { r.Packages[1] = {}; }, "package 1: set exactly one of recipe or ref"},
      {[](Recipe& r) { r.Packages[0].Recipe = "/abs"; },
       "package 0: recipe \"/abs\" must be relative to this recipe"},
      {[](Recipe& r) { r.Packages[1].Ref = "ns/tool"; },
       "package 1: ref \"ns/tool\" needs an exact version tag or a digest"},
      {[](Recipe& r) { r.Packages[1].Ref = "ns/tool:latest"; },
       "package 1: ref \"ns/tool:latest\" must name an exact version, not \"latest\""},
      {[](Recipe& r) { r.Packages[1].Ref = "ns/tool@" + kDigest; }, ""},
      {[](Recipe& r) { r.Packages[1].Ref = "ns/Tool:1"; },
       "package 1: ref \"ns/Tool:1\": invalid reference: invalid repository \"ns/Tool\""},
      {[](Recipe& r) {
         // The first entry is fine, which shows that the check goes on past it and names the entry
         // at fault.
         r.Image.Env = {"A=1", "B"};
       },
       "image env \"B\": want NAME=value"},
      {[](Recipe& r) { r.Image.Env = {"=1"}; }, "image env \"=1\": want NAME=value"},
      {[](Recipe& r) { r.Image.Expose = {"80/TCP"}; },
       "image expose \"80/TCP\": want port[/tcp|udp|sctp]"},
      {[](Recipe& r) { r.Image.Workdir = "app"; }, "image workdir \"app\" must be absolute"},
      {[](Recipe& r) {
         // An empty path counts as not absolute, and it is found although the first volume is
         // valid.
         r.Image.Volumes = {"/data", ""};
       },
       "image volume \"\" must be absolute"},
      {[](Recipe& r) { r.Image.Steps[0].Name = ""; },
       "image step 0: name must be 1-64 letters, digits or ._- (it labels the step)"},
      {[](Recipe& r) { r.Image.Steps.push_back(r.Image.Steps[0]); },
       "image step \"setup\" is listed twice"},
      {[](Recipe& r) { r.Image.Steps[0].Run = {""}; },
       "image step \"setup\": run must not be empty"},
      {[](Recipe& r) { r.Image.Steps[0].Workdir = "w"; },
       "image step \"setup\": workdir \"w\" must be absolute"},
      {[](Recipe& r) { r.Image.Steps[0].Rerun = "never"; },
       "image step \"setup\": rerun \"never\" (want always or if-changed)"},
      {[](Recipe& r) { r.Image.Steps[0].Memory = "512MB"; },
       "image step \"setup\": memory \"512MB\" (want a size like 512M or 2G)"},
      {[](Recipe& r) { r.Image.Steps[0].Memory = "0M"; },
       "image step \"setup\": memory \"0M\" (want a size like 512M or 2G)"},
      {[](Recipe& r) { r.Image.Steps[0].Memory = "1.5G"; },
       "image step \"setup\": memory \"1.5G\" (want a size like 512M or 2G)"},
      {[](Recipe& r) { r.Image.Steps[0].Memory = "2G"; }, ""},
      {[](Recipe& r) { r.Image.Steps[0].Cpus = -1; },
       "image step \"setup\": cpus must not be negative"},
      {[](Recipe& r) { r.Image.Steps[0].Timeout = "0s"; },
       "image step \"setup\": timeout \"0s\" (want a duration like 10m)"},
      {[](Recipe& r) { r.Image.Steps[0].Env = {"X"}; },
       "image step \"setup\": env \"X\": want NAME=value"},
      {[](Recipe& r) { r.Image.Steps[0].Inputs = {{.Source = "../x"}}; },
       "image step \"setup\": input 0: source \"../x\" must be relative to the recipe and stay "
       "inside it (no ..)"},
      {[](Recipe& r) {
         // Neither input has a name, so both default to the last element of their source,
         // "app.conf", and collide.
         r.Image.Steps[0].Inputs = {{.Source = "a/app.conf"}, {.Source = "b/app.conf"}};
       },
       "image step \"setup\": two inputs are named \"app.conf\" (set name:)"},
      {[](Recipe& r) {
         // Naming one of the two is enough, since the comparison uses the effective names
         // "app.conf" and "other".
         r.Image.Steps[0].Inputs = {{.Source = "a/app.conf"},
                                    {.Source = "b/app.conf", .Name = "other"}};
       },
       ""},
      {[](Recipe& r) { r.Image.Services = {"Web"}; },
       "image service \"Web\": want a service name (1-64 lowercase letters, digits or ._-)"},
      {[](Recipe& r) {
         r.Image.Services = {"web", "web"};
       },
       "image service \"web\" is listed twice"},
      {[](Recipe& r) { r.Vars = {{.Name = "INPUTS", .Run = {"x"}}}; },
       "var INPUTS is set by qob for an image's steps"},
      {[](Recipe& r) { r.Build.Steps = {{.Run = {}}}; }, "build step 0: run must not be empty"},
      {[](Recipe& r) { r.Attestations = {{.Type = "spdx"}}; },
       "attestation 0: file must not be empty"},
      {[](Recipe& r) {
         // The key is compared with the declared platforms, here just linux/amd64, and the message
         // lists them.
         r.PlatformEnv = {{"darwin", {}}};
       },
       "platform_env: key \"darwin\" matches none of the declared platforms (linux/amd64)"},
      // validateVars runs after the image rules.
      {[](Recipe& r) { r.Vars = {{.Name = "V", .Run = {}}}; }, "var \"V\": run must not be empty"},
      // Not looked at by the image rules.
      {[](Recipe& r) { r.Project = manifest::Project{.Homepage = "nope"}; }, ""},
  };
  for (const Case& c : cases) {
    // A new recipe for each row keeps one change from leaking into the next.
    Recipe r = ValidImage();
    c.change(r);
    EXPECT_EQ(ErrorText(r.Validate()), c.want);
  }
}

// Keys meant for images must be refused on another type, not silently ignored.
TEST(ValidateNotImage, ImageKeysElsewhere) {
  struct Case {
    std::function<void(Recipe&)> change;
    std::string want;
  };
  // One blank entry in packages or steps already makes the key count as used. Each of the image
  // fields tried here is reported under the one name "image", not under its own.
  const Case cases[] = {
      {[](Recipe&) {}, ""},
      {[](Recipe& r) { r.From = "alpine:3"; }, "from is only meaningful for type \"image\""},
      {[](Recipe& r) { r.Packages = {{}}; }, "packages is only meaningful for type \"image\""},
      {[](Recipe& r) {
         r.Image.Labels = {{"a", "b"}};
       },
       "image is only meaningful for type \"image\""},
      {[](Recipe& r) { r.Image.User = "u"; }, "image is only meaningful for type \"image\""},
      {[](Recipe& r) { r.Image.Steps = {{}}; }, "image is only meaningful for type \"image\""},
      {[](Recipe& r) { r.Image.Services = {"s"}; }, "image is only meaningful for type \"image\""},
      {[](Recipe& r) { r.Image.StopSignal = "TERM"; },
       "image is only meaningful for type \"image\""},
  };
  for (const Case& c : cases) {
    // A pkg recipe with one file passes as it stands, which the first row confirms, so the later
    // errors come from the image keys alone.
    Recipe r{.Name = "a/b", .Version = "1", .Type = "pkg"};
    r.Files = {{.Source = "a", .Target = "a"}};
    c.change(r);
    EXPECT_EQ(ErrorText(r.Validate()), c.want);
  }
}

}  // namespace
}  // namespace qob::recipe
