/*
 * Checks input staging from the pattern rules up to a whole step. The pattern tests call the
 * parser and matcher directly, while the source tests build small trees in a temporary directory
 * and compare digests with listings written out by hand. Downloads run against a local server that
 * counts requests, so a cache hit shows as an unchanged count. Package tests first replace the
 * install services with a fake pull and a recording gate, then repeat the path against a local
 * registry with the real trust policy.
 */
#include "internal/image/step_inputs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>

#include "core/base/exec.hpp"
#include "core/base/hash.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/install/services.hpp"
#include "internal/ociclient/push.hpp"
#include "tests/support/bundle.hpp"
#include "tests/support/files.hpp"
#include "tests/support/registry.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

namespace qob::image {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace support = qob::tests::support;

// Runs each row through parsePatterns and excluded together, so a failure may come from either;
// the trace names the patterns and the path.
TEST(ExcludePatternsTest, Table) {
  struct Case {
    std::vector<std::string> patterns;
    std::string rel;
    bool is_dir;
    bool excluded;
  };
  const std::vector<Case> cases = {
      {{"*.log"}, "a.log", false, true},
      {{"*.log"}, "x/y/a.log", false, true},
      {{"*.log"}, "a.txt", false, false},
      {{"node_modules/"}, "node_modules", true, true},
      {{"node_modules/"}, "a/node_modules", true, true},
      {{"node_modules/"}, "node_modules", false, false},
      {{"/build/"}, "build", true, true},
      {{"/build/"}, "x/build", true, false},
      {{"a/b"}, "a/b", false, true},
      {{"a/b"}, "x/a/b", false, false},
      {{"docs/**/*.md"}, "docs/a.md", false, true},
      {{"docs/**/*.md"}, "docs/x/y/a.md", false, true},
      {{"docs/**/*.md"}, "other/a.md", false, false},
      {{"*.log", "!keep.log"}, "keep.log", false, false},
      {{"*.log", "!keep.log"}, "x/keep.log", false, false},
      {{"!keep.log", "*.log"}, "keep.log", false, true},
      {{"[a-c]?.txt"}, "b1.txt", false, true},
      {{"[^a-c]?.txt"}, "b1.txt", false, false},
      {{"\\*.txt"}, "*.txt", false, true},
      {{"\\*.txt"}, "a.txt", false, false},
      {{"[unclosed"}, "[unclosed", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.patterns) + " " + c.rel);
    EXPECT_EQ(excluded(parsePatterns(c.patterns), c.rel, c.is_dir), c.excluded);
  }
}

TEST(ExcludePatternsTest, Parsing) {
  // "!logs//" loses the "!", then both slashes, and has none left, so it is unanchored and gets a
  // leading "**". "/build" and "a/b" contain a slash and are anchored; the leading one leaves no
  // empty segment behind.
  const patterns ps = parsePatterns({"!logs//", "/build", "a/b"});
  EXPECT_TRUE(ps[0].neg);
  EXPECT_TRUE(ps[0].dirOnly);
  EXPECT_THAT(ps[0].segs, ElementsAre("**", "logs"));
  EXPECT_THAT(ps[1].segs, ElementsAre("build"));
  EXPECT_THAT(ps[2].segs, ElementsAre("a", "b"));
}

// The first argument is the path from the recipe directory, the second the path below the source.
// The ".git" cases depend on the second and the "dist" cases on the first.
TEST(AlwaysExcludedTest, GitAnywhereDistOnlyAtTheTop) {
  EXPECT_TRUE(alwaysExcluded("src/.git", ".git"));
  EXPECT_TRUE(alwaysExcluded("src/a/.git/HEAD", "a/.git/HEAD"));
  EXPECT_TRUE(alwaysExcluded("dist", "dist"));
  EXPECT_FALSE(alwaysExcluded("src/dist", "dist"));
  // Segments are compared whole, so a name that merely ends in ".git" stays in.
  EXPECT_FALSE(alwaysExcluded("a.git", "a.git"));
}

