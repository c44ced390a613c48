/*
 * Checks how Docker's configuration is found, listed and followed to a credential, using files
 * under testdata and fake helper programs. The base fixture points DOCKER_CONFIG at a directory
 * that does not exist, which serves as the missing-file case; UseFixture redirects it to a
 * prepared file. Helpers live on a separate temporary search path, so files and helpers can be
 * combined freely. Install has to come before Keep, because Keep stores its credential by running
 * the helper.
 */
#include "internal/dockerconfig/dockerconfig.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/base/fs.hpp"
#include "core/base/path.hpp"
#include "core/paths/resolver.hpp"
#include "internal/creds/helper.hpp"
#include "internal/creds/test_helpers.hpp"

namespace qob::dockerconfig {
namespace {

class DockerConfig : public creds::testing::HelperFixture {
 protected:
  // Points DOCKER_CONFIG at the fixture directory testdata/<name>.
  std::string UseFixture(const std::string& name) {
    // The path is built from the working directory, so the tests have to run in their package
    // directory. The returned file path is what error messages are compared with.
    char cwd[4096];
    EXPECT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    const std::string dir = base::path::Join({cwd, "testdata", name});
    env_.Set("DOCKER_CONFIG", dir);
    return dir + "/config.json";
  }
  // Stores a credential in the fake helper name for registry.
  void Keep(const std::string& name, const std::string& registry, const std::string& user) {
    ASSERT_FALSE(creds::HelperStore(ctx_, name, registry, {.username = user, .password = "pw"}));
  }
  // Gives the user name alone: empty for an empty credential, "<error>" for a failure, so the two
  // cannot be mixed up. The message after EXPECT_TRUE is evaluated only when the check fails, so
  // error() is not called on a success.
  std::string UserOf(std::string_view registry, std::string_view helper_override = "") {
    base::Result<creds::Credential> cred = Credential(ctx_, registry, helper_override);
    EXPECT_TRUE(cred) << registry << ": " << cred.error().message();
    return cred ? cred->username : "<error>";
  }

  base::Context ctx_;
};

TEST_F(DockerConfig, PathFollowsDockerConfigThenHome) {
  // The path is only put together, not opened, so the directory need not exist.
  env_.Set("DOCKER_CONFIG", "/etc/docker-conf");
  base::Result<std::string> path = Path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, "/etc/docker-conf/config.json");

  // Set but empty counts as not set, and the path falls back to HOME.
  env_.Set("DOCKER_CONFIG", "");
  path = Path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, tmp_.Path("home/.docker/config.json"));

  // DOCKER_CONFIG is still empty here, so without HOME there is no directory left to build on.
  env_.Unset("HOME");
  path = Path();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), core::paths::ErrNoHomeDirectory);
}

TEST_F(DockerConfig, ListTellsWhereEachRegistrysCredentialIs) {
  UseFixture("mixed");
  base::Result<std::vector<Entry>> entries = List();
  ASSERT_TRUE(entries) << entries.error().message();
  std::vector<std::pair<std::string, std::string>> got;
  // Entry declares no comparison, so the entries are turned into pairs that can be compared as a
  // whole, order included.
  for (const Entry& e : *entries) got.emplace_back(e.registry, e.source);
  // Byte order: upper case before lower case.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Zeta.example", "helper:secretservice"},           // credHelpers only
      {"gcr.io", "helper:gcloud"},                        // auths and credHelpers: listed once
      {"https://index.docker.io/v1/", "helper:desktop"},  // no auth: credsStore
      {"quay.io", "helper:pass"},
      {"registry.example", "plaintext"},
  };
  EXPECT_EQ(got, want);
}

TEST_F(DockerConfig, ListWithoutCredsStoreLeavesEntriesWithoutAuthUnresolved) {
  UseFixture("unresolved");
  base::Result<std::vector<Entry>> entries = List();
  ASSERT_TRUE(entries) << entries.error().message();
  std::vector<std::string> sources;
  for (const Entry& e : *entries) sources.push_back(e.registry + " " + e.source);
  EXPECT_EQ(sources, (std::vector<std::string>{"a.example unresolved", "b.example unresolved",
                                               "c.example unresolved",
                                               // An empty helper name is no helper.
                                               "d.example plaintext"}));
}

TEST_F(DockerConfig, EntryJSONKeepsItsKeyOrder) {
  base::Result<std::string> text = base::json::Encode(
      ToJSON({.registry = "ghcr.io", .source = "helper:pass"}), {.indent = false});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"registry":"ghcr.io","source":"helper:pass"})");
}

