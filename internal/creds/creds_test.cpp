#include "internal/creds/creds.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>

#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/unicode.hpp"
#include "core/paths/resolver.hpp"
#include "internal/creds/helper.hpp"
#include "internal/creds/store.hpp"
#include "internal/creds/test_helpers.hpp"
#include "internal/oci/errors.hpp"
#include "internal/oci/reference.hpp"
#include "tests/support/files.hpp"
#include "tests/support/registry.hpp"

namespace qob::creds {
namespace {

using testing::HelperFixture;
using tests::support::Registry;

using tests::support::ModeOf;

// A loopback port that accepts connections (the kernel completes them)
// but never answers.
class SilentPort {
 public:
  // The socket listens but accept is not called: the kernel finishes the handshake and queues the
  // connection, so a client connects at once and then waits for an answer that does not come. That
  // exercises the ping timeout rather than a refused connection.
  SilentPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Zeroed, so the port is 0 and the kernel picks a free one. Parallel test runs cannot collide
    // on a fixed number.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_.get(), 16), 0);
    socklen_t len = sizeof addr;
    // Reads back the port that bind chose; it arrives in network byte order and is converted
    // below.
    EXPECT_EQ(::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    host_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
  const std::string& host() const { return host_; }

 private:
  // Keeps the port open for the lifetime of the object. Closing it earlier would turn the silence
  // into a refused connection.
  base::fs::UniqueFd fd_;
  std::string host_;
};

class Creds : public HelperFixture {
 protected:
  // Sets the path without creating the directory, so tests can observe whether and with which mode
  // the code creates it.
  Creds() { options_.data_home = tmp_.Path("data"); }

  std::string CredentialsFile() const { return tmp_.Read("data/credentials.json"); }
  void WriteCredentials(const std::string& content) const {
    tmp_.Put("data/credentials.json", content, 0600);
  }
  // The docker directory is where the fixture's DOCKER_CONFIG points, as the path test below
  // confirms.
  void WriteDockerConfig(const std::string& content) const {
    tmp_.Put("docker/config.json", content);
  }

  base::Context ctx_;
  Options options_;
};

// The other tests shorten these limits to milliseconds, so the real values are pinned here, both
// as constants and as the defaults of Options.
TEST(CredsConstants, DefaultTimeLimits) {
  EXPECT_EQ(pingTimeout, std::chrono::seconds(20));
  EXPECT_EQ(dockerHelperTimeout, std::chrono::seconds(10));
  const Options options;
  EXPECT_EQ(options.ping_timeout, pingTimeout);
  EXPECT_EQ(options.docker_helper_timeout, dockerHelperTimeout);
  EXPECT_TRUE(options.data_home.empty());
}

// ---- credentials path and Docker's configuration path

TEST_F(Creds, CredentialsPathCreatesAMissingDataHomePrivateAndKeepsAnExistingOne) {
  // No options are passed, so the path comes from store::Home(), which follows this variable.
  env_.Set("QOB_DATA_HOME", tmp_.Path("qob-data"));
  base::Result<std::string> path = CredentialsPath();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, tmp_.Path("qob-data/credentials.json"));
  EXPECT_EQ(ModeOf(tmp_.Path("qob-data")), 0700u);

  ASSERT_EQ(::mkdir(tmp_.Path("open").c_str(), 0755), 0);
  // mkdir applies the process's umask, so under 027 the directory would start as 0750. chmod sets
  // exactly 0755, which makes the later comparison meaningful.
  ASSERT_EQ(::chmod(tmp_.Path("open").c_str(), 0755), 0);
  path = CredentialsPath({.data_home = tmp_.Path("open")});
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, tmp_.Path("open/credentials.json"));
  EXPECT_EQ(ModeOf(tmp_.Path("open")), 0755u);
}

TEST_F(Creds, DockerConfigPathFollowsDockerConfigThenHome) {
  base::Result<std::string> path = DockerConfigPath();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, tmp_.Path("docker/config.json"));

  env_.Set("DOCKER_CONFIG", "");  // empty is unset
  path = DockerConfigPath();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, tmp_.Path("home/.docker/config.json"));

  // DOCKER_CONFIG is still empty from the step before, so HOME is the last source left. With
  // DOCKER_CONFIG set, a missing HOME would not matter.
  env_.Unset("HOME");
  path = DockerConfigPath();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), core::paths::ErrNoHomeDirectory);
}