class StageSourceTest : public ::testing::Test {
 protected:
  // Stages into a fresh directory on each call (out/1, out/2 and so on), so that leftovers of one
  // call cannot hide a fault in the next.
  base::Result<Staged> Stage(const std::string& source,
                             const std::vector<std::string>& exclude = {}) {
    const std::string dst = tmp.Path("out/" + std::to_string(++n_));
    return stageSource(tmp.Path("recipe"), source, exclude, dst);
  }
  // Also goes through Stage and so moves Out() on to a new directory. On failure it records the
  // error and returns an empty string, letting the test continue.
  std::string Digest(const std::string& source) {
    base::Result<Staged> s = Stage(source);
    EXPECT_TRUE(s) << s.error().message();
    return s ? s->digest : "";
  }
  // Where the latest call staged to; read it before the next Stage or Digest.
  std::string Out() const { return tmp.Path("out/" + std::to_string(n_)); }

  support::TempDir tmp;
  int n_ = 0;
};

TEST_F(StageSourceTest, FileListingIsOneLineNamedDot) {
  tmp.Put("recipe/a.txt", "hello", 0640);
  // There is no recipe/x: the path is cleaned as text before it is opened.
  base::Result<Staged> s = Stage("./x/../a.txt");
  ASSERT_TRUE(s) << s.error().message();
  // Spells out the listing format: type, path, octal mode and the hash of the content, with "." as
  // the path of a single file. The outer hash is taken over that one line.
  EXPECT_EQ(s->digest, "sha256:" + base::SHA256Hex("f . 640 " + base::SHA256Hex("hello") + "\n"));
  EXPECT_EQ(s->bytes, 5);
  EXPECT_EQ(tmp.Read("out/1"), "hello");
  EXPECT_EQ(support::ModeOf(Out()), 0640u);

  tmp.Put("recipe/b.txt", "hello", 0640);
  // Same bytes and mode under another name give the same listing line, hence the same digest.
  EXPECT_EQ(Digest("b.txt"), s->digest) << "the source's name does not count";
  ASSERT_EQ(::chmod(tmp.Path("recipe/b.txt").c_str(), 0600), 0);
  // The content is unchanged; the mode in the line went from "640" to "600".
  EXPECT_NE(Digest("b.txt"), s->digest);
  tmp.Put("recipe/b.txt", "hellO", 0640);
  EXPECT_NE(Digest("b.txt"), s->digest);
}

