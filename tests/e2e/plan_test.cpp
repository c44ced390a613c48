// qob plan and qob apply run as a user runs them: starter files, offline
// checks, plan records, and plan files applied against docker-registry on
// loopback in sync and additive mode.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/json.hpp"
#include "tests/e2e/qob_runner.hpp"
#include "tests/e2e/registry_fixture.hpp"

namespace qob::tests::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Compares exit codes, exact output text and parsed JSON, so a changed word, column or code fails
// here. The three PlanCommand tests work with files alone; the PlanApplyTest ones push packages to
// a registry in SetUp and then rewrite a single plan file between commands. Within a test the
// steps depend on their order: the files, installed packages and plan records one command leaves
// behind are what the next is checked against. Parse reports the raw text when a command's output
// is not JSON, and Exists looks at paths without following links.
base::json::Value Parse(const std::string& text) {
  // The false turns exceptions off: bad input comes back as a discarded value, which the next line
  // can report together with the text.
  base::json::Value v = base::json::Value::parse(text, nullptr, false);
  EXPECT_FALSE(v.is_discarded()) << text;
  return v;
}

// lstat looks at the link itself, so a dangling link counts as existing, where stat would call it
// absent. An error other than a missing file gives false too.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The expected message for a bare "plan" is built from the program's own help text, so the two
// cannot drift apart. Wrong words or argument counts are compared exactly; unknown options only
// need to name the right command.
TEST(PlanCommand, UsageErrors) {
  Qob qob;
  qob.tmp.Put("work/plan.yaml", "schema_version: 1\n");
  const std::string usage = qob({"plan", "--help"}).out;
  // ASSERT, because the size() - 1 below would wrap around on an empty string.
  ASSERT_THAT(usage, StartsWith("usage: qob plan <command> ...\n\nPlan files: "));
  EXPECT_THAT(usage, HasSubstr("\n  validate [--json] <file>     check a plan file"));
  // An entry too wide for its column has its description on the next line.
  EXPECT_THAT(usage, HasSubstr("\n  diff [--no-remove] [--json] <file>\n"
                               "                               what apply would change"));
  // Drops the final newline, since the cases put their own text before and after the usage.
  const std::string usage_line = usage.substr(0, usage.size() - 1);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Shared by two cases: no file and one argument too many get the same answer.
  const std::string diff_usage = "error: usage: qob plan diff [--no-remove] [--json] <plan.yaml>\n";
  // The usage names the command as typed, so "plan apply" and "apply" differ, while the short "ls"
  // is answered as "list".
  const Case cases[] = {
      {{"plan"}, "error: " + usage_line + "\n"},
      {{"plan", "show"}, "error: unknown plan command \"show\"\n" + usage_line + "\n"},
      {{"plan", "diff"}, diff_usage},
      // Options end at the first positional argument.
      {{"plan", "diff", "plan.yaml", "more"}, diff_usage},
      {{"plan", "apply", "a", "b"},
       "error: usage: qob plan apply [--no-remove] [--json] <plan.yaml>\n"},
      {{"apply"}, "error: usage: qob apply [--no-remove] [--json] <plan.yaml>\n"},
      {{"plan", "validate"}, "error: usage: qob plan validate [--json] <plan.yaml>\n"},
      {{"plan", "list", "x"}, "error: usage: qob plan list [--json]\n"},
      {{"plan", "ls", "x"}, "error: usage: qob plan list [--json]\n"},
      {{"plan", "create", "a", "b"},
       "error: usage: qob plan create [--container|--full] [--name n] [--force] [file]\n"},
      {{"plan", "create", "--container", "--full"},
       "error: usage: qob plan create [--container|--full] [--name n] [--force] [file]\n"},
  };
  for (const Case& c : cases) {
    RunResult r = qob(c.args);
    EXPECT_EQ(r.code, 2) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
  }
  // The option sets carry the command's name; --dry-run is apply's alone.
  for (const auto& [args, name] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"plan", "diff", "--dry-run", "plan.yaml"}, "plan diff"},
           {{"plan", "apply", "--dry-run", "plan.yaml"}, "plan apply"},
           {{"plan", "create", "--nope"}, "plan create"},
           {{"plan", "validate", "--nope", "plan.yaml"}, "plan validate"},
           {{"plan", "list", "--nope"}, "plan list"},
       }) {
    RunResult r = qob(args);
    EXPECT_EQ(r.code, 2) << name;
    // The leading newline requires a line before the usage, which is where the parser names the
    // bad option.
    EXPECT_THAT(r.err, HasSubstr("\nusage: qob " + name + " ")) << r.err;
  }
}