// ---- Stored

TEST_F(Creds, TheEnvironmentPairAnswersForEveryHost) {
  // One of the two hosts has a stored entry for alice, so the answer "ci" proves that the
  // environment goes first and not merely that it fills a gap.
  WriteCredentials(R"({"auths": {"localhost:5000": {"auth": "YWxpY2U6czNjcmV0"}}})");
  env_.Set("ZORVIK_USERNAME", "ci");
  env_.Set("ZORVIK_PASSWORD", "token");
  for (std::string host : {"localhost:5000", "ghcr.io"}) {
    base::Result<Credential> cred = Stored(ctx_, host, options_);
    ASSERT_TRUE(cred) << cred.error().message();
    EXPECT_EQ(cred->username, "ci");
    EXPECT_EQ(cred->password, "token");
  }
}

TEST_F(Creds, HalfTheEnvironmentPairFailsEvenWithAStoredCredential) {
  WriteCredentials(R"({"auths": {"localhost:5000": {"auth": "YWxpY2U6czNjcmV0"}}})");
  const std::string message =
      "ZORVIK_USERNAME and ZORVIK_PASSWORD must both be set to authenticate via environment "
      "variables (only one is set) -- unset both to use the stored credential instead";
  for (std::string set : {"ZORVIK_USERNAME", "ZORVIK_PASSWORD"}) {
    // Lives for one turn of the loop. Its change must be undone before the next turn, or the
    // second variable would complete the pair and the lookup would succeed.
    testing::ScopedEnv env;
    env.Set(set, "x");
    for (std::string host : {"localhost:5000", "ghcr.io"}) {
      base::Result<Credential> cred = Stored(ctx_, host, options_);
      ASSERT_FALSE(cred) << set;
      EXPECT_EQ(cred.error().message(), message);
    }
  }
  // An empty value counts as unset.
  env_.Set("ZORVIK_USERNAME", "");
  env_.Set("ZORVIK_PASSWORD", "");
  base::Result<Credential> cred = Stored(ctx_, "localhost:5000", options_);
  ASSERT_TRUE(cred) << cred.error().message();
  EXPECT_EQ(cred->username, "alice");
}

TEST_F(Creds, StoredFindsTheNormalisedEntryForAnySpellingOfTheHost) {
  // alice:s3cret under the normalised key; bob:hunter2 under a key with a
  // scheme and path, as other tools write them.
  WriteCredentials(R"({"auths": {"localhost:5000": {"auth": "YWxpY2U6czNjcmV0"},)"
                   R"( "https://reg.example/v1/": {"auth": "Ym9iOmh1bnRlcjI="},)"
                   R"( "Mixed.Example": {"auth": "Ym9iOmh1bnRlcjI="}}})");
  struct Case {
    std::string host;
    std::string user;
  };
  // Three routes lead to a hit: the normalised key, the host inside a key with scheme and path,
  // and the exact spelling after the normalised one has missed. The last case finds nothing and
  // yields an empty user name without an error.
  const Case cases[] = {
      {"localhost:5000", "alice"},
      {"LocalHost:5000", "alice"},
      {"reg.example", "bob"},
      // Not found under its normalised form, then found as given.
      {"Mixed.Example", "bob"},
      {"unknown.example", ""},
  };
  for (const Case& c : cases) {
    base::Result<Credential> cred = Stored(ctx_, c.host, options_);
    ASSERT_TRUE(cred) << c.host << ": " << cred.error().message();
    EXPECT_EQ(cred->username, c.user) << c.host;
  }
}

// The helper holds a credential for both hosts and the file an entry for one. The user name tells
// which source answered: "alice" from the entry, "helper" from the program.
TEST_F(Creds, StoredAsksTheFilesHelpersAfterItsEntries) {
  Install("fake");
  WriteCredentials(
      R"({"auths": {"a.example": {"auth": "YWxpY2U6czNjcmV0"}}, "credsStore": "fake"})");
  // Fills the helper directly, so the credentials file keeps the content written above.
  ASSERT_FALSE(HelperStore(ctx_, "fake", "a.example", {.username = "helper", .password = "p"}));
  ASSERT_FALSE(HelperStore(ctx_, "fake", "b.example", {.username = "helper", .password = "p"}));
  base::Result<Credential> a = Stored(ctx_, "a.example", options_);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->username, "alice");
  base::Result<Credential> b = Stored(ctx_, "b.example", options_);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->username, "helper");

  // A failing helper fails the lookup instead of falling back to anonymous.
  Fail("fake", 1, "keyring locked");
  b = Stored(ctx_, "b.example", options_);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "docker-credential-fake get: exit status 1: keyring locked");
}

