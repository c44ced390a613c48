// qob setup against a real registry: a signed package that declares a
// service, planned, refused without trust, granted and applied.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "tests/e2e/qob_runner.hpp"
#include "tests/support/bundle.hpp"
#include "tests/support/registry.hpp"

namespace qob::tests::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class SetupTest : public ::testing::Test {
 protected:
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
    m.Entrypoints["svc"] = "bin/svc";
    m.Operations = {{.Op = "service", .Service = manifest::ServiceSpec{.Entrypoint = "svc"}}};
    const std::string dir = qob.WorkDir() + "/bundle";
    support::WriteBundle(dir, m, {{"bin/svc", "#!/bin/sh\n", 0755}});
    RunResult push = qob({"push", ref, dir});
    EXPECT_EQ(push.code, 0) << push.err;
    InstallInProcess(qob, ref);
    return ref;
  }

  // Where the service definition is written ($HOME/.config).
  std::string ServiceFile() const { return qob.tmp.Path(".config/brimo/services/svc.yaml"); }
  bool Applied() const { return base::fs::ReadFile(ServiceFile()).has_value(); }

  Qob qob;
  std::optional<support::Registry> registry;
};

TEST_F(SetupTest, NothingDeclared) {
  RunResult plan = qob({"setup", "plan"});
  ASSERT_EQ(plan.code, 0) << plan.err;
  EXPECT_EQ(plan.out, "no install operations declared by installed packages\n");
  RunResult json = qob({"setup", "plan", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.out, "null\n");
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
  EXPECT_THAT(plan.out, Not(HasSubstr("pending")));

  RunResult json = qob({"setup", "plan", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  base::json::Value list = base::json::Value::parse(json.out);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["action"], "blocked");
  EXPECT_EQ(list[0]["grant"]["namespace"], "acme/svc");
  EXPECT_EQ(list[0]["grant"]["capability"], "service");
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
  RunResult cleanup = qob({"setup", "apply", "--yes"});
  ASSERT_EQ(cleanup.code, 0) << cleanup.err;
  EXPECT_THAT(cleanup.out, HasSubstr("removed service \"svc\" for acme/svc:\n"));
  EXPECT_FALSE(Applied());
}

// A directory of the user's where the service definition would go is a
// conflict that even a forced apply leaves as it is.
TEST_F(SetupTest, AUsersDirectoryIsNeverReplaced) {
  PublishService();
  const std::string mine = qob.tmp.Put(".config/brimo/services/svc.yaml/mine", "user data");
  RunResult apply = qob({"setup", "apply", "--trust", "--yes", "--force"});
  EXPECT_EQ(apply.code, 1) << apply.err;
  EXPECT_THAT(apply.out, HasSubstr("failed acme/svc service \"svc\": " + ServiceFile() +
                                   " is a directory, not a file qob setup wrote; not replacing "
                                   "it (rolled back)\n"));
  EXPECT_EQ(base::fs::ReadFile(mine).value_or(""), "user data");

  RunResult plan = qob({"setup", "plan"});
  ASSERT_EQ(plan.code, 0) << plan.err;
  EXPECT_THAT(plan.out, HasSubstr("conflict  " + ServiceFile() +
                                  " is a directory, not a file qob setup wrote (qob setup never "
                                  "replaces one)"));
}

}  // namespace
}  // namespace qob::tests::e2e
