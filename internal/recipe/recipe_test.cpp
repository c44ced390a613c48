/*
 * Checks the recipe package from its text helpers up to its file entry points. RenderTemplate,
 * EnvFor and the small record methods are called directly on literal values, while Parse gets YAML
 * text and shows decoding without validation. Read and Load work on files in a temporary
 * directory, so their tests also cover validation and the way each kind of error is worded.
 * Several tests compare exact messages or dumped JSON, so a change of wording, key order or record
 * type name shows up here.
 */
#include "internal/recipe/recipe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "core/base/yaml.hpp"
#include "internal/platform/testing.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::recipe {
namespace {

using platform::Platform;
using platform::testing::kLinuxAmd64;
using platform::testing::kLinuxArmV7;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const Platform kWindowsAmd64{.OS = "windows", .Arch = "amd64", .Variant = ""};
// The empty platform, for which the fixed placeholders become "" and EnvFor returns the plain
// list.
const Platform kNone{};

// The cases cover a filled and an empty value for the same placeholder, near misses that must stay
// untouched, and "{{{.OS}}}", where the match begins at the second brace.
TEST(RenderTemplate, ReplacesPlatformPlaceholders) {
  struct Case {
    std::string value;
    Platform p;
    std::string want;
  };
  const Case cases[] = {
      {"bin/app{{.Ext}}", kWindowsAmd64, "bin/app.exe"},
      {"bin/app{{.Ext}}", kLinuxAmd64, "bin/app"},
      {"bin/app{{.Ext}}", kNone, "bin/app"},
      {"dist/{{.OS}}-{{.Arch}}{{.Variant}}/x", kLinuxArmV7, "dist/linux-armv7/x"},
      {"{{.OS}}/{{.Arch}}", kNone, "/"},
      // Anything that is no listed placeholder stays as written.
      {"{{.Os}} {{ .OS }} {{.OS}", kLinuxAmd64, "{{.Os}} {{ .OS }} {{.OS}"},
      {"{{{.OS}}}", kLinuxAmd64, "{linux}"},
      {"", kLinuxAmd64, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RenderTemplate(c.value, c.p, {}), c.want) << c.value;
  }
}

TEST(RenderTemplate, ReplacesDeclaredVarsOnlyOnce) {
  const Vars vars = {{"VERSION", "1.2.3"}, {"LOOP", "{{.OS}}"}, {"EMPTY", ""}};
  EXPECT_EQ(RenderTemplate("app-{{.Vars.VERSION}}-{{.OS}}", kLinuxAmd64, vars), "app-1.2.3-linux");
  // A var value that holds a placeholder is inserted literally.
  EXPECT_EQ(RenderTemplate("{{.Vars.LOOP}}", kLinuxAmd64, vars), "{{.OS}}");
  // A declared var with an empty value still counts as a match, so its placeholder disappears
  // instead of staying as written.
  EXPECT_EQ(RenderTemplate("[{{.Vars.EMPTY}}]", kLinuxAmd64, vars), "[]");
  // The first placeholder names no declared var and the second lacks a closing brace; both must
  // survive unchanged so that the mistake stays visible in the output.
  EXPECT_EQ(RenderTemplate("{{.Vars.UNDECLARED}} {{.Vars.VERSION}", kLinuxAmd64, vars),
            "{{.Vars.UNDECLARED}} {{.Vars.VERSION}");
}

TEST(EnvFor, MostSpecificKeyFirstThenPlainList) {
  const std::vector<std::string> env = {"A=1"};
  const PlatformEnv table = {{"linux", {"L=1"}},
                             {"linux/arm", {"LA=1"}},
                             {"linux/arm/v7", {"LAV=1", "X"}},
                             {"darwin", {"D=1"}}};
  // The order follows the lookup and not the table's own sorting: variant key, os/arch key, os
  // key, then the plain list. Entries under one key keep their order, and the darwin entry is left
  // out.
  EXPECT_THAT(EnvFor(env, table, kLinuxArmV7), ElementsAre("LAV=1", "X", "LA=1", "L=1", "A=1"));
  // The table has no linux/amd64 key, so that lookup adds nothing and only the os entry precedes
  // the plain list.
  EXPECT_THAT(EnvFor(env, table, kLinuxAmd64), ElementsAre("L=1", "A=1"));
  EXPECT_THAT(EnvFor(env, table, kNone), ElementsAre("A=1"));
  EXPECT_THAT(EnvFor(env, {}, kLinuxArmV7), ElementsAre("A=1"));
  EXPECT_THAT(EnvFor({}, table, kWindowsAmd64), ElementsAre());
}

TEST(AttestationSpec, PerPlatform) {
  EXPECT_FALSE(AttestationSpec{.File = "dist/sbom.json"}.PerPlatform());
  EXPECT_TRUE(AttestationSpec{.File = "dist/{{.OS}}-{{.Arch}}/sbom.json"}.PerPlatform());
  EXPECT_TRUE(AttestationSpec{.File = "sbom{{.Ext}}.json"}.PerPlatform());
  // A var placeholder does not make an entry per-platform.
  EXPECT_FALSE(AttestationSpec{.File = "{{.Vars.X}}.json"}.PerPlatform());
}

// The text is valid for decoding but need not be a complete recipe, since Parse does not validate.
// It mixes flow and block style, both notations of mode, and nested optional records.
TEST(Parse, DecodesEverySection) {
  constexpr std::string_view kText = R"(name: acme/tool
version: "1.0"
type: pkg
platforms: [linux/amd64, linux/arm/v7]
vars:
  - name: COMMIT
    run: [git, rev-parse, HEAD]
    platform_env: {linux: [A=1]}
env: [HOME, CC=gcc]
build:
  steps:
    - name: compile
      run: [make]
      needs: []
      outputs: [out/tool]
files:
  - source: out/tool
    target: bin/tool
    mode: 0755
  - source: docs/
    target: share/doc/
    mode: 420
entrypoints: {tool: bin/tool}
install:
  operations:
    - op: service
      platforms: [linux]
      params: {k: v}
      service:
        entrypoint: tool
        workingDir: ${data}
        readiness: {tcp: "127.0.0.1:80"}
installer:
  product: Tool
  options:
    - {key: telemetry, label: Send usage}
  platforms: [darwin/arm64]
project: {homepage: "https://example.com"}
)";
  base::Result<Recipe> r = Parse(kText);
  // The ASSERT form ends the test here on failure, so the lines below do not dereference a result
  // without a value. The optional sections further down are guarded the same way.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Name, "acme/tool");
  EXPECT_THAT(r->Platforms, ElementsAre(kLinuxAmd64, kLinuxArmV7));
  ASSERT_EQ(r->Vars.size(), 1u);
  EXPECT_THAT(r->Vars[0].PlatformEnv.at("linux"), ElementsAre("A=1"));
  ASSERT_EQ(r->Files.size(), 2u);
  EXPECT_EQ(r->Files[0].Mode, 0755u);  // leading-zero octal
  // Without a leading zero the number is decimal; 420 is octal 0644.
  EXPECT_EQ(r->Files[1].Mode, 420u);
  EXPECT_EQ(r->Entrypoints.at("tool"), "bin/tool");
  ASSERT_EQ(r->Install.Operations.size(), 1u);
  const manifest::Operation& op = r->Install.Operations[0];
  EXPECT_EQ(op.Params.at("k"), "v");
  ASSERT_TRUE(op.Service);
  EXPECT_EQ(op.Service->WorkingDir, "${data}");
  ASSERT_TRUE(op.Service->Readiness);
  EXPECT_EQ(op.Service->Readiness->TCP, "127.0.0.1:80");
  ASSERT_TRUE(r->Installer);
  // The option in the text has no default key, so Default keeps its initial false.
  EXPECT_THAT(r->Installer->Options,
              ElementsAre(InstallerOption{.Key = "telemetry", .Label = "Send usage"}));
  EXPECT_THAT(r->Installer->Platforms,
              ElementsAre(Platform{.OS = "darwin", .Arch = "arm64", .Variant = ""}));
  ASSERT_TRUE(r->Project);
  EXPECT_EQ(r->Project->Homepage, "https://example.com");
  EXPECT_FALSE(r->Site);
}

