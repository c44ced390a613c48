/*
 * Checks how a Docker-style credential file is loaded, searched and rewritten through ConfigFile,
 * along with two free text functions. The tests that save put a file in a fresh TempDir, load it,
 * change the snapshot and compare the exact bytes on disk. The two credential lookup tests read
 * testdata/credentials.json by a relative path, so they depend on the working directory. A Result
 * is true when it holds a value, while an Error is true when it holds a failure; ASSERT_FALSE
 * around a saving call therefore demands success.
 */
#include "internal/creds/config_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::creds {
namespace {

using tests::support::TempDir;

using tests::support::ModeOf;

// An empty object or array stays closed on one line, also when it is nested: auths in the third
// case ends as {} at level one. A non-empty one puts each member or element on its own line, one
// tab deeper than its bracket, so the 2 inside c gets two tabs and the closing bracket one.
TEST(IndentTab, WritesOneTabPerLevelAndKeepsStringsIntact) {
  struct Case {
    std::string compact;
    std::string indented;
  };
  const Case cases[] = {
      {"{}", "{}"},
      {"[]", "[]"},
      {R"({"auths":{}})", "{\n\t\"auths\": {}\n}"},
      {R"({"a":{"b":"x"},"c":[1,2]})",
       "{\n\t\"a\": {\n\t\t\"b\": \"x\"\n\t},\n\t\"c\": [\n\t\t1,\n\t\t2\n\t]\n}"},
      // Structural characters and escaped quotes inside strings are text.
      {R"({"k":"a,{b}:[c] \"d\" \\"})", "{\n\t\"k\": \"a,{b}:[c] \\\"d\\\" \\\\\"\n}"},
  };
  for (const Case& c : cases) EXPECT_EQ(IndentTab(c.compact), c.indented) << c.compact;
}

TEST(KeyHostname, DropsOneSchemeAndEverythingFromTheFirstSlash) {
  EXPECT_EQ(KeyHostname("https://index.docker.io/v1/"), "index.docker.io");
  EXPECT_EQ(KeyHostname("http://localhost:5000"), "localhost:5000");
  EXPECT_EQ(KeyHostname("host:5000/team"), "host:5000");
  EXPECT_EQ(KeyHostname("HTTPS://Host"), "HTTPS:");  // the scheme test is case-sensitive
}

// White space alone counts as empty, although it is no valid JSON text. A first run of the program
// therefore needs no prepared file.
TEST(ConfigFileLoad, AbsentEmptyOrNullIsAnEmptyConfiguration) {
  TempDir tmp;
  for (const std::string& content : {std::string(), std::string(" \n"), std::string("null")}) {
    const std::string path = tmp.Put("config.json", content);
    base::Result<ConfigFile> file = ConfigFile::Load(path);
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_FALSE(file->HasCredentials());
  }
  // Here the directory is absent as well as the file, and that is still an empty configuration.
  // The path is kept in the object because a later save has to know where to write.
  base::Result<ConfigFile> missing = ConfigFile::Load(tmp.Path("nothing/config.json"));
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(missing->HasCredentials());
  EXPECT_EQ(missing->path(), tmp.Path("nothing/config.json"));
}

// Each text breaks one type rule at a different depth, from the whole document down to a single
// helper name. Only the fixed prefix with the path is compared, so the wording of the reasons may
// change without breaking this test.
TEST(ConfigFileLoad, RefusesWhatIsNotADockerConfiguration) {
  TempDir tmp;
  const std::string texts[] = {
      "{",                                  // not JSON
      "[]",                                 // not an object
      R"({"auths": []})",                   // auths not an object
      R"({"credsStore": 5})",               // credsStore not a string
      R"({"credHelpers": {"gcr.io": 1}})",  // a helper name that is not a string
  };
  for (const std::string& text : texts) {
    const std::string path = tmp.Put("config.json", text);
    base::Result<ConfigFile> file = ConfigFile::Load(path);
    ASSERT_FALSE(file) << text;
    EXPECT_TRUE(base::Is(file.error(), ErrInvalidConfigFormat)) << text;
    EXPECT_TRUE(file.error().message().starts_with("failed to decode config file " + path +
                                                   ": invalid config format: "))
        << file.error().message();
  }
}