// Four parts share one sandbox: default naming and --force, a link in the file's place, bad --name
// values, and the fallback name.
TEST(PlanCommand, CreateWritesStarterFilesOnceAndNeverThroughALink) {
  Qob qob;
  // Capitals and a space are not allowed in a plan name, so the name has to be derived: "My Repo"
  // is expected to give my-repo.
  const std::string repo = qob.WorkDir() + "/My Repo";
  // MkdirAll returns an error, so false means it worked.
  ASSERT_FALSE(base::fs::MkdirAll(repo));
  RunResult created = qob({"plan", "create"}, {.dir = repo});
  ASSERT_EQ(created.code, 0) << created.err;
  EXPECT_EQ(created.out,
            "wrote plan.yaml (plan my-repo, repo template)\n"
            "edit it, then: qob plan validate plan.yaml && qob plan diff plan.yaml\n");
  // Kept for comparison: the refused create must leave these bytes alone and the forced one must
  // change them.
  const std::string first = qob.tmp.Read("work/My Repo/plan.yaml");

  // Asks for another template on purpose. Had the file been overwritten in spite of the error, its
  // content would differ from the first.
  RunResult again = qob({"plan", "create", "--full"}, {.dir = repo});
  EXPECT_EQ(again.code, 4);
  EXPECT_EQ(again.err, "error: plan.yaml already exists (--force overwrites it)\n");
  EXPECT_EQ(qob.tmp.Read("work/My Repo/plan.yaml"), first);
  RunResult forced = qob({"plan", "create", "--full", "--force"}, {.dir = repo});
  ASSERT_EQ(forced.code, 0) << forced.err;
  EXPECT_NE(qob.tmp.Read("work/My Repo/plan.yaml"), first);

  // A link in the file's place is never written through, even a dangling one.
  const std::string victim = qob.tmp.Path("victim.yaml");
  // The victim file does not exist. Opening the link for writing would create it, which is what
  // the Exists check looks for.
  ASSERT_EQ(::symlink(victim.c_str(), (qob.WorkDir() + "/linked.yaml").c_str()), 0);
  RunResult linked = qob({"plan", "create", "linked.yaml"});
  EXPECT_EQ(linked.code, 4) << linked.err;
  EXPECT_FALSE(Exists(victim));

  // Names that would not be one plain plan name stop before anything is written.
  struct NameCase {
    std::string name;
    std::string err;
  };
  // The first four are refused by the check on --name itself, while "-web" gets the plan file's
  // own message. Written out raw, the name with a newline would add a "mode: additive" line to the
  // YAML; the message shows the newline escaped.
  const NameCase names[] = {
      {"Web",
       "error: --name \"Web\": not a plan name (one name of lowercase letters, digits, "
       "'.', '_' and '-')\n"},
      {"web\nmode: additive",
       "error: --name \"web\\nmode: additive\": not a plan name (one name of lowercase "
       "letters, digits, '.', '_' and '-')\n"},
      {"../web",
       "error: --name \"../web\": not a plan name (one name of lowercase letters, "
       "digits, '.', '_' and '-')\n"},
      {"..",
       "error: --name \"..\": not a plan name (one name of lowercase letters, digits, "
       "'.', '_' and '-')\n"},
      {"-web",
       "error: --name \"-web\": plan file: invalid name \"-web\" (lowercase letters, digits, "
       "'.', '_', '-')\n"},
  };
  for (const NameCase& c : names) {
    RunResult r = qob({"plan", "create", "--name", c.name, "named.yaml"});
    EXPECT_EQ(r.code, 2) << c.name;
    EXPECT_EQ(r.err, c.err);
    // The cases share one file name, so a file written by one of them would make the later ones
    // fail as well.
    EXPECT_FALSE(Exists(qob.WorkDir() + "/named.yaml")) << c.name;
  }

  // A directory name with nothing usable gives the default name.
  const std::string odd = qob.WorkDir() + "/._-";
  ASSERT_FALSE(base::fs::MkdirAll(odd));
  // The command runs in the usual working directory, whose name "work" would be usable. Getting
  // "default" shows that the name comes from the directory of the file written.
  RunResult fallback = qob({"plan", "create", "--container", odd + "/p.yaml"});
  ASSERT_EQ(fallback.code, 0) << fallback.err;
  EXPECT_THAT(fallback.out, StartsWith("wrote " + odd +
                                       "/p.yaml (plan default, container "
                                       "template)\n"));
}

