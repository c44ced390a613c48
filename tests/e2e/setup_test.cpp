// qob setup against a real registry: a signed package that declares a
// service, planned, refused without trust, granted and applied.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/json.hpp"
#include "tests/e2e/qob_runner.hpp"
#include "tests/support/bundle.hpp"
#include "tests/support/registry.hpp"

namespace qob::tests::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Drives the qob command line against a registry started for each test and checks exit codes,
// output text and files under a temporary home. The common path is to push a bundle that declares
// an operation, install it, look at it with setup plan, and carry it out with setup apply. The
// fixture's registry and home are the state that these steps share, so the order of commands
// within a test matters: each one acts on what the earlier ones left behind. Two smaller cases
// cover a home with no installed packages and wrong arguments.
class SetupTest : public ::testing::Test {
 protected:
  // A failed start is fatal here, so the dereference below is not reached, and gtest then skips
  // the test body, which can use registry without checking it.
  void SetUp() override {
    base::Result<support::Registry> r = support::Registry::Start({});
    ASSERT_TRUE(r) << r.error().message();
    registry.emplace(std::move(*r));
  }

  // Pushes (signed) and installs acme/svc@1.0.0, which declares the brimo
  // service "svc"; the reference.
  std::string PublishService() {
    const std::string ref = registry->host() + "/acme/svc:1.0.0";
    manifest::Manifest m = support::TestManifest("acme/svc", "1.0.0");
    // The map key is the name that the service operation refers to through its Entrypoint field;
    // the two strings have to stay equal.
    m.Entrypoints["svc"] = "bin/svc";
    m.Operations = {{.Op = "service", .Service = manifest::ServiceSpec{.Entrypoint = "svc"}}};
    const std::string dir = qob.WorkDir() + "/bundle";
    support::WriteBundle(dir, m, {{"bin/svc", "#!/bin/sh\n", 0755}});
    RunResult push = qob({"push", ref, dir});
    EXPECT_EQ(push.code, 0) << push.err;
    // No trust is granted at this point, so a plan made right after this call shows the service as
    // blocked.
    InstallInProcess(qob, ref);
    return ref;
  }

  // Where the service definition is written ($HOME/.config).
  std::string ServiceFile() const { return qob.tmp.Path(".config/brimo/services/svc.yaml"); }
  // Any read error counts as not applied, so a missing file and an unreadable one both give false.
  bool Applied() const { return base::fs::ReadFile(ServiceFile()).has_value(); }

  // Declared before registry, so it is destroyed after it.
  Qob qob;
  // Optional because it is filled only once the start has succeeded, and because a test can reset
  // it to take the registry away while packages stay installed.
  std::optional<support::Registry> registry;
};

