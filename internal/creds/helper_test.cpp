/*
 * Runs the credential helper functions against an installed program, docker-credential-fake, and
 * checks both what they return and what the program was given. HelperFile reads back what a run
 * recorded, such as its arguments, standard input and environment, while Fail and Hang change how
 * the program behaves within a test. Error texts are mostly compared whole, so rewording a message
 * in the helper code means changing it here too.
 */
#include "internal/creds/helper.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "core/base/context.hpp"
#include "internal/creds/test_helpers.hpp"

namespace qob::creds {
namespace {

using testing::HelperFixture;

class Helper : public HelperFixture {
 protected:
  void SetUp() override { Install("fake"); }
  base::Context ctx_;
};

TEST_F(Helper, StoreGetEraseRoundTripWithTheSecretOnStandardInputOnly) {
  // A set Error tests as true, so ASSERT_FALSE means success here, while a Result such as got
  // tests as true when it holds a value. The quote in the password forces JSON escaping on the way
  // out and decoding on the way back.
  ASSERT_FALSE(HelperStore(ctx_, "fake", "localhost:5000",
                           {.username = "alice", .password = "pa\"ss word"}));
  // The file shows the latest run's arguments only; a secret passed on the command line would turn
  // up here.
  EXPECT_EQ(HelperFile("fake", "args"), "store\n");
  EXPECT_EQ(HelperFile("fake", "stdin"),
            R"({"ServerURL":"localhost:5000","Username":"alice","Secret":"pa\"ss word"})");

  base::Result<oci::Credential> got = HelperGet(ctx_, "fake", "localhost:5000");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->username, "alice");
  EXPECT_EQ(got->password, "pa\"ss word");
  EXPECT_EQ(HelperFile("fake", "args"), "get\n");
  EXPECT_EQ(HelperFile("fake", "stdin"), "localhost:5000");  // the bare URL, no line end

  ASSERT_FALSE(HelperErase(ctx_, "fake", "localhost:5000"));
  EXPECT_EQ(HelperFile("fake", "args"), "erase\n");
  // After the erase a get still succeeds, so callers recognise a missing entry by Empty() and not
  // by an error.
  got = HelperGet(ctx_, "fake", "localhost:5000");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->Empty());
}

TEST_F(Helper, NothingStoredIsTheEmptyCredentialAndAnEraseWithoutError) {
  base::Result<oci::Credential> got = HelperGet(ctx_, "fake", "unknown.example");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->Empty());
  EXPECT_FALSE(HelperErase(ctx_, "fake", "unknown.example"));
}

TEST_F(Helper, IdentityTokensTravelUnderTheTokenUserName) {
  ASSERT_FALSE(HelperStore(ctx_, "fake", "ghcr.io", {.refresh_token = "refresh-1"}));
  EXPECT_EQ(HelperFile("fake", "stdin"),
            R"({"ServerURL":"ghcr.io","Username":"\u003ctoken\u003e","Secret":"refresh-1"})");
  base::Result<oci::Credential> got = HelperGet(ctx_, "fake", "ghcr.io");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->refresh_token, "refresh-1");
  EXPECT_TRUE(got->username.empty());
  EXPECT_TRUE(got->password.empty());

  // Refused before the helper is started, hence no exit status in the message.
  base::Error err = HelperStore(ctx_, "fake", "ghcr.io", {.access_token = "a"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "docker-credential-fake store: a credential helper cannot keep an "
            "access token");
}

TEST_F(Helper, FailuresNameTheProgramTheActionAndItsMessage) {
  // Run trims the helper's text, so this line end is absent from the expected message.
  Fail("fake", 3, "the keyring is locked\n");
  base::Result<oci::Credential> got = HelperGet(ctx_, "fake", "localhost:5000");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "docker-credential-fake get: exit status 3: the keyring is locked");
  base::Error err = HelperStore(ctx_, "fake", "localhost:5000", {.username = "u", .password = "p"});
  EXPECT_EQ(err.message(), "docker-credential-fake store: exit status 3: the keyring is locked");
  err = HelperErase(ctx_, "fake", "localhost:5000");
  EXPECT_EQ(err.message(), "docker-credential-fake erase: exit status 3: the keyring is locked");

  // No message, or an answer object that may hold a secret: the status alone.
  for (const std::string& output :
       {std::string(), std::string(R"({"ServerURL": "x", "Username": "u", "Secret": "s3"})")}) {
    // Run looks only at the first character after trimming: a text that begins with "{" is dropped
    // whole, valid JSON or not.
    Fail("fake", 1, output);
    got = HelperGet(ctx_, "fake", "localhost:5000");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "docker-credential-fake get: exit status 1") << output;
  }
}