// Templates made by create have to pass validate, which ties the two commands together. Then come
// the JSON form, a missing file and files with bad content.
TEST(PlanCommand, ValidateReadsTemplatesAndReportsBadFiles) {
  Qob qob;
  struct TemplateCase {
    std::string flag;
    std::string summary;
  };
  // An empty flag stands for the template written without an option.
  const TemplateCase templates[] = {
      {"", "(plan starter, mode additive, 0 install, 1 deploy)"},
      {"--container", "(plan starter, mode sync, 0 install, 1 deploy)"},
      {"--full", "(plan starter, mode sync, 1 install, 1 deploy)"},
  };
  for (const TemplateCase& t : templates) {
    // Each round writes the same plan.yaml, hence --force; the fixed name keeps the directory's
    // name out of the summary.
    std::vector<std::string> args = {"plan", "create", "--name", "starter", "--force"};
    // An empty string would reach the program as an argument of its own, so it is left out.
    if (!t.flag.empty()) args.push_back(t.flag);
    // If create failed, validate would be reading the file of the round before, so the test stops
    // here.
    ASSERT_EQ(qob(args).code, 0) << t.flag;
    RunResult valid = qob({"plan", "validate", "plan.yaml"});
    EXPECT_EQ(valid.code, 0) << valid.err;
    EXPECT_EQ(valid.out, "plan.yaml: ok " + t.summary + "\n") << t.flag;
  }

  // The JSON form: the file as read, field names as keys, targets expanded.
  qob.tmp.Put("work/home.yaml",
              "schema_version: 1\n"
              "registry: r.example/\n"
              "deploy:\n"
              "  - ref: team/site\n"
              "    target: ~/www\n"
              "  - ref: team/win\n"
              "    os: [windows]\n"
              "    target: ${APPDATA}/x\n");
  RunResult js = qob({"plan", "validate", "--json", "home.yaml"});
  ASSERT_EQ(js.code, 0) << js.err;
  base::json::Value v = Parse(js.out);
  EXPECT_EQ(v["SchemaVersion"], 1);
  // The file sets neither name nor mode; these are the defaults.
  EXPECT_EQ(v["Name"], "default");
  EXPECT_EQ(v["Mode"], "sync");
  // The slash at the end of "r.example/" is gone.
  EXPECT_EQ(v["Registry"], "r.example");
  EXPECT_EQ(v["Prune"], false);
  // A list the file leaves out is null here, not an empty array.
  EXPECT_TRUE(v["Install"].is_null());
  ASSERT_EQ(v["Deploy"].size(), 2u);
  EXPECT_EQ(v["Deploy"][0]["Ref"], "team/site");
  // The home directory of these runs is the temporary directory, so ~/www becomes www below it.
  EXPECT_EQ(v["Deploy"][0]["Target"], qob.tmp.path() + "/www");
  // This entry is for windows alone, so its variable stays as written instead of being expanded on
  // this system.
  EXPECT_EQ(v["Deploy"][1]["Target"], "${APPDATA}/x");
  EXPECT_EQ(v["Deploy"][1]["OS"], base::json::Value::array({"windows"}));
  // The entry for another OS is part of the 2 deploy and is then counted again as the 1 not
  // checked further.
  EXPECT_EQ(qob({"plan", "validate", "home.yaml"}).out,
            "home.yaml: ok (plan default, mode sync, 0 install, 2 deploy; 1 only for other "
            "OSes, not checked further here)\n");

  RunResult missing = qob({"plan", "validate", "nope.yaml"});
  // A file that cannot be found is 3, apart from the 1 that validate gives for bad content.
  EXPECT_EQ(missing.code, 3);
  EXPECT_EQ(missing.err, "error: open nope.yaml: no such file or directory\n");
  // A plan name becomes a record's file name: one that could leave the
  // records' directory is invalid, for validate and for diff alike.
  for (const std::string& body : {std::string("colour: blue\n"), std::string("name: ../web\n")}) {
    // Both bodies are well-formed YAML: one has a key plans do not know, the other a name with a
    // path in it.
    qob.tmp.Put("work/bad.yaml", "schema_version: 1\n" + body);
    RunResult bad = qob({"plan", "validate", "bad.yaml"});
    EXPECT_EQ(bad.code, 1) << body;
    EXPECT_THAT(bad.err, StartsWith("error: bad.yaml: invalid: plan file: ")) << body;
    // The same file is a finding for validate, code 1, but unusable input for diff, code 2.
    EXPECT_EQ(qob({"plan", "diff", "bad.yaml"}).code, 2) << body;
  }
  // Reading and refusing plans must not create the records' directory.
  EXPECT_FALSE(Exists(qob.DataHome() + "/plans"));

  // With no such directory the list is simply empty: a sentence as text and [] as JSON, not an
  // error.
  EXPECT_EQ(qob({"plan", "list"}).out, "no plans applied\n");
  EXPECT_EQ(qob({"plan", "list", "--json"}).out, "[]\n");
}