TEST_F(StageSourceTest, EmptyDirectory) {
  ASSERT_EQ(::mkdir(tmp.Path("recipe").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(tmp.Path("recipe/empty").c_str(), 0750), 0);
  base::Result<Staged> s = Stage("empty");
  ASSERT_TRUE(s);
  // The listing still has the directory's own line, so an empty directory has a digest that
  // depends on its mode.
  EXPECT_EQ(s->digest, "sha256:" + base::SHA256Hex("d . 750\n"));
  EXPECT_EQ(s->bytes, 0);
}

TEST_F(StageSourceTest, DirectoryListingAndWhatChangesIt) {
  tmp.Put("recipe/src/b.txt", "bb");
  tmp.Put("recipe/src/a/x.sh", "#!", 0755);
  ASSERT_EQ(::symlink("../b.txt", tmp.Path("recipe/src/a/link").c_str()), 0);
  base::Result<Staged> s = Stage("src");
  ASSERT_TRUE(s) << s.error().message();
  // The expected order is that of the walk: a directory's line, then its entries by name, with the
  // whole of "a" before b.txt. Inside "a", "link" sorts before "x.sh". A link's line carries its
  // target text in place of a mode and a hash.
  EXPECT_EQ(s->digest, "sha256:" + base::SHA256Hex("d . 755\n"
                                                   "d a 755\n"
                                                   "l a/link ../b.txt\n"
                                                   "f a/x.sh 755 " +
                                                   base::SHA256Hex("#!") + "\n" + "f b.txt 644 " +
                                                   base::SHA256Hex("bb") + "\n"));
  // Two bytes from x.sh and two from b.txt; the link and the directories count nothing.
  EXPECT_EQ(s->bytes, 4);
  // Reading through the staged link reaches out/1/b.txt, so the relative target works within the
  // copy.
  EXPECT_EQ(tmp.Read("out/1/a/link"), "bb") << "the link is recreated";
  const std::string base = s->digest;

  // A null argument sets both times to now.
  ASSERT_EQ(::utime(tmp.Path("recipe/src/b.txt").c_str(), nullptr), 0);
  EXPECT_EQ(Digest("src"), base) << "times do not count";

  // One alteration of the tree and its reversal. undo has to restore names, modes, contents and
  // targets exactly, because the following cases are compared with the same base digest.
  struct Change {
    std::string what;
    std::function<void()> apply, undo;
  };
  const std::string root = tmp.Path("recipe/src/");
  // One case for each thing the listing records: the set of names, a name, content, mode and link
  // target. The link is unlinked first in both directions, as symlink fails on an existing name.
  const std::vector<Change> changes = {
      {"added", [&] { tmp.Put("recipe/src/c", ""); }, [&] { ::unlink((root + "c").c_str()); }},
      {"renamed", [&] { ::rename((root + "b.txt").c_str(), (root + "c.txt").c_str()); },
       [&] { ::rename((root + "c.txt").c_str(), (root + "b.txt").c_str()); }},
      {"content", [&] { tmp.Put("recipe/src/b.txt", "BB"); },
       [&] { tmp.Put("recipe/src/b.txt", "bb"); }},
      {"mode", [&] { ::chmod((root + "b.txt").c_str(), 0600); },
       [&] { ::chmod((root + "b.txt").c_str(), 0644); }},
      {"link target",
       [&] {
         ::unlink((root + "a/link").c_str());
         ::symlink("../c.txt", (root + "a/link").c_str());
       },
       [&] {
         ::unlink((root + "a/link").c_str());
         ::symlink("../b.txt", (root + "a/link").c_str());
       }},
  };
  for (const Change& c : changes) {
    c.apply();
    EXPECT_NE(Digest("src"), base) << c.what;
    c.undo();
    // Getting the first digest back shows that it depends on the state of the tree alone, not on
    // how often or when it was touched.
    EXPECT_EQ(Digest("src"), base) << c.what << " undone";
  }
}

TEST_F(StageSourceTest, LeftOutEntries) {
  tmp.Put("recipe/Duzerazuvi", "name: x");
  tmp.Put("recipe/.git/HEAD", "ref");
  tmp.Put("recipe/sub/.git/config", "x");
  tmp.Put("recipe/dist/out", "built");
  tmp.Put("recipe/sub/dist/kept", "k");
  tmp.Put("recipe/logs/keep.log", "1");
  tmp.Put("recipe/keep.log", "2");
  tmp.Put("recipe/other.log", "3");
  // No pattern covers the pipe; it is missing from the result because the walk passes over such
  // types.
  ASSERT_EQ(::mkfifo(tmp.Path("recipe/fifo").c_str(), 0644), 0);
  // "logs/" cuts off the whole directory, so logs/keep.log stays out although "!keep.log" matches
  // its name. The keep.log at the top is dropped by "*.log" and brought back by the last pattern;
  // other.log is only dropped.
  ASSERT_TRUE(Stage(".", {"logs/", "*.log", "!keep.log"}));
  EXPECT_THAT(support::Names(Out()), ElementsAre("Duzerazuvi", "keep.log", "sub"));
  // sub/.git is left out at any depth, while sub/dist stays, since its path from the recipe
  // directory is not exactly "dist".
  EXPECT_THAT(support::Names(Out() + "/sub"), ElementsAre("dist"));

  // Named as the source itself, dist is staged: the rule applies to entries met during the walk,
  // and those here begin with "dist/".
  ASSERT_TRUE(Stage("dist"));
  EXPECT_THAT(support::Names(Out()), ElementsAre("out"));
}

TEST_F(StageSourceTest, NothingOutsideTheRecipeDirectoryIsRead) {
  // Lies beside the recipe directory, where the links below try to lead.
  tmp.Put("secret", "outside");
  tmp.Put("recipe/src/a", "a");
  // Four kinds of link: an absolute one, a relative one that climbs two levels out of recipe/src,
  // one to the directory above the recipe, and one that stays inside.
  ASSERT_EQ(::symlink(tmp.Path("secret").c_str(), tmp.Path("recipe/src/abs").c_str()), 0);
  ASSERT_EQ(::symlink("../../secret", tmp.Path("recipe/src/rel").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.path().c_str(), tmp.Path("recipe/up").c_str()), 0);
  ASSERT_EQ(::symlink("src", tmp.Path("recipe/inside").c_str()), 0);

  // Links inside a source are staged as links; their targets are not read.
  ASSERT_TRUE(Stage("src"));
  // Lstat looks at the link itself, so the check does not follow it to the secret.
  EXPECT_EQ(support::Lstat(Out() + "/rel").st_mode & S_IFMT, static_cast<mode_t>(S_IFLNK));

  // Different ways out: a link as the last component, absolute or relative, a link in the middle
  // of the path, a link to a directory as the source, and a plain "..". They must all fail with
  // the same message.
  for (const char* source : {"src/abs", "src/rel", "up/secret", "up", "../secret"}) {
    SCOPED_TRACE(source);
    base::Result<Staged> s = Stage(source);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), HasSubstr("path escapes from the recipe directory"));
  }
  // A link that stays inside is followed.
  base::Result<Staged> s = Stage("inside/a");
  // "inside" leads to src, so this stages src/a: links on the way are followed as long as they
  // stay beneath the root.
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(support::Exists(tmp.Path("recipe/inside/a")));
  EXPECT_THAT(Stage("missing").error().message(), HasSubstr("no such file or directory"));
}