// A directory in place of the file gives a read error that does not depend on permissions, so the
// test also holds when it runs as root, whom a mode of 0000 would not stop. The error arrives
// without the decode prefix, since no content was judged.
TEST(ConfigFileLoad, ReadFailuresOtherThanAbsenceAreReturned) {
  TempDir tmp;
  ASSERT_FALSE(base::fs::MkdirAll(tmp.Path("dir.json")));
  base::Result<ConfigFile> file = ConfigFile::Load(tmp.Path("dir.json"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "read " + tmp.Path("dir.json") + ": is a directory");
}

TEST(ConfigFile, HelperNamesAndHasCredentials) {
  TempDir tmp;
  base::Result<ConfigFile> file = ConfigFile::Load(
      tmp.Put("config.json", R"({"credsStore": "desktop", "credHelpers": {"gcr.io": "gcloud"}})"));
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->CredsStore(), "desktop");
  EXPECT_EQ(file->CredHelper("gcr.io"), "gcloud");
  EXPECT_EQ(file->CredHelper("GCR.io"), "");  // keys are exact
  EXPECT_TRUE(file->HasCredentials());

  // Any one of the three sources is enough. The auths entry {"a": {}} counts although it holds no
  // user name or token: the presence of an entry decides, not what it decodes to.
  for (const std::string& text :
       {std::string(R"({"credsStore": "x"})"), std::string(R"({"credHelpers": {"a": "x"}})"),
        std::string(R"({"auths": {"a": {}}})")}) {
    base::Result<ConfigFile> one = ConfigFile::Load(tmp.Put("one.json", text));
    ASSERT_TRUE(one);
    EXPECT_TRUE(one->HasCredentials()) << text;
  }
  // Present but empty objects count as nothing, and so does a key that ConfigFile does not
  // interpret.
  base::Result<ConfigFile> none = ConfigFile::Load(
      tmp.Put("none.json", R"({"auths": {}, "credHelpers": {}, "psFormat": "x"})"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->HasCredentials());
}

// An entry that holds nothing and a server without an entry both give the empty credential with no
// error, so a caller cannot tell them apart. All four fields are compared in every case, which
// also shows that fields absent from an entry stay empty.
TEST(ConfigFileGetCredential, LooksUpByKeyThenByHostOfAKeyWithSchemeOrPath) {
  base::Result<ConfigFile> file = ConfigFile::Load("testdata/credentials.json");
  ASSERT_TRUE(file) << file.error().message();
  struct Case {
    std::string server;
    Credential want;
  };
  const Case cases[] = {
      // Only the first colon separates the user name from the password.
      {"localhost:5000", {.username = "user", .password = "pa:ss"}},
      {"ghcr.io", {.username = "gh", .password = "token"}},
      {"token.example", {.refresh_token = "refresh-1", .access_token = "access-1"}},
      // Member names are matched without regard to letter case.
      {"fields.example", {.username = "plain", .password = "secret"}},
      {"null.example", {}},
      {"unknown.example", {}},
      {"localhost", {}},  // a host without the port names another registry
  };
  for (const Case& c : cases) {
    base::Result<Credential> got = file->GetCredential(c.server);
    ASSERT_TRUE(got) << c.server << ": " << got.error().message();
    EXPECT_EQ(got->username, c.want.username) << c.server;
    EXPECT_EQ(got->password, c.want.password) << c.server;
    EXPECT_EQ(got->refresh_token, c.want.refresh_token) << c.server;
    EXPECT_EQ(got->access_token, c.want.access_token) << c.server;
  }
}

// Load succeeds on this file although it holds broken entries, because an entry is decoded when it
// is looked up. One bad entry thus leaves the credentials of the other registries usable. The
// error names both the server asked for and the file.
TEST(ConfigFileGetCredential, RefusesEntriesThatCannotBeDecoded) {
  base::Result<ConfigFile> file = ConfigFile::Load("testdata/credentials.json");
  ASSERT_TRUE(file) << file.error().message();
  struct Case {
    std::string server;
    std::string reason;
  };
  const Case cases[] = {
      {"bad.example", "auth: illegal base64 data at input byte 0"},
      {"nocolon.example", "auth: no colon between user name and password"},
      {"wrongtype.example", "json: cannot unmarshal number into field auth of type string"},
  };
  for (const Case& c : cases) {
    base::Result<Credential> got = file->GetCredential(c.server);
    ASSERT_FALSE(got) << c.server;
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidConfigFormat));
    EXPECT_EQ(got.error().message(), "decode credential of \"" + c.server +
                                         "\" in testdata/credentials.json: invalid config "
                                         "format: " +
                                         c.reason);
  }
}

