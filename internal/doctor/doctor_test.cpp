/*
 * Exercises the doctor report against temporary trees: a healthy store that passes, a damaged one
 * that fails, and narrower cases for hooks, a missing data home, the CA file, cut installs, links
 * and writability. The Doctor fixture points the QOB_*_HOME variables and PATH into one temporary
 * root, after which tests build state on disk, call Run or Paths and compare names and notes word
 * for word. Two tests also take a Snapshot before and after Run to show that nothing changed. The
 * ActivationCheck, LinksCheck and WritableCheck tests call their check function directly with a
 * home of their own.
 */
#include "internal/doctor/doctor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/unicode.hpp"
#include "core/trust/known_keys.hpp"
#include "internal/config/testing_env.hpp"
#include "internal/install/profiles.hpp"
#include "internal/install/test_env.hpp"
#include "internal/store/activation.hpp"
#include "internal/store/home.hpp"
#include "internal/store/receipt.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"

namespace qob::doctor {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Everything below a directory: each path with its type, mode, size,
// modification time and content. The data home's time is left out: the
// writable check's probe file, created and removed in it, moves it.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  // An ordered map keyed by the path relative to root, so two snapshots compare with == and gtest
  // prints the entries that differ.
  std::map<std::string, std::string> out;
  EXPECT_FALSE(base::fs::Walk(root, [&](const std::string& rel, const base::fs::DirEntry& e) {
    struct stat st {};
    // lstat describes a symbolic link itself, so a link replaced by a copy of its target shows up
    // as a change of type.
    const std::string path = root + "/" + rel;
    ::lstat(path.c_str(), &st);
    std::string content;
    // Only regular files are read. An unreadable one gets a marker instead of failing the walk,
    // and its mode, size and time are still compared.
    if (e.IsRegular()) content = base::fs::ReadFile(path).value_or("<unreadable>");
    const std::string mtime =
        rel == "qob/data" ? "" : fmt::format("{}.{}", st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    // st_mode is written in octal with its file type bits, so a regular file with mode 0644 reads
    // 100644 and a directory with mode 0755 reads 40755.
    out[rel] = fmt::format("{:o} {} {} {}", st.st_mode, st.st_size, mtime, content);
    return base::Error();
  }));
  return out;
}

// A store and settings under one temporary root: the settings tree of the
// settings package, the homes of qob in <root>/qob/{data,cache,bin,...},
// PATH holding the bin directory and the system's programs.
class Doctor : public ::testing::Test {
 protected:
  Doctor() {
    // Each home gets the lower-case name of its kind, so QOB_DATA_HOME becomes <root>/qob/data.
    // The variables are only set here. No directory is created, which the missing data home test
    // relies on.
    for (const char* kind : {"CONFIG", "DATA", "STATE", "CACHE", "RUNTIME", "LOG", "BIN"}) {
      env_.Set(fmt::format("QOB_{}_HOME", kind), tree_.tmp.Path("qob/" + base::ToLower(kind)));
    }
    // The bin directory is written exactly as Bin() returns it, because the PATH check compares
    // elements as text. The system directories let a hook such as "true" be found.
    env_.Set("PATH", Bin() + ":/usr/bin:/bin");
    env_.Set("DOCKER_CONFIG", tree_.tmp.Path("docker"));
    // A value inherited from the developer's shell would change the CA row from "ca_cert" to
    // "ZORVIK_CA_CERT" and break the expected row names.
    env_.Unset("ZORVIK_CA_CERT");
    // The scope is process-wide state, so it is set for each test rather than taken from whatever
    // ran before.
    store::SetScope(core::Scope::UserScope);
  }

  std::string Data() const { return tree_.tmp.Path("qob/data"); }
  std::string Bin() const { return tree_.tmp.Path("qob/bin"); }