// Starts each test with three packages in the registry. acme/tool serves as the install entry and
// acme/site as the deploy entry, while acme/hand stays out of the plans to show what a plan must
// leave alone.
class PlanApplyTest : public RegistryTest {
 protected:
  void SetUp() override {
    // An override replaces the base SetUp, so it is called first; the pushes below go to its
    // registry.
    RegistryTest::SetUp();
    for (const auto& [name, version] : std::vector<std::pair<std::string, std::string>>{
             {"acme/tool", "1.0.0"}, {"acme/site", "1.0.0"}, {"acme/hand", "1.0.0"}}) {
      RunResult push = Push(name, version);
      // A fatal failure in SetUp makes googletest skip the test body, so no test runs on half the
      // packages.
      ASSERT_EQ(push.code, 0) << push.err;
    }
    target = qob.tmp.Path("www");
  }

  // Writes the plan file work/plan.yaml: the registry, then body.
  std::string WritePlan(const std::string& body) {
    // The header ends in a newline, so the body may be empty or begin with a top-level key. The
    // path returned is what the tests look for in "file" fields.
    return qob.tmp.Put("work/plan.yaml",
                       "schema_version: 1\nname: web\nregistry: " + registry->host() + "\n" + body);
  }

  // Brings its own top-level key, so it can stand alone or follow an install list.
  std::string DeployEntry() const {
    return "deploy:\n  - ref: acme/site:1.0.0\n    target: " + target + "\n";
  }

  // The names of the installed packages.
  std::vector<std::string> Installed() {
    std::vector<std::string> names;
    for (const base::json::Value& p : Parse(qob({"list", "--json"}))) names.push_back(p["name"]);
    return names;
  }

  // Directory the plan deploys to; the expected messages are built from it too.
  std::string target;
};