// Both unknown keys are reported in one error, so decoding goes on after the first. The type names
// are the strings given in the YAMLRecord functions.
TEST(Parse, StrictModeNamesTheRecordTypes) {
  base::Result<Recipe> r = Parse("name: x\nplatfroms: []\nbuild: {steps: [{rn: [a]}]}\n", true);
  ASSERT_FALSE(r);
  const auto* te = base::As<base::yaml::TypeErrors>(r.error());
  ASSERT_NE(te, nullptr);
  EXPECT_THAT(te->errors, ElementsAre("line 2: field platfroms not found in type recipe.Recipe",
                                      "line 3: field rn not found in type recipe.Step"));
  // The ordinary mode ignores them.
  EXPECT_TRUE(Parse("name: x\nplatfroms: []\n"));
}

// An empty value and "~" are both YAML nulls and leave the optional unset. Code that tests for a
// section therefore sees "project: {}" as present although it holds no values.
TEST(Parse, NullSectionsStayAbsent) {
  base::Result<Recipe> r = Parse("name: x\ninstaller:\nsite: ~\nproject: {}\n");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Installer);
  EXPECT_FALSE(r->Site);
  EXPECT_TRUE(r->Project);  // an empty mapping is present
}

// Walks Read through its outcomes in order: success with an ignored key, a read error, two
// decoding errors and a broken rule. The prefix of the message tells them apart.
TEST(Read, ErrorsAndUnknownKeys) {
  tests::support::TempDir dir;
  // The value nonsense would be rejected under platforms, but under the misspelled key it is not
  // decoded at all.
  const std::string good = dir.Put("Duzerazuvi",
                                   "name: acme/tool\nversion: '1'\ntype: pkg\n"
                                   "platfroms: [nonsense]\nfiles: [{source: a, target: a}]\n");
  base::Result<Recipe> r = Read(good);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Platforms.empty());

  base::Result<Recipe> missing = Read(dir.Path("nope"));
  ASSERT_FALSE(missing);
  // The read error comes back unwrapped, so IsNotExist can still recognise it.
  EXPECT_TRUE(base::fs::IsNotExist(missing.error()));
  EXPECT_THAT(missing.error().message(), HasSubstr("nope"));

  const std::string bad = dir.Put("bad.yaml", "name: [x\n");
  base::Result<Recipe> parse = Read(bad);
  ASSERT_FALSE(parse);
  EXPECT_THAT(parse.error().message(), ::testing::StartsWith("parse recipe: yaml: line "));

  // A platform without an arch already fails while decoding, so the message carries the "parse
  // recipe: " prefix.
  const std::string badplatform = dir.Put("p.yaml", "name: x\nplatforms: [linux]\n");
  parse = Read(badplatform);
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error().message(),
            "parse recipe: invalid platform \"linux\" (want os/arch[/variant])");

  // This one decodes, but it has neither files nor build steps, so Validate rejects it and the
  // message has no prefix.
  const std::string invalid = dir.Put("i.yaml", "name: acme/tool\nversion: '1'\ntype: pkg\n");
  parse = Read(invalid);
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error().message(), "recipe must declare at least one file or build step");
}

