/*
 * Checks how plan files are read and how deploy targets are expanded, against environments built
 * from fixed maps, so expected paths do not depend on the machine's variables. Most cases run
 * through ParseEnv with the shared Linux environment, and ErrorOf reduces the outcome to a string.
 * Messages are mostly compared whole, so rewording one in the parser means changing it here too.
 * Only the LoadEnv test reads files, from a temporary directory.
 */
#include "internal/planfile/planfile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::planfile {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// An Env of the given operating system over a fixed set of variables.
Env EnvOf(std::string goos, std::map<std::string, std::string> vars) {
  // The map moves into the closure, so the lookup owns its variables and stays usable after the
  // Env it came from is gone, as the ExpandTarget tests need.
  return Env{
      .GOOS = std::move(goos),
      .Lookup = [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        // Absent gives nullopt while an empty string is returned as a value, the same distinction
        // HostEnv makes.
        if (it == vars.end()) return std::nullopt;
        return it->second;
      }};
}

// APPDATA must stay out of this map: one test expects a Windows entry to be kept unexpanded
// without it, another expects a Linux entry to fail over it.
const Env kLinux = EnvOf("linux", {{"HOME", "/home/u"}, {"SITE", "/srv/site"}});

// A document that is wrongly accepted yields "<no error>", which shows up as an ordinary mismatch
// instead of reading an error that is not there.
std::string ErrorOf(std::string_view yaml, const Env& env = kLinux) {
  base::Result<File> f = ParseEnv(yaml, env);
  return f ? std::string("<no error>") : f.error().message();
}

// Follows one document through decoding, defaults and expansion. The first target becomes
// "/home/u/www//a/../b/" and, once cleaned, "/home/u/www/b".
TEST(PlanFile, ReadsEveryFieldAndFillsDefaults) {
  base::Result<File> f = ParseEnv(R"(schema_version: 1
registry: localhost:5000/team/
prune: true
install:
  - ref: tool:1.2
    platform: linux/arm64/v8
    os: [linux]
  - ref: team/site
deploy:
  - ref: site
    target: ~/www//a/../b/
    force: true
  - ref: win
    target: ${APPDATA}/x
    os: [windows]
)",
                                  kLinux);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->Name, "default");
  EXPECT_EQ(f->Mode, "sync");
  EXPECT_EQ(f->Registry, "localhost:5000/team");
  EXPECT_TRUE(f->Prune);
  // Whole entries are compared with their defaulted equality, so fields left out of an expected
  // value must hold their defaults, such as an empty Platform.
  EXPECT_THAT(f->Install,
              ElementsAre(Install{.Ref = "tool:1.2", .Platform = "linux/arm64/v8", .OS = {"linux"}},
                          Install{.Ref = "team/site"}));
  // The entry for another system keeps its target as written, although
  // APPDATA is not set here.
  EXPECT_THAT(f->Deploy,
              ElementsAre(Deploy{.Ref = "site", .Target = "/home/u/www/b", .Force = true},
                          Deploy{.Ref = "win", .Target = "${APPDATA}/x", .OS = {"windows"}}));
}

// These hosts contain "::" yet must pass the check that refuses "reg::x" and "::x" in
// ValidationMessages.
TEST(PlanFile, AnIPv6RegistryIsNoSourceName) {
  for (std::string_view registry : {"[::1]:5000", "[::1]:5000/team", "[fe80::1]"}) {
    // The quotes are needed because a bare leading "[" would start a YAML list.
    base::Result<File> f =
        ParseEnv("schema_version: 1\nregistry: \"" + std::string(registry) + "\"\n", kLinux);
    ASSERT_TRUE(f) << registry << ": " << f.error().message();
    EXPECT_EQ(f->Registry, registry);
  }
}

TEST(PlanFile, EmptyDocumentsAndTheSchemaVersion) {
  // Without any content the emptiness check answers first; the schema version is judged only once
  // there is a document, where a missing key reads as 0.
  EXPECT_EQ(ErrorOf(""), "plan file is empty");
  EXPECT_EQ(ErrorOf("# only a comment\n"), "plan file is empty");
  EXPECT_EQ(ErrorOf("name: web\n"), "plan file: schema_version must be 1 (got 0)");
  EXPECT_EQ(ErrorOf("schema_version: 2\n"), "plan file: schema_version must be 1 (got 2)");
}