// Having nothing to do is a success for both commands. With --json the plan is still a valid
// document, an empty array, rather than the sentence printed for people.
TEST_F(SetupTest, NothingDeclared) {
  RunResult plan = qob({"setup", "plan"});
  ASSERT_EQ(plan.code, 0) << plan.err;
  EXPECT_EQ(plan.out, "no install operations declared by installed packages\n");
  RunResult json = qob({"setup", "plan", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.out, "[]\n");
  RunResult apply = qob({"setup", "apply"});
  EXPECT_EQ(apply.code, 0) << apply.err;
  EXPECT_EQ(apply.out, "no install operations declared by installed packages\n");
}

TEST_F(SetupTest, UsageErrors) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"setup"}, "error: usage: qob setup <plan|apply> [name]\n"},
      {{"setup", "run"}, "error: unknown setup command \"run\" (want plan or apply)\n"},
      {{"setup", "plan", "a", "b"}, "error: usage: qob setup plan [--json] [name]\n"},
      {{"setup", "apply", "a", "b"},
       "error: usage: qob setup apply [--yes] [--force] [--trust] [name]\n"},
  };
  // Usage errors exit with 2, as distinct from 1, which the tests below expect when an operation
  // fails or is blocked by a failed check.
  for (const auto& c : cases) {
    RunResult r = qob(c.args);
    EXPECT_EQ(r.code, 2) << c.args.size();
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(SetupTest, PlanRefuseGrantAndApply) {
  PublishService();

  RunResult plan = qob({"setup", "plan"});
  ASSERT_EQ(plan.code, 0) << plan.err;
  EXPECT_THAT(plan.out, HasSubstr("acme/svc  1.0.0    service \"svc\"  blocked"));
  EXPECT_THAT(plan.out, HasSubstr("To grant a blocked operation"));
  EXPECT_THAT(plan.out, HasSubstr("  qob trust policy allow --namespace acme/svc --capability "
                                  "service --key "));
  // An operation that lacks a grant counts as blocked, not pending, which is why the plain apply
  // further down succeeds without doing anything.
  EXPECT_THAT(plan.out, Not(HasSubstr("pending")));

  RunResult json = qob({"setup", "plan", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  base::json::Value list = base::json::Value::parse(json.out);
  // Fatal, because the lines below index the first element.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["action"], "blocked");
  EXPECT_EQ(list[0]["grant"]["namespace"], "acme/svc");
  EXPECT_EQ(list[0]["grant"]["capability"], "service");
  // Kept to compare with the text output of apply: the key it announces and the key it trusts must
  // both be the one shown in the plan.
  const std::string key = list[0]["grant"]["key"];

  // Without trust nothing is pending: nothing is asked or applied.
  RunResult plain = qob({"setup", "apply"});
  EXPECT_EQ(plain.code, 0) << plain.err;
  EXPECT_FALSE(Applied());

  // With trust, the grant counts as a change that needs confirmation.
  RunResult piped = qob({"setup", "apply", "--trust"}, {.input = "y\n"});
  EXPECT_EQ(piped.code, 2);
  EXPECT_EQ(piped.err,
            "error: refusing to apply without confirmation: stdin is not a terminal (pass "
            "--yes)\n");
  EXPECT_FALSE(Applied());
  // The refusal must come before the policy is written, or the grant would outlast a run that was
  // turned down. A policy file that does not exist reads as empty text and passes too.
  EXPECT_THAT(base::fs::ReadFile(qob.DataHome() + "/trust-policy.json").value_or(""),
              Not(HasSubstr("acme/svc")));

  RunResult apply = qob({"setup", "apply", "--trust", "--yes"});
  ASSERT_EQ(apply.code, 0) << apply.err;
  EXPECT_THAT(apply.out, Not(HasSubstr("To grant a blocked operation")));
  EXPECT_THAT(apply.out,
              HasSubstr("\n--trust adds these trust rules (the key is the one already pinned for "
                        "the package):\n  qob trust policy allow --namespace acme/svc "
                        "--capability service --key " +
                        key + "\n"));
  // Matched as one string so that the order is checked as well: the grant is reported first,
  // directly followed by the service it makes possible.
  EXPECT_THAT(apply.out, HasSubstr("trusted key " + key +
                                   " for acme/svc, granted qob setup capability: service\n"
                                   "created service \"svc\" for acme/svc:\n  " +
                                   ServiceFile() + "\n"));
  EXPECT_TRUE(Applied());

  RunResult again = qob({"setup", "plan"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("unchanged"));

  // Removing the package leaves the service behind until setup removes it.
  RunResult remove = qob({"remove", "acme/svc"});
  ASSERT_EQ(remove.code, 0) << remove.err;
  EXPECT_EQ(remove.out,
            "removed acme/svc@1.0.0\n\n1 install operation(s) pending (acme/svc: remove service "
            "\"svc\") -- review with: qob setup plan\n");
  // No --trust this time: the removal goes through with the policy as the earlier apply left it.
  RunResult cleanup = qob({"setup", "apply", "--yes"});
  ASSERT_EQ(cleanup.code, 0) << cleanup.err;
  EXPECT_THAT(cleanup.out, HasSubstr("removed service \"svc\" for acme/svc:\n"));
  EXPECT_FALSE(Applied());
}

// The digest that host/repo:tag names, as browse shows it.
std::string DigestOf(Qob& qob, const std::string& ref) {
  RunResult r = qob({"browse", "--json", ref});
  EXPECT_EQ(r.code, 0) << r.err;
  // The last argument turns off exceptions, so malformed output gives a discarded value. That is
  // not an array, and the function returns an empty string, which the caller's check for the
  // "sha256:" prefix then rejects.
  base::json::Value rows = base::json::Value::parse(r.out, nullptr, false);
  if (!rows.is_array() || rows.empty()) return "";
  return rows[0].value("digest", "");
}

// A package installed by digest is checked, set up and upgraded as one
// installed by tag: its repository is the reference without the digest.
TEST_F(SetupTest, APackageInstalledByDigest) {
  const std::string tagged = PublishService();
  // Removes the copy installed by tag, so that the install below records the digest reference
  // instead.
  ASSERT_EQ(qob({"remove", "acme/svc"}).code, 0);
  const std::string digest = DigestOf(qob, tagged);
  ASSERT_THAT(digest, ::testing::StartsWith("sha256:"));
  const std::string pinned = registry->host() + "/acme/svc@" + digest;
  RunResult install = qob({"install", pinned});
  ASSERT_EQ(install.code, 0) << install.err;
  // Both commands have to look up signatures under the repository acme/svc. The output is checked
  // besides the exit code, so that a run which finds no signatures does not pass.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"trust", "verify", pinned},
        std::vector<std::string>{"attest", "list", pinned}}) {
    RunResult r = qob(args);
    EXPECT_EQ(r.code, 0) << args[0] << ": " << r.err;
    EXPECT_THAT(r.out, Not(HasSubstr("no signatures found"))) << args[0];
  }

  RunResult plan = qob({"setup", "plan"});
  ASSERT_EQ(plan.code, 0) << plan.err;
  EXPECT_THAT(plan.out, Not(HasSubstr("signature check failed")));
  EXPECT_THAT(plan.out, HasSubstr("qob trust policy allow --namespace acme/svc"));
  RunResult apply = qob({"setup", "apply", "--trust", "--yes"});
  ASSERT_EQ(apply.code, 0) << apply.err << apply.out;
  EXPECT_TRUE(Applied());

  // A newer version is found and installed from the same repository.
  manifest::Manifest m = support::TestManifest("acme/svc", "2.0.0");
  m.Entrypoints["svc"] = "bin/svc";
  m.Operations = {{.Op = "service", .Service = manifest::ServiceSpec{.Entrypoint = "svc"}}};
  const std::string dir = qob.WorkDir() + "/bundle-2";
  support::WriteBundle(dir, m, {{"bin/svc", "#!/bin/sh\n", 0755}});
  // Pushed under a tag in the repository that the installed digest reference points into, so
  // outdated can find it only by dropping the digest.
  ASSERT_EQ(qob({"push", registry->host() + "/acme/svc:2.0.0", dir}).code, 0);
  RunResult outdated = qob({"outdated", "--json"});
  ASSERT_EQ(outdated.code, 0) << outdated.err;
  base::json::Value rows = base::json::Value::parse(outdated.out);
  ASSERT_EQ(rows.size(), 1u) << outdated.out;
  EXPECT_EQ(rows[0]["name"], "acme/svc");
  EXPECT_EQ(rows[0]["latest"], "2.0.0");
  RunResult upgrade = qob({"upgrade"});
  ASSERT_EQ(upgrade.code, 0) << upgrade.err;
  // The old version stays installed; the new one is active.
  base::json::Value list = base::json::Value::parse(qob({"list", "--json"}).out);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["version"], "1.0.0");
  EXPECT_EQ(list[0]["active"], false);
  EXPECT_EQ(list[1]["version"], "2.0.0");
  EXPECT_EQ(list[1]["active"], true);
  // Version 1.0.0 is still installed but inactive, and it must not be reported as outdated.
  EXPECT_EQ(qob({"outdated", "--json"}).out, "[]\n");
}

// A change that a failed check blocks (here the registry that should show
// the signatures is gone) is not done, and apply says so with a failure;
// one that only waits for a trust grant keeps success (above).
TEST_F(SetupTest, ApplyFailsWhenAFailedCheckBlocksAChange) {
  PublishService();
  // Done after the install, so the package and its declared operation are present locally while
  // the signature lookup has nothing to talk to.
  registry.reset();

  // Planning only reports, so it exits with 0 even though the check failed; the same state makes
  // apply exit with 1.
  RunResult plan = qob({"setup", "plan"});
  ASSERT_EQ(plan.code, 0) << plan.err;
  EXPECT_THAT(plan.out, HasSubstr("blocked  signature check failed: "));
  // Neither --trust nor --force gets past a failed check: all three forms must give the same error
  // and write nothing.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"setup", "apply", "--yes", "--trust"},
        std::vector<std::string>{"setup", "apply", "--yes"},
        std::vector<std::string>{"setup", "apply", "--yes", "--force"}}) {
    RunResult apply = qob(args);
    EXPECT_EQ(apply.code, 1) << args.size() << apply.out;
    EXPECT_THAT(apply.err, StartsWith("error: 1 operation(s) blocked by a failed check: acme/svc "
                                      "service \"svc\": signature check failed: "))
        << args.size();
    EXPECT_FALSE(Applied());
  }
}