TEST_F(Helper, AnAnswerThatIsNoCredentialIsRefusedWithoutQuotingIt) {
  for (const std::string& answer : {std::string("secret-bytes"), std::string("[\"secret-bytes\"]"),
                                    std::string(R"({"Username": 5, "Secret": "secret-bytes"})")}) {
    // Exit status 0 makes Run hand the text on as an answer, so HelperGet has to refuse it: the
    // first is not JSON, the second is an array, the third has a number as its user name.
    Fail("fake", 0, answer);
    base::Result<oci::Credential> got = HelperGet(ctx_, "fake", "localhost:5000");
    ASSERT_FALSE(got) << answer;
    EXPECT_EQ(got.error().message(),
              "docker-credential-fake get: the answer is not a credential object");
  }
}

TEST_F(Helper, AMissingProgramIsALookupFailure) {
  base::Result<oci::Credential> got = HelperGet(ctx_, "absent", "localhost:5000");
  ASSERT_FALSE(got);
  // The lookup error is passed on unchanged, without the program and action prefix that failed
  // runs get.
  EXPECT_TRUE(base::Is(got.error(), base::exec::ErrNotFound));
  EXPECT_EQ(got.error().message(),
            "exec: \"docker-credential-absent\": executable file not found in $PATH");
}

TEST_F(Helper, NamesThatCouldLeaveTheSearchPathAreRefused) {
  // "-x\n" fails for its line end alone, as a leading "-" is allowed.
  for (const std::string& name : {std::string(), std::string("../fake"), std::string("a/b"),
                                  std::string("a b"), std::string("-x\n")}) {
    base::Result<oci::Credential> got = HelperGet(ctx_, name, "localhost:5000");
    ASSERT_FALSE(got) << name;
    EXPECT_TRUE(got.error().message().starts_with("invalid credential helper name \""))
        << got.error().message();
  }
  EXPECT_FALSE(ValidateHelperName("desktop.exe"));
  EXPECT_FALSE(ValidateHelperName("ecr-login"));
  EXPECT_FALSE(ValidateHelperName("acr_env2"));
  EXPECT_EQ(HelperFile("fake", "calls"), "");  // nothing ran
}

TEST_F(Helper, SeesOnlyTheAllowListedEnvironment) {
  // The values that must not get through share the text "leak-", so one search covers them all.
  env_.Set("ZORVIK_PASSWORD", "leak-1");
  env_.Set("QOB_DATA_HOME", "/leak-2");
  env_.Set("GITHUB_TOKEN", "leak-3");
  env_.Set("HOMEX", "leak-4");  // names are whole, not prefixes
  // Blanks separate the names in the allow list, so a name holding one is refused before the
  // search; otherwise neighbours there, such as "HOME USER", would match as one name.
  env_.Set("USER HOME", "leak-5");
  env_.Set("LC_ALL", "C.UTF-8");
  env_.Set("XDG_RUNTIME_DIR", "/run/user/1");
  ASSERT_TRUE(HelperGet(ctx_, "fake", "localhost:5000"));
  const std::string env = HelperFile("fake", "env");
  EXPECT_EQ(env.find("leak-"), std::string::npos) << env;
  // HOME passes as a whole name, the others by the prefixes LC_, XDG_ and DOCKER_.
  for (const std::string& kept : {"HOME=" + tmp_.Path("home"), std::string("LC_ALL=C.UTF-8"),
                                  std::string("XDG_RUNTIME_DIR=/run/user/1"),
                                  "DOCKER_CREDENTIAL_FAKE_DIR=" + tmp_.Path("fake")}) {
    EXPECT_NE(env.find(kept + "\n"), std::string::npos) << kept << " in\n" << env;
  }
}

TEST_F(Helper, AHangingHelperIsKilledWhenTheContextEnds) {
  Hang("fake");
  auto [ctx, cancel] = base::WithTimeout(ctx_, std::chrono::milliseconds(200));
  // Returns only once the run is over, so the deadline ends the helper and the later cancel()
  // plays no part in it.
  base::Result<oci::Credential> got = HelperGet(ctx, "fake", "localhost:5000");
  cancel();
  ASSERT_FALSE(got);
  // "signal: killed", or the context's error when it ended before the start;
  // the helper's sleep of 30 s would have ended in its own failure.
  const std::string& message = got.error().message();
  EXPECT_TRUE(message == "docker-credential-fake get: signal: killed" ||
              message == "docker-credential-fake get: context deadline exceeded")
      << message;
}

}  // namespace
}  // namespace qob::creds
