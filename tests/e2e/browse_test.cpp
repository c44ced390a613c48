// qob browse run as a user runs it, against one docker-registry on
// loopback with basic authentication: registry levels as NAME/TYPE tables
// and JSON, per-tag details with attestation counts, the repository
// summary, the option conflicts in their order and the exit codes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "core/base/exec.hpp"
#include "core/base/json.hpp"
#include "tests/e2e/qob_runner.hpp"
#include "tests/support/bundle.hpp"
#include "tests/support/registry.hpp"

namespace qob::tests::e2e {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// The fixture keeps one Qob and one registry in static members, built once by SetUpTestSuite and
// shared by the tests, which reach them through Run, Browse and Host. Run returns whatever a
// command did and suits expected failures, while Browse insists on exit code 0 and returns only
// the output. Since the installation is shared, a file that one test writes under data/ is still
// there for the next, so a test that sets a default context has to clear it again.
class BrowseTest : public ::testing::Test {
 protected:
  // One registry for the suite: namespaces team and team/tools, the
  // repository team/app (two signed versions, an attestation on 2.0.0)
  // that also holds team/app/plugin, and solo at the top.
  static void SetUpTestSuite() {
    // Comes first, because the password file below is written into this object's temporary
    // directory and Run calls through it.
    qob_ = std::make_unique<Qob>();
    // With -n htpasswd prints the entry instead of writing a file, -b takes the password from the
    // arguments, and -B hashes it with bcrypt, the format docker-registry accepts.
    base::exec::Command cmd{.path = "/usr/bin/htpasswd", .args = {"-Bbn", "alice", "s3cret"}};
    base::Result<std::string> htpasswd = base::exec::CaptureOutput(base::Background(), cmd);
    ASSERT_TRUE(htpasswd) << htpasswd.error().message();
    base::Result<support::Registry> r =
        support::Registry::Start({.htpasswd_file = qob_->tmp.Put("htpasswd", *htpasswd)});
    ASSERT_TRUE(r) << r.error().message();
    registry_ = std::make_unique<support::Registry>(std::move(*r));
    // Host() reads registry_, so the login can only run once that is set. The credentials stay
    // with qob_, and the pushes and browse runs below rely on them.
    RunResult login = Run({"login", "-u", "alice", "--password-stdin", "--insecure-store", Host()},
                          {.input = "s3cret\n"});
    ASSERT_EQ(login.code, 0) << login.err;
    // The repositories are chosen to give each kind of level: team/app has tags and a child,
    // team/tools has only a child, and solo has only tags.
    Push("team/app", "app", "1.0.0");
    Push("team/app", "app", "2.0.0");
    Push("team/app/plugin", "plugin", "0.1.0");
    Push("team/tools/lint", "lint", "3.0.0");
    Push("solo", "solo", "1.0.0");
    qob_->tmp.Put("work/sbom.json", R"({"spdxVersion": "SPDX-2.3", "packages": []})");
    // The attestation goes on 2.0.0 alone and unsigned, which is why the details test expects a
    // total of 1 with 0 signed, and a dash for 1.0.0.
    RunResult attested = Run({"attest", "add", "--no-sign", "--type", "spdx", "--file", "sbom.json",
                              Host() + "/team/app:2.0.0"});
    ASSERT_EQ(attested.code, 0) << attested.err;
  }

  static void TearDownTestSuite() {
    // The registry goes before the Qob, whose temporary directory holds its password file.
    registry_.reset();
    qob_.reset();
  }

  static std::string Host() { return registry_->host(); }

  static RunResult Run(const std::vector<std::string>& args, const RunOptions& opts = {}) {
    return (*qob_)(args, opts);
  }

  static void Push(const std::string& repo, const std::string& name, const std::string& version) {
    // Name and version are both in the directory name, so the two versions of app get separate
    // bundles.
    std::string dir = qob_->WorkDir() + "/bundle-" + name + "-" + version;
    support::MakeBundle(dir, name, version, {{"share/" + name + "/v.txt", version + "\n"}});
    RunResult pushed = Run({"push", Host() + "/" + repo + ":" + version, dir});
    // A failed assertion returns from Push only; SetUpTestSuite itself carries on with its next
    // step.
    ASSERT_EQ(pushed.code, 0) << pushed.err;
  }

