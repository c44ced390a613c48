// qob killed at the steps where an interrupt leaves work half done, as kill
// -9 or a power cut stops it (QOB_TEST_KILL_AT names the step; qob stops
// itself there with SIGKILL, so each kill lands exactly there and nothing
// waits on a clock): the next run finishes or removes what the killed one
// left, and doctor and cache prune say what is there.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/held_dir.hpp"
#include "core/base/json.hpp"
#include "core/base/path.hpp"
#include "tests/e2e/qob_runner.hpp"
#include "tests/e2e/registry_fixture.hpp"
#include "tests/support/bundle.hpp"
#include "tests/support/files.hpp"

namespace qob::tests::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class InterruptTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    RequireSignatures();
  }

  // Pushes name@version (auto-signed): a command named after the package's
  // last name element that prints its version, and files linked into the
  // data home (share/<shared>/file-N, shared defaulting to the name).
  void Publish(const std::string& name, const std::string& version, const std::string& command = "",
               const std::string& shared = "") {
    manifest::Manifest m = support::TestManifest(name, version);
    m.Type = "pkg";
    m.Entrypoints = {{command.empty() ? Command(name) : command, "bin/tool"}};
    std::vector<support::BundleFile> files = {
        {"bin/tool", "#!/bin/sh\necho " + name + " " + version + "\n", 0755}};
    for (int i = 0; i < 20; ++i) {
      files.push_back({"share/" + (shared.empty() ? name : shared) + "/file-" + std::to_string(i),
                       version + "\n", 0644});
    }
    const std::string dir = qob.tmp.Path("bundles/" + name + "@" + version);
    support::WriteBundle(dir, std::move(m), files);
    RunResult push = qob({"push", Ref(name + ":" + version), dir});
    ASSERT_EQ(push.code, 0) << push.err;
  }
  static std::string Command(const std::string& name) { return base::path::Base(name); }

  // Runs qob with args, told to kill itself at step; fails the test unless
  // it died there.
  void KilledAt(const std::string& step, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& extra = {}) {
    qob.KilledAt(step, args, {.env = extra});
  }

  // The active version of name that qob list --json shows; empty for none.
  std::string ListedActive(const std::string& name) {
    RunResult list = qob({"list", "--json"});
    EXPECT_EQ(list.code, 0) << list.err;
    for (const base::json::Value& e : Parse(list)) {
      if (e["name"] == name && e["active"] == true) return e["version"];
    }
    return "";
  }

  // What the package's command prints.
  std::string RunsCommand(const std::string& name) {
    std::string out;
    base::exec::Command cmd{.path = qob.tmp.Path("bin/" + Command(name)),
                            .env = {"PATH=/usr/bin:/bin"}};
    base::Error err = base::exec::CombinedOutput(base::Background(), cmd, &out);
    EXPECT_FALSE(err) << err.message();
    return out;
  }

  // The check of qob doctor --json of that name.
  base::json::Value DoctorCheck(const std::string& name = "installs finished") {
    RunResult doctor = qob({"doctor", "--json"});
    const base::json::Value report = Parse(doctor);
    for (const base::json::Value& c : report["checks"]) {
      if (c["name"] == name) return c;
    }
    ADD_FAILURE() << "no " << name << " check:\n" << doctor.out;
    return {};
  }

  // The 20 shared files of the package as Publish made them, read back
  // from the data home: each holds the version that owns it.
  void ExpectSharedFiles(const std::string& dir, const std::string& version) {
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(qob.tmp.Read("data/share/" + dir + "/file-" + std::to_string(i)), version + "\n");
    }
  }

  // The regular files under the data and cache homes: inode to size.
  std::map<std::pair<dev_t, ino_t>, int64_t> Census() {
    std::map<std::pair<dev_t, ino_t>, int64_t> out;
    for (const std::string& root : {qob.DataHome(), qob.tmp.Path("cache")}) {
      EXPECT_FALSE(base::fs::Walk(root, [&](const std::string& rel, const base::fs::DirEntry& e) {
        if (!e.IsRegular()) return base::Error();
        struct stat st = support::Lstat(root + "/" + rel);
        out[{st.st_dev, st.st_ino}] = st.st_size;
        return base::Error();
      }));
    }
    return out;
  }
};