// A download server that counts its requests.
class StageURLTest : public ::testing::Test {
 protected:
  // The handler runs for every request, including those answered with 404, so requests counts
  // attempts and not successes.
  StageURLTest() {
    server =
        support::TestServer::Start({}, [this](const httplib::Request& req, httplib::Response& res) {
          ++requests;
          if (req.path == "/data.bin") {
            res.set_content(content, "application/octet-stream");
          } else {
            res.status = 404;
          }
        });
    build.DownloadDir = tmp.Path("downloads");
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server->port()) + path;
  }

  support::TempDir tmp;
  // Declared before pin, which is computed from it when the fixture is built.
  std::string content = "payload bytes";
  std::string pin = base::SHA256Hex(content);
  std::atomic<int> requests = 0;
  // Declared after content and requests, so it is destroyed before them: its handler uses both
  // through this. The counter is atomic because the handler can run on a server thread.
  std::unique_ptr<support::TestServer> server;
  StepBuild build;
};

TEST_F(StageURLTest, DownloadsOnceAndLinksFromTheCache) {
  base::Result<Staged> s =
      stageURL(base::Background(), build, URL("/data.bin"), pin, tmp.Path("in1/data"));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->digest, "sha256:" + pin);
  EXPECT_EQ(s->bytes, static_cast<int64_t>(content.size()));
  // The input and the cache entry are the same file, linked and not copied.
  EXPECT_TRUE(support::SameFile(tmp.Path("in1/data"), tmp.Path("downloads/" + pin)));

  // A second step pinning the same digest shares the cached file.
  ASSERT_TRUE(stageURL(base::Background(), build, URL("/data.bin"), pin, tmp.Path("in2/data")));
  // Still one request: the cached file was hashed, matched the pin and was linked again.
  EXPECT_EQ(requests, 1);
  EXPECT_TRUE(support::SameFile(tmp.Path("in2/data"), tmp.Path("downloads/" + pin)));

  // A cached file whose content no longer matches its name is fetched again.
  ::unlink(tmp.Path("in1/data").c_str());
  ::unlink(tmp.Path("in2/data").c_str());
  // The links in in1 and in2 were removed first, so the cache name is the last one for this file.
  // The name still claims the digest but the content no longer has it.
  tmp.Put("downloads/" + pin, "tampered");
  ASSERT_TRUE(stageURL(base::Background(), build, URL("/data.bin"), pin, tmp.Path("in3/data")));
  EXPECT_EQ(requests, 2);
  EXPECT_EQ(tmp.Read("in3/data"), content);
  // The new download was renamed over the altered file, so the pinned name is the sole entry.
  EXPECT_THAT(support::Names(tmp.Path("downloads")), ElementsAre(pin));
}