  // A successful browse run's standard output.
  static std::string Browse(std::vector<std::string> args) {
    args.insert(args.begin(), "browse");
    RunResult r = Run(args);
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
  }

  static std::unique_ptr<Qob> qob_;
  static std::unique_ptr<support::Registry> registry_;
};

std::unique_ptr<Qob> BrowseTest::qob_;
std::unique_ptr<support::Registry> BrowseTest::registry_;

TEST_F(BrowseTest, ListsLevelsAsTables) {
  // The comparison is exact, padding included: the first column is as wide as its longest cell
  // plus two spaces. Here "solo" and "NAME" both have four letters, so two spaces follow; with
  // "plugin" below, NAME is followed by four.
  EXPECT_EQ(Browse({Host()}),
            "NAME  TYPE\n"
            "solo  repository\n"
            "team  namespace\n");
  // app is both kinds at once, because it has tags of its own and team/app/plugin lies beneath it.
  EXPECT_EQ(Browse({Host() + "/team"}),
            "NAME   TYPE\n"
            "app    repository+namespace\n"
            "tools  namespace\n");
  // Referrer tags (the signatures' fallback tags) only with --all.
  EXPECT_EQ(Browse({Host() + "/team/app"}),
            "NAME    TYPE\n"
            "plugin  repository\n"
            "1.0.0   tag\n"
            "2.0.0   tag\n");
  std::string all = Browse({"--all", Host() + "/team/app"});
  // The digest is not known beforehand, so a pattern stands for it: 64 hex digits and an optional
  // suffix, alone in a row of type tag.
  EXPECT_THAT(all, ContainsRegex("\nsha256-[0-9a-f]{64}(\\.[a-z]+)? +tag\n"));
  // An empty level still prints the header.
  EXPECT_EQ(Browse({Host() + "/nothing"}), "NAME  TYPE\n");
}

TEST_F(BrowseTest, ListsLevelsAsJSON) {
  // Both sides are parsed before they are compared, so whitespace does not matter, but null and an
  // empty list stay different: a level without tags has "Tags": null, and an empty level has
  // "Entries": [].
  base::json::Value root = base::json::Value::parse(Browse({"--json", Host()}));
  EXPECT_EQ(root, base::json::Value::parse(R"({"Entries": [
      {"Name": "solo", "IsRepository": true, "HasChildren": false},
      {"Name": "team", "IsRepository": false, "HasChildren": true}], "Tags": null})"));
  base::json::Value empty = base::json::Value::parse(Browse({"--json", Host() + "/nothing"}));
  EXPECT_EQ(empty, base::json::Value::parse(R"({"Entries": [], "Tags": null})"));
  base::json::Value repo = base::json::Value::parse(Browse({"--json", Host() + "/solo"}));
  EXPECT_EQ(repo["Tags"], base::json::Value::parse(R"(["1.0.0"])"));
}