// An install or upgrade killed after its receipt, before or after it
// linked the command, never leaves a version that qob calls installed
// while another one runs: doctor names it with the command that finishes
// it, and the next upgrade or install finishes it.
TEST_F(InterruptTest, AnInstallCutWhileLinkingIsFinishedByTheNextRun) {
  struct Case {
    std::string name;  // of the package, one per case
    bool upgrade;      // 1.0 installed first, then upgraded to 1.1
    std::string step;  // where the install is killed
    std::string next;  // "upgrade" or "install"
  };
  const std::vector<Case> cases = {
      {"cut/up-receipt", true, "install:receipt", "upgrade"},
      {"cut/up-commands", true, "link:commands", "upgrade"},
      {"cut/up-install", true, "link:commands", "install"},
      {"cut/first-receipt", false, "install:receipt", "install"},
      {"cut/first-commands", false, "link:commands", "install"},
      {"cut/first-upgrade", false, "link:commands", "upgrade"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Publish(c.name, "1.0");
    if (c.upgrade) Publish(c.name, "1.1");
    const std::string version = c.upgrade ? "1.1" : "1.0";
    if (c.upgrade) {
      RunResult first = qob({"install", Ref(c.name + ":1.0")});
      ASSERT_EQ(first.code, 0) << first.err;
      KilledAt(c.step, {"upgrade", c.name});
    } else {
      KilledAt(c.step, {"install", Ref(c.name + ":1.0")});
    }
    EXPECT_EQ(ListedActive(c.name), c.upgrade ? "1.0" : "");
    base::json::Value check = DoctorCheck();
    EXPECT_EQ(check["ok"], false);
    EXPECT_THAT(check["note"].get<std::string>(),
                HasSubstr(c.name + "@" + version +
                          " was cut while linking into profile default "
                          "(\"qob use " +
                          c.name + "@" + version + "\" finishes it)"));

    RunResult next = c.next == "upgrade" ? qob({"upgrade", c.name})
                                         : qob({"install", Ref(c.name + ":" + version)});
    ASSERT_EQ(next.code, 0) << next.out << next.err;
    EXPECT_EQ(ListedActive(c.name), version);
    EXPECT_EQ(RunsCommand(c.name), c.name + " " + version + "\n");
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(qob.tmp.Read("data/share/" + c.name + "/file-" + std::to_string(i)),
                version + "\n");
    }
    EXPECT_EQ(DoctorCheck()["ok"], true);
    if (HasFailure()) return;
  }
}