TEST(Load, ChoosesTheFormByTheExactSuffix) {
  tests::support::TempDir dir;
  constexpr std::string_view kYAML =
      "name: acme/tool\nversion: '1'\ntype: pkg\nfiles: [{source: a, target: a}]\n";
  // YAML in a .json file is read as JSON, and fails to decode.
  base::Result<Recipe> r = Load(dir.Put("qob.json", kYAML));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("parse legacy project manifest: "));
  // The suffix test is case-sensitive, so the same text that just failed loads as YAML under this
  // name.
  EXPECT_TRUE(Load(dir.Put("qob.JSON", kYAML)));
  EXPECT_TRUE(Load(dir.Put("recipe.yaml", kYAML)));
}

TEST(InstallerOption, JSONAlwaysHoldsDefault) {
  base::json::Value j = ToJSON(InstallerOption{.Key = "k", .Label = "L", .Default = false});
  // The expected text is not in alphabetical order, so it also pins the order in which ToJSON
  // writes the keys.
  EXPECT_EQ(j.dump(), R"({"key":"k","label":"L","default":false})");
  InstallerOption back;
  // A false Error means success. The input mixes key case, adds an unknown key and omits label,
  // all of which FromJSON accepts.
  ASSERT_FALSE(FromJSON(base::json::Value::parse(R"({"KEY":"k","Default":true,"x":1})"), back));
  EXPECT_EQ(back, (InstallerOption{.Key = "k", .Label = "", .Default = true}));
  // A string is not converted to a bool, so this must return an error.
  EXPECT_TRUE(FromJSON(base::json::Value::parse(R"({"default":"yes"})"), back));
}

TEST(Recipe, ImageHelpers) {
  EXPECT_TRUE(Recipe{.Type = "image"}.IsImage());
  // The type is compared exactly, so a capital letter makes it something other than an image
  // recipe.
  EXPECT_FALSE(Recipe{.Type = "Image"}.IsImage());
  EXPECT_EQ(Recipe{.From = "scratch"}.BaseImage(), "");
  EXPECT_EQ(Recipe{.From = ""}.BaseImage(), "");
  EXPECT_EQ(Recipe{.From = "alpine:3.22"}.BaseImage(), "alpine:3.22");
}

}  // namespace
}  // namespace qob::recipe