TEST_F(Creds, StoredFallsBackToDockersConfigurationForTheHostAsGiven) {
  // The key keeps its capitals on purpose: Docker's file is asked for the host as given, whereas
  // the program's own file is first asked for the normalised form.
  WriteDockerConfig(R"({"auths": {"Docker.Example": {"auth": "Ym9iOmh1bnRlcjI="}}})");
  base::Result<Credential> cred = Stored(ctx_, "Docker.Example", options_);
  ASSERT_TRUE(cred) << cred.error().message();
  EXPECT_EQ(cred->username, "bob");
  EXPECT_EQ(cred->password, "hunter2");

  // This program's own file wins.
  WriteCredentials(R"({"auths": {"docker.example": {"auth": "YWxpY2U6czNjcmV0"}}})");
  // Docker's file still holds bob for this host, so alice shows the order of the two files. The
  // entry is keyed in lower case and is found through normalising.
  cred = Stored(ctx_, "Docker.Example", options_);
  ASSERT_TRUE(cred) << cred.error().message();
  EXPECT_EQ(cred->username, "alice");
}

// Neither file exists in either half, and a missing file loads as an empty configuration.
// Anonymous access is thus a success with an empty credential, which callers must tell apart from
// a failure.
TEST_F(Creds, NothingAnywhereIsAnonymous) {
  base::Result<Credential> cred = Stored(ctx_, "unknown.example", options_);
  ASSERT_TRUE(cred) << cred.error().message();
  EXPECT_TRUE(cred->Empty());
  env_.Set("DOCKER_CONFIG", "");  // no ~/.docker either
  cred = Stored(ctx_, "unknown.example", options_);
  ASSERT_TRUE(cred) << cred.error().message();
  EXPECT_TRUE(cred->Empty());
}

TEST_F(Creds, UnreadableConfigurationsFailTheLookup) {
  // Docker's file is reached only because the program's own file is absent and therefore has no
  // answer.
  WriteDockerConfig("{not json");
  base::Result<Credential> cred = Stored(ctx_, "unknown.example", options_);
  ASSERT_FALSE(cred);
  EXPECT_TRUE(base::Is(cred.error(), ErrInvalidConfigFormat));
  EXPECT_TRUE(cred.error().message().starts_with("failed to decode config file " +
                                                 tmp_.Path("docker/config.json")));

  WriteCredentials("[]");
  // Both files are now broken and the error names the program's own, because that one is read
  // first and its failure ends the lookup.
  cred = Stored(ctx_, "unknown.example", options_);
  ASSERT_FALSE(cred);
  EXPECT_TRUE(cred.error().message().starts_with("failed to decode config file " +
                                                 tmp_.Path("data/credentials.json")));
}

TEST_F(Creds, ADockerHelperThatDoesNotAnswerInTimeIsNamed) {
  Install("desktop");
  Hang("desktop");
  WriteDockerConfig(R"({"credsStore": "desktop"})");
  // Short enough to keep the test quick; the limit is printed in the message, hence the 300ms
  // there.
  options_.docker_helper_timeout = std::chrono::milliseconds(300);
  base::Result<Credential> cred = Stored(ctx_, "ghcr.io", options_);
  ASSERT_FALSE(cred);
  EXPECT_EQ(cred.error().message(),
            "the Docker credential helper did not answer for ghcr.io within 300ms (is Docker "
            "Desktop running?)");

  // The caller's own end is reported as the helper's failure ("signal:
  // killed", or the context's error when it ended before the start).
  auto [ctx, cancel] = base::WithTimeout(ctx_, std::chrono::milliseconds(300));
  // The roles are swapped: the caller's 300ms now run out long before the helper's 10s. Blaming
  // Docker Desktop would be wrong here, so the helper's own error has to come through unchanged.
  options_.docker_helper_timeout = std::chrono::seconds(10);
  cred = Stored(ctx, "ghcr.io", options_);
  cancel();
  ASSERT_FALSE(cred);
  EXPECT_TRUE(cred.error().message().starts_with("docker-credential-desktop get: "))
      << cred.error().message();
}