// A version that renames its desktop application gives the operation a new
// key but the same desktop entry: applying after the upgrade puts the new
// entry in place, whether the old one stood there or the user had deleted
// it, and nothing is left to do.
TEST_F(SetupTest, AnUpgradeThatRenamesTheDesktopApplication) {
  const struct {
    std::string package;
    std::string command;
    bool deleted;  // the user deleted the entry before the upgrade
  } cases[] = {{"acme/kept", "kept", false}, {"acme/deleted", "deleted", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.package);
    auto publish = [&](const std::string& version, const std::string& app) {
      manifest::Manifest m = support::TestManifest(c.package, version);
      m.Entrypoints[c.command] = "bin/app";
      m.Operations = {{.Op = "desktop-app", .Params = {{"name", app}, {"entrypoint", c.command}}}};
      // The package name holds a slash, so this is a nested path such as bundle-acme/kept-1.0.0.
      const std::string dir = qob.WorkDir() + "/bundle-" + c.package + "-" + version;
      support::WriteBundle(dir, m, {{"bin/app", "#!/bin/sh\n", 0755}});
      RunResult push = qob({"push", registry->host() + "/" + c.package + ":" + version, dir});
      EXPECT_EQ(push.code, 0) << push.err;
    };
    std::string id = c.package;
    // The entry's file name uses dots where the package has slashes: acme/kept gives a name ending
    // in "acme.kept.desktop". The version and the application name are not part of it, so both
    // versions share one file.
    std::ranges::replace(id, '/', '.');
    const std::string entry =
        qob.tmp.Path(".local/share/applications/dev.zorvik.pkg." + id + ".desktop");
    publish("1.0.0", "App");
    // With --trust the install itself puts the desktop entry in place, so no setup apply is needed
    // before the entry is read.
    RunResult first = qob({"install", "--trust", registry->host() + "/" + c.package + ":1.0.0"});
    ASSERT_EQ(first.code, 0) << first.err;
    ASSERT_THAT(base::fs::ReadFile(entry).value_or(""), HasSubstr("Name=App\n"));
    if (c.deleted) {
      // RemoveAll returns an error value, so false means the entry was deleted.
      ASSERT_FALSE(base::fs::RemoveAll(entry));
    }

    publish("2.0.0", "App 2");
    RunResult upgrade = qob({"install", registry->host() + "/" + c.package + ":2.0.0"});
    ASSERT_EQ(upgrade.code, 0) << upgrade.err;
    // Limited to this package, because on the second round the first case's package is still
    // installed and would add its own row.
    RunResult plan = qob({"setup", "plan", "--json", c.package});
    ASSERT_EQ(plan.code, 0) << plan.err;
    base::json::Value changes = base::json::Value::parse(plan.out);
    ASSERT_EQ(changes.size(), 2u) << plan.out;
    EXPECT_EQ(changes[0]["label"], "desktop-app \"App 2\"");
    // Expected in both cases, even where the old entry still occupies the path: the new key has no
    // applied state of its own yet.
    EXPECT_EQ(changes[0]["action"], "create") << changes[0].dump();
    EXPECT_EQ(changes[1]["label"], "desktop-app \"App\"");
    EXPECT_EQ(changes[1]["action"], "remove");

    RunResult apply = qob({"setup", "apply", "--yes"});
    ASSERT_EQ(apply.code, 0) << apply.err;
    EXPECT_THAT(apply.out, HasSubstr("created desktop-app \"App 2\" for " + c.package + ":\n  " +
                                     entry + "\n"));
    EXPECT_THAT(apply.out, HasSubstr("removed desktop-app \"App\" for " + c.package + ":\n"));
    // Creating "App 2" and removing "App" concern the same path, so this catches a removal that
    // deletes the entry just written.
    EXPECT_THAT(base::fs::ReadFile(entry).value_or(""), HasSubstr("Name=App 2\n"));
    RunResult after = qob({"setup", "plan", "--json", c.package});
    ASSERT_EQ(after.code, 0) << after.err;
    changes = base::json::Value::parse(after.out);
    // One row means that the old operation is gone from the plan, not merely listed as done.
    ASSERT_EQ(changes.size(), 1u) << after.out;
    EXPECT_EQ(changes[0]["action"], "unchanged");
  }
}

