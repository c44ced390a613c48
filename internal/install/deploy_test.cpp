#include "internal/install/deploy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "core/base/fs_by_path.hpp"
#include "core/base/hash.hpp"
#include "core/base/held_dir.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/install/pins.hpp"
#include "internal/install/test_env.hpp"

namespace qob::install {
namespace {

using fixture::Env;
using fixture::Exists;
using fixture::Names;
using fixture::Package;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

Package Site(const std::string& version, std::vector<fixture::BundleFile> files,
             const std::string& name = "acme/site") {
  return Package{.name = name, .version = version, .type = "generic", .files = std::move(files)};
}

struct DeployEnv : Env {
  std::string target = dir.Path("www");

  base::Result<DeployReceipt> Run(const Package& p, DeployOptions opts = {}) {
    return Deploy(ctx, home, Publish(p), target, opts);
  }
  std::string Read(const std::string& rel) const { return dir.Read("www/" + rel); }
};

TEST(DeployTest, CopiesThePayloadAndRecordsIt) {
  DeployEnv env;
  base::Result<DeployReceipt> r =
      env.Run(Site("1.0", {{"index.html", "<h1>1</h1>"}, {"css/site.css", "body{}", 0600}}),
              {.Platform = platform::Platform{.OS = "linux", .Arch = "amd64"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(env.Read("index.html"), "<h1>1</h1>");
  EXPECT_EQ(env.Read("css/site.css"), "body{}");
  EXPECT_EQ(r->Target, env.target);
  EXPECT_EQ(r->Reference, "reg.example/acme/site:1.0");
  EXPECT_EQ(r->Platform, "linux/amd64");
  EXPECT_EQ(r->DeployedAt, env.now);
  ASSERT_EQ(env.gate_calls.size(), 1u);
  EXPECT_EQ(env.gate_calls[0].ref,
            "reg.example/acme/site@" + fixture::DigestOf("reg.example/acme/site:1.0"));
  EXPECT_TRUE(Names(env.tmp).empty());

  const std::string key = base::SHA256Hex(env.target).substr(0, 32);
  EXPECT_EQ(deployReceiptPath(env.home, "acme/site", env.target),
            env.home + "/deployments/acme/site/" + key + ".json");
  EXPECT_EQ(env.dir.Read("data/deployments/acme/site/" + key + ".json"),
            "{\n"
            "  \"name\": \"acme/site\",\n"
            "  \"version\": \"1.0\",\n"
            "  \"reference\": \"reg.example/acme/site:1.0\",\n"
            "  \"target\": \"" +
                env.target +
                "\",\n"
                "  \"platform\": \"linux/amd64\",\n"
                "  \"files\": [\n"
                "    {\n"
                "      \"path\": \"index.html\",\n"
                "      \"digest\": \"" +
                base::SHA256Digest("<h1>1</h1>") +
                "\",\n"
                "      \"mode\": 420\n"
                "    },\n"
                "    {\n"
                "      \"path\": \"css/site.css\",\n"
                "      \"digest\": \"" +
                base::SHA256Digest("body{}") +
                "\",\n"
                "      \"mode\": 384\n"
                "    }\n"
                "  ],\n"
                "  \"deployed_at\": \"2026-03-04T05:06:07.89Z\"\n"
                "}\n");
  base::Result<std::optional<DeployReceipt>> read =
      ReadDeployReceipt(env.home, "acme/site", env.target);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, *r);
}

TEST(DeployTest, ARelativeTargetNamesTheSameDeployment) {
  DeployEnv env;
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(env.dir.path().c_str()), 0);
  base::Result<DeployReceipt> r =
      Deploy(env.ctx, env.home, env.Publish(Site("1.0", {{"a", "1"}})), "./www/", {});
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Target, env.target);
  EXPECT_TRUE(ReadDeployReceipt(env.home, "acme/site", env.target).value());
}

TEST(DeployTest, RedeployingReplacesOwnedFilesAndDropsStaleOnes) {
  DeployEnv env;
  ASSERT_TRUE(env.Run(Site("1.0", {{"index.html", "1"}, {"old/deep/gone.txt", "g"}})));
  env.now = env.now.Add(std::chrono::minutes(1));
  ASSERT_TRUE(env.Run(Site("1.0", {{"index.html", "1"}, {"old/deep/gone.txt", "g"}})));
  EXPECT_EQ(Names(env.target), (std::vector<std::string>{"index.html", "old"}));

  base::Result<DeployReceipt> r = env.Run(Site("2.0", {{"index.html", "2"}}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->DeployedAt, env.now);
  EXPECT_EQ(env.Read("index.html"), "2");
  // Directories the stale file leaves empty go, the target stays.
  EXPECT_EQ(Names(env.target), std::vector<std::string>{"index.html"});
  auto [removed, err] = RemoveDeployment(env.home, "acme/site", env.target);
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(Exists(env.target));
  EXPECT_TRUE(Names(env.target).empty());
}

TEST(DeployTest, UnownedFilesNeedForce) {
  DeployEnv env;
  env.dir.Put("www/b.txt", "the user's");
  base::Result<DeployReceipt> r = env.Run(Site("1.0", {{"a.txt", "a"}, {"b.txt", "b"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refusing to overwrite " + env.target +
                                     "/b.txt: not owned by a previous deployment of acme/site "
                                     "(use --force)");
  // What was written before the conflict is rolled back.
  EXPECT_EQ(Names(env.target), std::vector<std::string>{"b.txt"});
  EXPECT_EQ(env.Read("b.txt"), "the user's");
  EXPECT_TRUE(DeploymentsOf(env.home, "acme/site")->empty());

  ASSERT_TRUE(env.Run(Site("1.0", {{"a.txt", "a"}, {"b.txt", "b"}}), {.Force = true}));
  EXPECT_EQ(env.Read("b.txt"), "b");
  EXPECT_EQ(Names(env.target), (std::vector<std::string>{"a.txt", "b.txt"}));

  // A second package owns nothing of the first.
  Package other = Site("1.0", {{"b.txt", "other"}}, "acme/other");
  EXPECT_FALSE(env.Run(other));
  EXPECT_TRUE(env.Run(other, {.Force = true}));
}

TEST(DeployTest, AFailureRestoresThePreviousDeployment) {
  DeployEnv env;
  // A file where the package needs a directory fails its last file.
  env.dir.Put("www/c", "a file");
  const Package broken = Site("2.0", {{"a", "a2"}, {"b", "b2"}, {"c/d", "d2"}});
  ASSERT_FALSE(env.Run(broken, {.Force = true}));
  EXPECT_EQ(Names(env.target), std::vector<std::string>{"c"});
  EXPECT_TRUE(DeploymentsOf(env.home, "acme/site")->empty());

  ASSERT_TRUE(env.Run(Site("1.0", {{"a", "a1"}, {"b", "b1"}})));
  const std::string receipt_path = deployReceiptPath(env.home, "acme/site", env.target).value();
  const std::string receipt = base::fs::ReadFile(receipt_path).value();
  ASSERT_FALSE(env.Run(broken, {.Force = true}));
  EXPECT_EQ(env.Read("a"), "a1");
  EXPECT_EQ(env.Read("b"), "b1");
  EXPECT_EQ(env.Read("c"), "a file");
  EXPECT_EQ(Names(env.target), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(base::fs::ReadFile(receipt_path).value(), receipt);
}

// A backup must not land on another file: neither on a path this
// deployment writes nor on a file already there.
TEST(DeployTest, BackupsNeverTakeAnotherFilesName) {
  DeployEnv env;
  ASSERT_TRUE(env.Run(Site("1.0", {{"x", "x1"}, {"x.qob-backup", "b1"}})));
  ASSERT_TRUE(env.Run(Site("2.0", {{"x", "x2"}, {"x.qob-backup", "b2"}})));
  EXPECT_EQ(env.Read("x"), "x2");
  EXPECT_EQ(env.Read("x.qob-backup"), "b2");
  EXPECT_EQ(Names(env.target), (std::vector<std::string>{"x", "x.qob-backup"}));

  env.dir.Put("www/notes", "mine");
  env.dir.Put("www/notes.qob-backup", "also mine");
  ASSERT_TRUE(env.Run(Site("1.0", {{"notes", "theirs"}}, "acme/notes"), {.Force = true}));
  EXPECT_EQ(env.Read("notes"), "theirs");
  EXPECT_EQ(env.Read("notes.qob-backup"), "also mine");
}

// A directory or a file of the target replaced by a link, before the first
// deployment or between a deployment and the next one or its removal:
// nothing outside the target is written or removed through it.
TEST(DeployTest, NothingIsWrittenOrRemovedThroughALinkInTheTarget) {
  enum class When { kBeforeDeploy, kBeforeRedeploy, kBeforeUndeploy };
  struct Case {
    const char* name;
    const char* replaced;  // the path of the target that becomes a link
    When when;
    bool succeeds;  // whether the operation after the change succeeds
  };
  const std::vector<Case> cases = {
      {"a directory, then a deployment", "css", When::kBeforeDeploy, false},
      {"a directory, then a redeployment", "css", When::kBeforeRedeploy, false},
      {"a directory, then the removal", "css", When::kBeforeUndeploy, true},
      {"a file, then a deployment", "index.html", When::kBeforeDeploy, true},
      {"a file, then a redeployment", "index.html", When::kBeforeRedeploy, true},
      {"a file, then the removal", "index.html", When::kBeforeUndeploy, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeployEnv env;
    const std::string outside = env.dir.Path("outside");
    env.dir.Put("outside/site.css", "not qob's");
    env.dir.Put("outside/index.html", "not qob's");
    auto version = [](const std::string& v) {
      return Site(v, {{"index.html", "<h1>" + v + "</h1>"}, {"css/site.css", "body{}" + v}});
    };
    auto link = [&] {
      const std::string at = env.target + "/" + c.replaced;
      ASSERT_FALSE(base::fs::MkdirAll(env.target));
      ASSERT_FALSE(base::fs::RemoveAll(at));
      const std::string to = std::string(c.replaced) == "css" ? outside : outside + "/index.html";
      ASSERT_EQ(::symlink(to.c_str(), at.c_str()), 0);
    };
    if (c.when != When::kBeforeDeploy) {
      ASSERT_TRUE(env.Run(version("1.0")));
    }
    link();
    if (c.when == When::kBeforeUndeploy) {
      auto [removed, err] = RemoveDeployment(env.home, "acme/site", env.target);
      EXPECT_EQ(static_cast<bool>(err), !c.succeeds) << err.message();
      // A link at a recorded path, or where a directory was, is not what
      // was deployed: it stays.
      EXPECT_TRUE(Exists(env.target + "/" + c.replaced));
    } else {
      base::Result<DeployReceipt> r = env.Run(version("2.0"), {.Force = true});
      EXPECT_EQ(r.has_value(), c.succeeds) << (r ? "" : r.error().message());
      if (!r) {
        EXPECT_THAT(r.error().message(), HasSubstr("path goes through a symbolic link"));
      } else {
        EXPECT_EQ(env.Read(c.replaced), "<h1>2.0</h1>");  // a file of its own now
      }
    }
    EXPECT_EQ(Names(outside), (std::vector<std::string>{"index.html", "site.css"}));
    EXPECT_EQ(env.dir.Read("outside/site.css"), "not qob's");
    EXPECT_EQ(env.dir.Read("outside/index.html"), "not qob's");
    for (const std::string& name : Names(env.target)) {
      EXPECT_THAT(name, ::testing::Not(HasSubstr(".qob-backup")));
    }
  }
}

// The receipts are written beneath the data home: a link in place of their
// directory, or of the package's directory in it, makes the deployment
// refuse by name, undo what it wrote into the target, and write nothing
// where the link leads.
TEST(DeployTest, NoReceiptIsWrittenThroughALinkInTheDataHome) {
  for (const char* replaced : {"deployments", "deployments/acme"}) {
    SCOPED_TRACE(replaced);
    DeployEnv env;
    env.dir.Put("outside/site.css", "not qob's");
    const std::string at = env.home + "/" + replaced;
    ASSERT_FALSE(base::fs::MkdirAll(base::path::Dir(at)));
    ASSERT_EQ(::symlink(env.dir.Path("outside").c_str(), at.c_str()), 0);
    base::Result<DeployReceipt> r = env.Run(Site("1.0", {{"index.html", "<h1>1</h1>"}}));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(at + ": path goes through a symbolic link"));
    EXPECT_EQ(Names(env.dir.Path("outside")), std::vector<std::string>{"site.css"});
    EXPECT_EQ(env.dir.Read("outside/site.css"), "not qob's");
    EXPECT_FALSE(Exists(env.target + "/index.html"));
  }
}

// What a deployment killed with files moved aside leaves, a held backup
// directory nobody holds any more, goes with the next deployment or
// removal of that target, and a live one's stays.
TEST(DeployTest, BackupsOfAKilledDeploymentGoWithTheNextRun) {
  for (bool undeploy : {false, true}) {
    SCOPED_TRACE(undeploy ? "undeploy" : "deploy");
    DeployEnv env;
    ASSERT_TRUE(env.Run(Site("1.0", {{"a", "a1"}, {"sub/b", "b1"}})));
    env.dir.Put("www/.qob-backup-0123abcd/sub/b", "b0");
    base::Result<base::fs::HeldDir> live = base::fs::HeldDir::Create(env.target, ".qob-backup-");
    ASSERT_TRUE(live);
    if (undeploy) {
      ASSERT_FALSE(RemoveDeployment(env.home, "acme/site", env.target).error);
    } else {
      ASSERT_TRUE(env.Run(Site("2.0", {{"a", "a2"}})));
    }
    std::vector<std::string> want = {live->Name()};
    if (!undeploy) want.push_back("a");
    EXPECT_EQ(Names(env.target), want);
  }
}

// Receipts are read back from disk: a recorded path that leaves the target
// stops the removal before anything is deleted.
TEST(DeployTest, RecordedPathsAreCheckedBeforeRemoving) {
  DeployEnv env;
  ASSERT_TRUE(env.Run(Site("1.0", {{"a", "a"}})));
  const std::string outside = env.dir.Put("precious", "keep me");
  base::Result<std::string> path = deployReceiptPath(env.home, "acme/site", env.target);
  ASSERT_TRUE(path);
  std::string text = env.dir.Read("data/deployments/acme/site/" + base::path::Base(*path));
  const std::string needle = "\"path\": \"a\"";
  ASSERT_NE(text.find(needle), std::string::npos);
  text.replace(text.find(needle), needle.size(), "\"path\": \"../precious\"");
  ASSERT_FALSE(base::fs::WriteFile(*path, text));

  auto [removed, err] = RemoveDeployment(env.home, "acme/site", env.target);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "deployment receipt " + *path +
                               ": invalid file path \"../precious\": must be a clean relative "
                               "slash-separated path");
  EXPECT_EQ(env.dir.Read("precious"), "keep me");
  EXPECT_TRUE(Exists(*path));

  base::Result<DeployReceipt> again = env.Run(Site("2.0", {{"b", "b"}}));
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message(), HasSubstr("invalid file path \"../precious\""));
  EXPECT_EQ(env.dir.Read("precious"), "keep me");
  EXPECT_FALSE(Exists(env.target + "/b"));
  (void)outside;
}

TEST(DeployTest, RemoveDeployment) {
  DeployEnv env;
  auto [none, missing] = RemoveDeployment(env.home, "acme/site", env.target);
  EXPECT_EQ(missing.message(), "no deployment of acme/site recorded at " + env.target);

  ASSERT_TRUE(env.Run(Site("1.0", {{"a", "a"}, {"sub/b", "b"}})));
  env.dir.Put("www/sub/b", "changed by the user");
  env.dir.Put("www/mine", "not deployed");
  auto [removed, err] = RemoveDeployment(env.home, "acme/site", env.target);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(removed.Receipt.Version, "1.0");
  EXPECT_EQ(removed.Kept, std::vector<std::string>{env.target + "/sub/b"});
  EXPECT_EQ(Names(env.target), (std::vector<std::string>{"mine", "sub"}));
  EXPECT_EQ(env.Read("sub/b"), "changed by the user");
  EXPECT_TRUE(ListDeployments(env.home)->empty());
}

// Every file below dir, links as their text, so that a tree can be compared
// byte for byte.
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string rel = std::filesystem::relative(e.path(), dir).string();
    if (e.is_symlink()) {
      out[rel] = "-> " + std::filesystem::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[rel] = "/";
    } else {
      out[rel] = base::fs::ReadFile(e.path().string()).value();
    }
  }
  return out;
}

// A link in the target's place, put there after a deployment or before the
// first: every road that writes, removes or replaces files (a first
// deployment, undeploying, a redeployment that drops a file, one that
// rewrites the same files, forced or not) is refused by the target's name,
// and the tree the link leads to stays byte for byte, whether its files
// differ from the package's or are the same.
TEST(DeployTest, ATargetSwappedForALinkIsRefused) {
  enum class Road { kFirst, kUndeploy, kRedeployDropping, kRedeploySame, kRedeployForced };
  const std::vector<std::pair<const char*, Road>> roads = {
      {"a first deployment", Road::kFirst},
      {"undeploy", Road::kUndeploy},
      {"a redeployment that drops a file", Road::kRedeployDropping},
      {"a redeployment of the same files", Road::kRedeploySame},
      {"a forced redeployment", Road::kRedeployForced},
  };
  for (const auto& [road_name, road] : roads) {
    for (bool same_content : {false, true}) {
      SCOPED_TRACE(std::string(road_name) + (same_content ? ", same content" : ", own content"));
      DeployEnv env;
      const Package v1 = Site("1.0", {{"bin/tool", "#!tool 1"}, {"share/site/readme", "read 1"}});
      if (road != Road::kFirst) {
        ASSERT_TRUE(env.Run(v1));
        ASSERT_EQ(::rename(env.target.c_str(), env.dir.Path("www.old").c_str()), 0);
      }
      env.dir.Put("victim/bin/tool", same_content ? "#!tool 1" : "the victim's tool");
      env.dir.Put("victim/share/site/readme", same_content ? "read 1" : "the victim's readme");
      const std::string victim = env.dir.Path("victim");
      ASSERT_EQ(::symlink(victim.c_str(), env.target.c_str()), 0);
      const auto before = Tree(victim);

      base::Error err;
      if (road == Road::kUndeploy) {
        err = RemoveDeployment(env.home, "acme/site", env.target).error;
      } else {
        const Package next =
            road == Road::kRedeployDropping
                ? Site("2.0", {{"bin/tool", "#!tool 2"}})
                : Site("1.0", {{"bin/tool", "#!tool 1"}, {"share/site/readme", "read 1"}});
        base::Result<DeployReceipt> r = env.Run(next, {.Force = road == Road::kRedeployForced});
        if (!r) err = r.error();
      }
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), "deployment target " + env.target +
                                   " is a symbolic link: a deployment goes into a directory "
                                   "itself, and nothing is written or removed through a link");
      EXPECT_EQ(Tree(victim), before);
      EXPECT_EQ(ReadDeployReceipt(env.home, "acme/site", env.target).value().has_value(),
                road != Road::kFirst);
    }
  }
}

// Within the target itself, a recorded file that no longer holds what was
// deployed (other content, a link, a directory) is someone else's: the
// removal of the deployment and a redeployment that no longer has it
// leave it in place (the removal lists it) and take the rest.
TEST(DeployTest, AChangedRecordedFileStays) {
  struct Change {
    const char* name;
    std::function<void(DeployEnv&)> apply;
  };
  const std::vector<Change> changes = {
      {"other content", [](DeployEnv& env) { env.dir.Put("www/share/site/readme", "mine"); }},
      {"a link",
       [](DeployEnv& env) {
         const std::string at = env.target + "/share/site/readme";
         ASSERT_EQ(::unlink(at.c_str()), 0);
         ASSERT_EQ(::symlink(env.dir.Put("elsewhere", "read 1").c_str(), at.c_str()), 0);
       }},
      {"a directory",
       [](DeployEnv& env) {
         ASSERT_FALSE(base::fs::RemoveAll(env.target + "/share/site/readme"));
         env.dir.Put("www/share/site/readme/mine", "mine");
       }},
  };
  for (const Change& change : changes) {
    for (bool undeploy : {true, false}) {
      SCOPED_TRACE(std::string(change.name) + (undeploy ? ", undeploy" : ", redeploy"));
      DeployEnv env;
      ASSERT_TRUE(
          env.Run(Site("1.0", {{"bin/tool", "#!tool 1"}, {"share/site/readme", "read 1"}})));
      change.apply(env);
      const auto kept = Tree(env.target + "/share");
      if (undeploy) {
        auto [removed, err] = RemoveDeployment(env.home, "acme/site", env.target);
        ASSERT_FALSE(err) << err.message();
        EXPECT_EQ(removed.Kept, std::vector<std::string>{env.target + "/share/site/readme"});
        EXPECT_FALSE(Exists(env.target + "/bin"));
      } else {
        base::Result<DeployReceipt> r = env.Run(Site("2.0", {{"bin/tool", "#!tool 2"}}));
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(env.Read("bin/tool"), "#!tool 2");
      }
      EXPECT_EQ(Tree(env.target + "/share"), kept);
    }
  }
}

TEST(DeployTest, ListingsAreSortedAndSkipHiddenFiles) {
  DeployEnv env;
  EXPECT_TRUE(ListDeployments(env.home)->empty());
  const std::string a = env.dir.Path("a-target"), b = env.dir.Path("b-target");
  ASSERT_TRUE(Deploy(env.ctx, env.home, env.Publish(Site("1", {{"f", "1"}})), b, {}));
  ASSERT_TRUE(Deploy(env.ctx, env.home, env.Publish(Site("1", {{"f", "1"}})), a, {}));
  ASSERT_TRUE(Deploy(env.ctx, env.home, env.Publish(Site("1", {{"g", "1"}}, "aaa")), a, {}));
  env.dir.Put("data/deployments/acme/site/.deploy-123.json", "half written");
  base::Result<std::vector<DeployReceipt>> all = ListDeployments(env.home);
  ASSERT_TRUE(all) << all.error().message();
  std::vector<std::string> rows;
  for (const DeployReceipt& r : *all) rows.push_back(r.Name + " " + r.Target);
  EXPECT_THAT(rows, ElementsAre("aaa " + a, "acme/site " + a, "acme/site " + b));
  EXPECT_EQ(DeploymentsOf(env.home, "acme/site")->size(), 2u);
  EXPECT_EQ(deployedVersions(env.home, "acme/site"), std::vector<std::string>{"1"});

  const std::string broken = env.dir.Put("data/deployments/acme/broken.json", "{\"files\": 3}");
  base::Result<std::vector<DeployReceipt>> bad = ListDeployments(env.home);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("deployment receipt " + broken + ": "));
}

TEST(DeployTest, PinsAndTheGateComeFirst) {
  DeployEnv env;
  ASSERT_FALSE(writePins(env.home, {{"acme/site", "1.0"}}));
  base::Result<DeployReceipt> pinned = env.Run(Site("2.0", {{"a", "a"}}));
  ASSERT_FALSE(pinned);
  EXPECT_EQ(cliutil::ExitCode(pinned.error()), 4);
  EXPECT_EQ(pinned.error().message(),
            "acme/site is pinned at 1.0 (run qob unpin acme/site to deploy 2.0)");
  EXPECT_TRUE(env.Run(Site("1.0", {{"a", "a"}})));

  env.gate_refusal = cliutil::Codedf(cliutil::Kind::kTrust, "refusing: unsigned");
  base::Result<DeployReceipt> refused = env.Run(Site("1.0", {{"z", "z"}}), {.Force = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(cliutil::ExitCode(refused.error()), 6);
  EXPECT_FALSE(Exists(env.target + "/z"));
}

}  // namespace
}  // namespace qob::install