TEST(PlanFile, StrictDecodingNamesTheLine) {
  struct Case {
    std::string yaml, line;
  };
  // In order: an unknown key at the top, an unknown key inside an entry, a plain word where a list
  // belongs, and broken YAML. The last expects a line to be named but does not fix which.
  for (const Case& c : std::vector<Case>{
           {"schema_version: 1\nprunes: true\n", "line 2"},
           {"schema_version: 1\ninstall:\n  - ref: a/b\n    tag: x\n", "line 4"},
           {"schema_version: 1\ninstall:\n  - ref: a/b\n    os: linux\n", "line 4"},
           {"schema_version: 1\nname: [\n", "line"},
       }) {
    const std::string err = ErrorOf(c.yaml);
    EXPECT_THAT(err, ::testing::StartsWith("plan file: ")) << c.yaml;
    EXPECT_THAT(err, HasSubstr(c.line)) << c.yaml;
  }
}

TEST(PlanFile, ValidationMessages) {
  struct Case {
    std::string body;  // after schema_version: 1
    std::string error;
  };
  // Some cases also pin the order of checks. The Windows deploy entry lacks a target and fails
  // although it does not apply on Linux, and "bsd" is refused before its valid target is looked
  // at. The second install entry shows that indexes start at 0.
  const std::vector<Case> cases = {
      {"name: Web\n", "plan file: invalid name \"Web\" (lowercase letters, digits, '.', '_', '-')"},
      {"mode: Sync\n", "plan file: invalid mode \"Sync\" (want sync or additive)"},
      {"registry: \"my host\"\n", "plan file: invalid registry \"my host\" (want host[/prefix])"},
      {"registry: reg::x/\n", "plan file: invalid registry \"reg::x\" (want host[/prefix])"},
      {"registry: ::x\n", "plan file: invalid registry \"::x\" (want host[/prefix])"},
      {"install:\n  - os: [linux]\n", "plan file: install[0]: ref is missing"},
      {"install:\n  - ref: a/b@sha256:00\n",
       "plan file: install[0]: invalid ref \"a/b@sha256:00\" (want repository[:tag])"},
      {"install:\n  - ref: a/b\n  - ref: \"a b\"\n",
       "plan file: install[1]: invalid ref \"a b\" (want repository[:tag])"},
      {"install:\n  - ref: a/b\n    platform: linux\n",
       "plan file: install[0]: invalid platform \"linux\" (want os/arch[/variant])"},
      {"install:\n  - ref: a/b\n    os: [Linux]\n",
       "plan file: install[0]: unknown os \"Linux\" (want linux, darwin, windows, freebsd)"},
      {"install:\n  - ref: a/b\n    platform: linux/amd64\n    os: [windows, darwin]\n",
       "plan file: install[0]: platform linux/amd64 is not for os windows, darwin"},
      {"deploy:\n  - ref: a/b\n    os: [windows]\n", "plan file: deploy[0]: target is missing"},
      {"deploy:\n  - ref: a/b\n    target: srv/site\n",
       "plan file: deploy[0]: target must be an absolute path (got \"srv/site\")"},
      {"deploy:\n  - ref: a/b\n    target: ${APPDATA}/x\n",
       "plan file: deploy[0]: target \"${APPDATA}/x\": not set: APPDATA"},
      {"deploy:\n  - ref: a/b\n    target: /x\n    os: [bsd]\n",
       "plan file: deploy[0]: unknown os \"bsd\" (want linux, darwin, windows, freebsd)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf("schema_version: 1\n" + c.body), c.error) << c.body;
  }
}

// The name uses each allowed punctuation mark after its first letter, an empty registry is
// accepted, and the trailing slash of the target is cleaned away.
TEST(PlanFile, AcceptsNamesRegistriesAndEntriesAtTheEdges) {
  base::Result<File> f = ParseEnv(
      "schema_version: 1\nname: my.plan_1-a\nmode: additive\nregistry: \"\"\n"
      "deploy:\n  - ref: a/b\n    target: /srv/site/\n",
      kLinux);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->Name, "my.plan_1-a");
  EXPECT_EQ(f->Mode, "additive");
  EXPECT_EQ(f->Deploy.at(0).Target, "/srv/site");
}

// An entry without a list applies everywhere; one with a list applies only to the words in it,
// with case counting.
TEST(PlanFile, ForOSMatchesExactly) {
  Install any{.Ref = "a"};
  Install win{.Ref = "a", .OS = {"windows", "darwin"}};
  EXPECT_TRUE(any.ForOS("linux"));
  EXPECT_TRUE(win.ForOS("darwin"));
  EXPECT_FALSE(win.ForOS("linux"));
  EXPECT_FALSE(win.ForOS("Darwin"));
}

