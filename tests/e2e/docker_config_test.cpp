// qob docker-config run as a user runs it: Docker's config.json listed,
// the credential helpers found, and credentials imported into a registry
// with basic authentication (docker-registry on loopback), with the fake
// credential helper of tests/support/bin standing in for the native ones.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/base/context.hpp"
#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/json.hpp"
#include "internal/oci/base64.hpp"
#include "tests/e2e/qob_runner.hpp"
#include "tests/e2e/registry_fixture.hpp"

namespace qob::tests::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The permission bits of path; -1 when it does not exist.
int Mode(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so this is the mode of the target. The mask drops the file type
  // and keeps the set-id and sticky bits: a regular file with st_mode 0100600 gives 0600.
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// A qob whose Docker configuration, credential-helper state and search
// path lie in its own tree; the search path holds only the helpers put
// there and the system's programs.
class DockerQob : public Qob {
 public:
  DockerQob() {
    // The result is true on failure, hence EXPECT_FALSE. ASSERT cannot be used in a constructor,
    // as it returns. The directory has to exist before Helper links into it.
    EXPECT_FALSE(base::fs::MkdirAll(tmp.Path("bin")));
    // Only bin is created here. The docker and fake directories are just named, so a fresh
    // DockerQob has no config.json until DockerConfig or Put writes one.
    env = {{"DOCKER_CONFIG", tmp.Path("docker")},
           {"DOCKER_CREDENTIAL_FAKE_DIR", tmp.Path("fake")},
           {"PATH", tmp.Path("bin") + ":/usr/bin:/bin"}};
  }

  // Hides the operator of Qob and passes env as it stands at the call, so a test that changes env
  // affects the runs after that.
  RunResult operator()(const std::vector<std::string>& args) const {
    return Qob::operator()(args, {.env = env});
  }

  // Puts the fake helper on the search path as docker-credential-<name>.
  void Helper(const std::string& name) const {
    // The e2e tests run in tests/e2e.
    const std::string fake = std::filesystem::absolute("../support/bin/docker-credential-fake");
    // absolute resolves against the working directory without checking that the file exists, and
    // symlink accepts a missing target. From another directory the link would dangle, and only a
    // later run of the helper would show it.
    const std::string link = tmp.Path("bin/docker-credential-" + name);
    // A second call with the same name fails here, since the link exists. ASSERT leaves only this
    // function; the calling test goes on.
    ASSERT_EQ(::symlink(fake.c_str(), link.c_str()), 0) << link;
  }

  // Makes helper name hold a credential for server.
  void Store(const std::string& name, const std::string& server, const std::string& user,
             const std::string& secret) const {
    // The server name becomes a file name in hex, so that the slashes and colons of a URL cannot
    // break the path: "a:1" gives 613a31. unsigned char keeps bytes above 0x7f from being
    // formatted as negative numbers.
    std::string hex;
    for (unsigned char c : server) hex += fmt::format("{:02x}", c);
    tmp.Put(
        "fake/" + name + "/creds/" + hex,
        base::json::Value{{"ServerURL", server}, {"Username", user}, {"Secret", secret}}.dump());
  }

  void DockerConfig(const base::json::Value& config) const {
    tmp.Put("docker/config.json", config.dump());
  }

  // Added to the environment of every run.
  std::map<std::string, std::string> env;
};

// The steps share one tree and build on each other: first nothing to read, then helpers on the
// search path, then a broken config.json. The checks for empty output must stay ahead of the steps
// that add files.
TEST(DockerConfigCommand, UsageAndNothingToRead) {
  DockerQob qob;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"docker-config"}, "error: usage: qob docker-config <list|import|helpers> ...\n"},
      {{"docker-config", "show"}, "error: unknown docker-config command \"show\"\n"},
      {{"docker-config", "list", "x"}, "error: usage: qob docker-config list [--json]\n"},
      {{"docker-config", "helpers", "x"}, "error: usage: qob docker-config helpers [--json]\n"},
  };
  for (const Case& c : cases) {
    RunResult r = qob(c.args);
    EXPECT_EQ(r.code, 2) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
  }
  for (const std::string word : {"list", "helpers", "import"}) {
    RunResult r = qob({"docker-config", word, "--nope"});
    EXPECT_EQ(r.code, 2) << word;
    // The leading newline requires the usage to follow another line, the error itself; the
    // trailing space keeps the command word whole.
    EXPECT_THAT(r.err, HasSubstr("\nusage: qob docker-config " + word + " "));
  }
  EXPECT_THAT(qob({"docker-config", "--help"}).out,
              StartsWith("usage: qob docker-config <command> ...\n"));

  // No config.json at all.
  EXPECT_EQ(qob({"docker-config", "list"}).out, "no registries found in Docker's config.json\n");
  // With --json an empty result is still a JSON array, not the sentence for people.
  EXPECT_EQ(qob({"docker-config", "list", "--json"}).out, "[]\n");
  EXPECT_EQ(qob({"docker-config", "import"}).out, "nothing to import\n");
  // Holds only while /usr/bin and /bin, which are on the search path too, contain no helper that
  // qob knows.
  EXPECT_EQ(qob({"docker-config", "helpers"}).out,
            "no docker-credential-* helper binaries found on PATH\n");
  EXPECT_EQ(qob({"docker-config", "helpers", "--json"}).out, "[]\n");

  qob.Helper("pass");
  qob.Helper("fake");  // not a well-known helper
  EXPECT_EQ(qob({"docker-config", "helpers"}).out,
            "credential helpers found on PATH, in fallback order:\n  pass\n");
  EXPECT_EQ(qob({"docker-config", "helpers", "--json"}).out, "[\n  \"pass\"\n]\n");

  // JSON cut off after the key. An unreadable file is a failure, 1, unlike the wrong arguments
  // above, which give 2.
  qob.tmp.Put("docker/config.json", "{\"auths\": ");
  RunResult broken = qob({"docker-config", "list"});
  EXPECT_EQ(broken.code, 1);
  EXPECT_THAT(broken.err, StartsWith("error: parse " + qob.tmp.Path("docker/config.json")));
}