// One plan's life in order: diff, apply, apply again, an entry dropped, then everything dropped.
// Each step relies on the record left by the one before.
TEST_F(PlanApplyTest, SyncApplyOwnsOnlyWhatItListed) {
  // Installed without the plan, so each sync below has a package it must not remove.
  ASSERT_EQ(qob({"install", Ref("acme/hand:1.0.0")}).code, 0);
  const std::string path = WritePlan("install:\n  - ref: acme/tool:1.0.0\n" + DeployEntry());
  ASSERT_EQ(qob({"plan", "validate", "plan.yaml"}).code, 0);

  RunResult diff = qob({"plan", "diff", "plan.yaml"});
  ASSERT_EQ(diff.code, 0) << diff.err;
  EXPECT_EQ(diff.out,
            "install         acme/tool 1.0.0\n"
            "deploy          acme/site 1.0.0 (" +
                target + ")\n");
  // The dry run is the diff, and it may run from inside a hook.
  RunResult dry = qob({"apply", "--dry-run", "plan.yaml"}, {.env = {{"QOB_HOOK", "1"}}});
  EXPECT_EQ(dry.code, 0) << dry.err;
  EXPECT_EQ(dry.out, diff.out);
  // Without --dry-run the same command is refused inside a hook.
  EXPECT_EQ(qob({"apply", "plan.yaml"}, {.env = {{"QOB_HOOK", "1"}}}).code, 4);
  // After "--" the word is a plan file's name, not the option.
  RunResult named = qob({"apply", "--", "--dry-run"}, {.env = {{"QOB_HOOK", "1"}}});
  // No file called --dry-run exists, yet the answer is the hook's 4 and not the 3 of a missing
  // file: the refusal comes before the file is opened.
  EXPECT_EQ(named.code, 4);
  EXPECT_THAT(named.err, HasSubstr("a hook cannot run \"qob apply\""));

  base::json::Value plan = Parse(qob({"plan", "diff", "--json", "plan.yaml"}));
  // Carries the file's path as Put returned it, not the short name given on the command line.
  EXPECT_EQ(plan["request"],
            base::json::Value::parse(R"({"kind": "apply", "file": ")" + path + R"("})"));
  // ASSERT, because the entries are indexed below.
  ASSERT_EQ(plan["changes"].size(), 2u);
  const base::json::Value& install = plan["changes"][0];
  EXPECT_EQ(install["action"], "install");
  EXPECT_EQ(install["package"], "acme/tool");
  EXPECT_EQ(install["to"], "1.0.0");
  // The plan file gives a short reference; the change carries the one completed with the registry.
  EXPECT_EQ(install["reference"], Ref("acme/tool:1.0.0"));
  EXPECT_THAT(install["digest"].get<std::string>(), StartsWith("sha256:"));
  // A first install replaces no version, so the key is left out and not set to an empty value.
  // "blockers" below follows the same rule.
  EXPECT_FALSE(install.contains("from"));
  const base::json::Value& deploy = plan["changes"][1];
  EXPECT_EQ(deploy["action"], "deploy");
  EXPECT_EQ(deploy["package"], "acme/site");
  EXPECT_EQ(deploy["target"], target);
  EXPECT_FALSE(plan.contains("blockers"));
  EXPECT_EQ(plan["desired"]["name"], "web");
  EXPECT_EQ(plan["desired"]["install"], base::json::Value::array({"acme/tool"}));
  EXPECT_EQ(plan["fingerprint"].get<std::string>().size(), 24u);
  EXPECT_EQ(Installed(), std::vector<std::string>{"acme/hand"});  // the diff changed nothing

  RunResult apply = qob({"apply", "plan.yaml"});
  ASSERT_EQ(apply.code, 0) << apply.err;
  EXPECT_EQ(apply.out,
            "installing acme/tool 1.0.0 ...\n"
            "installed acme/tool@1.0.0\n"
            "deploying acme/site 1.0.0 to " +
                target +
                " ...\n"
                "deployed acme/site@1.0.0 to " +
                target + "\n");
  // The deployed data file holds the package's version, so its content shows that files really
  // arrived.
  EXPECT_EQ(qob.tmp.Read("www/share/acme/site/data.txt"), "1.0.0\n");

  // Applying again changes nothing.
  RunResult again = qob({"plan", "apply", "plan.yaml"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out,
            "skipped acme/tool: already at 1.0.0\n"
            "skipped deployment acme/site at " +
                target +
                ": already at 1.0.0\n"
                "everything is as plan.yaml says\n");
  // Unlike apply, diff does not list the entries it would skip.
  EXPECT_EQ(qob({"plan", "diff", "plan.yaml"}).out,
            "nothing to do: everything is as plan.yaml says\n");

  base::json::Value records = Parse(qob({"plan", "list", "--json"}));
  // Two applies of the same plan still leave one record.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["name"], "web");
  EXPECT_EQ(records[0]["file"], path);
  EXPECT_EQ(records[0]["install"], base::json::Value::array({"acme/tool"}));
  EXPECT_EQ(
      records[0]["deploy"],
      base::json::Value::parse(R"([{"package": "acme/site", "target": ")" + target + R"("}])"));
  EXPECT_TRUE(records[0].contains("applied_at"));
  RunResult table = qob({"plan", "list"});
  // The time applied varies, so the row is matched in two pieces, before and after it.
  EXPECT_THAT(table.out, StartsWith("NAME  INSTALLS  DEPLOYS  APPLIED              FILE\n"
                                    "web   1         1        "));
  EXPECT_THAT(table.out, HasSubstr("  " + path + "\n"));

  // Dropping the install entry removes what the plan installed, and only that.
  WritePlan(DeployEntry());
  RunResult report = qob({"apply", "--json", "plan.yaml"});
  ASSERT_EQ(report.code, 0) << report.err;
  // With --json the report has standard output to itself, and the progress lines move to standard
  // error.
  EXPECT_EQ(report.err, "skipped deployment acme/site at " + target +
                            ": already at 1.0.0\nremoved acme/tool@1.0.0\n");
  base::json::Value r = Parse(report);
  // The skipped deployment is a change as well, which puts the uninstall at index 1.
  ASSERT_EQ(r["plan"]["changes"].size(), 2u);
  EXPECT_EQ(r["plan"]["changes"][1]["action"], "uninstall");
  EXPECT_EQ(r["plan"]["changes"][1]["reason"], "no longer in the plan");
  EXPECT_EQ(r["result"], base::json::Value::parse(
                             R"({"installed": 0, "upgraded": 0, "removed": 1, "skipped": 1})"));
  EXPECT_EQ(Installed(), std::vector<std::string>{"acme/hand"});

  // Additive keeps what the file drops; sync then removes it.
  WritePlan("");
  RunResult keep = qob({"plan", "diff", "--no-remove", "plan.yaml"});
  ASSERT_EQ(keep.code, 0) << keep.err;
  // A kept entry is shown but is no work to do, so the closing line is still "nothing to do".
  EXPECT_EQ(keep.out, "keep            acme/site " + target +
                          ": no longer in the plan; kept (additive)\n"
                          "nothing to do: everything is as plan.yaml says\n");
  // The kept deployment has to stay the plan's own after this apply, as the sync that follows is
  // expected to remove it.
  ASSERT_EQ(qob({"apply", "--no-remove", "plan.yaml"}).code, 0);
  EXPECT_TRUE(Exists(target + "/share/acme/site/data.txt"));
  RunResult sync = qob({"apply", "plan.yaml"});
  ASSERT_EQ(sync.code, 0) << sync.err;
  EXPECT_EQ(sync.out, "removed deployment of acme/site@1.0.0 from " + target + "\n");
  EXPECT_FALSE(Exists(target + "/share/acme/site/data.txt"));
  EXPECT_EQ(Installed(), std::vector<std::string>{"acme/hand"});
}

// Separates a plan that cannot start, code 2 with nothing done, from a step that fails midway,
// code 1 with the earlier steps standing.
TEST_F(PlanApplyTest, BlockersAndFailedStepsEndWithTheirCodes) {
  // Entries count from 0, so the second of the two is install[1].
  WritePlan("install:\n  - ref: acme/tool:1.0.0\n  - ref: acme/tool:1.0.0\n");
  RunResult diff = qob({"plan", "diff", "plan.yaml"});
  EXPECT_EQ(diff.code, 2);
  // The blocker appears beside the changes on standard output and again as the error.
  EXPECT_EQ(diff.out,
            "install         acme/tool 1.0.0\n"
            "blocked: install[1]: acme/tool is listed twice\n");
  EXPECT_EQ(diff.err, "error: install[1]: acme/tool is listed twice\n");
  RunResult js = qob({"plan", "diff", "--json", "plan.yaml"});
  EXPECT_EQ(js.code, 2);
  EXPECT_EQ(Parse(js)["blockers"],
            base::json::Value::parse(
                R"([{"code": 2, "message": "install[1]: acme/tool is listed twice"}])"));
  RunResult apply = qob({"apply", "plan.yaml"});
  EXPECT_EQ(apply.code, 2);
  // The first entry could be installed by itself, but a blocker stops the whole plan before its
  // first step: no output, no package and no record.
  EXPECT_EQ(apply.out, "");
  EXPECT_EQ(Installed(), std::vector<std::string>{});
  EXPECT_EQ(qob({"plan", "list", "--json"}).out, "[]\n");

  // A step that fails: the report still comes, on standard output only.
  qob.tmp.Put("www/share/acme/site/data.txt", "not the package's\n");
  WritePlan("install:\n  - ref: acme/tool:1.0.0\n" + DeployEntry());
  RunResult failed = qob({"plan", "apply", "--json", "plan.yaml"});
  // A failed step gives 1, not the 2 of a blocked plan.
  EXPECT_EQ(failed.code, 1) << failed.err;
  EXPECT_THAT(failed.err, StartsWith("installing acme/tool 1.0.0 ...\n"
                                     "installed acme/tool@1.0.0\n"
                                     "deploying acme/site 1.0.0 to "));
  EXPECT_THAT(failed.err, HasSubstr("\nerror: deploy acme/site to " + target + ": "));
  base::json::Value r = Parse(failed);
  // The install finished before the deployment failed, so it is counted.
  EXPECT_EQ(r["result"]["installed"], 1);
  EXPECT_EQ(r["plan"]["changes"].size(), 2u);
  // The file that was in the way keeps its content.
  EXPECT_EQ(qob.tmp.Read("www/share/acme/site/data.txt"), "not the package's\n");

  RunResult missing = qob({"plan", "diff", "nope.yaml"});
  EXPECT_EQ(missing.code, 3);
  // Here the error gives the full path, where validate repeats the name as typed.
  EXPECT_THAT(missing.err, StartsWith("error: open " + qob.WorkDir() + "/nope.yaml: "));
}

}  // namespace
}  // namespace qob::tests::e2e