TEST(ExpandTarget, HomeVariablesAndTheirErrors) {
  // EMPTY is set but empty, and A_1 has an underscore and a digit, so that "$A_1$EMPTY/z" becomes
  // "/a", nothing, then "/z".
  const LookupFunc vars =
      EnvOf("linux", {{"HOME", "/home/u"}, {"EMPTY", ""}, {"A_1", "/a"}}).Lookup;
  struct Case {
    std::string target, want;  // want: the result, or the error
  };
  // "~/a//b/../c/" keeps its odd form because cleaning happens in CheckDeploy, not in
  // ExpandTarget. "/x~y" is untouched since only a leading "~" counts. "${X-Y}" passes the syntax
  // scan, which looks just at the brace, and fails later as a name.
  const std::vector<Case> cases = {
      {"~", "/home/u"},
      {"~/a//b/../c/", "/home/u/a//b/../c/"},
      {"/x~y", "/x~y"},
      {"$HOME/x", "/home/u/x"},
      {"${HOME}/x", "/home/u/x"},
      {"$A_1$EMPTY/z", "/a/z"},
      {"~user/x", "target \"~user/x\": only a leading \"~\" or \"~/\" is expanded"},
      {"/srv/$1", "target \"/srv/$1\": \"$\" must start ${NAME} or $NAME (no shell syntax)"},
      {"/srv/$$", "target \"/srv/$$\": \"$\" must start ${NAME} or $NAME (no shell syntax)"},
      {"/srv/a$", "target \"/srv/a$\": \"$\" must start ${NAME} or $NAME (no shell syntax)"},
      {"/srv/${}", "target \"/srv/${}\": \"$\" must start ${NAME} or $NAME (no shell syntax)"},
      {"/srv/${X", "target \"/srv/${X\": \"$\" must start ${NAME} or $NAME (no shell syntax)"},
      {"/srv/${X-Y}", "target \"/srv/${X-Y}\": not set: $X-Y (not a variable name)"},
      {"/$A/$B/$A", "target \"/$A/$B/$A\": not set: A, B, A"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = ExpandTarget(c.target, vars);
    // Success and failure share one column, so a case that flips from one to the other fails with
    // both texts shown.
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.target;
  }
}

// An empty HOME must not win, or "~/x" would become "/x". With neither variable there is no
// fallback, and the message names HOME alone.
TEST(ExpandTarget, HomeFallsBackToUserProfile) {
  base::Result<std::string> got =
      ExpandTarget("~/x", EnvOf("windows", {{"HOME", ""}, {"USERPROFILE", "/users/u"}}).Lookup);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "/users/u/x");
  got = ExpandTarget("~", EnvOf("linux", {}).Lookup);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "target \"~\": no home directory (HOME is not set)");
}

TEST(PlanFile, LoadEnvReturnsReadFailuresUnchanged) {
  tests::support::TempDir dir;
  base::Result<File> missing = LoadEnv(dir.Path("none.yaml"), kLinux);
  ASSERT_FALSE(missing);
  // LoadEnv passes this error through cliutil::NotFound, and it must still be recognised as a
  // missing file afterwards.
  EXPECT_TRUE(base::fs::IsNotExist(missing.error())) << missing.error().message();
  base::Result<File> read = LoadEnv(dir.Put("plan.yaml", "schema_version: 1\nname: web\n"), kLinux);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->Name, "web");
}

TEST(PlanFile, JSONUsesTheFieldNames) {
  // Built by hand rather than parsed, so Registry and Prune show their plain initial values.
  File f{.SchemaVersion = 1,
         .Name = "web",
         .Mode = "sync",
         .Install = {{.Ref = "a/b", .OS = {"linux"}}},
         .Deploy = {}};
  // Comparing the encoded text pins the key order as well as the values, and shows an empty Deploy
  // written as null.
  EXPECT_EQ(base::json::Encode(ToJSON(f), {.indent = false}).value(),
            R"({"SchemaVersion":1,"Name":"web","Mode":"sync","Registry":"","Prune":false,)"
            R"("Install":[{"Ref":"a/b","Platform":"","OS":["linux"]}],"Deploy":null})");
}

}  // namespace
}  // namespace qob::planfile