// An install refused by the link step is no cut one: nothing of it is
// installed, doctor finds nothing to finish, and the package that owns the
// command or the shared files in the way keeps them whole.
TEST_F(InterruptTest, ARefusedInstallLeavesNothingOfItsRun) {
  Publish("probe/ku", "1.0");
  ASSERT_EQ(qob({"install", Ref("probe/ku:1.0")}).code, 0);
  struct Case {
    std::string name, command, shared;  // of the refused package
    std::string message;                // a part of the refusal
  };
  const std::vector<Case> cases = {
      {"probe/files", "files", "probe/ku", "shared file already exists: "},
      {"probe/cmd", "ku", "probe/cmd", "command already exists: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Publish(c.name, "1.0", c.command, c.shared);
    RunResult refused = qob({"install", Ref(c.name + ":1.0")});
    EXPECT_EQ(refused.code, 4) << refused.err;
    EXPECT_THAT(refused.err, HasSubstr(c.message));
    RunResult list = qob({"list", "--json"});
    EXPECT_THAT(list.out, Not(HasSubstr(c.name))) << list.out;
    EXPECT_EQ(DoctorCheck()["ok"], true);
    EXPECT_EQ(DoctorCheck("active versions linked")["ok"], true);
    EXPECT_FALSE(support::Exists(qob.tmp.Path("bin/files")));
    EXPECT_EQ(RunsCommand("probe/ku"), "probe/ku 1.0\n");
    ExpectSharedFiles("probe/ku", "1.0");
    // What doctor would once have named takes nothing either.
    RunResult use = qob({"use", c.name + "@1.0"});
    EXPECT_EQ(use.code, 3) << use.err;
    ExpectSharedFiles("probe/ku", "1.0");
  }
}

// A remove of a version cut while it was being made active, and a remove
// killed once it has unlinked a version, leave the version that stays
// active runnable, or named by doctor with the command that repairs it;
// the next remove or that command finishes it.
TEST_F(InterruptTest, RemovalsLeaveTheActiveVersionWhole) {
  // The version that stays active lost its links to a cut upgrade.
  Publish("rm/cut", "1.0");
  Publish("rm/cut", "1.1");
  ASSERT_EQ(qob({"install", Ref("rm/cut:1.0")}).code, 0);
  KilledAt("link:commands", {"upgrade", "rm/cut"});
  RunResult removed = qob({"remove", "rm/cut@1.1"});
  ASSERT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(ListedActive("rm/cut"), "1.0");
  EXPECT_EQ(RunsCommand("rm/cut"), "rm/cut 1.0\n");
  ExpectSharedFiles("rm/cut", "1.0");
  EXPECT_EQ(DoctorCheck()["ok"], true);
  EXPECT_EQ(DoctorCheck("active versions linked")["ok"], true);

  // A remove killed once the active version is unlinked: doctor names the
  // repair, and the next remove finishes the removal.
  Publish("rm/killed", "1.0");
  ASSERT_EQ(qob({"install", Ref("rm/killed:1.0")}).code, 0);
  KilledAt("remove:unlinked", {"remove", "rm/killed"});
  base::json::Value check = DoctorCheck("active versions linked");
  EXPECT_EQ(check["ok"], false);
  EXPECT_THAT(check["note"].get<std::string>(),
              HasSubstr("rm/killed@1.0 in profile default: 21 link(s) missing"));
  EXPECT_THAT(check["note"].get<std::string>(),
              HasSubstr("(\"qob link rm/killed@1.0\" repairs it)"));
  RunResult again = qob({"remove", "rm/killed"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(ListedActive("rm/killed"), "");
  EXPECT_EQ(DoctorCheck("active versions linked")["ok"], true);

  // A remove of an inactive version that held the active one's links,
  // killed once it unlinked them: the repair doctor names gives them back.
  Publish("rm/held", "1.0");
  Publish("rm/held", "1.1");
  ASSERT_EQ(qob({"install", Ref("rm/held:1.1")}).code, 0);
  ASSERT_EQ(qob({"install", Ref("rm/held:1.0")}).code, 0);
  ASSERT_EQ(qob({"link", "rm/held@1.1"}).code, 0);
  EXPECT_EQ(RunsCommand("rm/held"), "rm/held 1.1\n");
  KilledAt("remove:unlinked", {"remove", "rm/held@1.1"});
  check = DoctorCheck("active versions linked");
  EXPECT_EQ(check["ok"], false);
  EXPECT_THAT(check["note"].get<std::string>(), HasSubstr("(\"qob link rm/held@1.0\" repairs it)"));
  RunResult link = qob({"link", "rm/held@1.0"});
  ASSERT_EQ(link.code, 0) << link.err;
  EXPECT_EQ(RunsCommand("rm/held"), "rm/held 1.0\n");
  ExpectSharedFiles("rm/held", "1.0");
  EXPECT_EQ(DoctorCheck("active versions linked")["ok"], true);
}

// A link into a profile killed half-way is finished by running it again:
// the links it made into the version are its own.
TEST_F(InterruptTest, ACutLinkIsFinishedByRunningItAgain) {
  Publish("ln/tool", "1.0");
  ASSERT_EQ(qob({"install", Ref("ln/tool:1.0")}).code, 0);
  const std::string lab = qob.tmp.Path("lab");
  ASSERT_EQ(qob({"profile", "create", "--root", lab, "lab"}).code, 0);
  KilledAt("link:commands", {"link", "--profile", "lab", "ln/tool@1.0"});
  EXPECT_TRUE(support::Exists(lab + "/bin/tool"));
  EXPECT_FALSE(support::Exists(lab + "/share/ln/tool/file-0"));
  RunResult again = qob({"link", "--profile", "lab", "ln/tool@1.0"});
  ASSERT_EQ(again.code, 0) << again.err;
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(qob.tmp.Read("lab/share/ln/tool/file-" + std::to_string(i)), "1.0\n");
  }
}

// What a killed install, build or pull leaves beside its destination (a
// store directory's staging, a build's bundle, a pull's copy onto another
// file system) is removed by the next run into the same place, and what a
// live run holds there is not; what lies under the store and the cache also
// goes with cache prune, whose figure is what leaves the disk.
TEST_F(InterruptTest, WhatAKilledRunLeavesGoesWithTheNextRun) {
  Publish("left/tool", "1.0");
  const std::string ref = Ref("left/tool:1.0");
  // A live run's directory beside each destination, held by this process.
  auto live = [&](const std::string& parent, const std::string& prefix) {
    EXPECT_FALSE(base::fs::MkdirAll(parent));
    base::Result<base::fs::HeldDir> held = base::fs::HeldDir::Create(parent, prefix);
    EXPECT_TRUE(held) << held.error().message();
    return held ? std::move(*held) : base::fs::HeldDir();
  };
  auto names = [](const std::string& dir, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& n : support::Names(dir)) {
      if (n.starts_with(prefix)) out.push_back(n);
    }
    return out;
  };

  // The store directory's staging, filled, as the install is killed.
  const std::string version_dir = qob.DataHome() + "/store/left/tool/1.0";
  base::fs::HeldDir store_live = live(version_dir, ".store-");
  KilledAt("store:filled", {"install", ref});
  EXPECT_EQ(names(version_dir, ".store-").size(), 2u);
  // The install's own staging under the cache home.
  EXPECT_THAT(names(qob.tmp.Path("cache/staging"), "install-"), ::testing::SizeIs(1));
  // What a removal cut short left in the store's trash, and an old step
  // layer whose file is also linked as a step download.
  qob.tmp.Put("data/store/.gc-planted/dir/payload/f", std::string(3000, 't'));
  const std::string layer =
      qob.tmp.Put("cache/image-steps/layers/k/layer.tar.gz", std::string(5000, 'l'));
  const std::string record = qob.tmp.Put("cache/image-steps/layers/k/layer.json", "{}");
  const std::string download = qob.tmp.Path("cache/image-steps/downloads/" + std::string(64, 'a'));
  ASSERT_FALSE(base::fs::MkdirAll(base::path::Dir(download)));
  ASSERT_EQ(::link(layer.c_str(), download.c_str()), 0);
  const struct timespec long_ago[2] = {{.tv_sec = 1000000000, .tv_nsec = 0},
                                       {.tv_sec = 1000000000, .tv_nsec = 0}};
  for (const std::string& old : {record, download}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), long_ago, AT_SYMLINK_NOFOLLOW), 0);
  }
  // cache prune frees what it says: each file once, though the staging's
  // files are links to the blobs it removes too, and the step layer's file
  // is a step download as well.
  RunResult dry = qob({"cache", "prune", "--dry-run", "--json"});
  ASSERT_EQ(dry.code, 0) << dry.err;
  const auto before = Census();
  RunResult prune = qob({"cache", "prune", "--json"});
  ASSERT_EQ(prune.code, 0) << prune.err;
  const auto after = Census();
  int64_t freed = 0;
  for (const auto& [inode, size] : before) freed += after.contains(inode) ? 0 : size;
  base::json::Value v = Parse(prune);
  EXPECT_GT(freed, 20);
  EXPECT_GT(freed, 3000 + 5000);
  EXPECT_EQ(v["FreedBytes"].get<int64_t>() + v["StagingBytes"].get<int64_t>() +
                v["image_steps"]["removed_step_bytes"].get<int64_t>(),
            freed)
      << prune.out;
  EXPECT_FALSE(support::Exists(qob.tmp.Path("data/store/.gc-planted")));
  EXPECT_EQ(Parse(dry)["FreedBytes"], v["FreedBytes"]);
  EXPECT_EQ(Parse(dry)["StagingBytes"], v["StagingBytes"]);
  EXPECT_EQ(Parse(dry)["image_steps"]["removed_step_bytes"],
            v["image_steps"]["removed_step_bytes"]);
  EXPECT_EQ(names(version_dir, ".store-"),
            (std::vector<std::string>{base::path::Base(store_live.Path())}));
  EXPECT_THAT(names(qob.tmp.Path("cache/staging"), "install-"), IsEmpty());
  // A planted leftover without a manifest goes with the next install there.
  qob.tmp.Put("data/store/left/tool/1.0/.store-planted/payload/bin/tool", "half");
  RunResult installed = qob({"install", ref});
  ASSERT_EQ(installed.code, 0) << installed.err;
  EXPECT_EQ(names(version_dir, ".store-"),
            (std::vector<std::string>{base::path::Base(store_live.Path())}));

  // A build's staging beside its output.
  ASSERT_EQ(qob({"init", "--name", "acme/hello"}).code, 0);
  const std::string dist = qob.WorkDir() + "/dist";
  base::fs::HeldDir build_live = live(dist, ".qob-build-");
  KilledAt("build:staged", {"build", "--output", "dist/hello"});
  EXPECT_EQ(names(dist, ".qob-build-").size(), 2u);
  RunResult built = qob({"build", "--output", "dist/hello"});
  ASSERT_EQ(built.code, 0) << built.err;
  EXPECT_EQ(names(dist, ".qob-build-"),
            (std::vector<std::string>{base::path::Base(build_live.Path())}));

  // A pull's copy beside its output, with the cache home on another file
  // system so that the bundle is copied rather than renamed.
  const std::map<std::string, std::string> elsewhere = {
      {"QOB_CACHE_HOME", "/dev/shm/" + base::path::Base(qob.tmp.Path("")) + "-cache"}};
  const std::string got = qob.WorkDir() + "/got";
  base::fs::HeldDir pull_live = live(got, ".qob-pull-");
  KilledAt("pull:copied", {"pull", "--output", "got/a", ref}, elsewhere);
  EXPECT_EQ(names(got, ".qob-pull-").size(), 2u);
  RunResult pulled = qob({"pull", "--output", "got/b", ref}, {.env = elsewhere});
  EXPECT_FALSE(base::fs::RemoveAll(elsewhere.at("QOB_CACHE_HOME")));
  ASSERT_EQ(pulled.code, 0) << pulled.err;
  EXPECT_EQ(names(got, ".qob-pull-"),
            (std::vector<std::string>{base::path::Base(pull_live.Path())}));
  EXPECT_FALSE(support::Exists(got + "/a"));
  EXPECT_TRUE(support::Exists(got + "/b/zorvik-package.json"));
}