// One registry for each rule: a has an empty entry and falls to credsStore, b keeps its inline
// auth although credsStore is set, c appears only in credHelpers and is listed all the same, and
// for d the helper wins over the inline auth. No helper is put on the search path, as listing
// needs only the configuration.
TEST(DockerConfigCommand, ListNamesEachCredentialSource) {
  DockerQob qob;
  qob.DockerConfig({{"auths",
                     {{"b.example", {{"auth", oci::base64::Encode("bob:pw")}}},
                      {"a.example", base::json::Value::object()},
                      {"d.example", {{"auth", "x"}}}}},
                    {"credsStore", "desktop"},
                    {"credHelpers", {{"c.example", "gcr"}, {"d.example", "ecr"}}}});
  RunResult table = qob({"docker-config", "list"});
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_EQ(table.out,
            "REGISTRY   SOURCE\n"
            "a.example  helper:desktop\n"
            "b.example  plaintext\n"
            "c.example  helper:gcr\n"
            "d.example  helper:ecr\n");
  // Both sides are parsed, so the layout of the JSON does not matter here.
  EXPECT_EQ(base::json::Value::parse(qob({"docker-config", "list", "--json"}).out),
            base::json::Value::parse(R"([{"registry": "a.example", "source": "helper:desktop"},
                            {"registry": "b.example", "source": "plaintext"},
                            {"registry": "c.example", "source": "helper:gcr"},
                            {"registry": "d.example", "source": "helper:ecr"}])"));
  // The user name is in config.json only inside the base64 of auth, so seeing it would mean that
  // the decoded credential was printed.
  EXPECT_THAT(table.out + table.err, Not(HasSubstr("bob")));
}

class DockerImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // -B hashes with bcrypt, -b takes the password from the arguments and -n prints the entry
    // instead of writing a file; the output then becomes the registry's password file. A fatal
    // failure in SetUp keeps the test body from running.
    base::exec::Command cmd{.path = "/usr/bin/htpasswd", .args = {"-Bbn", "alice", kSecret}};
    base::Result<std::string> out = base::exec::CaptureOutput(base::Background(), cmd);
    ASSERT_TRUE(out) << out.error().message();
    base::Result<support::Registry> r =
        support::Registry::Start({.htpasswd_file = qob.tmp.Put("htpasswd", *out)});
    ASSERT_TRUE(r) << r.error().message();
    registry.emplace(std::move(*r));
    port = registry->host().substr(registry->host().rfind(':') + 1);
  }

  // Fails the test when run printed a secret of the Docker configuration.
  static void ExpectNoSecret(const RunResult& run) {
    // Each password is looked for as it is and as the base64 of user:password, the form
    // config.json holds it in.
    for (const std::string& secret :
         {std::string(kSecret), std::string(kWrong), oci::base64::Encode(kSecretAuth),
          oci::base64::Encode(std::string("alice:") + kWrong)}) {
      EXPECT_THAT(run.out + run.err, Not(HasSubstr(secret)));
    }
  }

  static constexpr const char* kSecret = "s3cret-pw";
  static constexpr const char* kWrong = "wr0ng-pw";
  // Repeats kSecret after the user name; the two must change together.
  static constexpr const char* kSecretAuth = "alice:s3cret-pw";
  // Declared before registry, so it is destroyed after it: the registry's htpasswd file lies in
  // this tree.
  DockerQob qob;
  std::optional<support::Registry> registry;
  std::string port;
};

TEST_F(DockerImportTest, ThroughTheHelperStoreAndNoPasswordInTheSettings) {
  const std::string host = registry->host();
  qob.Helper("fake");
  qob.Helper("pass");
  // The native store qob keeps its credentials in.
  qob.tmp.Put("data/credentials.json", "{\"credsStore\": \"pass\"}\n");
  qob.Store("fake", host, "alice", kSecret);
  // A helper that fails after printing a credential.
  qob.Helper("broken");
  // The printed credential holds the real password, so ExpectNoSecret below also covers the output
  // of a helper that failed.
  qob.tmp.Put("fake/broken/exit", "1");
  qob.tmp.Put(
      "fake/broken/output",
      base::json::Value{{"ServerURL", "broken.example"}, {"Username", "alice"}, {"Secret", kSecret}}
          .dump());
  // Four entries with four outcomes: host gets the right password from its helper, the LOCALHOST
  // spelling carries a wrong one inline, broken.example has the failing helper, and
  // nothing.example has neither auth nor helper.
  qob.DockerConfig({{"auths",
                     {{"http://LOCALHOST:" + port + "/",
                       {{"auth", oci::base64::Encode("alice:" + std::string(kWrong))}}},
                      {"nothing.example", base::json::Value::object()}}},
                    {"credHelpers", {{host, "fake"}, {"broken.example", "broken"}}}});

  RunResult none = qob({"docker-config", "import", "other.example"});
  EXPECT_EQ(none.out, "nothing to import\n");

  RunResult run = qob({"docker-config", "import"});
  // Skipped entries do not fail the command: three of the four are skipped here and the exit code
  // is still 0.
  ASSERT_EQ(run.code, 0) << run.err;
  ExpectNoSecret(run);
  const std::string settings = qob.tmp.Path("zorvik-config/zorvik.yaml");
  const std::string lines[] = {
      "imported " + host + "\n",
      "skipped broken.example: docker-credential-broken get: exit status 1\n",
      "skipped http://LOCALHOST:" + port + "/: authentication failed: ",
      "skipped nothing.example: no credential returned\n",
      "recorded 1 registry entry in " + settings + "\n",
      "added registry " + host + " (see \"qob registry list\"/\"qob registry use\")\n",
  };
  // Each line is searched for after the end of the one before, which checks the order but lets
  // other text lie between, such as the rest of the authentication error.
  std::size_t at = 0;
  for (const std::string& line : lines) {
    std::size_t found = run.out.find(line, at);
    // Must be fatal: with npos the sum below would wrap around and the search would go on from a
    // meaningless position.
    ASSERT_NE(found, std::string::npos) << line << "\nin:\n" << run.out;
    at = found + line.size();
  }

  // The settings name the user, never the password; the password went to
  // the native store, not into qob's file.
  const std::string yaml = qob.tmp.Read("zorvik-config/zorvik.yaml");
  EXPECT_THAT(yaml, HasSubstr("username: alice"));
  EXPECT_THAT(yaml, Not(HasSubstr("password")));
  EXPECT_EQ(Mode(settings), 0600);
  EXPECT_EQ(qob.tmp.Read("data/credentials.json"), "{\"credsStore\": \"pass\"}\n");
  EXPECT_THAT(qob.tmp.Read("fake/pass/calls"), HasSubstr("store "));
  base::json::Value contexts = base::json::Value::parse(qob({"registry", "list", "--json"}).out);
  // The first registry imported also becomes the default.
  EXPECT_EQ(contexts, base::json::Value::parse(R"([{"name": ")" + host + R"(", "registry": ")" +
                                               host + R"(", "default": true}])"));

  // Again: recorded again, but the context exists already.
  RunResult again = qob({"docker-config", "import", host});
  ASSERT_EQ(again.code, 0) << again.err;
  // The whole output is compared, so an "added registry" line would fail the test. Naming host
  // leaves the other three entries out, and with them their skipped lines.
  EXPECT_EQ(again.out, "imported " + host + "\nrecorded 1 registry entry in " + settings + "\n");
}