TEST_F(DockerConfig, UnreadableFilesAreReported) {
  // No file: the file system's not-found error, for the commands to word.
  base::Result<std::vector<Entry>> entries = List();
  // Only bin and fake are created under the temporary directory, so docker/config.json cannot
  // exist.
  ASSERT_FALSE(entries);
  EXPECT_TRUE(base::fs::IsNotExist(entries.error()));
  EXPECT_EQ(entries.error().message(),
            "open " + tmp_.Path("docker/config.json") + ": no such file or directory");
  base::Result<creds::Credential> cred = Credential(ctx_, "ghcr.io", "");
  ASSERT_FALSE(cred);
  EXPECT_TRUE(base::fs::IsNotExist(cred.error()));

  // List and Credential read the file through the same function, so both have to name the path for
  // both kinds of bad content.
  for (std::string fixture : {"invalid", "wrongtype"}) {
    const std::string path = UseFixture(fixture);
    entries = List();
    ASSERT_FALSE(entries) << fixture;
    EXPECT_TRUE(entries.error().message().starts_with("parse " + path + ": json: "))
        << entries.error().message();
    cred = Credential(ctx_, "a.example", "");
    ASSERT_FALSE(cred) << fixture;
    EXPECT_TRUE(cred.error().message().starts_with("parse " + path + ": ")) << fixture;
  }
}

TEST_F(DockerConfig, AvailableHelpersAreTheWellKnownOnesOnTheSearchPathInOrder) {
  // The search path holds nothing but the temporary bin directory, so helpers installed on the
  // machine that runs the tests cannot appear.
  EXPECT_TRUE(AvailableHelpers().empty());
  // Installed out of order and mixed with two names that are not well known: the result has to
  // follow kWellKnownHelpers and leave out gcloud and fake.
  for (std::string name : {"pass", "gcloud", "osxkeychain", "fake"}) Install(name);
  EXPECT_EQ(AvailableHelpers(), (std::vector<std::string>{"osxkeychain", "pass"}));
}

TEST_F(DockerConfig, CredentialFollowsTheFileLikeDockerDoes) {
  for (std::string name : {"gcloud", "desktop", "pass"}) Install(name);
  // Every stored user name tells its helper. registry.example is kept in two helpers as well as in
  // the file, so a wrong order would return desktop-copy or from-pass instead of bob.
  Keep("gcloud", "gcr.io", "from-gcloud");
  Keep("desktop", "https://index.docker.io/v1/", "from-desktop");
  Keep("desktop", "registry.example", "desktop-copy");
  Keep("pass", "registry.example", "from-pass");
  UseFixture("mixed");

  EXPECT_EQ(UserOf("gcr.io"), "from-gcloud");  // credHelpers before auths
  EXPECT_EQ(UserOf("https://index.docker.io/v1/"), "from-desktop");
  EXPECT_EQ(UserOf("registry.example"), "bob");  // auths before credsStore
  EXPECT_EQ(UserOf("other.example"), "");        // credsStore: the helper holds nothing
  EXPECT_EQ(UserOf("registry.example", "pass"), "from-pass");
  // stdin holds what the latest get sent, without a scheme or a line break added to the key.
  EXPECT_EQ(HelperFile("pass", "stdin"), "registry.example");  // the key as given

  // A helper named in credHelpers that fails ends the search: its error is returned with the
  // helper's output, and no other source is tried.
  Fail("gcloud", 1, "gcloud is not logged in");
  base::Result<creds::Credential> cred = Credential(ctx_, "gcr.io", "");
  ASSERT_FALSE(cred);
  EXPECT_EQ(cred.error().message(),
            "docker-credential-gcloud get: exit status 1: gcloud is not logged in");
}

TEST_F(DockerConfig, AnOverrideSkipsTheFileEvenWhenItIsInvalid) {
  Install("pass");
  Keep("pass", "a.example", "from-pass");
  // The same fixture makes List and Credential fail when no override is given, so a success here
  // shows that the file was not read.
  UseFixture("invalid");
  EXPECT_EQ(UserOf("a.example", "pass"), "from-pass");
  Fail("pass", 2, "gpg: decryption failed");
  base::Result<creds::Credential> cred = Credential(ctx_, "a.example", "pass");
  ASSERT_FALSE(cred);
  EXPECT_EQ(cred.error().message(),
            "docker-credential-pass get: exit status 2: gpg: decryption failed");
}

TEST_F(DockerConfig, WithoutAnyHelperNamedTheAvailableHelpersAreAskedInOrder) {
  // This file has no credsStore, and a.example has neither an auth nor a helper, so the search
  // gets as far as the installed helpers.
  UseFixture("unresolved");
  EXPECT_EQ(UserOf("a.example"), "");  // no helper programs at all

  for (std::string name : {"osxkeychain", "secretservice", "pass"}) Install(name);
  Fail("osxkeychain", 1, "not a mac");  // failures are passed over
  Keep("pass", "a.example", "from-pass");
  EXPECT_EQ(UserOf("a.example"), "from-pass");
  // The exact text shows a single call. The helper comes after osxkeychain, which failed, and
  // before pass, which had the credential.
  EXPECT_EQ(HelperFile("secretservice", "calls"), "get a.example\n");  // asked, had nothing
  // One helper fails and two have nothing, yet the result is an empty credential and not the
  // failure of the first.
  EXPECT_EQ(UserOf("b.example"), "");                                  // nobody has it
}

}  // namespace
}  // namespace qob::dockerconfig