TEST_F(StageURLTest, Failures) {
  base::Result<Staged> s = stageURL(base::Background(), build, URL("/gone"), pin, tmp.Path("in/x"));
  ASSERT_FALSE(s);
  // The exact text shows that the status line is reported, with nothing added about the body.
  EXPECT_EQ(s.error().message(), "download " + URL("/gone") + ": 404 Not Found");

  // Well formed but not the digest of the content, so the request succeeds and the failure comes
  // from the comparison with the pin.
  const std::string wrong(64, 'e');
  s = stageURL(base::Background(), build, URL("/data.bin"), wrong, tmp.Path("in/x"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "download " + URL("/data.bin") + ": sha256 " + pin + ", the recipe pins " + wrong);
  // stageURL made the directory before downloading; the temporary file in it was removed when
  // download returned its error.
  EXPECT_THAT(support::Names(tmp.Path("downloads")), ::testing::IsEmpty())
      << "a failed download leaves nothing behind";
}

// Package inputs through the install services: a fake pull and a recording
// trust gate.
class StageOCITest : public ::testing::Test {
 protected:
  // Installs the two fakes before each test. They capture this and read digest and refuse when
  // called, so a test can still change both after construction.
  StageOCITest() {
    install::Services s;
    // Stands in for the network: writes a bundle with two payload files where the caller asked for
    // it and notes the reference and platform it was given.
    s.Pull = [this](const base::Context&,
                    const install::PullArgs& args) -> base::Result<install::Pulled> {
      pulled_ref = args.Ref;
      pulled_platform = args.Platform;
      manifest::Manifest m = support::MakeBundle(
          args.OutputDir, "tools", "1.0.0", {{"bin/tool", "#!tool", 0755}, {"share/doc", "d"}});
      return install::Pulled{m, digest};
    };
    // Notes what it was asked to judge and returns refuse, which admits the package while it is
    // empty.
    s.Enforce = [this](const base::Context&, const std::string& home, const std::string& ref,
                       const std::string& name, const std::string& type,
                       const install::CredentialFunc&, const std::string&) -> base::Error {
      gate.push_back(home + " " + ref + " " + name + " " + type);
      return refuse;
    };
    install::SetServices(s);
    build.PullsDir = tmp.Path("pulls");
    // Set so that stageOCI does not fall back to the store's home directory.
    build.TrustHome = tmp.Path("data");
    ::mkdir(build.PullsDir.c_str(), 0700);
  }
  // The installed functions point into this fixture, so they have to be replaced before it goes
  // away.
  ~StageOCITest() override { install::SetServices({}); }

  support::TempDir tmp;
  StepBuild build;
  std::string digest = "sha256:" + std::string(64, 'c');
  base::Error refuse;
  std::string pulled_ref;
  platform::Platform pulled_platform;
  std::vector<std::string> gate;
};

TEST_F(StageOCITest, PayloadOfThePulledPackageAdmittedByDigest) {
  // Shows that the resolved reference, not the short one, is what gets pulled and judged.
  build.ResolveRef = [](const std::string& ref) -> base::Result<std::string> {
    return "reg.example/ns/" + ref;
  };
  const platform::Platform p{"linux", "amd64"};
  base::Result<Staged> s =
      stageOCI(base::Background(), build, "tools:1.0.0", p, tmp.Path("in/tools"));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->digest, digest);
  // Six bytes of "#!tool" and one of "d".
  EXPECT_EQ(s->bytes, 7);
  EXPECT_EQ(pulled_ref, "reg.example/ns/tools:1.0.0");
  EXPECT_EQ(pulled_platform, p);
  // Exactly one judgement, in the form home, reference, name, type. The tag 1.0.0 has been
  // replaced by the pulled digest, so the policy sees the very package that was fetched.
  EXPECT_THAT(gate,
              ElementsAre(tmp.Path("data") + " reg.example/ns/tools@" + digest + " tools generic"));
  EXPECT_EQ(tmp.Read("in/tools/bin/tool"), "#!tool");
  EXPECT_EQ(support::ModeOf(tmp.Path("in/tools/bin/tool")), 0755u);
}