// A redeployment killed once it has moved the files it replaces aside:
// the next deployment, and the removal, of that target take the backups
// away, and only the files of the deployment stay.
TEST_F(InterruptTest, AKilledRedeploymentLeavesNoBackupAfterTheNextRun) {
  Publish("left/site", "1.0");
  Publish("left/site", "2.0");
  const std::string target = qob.WorkDir() + "/www";
  auto deploy = [&](const std::string& v) -> std::vector<std::string> {
    return {"deploy", "--target", target, Ref("left/site:" + v)};
  };
  auto backups = [&] {
    std::vector<std::string> out;
    for (const std::string& n : support::Names(target)) {
      if (n.find(".qob-backup") != std::string::npos) out.push_back(n);
    }
    return out;
  };
  for (const std::string next : {"deploy", "undeploy"}) {
    SCOPED_TRACE(next);
    RunResult first = qob(deploy("1.0"));
    ASSERT_EQ(first.code, 0) << first.err;
    KilledAt("deploy:moved-aside", deploy("2.0"));
    EXPECT_THAT(backups(), ::testing::SizeIs(1));
    RunResult again =
        next == "deploy" ? qob(deploy("2.0")) : qob({"undeploy", "--target", target, "left/site"});
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_THAT(backups(), IsEmpty());
    const std::vector<std::string> want =
        next == "deploy" ? std::vector<std::string>{"bin", "share"} : std::vector<std::string>{};
    EXPECT_EQ(support::Names(target), want);
  }
}

}  // namespace
}  // namespace qob::tests::e2e