// A directory of the user's where the service definition would go is a
// conflict that even a forced apply leaves as it is.
TEST_F(SetupTest, AUsersDirectoryIsNeverReplaced) {
  PublishService();
  // Putting a file below svc.yaml makes that path a directory, which blocks the place where the
  // definition would be written.
  const std::string mine = qob.tmp.Put(".config/brimo/services/svc.yaml/mine", "user data");
  RunResult apply = qob({"setup", "apply", "--trust", "--yes", "--force"});
  EXPECT_EQ(apply.code, 1) << apply.err;
  EXPECT_THAT(apply.out, HasSubstr("failed acme/svc service \"svc\": " + ServiceFile() +
                                   " is a directory, not a file qob setup wrote; not replacing "
                                   "it (rolled back)\n"));
  // The user's file must survive both the refused write and the rollback that follows it.
  EXPECT_EQ(base::fs::ReadFile(mine).value_or(""), "user data");

  RunResult plan = qob({"setup", "plan"});
  ASSERT_EQ(plan.code, 0) << plan.err;
  EXPECT_THAT(plan.out, HasSubstr("conflict  " + ServiceFile() +
                                  " is a directory, not a file qob setup wrote (qob setup never "
                                  "replaces one)"));
}

}  // namespace
}  // namespace qob::tests::e2e
