// The registry commands run as a user runs them, against docker-registry on
// loopback: publishing with auto-signing, pulls and deployments through the
// trust gate, and registry credentials.

#include "tests/support/registry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/base/context.hpp"
#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/json.hpp"
#include "internal/install/install.hpp"
#include "internal/store/home.hpp"
#include "tests/e2e/qob_runner.hpp"
#include "tests/e2e/registry_fixture.hpp"
#include "tests/support/bundle.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"

namespace qob::tests::e2e {
namespace {

using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The tests push bundles to the fixture's registry, then pull, install, deploy or remove them with
// further qob runs, and compare exit codes, output and the files left on disk. The runs of one
// test share a data home, so signing keys, pinned keys, the trust policy, contexts and credentials
// carry over from step to step and the order of steps matters. Relative paths given to qob lie in
// its work directory, which the tests reach as "work/". Exit code 2 stands for wrong input, 3 for
// something not found, 5 for failed authentication and 6 for a trust refusal.
bool exists(const std::string& path) { return std::filesystem::exists(path); }

TEST_F(RegistryTest, PushSignsTagsAndPullAdmits) {
  RunResult push = Push("acme/tool", "1.0.0", {"--tag", "latest", "--tag", "stable"});
  ASSERT_EQ(push.code, 0) << push.err;
  // The anchors pin the whole output and its order: pushed, signed, then one line for each extra
  // tag in the order given. The key id has 16 upper-case hex digits, while the key file is named
  // by 32 lower-case ones.
  EXPECT_THAT(push.out, ContainsRegex("^pushed acme/tool@1\\.0\\.0 to " + Ref("acme/tool:1.0.0") +
                                      "\nauto-signed with key [0-9A-F]{16} \\(" + qob.DataHome() +
                                      "/signing-keys/[0-9a-f]{32}\\)\nalso tagged as latest\n"
                                      "also tagged as stable\n$"));
  EXPECT_THAT(push.err, IsEmpty());

  // The policy is set only after the push, so the pull below succeeds only if the automatic
  // signature is found for the content behind the extra tag "stable", not just behind 1.0.0.
  RequireSignatures();
  RunResult pull = qob({"pull", "--output", "out", Ref("acme/tool:stable")});
  ASSERT_EQ(pull.code, 0) << pull.err;
  EXPECT_EQ(pull.out, "pulled acme/tool@1.0.0 to out\n");
  // A pulled bundle keeps its files under payload/, beside its zorvik-package.json. The content is
  // the version line that Bundle writes.
  EXPECT_EQ(qob.tmp.Read("work/out/payload/share/acme/tool/data.txt"), "1.0.0\n");
  EXPECT_TRUE(exists(qob.WorkDir() + "/out/zorvik-package.json"));

  // A second push to the repository signs with the same key.
  RunResult again = Push("acme/tool", "1.0.1", {"-v"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_THAT(again.err, Not(IsEmpty()));  // the registry client's progress lines
  // Cuts the sentence with the key id out of the first output: 21 characters of "auto-signed with
  // key " and 16 of the id make 37. Finding it in the second output shows that the key was reused.
  std::string key = push.out.substr(push.out.find("auto-signed with key "), 37);
  EXPECT_THAT(again.out, HasSubstr(key));
}

TEST_F(RegistryTest, ShortReferencesThroughNamedContexts) {
  // The context is written straight into the data home. With the prefix acme and this host,
  // "tool:1.0.0" expands to host/acme/tool:1.0.0.
  qob.tmp.Put("data/sources.json", "[{\"name\": \"local\", \"registry\": \"" + registry->host() +
                                       "\", \"prefix\": \"acme\", \"default\": true}]\n");
  // No context is named here, so the default one expands the reference.
  RunResult push = qob({"push", "tool:1.0.0", Bundle("b", "acme/tool", "1.0.0")});
  ASSERT_EQ(push.code, 0) << push.err;
  EXPECT_THAT(push.out, StartsWith("pushed acme/tool@1.0.0 to " + Ref("acme/tool:1.0.0") + "\n"));
  // The same context named outright with "local::"; it must lead to the package that was pushed
  // through the default.
  RunResult pull = qob({"pull", "--output", "out", "local::tool:1.0.0"});
  ASSERT_EQ(pull.code, 0) << pull.err;
  EXPECT_EQ(pull.out, "pulled acme/tool@1.0.0 to out\n");
}

TEST_F(RegistryTest, PullErrors) {
  ASSERT_EQ(Push("acme/tool", "1.0.0", {"--no-sign"}).code, 0);
  // This file makes the directory "out" exist before the pull, and its content shows later whether
  // the refused pull touched it.
  qob.tmp.Put("work/out/mine.txt", "mine\n");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // "linux" is refused because it has no architecture after a slash. An output directory that
  // exists is an ordinary failure with code 1, not a usage error.
  const Case cases[] = {
      {{"pull"}, 2, "error: usage: qob pull [--output dir] [--platform os/arch] <reference>\n"},
      {{"pull", "--platform", "linux", Ref("acme/tool:1.0.0")},
       2,
       "error: invalid platform \"linux\" (want os/arch[/variant])\n"},
      {{"pull", "--output", "out", Ref("acme/tool:1.0.0")},
       1,
       "error: output already exists: out\n"},
  };
  for (const Case& c : cases) {
    RunResult r = qob(c.args);
    EXPECT_EQ(r.code, c.code) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(qob.tmp.Read("work/out/mine.txt"), "mine\n");
  // A tag that was never pushed gives 3, and the output directory must not be created for it.
  RunResult missing = qob({"pull", "--output", "new", Ref("acme/tool:9.9.9")});
  EXPECT_EQ(missing.code, 3) << missing.err;
  EXPECT_FALSE(exists(qob.WorkDir() + "/new"));
}

// Every form of a reference: pull and install take a digest (alone or
// behind a tag) as well as a tag; push, release and publish store under a
// tag, so a digest is refused as invalid input before anything is uploaded.
TEST_F(RegistryTest, ReferenceFormsOfPushPullAndInstall) {
  ASSERT_EQ(Push("acme/tool", "1.0.0").code, 0);
  // With --descriptor-out the variant is pushed without a tag of its own. The descriptor file it
  // writes is the input of the release row below.
  RunResult out = qob({"push", "--descriptor-out", "variant.json", Ref("acme/variant"),
                       Bundle("variant", "acme/variant", "1.0.0")});
  ASSERT_EQ(out.code, 0) << out.err;
  // A digest is 71 characters long: 7 for "sha256:" and 64 hex digits.
  const std::string digest = out.out.substr(out.out.rfind("sha256:"), 71);
  // Asks the registry from this process for the digest behind the tag, since the rows below need
  // the same content named both ways.
  base::Result<ociclient::Resolved> tool = ociclient::Resolve(
      base::Background(), Ref("acme/tool:1.0.0"), ociclient::testing::Anonymous());
  ASSERT_TRUE(tool) << tool.error().message();
  const std::string d = tool->Descriptor.digest;
  const std::string bundle = Bundle("again", "acme/tool", "1.0.0");
  // The rows run in order against shared state. Each pull has an output directory of its own,
  // because one that exists is refused, and the installs after the first use --force because the
  // version is already there. The first row gives 3 because a reference without a tag means
  // latest, and only 1.0.0 was pushed.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // in standard error
  } cases[] = {
      {{"pull", "--output", "p1", Ref("acme/tool")}, 3, "acme/tool:latest: not found"},
      {{"pull", "--output", "p2", Ref("acme/tool:1.0.0")}, 0, ""},
      {{"pull", "--output", "p3", Ref("acme/tool@" + d)}, 0, ""},
      {{"pull", "--output", "p4", Ref("acme/tool:1.0.0@" + d)}, 0, ""},
      {{"install", Ref("acme/tool@" + d)}, 0, ""},
      {{"install", "--force", Ref("acme/tool:1.0.0@" + d)}, 0, ""},
      {{"install", "--force", Ref("acme/tool:1.0.0")}, 0, ""},
      {{"push", Ref("acme/new@" + d), bundle},
       2,
       "error: push to \"" + Ref("acme/new@" + d) +
           "\": a digest names content already pushed, not a tag to push under (use "
           "registry/repository:tag)\n"},
      {{"push", Ref("acme/new:1.0.0@" + d), bundle}, 2, "a digest names content already pushed"},
      {{"release", "--descriptor", "variant.json", Ref("acme/new@" + digest)},
       2,
       "a digest names content already pushed"},
      {{"publish", Ref("acme/new@" + d), bundle}, 2, "a digest names content already pushed"},
      // Only the repository of a variant's reference counts.
      {{"push", "--descriptor-out", "v2.json", Ref("acme/variant@" + d), bundle}, 0, ""},
  };
  // For the rows that succeed, the expected text is empty and matches any standard error, so the
  // exit code alone decides them.
  for (const Case& c : cases) {
    RunResult r = qob(c.args);
    EXPECT_EQ(r.code, c.code) << testing::PrintToString(c.args) << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.err)) << testing::PrintToString(c.args);
  }
  // Nothing was uploaded to the repository that the digest named.
  EXPECT_EQ(qob({"available", Ref("acme/new")}).code, 3);
}

// The README's road: the recipe that init writes gives a command to run
// once installed, and install says, once, when the directory its command
// is linked into is not on PATH (with --profile, the profile's own).
TEST_F(RegistryTest, InitBuildPublishInstallGivesACommandToRun) {
  // The order is fixed: init writes the recipe, build makes the bundle from it and publish uploads
  // that bundle. No tag is given to publish, so the 0.1.0 installed below is the recipe's version.
  ASSERT_EQ(qob({"init", "--name", "demo/hello"}).code, 0);
  ASSERT_EQ(qob({"build"}).code, 0);
  RunResult publish = qob({"publish", Ref("demo/hello")});
  ASSERT_EQ(publish.code, 0) << publish.err;
  ASSERT_EQ(Push("acme/data", "1.0").code, 0);  // a package without commands

  // The directory where the default profile links commands. The profile "tools" links them into
  // bin under its own root instead.
  const std::string bin = qob.tmp.Path("bin");
  const std::string root = qob.tmp.Path("tools");
  ASSERT_EQ(qob({"profile", "create", "--root", root, "tools"}).code, 0);
  // Neither command directory is on this path, while the next one has both, so a note can depend
  // only on the path and the profile in use.
  const RunOptions off_path{.env = {{"PATH", "/usr/bin:/bin"}}};
  const RunOptions on_path{.env = {{"PATH", bin + ":" + root + "/bin:/usr/bin:/bin"}}};
  // Builds the whole expected note for one directory, which is named twice in it: in the statement
  // and in the export line.
  auto note = [](const std::string& dir) {
    return "note: " + dir +
           " is not on PATH, so the package's commands (hello) are not found by name; add it, "
           "for example with export PATH=\"" +
           dir + ":$PATH\" in your shell's start-up file\n";
  };
  // The same package goes into both profiles, off and on the path, with --force once it is
  // installed. The last row shows that a package without commands gives no note even off the path.
  struct Case {
    std::vector<std::string> args;
    RunOptions opts;
    std::string err;  // all of standard error
  } cases[] = {
      {{"install", Ref("demo/hello:0.1.0")}, off_path, note(bin)},
      {{"install", "--force", Ref("demo/hello:0.1.0")}, on_path, ""},
      {{"install", "--force", "--profile", "tools", Ref("demo/hello:0.1.0")},
       off_path,
       note(root + "/bin")},
      {{"install", "--force", "--profile", "tools", Ref("demo/hello:0.1.0")}, on_path, ""},
      {{"install", Ref("acme/data:1.0")}, off_path, ""},
  };
  for (const Case& c : cases) {
    RunResult r = qob(c.args, c.opts);
    EXPECT_EQ(r.code, 0) << testing::PrintToString(c.args) << "\n" << r.err;
    EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
  }
  // The command is started by its full path, so the check holds whatever the PATH of the test
  // process is.
  base::exec::Command hello{.path = bin + "/hello"};
  base::Result<std::string> said = base::exec::CaptureOutput(base::Background(), hello);
  ASSERT_TRUE(said) << said.error().message();
  EXPECT_EQ(*said, "hello from demo/hello\n");
}

TEST_F(RegistryTest, TrustRefusalsLeaveNothingBehind) {
  // Unsigned content where the policy wants signatures.
  ASSERT_EQ(Push("acme/unsigned", "1.0.0", {"--no-sign"}).code, 0);
  RequireSignatures();
  // The refusal must come before the output appears: code 6, no "out" directory, and below, no
  // entry in the work directory whose name starts with .qob.
  RunResult unsigned_pull = qob({"pull", "--output", "out", Ref("acme/unsigned:1.0.0")});
  EXPECT_EQ(unsigned_pull.code, 6) << unsigned_pull.err;
  EXPECT_THAT(unsigned_pull.err, StartsWith("error: "));
  EXPECT_FALSE(exists(qob.WorkDir() + "/out"));
  base::Result<std::vector<base::fs::DirEntry>> left = base::fs::ReadDir(qob.WorkDir());
  ASSERT_TRUE(left);
  for (const base::fs::DirEntry& e : *left) EXPECT_THAT(e.name, Not(StartsWith(".qob"))) << e.name;
  RunResult deploy = qob({"deploy", "--target", "site", Ref("acme/unsigned:1.0.0")});
  EXPECT_EQ(deploy.code, 6) << deploy.err;
  // Looks for the deployed files and not for the target itself, so an empty target directory would
  // not fail the test.
  EXPECT_FALSE(exists(qob.WorkDir() + "/site/share"));

  // A repository whose key changed after the first pull pinned it: the
  // publisher's new machine had no key file, and the push says so loudly,
  // naming the old key and how to put it back.
  RunResult first_push = Push("acme/keyed", "1.0.0");
  ASSERT_EQ(first_push.code, 0) << first_push.err;
  EXPECT_THAT(first_push.err, IsEmpty()) << "a first publish is signed without a word";
  // "with key " is 9 characters long, so this takes the 16 digits of the key id that follow it.
  const std::string old_id = first_push.out.substr(first_push.out.find("with key ") + 9, 16);
  // This pull is what pins the first key to the repository. Without it, the later pull would have
  // no earlier key to compare with.
  ASSERT_EQ(qob({"pull", "--output", "first", Ref("acme/keyed:1.0.0")}).code, 0);
  const std::string keys = qob.DataHome() + "/signing-keys";
  // Keeps every file of the key directory, so that the old key can be put back under the same
  // names after it has been removed.
  std::map<std::string, std::string> old_key;  // file name to content
  for (const std::string& name : support::Names(keys))
    old_key[name] = qob.tmp.Read("data/signing-keys/" + name);
  // The call returns an error value that is true on failure, so ASSERT_FALSE demands success.
  ASSERT_FALSE(base::fs::RemoveAll(keys));
  RunResult rekeyed = Push("acme/keyed", "2.0.0");
  // The publisher is only warned: the push under the new key still succeeds. It is the consumer
  // with the pinned key who is refused, with the code 6 that the warning announces.
  ASSERT_EQ(rekeyed.code, 0) << rekeyed.err;
  EXPECT_THAT(rekeyed.err, StartsWith("warning: NEW SIGNING KEY: "));
  EXPECT_THAT(rekeyed.err, HasSubstr("already signed by key " + old_id + ".\n"));
  EXPECT_THAT(rekeyed.err, HasSubstr("(exit code 6)"));
  RunResult changed = qob({"pull", "--output", "second", Ref("acme/keyed:2.0.0")});
  EXPECT_EQ(changed.code, 6) << changed.err;
  EXPECT_FALSE(exists(qob.WorkDir() + "/second"));
  // This push finds the new key in place and signs with it again, now without a warning.
  RunResult unchanged = Push("acme/keyed", "2.0.1");
  EXPECT_THAT(unchanged.err, IsEmpty()) << "the key is no longer new";

  // Its advice mends it: the old key back in place, and the command it gives.
  for (const auto& [name, content] : old_key) qob.tmp.Put("data/signing-keys/" + name, content);
  const std::string run = "then run \"qob trust sign --key ";
  // Takes the command out of the warning itself, so the test fails if the printed advice does not
  // work. What follows the marker has the form <key path> <reference> and ends at a double quote.
  const std::size_t at = rekeyed.err.find(run);
  ASSERT_NE(at, std::string::npos) << rekeyed.err;
  std::vector<std::string> sign = {"trust", "sign", "--key"};
  std::string rest = rekeyed.err.substr(at + run.size());
  rest = rest.substr(0, rest.find('"'));
  // The first space divides the key path from the reference, so this relies on a path without
  // spaces.
  sign.push_back(rest.substr(0, rest.find(' ')));
  sign.push_back(rest.substr(rest.find(' ') + 1));
  // Signs the content of 2.0.0 with the restored key, the one that the first pull pinned.
  RunResult resigned = qob(sign);
  ASSERT_EQ(resigned.code, 0) << resigned.err;
  // The refused pull used the same output name. Had it left the directory behind, this pull would
  // fail because its output exists.
  RunResult admitted = qob({"pull", "--output", "second", Ref("acme/keyed:2.0.0")});
  EXPECT_EQ(admitted.code, 0) << admitted.err;
}

TEST_F(RegistryTest, PushUsageAndAutoSignSettings) {
  std::string bundle = Bundle("b", "acme/x", "1.0.0");
  // A context without a prefix: "lab::" is its registry alone.
  qob.tmp.Put("data/sources.json",
              "[{\"name\": \"lab\", \"registry\": \"" + registry->host() + "\"}]\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // In the "lab::" row the context expands to the bare host, so the message shows the host as a
  // reference without a repository. The three rows after it are malformed in one part each: a
  // capital letter in the repository, a digest without its hash, and an empty tag.
  const Case cases[] = {
      {{"push", Ref("acme/x")},
       "error: usage: qob push [--descriptor-out file] [--tag tag]... [--attest TYPE=FILE]... "
       "[--no-sign] <reference> <bundle-dir> [-v|--verbose]\n"},
      {{"push", "--descriptor-out", "d.json", "--tag", "t", Ref("acme/x"), bundle},
       "error: --tag has no effect with --descriptor-out; tag the reference in the later 'qob "
       "release' step instead\n"},
      {{"push", "--descriptor-out", "d.json", "lab::", bundle},
       "error: reference \"" + registry->host() +
           "\" must include a repository (a tag is optional with --descriptor-out)\n"},
      // A reference the reader refuses is refused with its reason, before anything is sent.
      {{"push", "--descriptor-out", "d.json", Ref("acme/X"), bundle},
       "error: invalid reference: invalid repository \"acme/X\"\n"},
      {{"push", "--descriptor-out", "d.json", Ref("acme/x@sha256"), bundle},
       "error: invalid reference: invalid digest \"sha256\"\n"},
      {{"push", "--descriptor-out", "d.json", Ref("acme/x:"), bundle},
       "error: invalid reference: invalid tag \"\"\n"},
      {{"release", Ref("acme/x")},
       "error: usage: qob release --descriptor file [--descriptor file]... [--tag tag]... "
       "[--attest TYPE=FILE[,platform=p]]... [--no-sign] <reference> [-v|--verbose]\n"},
  };
  for (const Case& c : cases) {
    RunResult r = qob(c.args);
    EXPECT_EQ(r.code, 2) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err);
  }

  // What a later version brings is refused before anything is uploaded.
  RunResult attest = qob({"push", "--attest", "sbom=f.json", Ref("acme/x:1"), bundle});
  // The predicate type is checked as input, so the run ends with 2 and names the short forms it
  // accepts.
  EXPECT_EQ(attest.code, 2);
  EXPECT_EQ(attest.err,
            "error: --attest sbom=f.json: unknown predicate type \"sbom\": use a URI or one of "
            "spdx, cyclonedx, slsa, vuln, openvex, custom\n");

  // An unknown key store fails the push after the upload and the tags.
  RunResult bad =
      Push("acme/x", "1.0.0", {"--tag", "latest"}, {.env = {{"QOB_AUTO_SIGN_KEYS", "vault"}}});
  EXPECT_EQ(bad.code, 2);
  // The upload and the tags come before signing, so standard output already reports them when the
  // key store's name is refused. The message has to say that the push was made but not signed.
  EXPECT_THAT(bad.out, EndsWith("also tagged as latest\n"));
  EXPECT_EQ(bad.err,
            "error: auto-sign: $QOB_AUTO_SIGN_KEYS: unknown auto-sign key store \"vault\" (want "
            "\"file\" or \"quessa\") (pushed, but not signed)\n");
  // An unknown store must not lead to a key file being made in its place.
  EXPECT_FALSE(exists(qob.DataHome() + "/signing-keys"));

  // A data home where no key can be made only warns.
  qob.tmp.Put("data/signing-keys", "not a directory\n");
  // A regular file stands where the key directory belongs, so no key can be stored. Unlike the
  // unknown store above, this leaves the push successful and unsigned, with a hint on how to sign
  // by hand.
  RunResult skipped = Push("acme/x", "1.0.1");
  EXPECT_EQ(skipped.code, 0);
  EXPECT_THAT(skipped.err, AllOf(StartsWith("warning: auto-sign skipped ("),
                                 EndsWith("; sign manually with \"qob trust sign\" if needed)\n")));
}

TEST_F(RegistryTest, AutoSignKeysInTheSecretStore) {
  // The fake secret-store program of tests/support/bin; tests run in tests/e2e.
  std::string fake = std::filesystem::absolute("../support/bin/quessa").string();
  // The directory in which the fake program keeps its state. It is handed over through the
  // environment of each run.
  std::string store = qob.tmp.Path("quessa");
  ASSERT_FALSE(base::fs::MkdirAll(store));
  // The program is named by an absolute path because qob runs in its own work directory, where a
  // path relative to the tests would not resolve.
  std::string settings = qob.tmp.Put(
      "quessa.yaml", "signing:\n  auto_sign_keys: quessa\n  quessa:\n    bin: " + fake + "\n");
  RunOptions with_store{.env = {{"QUESSA_FAKE_DIR", store}}};
  RunResult signed_push = Push("acme/q", "1.0.0", {"--config", settings}, with_store);
  ASSERT_EQ(signed_push.code, 0) << signed_push.err;
  EXPECT_THAT(signed_push.out, ContainsRegex("\nauto-signed with key [0-9A-F]{16} "
                                             "\\(secret://qob/signing/auto/[0-9a-f]{32}\\)\n$"));
  EXPECT_FALSE(exists(qob.DataHome() + "/signing-keys"));

  // A store that fails stops the command after the upload, with no file key.
  qob.tmp.Put("quessa/exit", "3\n");
  RunResult failed = Push("acme/q", "1.0.1", {"--config", settings}, with_store);
  // The fake was told to exit with 3, but the push ends with 1: the store's own code is not passed
  // on.
  EXPECT_EQ(failed.code, 1);
  EXPECT_THAT(failed.out, StartsWith("pushed acme/q@1.0.1 to "));
  // The message must let the user finish the job: it names the pushed content by digest and gives
  // the signing command with the secret's name.
  EXPECT_THAT(failed.err, AllOf(StartsWith("error: auto-sign: "), HasSubstr(Ref("acme/q@sha256:")),
                                HasSubstr(" was pushed but NOT signed; qob does not fall back to "
                                          "a file key -- fix quessa and run \"qob trust sign "
                                          "--key secret://qob/signing/auto/"),
                                EndsWith("\", or use --no-sign\n")));
  EXPECT_FALSE(exists(qob.DataHome() + "/signing-keys"));
  // The environment's choice wins over the settings.
  RunResult file = Push("acme/q", "1.0.2", {"--config", settings},
                        {.env = {{"QUESSA_FAKE_DIR", store}, {"QOB_AUTO_SIGN_KEYS", "file"}}});
  // The fake store is still set to fail, so a successful push shows that it was not used for this
  // key.
  EXPECT_EQ(file.code, 0) << file.err;
  EXPECT_TRUE(exists(qob.DataHome() + "/signing-keys"));
}

TEST_F(RegistryTest, DescriptorsReleasedUnderOneTag) {
  // Two bundles with the same name and version that differ in platform and in the content of one
  // file, so the content shows later which variant was pulled.
  std::string amd = qob.WorkDir() + "/amd64";
  std::string arm = qob.WorkDir() + "/arm64";
  support::MakeBundle(amd, "acme/multi", "1.0.0", {{"bin/tool", "amd64\n", 0755}},
                      platform::Platform{"linux", "amd64", ""});
  support::MakeBundle(arm, "acme/multi", "1.0.0", {{"bin/tool", "arm64\n", 0755}},
                      platform::Platform{"linux", "arm64", ""});
  // Pushes one variant without tagging it and writes its descriptor to amd.json in the work
  // directory. The output names the variant by digest because it has no tag yet.
  RunResult one = qob({"push", "--descriptor-out", "amd.json", Ref("acme/multi"), amd});
  ASSERT_EQ(one.code, 0) << one.err;
  EXPECT_THAT(one.out, ContainsRegex("^pushed acme/multi@1\\.0\\.0 \\(linux/amd64\\) as "
                                     "sha256:[0-9a-f]{64}\n$"));
  // The tag of this reference has no effect, since only its repository is used.
  ASSERT_EQ(qob({"push", "--descriptor-out", "arm.json", Ref("acme/multi:ignored"), arm}).code, 0);
  // Gathers the two pushed variants under one tag. They are read from the descriptor files, so
  // both pushes must have been made before.
  RunResult release = qob({"release", "--descriptor", "amd.json", "--descriptor", "arm.json",
                           "--tag", "latest", Ref("acme/multi:1.0.0")});
  ASSERT_EQ(release.code, 0) << release.err;
  EXPECT_THAT(release.out, AllOf(StartsWith("released " + Ref("acme/multi:1.0.0") +
                                            " (2 variant(s))\n"
                                            "auto-signed with key "),
                                 EndsWith("also tagged as latest\n")));
  // From here a signature is needed. The one made at release has to admit a pull of a single
  // variant, also through the extra tag.
  RequireSignatures();
  // Asks for arm64 explicitly, so that the result does not depend on the machine that runs the
  // test.
  RunResult pull =
      qob({"pull", "--platform", "linux/arm64", "--output", "arm-out", Ref("acme/multi:latest")});
  ASSERT_EQ(pull.code, 0) << pull.err;
  EXPECT_EQ(qob.tmp.Read("work/arm-out/payload/bin/tool"), "arm64\n");
  // A descriptor file that cannot be read is a plain failure with code 1, not wrong usage.
  RunResult unread = qob({"release", "--descriptor", "none.json", Ref("acme/multi:2")});
  EXPECT_EQ(unread.code, 1);
  EXPECT_THAT(unread.err, StartsWith("error: read none.json: "));
}

TEST_F(RegistryTest, PublishFromTheRecipe) {
  // The recipe declares two platforms, which is what publish later compares the built directories
  // with.
  qob.tmp.Put("work/Duzerazuvi",
              "name: acme/app\nversion: 1.2.0\ntype: generic\n"
              "platforms: [linux/amd64, linux/arm64]\n"
              "files:\n  - source: data.txt\n    target: data.txt\n");
  qob.tmp.Put("work/data.txt", "data\n");
  // Naming a platform twice is no error: the second build finds the first one's result under dist
  // and skips it.
  RunResult twice = qob({"build", "--platform", "linux/amd64", "--platform", "linux/amd64"});
  ASSERT_EQ(twice.code, 0) << twice.err;
  EXPECT_THAT(twice.out, EndsWith("already built in dist/acme-app-1.2.0/linux-amd64, skipping\n"));
  // Only one of the two declared platforms is built: nothing is uploaded.
  RunResult incomplete = qob({"publish", Ref("acme/app")});
  // The refusal names the missing platform and the command that builds it, so a release cannot go
  // out with only one of its declared platforms.
  EXPECT_EQ(incomplete.code, 2);
  EXPECT_EQ(incomplete.err,
            "error: refusing to publish an incomplete multi-platform release: missing "
            "linux/arm64 under dist/acme-app-1.2.0 (run \"qob build --platform all\" first -- "
            "it now skips platforms already built)\n");
  // Builds what is still missing, after which the same publish command succeeds.
  ASSERT_EQ(qob({"build", "--platform", "all"}).code, 0);
  RunResult published = qob({"publish", Ref("acme/app")});
  ASSERT_EQ(published.code, 0) << published.err;
  // The variants are pushed first and then released under one tag. That tag is 1.2.0, the recipe's
  // version, because the reference had none.
  EXPECT_THAT(published.out,
              StartsWith("pushed acme/app@1.2.0 (linux/amd64)\npushed acme/app@1.2.0 "
                         "(linux/arm64)\nreleased " +
                         Ref("acme/app:1.2.0") + " (2 platform(s))\nauto-signed with key "));

  // A bundle directory given outright is published as it is. A repository that does not fit the
  // recipe's name brings a warning only, and the given tag 1.0 stands although the package is
  // version 1.2.0.
  RunResult mismatch =
      qob({"publish", "--no-sign", Ref("other/name:1.0"), "dist/acme-app-1.2.0/linux-amd64"});
  EXPECT_EQ(mismatch.code, 0) << mismatch.err;
  EXPECT_THAT(mismatch.err, StartsWith("warning: publishing to \"" + Ref("other/name") +
                                       "\", but the recipe here declares name \"acme/app\""));
  EXPECT_EQ(mismatch.out, "published acme/app@1.2.0 to " + Ref("other/name:1.0") + "\n");

  ASSERT_FALSE(base::fs::RemoveAll(qob.WorkDir() + "/Duzerazuvi"));
  // Without arguments the reference has to come from the recipe. That has just been removed, so
  // there is nothing to take it from.
  RunResult no_recipe = qob({"publish"});
  EXPECT_EQ(no_recipe.code, 2);
  EXPECT_EQ(no_recipe.err,
            "error: no reference given, and the default couldn't be read from a recipe: no "
            "Duzerazuvi or qob.json found; run qob init first (pass a reference explicitly)\n");
}

TEST_F(RegistryTest, DeployListAndUndeploy) {
  ASSERT_EQ(Push("acme/site", "1.0.0").code, 0);
  RunResult deploy = qob({"deploy", "--target", "web", Ref("acme/site:1.0.0")});
  ASSERT_EQ(deploy.code, 0) << deploy.err;
  // The target is given as "web" but reported and recorded as an absolute path, so a later command
  // finds it from any directory.
  std::string target = qob.WorkDir() + "/web";
  EXPECT_EQ(deploy.out, "deployed acme/site@1.0.0 to " + target + " (1 file(s))\n");
  // A deployment puts the files straight under the target, without the payload directory that a
  // pull makes.
  EXPECT_EQ(qob.tmp.Read("work/web/share/acme/site/data.txt"), "1.0.0\n");

  RunResult json = qob({"deployments", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  base::json::Value list = base::json::Value::parse(json.out);
  ASSERT_EQ(list.size(), 1u);
  const base::json::Value& e = list[0];
  // The keys are collected to check their order too. It is not alphabetical, so it holds only
  // because this JSON type keeps members as written, which a plain nlohmann::json would not.
  std::vector<std::string> keys;
  for (const auto& [k, v] : e.items()) keys.push_back(k);
  EXPECT_THAT(
      keys, testing::ElementsAre("name", "version", "reference", "target", "files", "deployed_at"));
  EXPECT_EQ(e["name"], "acme/site");
  EXPECT_EQ(e["version"], "1.0.0");
  EXPECT_EQ(e["reference"], Ref("acme/site:1.0.0"));
  EXPECT_EQ(e["target"], target);
  EXPECT_EQ(e["files"], 1);
  // The date is matched loosely: "20" and eight more digits or hyphens make the ten characters
  // before the T. The time may have a fraction and must end in Z.
  EXPECT_THAT(e["deployed_at"].get<std::string>(), ContainsRegex("^20[0-9-]{8}T[0-9:.]+Z$"));

  // The table shows the time to the minute only, without seconds. The package name given here
  // filters the rows.
  RunResult table = qob({"deployments", "acme/site"});
  EXPECT_THAT(table.out,
              ContainsRegex("^NAME +VERSION +TARGET +FILES +DEPLOYED\nacme/site +1\\.0\\.0 "
                            "+" +
                            target +
                            " +1 +20[0-9]{2}-[0-9]{2}-[0-9]{2} "
                            "[0-9]{2}:[0-9]{2}\n$"));
  EXPECT_EQ(qob({"deployments", "acme/other"}).out, "no deployments\n");

  // A second target for the same package makes a plain undeploy ambiguous.
  ASSERT_EQ(qob({"deploy", "--target", "web2", Ref("acme/site:1.0.0")}).code, 0);
  RunResult two = qob({"undeploy", "acme/site"});
  // qob does not choose between the targets: it removes nothing, lists both and asks for --target
  // or --all. The second path is the first with a 2 added, from web to web2.
  EXPECT_EQ(two.code, 2);
  EXPECT_EQ(two.err, "error: acme/site is deployed to 2 targets (" + target + ", " + target +
                         "2); pass --target dir or --all\n");
  RunResult by_target = qob({"undeploy", "--target", "web2", "acme/site"});
  ASSERT_EQ(by_target.code, 0) << by_target.err;
  EXPECT_EQ(by_target.out, "removed deployment of acme/site@1.0.0 from " + target + "2\n");
  // Only one deployment is left, so the package name is enough again.
  RunResult undeploy = qob({"undeploy", "acme/site"});
  ASSERT_EQ(undeploy.code, 0) << undeploy.err;
  EXPECT_EQ(undeploy.out, "removed deployment of acme/site@1.0.0 from " + target + "\n");
  // Removing a deployment takes its files away, and the list is then an empty array.
  EXPECT_FALSE(exists(target + "/share"));
  EXPECT_EQ(qob({"deployments", "--json"}).out, "[]\n");

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // The package is gone by now, so the first row gives 3. The others are refused as input: --all
  // together with --target, a deploy without a target, a removal without a name, and a platform
  // without an architecture.
  const Case cases[] = {
      {{"undeploy", "acme/site"},
       3,
       "error: acme/site is not deployed anywhere (see qob deployments)\n"},
      {{"undeploy", "--all", "--target", "web", "acme/site"},
       2,
       "error: usage: qob undeploy [--target dir | --all] <name>\n"},
      {{"deploy", Ref("acme/site:1.0.0")},
       2,
       "error: usage: qob deploy --target dir [--force] <reference>\n"},
      {{"deploy", "--remove", "--target", "web"},
       2,
       "error: usage: qob deploy --remove --target dir <name>\n"},
      {{"deploy", "--target", "web", "--platform", "x", Ref("acme/site:1.0.0")},
       2,
       "error: invalid platform \"x\" (want os/arch[/variant])\n"},
  };
  for (const Case& c : cases) {
    RunResult r = qob(c.args);
    EXPECT_EQ(r.code, c.code) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err);
  }
  // A missing tag gives 3 for deploy as it does for pull.
  EXPECT_EQ(qob({"deploy", "--target", "web", Ref("acme/site:9.9.9")}).code, 3);
}

TEST_F(RegistryTest, EnvUseAndRemoveOfInstalledVersions) {
  // The versions are installed in this order so that 1.0.1, the later one, is the active version
  // at the start.
  for (std::string version : {"1.0.0", "1.0.1"}) {
    ASSERT_EQ(Push("acme/tool", version).code, 0);
    InstallInProcess(qob, Ref("acme/tool:" + version));
  }
  RunResult env = qob({"env", "--json", "acme/tool"});
  ASSERT_EQ(env.code, 0) << env.err;
  base::json::Value v = base::json::Value::parse(env.out);
  // The names are compared as a complete list, so a variable added to the output must be added
  // here too.
  std::vector<std::string> names;
  for (const auto& [name, value] : v.items()) names.push_back(name);
  EXPECT_THAT(names, testing::ElementsAre("QOB_PKG_NAME", "QOB_PKG_ROOT", "QOB_PKG_SHARE",
                                          "QOB_PKG_VERSION"));
  EXPECT_EQ(v["QOB_PKG_VERSION"], "1.0.1");  // the active one
  EXPECT_EQ(v["QOB_PKG_SHARE"], v["QOB_PKG_ROOT"].get<std::string>() + "/share");
  // A version that is installed but not active can still be asked for by name.
  EXPECT_EQ(qob({"env", "acme/tool@1.0.0"}).code, 0);

  RunResult use = qob({"use", "acme/tool@1.0.0"});
  ASSERT_EQ(use.code, 0) << use.err;
  EXPECT_EQ(use.out, "using acme/tool@1.0.0 in profile default\n");
  // Without a version, env follows the active one, which "use" has just moved back to 1.0.0. The
  // plain form prints assignments with quoted values.
  EXPECT_THAT(qob({"env", "acme/tool"}).out, HasSubstr("QOB_PKG_VERSION=\"1.0.0\"\n"));
  // Each profile has its own selection. This test has not created the profile "work" beforehand,
  // and "use" accepts it all the same.
  RunResult work = qob({"use", "--profile", "work", "acme/tool@1.0.1"});
  EXPECT_EQ(work.out, "using acme/tool@1.0.1 in profile work\n");
  EXPECT_EQ(qob({"use", "acme/tool@2.0.0"}).code, 3);

  // The second word is a version. One that is not installed gives 3 and removes nothing, since the
  // next command still finds both versions.
  RunResult one = qob({"remove", "acme/tool", "9.9.9"});
  EXPECT_EQ(one.code, 3);
  EXPECT_EQ(one.err, "error: package acme/tool is not installed\n");
  RunResult remove = qob({"rm", "acme/tool"});
  ASSERT_EQ(remove.code, 0) << remove.err;
  // Without a version all installed ones go, including those selected in the profiles default and
  // work.
  EXPECT_EQ(remove.out, "removed acme/tool@1.0.0\nremoved acme/tool@1.0.1\n");
  EXPECT_EQ(qob({"remove", "acme/tool"}).code, 3);
}

// Runs its tests against a registry that demands basic authentication; everything else comes from
// RegistryTest.
class AuthRegistryTest : public RegistryTest {
 protected:
  // Replaces the base SetUp instead of calling it, so that only the registry with the password
  // file is started.
  void SetUp() override { StartAuthenticated(); }
};

TEST_F(AuthRegistryTest, LoginPushPullLogout) {
  std::string host = registry->host();
  // Signing is turned off so that the upload itself is what fails. The code is 1 here, while login
  // and pull report the same cause as 5.
  RunResult anonymous = Push("acme/private", "1.0.0", {"--no-sign"});
  EXPECT_EQ(anonymous.code, 1) << anonymous.err;  // push does not classify

  RunResult wrong = qob({"login", "-u", "alice", "--password-stdin", "--insecure-store", host},
                        {.input = "nope\n"});
  EXPECT_EQ(wrong.code, 5) << wrong.err;
  // Said once, without telling the user to run what they just ran.
  EXPECT_THAT(wrong.err, StartsWith("error: authentication failed: GET \"http://" + host +
                                    "/v2/\": response status code 401"));
  EXPECT_THAT(wrong.err, Not(HasSubstr("refused")));
  EXPECT_THAT(wrong.err, Not(HasSubstr("qob login")));
  // The line ending is stripped from the input, so "\r\n" leaves an empty password, which is wrong
  // input and not a failed login.
  RunResult empty = qob({"login", "-u", "alice", "--password-stdin", host}, {.input = "\r\n"});
  EXPECT_EQ(empty.code, 2);
  EXPECT_EQ(empty.err, "error: password must not be empty\n");
  // No password comes from standard input or the environment, and the run has no terminal to ask
  // on, so the message lists all three ways.
  RunResult no_tty = qob({"login", "-u", "alice", host});
  EXPECT_EQ(no_tty.code, 2);
  EXPECT_EQ(no_tty.err,
            "error: use --password-stdin, set ZORVIK_PASSWORD, or run interactively from a "
            "terminal\n");
  // Login may leave out the host only when a default context supplies it, and none is configured
  // here.
  RunResult no_registry = qob({"login", "-u", "alice", "--password-stdin"}, {.input = "x"});
  EXPECT_EQ(no_registry.code, 2);
  EXPECT_EQ(no_registry.err,
            "error: no registry given and no default context configured (see \"qob registry "
            "use\")\n");

  // Without a keychain the password is kept in a file only when the user
  // says so: not by default, and not by a checkout's settings file.
  qob.tmp.Put("work/zorvik.yaml", "insecure_store: true\n");
  RunResult unstored = qob({"login", "-u", "alice", "--password-stdin", host}, {.input = "s3cret"});
  // The password is right this time, so the run gets as far as storing it and fails there. The
  // insecure_store setting in the work directory must not count as the user's consent.
  EXPECT_EQ(unstored.code, 1);
  EXPECT_THAT(unstored.err,
              HasSubstr("error: store credentials: putting plaintext credentials is disabled -- no "
                        "system keychain is available: name a credential helper as \"credsStore\" "
                        "in " +
                        qob.DataHome() + "/credentials.json"));
  EXPECT_THAT(unstored.err, HasSubstr("or log in with --insecure-store"));
  // The file may not exist at all, and value_or turns that into an empty text, which passes as
  // well.
  EXPECT_THAT(base::fs::ReadFile(qob.DataHome() + "/credentials.json").value_or(""),
              Not(HasSubstr("alice")));
  // Takes the settings file away, so that the next login can owe its success only to
  // --insecure-store.
  ASSERT_EQ(::unlink(qob.tmp.Path("work/zorvik.yaml").c_str()), 0);

  // The user name comes from ZORVIK_USERNAME because -u is missing. The "\r\n" has to be stripped
  // from the password, or the registry would refuse it.
  RunResult login = qob({"login", "--password-stdin", "--insecure-store", host},
                        {.input = "s3cret\r\n", .env = {{"ZORVIK_USERNAME", "alice"}}});
  ASSERT_EQ(login.code, 0) << login.err;
  EXPECT_EQ(login.out, "logged in to " + host + "\n");
  std::string stored = qob.tmp.Read("data/credentials.json");
  EXPECT_THAT(stored, Not(HasSubstr("s3cret\r")));

  // No credentials are given here or to the pull below: both have to find the ones that login
  // stored for this host.
  ASSERT_EQ(Push("acme/private", "1.0.0").code, 0);
  RunResult pull = qob({"pull", "--output", "out", Ref("acme/private:1.0.0")});
  ASSERT_EQ(pull.code, 0) << pull.err;

  RunResult logout = qob({"logout", host});
  ASSERT_EQ(logout.code, 0) << logout.err;
  EXPECT_EQ(logout.out, "logged out from " + host + "\n");
  // The same kind of pull worked before the logout, so code 5 shows that the stored credentials
  // are gone. A new output name is used because "out" exists.
  RunResult refused = qob({"pull", "--output", "again", Ref("acme/private:1.0.0")});
  EXPECT_EQ(refused.code, 5) << refused.err;
  EXPECT_EQ(qob({"logout", "a", "b"}).code, 2);
}

}  // namespace
}  // namespace qob::tests::e2e