TEST(ConfigFileSave, PutKeepsOtherKeysAndEntriesAndWritesTabIndentedOwnerOnly) {
  TempDir tmp;
  const std::string path =
      tmp.Put("data/credentials.json",
              R"({"psFormat": "a<b", "auths": {"other": {"auth": "b2xkOm9sZA==",)"
              R"( "email": "x@y"}, "localhost:5000": {"auth": "b2xkOm9sZA==",)"
              R"( "identitytoken": "t"}}, "credsStore": ""})",
              0644);
  base::Result<ConfigFile> file = ConfigFile::Load(path);
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_FALSE(file->PutCredential("localhost:5000", {.username = "alice", .password = "s3cret"}));
  // Without a user name or password no "auth" member is written; the entry holds just the two
  // tokens.
  ASSERT_FALSE(file->PutCredential("new.example", {.refresh_token = "r", .access_token = "a"}));

  // The replaced entry keeps its place and nothing of its old content.
  EXPECT_EQ(tmp.Read("data/credentials.json"),
            "{\n"
            "\t\"psFormat\": \"a\\u003cb\",\n"
            "\t\"auths\": {\n"
            "\t\t\"other\": {\n"
            "\t\t\t\"auth\": \"b2xkOm9sZA==\",\n"
            "\t\t\t\"email\": \"x@y\"\n"
            "\t\t},\n"
            "\t\t\"localhost:5000\": {\n"
            "\t\t\t\"auth\": \"YWxpY2U6czNjcmV0\"\n"
            "\t\t},\n"
            "\t\t\"new.example\": {\n"
            "\t\t\t\"identitytoken\": \"r\",\n"
            "\t\t\t\"registrytoken\": \"a\"\n"
            "\t\t}\n"
            "\t},\n"
            "\t\"credsStore\": \"\"\n"
            "}");
  EXPECT_EQ(ModeOf(path), 0600u);

  // A second Load proves that the written text can be read back, and not merely that the changed
  // snapshot answers. The empty refresh token shows that the old identitytoken was dropped with
  // the replaced entry.
  base::Result<ConfigFile> again = ConfigFile::Load(path);
  ASSERT_TRUE(again);
  base::Result<Credential> cred = again->GetCredential("localhost:5000");
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->username, "alice");
  EXPECT_EQ(cred->password, "s3cret");
  EXPECT_TRUE(cred->refresh_token.empty());
}

// Two directory levels are missing, and both must come out as 0700, not just the innermost one.
// Load touches nothing here; the directories appear with the first save. That save also writes an
// empty auths object, although only credsStore was set.
TEST(ConfigFileSave, CreatesMissingDirectoriesPrivate) {
  TempDir tmp;
  const std::string path = tmp.Path("a/b/credentials.json");
  base::Result<ConfigFile> file = ConfigFile::Load(path);
  ASSERT_TRUE(file);
  ASSERT_FALSE(file->SetCredsStore("fake"));
  EXPECT_EQ(tmp.Read("a/b/credentials.json"), "{\n\t\"auths\": {},\n\t\"credsStore\": \"fake\"\n}");
  EXPECT_EQ(ModeOf(tmp.Path("a")), 0700u);
  EXPECT_EQ(ModeOf(tmp.Path("a/b")), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);
}

// The single-line input is itself the probe: any save would re-indent it, so finding the same
// bytes after the first delete proves that nothing was written.
TEST(ConfigFileDelete, RemovesOnlyTheExactKeyAndWritesNothingWithoutIt) {
  TempDir tmp;
  const std::string path =
      tmp.Put("credentials.json",
              R"({"auths": {"https://reg.example/v1/": {"auth": "b2xkOm9sZA=="}, "keep": {}}})");
  base::Result<ConfigFile> file = ConfigFile::Load(path);
  ASSERT_TRUE(file);

  // reg.example finds the entry for reading, but a delete takes the key only.
  ASSERT_FALSE(file->DeleteCredential("reg.example"));
  EXPECT_EQ(tmp.Read("credentials.json"),
            R"({"auths": {"https://reg.example/v1/": {"auth": "b2xkOm9sZA=="}, "keep": {}}})");

  // The full key removes its entry and triggers the save. The empty entry "keep" stays, since a
  // delete does not tidy up entries without content.
  ASSERT_FALSE(file->DeleteCredential("https://reg.example/v1/"));
  EXPECT_EQ(tmp.Read("credentials.json"), "{\n\t\"auths\": {\n\t\t\"keep\": {}\n\t}\n}");
}

}  // namespace
}  // namespace qob::creds
