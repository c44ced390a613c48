/*
 * Exercises setup planning, granting and applying against a real registry and store. Most tests
 * publish a bundle with one service operation, install it, build a plan through `ops_.Plan` or
 * `ops_.SetupChanges`, and apply it, then compare the plan, the printed lines and the files left
 * on disk. The known-keys file and the policy file are the state that ties these steps together:
 * installing a signed package pins its key, planning reads both files, and executing may write
 * both. Several tests rewrite one of them between install and plan to reach a state that a plain
 * install does not produce. The host test stands apart and depends only on environment variables.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/fs.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/pkgops/test_env.hpp"

namespace qob::pkgops {
namespace {

using testing::Anonymous;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kBg;
using testing::Lines;

// A store over a real registry, a Linux host below the test directory,
// and packages that declare one service each.
class SetupPlanTest : public testing::StoreTest {
 protected:
  // The seam takes the place of `SetupHost`, so HOME, the XDG variables and the platform of the
  // machine running the tests do not affect a plan. `ServiceFile` relies on the `ConfigHome`
  // chosen here; change both together.
  void SetUp() override {
    StoreTest::SetUp();
    ops_.Seams.setupHost = [this]() -> base::Result<setup::Host> {
      return setup::Host{.OS = "linux",
                         .Arch = "amd64",
                         .UserHome = dir_.Path("user"),
                         .DataHome = dir_.Path("user/share"),
                         .ConfigHome = dir_.Path("user/config")};
    };
  }

  // Publishes name@1.0 with a service "svc", optionally signed by key, and
  // installs it; returns the reference.
  std::string PublishService(const std::string& name, const trust::KeyPair* key) {
    // `PushService` signs before it returns, so the install already sees the signature and pins
    // its key. `SetupGrants` later looks for the key text in the known-keys file; signing after
    // the install would leave nothing there to grant.
    const std::string ref = PushService(name, key);
    InstallRef(ref);
    return ref;
  }

  // PublishService without the install; the service (and its command) is
  // named service.
  std::string PushService(const std::string& name, const trust::KeyPair* key,
                          const std::string& service = "svc") {
    // The repository is derived from the package name, so the name is the tail of the repository
    // and `NameOfRepository` holds. A test that needs the two to differ has to push its bundle
    // another way.
    const std::string ref = Repo(name) + ":1.0";
    manifest::Manifest m = tests::support::TestManifest(name, "1.0");
    // The same string is the entrypoint's key, the file under bin/ and the operation's target; the
    // three must agree. A different service name per package keeps two packages in one store from
    // declaring the same command.
    m.Entrypoints[service] = "bin/" + service;
    m.Operations = {{.Op = "service", .Service = manifest::ServiceSpec{.Entrypoint = service}}};
    // The counter gives each push its own directory, so files of an earlier bundle cannot end up
    // in a later one.
    const std::string dir = dir_.Path("bundles/" + std::to_string(bundles_++));
    tests::support::WriteBundle(dir, m, {{"bin/" + service, "#!/bin/sh\n", 0755}});
    auto pushed = ociclient::Push(kBg, ref, dir, Anonymous());
    EXPECT_TRUE(pushed) << pushed.error().message();
    if (key != nullptr) Sign(ref, *key);
    return ref;
  }

  // Returns void because `ASSERT_TRUE` needs that. A failure leaves only this function: the
  // calling test is marked failed but runs on.
  void Sign(const std::string& ref, const trust::KeyPair& key) {
    auto sig = trust::Sign(kBg, ref, "", key, Anonymous());
    ASSERT_TRUE(sig) << sig.error().message();
  }

  static trust::KeyPair NewKey() {
    auto key = trust::GenerateKey();
    EXPECT_TRUE(key) << key.error().message();
    return *key;
  }

  // Holds only for a service named "svc", the default of `PushService`.
  std::string ServiceFile() const { return dir_.Path("user/config/brimo/services/svc.yaml"); }

  // No name is given, so the plan covers the active version of every installed package.
  base::Result<Plan> PlanSetup(bool trust) const {
    return ops_.Plan(kBg, {.Kind = "setup", .Trust = trust});
  }
};

TEST(SetupHostTest, XDGHomesCountOnlyWhenAbsolute) {
  // With HOME set, `UserHome` returns before it asks the user database, which makes the fallback
  // paths below predictable.
  tests::support::ScopedEnv env;
  env.Set("HOME", "/home/u");
  const struct {
    std::string data, config;
    std::string want_data, want_config;
  } cases[] = {
      {"/xdg/data", "/xdg/config", "/xdg/data", "/xdg/config"},
      {"rel/data", "", "/home/u/.local/share", "/home/u/.config"},
  };
  // In the second case "rel/data" does not start with a slash and the empty value has no first
  // character to match, so both fall back to paths below HOME: "/home/u" + "/.local/share" and
  // "/home/u" + "/.config".
  for (const auto& c : cases) {
    env.Set("XDG_DATA_HOME", c.data);
    env.Set("XDG_CONFIG_HOME", c.config);
    base::Result<setup::Host> host = SetupHost();
    ASSERT_TRUE(host) << host.error().message();
    EXPECT_EQ(host->UserHome, "/home/u");
    EXPECT_EQ(host->DataHome, c.want_data);
    EXPECT_EQ(host->ConfigHome, c.want_config);
    // The operating system comes from the running machine, so only its presence can be checked.
    EXPECT_FALSE(host->OS.empty());
  }
}

TEST_F(SetupPlanTest, NothingDeclaredNothingToApply) {
  InstallRef(Publish("acme/plain", "1.0"));
  base::Result<Plan> plan = PlanSetup(false);
  ASSERT_TRUE(plan) << plan.error().message();
  // A setup plan carries an empty list of package changes rather than none; its operations are in
  // `Setup`.
  ASSERT_TRUE(plan->Changes);
  EXPECT_TRUE(plan->Changes->empty());
  EXPECT_TRUE(plan->Setup.empty());
  // These are the standing setup notes; planning with trust adds one more.
  EXPECT_EQ(plan->Notes.size(), 3u);
  EXPECT_TRUE(plan->Empty());
  base::StringWriter out;
  auto [result, err] = ops_.Execute(kBg, *plan, out);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(out.str(), "no install operations to apply\n");
  EXPECT_EQ(result, Result{});
}

TEST_F(SetupPlanTest, UnsignedOperationStaysBlockedAndIsNeverGranted) {
  PublishService("acme/svc", nullptr);
  // An unsigned package offers no key to bind a grant to, so `SetupGrants` skips the blocked
  // change instead of refusing it. Trust therefore adds neither a grant nor a blocker, just the
  // fourth note.
  for (bool trust : {false, true}) {
    base::Result<Plan> plan = PlanSetup(trust);
    ASSERT_TRUE(plan) << plan.error().message();
    ASSERT_EQ(plan->Setup.size(), 1u);
    EXPECT_EQ(plan->Setup[0].Action, "blocked");
    EXPECT_FALSE(plan->Setup[0].Grant);
    EXPECT_TRUE(plan->Grants.empty());
    EXPECT_EQ(plan->Notes.size(), trust ? 4u : 3u);
  }
  // Without verification (the hint after an install) it would be created.
  EXPECT_THAT(ops_.SetupHint(kBg), ElementsAre("acme/svc: create service \"svc\""));
  // The hint of one package is its own.
  EXPECT_THAT(ops_.SetupHint(kBg, "acme/svc"), ElementsAre("acme/svc: create service \"svc\""));
  // A package that is not installed gives an empty hint, not an error: `SetupHint` also returns
  // nothing when planning fails.
  EXPECT_THAT(ops_.SetupHint(kBg, "acme/other"), IsEmpty());
}

TEST_F(SetupPlanTest, TrustGrantsThePinnedKeyAndApplies) {
  const trust::KeyPair key = NewKey();
  const std::string id = trust::ID(key.Public).str();
  PublishService("acme/svc", &key);

  // Without trust: blocked, with the grant and the command that adds it.
  base::Result<Plan> plain = PlanSetup(false);
  ASSERT_TRUE(plain) << plain.error().message();
  ASSERT_EQ(plain->Setup.size(), 1u);
  EXPECT_EQ(plain->Setup[0].Action, "blocked");
  ASSERT_TRUE(plain->Setup[0].Grant);
  EXPECT_EQ(plain->Setup[0].Grant->Key, id);
  EXPECT_THAT(plain->Setup[0].Hint, HasSubstr("trust policy allow"));
  // The grant is offered on the change, but `plan->Grants` is filled only when trust was asked
  // for.
  EXPECT_TRUE(plain->Grants.empty());

  // With trust: the grant is listed, the hint is gone, and executing adds
  // the rule with the repository's key before applying.
  base::Result<Plan> plan = PlanSetup(true);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_TRUE(plan->Blockers.empty());
  EXPECT_THAT(plan->Grants, ElementsAre(setup::Grant{
                                .Namespace = "acme/svc", .Capability = "service", .Key = id}));
  // Only the hint is cleared. The change itself is still blocked in this plan, because the rule
  // does not exist until the plan is executed.
  EXPECT_EQ(plan->Setup[0].Hint, "");
  // Both plans describe the same single operation, yet granting makes them different plans.
  EXPECT_NE(plan->Fingerprint, plain->Fingerprint);
  base::StringWriter out;
  auto [result, err] = ops_.Execute(kBg, *plan, out);
  ASSERT_FALSE(err) << err.message() << "\n" << out.str();
  // Granted is the number of grants in the plan. Applied comes from a second planning run after
  // the rule was saved, in which the blocked change has become a create.
  EXPECT_EQ(result, (Result{.Applied = 1, .Granted = 1}));
  EXPECT_THAT(
      Lines(out.str()),
      ElementsAre("trusted key " + id + " for acme/svc, granted qob setup capability: " + "service",
                  "created service \"svc\" for acme/svc:", "  " + ServiceFile()));
  EXPECT_TRUE(base::fs::ReadFile(ServiceFile()));

  auto policy = trust::LoadPolicy(trust::DefaultPolicyPath(home_));
  ASSERT_TRUE(policy);
  ASSERT_TRUE(policy->Rules);
  EXPECT_THAT(*policy->Rules, ElementsAre(core::trust::Rule{.Namespace = "acme/svc",
                                                            .AllowedKeys = {core::trust::KeyID(id)},
                                                            .Capabilities = {"service"}}));
  // The rule names the key by ID only; the key text is recorded separately in the policy, copied
  // from the repository's known key.
  EXPECT_TRUE(
      core::trust::SameKeyText(policy->KeyFor(core::trust::KeyID(id)), trust::KeyText(key.Public)));

  // Planned again, it is unchanged and nothing is granted twice.
  base::Result<Plan> again = PlanSetup(true);
  ASSERT_TRUE(again);
  // The saved rule now admits the operation, so there is no blocked change left for `SetupGrants`
  // to pick up.
  EXPECT_EQ(again->Setup[0].Action, "unchanged");
  EXPECT_TRUE(again->Grants.empty());
  base::StringWriter quiet;
  EXPECT_FALSE(ops_.Execute(kBg, *again, quiet).error);
  EXPECT_EQ(quiet.str(), "no install operations to apply\n");
}

TEST_F(SetupPlanTest, OnlyTheRepositorysKeyCountsNeverTheID) {
  const trust::KeyPair accepted = NewKey();
  const std::string ref = PublishService("acme/svc", &accepted);
  const std::string id = trust::ID(accepted.Public).str();

  // A second signature by a key the repository does not accept is never
  // granted, whatever the order the registry lists them in.
  Sign(ref, NewKey());
  // Two signatures are in the registry by now, but only the pinned key's counts as valid, so the
  // one grant must carry the first key's ID.
  base::Result<Plan> plan = PlanSetup(true);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_TRUE(plan->Blockers.empty());
  EXPECT_THAT(plan->Grants, ElementsAre(setup::Grant{
                                .Namespace = "acme/svc", .Capability = "service", .Key = id}));

  // A rule for the accepted ID without a recorded key, as an older policy
  // may hold, admits the operation ...
  ASSERT_FALSE(core::trust::SavePolicy(
      trust::DefaultPolicyPath(home_),
      {.Rules = std::vector<core::trust::Rule>{{.Namespace = "acme/svc",
                                                .AllowedKeys = {core::trust::KeyID(id)},
                                                .Capabilities = {"service"}}}}));
  // The plan above was never executed, so the rule just saved is the only one. The change is a
  // create and needs no grant, even with trust.
  plan = PlanSetup(true);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->Setup[0].Action, "create") << plan->Setup[0].Reason;

  // Once the repository accepts a different key under that ID, the
  // package's signatures no longer admit the operation, whatever the rule
  // says by ID.
  const std::string known = trust::DefaultKnownKeysPath(home_);
  auto keys = trust::LoadKnownKeys(known);
  ASSERT_TRUE(keys);
  const std::string repo = Repo("acme/svc");
  ASSERT_EQ(keys->Repositories[repo].size(), 1u);
  // Only the key text is replaced; the ID stays. A lookup by ID would still match, so this tells a
  // comparison of keys from a comparison of labels.
  keys->Repositories[repo][0].PublicKey = trust::KeyText(NewKey().Public);
  ASSERT_FALSE(core::trust::SaveKnownKeys(known, *keys));
  plan = PlanSetup(true);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->Setup[0].Action, "blocked");
  // The verifier's error becomes the reason of a blocked change and does not fail the plan. Such a
  // change gets no grant.
  EXPECT_THAT(plan->Setup[0].Reason, HasSubstr("signature check failed: refusing " + repo));
  EXPECT_TRUE(plan->Grants.empty());
}

TEST_F(SetupPlanTest, GrantOfAKeyTheRepositoryDoesNotAcceptBlocksThePlan) {
  const trust::KeyPair key = NewKey();
  PublishService("acme/svc", &key);
  // The install pinned the key; saving an empty set makes the repository unknown again.
  ASSERT_FALSE(core::trust::SaveKnownKeys(trust::DefaultKnownKeysPath(home_), {}));
  // The verifier passes what it is given; the repository's known keys were
  // forgotten since.
  auto sigs = trust::Verify(kBg, Repo("acme/svc") + ":1.0", Anonymous());
  ASSERT_TRUE(sigs);
  // Replaces `VerifyInstalled`, so the known keys are not consulted while the changes are planned.
  // `SetupGrants` still reads them from disk, and that is the check under test.
  ops_.Seams.setupVerify = [&](const base::Context&, const setup::Package&) { return sigs; };

  base::Result<Plan> plain = PlanSetup(false);
  ASSERT_TRUE(plain) << plain.error().message();
  // Without trust `SetupGrants` is not called, so nothing objects to the key yet.
  EXPECT_TRUE(plain->Blockers.empty());
  EXPECT_THAT(plain->Setup[0].Hint, HasSubstr("trust policy allow"));

  base::Result<Plan> plan = PlanSetup(true);
  ASSERT_TRUE(plan) << plan.error().message();
  // `PlanSetup` turns a refusal with the trust exit code into a blocker, so the caller still gets
  // a plan to show; other errors fail the planning.
  ASSERT_EQ(plan->Blockers.size(), 1u);
  EXPECT_EQ(plan->Blockers[0].Code, 6);
  EXPECT_EQ(plan->Blockers[0].Message, "not granting service for acme/svc: key " +
                                           trust::ID(key.Public).str() +
                                           " is not a key accepted for " + Repo("acme/svc") +
                                           " (see \"qob trust known-keys show\")");
  base::StringWriter out;
  // Executing a blocked plan returns the blocker's code and writes no service file.
  EXPECT_EQ(cliutil::ExitCode(ops_.Execute(kBg, *plan, out).error), 6);
  EXPECT_FALSE(base::fs::ReadFile(ServiceFile()));
}

// Planning only reads the trust state: a repository without a pinned key
// has its first key accepted in memory, and the pin is written when the
// plan is applied (under the store lock).
TEST_F(SetupPlanTest, PlanningPinsNothingApplyingPinsTheFirstKey) {
  const trust::KeyPair key = NewKey();
  const std::string id = trust::ID(key.Public).str();
  PublishService("acme/svc", &key);
  const std::string known = trust::DefaultKnownKeysPath(home_);
  // Undoes the pin made by the install. The snapshot is taken after this, so it is the unpinned
  // state that planning must leave untouched.
  ASSERT_FALSE(core::trust::SaveKnownKeys(known, {}));
  const std::string before = base::fs::ReadFile(known).value_or("");
  // With the rule already present the operation is admitted without a grant, so executing does not
  // go through `AddSetupGrants` and the pin is tested by itself.
  ASSERT_FALSE(core::trust::SavePolicy(
      trust::DefaultPolicyPath(home_),
      {.RequireSignatures = false,
       .Rules = std::vector<core::trust::Rule>{{.Namespace = "acme/svc",
                                                .AllowedKeys = {core::trust::KeyID(id)},
                                                .Capabilities = {"service"}}}}));

  base::Result<Plan> plan = PlanSetup(false);
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->Setup.size(), 1u);
  EXPECT_EQ(plan->Setup[0].Action, "create") << plan->Setup[0].Reason;
  ASSERT_TRUE(ops_.SetupChanges(kBg, "", true));
  // Two planning runs have verified the package by now, and the file must still be the same byte
  // for byte.
  EXPECT_EQ(base::fs::ReadFile(known).value_or(""), before);

  base::StringWriter out;
  auto [result, err] = ops_.Execute(kBg, *plan, out);
  ASSERT_FALSE(err) << err.message() << "\n" << out.str();
  EXPECT_EQ(result.Applied, 1);
  auto keys = trust::LoadKnownKeys(known);
  ASSERT_TRUE(keys);
  // `PinFirstUse` runs before the operations are applied and records the key that planning had
  // accepted only in memory.
  ASSERT_EQ(keys->Repositories[Repo("acme/svc")].size(), 1u);
  EXPECT_TRUE(core::trust::SameKeyText(keys->Repositories[Repo("acme/svc")][0].PublicKey,
                                       trust::KeyText(key.Public)));
}

// A grant is made only for a package whose name is the tail of its
// repository: repository evil/x shipping a package named acme/editor never
// has acme/editor curated for its key, through install --trust or setup.
TEST_F(SetupPlanTest, NoGrantForANameOfAnotherRepository) {
  const trust::KeyPair key = NewKey();
  const std::string id = trust::ID(key.Public).str();
  manifest::Manifest m = tests::support::TestManifest("acme/editor", "1.0");
  m.Entrypoints["svc"] = "bin/svc";
  m.Operations = {{.Op = "service", .Service = manifest::ServiceSpec{.Entrypoint = "svc"}}};
  // `PushService` would derive the repository from the name; here they must differ. The repository
  // ends in "/evil/x", not "/acme/editor", so `NameOfRepository` is false.
  const std::string ref =
      PushBundle(Repo("evil/x") + ":1.0", m, {{"bin/svc", "#!/bin/sh\n", 0755}});
  Sign(ref, key);
  // Both routes below must give this same text. The command at its end is the grant's own
  // arguments joined after "qob".
  const std::string refusal =
      "not granting service for acme/editor: the package comes from " + Repo("evil/x") +
      ", a repository of another name (if you trust that repository with the name, grant it by "
      "hand: qob trust policy allow --namespace acme/editor --capability service --key " +
      id + ")";

  base::Result<Plan> install = ops_.Plan(kBg, {.Kind = "install", .Reference = ref, .Trust = true});
  ASSERT_TRUE(install) << install.error().message();
  base::StringWriter out;
  auto [result, err] = ops_.Execute(kBg, *install, out);
  // The package stays installed although the follow-up is refused: the result counts the install
  // while the error carries the trust exit code.
  EXPECT_EQ(result.Installed, 1);
  EXPECT_EQ(cliutil::ExitCode(err), 6);
  EXPECT_EQ(err.message(), "install operations: " + refusal);

  base::Result<Plan> plan = PlanSetup(true);
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->Blockers.size(), 1u);
  EXPECT_EQ(plan->Blockers[0].Code, 6);
  EXPECT_EQ(plan->Blockers[0].Message, refusal);
  auto policy = trust::LoadPolicy(trust::DefaultPolicyPath(home_));
  ASSERT_TRUE(policy);
  // No rule list and an empty one both mean that nothing was granted.
  EXPECT_TRUE(!policy->Rules || policy->Rules->empty());
  EXPECT_FALSE(base::fs::ReadFile(ServiceFile()));
}

TEST_F(SetupPlanTest, FailedPackagesAreReportedAndCounted) {
  PublishService("acme/svc", nullptr);
  // The service directory cannot be made: its parent is a file.
  dir_.Put("user/config/brimo", "not a directory");
  // Planning without verification yields a create even for this unsigned package, so applying gets
  // as far as writing the file.
  auto changes = ops_.SetupChanges(kBg, "", false);
  ASSERT_TRUE(changes) << changes.error().message();
  base::StringWriter out;
  auto [applied, err] = ops_.ApplySetupChanges(kBg, *changes, false, out);
  EXPECT_EQ(applied, 0);
  // A failed operation does not end the run; it is printed and counted, and the total comes back
  // as one general error with exit code 1.
  EXPECT_EQ(cliutil::ExitCode(err), 1);
  EXPECT_EQ(err.message(), "1 operation(s) failed");
  // The text between the two ends is the system's own error, so it is not compared.
  EXPECT_THAT(out.str(), ::testing::StartsWith("failed acme/svc service \"svc\": "));
  EXPECT_THAT(out.str(), ::testing::EndsWith(" (rolled back)\n"));
}

TEST_F(SetupPlanTest, InstallWithTrustFollowsUp) {
  const trust::KeyPair key = NewKey();
  const struct {
    std::string name;
    const trust::KeyPair* key;
    std::string service;
    Result want;
    std::vector<std::string> lines;  // after the install's own two
  } cases[] = {
      {"acme/svc",
       &key,
       "svc",
       {.Installed = 1, .Applied = 1, .Granted = 1},
       {"install operations (--trust) of acme/svc:",
        "trusted key " + trust::ID(key.Public).str() +
            " for acme/svc, granted qob setup capability: service",
        "created service \"svc\" for acme/svc:", "  " + ServiceFile()}},
      {"acme/plain",
       nullptr,
       "plain",
       {.Installed = 1},
       {"install operations (--trust) of acme/plain:",
        "acme/plain service \"plain\": not applied: no trust rule grants \"service\" for "
        "acme/plain",
        "no install operations to apply"}},
  };
  // Both cases share one store, so acme/svc is still installed during the second. The follow-up is
  // limited to the package just installed, which is why acme/svc does not appear in the second
  // output.
  for (const auto& c : cases) {
    const std::string ref = PushService(c.name, c.key, c.service);
    base::Result<Plan> plan = ops_.Plan(kBg, {.Kind = "install", .Reference = ref, .Trust = true});
    ASSERT_TRUE(plan) << plan.error().message();
    base::StringWriter out;
    auto [result, err] = ops_.Execute(kBg, *plan, out);
    // An operation that merely lacks a rule is reported but is no error, so the unsigned package
    // also ends without one.
    ASSERT_FALSE(err) << err.message() << "\n" << out.str();
    EXPECT_EQ(result, c.want) << c.name;
    const std::vector<std::string> lines = Lines(out.str());
    // Guards the iterator arithmetic below, which would run past the end on shorter output.
    ASSERT_GE(lines.size(), 2u) << out.str();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()), c.lines) << out.str();
  }
}

}  // namespace
}  // namespace qob::pkgops
