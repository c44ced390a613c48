// The administration client against the scripted tolvarn of tests/support:
// every operation with the requests it sends, the server's refusals, the
// client-side checks (which send nothing), the stored credentials, the time
// limit and a server with a private certificate authority.

#include "internal/tolvarnadmin/tolvarnadmin.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/fs.hpp"
#include "internal/oci/base64.hpp"
#include "internal/ociclient/client.hpp"
#include "internal/tolvarnadmin/internal.hpp"
#include "tests/support/fake_tolvarn.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::tolvarnadmin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using tests::support::FakeTolvarn;

// The calls below share this context, so a test that needs a limit gets it from setRequestTimeout
// and not from here.
const base::Context kBg = base::Background();

// Each test has its own directory, environment and server. Members are destroyed in reverse order,
// so the server goes first, then env_, and last the directory that the variables point into.
class TolvarnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A private world: no stored credentials but the environment pair.
    env_.Set("HOME", tmp_.Path("home"));
    env_.Set("QOB_DATA_HOME", tmp_.Path("data"));
    env_.Unset("ZORVIK_DATA_HOME");
    env_.Set("DOCKER_CONFIG", tmp_.Path("docker"));
    LogIn("admin", "admin-pw");
    fake_ = FakeTolvarn::Start();
    // A fatal failure here ends SetUp before fake_ is dereferenced, and gtest then skips the test
    // body but still runs TearDown, which does not touch fake_.
    ASSERT_TRUE(fake_);
    // zed goes in before amy although amy sorts first, so the listing test does not get its order
    // from the order of these calls. zed holds one permission and amy none; the grant and revoke
    // tests build on exactly that.
    fake_->PutUser("zed", "z", R"([{"repo":"org/*","actions":["pull"]}])");
    fake_->PutUser("amy", "a", R"([])");
  }
  // Both settings live outside the fixture and would carry over into the next test. Resetting them
  // here works even when an assertion ended the test early.
  void TearDown() override {
    setRequestTimeout(kRequestTimeout);
    ociclient::SetTLSConfig({});
  }
  // Replaces the credential pair for the calls that follow. A test may call it again halfway, and
  // the next request then goes out under the new account.
  void LogIn(const std::string& user, const std::string& password) {
    env_.Set("ZORVIK_USERNAME", user);
    env_.Set("ZORVIK_PASSWORD", password);
  }
  // The scheme and the trailing slash are there on purpose: the paths in Sent() show no doubled
  // slash, and the missing-credential message names the bare host.
  std::string Registry() const { return "http://" + fake_->host() + "/"; }
  // Renders each request as "METHOD path body" in the order received. An empty body adds no blank,
  // so a listing reads "GET /auth/users" exactly.
  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (const FakeTolvarn::Seen& s : fake_->Requests()) {
      out.push_back(s.method + " " + s.path + (s.body.empty() ? "" : " " + s.body));
    }
    return out;
  }

  tests::support::TempDir tmp_;
  tests::support::ScopedEnv env_;
  std::unique_ptr<FakeTolvarn> fake_;
};

TEST_F(TolvarnTest, UsersAreListedSortedAndReadOneByOne) {
  base::Result<std::optional<std::vector<User>>> users = Users(kBg, Registry());
  ASSERT_TRUE(users) << users.error().message();
  ASSERT_TRUE(*users);
  EXPECT_THAT(**users, ElementsAre(User{"amy", {}}, User{"zed", {{"org/*", {"pull"}}}}));
  base::Result<User> zed = GetUser(kBg, Registry(), "zed");
  ASSERT_TRUE(zed) << zed.error().message();
  // Compares the serialised text, which pins the member order as well: name before permissions,
  // repo before actions.
  EXPECT_EQ(ToJSON(*zed).dump(),
            R"({"name":"zed","permissions":[{"repo":"org/*","actions":["pull"]}]})");
  const std::vector<FakeTolvarn::Seen> seen = fake_->Requests();
  // One request for each of the two calls. The check is fatal because seen[0] is read next.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].authorization, "Basic " + oci::base64::Encode("admin:admin-pw"));
  EXPECT_THAT(Sent(), ElementsAre("GET /auth/users", "GET /auth/users/zed"));
}

// An answer without a users list is told from an empty one.
TEST_F(TolvarnTest, UsersListAbsentOrEmpty) {
  // The second member is the expected list size; nullopt stands for no list at all, which must not
  // turn into a size of 0.
  const std::pair<std::string, std::optional<std::size_t>> cases[] = {
      {R"({"total":0})", std::nullopt},
      {R"({"users":null})", std::nullopt},
      {R"({"users":[]})", 0},
  };
  for (const auto& [answer, want] : cases) {
    SCOPED_TRACE(answer);
    // A scripted answer serves a single request, so it is set anew for each case.
    fake_->Answer(200, answer);
    base::Result<std::optional<std::vector<User>>> users = Users(kBg, Registry());
    ASSERT_TRUE(users) << users.error().message();
    // Fatal, because the size check below dereferences the inner optional and may do so only when
    // both sides agree that a list is there.
    ASSERT_EQ(users->has_value(), want.has_value());
    if (want) {
      EXPECT_EQ((*users)->size(), *want);
    }
  }
}

// Runs the four writing calls in a row and then checks both what was sent and what the server
// holds. bo must be created before its password can change; amy comes from SetUp.
TEST_F(TolvarnTest, AddRemoveAndSetPassword) {
  ASSERT_FALSE(AddUser(kBg, Registry(), "bo", "pw", {}));
  ASSERT_FALSE(AddUser(kBg, Registry(), "cy", "pw2", {{"team/app", {"pull", "push"}}}));
  ASSERT_FALSE(SetPassword(kBg, Registry(), "bo", "new"));
  ASSERT_FALSE(RemoveUser(kBg, Registry(), "amy"));
  // The bodies are compared as exact text, so a blank, another key order or a left-out empty
  // permissions list would fail.
  EXPECT_THAT(
      Sent(),
      ElementsAre(
          R"(POST /auth/users/bo {"password":"pw","permissions":[]})",
          R"(POST /auth/users/cy {"password":"pw2","permissions":[{"repo":"team/app","actions":["pull","push"]}]})",
          R"(PUT /auth/users/bo/password {"password":"new"})", "DELETE /auth/users/amy"));
  // The content type goes with a body: request 0 is the first POST, request 3 the DELETE, which
  // has none.
  EXPECT_EQ(fake_->Requests()[0].content_type, "application/json");
  EXPECT_EQ(fake_->Requests()[3].content_type, "");
  // bo was created with "pw", so "new" shows that the later PUT took effect.
  EXPECT_EQ(fake_->Password("bo"), "new");
  EXPECT_EQ(fake_->Password("amy"), std::nullopt);
}

TEST_F(TolvarnTest, GrantMergesOrAppends) {
  // " pull" is trimmed and then matches the pull that zed already has, so only push is added and
  // the result stays sorted.
  ASSERT_FALSE(Grant(kBg, Registry(), "zed", "org/*", {"push", " pull"}));
  EXPECT_EQ(fake_->Permissions("zed"), R"([{"repo":"org/*","actions":["pull","push"]}])");
  ASSERT_FALSE(Grant(kBg, Registry(), "zed", "*", {"list"}));
  EXPECT_EQ(fake_->Permissions("zed"),
            R"([{"repo":"org/*","actions":["pull","push"]},{"repo":"*","actions":["list"]}])");
  // Each grant reads before it writes, so index 0 is the first grant's GET and index 1 its PUT.
  EXPECT_THAT(Sent()[1], StartsWith("PUT /auth/users/zed/permissions ["));
}

TEST_F(TolvarnTest, RevokeDropsThePatternWithAllItsActions) {
  base::Error none = Revoke(kBg, Registry(), "zed", "other/*");
  EXPECT_EQ(none.message(), "user zed has no permission for other/*");
  // Whether the user has the pattern is known only after reading the permissions, hence one GET
  // and no PUT.
  EXPECT_THAT(Sent(), ElementsAre("GET /auth/users/zed"));  // nothing written
  ASSERT_FALSE(Revoke(kBg, Registry(), "zed", "org/*"));
  EXPECT_EQ(fake_->Permissions("zed"), "[]");
  // Dropping the last permission still writes the whole list, now empty.
  EXPECT_EQ(Sent().back(), "PUT /auth/users/zed/permissions []");
}

TEST_F(TolvarnTest, ServerRefusalsShowStatusAndBody) {
  // The line break at the end of the body is trimmed from the message.
  fake_->Answer(403, "forbidden\n");
  EXPECT_EQ(Users(kBg, Registry()).error().message(), "tolvarn 403 Forbidden: forbidden");
  // The scripted 403 is used up by now, so this 404 is the fake server's own answer.
  EXPECT_EQ(GetUser(kBg, Registry(), "nobody").error().message(),
            "tolvarn 404 Not Found: no such user");
  EXPECT_EQ(AddUser(kBg, Registry(), "zed", "pw", {}).message(),
            "tolvarn 409 Conflict: user exists");
  EXPECT_EQ(Grant(kBg, Registry(), "nobody", "a", {"pull"}).message(),
            "tolvarn 404 Not Found: no such user");
  // A long failure body is cut to its first 4 KiB.
  fake_->Answer(500, std::string(10000, 'x'));
  // Of the 10000 letters sent, 4096 are left in the message.
  EXPECT_EQ(Users(kBg, Registry()).error().message(),
            "tolvarn 500 Internal Server Error: " + std::string(4096, 'x'));
  fake_->Answer(200, "not json");
  // Status 200 alone is not success: a body that does not parse is reported as a JSON error.
  EXPECT_THAT(Users(kBg, Registry()).error().message(), StartsWith("json: "));
  // A user that is not the administrator, and a wrong password.
  LogIn("amy", "a");
  EXPECT_EQ(Users(kBg, Registry()).error().message(), "tolvarn 403 Forbidden: forbidden");
  // A known user without the right gets 403, a wrong password 401; both reach the caller with the
  // server's own text.
  LogIn("admin", "wrong");
  EXPECT_EQ(Users(kBg, Registry()).error().message(), "tolvarn 401 Unauthorized: unauthorized");
}

// A server that echoes the request in its refusal never gets the new
// password into the error text, also when the echo crosses the 4 KiB cut
// or shows the password as a JSON string.
TEST_F(TolvarnTest, RefusalsNeverShowThePasswordSent) {
  // Holds the characters that the JSON text writes as escapes, so its quoted form differs from the
  // plain one and each has to be found separately.
  const std::string secret = "s3cret<&>\"pw";
  const std::string quoted = R"(s3cret\u003c\u0026\u003e\"pw)";
  // In the last case 4090 letters leave room for 6 more characters before the 4096 cut. Redacting
  // first gives "[redac"; cutting first would leave "s3cret", which no longer matches the whole
  // password and would be shown.
  const struct {
    const char* name;
    std::string body;
    std::string want;  // the error after "tolvarn 400 Bad Request: "
  } cases[] = {
      {"as sent", "weak password " + secret + " refused", "weak password [redacted] refused"},
      {"as a JSON string", R"({"password":")" + quoted + R"("})", R"({"password":"[redacted]"})"},
      {"across the cut", std::string(4090, 'x') + secret, std::string(4090, 'x') + "[redac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->Answer(400, c.body);
    EXPECT_EQ(AddUser(kBg, Registry(), "bo", secret, {}).message(),
              "tolvarn 400 Bad Request: " + c.want);
    // Scripted again because AddUser used up the first answer. bo need not exist, as the scripted
    // refusal replaces the server's own.
    fake_->Answer(400, c.body);
    EXPECT_EQ(SetPassword(kBg, Registry(), "bo", secret).message(),
              "tolvarn 400 Bad Request: " + c.want);
  }
}

TEST_F(TolvarnTest, NoStoredCredentialSendsNothing) {
  // With the pair gone nothing else can supply a login, since SetUp points the home, data and
  // docker directories into the test's own.
  env_.Unset("ZORVIK_USERNAME");
  env_.Unset("ZORVIK_PASSWORD");
  EXPECT_EQ(Users(kBg, Registry()).error().message(),
            "no credentials for " + fake_->host() + "; run qob login first");
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST_F(TolvarnTest, ChecksComeBeforeAnyRequest) {
  // The calls run while this list is built, so the request count after the loop covers them all.
  // The name of 129 letters sits just past the limit; the one of 128 further down passes the check
  // and is refused only by the server.
  const std::vector<std::pair<base::Error, std::string>> cases = {
      {AddUser(kBg, Registry(), "bad name", "pw", {}), "invalid registry username \"bad name\""},
      {AddUser(kBg, Registry(), "ok", "", {}), "password must not be empty"},
      {AddUser(kBg, Registry(), "ok", "pw", {{"a", {"fly"}}}), "invalid action \"fly\""},
      {SetPassword(kBg, Registry(), "ok", ""), "password must not be empty"},
      {SetPassword(kBg, Registry(), "", "pw"), "invalid registry username \"\""},
      {RemoveUser(kBg, Registry(), "ü"), "invalid registry username \"ü\""},
      {RemoveUser(kBg, Registry(), ".."), "invalid registry username \"..\""},
      {GetUser(kBg, Registry(), "a@b").error(), "invalid registry username \"a@b\""},
      {GetUser(kBg, Registry(), std::string(129, 'a')).error(),
       "invalid registry username \"" + std::string(129, 'a') + "\""},
      {Grant(kBg, Registry(), "zed", "org*", {"pull"}),
       "wildcard is only allowed as * or organization/*"},
      {Grant(kBg, Registry(), "zed", "org/app", {}), "at least one action is required"},
      {Revoke(kBg, Registry(), "zed", "a//b"), "invalid repository permission \"a//b\""},
  };
  for (const auto& [err, want] : cases) EXPECT_EQ(err.message(), want);
  // Must stay ahead of the next call, which does send a request.
  EXPECT_TRUE(fake_->Requests().empty());
  // 128 letters is a name.
  EXPECT_EQ(GetUser(kBg, Registry(), std::string(128, 'a')).error().message(),
            "tolvarn 404 Not Found: no such user");
}

TEST(PermissionTest, ParsePermission) {
  // Splits into "pull", " push" and "pull"; trimming and dropping the repeat leaves pull and push.
  base::Result<Permission> p = ParsePermission("org/*:pull, push,pull");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, (Permission{"org/*", {"pull", "push"}}));
  base::Result<Permission> all = ParsePermission("*:*,admin,delete,list");
  ASSERT_TRUE(all);
  // "*" comes first because its character code is below those of the letters.
  EXPECT_THAT(all->Actions, ElementsAre("*", "admin", "delete", "list"));
  EXPECT_EQ(ParsePermission("org/app").error().message(),
            "permission \"org/app\" must use REPOSITORY:ACTIONS");
  // Nothing after the colon counts as one empty action, not as an empty list, so the message is
  // not the one about needing at least one action.
  EXPECT_EQ(ParsePermission("org/app:").error().message(), "invalid action \"\"");
  EXPECT_EQ(ParsePermission("org/app:pull,,push").error().message(), "invalid action \"\"");
  // The bad action is quoted with its blanks, so the message shows what was typed and not the
  // trimmed form.
  EXPECT_EQ(ParsePermission("org/app:pull, fly ").error().message(), "invalid action \" fly \"");
}

TEST(PermissionTest, ValidatePermissionPatterns) {
  const std::string wildcard = "wildcard is only allowed as * or organization/*";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"*", ""},
      {"org/*", ""},
      {"org/app", ""},
      {"org/team/app", ""},
      {"org*", wildcard},
      {"org/*/app", wildcard},
      {"org/**", wildcard},
      {"*/*", wildcard},
      {"/org", "invalid repository permission \"/org\""},
      {"org/", "invalid repository permission \"org/\""},
      {"a//b", "invalid repository permission \"a//b\""},
      {"a/../b", "invalid repository permission \"a/../b\""},
      {"a:b", "invalid repository permission \"a:b\""},
      {"a b", "invalid repository permission \"a b\""},
      {"a\\b", "invalid repository permission \"a\\\\b\""},
      {"", "invalid repository permission \"\""},
  };
  for (const auto& [pattern, want] : cases) {
    // pull is a known action, so only the pattern can make the check fail.
    EXPECT_EQ(ValidatePermission(pattern, {"pull"}).message(), want) << pattern;
  }
}