TEST_F(BrowseTest, DetailsAndAttestationCounts) {
  std::string details = Browse({"--details", Host() + "/team/app"});
  // Sizes and dates vary between runs, so only the header, the first row's tag and version, the
  // unit and the signed column are fixed.
  EXPECT_THAT(details, ContainsRegex("^TAG +VERSION +TYPE +PLATFORMS +SIZE +SIGNED +CREATED +"
                                     "DESCRIPTION\n1\\.0\\.0 +1\\.0\\.0 .* bytes +yes +"));
  EXPECT_THAT(details, Not(HasSubstr("sha256-")));
  std::string counted = Browse({"--details", "--attestations", Host() + "/team/app"});
  EXPECT_THAT(counted, ContainsRegex("^TAG .* SIGNED +ATTESTATIONS +CREATED +DESCRIPTION\n"));
  // Matching "yes" just before the value ties it to the column after SIGNED: a dash where there is
  // no attestation, a number where there is one.
  EXPECT_THAT(counted, ContainsRegex("\n1\\.0\\.0 .* yes +- +"));
  EXPECT_THAT(counted, ContainsRegex("\n2\\.0\\.0 .* yes +1 +"));

  // A tag in the path shows its details without --details, --attestations too.
  base::json::Value one =
      base::json::Value::parse(Browse({"--json", "--attestations", Host() + "/team/app:2.0.0"}));
  // A single tag still gives an array, with one element. The assertion stops the test before
  // one[0] is read from a list of another length.
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["tag"], "2.0.0");
  EXPECT_EQ(one[0]["version"], "2.0.0");
  EXPECT_EQ(one[0]["signed"], true);
  EXPECT_EQ(one[0]["attestations"], base::json::Value::parse(R"({"total": 1, "signed": 0})"));
  // The digest comes from the output of the first run and is fed back as a reference, so the
  // lookups by tag, by digest and by both must agree.
  std::string digest = one[0]["digest"];
  base::json::Value by_digest =
      base::json::Value::parse(Browse({"--json", Host() + "/team/app@" + digest}));
  EXPECT_EQ(by_digest[0]["digest"], digest);
  // Without --attestations the key is absent, not zero, so a reader can tell "not counted" from
  // "none".
  EXPECT_FALSE(by_digest[0].contains("attestations"));
  // A tag beside the digest is checked and the digest is shown.
  base::json::Value both =
      base::json::Value::parse(Browse({"--json", Host() + "/team/app:2.0.0@" + digest}));
  EXPECT_EQ(both[0]["digest"], digest);
  // An empty tag, a digest without its hex part and an upper-case repository name each get their
  // own message, and all exit with 2.
  const std::pair<std::string, std::string> malformed[] = {
      {"/team/app:", "error: invalid reference: invalid tag \"\"\n"},
      {"/team/app@sha256", "error: invalid reference: invalid digest \"sha256\"\n"},
      {"/team/App:2.0.0", "error: invalid reference: invalid repository \"team/App\"\n"},
  };
  for (const auto& [path, err] : malformed) {
    RunResult r = Run({"browse", Host() + path});
    EXPECT_EQ(r.code, 2) << path;
    EXPECT_EQ(r.err, err) << path;
  }

  // --details on a level without tags is the ordinary listing.
  EXPECT_EQ(Browse({"--details", Host() + "/team/tools"}), "NAME  TYPE\nlint  repository\n");
}

TEST_F(BrowseTest, Summary) {
  std::string summary = Browse({"--summary", Host() + "/team/app"});
  EXPECT_THAT(summary,
              ContainsRegex("^FIELD +VALUE\nRepository +" + Host() + "/team/app\nName +app\n"));
  // 2.0.0 is both the highest version and the last one pushed, so this does not show which of the
  // two makes the summary choose it.
  EXPECT_THAT(summary, ContainsRegex("\nVersion +2\\.0\\.0\nTag +2\\.0\\.0\n"));
  // The count is 2 although the repository also holds referrer tags, so those are left out. The
  // closing anchor makes Signed the last row.
  EXPECT_THAT(summary, ContainsRegex("\nVersion tags +2\nSigned +yes \\(2\\.0\\.0\\)\n$"));
  EXPECT_THAT(summary, ContainsRegex("\nLicense +MIT\nUpdated +[0-9]{4}-"));
  // Empty fields are left out: the bundles have no keywords and no platform.
  EXPECT_THAT(summary, Not(ContainsRegex("\n(Tags|Platforms) ")));
  base::json::Value j =
      base::json::Value::parse(Browse({"--summary", "--json", Host() + "/team/app"}));
  EXPECT_EQ(j["repository"], Host() + "/team/app");
  EXPECT_EQ(j["tag_count"], 2);
}