  // A store with one installed package, its payload and a pinned key.
  void SetUpStore() {
    // No payload is needed for the receipt to count as installed: the package directory made below
    // is what keeps it out of the "missing" count. The digest is "sha256:" and 64 hex digits, the
    // length of a real one.
    store::Receipt r{.Name = "acme/hello",
                     .Version = "1.0.0",
                     .Type = "pkg",
                     .Reference = "r.example/acme/hello:1.0.0",
                     .Digest = "sha256:" + std::string(64, 'a')};
    ASSERT_FALSE(store::WriteReceipt(Data(), r));
    ASSERT_FALSE(
        base::fs::MkdirAll(store::PackageStoreDir(Data(), r.Name, r.Version, std::nullopt)));
    ASSERT_FALSE(base::fs::MkdirAll(Bin()));
    ASSERT_FALSE(base::fs::MkdirAll(tree_.tmp.Path("qob/cache/blobs/sha256")));
  }

  // Names stay in report order and repeated names are kept, so ElementsAre checks the order of the
  // checks as well as their presence.
  std::vector<std::string> CheckNames(const core::doctor::Report& r) {
    std::vector<std::string> names;
    for (const core::doctor::Check& c : r.Checks) names.push_back(c.Name);
    return names;
  }
  // Returns the first check of that name, which matters for "config options known", as it can
  // occur once for each settings file. ADD_FAILURE records a miss without ending the test, so the
  // caller then receives null. The pointer refers into r and is valid only while r lives.
  const core::doctor::Check* Find(const core::doctor::Report& r, const std::string& name) {
    for (const core::doctor::Check& c : r.Checks) {
      if (c.Name == name) return &c;
    }
    ADD_FAILURE() << "no check " << name;
    return nullptr;
  }
  std::string Output(const core::doctor::Report& r, bool json) {
    base::StringWriter w;
    EXPECT_FALSE(r.Write(w, json));
    return w.str();
  }