// ---- Login and Logout against a real registry

// A registry that knows alice:s3cret and bob:hunter2.
class Login : public Creds {
 protected:
  // Runs once for the suite, since starting a registry for every test would be slow. An ASSERT
  // that fails here leaves registry_ null. The tests share the accounts, but each has its own data
  // home and so its own credentials file.
  static void SetUpTestSuite() {
    std::string entries;
    for (const auto& [user, password] :
         {std::pair<std::string, std::string>{"alice", "s3cret"}, {"bob", "hunter2"}}) {
      std::string entry;
      // B selects bcrypt, b takes the password from the command line and n prints the entry
      // instead of writing a file. The output ends in blank lines, which are trimmed so that the
      // joined file has one account per line.
      base::exec::Command htpasswd{.path = "/usr/bin/htpasswd", .args = {"-Bbn", user, password}};
      htpasswd.stdout_to = base::exec::Output::Capture(&entry);
      ASSERT_FALSE(base::exec::Run(base::Background(), htpasswd));
      entries += std::string(base::TrimSpace(entry)) + "\n";
    }
    htpasswd_dir_ = new tests::support::TempDir;
    base::Result<Registry> registry =
        Registry::Start({.htpasswd_file = htpasswd_dir_->Put("htpasswd", entries)});
    ASSERT_TRUE(registry) << registry.error().message();
    registry_ = new Registry(std::move(*registry));
  }
  static void TearDownTestSuite() {
    // The registry goes before the directory that holds its password file. Both pointers may be
    // null after a failed setup, and deleting null does nothing.
    delete registry_;
    delete htpasswd_dir_;
  }
  const std::string& host() const { return registry_->host(); }

  static tests::support::TempDir* htpasswd_dir_;
  static Registry* registry_;
};
tests::support::TempDir* Login::htpasswd_dir_ = nullptr;
Registry* Login::registry_ = nullptr;

TEST_F(Login, SuccessStoresAPlaintextEntryThatStoredFinds) {
  // The namespace is needed: inside these tests the plain name Login means the fixture class, not
  // the function.
  ASSERT_FALSE(creds::Login(ctx_, host(), "alice", "s3cret", true, options_));
  EXPECT_EQ(CredentialsFile(), "{\n\t\"auths\": {\n\t\t\"" + host() +
                                   "\": {\n\t\t\t\"auth\": \"YWxpY2U6czNjcmV0\"\n\t\t}\n\t}\n}");
  EXPECT_EQ(ModeOf(tmp_.Path("data/credentials.json")), 0600u);
  EXPECT_EQ(ModeOf(tmp_.Path("data")), 0700u);
  // Closes the loop through the public lookup, with the same options and so the same file.
  base::Result<Credential> cred = Stored(ctx_, host(), options_);
  ASSERT_TRUE(cred) << cred.error().message();
  EXPECT_EQ(cred->username, "alice");
  EXPECT_EQ(cred->password, "s3cret");

  // A second login replaces the entry.
  ASSERT_FALSE(creds::Login(ctx_, host(), "bob", "hunter2", true, options_));
  EXPECT_EQ(CredentialsFile(), "{\n\t\"auths\": {\n\t\t\"" + host() +
                                   "\": {\n\t\t\t\"auth\": \"Ym9iOmh1bnRlcjI=\"\n\t\t}\n\t}\n}");
}

TEST_F(Login, AWrongPasswordFailsAndStoresNothing) {
  base::Error err = creds::Login(ctx_, host(), "alice", "wrong", true, options_);
  ASSERT_TRUE(err);
  // Said once: the failure and the registry's answer, without the advice
  // to run the login that just ran.
  EXPECT_TRUE(err.message().starts_with("authentication failed: GET \"http://" + host() +
                                        "/v2/\": response status code 401"))
      << err.message();
  EXPECT_EQ(err.message().find("refused"), std::string::npos) << err.message();
  EXPECT_EQ(err.message().find("qob login"), std::string::npos) << err.message();
  // The shortened message still wraps the original error, so code that branches on an unauthorized
  // answer keeps working.
  EXPECT_TRUE(oci::IsUnauthorized(err));
  // The file must not exist at all, not even with empty auths, because the store is opened only
  // after a successful ping.
  EXPECT_FALSE(base::fs::ReadFile(tmp_.Path("data/credentials.json")));
}