TEST_F(DockerImportTest, InsecureStoreWritesAPrivateCredentialFile) {
  // A directory whose parent does not exist either, so qob has to create it itself and the mode
  // checked below is the one qob chose.
  qob.env["QOB_DATA_HOME"] = qob.tmp.Path("fresh/data");
  qob.DockerConfig(
      {{"auths",
        {{"https://LOCALHOST:" + port + "/", {{"auth", oci::base64::Encode(kSecretAuth)}}}}}});
  RunResult run = qob({"docker-config", "import", "--insecure-store"});
  ASSERT_EQ(run.code, 0) << run.err;
  ExpectNoSecret(run);
  // The key in config.json has a scheme, capitals and a trailing slash; this is the name expected
  // from it in the output and in the credential file.
  const std::string name = "localhost:" + port;
  EXPECT_EQ(run.out, "imported " + name +
                         "\nrecorded 1 registry entry (including username/password in plaintext) "
                         "in " +
                         qob.tmp.Path("zorvik-config/zorvik.yaml") + "\nadded registry " + name +
                         " (see \"qob registry list\"/\"qob registry use\")\n");
  EXPECT_EQ(Mode(qob.tmp.Path("fresh/data")), 0700);
  EXPECT_EQ(Mode(qob.tmp.Path("fresh/data/credentials.json")), 0600);
  base::json::Value stored = base::json::Value::parse(qob.tmp.Read("fresh/data/credentials.json"));
  // stored is not const, so a missing key yields null and a failed comparison instead of undefined
  // behaviour.
  EXPECT_EQ(stored["auths"][name]["auth"], oci::base64::Encode(kSecretAuth));
  // With --insecure-store the settings entry carries the password too.
  EXPECT_THAT(qob.tmp.Read("zorvik-config/zorvik.yaml"), HasSubstr(kSecret));
  EXPECT_EQ(Mode(qob.tmp.Path("zorvik-config/zorvik.yaml")), 0600);
}

}  // namespace
}  // namespace qob::tests::e2e