  // Declared before env_, so it is built first and destroyed last: the directories still exist
  // while env_ is torn down.
  config::testing::SettingsTree tree_;
  tests::support::ScopedEnv env_;
};

TEST_F(Doctor, HealthyStorePassesEveryCheck) {
  SetUpStore();
  // The user file has one hook without a path, so "hooks runnable" has something to look up on
  // PATH and reports "1 hook(s)".
  tree_.tmp.Put("home/u/.config/zorvik/zorvik.yaml",
                "ca_cert: " + tree_.tmp.Put("ca.pem", "x") +
                    "\nhooks:\n  post-install:\n    - run: [true]\n");
  // Taken after all setup, so that any difference comes from Run alone.
  const auto before = Snapshot(tree_.tmp.path());
  // The CA path is handed over as an option although the user file names it too: the CA row is
  // built from Options.CACert, as the caller has already loaded the settings.
  core::doctor::Report r = doctor::Run({.CACert = tree_.tmp.Path("ca.pem")});
  EXPECT_EQ(Snapshot(tree_.tmp.path()), before) << "the doctor changed the tree";

  EXPECT_EQ(r.Program, "qob");
  EXPECT_EQ(r.Scope, "user");
  EXPECT_THAT(
      CheckNames(r),
      ElementsAre("config valid", "config options known", "hooks runnable", "data home writable",
                  "bin/ on PATH", "installed receipts have store payloads", "installs finished",
                  "active versions linked", "accepted keys recorded", "reclaimable store entries"));
  for (const core::doctor::Check& c : r.Checks) EXPECT_TRUE(c.OK) << c.Name << ": " << c.Note;
  EXPECT_EQ(Find(r, "config valid")->Note, "zorvik.yaml (all layers; none is required)");
  // Only the user file exists in this tree, so there is a single "config options known" check and
  // its note is that file's path.
  EXPECT_EQ(Find(r, "config options known")->Note, tree_.UserFile());
  EXPECT_EQ(Find(r, "hooks runnable")->Note, "1 hook(s)");
  EXPECT_EQ(Find(r, "data home writable")->Note,
            Data() + " (probed with a temporary file, removed again)");
  EXPECT_EQ(Find(r, "bin/ on PATH")->Note, Bin());
  EXPECT_EQ(Find(r, "installed receipts have store payloads")->Note,
            "1 installed, 0 missing their store payload");
  EXPECT_EQ(Find(r, "installs finished")->Note,
            "no install was cut before its version became active");
  EXPECT_EQ(Find(r, "accepted keys recorded")->Note,
            "every accepted key is recorded with its public key");
  EXPECT_EQ(Find(r, "reclaimable store entries")->Note,
            "0 store dirs and 0 blobs (0 bytes) would be freed by \"qob cache prune\"");

  // Path rows are compared as a whole ordered list because the indexes used below depend on it:
  // row 8 is "store" and row 20 is "config (workdir)".
  std::vector<std::string> rows;
  for (const core::doctor::Path& p : r.Paths) rows.push_back(p.Name);
  EXPECT_THAT(
      rows, ElementsAre("qob binary", "config dir", "data dir", "state dir", "cache dir", "log dir",
                        "runtime dir", "bin dir", "store", "receipts", "profiles", "deployments",
                        "sources", "credentials", "trust policy", "known keys", "signing keys",
                        "blob cache", "config (system)", "config (user)", "config (workdir)",
                        "CA cert (ca_cert)", "docker config"));
  EXPECT_EQ(r.Paths[8].Path, Data() + "/store");
  EXPECT_TRUE(r.Paths[8].Exists);
  EXPECT_EQ(r.Paths[20].Path, tree_.WorkingFile());

  base::StringWriter out;
  base::StringWriter err;
  // With every check passing, the exit code is ExitOK and standard error stays empty; the table
  // goes to standard output alone.
  EXPECT_EQ(r.Run({}, out, err), core::doctor::ExitOK);
  EXPECT_THAT(out.str(), HasSubstr("\nCHECK                                   OK   NOTE\n"));
  EXPECT_EQ(err.str(), "");
}

TEST_F(Doctor, BrokenStoreFailsItsChecksAndChangesNothing) {
  SetUpStore();
  // Settings that do not parse, a working-directory file with hooks and a
  // registry password, keys recorded by id only, a receipt without its
  // payload, and the holder record of a lock whose process is gone.
  tree_.tmp.Put("etc/zorvik/zorvik.yaml", "registries: [\n");
  // The same password text appears as a registry password and inside a hook argument, the two
  // places a report could leak it from.
  tree_.tmp.Put("wd/zorvik.yaml",
                "registries:\n  - name: w\n    registry: r.example\n    password: hunter2\n"
                "hooks:\n  post-install:\n    - run: [/bin/sh, -c, 'echo hunter2']\n");
  base::Result<core::trust::KeyID> id = core::trust::ParseKeyID("0123456789ABCDEF");
  ASSERT_TRUE(id.has_value());
  // The last two arguments are empty, so the key is known by its ID without a public key, which is
  // the state the "accepted keys recorded" check has to notice.
  ASSERT_FALSE(core::trust::AddKnownKey(core::trust::DefaultKnownKeysPath(Data()),
                                        "r.example/acme/hello", *id, "", ""));
  store::Receipt gone{.Name = "acme/gone", .Version = "2.0.0", .Type = "pkg"};
  // Only the receipt is written, with no package directory. Together with acme/hello this gives "2
  // installed, 1 missing".
  ASSERT_FALSE(store::WriteReceipt(Data(), gone));
  // The stale lock record is there for the snapshot comparison: the report must leave it as it is,
  // even though its process no longer exists.
  tree_.tmp.Put("qob/data/qob.lock.info", "{\"pid\":999999999,\"command\":\"install\"}");
  // The trailing slash makes the element differ from Bin() as text. It names the same directory,
  // but the check compares elements as written and so must report it missing.
  env_.Set("PATH", "/usr/bin:/bin:" + Bin() + "/");
  const auto before = Snapshot(tree_.tmp.path());

  core::doctor::Report r = doctor::Run({});
  EXPECT_EQ(Snapshot(tree_.tmp.path()), before) << "the doctor changed the tree";

  const core::doctor::Check* valid = Find(r, "config valid");
  ASSERT_NE(valid, nullptr);
  EXPECT_FALSE(valid->OK);
  EXPECT_THAT(valid->Note, HasSubstr("config: parse " + tree_.SystemFile() + ": yaml: line 2"));
  std::vector<const core::doctor::Check*> known;
  // Collected by hand because Find would return only the first of the two checks that share this
  // name.
  for (const core::doctor::Check& c : r.Checks) {
    if (c.Name == "config options known") known.push_back(&c);
  }
  ASSERT_EQ(known.size(), 2u);  // the system file, the working directory's
  EXPECT_FALSE(known[0]->OK);
  EXPECT_THAT(known[0]->Note, HasSubstr(tree_.SystemFile() + ": parsing: yaml: line 2"));
  EXPECT_TRUE(known[1]->OK);
  EXPECT_EQ(known[1]->Note, tree_.WorkingFile());

  // The broken system file keeps the hooks from loading, so a single failed "hooks" check stands
  // in for "hooks runnable" and for the working-directory check, although the working-directory
  // file does define hooks.
  const core::doctor::Check* hooks = Find(r, "hooks");
  ASSERT_NE(hooks, nullptr);
  EXPECT_FALSE(hooks->OK);
  EXPECT_THAT(CheckNames(r), Not(::testing::Contains("hooks in the working directory")));

  EXPECT_EQ(Find(r, "bin/ on PATH")->Note, Bin() + " is not on PATH");
  EXPECT_EQ(Find(r, "installed receipts have store payloads")->Note,
            "2 installed, 1 missing their store payload");
  const core::doctor::Check* keys = Find(r, "accepted keys recorded");
  ASSERT_NE(keys, nullptr);
  EXPECT_FALSE(keys->OK);
  EXPECT_EQ(keys->Note,
            "1 known key(s) and 0 trust-policy key(s) are recorded by id only; the next verified "
            "install pins them, or re-add them with their .pub file");

  // Both output forms are searched, since text and JSON are written along different paths.
  for (bool json : {false, true}) EXPECT_THAT(Output(r, json), Not(HasSubstr("hunter2")));
  base::StringWriter out;
  base::StringWriter err;
  // The count in the message is taken from r.Problems() rather than written out, so adding a check
  // does not break this line.
  EXPECT_EQ(r.Run({"--json"}, out, err), core::doctor::ExitProblems);
  EXPECT_EQ(err.str(), fmt::format("qob doctor: {} problem(s) found\n", r.Problems()));
}

TEST_F(Doctor, HooksInTheWorkingDirectoryAndHooksThatCannotRun) {
  // Two ways to be unrunnable: a bare name is searched on PATH, while a name with a slash is
  // looked at directly. The note shows both errors, joined by "; ", each with its event and source
  // file.
  tree_.tmp.Put("home/u/.config/zorvik/zorvik.yaml",
                "hooks:\n"
                "  pre-install:\n    - run: [no-such-program-here]\n"
                "  post-remove:\n    - run: [./relative/tool]\n");
  tree_.tmp.Put("wd/zorvik.yaml", "hooks:\n  post-install:\n    - run: [true]\n");
  core::doctor::Report r = doctor::Run({});
  const core::doctor::Check* runnable = Find(r, "hooks runnable");
  ASSERT_NE(runnable, nullptr);
  EXPECT_FALSE(runnable->OK);
  EXPECT_EQ(runnable->Note,
            "cannot run: pre-install no-such-program-here (" + tree_.UserFile() +
                "): exec: \"no-such-program-here\": executable file not found in $PATH; "
                "post-remove ./relative/tool (" +
                tree_.UserFile() +
                "): exec: \"./relative/tool\": stat ./relative/tool: no such file or directory");
  // The working directory's hook is absent from the "hooks runnable" note above, because it is
  // reported here as ignored instead of being tested.
  const core::doctor::Check* wd = Find(r, "hooks in the working directory");
  ASSERT_NE(wd, nullptr);
  EXPECT_FALSE(wd->OK);
  EXPECT_EQ(wd->Note, tree_.WorkingFile() +
                          " has hooks: qob ignores them (hooks come only from the user's and the "
                          "system's zorvik.yaml)");
}

TEST_F(Doctor, MissingDataHomeIsCreatedByNobody) {
  // The --config file is put in the root itself and not below qob, so the later test that
  // <root>/qob cannot be read still holds.
  core::doctor::Report r =
      doctor::Run({.System = false, .ConfigPath = tree_.tmp.Put("c.yaml", "")});
  const core::doctor::Check* writable = Find(r, "data home writable");
  ASSERT_NE(writable, nullptr);
  EXPECT_TRUE(writable->OK);
  EXPECT_EQ(writable->Note, Data() + " does not exist yet -- the first install creates it");
  EXPECT_FALSE(base::fs::ReadDir(tree_.tmp.Path("qob")).has_value()) << "a home was created";
  EXPECT_EQ(Find(r, "installed receipts have store payloads")->Note,
            "0 installed, 0 missing their store payload");
  std::vector<std::string> rows;
  for (const core::doctor::Path& p : r.Paths) rows.push_back(p.Name);
  EXPECT_THAT(rows, ::testing::Contains("config (--config)"));
}

TEST_F(Doctor, CACertFromTheEnvironmentHidesTheSetting) {
  env_.Set("ZORVIK_CA_CERT", "/etc/ssl/env.pem");
  // Both sources are given at once. The environment's row must replace the setting's row rather
  // than appear beside it.
  std::vector<core::doctor::Path> rows = Paths({.CACert = "/etc/ssl/settings.pem"});
  std::vector<std::string> names;
  for (const core::doctor::Path& p : rows) names.push_back(p.Name);
  EXPECT_THAT(names, ::testing::Contains("CA cert (ZORVIK_CA_CERT)"));
  EXPECT_THAT(names, Not(::testing::Contains("CA cert (ca_cert)")));
}

// Installs cut before their version became active, in the default profile
// and in another: each is named with the use command that finishes it; a
// record without a receipt (cut before the receipt) is no installed version.
TEST(ActivationCheck, NamesEachCutInstallWithItsRepair) {
  tests::support::TempDir tmp;
  const std::string home = tmp.Path("data");
  // The home does not exist yet, and that counts as nothing cut rather than as an error.
  core::doctor::Check none = activationCheck(home);
  EXPECT_TRUE(none.OK);
  EXPECT_EQ(none.Note, "no install was cut before its version became active");

  // BeginActivation without any later step that ends it leaves the state of an install cut after
  // its receipt. The two profiles show both forms of the repair command: "default" needs no
  // --profile option, "work" does.
  for (const auto& [name, profile] : {std::pair{"acme/a", "default"}, {"acme/b", "work"}}) {
    ASSERT_FALSE(store::BeginActivation(home, name, "1.0", profile));
    ASSERT_FALSE(store::WriteReceipt(home, {.Name = name, .Version = "1.0", .Type = "pkg"}));
  }
  // No receipt is written for acme/c, so the exact note below, which names only a and b, proves
  // that it is skipped.
  ASSERT_FALSE(store::BeginActivation(home, "acme/c", "1.0", "default"));
  core::doctor::Check cut = activationCheck(home);
  EXPECT_FALSE(cut.OK);
  EXPECT_EQ(cut.Note,
            "acme/a@1.0 was cut while linking into profile default (\"qob use acme/a@1.0\" "
            "finishes it); acme/b@1.0 was cut while linking into profile work (\"qob use "
            "--profile work acme/b@1.0\" finishes it)");

  // A record that cannot be parsed must fail the check; treating it as absent would hide a cut
  // install.
  tmp.Put("data/packages/acme/a/1.0/activating.json", "{broken");
  EXPECT_FALSE(activationCheck(home).OK);
}

// The links of every profile's active version, compared on disk: a link
// that is gone, one left to another version and one held by another
// package's file are each named with the link command that repairs them,
// in the default profile and in a profile with a root; running that
// command makes the check pass.
TEST(LinksCheck, NamesEachActiveVersionWithLinksNotInPlace) {
  install::fixture::Env env;
  ASSERT_TRUE(env.Install(install::fixture::Tool("1.0.0")));
  // The later install makes 2.0.0 active in the default profile, while 1.0.0 stays in the store
  // for the "lab" profile to use.
  ASSERT_TRUE(env.Install(install::fixture::Tool("2.0.0")));
  const std::string lab = env.dir.Path("lab");
  // The root is set before Use, so that the links of 1.0.0 are made below lab and do not touch
  // those of the default profile.
  ASSERT_FALSE(install::SetProfileRoot(env.home, "lab", lab));
  ASSERT_FALSE(install::Use(env.home, "acme/tool", "1.0.0", "lab"));
  core::doctor::Check whole = linksCheck(env.home);
  EXPECT_TRUE(whole.OK) << whole.Note;
  EXPECT_EQ(whole.Note, "every active version has its commands and shared files linked");

  // default: the command left to 1.0.0, the library gone; lab: another
  // file where its README goes.
  ASSERT_TRUE(install::Link(env.home, "acme/tool", "1.0.0", "", false));
  ASSERT_FALSE(base::fs::RemoveAll(env.home + "/lib/libacme.so"));
  ASSERT_FALSE(base::fs::RemoveAll(lab + "/share/doc/acme/README"));
  env.dir.Put("lab/share/doc/acme/README", "the user's own\n");
  core::doctor::Check broken = linksCheck(env.home);
  EXPECT_FALSE(broken.OK);
  // A link to another version of the package counts as missing and a plain link command repairs
  // it. A file the package does not own counts as held, and replacing it takes --force.
  EXPECT_EQ(broken.Note,
            "acme/tool@2.0.0 in profile default: 3 link(s) missing, first " + env.bin +
                "/tool (\"qob link acme/tool@2.0.0\" repairs it); acme/tool@1.0.0 in profile "
                "lab: 1 link path(s) held by other files, first " +
                lab +
                "/share/doc/acme/README (\"qob link --profile lab --force acme/tool@1.0.0\" "
                "replaces them)");

  // The commands from the note, run as calls: the last argument is the force flag, needed only in
  // lab, where the user's file is in the way.
  ASSERT_TRUE(install::Link(env.home, "acme/tool", "2.0.0", "", false));
  ASSERT_TRUE(install::Link(env.home, "acme/tool", "1.0.0", "lab", true));
  EXPECT_TRUE(linksCheck(env.home).OK) << linksCheck(env.home).Note;
}

TEST(WritableCheck, ReportsAFileInTheWay) {
  tests::support::TempDir tmp;
  const std::string file = tmp.Put("file", "");
  // A path below a regular file gives "not a directory", which differs from "does not exist". Only
  // the latter passes as a home that the first install will create.
  core::doctor::Check c = writableCheck(file + "/below");
  EXPECT_FALSE(c.OK);
  EXPECT_EQ(c.Note, "stat " + file + "/below: not a directory");
}

// Written to, not asked about: the permission bits pass root anywhere, also
// in a directory of /proc where no file can be made.
TEST(WritableCheck, ProbesWithATemporaryFileItRemoves) {
  tests::support::TempDir tmp;
  core::doctor::Check ok = writableCheck(tmp.path());
  EXPECT_TRUE(ok.OK) << ok.Note;
  EXPECT_EQ(ok.Note, tmp.path() + " (probed with a temporary file, removed again)");
  // The directory must be empty again, which shows that the probe file was removed.
  EXPECT_THAT(tests::support::Names(tmp.path()), ::testing::IsEmpty());

  // Creating a file fails here even for root, so the test holds whichever user runs it. Only the
  // start of the note is compared, as the rest of the probe's name varies.
  core::doctor::Check refused = writableCheck("/proc/1");
  EXPECT_FALSE(refused.OK);
  EXPECT_THAT(refused.Note, ::testing::StartsWith("open /proc/1/.qob-doctor-"));
}

}  // namespace
}  // namespace qob::doctor