TEST_F(Login, TheLoginCheckTrustsTheExtraCAFile) {
  // A file without certificates fails every client that trusts it, before
  // any request: the login check builds its client with it.
  const std::string ca = tmp_.Put("ca.pem", "no certificate here\n");
  creds::SetExtraCAFile(ca);
  base::Error err = creds::Login(ctx_, host(), "alice", "s3cret", true, options_);
  // The path is global to the process and would fail every later login. It is reset before the
  // checks, so a failing one cannot leave it behind.
  creds::SetExtraCAFile("");
  EXPECT_EQ(err.message(), "no certificates found in " + ca);
  EXPECT_FALSE(base::fs::ReadFile(tmp_.Path("data/credentials.json")));
  // The same login succeeds once the path is cleared, which ties the failure to the CA file alone.
  EXPECT_FALSE(creds::Login(ctx_, host(), "alice", "s3cret", true, options_));
}

TEST_F(Login, TheRegistryIsStoredUnderItsNormalisedAddress) {
  // The port is chosen at run time, so it is cut from the address and put behind another spelling
  // of the host.
  const std::string port = host().substr(host().find(':') + 1);
  // Blanks, scheme, capitals and the closing slash all have to disappear, leaving localhost and
  // the port.
  ASSERT_FALSE(
      creds::Login(ctx_, "  http://LocalHost:" + port + "/ ", "alice", "s3cret", true, options_));
  base::Result<ConfigFile> file = ConfigFile::Load(tmp_.Path("data/credentials.json"));
  ASSERT_TRUE(file);
  base::Result<Credential> cred = file->GetCredential("localhost:" + port);
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->username, "alice");
}

TEST_F(Login, WithoutPlaintextAndWithoutAHelperNothingIsStored) {
  // An empty helper name means that none was detected. The ping succeeds, so it is the store that
  // refuses, and its error carries the prefix for a failed store.
  base::Error err =
      creds::Login(ctx_, host(), "alice", "s3cret", false,
                   {.data_home = tmp_.Path("data"), .default_helper = [] { return ""; }});
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrPlaintextPutDisabled));
  EXPECT_EQ(err.message(), "store credentials: putting plaintext credentials is disabled");
}

TEST_F(Login, WithoutPlaintextTheDetectedHelperKeepsItAndIsRecorded) {
  Install("fake");
  options_.default_helper = [] { return std::string("fake"); };
  ASSERT_FALSE(creds::Login(ctx_, host(), "alice", "s3cret", false, options_));
  // The helper's name is recorded and auths stays empty. Without that record a later lookup could
  // not know where the password went, since Stored does not detect a helper itself.
  EXPECT_EQ(CredentialsFile(), "{\n\t\"auths\": {},\n\t\"credsStore\": \"fake\"\n}");
  // The subcommand is the one argument the helper receives; the password does not appear on its
  // command line, where other processes could read it.
  EXPECT_EQ(HelperFile("fake", "args"), "store\n");
  EXPECT_EQ(CredentialsFile().find("s3cret"), std::string::npos);

  // Goes through the credsStore just recorded, so this is a full round trip through the helper.
  base::Result<Credential> cred = Stored(ctx_, host(), options_);
  ASSERT_TRUE(cred) << cred.error().message();
  EXPECT_EQ(cred->password, "s3cret");

  // Logout erases it from the helper.
  ASSERT_FALSE(Logout(ctx_, host(), options_));
  cred = Stored(ctx_, host(), options_);
  ASSERT_TRUE(cred) << cred.error().message();
  EXPECT_TRUE(cred->Empty());
}

TEST_F(Login, AnInvalidCredentialsFileIsReportedAfterThePing) {
  WriteCredentials("{\"auths\": 1}");
  // User and password are right, so the ping passes and the error can only stem from opening the
  // file. It is returned as it is, without the prefix used for a failed store.
  base::Error err = creds::Login(ctx_, host(), "alice", "s3cret", true, options_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrInvalidConfigFormat));
  EXPECT_TRUE(err.message().starts_with("failed to decode config file " +
                                        tmp_.Path("data/credentials.json") +
                                        ": invalid config format: "))
      << err.message();
}