TEST_F(StageOCITest, RefusedPackageNeverReachesTheInputs) {
  refuse = base::Errorf("refusing reg.example/tools@{}: unsigned", digest);
  base::Result<Staged> s = stageOCI(base::Background(), build, "reg.example/tools:1.0.0",
                                    {"linux", "amd64"}, tmp.Path("in/tools"));
  ASSERT_FALSE(s);
  // The gate's error comes back as it is, without a "pull" prefix.
  EXPECT_EQ(s.error(), refuse);
  // Admission comes before dst's directory is made, so even the parent does not exist.
  EXPECT_FALSE(support::Exists(tmp.Path("in")));

  // refuse is still set, so getting this other message shows that the missing digest is caught
  // before the gate is asked.
  digest.clear();
  s = stageOCI(base::Background(), build, "reg.example/tools:1.0.0", {"linux", "amd64"},
               tmp.Path("in/tools"));
  EXPECT_EQ(s.error().message(), "pull reported no digest");
}

// A package on docker-registry on loopback, pulled and judged for real.
TEST(StageOCIRegistryTest, TheTrustPolicyJudgesThePulledDigest) {
  support::TempDir tmp;
  base::Result<support::Registry> registry = support::Registry::Start();
  ASSERT_TRUE(registry) << registry.error().message();
  const std::string bundle = tmp.Path("bundle");
  support::WriteBundle(bundle, support::TestManifest("acme/data", "2.0"),
                       {{"share/data.txt", "data\n"}});
  const std::string ref = registry->host() + "/acme/data:2.0";
  ASSERT_TRUE(ociclient::Push(base::Background(), ref, bundle, nullptr));

  StepBuild build{.PullsDir = tmp.Path("pulls"), .TrustHome = tmp.Path("trust")};
  ASSERT_EQ(::mkdir(build.PullsDir.c_str(), 0700), 0);
  const platform::Platform p{"linux", "amd64"};
  // Without a policy every package needs a signature; this one has none.
  base::Result<Staged> refused = stageOCI(base::Background(), build, ref, p, tmp.Path("in/a"));
  ASSERT_FALSE(refused);
  // The refusal keeps its exit code on the way through stageOCI.
  EXPECT_EQ(cliutil::ExitCode(refused.error()), 6);
  EXPECT_THAT(refused.error().message(),
              HasSubstr("refusing " + registry->host() + "/acme/data@sha256:"));
  EXPECT_FALSE(support::Exists(tmp.Path("in")));

  // Written between two calls for the same reference: the second sees the new policy, so the
  // earlier refusal was not remembered.
  tmp.Put("trust/trust-policy.json", "{\"require_signatures\": false}\n");
  base::Result<Staged> staged = stageOCI(base::Background(), build, ref, p, tmp.Path("in/b"));
  ASSERT_TRUE(staged) << staged.error().message();
  // Only the form is checked, as the digest is worked out when the package is pushed.
  EXPECT_TRUE(base::IsSHA256Digest(staged->digest));
  EXPECT_EQ(tmp.Read("in/b/share/data.txt"), "data\n");
  // "data\n" is five bytes long.
  EXPECT_EQ(staged->bytes, 5);
}

TEST(StageInputsTest, NamesTheFailingInputByIndex) {
  support::TempDir tmp;
  tmp.Put("recipe/a", "a");
  StepBuild build{.RecipeDir = tmp.Path("recipe")};
  // The first input has no name and takes "a" from its source; the second has an explicit name and
  // a source that does not exist.
  recipe::ImageStep step{.Name = "s", .Inputs = {{.Source = "a"}, {.Source = "b", .Name = "bee"}}};
  base::Result<StagedInputs> staged =
      stageInputs(base::Background(), build, step, {"linux", "amd64"}, tmp.Path("work/inputs-0"));
  ASSERT_FALSE(staged);
  // Indexes count from 0, so the second input is 1, and it is named "bee" and not by its path "b".
  EXPECT_THAT(staged.error().message(), ::testing::StartsWith("input 1 (bee): open "));
  EXPECT_EQ(tmp.Read("work/inputs-0/a"), "a") << "what was staged stays for the work directory";

  // With the failing input gone, the same step goes through in a fresh directory.
  step.Inputs.pop_back();
  staged =
      stageInputs(base::Background(), build, step, {"linux", "amd64"}, tmp.Path("work/inputs-1"));
  ASSERT_TRUE(staged);
  ASSERT_EQ(staged->inputs.size(), 1u);
  EXPECT_EQ(staged->inputs[0].Name, "a");
  EXPECT_EQ(staged->bytes, 1);
}

}  // namespace
}  // namespace qob::image