TEST_F(BrowseTest, UsageErrorsInTheirOrder) {
  const std::string repo = Host() + "/team/app";
  // args leaves out the leading "browse", and err leaves out the "error: " prefix and the final
  // newline; the loop adds them.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Several cases break two rules at once to show which is reported first. With --tui, --gui and
  // --json together, the clash with --json wins over the one between --tui and --gui, which is
  // reported only when nothing else is wrong.
  const Case cases[] = {
      {{"a", "b"},
       "usage: qob browse [--details|--tui|--gui] [registry[/repository-prefix][:tag|@digest]]"},
      {{"--tui", "--gui", "--json", repo},
       "--tui/--gui cannot be combined with --json, --details, --summary or --all"},
      {{"--gui", "--all", repo},
       "--tui/--gui cannot be combined with --json, --details, --summary or --all"},
      {{"--summary", "--details", "--tui", repo},
       "--tui/--gui cannot be combined with --json, --details, --summary or --all"},
      {{"--summary", "--details", repo}, "--summary and --details are mutually exclusive"},
      {{"--tui", "--gui", repo}, "--tui and --gui are mutually exclusive"},
      {{"--summary", repo + ":1.0.0"},
       "a tag or digest (1.0.0) shows its details; --tui, --gui and --summary take a repository"},
      {{"--attestations", repo}, "--attestations needs --details"},
      {{},
       "usage: qob browse [--details|--tui|--gui] <registry[/repository-prefix]> (or set a "
       "default context: \"qob registry use\")"},
  };
  // An empty contexts file: no default context, and no bootstrap context.
  qob_->tmp.Put("data/sources.json", "[]\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "browse");
    RunResult r = Run(args);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(r.err, "error: " + c.err + "\n");
  }
}

TEST_F(BrowseTest, FrontEnds) {
  // The terminal UI checks its theme, then that it has a terminal.
  RunResult theme = Run({"browse", "--tui", "--theme", "neon", Host() + "/team"});
  EXPECT_EQ(theme.code, 2);
  EXPECT_EQ(theme.err, "error: unknown theme \"neon\" (want one of: slate, dialog, midnight)\n");
  // A known theme passes the first check, so this run gets as far as the terminal check and fails
  // there.
  RunResult tui = Run({"browse", "--tui", "--theme", "dialog", Host() + "/team"});
  EXPECT_EQ(tui.code, 2);
  EXPECT_EQ(tui.err, "error: qob browse needs an interactive terminal (stdin and stderr)\n");
}

TEST_F(BrowseTest, DefaultContextAndRegistryFailures) {
  // The default context supplies both registry and prefix: no argument lists team, and "tools" is
  // read as team/tools.
  qob_->tmp.Put("data/sources.json", "[{\"name\": \"local\", \"registry\": \"" + Host() +
                                         "\", \"prefix\": \"team\", \"default\": true}]\n");
  EXPECT_EQ(Browse({}), "NAME   TYPE\napp    repository+namespace\ntools  namespace\n");
  EXPECT_EQ(Browse({"tools"}), "NAME  TYPE\nlint  repository\n");
  // Clears the default context again, because the installation is shared with the other tests.
  qob_->tmp.Put("data/sources.json", "[]\n");

  // A tag that does not exist exits with 3, apart from 2 for usage errors and 5 for refused
  // credentials, and prints nothing on standard output.
  RunResult missing = Run({"browse", "--details", Host() + "/team/app:9.9.9"});
  EXPECT_EQ(missing.code, 3) << missing.err;
  EXPECT_EQ(missing.out, "");

  Qob stranger;  // no stored login
  // qob_ is logged in, so a refusal can only be provoked from a separate installation.
  RunResult refused = stranger({"browse", Host() + "/team"});
  EXPECT_EQ(refused.code, 5) << refused.err;
  // It is said as refused credentials, not as a registry without a catalog.
  EXPECT_THAT(refused.err,
              HasSubstr(Host() + " refused the credentials (run \"qob login " + Host() + "\")"));
  EXPECT_THAT(refused.err, Not(HasSubstr("does not provide a repository catalog")));
}

}  // namespace
}  // namespace qob::tests::e2e