TEST_F(Login, LogoutRemovesOnlyThatRegistry) {
  ASSERT_FALSE(creds::Login(ctx_, host(), "alice", "s3cret", true, options_));
  // Loaded after the login on purpose. A ConfigFile saves its whole snapshot, so one loaded before
  // would write the file back without the new entry.
  base::Result<ConfigFile> file = ConfigFile::Load(tmp_.Path("data/credentials.json"));
  ASSERT_TRUE(file);
  ASSERT_FALSE(file->PutCredential("other.example", {.username = "u", .password = "p"}));

  // A scheme and a closing slash are accepted here as well, since Logout normalises the address
  // just as Login does.
  ASSERT_FALSE(Logout(ctx_, "http://" + host() + "/", options_));
  EXPECT_EQ(CredentialsFile(),
            "{\n\t\"auths\": {\n\t\t\"other.example\": {\n\t\t\t\"auth\": \"dTpw\"\n\t\t}\n\t}\n}");
  // Nothing stored any more: still no error.
  EXPECT_FALSE(Logout(ctx_, host(), options_));
  EXPECT_FALSE(Logout(ctx_, "never.example", options_));
}

// Separate from Login so that these tests run without the shared registry and its htpasswd
// program.
class LoginChecks : public Creds {};

TEST_F(LoginChecks, MissingPartsFailBeforeAnyNetworkTraffic) {
  SilentPort port;  // a ping would hang here
  const std::string message = "registry, username, and password are required";
  struct Case {
    std::string registry, username, password;
  };
  // The last registry consists of blanks, which normalise to an empty host and so count as
  // missing.
  const Case cases[] = {
      {port.host(), "alice", ""}, {port.host(), "", "s3cret"}, {"  ", "alice", "s3cret"}};
  for (const Case& c : cases) {
    base::Error err = creds::Login(ctx_, c.registry, c.username, c.password, true, options_);
    EXPECT_EQ(err.message(), message) << c.registry << "/" << c.username << "/" << c.password;
  }
}

TEST_F(LoginChecks, ARegistryThatDoesNotAnswerInTimeIsNamedWithTheTimeLimit) {
  SilentPort port;
  options_.ping_timeout = std::chrono::milliseconds(300);
  // The credential is complete and the port accepts the connection, so the wait for an answer is
  // what uses up the 300ms.
  base::Error err = creds::Login(ctx_, port.host(), "alice", "s3cret", true, options_);
  EXPECT_EQ(err.message(), "registry " + port.host() + " not reachable within 300ms");

  // The caller's own cancellation is an authentication failure.
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // Cancelled before the call, so the ping ends with the caller's error and not with a deadline.
  // The message must not claim that the registry was unreachable.
  cancel();
  err = creds::Login(ctx, port.host(), "alice", "s3cret", true, options_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("authentication failed: ")) << err.message();
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.message();
  EXPECT_FALSE(base::fs::ReadFile(tmp_.Path("data/credentials.json")));
}

// A colon would make the stored text ambiguous: "a:b" with password "p" becomes a:b:p, which reads
// back as user "a" with password "b:p". The open registry lets the ping pass, so the refusal is
// seen to come from the store.
TEST_F(LoginChecks, AUserNameWithAColonIsRefusedByTheStore) {
  base::Result<Registry> open = Registry::Start();  // no authentication: any login pings
  ASSERT_TRUE(open) << open.error().message();
  base::Error err = creds::Login(ctx_, open->host(), "a:b", "p", true, options_);
  EXPECT_TRUE(base::Is(err, ErrBadCredentialFormat));
  EXPECT_EQ(err.message(),
            "store credentials: bad credential format: colons(:) are not allowed in username");
}

TEST_F(LoginChecks, ANameTheRegistryClientRefusesFailsWithItsError) {
  // The name is not empty and passes the first check, then fails when the registry object is made,
  // before any client exists. The error has no prefix.
  base::Error err = creds::Login(ctx_, "bad host!", "alice", "s3cret", true, options_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, oci::ErrInvalidReference)) << err.message();
}

TEST_F(Creds, StoredFuncIsARegistryCredentialFunction) {
  WriteCredentials(R"({"auths": {"localhost:5000": {"auth": "YWxpY2U6czNjcmV0"}}})");
  // Called like the registry client would call it, with a context and a host; the options travel
  // inside the function.
  oci::CredentialFunc fn = StoredFunc(options_);
  base::Result<Credential> cred = fn(ctx_, "localhost:5000");
  ASSERT_TRUE(cred) << cred.error().message();
  EXPECT_EQ(cred->username, "alice");
}

}  // namespace
}  // namespace qob::creds
