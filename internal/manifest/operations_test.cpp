/*
 * Pins down how Manifest::Validate judges install operations, to the exact wording of each error,
 * and which platforms an operation applies to. The table test puts one operation at a time into a
 * manifest that is otherwise valid and compares the text of the resulting error, where an empty
 * text means acceptance. The other tests cover the index in the message and call the smaller
 * helpers directly: the default service name, the platform key form and AppliesTo. Messages are
 * compared whole, so rewording one in the validator means changing the cases here too.
 */
#include <gtest/gtest.h>

#include <functional>

#include "internal/manifest/manifest.hpp"
#include "tests/support/error_text.hpp"

namespace qob::manifest {
namespace {

// Sixty-four hex digits are the length of a SHA-256 digest, so the file entries are well formed
// and a failing case fails for its operation.
const std::string kToolDigest = "sha256:" + std::string(64, 'a');

using tests::support::ErrorText;

// A valid manifest with two entry points and the files the operations refer to.
Manifest ToolManifest() {
  // Validate looks at the whole manifest, so the fields set here must stay valid; otherwise the
  // cases that expect no error would fail for a reason unrelated to their operation.
  Manifest m;
  m.SchemaVersion = 2;
  m.Name = "zorvik/tool";
  m.Version = "1.0";
  m.Type = "pkg";
  // Both spellings of the vsix suffix are listed, so ext/tool.VSIX is refused for its upper-case
  // suffix and not for being absent. The paths share/other.png and ext/other.vsix must stay out of
  // this list, since cases below rely on their absence.
  m.Files = {{"bin/tool", kToolDigest, 1, 0755},
             {"bin/server", kToolDigest, 1, 0755},
             {"share/icon.png", kToolDigest, 1, 0},
             {"ext/tool.vsix", kToolDigest, 1, 0},
             {"ext/tool.VSIX", kToolDigest, 1, 0}};
  // "Server" is a known entry point whose name breaks the lower-case rule for service names. It
  // lets a case get past the entry point check and fail on the name derived from it.
  m.Entrypoints = {{"tool", "bin/tool"}, {"server", "bin/server"}, {"Server", "bin/server"}};
  return m;
}

// Leaves Service unset; the case that needs an app with a service block spells out the whole
// Operation.
Operation App(std::map<std::string, std::string> params) {
  return {.Op = "desktop-app", .Params = std::move(params)};
}

Operation Extension(std::map<std::string, std::string> params) {
  return {.Op = "vscode-extension", .Params = std::move(params)};
}

// The block is taken by value so that a case can write its designated initializers in the call.
// The case of a service without a block cannot use this helper and builds its Operation by hand.
Operation Service(ServiceSpec block) { return {.Op = "service", .Service = std::move(block)}; }

// Cases that break two rules at once fix the order of the checks: an empty op is reported although
// the platform key a//b is bad as well.
TEST(Operations, RulesOfEachKind) {
  // The 0 in these prefixes is the index of the operation, as each case's manifest holds just one.
  const std::string app = "install operation 0 (desktop-app): ";
  const std::string ext = "install operation 0 (vscode-extension): ";
  const std::string svc = "install operation 0 (service): ";
  // The known placeholders are listed in a fixed order that the validator's message must keep.
  const std::string unknown_placeholder = " (known: ${bin}, ${data}, ${config}, ${name})";
  struct Case {
    const char* name;
    Operation op;
    // The full error text, or an empty string where Validate must accept the operation.
    std::string want;
  };
  // Boundaries come in pairs, such as an app name of 64 letters that passes and one of 65 that
  // fails. In the good service case "$bin" and "${Home}" pass as plain text, while "${home}" is
  // refused as unknown. Placeholders are scanned in args before dirs and the probe: with args
  // "${bin}" and "${a} ${b}", the first is known, so the error names ${a} and quotes its whole
  // string, and ${c} and ${d} go unreported. A description is not scanned at all.
  const Case cases[] = {
      // Every kind.
      {"empty op before platforms",
       {.Platforms = {"a//b"}},
       "install operation 0: op must not be empty"},
      {"empty platform key",
       {.Op = "copy", .Platforms = {"linux", ""}},
       "install operation 0: invalid platform key \"\" (want os, os/arch, or os/arch/variant)"},
      {"four-part platform key",
       {.Op = "copy", .Platforms = {"a/b/c/d"}},
       "install operation 0: invalid platform key \"a/b/c/d\" (want os, os/arch, or "
       "os/arch/variant)"},
      {"other kind with any params", {.Op = "copy", .Params = {{"anything", "goes"}}}, ""},
      {"other kind with a service block",
       {.Op = "copy", .Service = ServiceSpec{}},
       "install operation 0 (copy): a service block only belongs to op: service"},

      // desktop-app.
      {"app",
       App({{"name", "My App 2.0"},
            {"entrypoint", "tool"},
            {"icon", "share/icon.png"},
            {"id", "com.example.app"},
            {"comment", "A tool."}}),
       ""},
      {"app with service block",
       {.Op = "desktop-app", .Params = {{"name", "x"}}, .Service = ServiceSpec{}},
       app + "a service block only belongs to op: service"},
      {"app without name", App({{"entrypoint", "tool"}}),
       app + "params.name \"\" must be 1-64 letters, digits, spaces or ._+- (it becomes a file "
             "name)"},
      {"app name of 65", App({{"name", std::string(65, 'a')}, {"entrypoint", "tool"}}),
       app + "params.name \"" + std::string(65, 'a') +
           "\" must be 1-64 letters, digits, spaces or ._+- (it becomes a file name)"},
      {"app name of 64", App({{"name", std::string(64, 'a')}, {"entrypoint", "tool"}}), ""},
      {"app name with leading blank", App({{"name", " App"}, {"entrypoint", "tool"}}),
       app + "params.name \" App\" must be 1-64 letters, digits, spaces or ._+- (it becomes a "
             "file name)"},
      {"app name with slash", App({{"name", "a/b"}, {"entrypoint", "tool"}}),
       app + "params.name \"a/b\" must be 1-64 letters, digits, spaces or ._+- (it becomes a "
             "file name)"},
      {"app entrypoint unknown", App({{"name", "App"}, {"entrypoint", "bin/tool"}}),
       app + "params.entrypoint \"bin/tool\" is not one of the package's entrypoints"},
      {"app icon unclean", App({{"name", "App"}, {"entrypoint", "tool"}, {"icon", "./i.png"}}),
       app + "params.icon: must be a clean relative slash-separated path"},
      {"app icon not listed",
       App({{"name", "App"}, {"entrypoint", "tool"}, {"icon", "share/other.png"}}),
       app + "params.icon \"share/other.png\" is not a file of the package"},
      {"app id with underscore",
       App({{"name", "App"}, {"entrypoint", "tool"}, {"id", "com.ex_ample"}}),
       app + "params.id \"com.ex_ample\" must be letters, digits, '.' and '-'"},
      {"app empty id", App({{"name", "App"}, {"entrypoint", "tool"}, {"id", ""}}), ""},
      {"app comment of two lines",
       App({{"name", "App"}, {"entrypoint", "tool"}, {"comment", "a\nb"}}),
       app + "params.comment must be one line"},
      {"app comment with carriage return",
       App({{"name", "App"}, {"entrypoint", "tool"}, {"comment", "a\rb"}}),
       app + "params.comment must be one line"},
      {"app unknown parameter", App({{"name", "App"}, {"entrypoint", "tool"}, {"exec", "x"}}),
       app + "unknown parameter \"exec\""},

      // vscode-extension.
      {"extension", Extension({{"id", "publisher.ext"}, {"vsix", "ext/tool.vsix"}}), ""},
      {"extension with unchecked service block",
       {.Op = "vscode-extension",
        .Params = {{"id", "publisher.ext"}, {"vsix", "ext/tool.vsix"}},
        .Service = ServiceSpec{.Name = "NOT VALID"}},
       ""},
      {"extension id without dot", Extension({{"id", "publisher"}, {"vsix", "ext/tool.vsix"}}),
       ext + "params.id \"publisher\" must be the extension's publisher.name"},
      {"extension id with two dots", Extension({{"id", "a.b.c"}, {"vsix", "ext/tool.vsix"}}),
       ext + "params.id \"a.b.c\" must be the extension's publisher.name"},
      {"extension without vsix", Extension({{"id", "a.b"}}),
       ext + "params.vsix: must be a clean relative slash-separated path"},
      {"extension upper-case suffix", Extension({{"id", "a.b"}, {"vsix", "ext/tool.VSIX"}}),
       ext + "params.vsix \"ext/tool.VSIX\" is not a .vsix file of the package"},
      {"extension vsix not listed", Extension({{"id", "a.b"}, {"vsix", "ext/other.vsix"}}),
       ext + "params.vsix \"ext/other.vsix\" is not a .vsix file of the package"},
      {"extension extra parameter",
       Extension({{"id", "a.b"}, {"vsix", "ext/tool.vsix"}, {"name", "x"}}),
       ext + "unknown parameter \"name\""},

      // service.
      {"service",
       Service({.Entrypoint = "server",
                .Args = {"${bin}/tool", "$bin", "${Home}"},
                .WorkingDir = "${data}",
                .Dirs = {"${data}/cache", "${config}/${name}"},
                .Readiness = ServiceProbe{.HTTP = "http://127.0.0.1:8080/ready"},
                .Restart = "Always"}),
       ""},
      {"service without block",
       {.Op = "service"},
       svc + "a service operation needs a service block"},
      {"service entrypoint unknown", Service({.Entrypoint = "bin/server"}),
       svc + "service.entrypoint \"bin/server\" is not one of the package's entrypoints"},
      {"service name from entrypoint", Service({.Entrypoint = "Server"}),
       svc + "service.name \"Server\" must be 1-64 lowercase letters, digits or ._- (it becomes a "
             "file name)"},
      {"service name given", Service({.Name = "my_svc.1", .Entrypoint = "Server"}), ""},
      {"service description of two lines", Service({.Description = "a\nb", .Entrypoint = "server"}),
       svc + "service.description must be one line"},
      {"service restart lower case", Service({.Entrypoint = "server", .Restart = "always"}),
       svc + "service.restart \"always\" (want OnFailure, Always or No)"},
      {"service readiness with both",
       Service({.Entrypoint = "server", .Readiness = ServiceProbe{"http://x", "x:1"}}),
       svc + "service.readiness needs exactly one of http and tcp"},
      {"service readiness with neither",
       Service({.Entrypoint = "server", .Readiness = ServiceProbe{}}),
       svc + "service.readiness needs exactly one of http and tcp"},
      {"service unknown placeholder in workingDir",
       Service({.Entrypoint = "server", .WorkingDir = "${home}/x"}),
       svc + "service: unknown placeholder ${home} in \"${home}/x\"" + unknown_placeholder},
      {"service placeholders scanned in order",
       Service({.Entrypoint = "server",
                .Args = {"${bin}", "${a} ${b}"},
                .Dirs = {"${c}"},
                .Readiness = ServiceProbe{.TCP = "${d}"}}),
       svc + "service: unknown placeholder ${a} in \"${a} ${b}\"" + unknown_placeholder},
      {"service placeholder in probe",
       Service({.Entrypoint = "server", .Readiness = ServiceProbe{.TCP = "${port}"}}),
       svc + "service: unknown placeholder ${port} in \"${port}\"" + unknown_placeholder},
      {"service placeholders not looked for in the name",
       Service({.Name = "x", .Description = "${nope}", .Entrypoint = "server"}), ""},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so nothing carries over from the one before.
    Manifest m = ToolManifest();
    m.Operations = {c.op};
    // All cases share this assertion, so the streamed name is what tells which one failed.
    EXPECT_EQ(ErrorText(m.Validate()), c.want) << c.name;
  }
}

// Two valid operations come before the bad one, so the third is reported as 2. A message that
// counted from one, or counted just the failing operations, would not match.
TEST(Operations, IndexCountsFromZero) {
  Manifest m = ToolManifest();
  m.Operations = {{.Op = "copy"}, {.Op = "copy"}, {.Op = "link", .Service = ServiceSpec{}}};
  EXPECT_EQ(ErrorText(m.Validate()),
            "install operation 2 (link): a service block only belongs to op: service");
}

// An explicit Name wins; without one the entry point's name is used. That derived name must
// satisfy ValidServiceName too, as the "Server" case above shows.
TEST(Operations, ServiceNameDefaultsToEntrypoint) {
  EXPECT_EQ((ServiceSpec{.Entrypoint = "web"}).ServiceName(), "web");
  EXPECT_EQ((ServiceSpec{.Name = "api", .Entrypoint = "web"}).ServiceName(), "api");
  // The length limit is inclusive: 64 characters pass and 65 do not.
  EXPECT_TRUE(ValidServiceName(std::string(64, 'a')));
  EXPECT_FALSE(ValidServiceName(std::string(65, 'a')));
  // A dash is allowed inside a name but not as its first character.
  EXPECT_FALSE(ValidServiceName("-a"));
  EXPECT_FALSE(ValidServiceName(""));
}

// Parts are what stands between slashes, so a leading, trailing or doubled slash makes an empty
// part and spoils the key.
TEST(ValidatePlatformKey, AtMostThreeNonEmptyParts) {
  for (const char* good : {"linux", "darwin/arm64", "linux/arm/v7"}) {
    EXPECT_FALSE(ValidatePlatformKey(good)) << good;
  }
  // "/" splits into two empty parts, "linux//arm64" has an empty middle one, and "a/b/c/d" has
  // four good parts, one too many.
  for (const char* bad : {"", "/", "linux/", "/amd64", "linux//arm64", "a/b/c/d"}) {
    // The message quotes the key as it was given, so an empty key shows up as a pair of quotes.
    EXPECT_EQ(
        ErrorText(ValidatePlatformKey(bad)),
        fmt::format("invalid platform key \"{}\" (want os, os/arch, or os/arch/variant)", bad))
        << bad;
  }
}

// AppliesTo is called here without validating the operation first, so it has to give an answer
// even for keys that ValidatePlatformKey refuses.
TEST(AppliesTo, KeysMatchByTheirNumberOfParts) {
  // No platform keys means no restriction.
  const Operation any{.Op = "x"};
  // One matching key is enough. "linux" leaves the architecture open, so linux on riscv64 matches,
  // while "darwin/arm64" does not match darwin on amd64.
  const Operation two{.Op = "x", .Platforms = {"linux", "darwin/arm64"}};
  const Operation arm{.Op = "x", .Platforms = {"linux/arm/v7"}};
  // The trailing slash makes a third, empty part. It must not match a platform whose variant is
  // empty, or the key would behave like "linux/arm".
  const Operation trailing{.Op = "x", .Platforms = {"linux/arm/"}};
  struct Case {
    // Points at the operations above, which outlive the table.
    const Operation* op;
    const char *os, *arch, *variant;
    bool want;
  };
  // Comparison is by letter case, so "Linux" does not match the key "linux". A key with a variant
  // needs that very variant: v7 matches, v6 and an empty one do not.
  const Case cases[] = {
      {&any, "windows", "amd64", "", true},   {&two, "linux", "riscv64", "", true},
      {&two, "darwin", "arm64", "", true},    {&two, "darwin", "amd64", "", false},
      {&two, "Linux", "amd64", "", false},    {&arm, "linux", "arm", "v7", true},
      {&arm, "linux", "arm", "", false},      {&arm, "linux", "arm", "v6", false},
      {&trailing, "linux", "arm", "", false},  // a three-part key needs a variant
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.op->AppliesTo(c.os, c.arch, c.variant), c.want)
        << c.os << "/" << c.arch << "/" << c.variant;
  }
}

}  // namespace
}  // namespace qob::manifest