TEST_F(TolvarnTest, EveryRequestHasATimeLimit) {
  EXPECT_EQ(kRequestTimeout, std::chrono::seconds(30));
  // Shortens the limit so that the test does not wait 30 seconds; TearDown puts it back.
  setRequestTimeout(std::chrono::milliseconds(200));
  fake_->Hold();  // the server never answers until released
  base::Error err = Users(kBg, Registry()).error();
  // Comes after Users has returned, so the call cannot have been ended by a late answer.
  fake_->Release();
  // Leaves off the first letter to accept both "timeout" and "Timeout".
  EXPECT_THAT(err.message(), HasSubstr("imeout"));
}

TEST_F(TolvarnTest, APrivateCertificateAuthorityIsTrustedThroughTheRegistrySettings) {
  std::unique_ptr<FakeTolvarn> tls = FakeTolvarn::Start({.tls = true});
  ASSERT_TRUE(tls);
  tls->PutUser("amy", "a", "[]");
  base::Result<std::optional<std::vector<User>>> untrusted = Users(kBg, tls->host());
  ASSERT_FALSE(untrusted);
  // The connection fails before any HTTP is exchanged, so the server sees no request and no
  // credentials.
  EXPECT_THAT(tls->Requests(), IsEmpty());
  // Applies to the next call without further setup, which shows that the settings are read per
  // call.
  ociclient::SetTLSConfig({.CACertFile = tls->ca_file()});
  base::Result<std::optional<std::vector<User>>> users = Users(kBg, tls->host());
  ASSERT_TRUE(users) << users.error().message();
  ASSERT_TRUE(*users);
  EXPECT_THAT(**users, ElementsAre(User{"amy", {}}));
  // The file exists but holds no certificate. That must be an error, not a silent return to the
  // system's roots alone.
  tmp_.Put("not-a-cert.pem", "hello");
  ociclient::SetTLSConfig({.CACertFile = tmp_.Path("not-a-cert.pem")});
  EXPECT_THAT(Users(kBg, tls->host()).error().message(), StartsWith("no certificates found in "));
}

}  // namespace
}  // namespace qob::tolvarnadmin
