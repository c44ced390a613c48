#include "internal/setup/apply.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/path.hpp"
#include "internal/setup/planner.hpp"
#include "internal/setup/testutil.hpp"
#include "tests/support/files.hpp"

namespace qob::setup {
namespace {

using testing::Actions;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every entry below dir: path to "d" for a directory, else mode and content.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  (void)base::fs::Walk(dir, [&](const std::string& rel, const base::fs::DirEntry& e) {
    if (rel.empty()) return base::Error();
    if (e.IsDir()) {
      out[rel] = "d";
      return base::Error();
    }
    struct stat st {};
    ::lstat((dir + "/" + rel).c_str(), &st);
    out[rel] =
        fmt::format("{:o} {}", st.st_mode & 0777, base::fs::ReadFile(dir + "/" + rel).value_or(""));
    return base::Error();
  });
  return out;
}

// Files only (the receipt's own directories may come and go).
std::map<std::string, std::string> Files(const std::string& dir) {
  auto all = Snapshot(dir);
  std::erase_if(all, [](const auto& kv) { return kv.second == "d"; });
  return all;
}

// A path as a JSON string (test paths need no escapes).
std::string Q(const std::string& path) { return "\"" + path + "\""; }

const base::Time kEarlier = base::ParseRFC3339("2026-01-01T00:00:00Z").value();
const base::Time kLater = base::ParseRFC3339("2026-02-01T00:00:00Z").value();

// A Linux host below one temporary directory, a package acme/editor with a
// desktop-app operation (icon and entry) and a service, and its data home.
struct ApplyFixture : ::testing::Test {
  tests::support::TempDir tmp;
  std::string home = tmp.Path("home");
  Options opts{.Host = {.OS = "linux",
                        .UserHome = tmp.Path("u"),
                        .DataHome = tmp.Path("u/share"),
                        .ConfigHome = tmp.Path("u/config")}};
  Package pkg;

  void SetUp() override {
    tmp.Put("store/payload/icon.png", "icon v1");
    pkg = Package{.Name = "acme/editor", .Version = "1.0", .StorePath = tmp.Path("store")};
    pkg.Manifest.Entrypoints = {{"edit", "bin/edit"}};
    pkg.Manifest.Operations = {
        {.Op = "desktop-app",
         .Params = {{"name", "Editor"}, {"entrypoint", "edit"}, {"icon", "icon.png"}}},
        {.Op = "service", .Service = manifest::ServiceSpec{.Entrypoint = "edit"}},
    };
  }
  // Starts over: version 1 applied, then the package upgraded (not applied).
  void Prepare() {
    ASSERT_FALSE(base::fs::RemoveAll(tmp.Path("u")));
    ASSERT_FALSE(base::fs::RemoveAll(home));
    SetUp();
    MustApply();
    Upgrade();
  }
  std::vector<Change> MustPlan() const {
    auto r = Plan(base::Background(), home, {pkg}, opts);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<Change>{};
  }
  ApplyOutcome MustApply() const {
    ApplyOutcome out = Applier{.clock = base::FixedClock(kEarlier)}.Apply(
        home, opts.Host, MustPlan(), false, nullptr);
    EXPECT_FALSE(out.Err) << out.Err.message();
    for (const Result& r : out.Results) EXPECT_FALSE(r.Err) << r.Err.message();
    return out;
  }
  std::string Entry() const {
    return tmp.Path("u/share/applications/dev.zorvik.pkg.acme.editor.desktop");
  }
  std::string Icon() const { return tmp.Path("u/share/icons/dev.zorvik.pkg.acme.editor.png"); }
  std::string Service() const { return tmp.Path("u/config/brimo/services/edit.yaml"); }
  // Moves the package to version 2: a new icon, the service dropped, and a
  // desktop entry without its icon for a second application.
  void Upgrade() {
    tmp.Put("store/payload/icon.png", "icon v2");
    pkg.Version = "2.0";
    pkg.Manifest.Operations = {
        pkg.Manifest.Operations[0],
        {.Op = "desktop-app",
         .Params = {{"name", "Viewer"}, {"entrypoint", "edit"}, {"id", "viewer"}}}};
  }
};

TEST_F(ApplyFixture, CreateUpdateAndRemoveWithReceipts) {
  ApplyOutcome first = MustApply();
  ASSERT_EQ(first.Results.size(), 2u);
  EXPECT_EQ(tests::support::ModeOf(Entry()) & 0777, 0644u);
  EXPECT_EQ(tmp.Read("u/share/icons/dev.zorvik.pkg.acme.editor.png"), "icon v1");
  auto receipts = ListReceipts(home).value();
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].Name, "acme/editor");
  EXPECT_EQ(receipts[0].Version, "1.0");
  EXPECT_TRUE(tests::support::Exists(home + "/setup/acme/editor.json"));
  EXPECT_EQ(tests::support::ModeOf(home + "/setup/acme/editor.json") & 0777, 0600u);
  ASSERT_EQ(receipts[0].Operations.size(), 2u);
  EXPECT_THAT(
      *receipts[0].Operations[0].Files,
      ElementsAre(
          AppliedFile{Icon(), digestOf("icon v1"), 0644},
          AppliedFile{Entry(),
                      digestOf(tmp.Read("u/share/applications/dev.zorvik.pkg.acme.editor.desktop")),
                      0644}));

  // Nothing pending: no results, nothing written.
  auto before = Snapshot(tmp.path());
  EXPECT_THAT(MustApply().Results, IsEmpty());
  EXPECT_EQ(Snapshot(tmp.path()), before);

  Upgrade();
  auto plan = MustPlan();
  EXPECT_THAT(plan, ::testing::SizeIs(3));
  EXPECT_EQ(plan[0].Action, ActionUpdate);
  EXPECT_EQ(plan[1].Action, ActionCreate);
  EXPECT_EQ(plan[2].Action, ActionRemove);
  ASSERT_THAT(MustApply().Results, ::testing::SizeIs(3));
  EXPECT_EQ(tmp.Read("u/share/icons/dev.zorvik.pkg.acme.editor.png"), "icon v2");
  EXPECT_FALSE(tests::support::Exists(Service()));
  // The service's directories below its root went; the root stayed.
  EXPECT_TRUE(tests::support::Exists(tmp.Path("u/config/brimo/services")));
  receipts = ListReceipts(home).value();
  EXPECT_EQ(receipts[0].Version, "2.0");
  EXPECT_EQ(receipts[0].Operations.size(), 2u);

  // The icon goes away: the update deletes what it no longer writes.
  pkg.Manifest.Operations[0].Params.erase("icon");
  MustApply();
  EXPECT_FALSE(tests::support::Exists(Icon()));
  EXPECT_FALSE(tests::support::Exists(tmp.Path("u/share/icons")));

  // No longer installed: every file and the receipt with its directory go.
  ApplyOutcome gone = Applier{}.Apply(
      home, opts.Host, Plan(base::Background(), home, {}, opts).value(), false, nullptr);
  ASSERT_FALSE(gone.Err);
  EXPECT_EQ(gone.Results.size(), 2u);
  EXPECT_FALSE(tests::support::Exists(Entry()));
  EXPECT_FALSE(tests::support::Exists(home + "/setup/acme"));
  EXPECT_TRUE(tests::support::Exists(home + "/setup"));
  EXPECT_TRUE(tests::support::Exists(tmp.Path("u/share")));
}

// An upgrade that renames the desktop application gives its operation a
// new key but the same files: the new operation takes them over from the
// removed one, whatever the user did to them and in either order of the
// two changes, and the removal never takes the new files.
TEST_F(ApplyFixture, ARenamedOperationTakesOverItsFiles) {
  const struct {
    std::string name;
    std::function<void(const ApplyFixture&)> touch;
  } cases[] = {
      {"as applied", [](const ApplyFixture&) {}},
      {"entry deleted", [](const ApplyFixture& f) { ::unlink(f.Entry().c_str()); }},
      {"entry edited",
       [](const ApplyFixture& f) { ASSERT_FALSE(base::fs::WriteFile(f.Entry(), "mine")); }},
  };
  for (const auto& c : cases) {
    for (const bool removal_first : {false, true}) {
      SCOPED_TRACE(c.name + (removal_first ? ", removal first" : ""));
      ASSERT_FALSE(base::fs::RemoveAll(tmp.Path("u")));
      ASSERT_FALSE(base::fs::RemoveAll(home));
      SetUp();
      MustApply();
      c.touch(*this);
      pkg.Manifest.Operations[0].Params["name"] = "Editor 2";
      std::vector<Change> plan = MustPlan();
      EXPECT_THAT(Actions(plan), ElementsAre("acme/editor desktop-app:Editor 2 create",
                                             "acme/editor service:edit unchanged",
                                             "acme/editor desktop-app:Editor remove"));
      // The files stay: the removal lists none of them.
      EXPECT_THAT(plan[2].Files, IsEmpty());
      if (removal_first) std::rotate(plan.begin(), plan.begin() + 2, plan.end());
      ApplyOutcome out = Applier{}.Apply(home, opts.Host, plan, false, nullptr);
      ASSERT_FALSE(out.Err) << out.Err.message();
      for (const Result& r : out.Results) EXPECT_FALSE(r.Err) << r.Err.message();
      EXPECT_THAT(base::fs::ReadFile(Entry()).value_or(""),
                  ::testing::HasSubstr("Name=Editor 2\n"));
      EXPECT_EQ(tmp.Read("u/share/icons/dev.zorvik.pkg.acme.editor.png"), "icon v1");
      EXPECT_THAT(Actions(MustPlan()), ElementsAre("acme/editor desktop-app:Editor 2 unchanged",
                                                   "acme/editor service:edit unchanged"));
      EXPECT_FALSE(tests::support::Exists(Entry() + ".qob-setup-backup"));
    }
  }
}

TEST_F(ApplyFixture, ForcedConflictReplacesTheForeignFile) {
  tmp.Put("u/config/brimo/services/edit.yaml", "mine");
  auto plan = MustPlan();
  ASSERT_EQ(plan[1].Action, ActionConflict);
  ApplyOutcome unforced = Applier{}.Apply(home, opts.Host, plan, false, nullptr);
  EXPECT_EQ(unforced.Results.size(), 1u);
  EXPECT_EQ(tmp.Read("u/config/brimo/services/edit.yaml"), "mine");
  ApplyOutcome forced = Applier{}.Apply(home, opts.Host, MustPlan(), true, nullptr);
  EXPECT_EQ(forced.Results.size(), 1u);
  EXPECT_NE(tmp.Read("u/config/brimo/services/edit.yaml"), "mine");
  EXPECT_FALSE(tests::support::Exists(Service() + ".qob-setup-backup"));
  EXPECT_EQ(MustPlan()[1].Action, ActionUnchanged);
}

// A fault at every file step of an upgrade leaves every file as it was.
TEST_F(ApplyFixture, AFailingPackageIsRolledBackAtEveryStep) {
  MustApply();
  Upgrade();
  const auto before = Snapshot(tmp.path());
  // Learn the steps; a fault at the last one, the receipt, ends Apply and
  // also rolls the package back.
  std::vector<std::string> steps;
  Applier learn{.fault = [&](std::string_view step, const std::string& path) {
    steps.push_back(std::string(step) + " " + path);
    return step == "receipt" ? base::NewError("injected") : base::Error();
  }};
  ApplyOutcome out = learn.Apply(home, opts.Host, MustPlan(), false, nullptr);
  EXPECT_EQ(out.Err.message(), "injected");
  EXPECT_EQ(Snapshot(tmp.path()), before);
  ASSERT_GT(steps.size(), 5u);
  for (std::size_t k = 0; k + 1 < steps.size(); ++k) {
    std::size_t n = 0;
    Applier faulty{.fault = [&](std::string_view, const std::string&) {
      return n++ == k ? base::NewError("injected") : base::Error();
    }};
    out = faulty.Apply(home, opts.Host, MustPlan(), false, nullptr);
    EXPECT_FALSE(out.Err) << steps[k];
    ASSERT_EQ(out.Results.size(), 3u) << steps[k];
    for (const Result& r : out.Results) EXPECT_EQ(r.Err.message(), "injected") << steps[k];
    // Directories that writes created stay; every file is as before.
    auto after = Snapshot(tmp.path());
    std::erase_if(after,
                  [&](const auto& kv) { return kv.second == "d" && !before.contains(kv.first); });
    EXPECT_EQ(after, before) << steps[k];
  }
}

// A process killed at any file step leaves the package as before or as
// after once the next run has recovered it.
TEST_F(ApplyFixture, AKilledApplyIsRecovered) {
  Prepare();
  const auto before = Files(tmp.path());
  std::size_t total = 0;
  Applier counting{.clock = base::FixedClock(kLater),
                   .fault = [&](std::string_view, const std::string&) {
                     ++total;
                     return base::Error();
                   }};
  ASSERT_FALSE(counting.Apply(home, opts.Host, MustPlan(), false, nullptr).Err);
  const auto after = Files(tmp.path());
  ASSERT_NE(after, before);
  for (std::size_t k = 0; k < total; ++k) {
    Prepare();
    ASSERT_EQ(Files(tmp.path()), before);
    const std::vector<Change> plan = MustPlan();
    pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      std::size_t n = 0;
      Applier dying{.clock = base::FixedClock(kLater),
                    .fault = [&](std::string_view, const std::string&) {
                      if (n++ == k) ::_exit(9);
                      return base::Error();
                    }};
      (void)dying.Apply(home, opts.Host, plan, false, nullptr);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 9);
    ASSERT_FALSE(Recover(home, opts.Host));
    auto now = Files(tmp.path());
    EXPECT_TRUE(now == before || now == after) << "killed at step " << k;
  }
}

TEST_F(ApplyFixture, ExtensionCreatedThenRolledBack) {
  testing::FakeCode code;
  opts.Host.VSCode = code.tool;
  tmp.Put("store/payload/tools.vsix", testing::VSIX("acme", "tools", "1.0.0"));
  pkg.Manifest.Operations.insert(
      pkg.Manifest.Operations.begin(),
      {.Op = "vscode-extension", .Params = {{"id", "acme.tools"}, {"vsix", "tools.vsix"}}});
  Applier failing{.fault = [](std::string_view step, const std::string&) {
    return step == "rename" ? base::NewError("disk full") : base::Error();
  }};
  ApplyOutcome out = failing.Apply(home, opts.Host, MustPlan(), false, nullptr);
  ASSERT_EQ(out.Results.size(), 3u);
  EXPECT_EQ(out.Results[0].Err.message(), "disk full");
  EXPECT_EQ(code.Extensions(), "");
  EXPECT_FALSE(tests::support::Exists(Entry()));

  MustApply();
  EXPECT_EQ(code.Extensions(), "acme.tools@1.0.0\n");
  auto receipt = ListReceipts(home).value()[0];
  EXPECT_EQ(receipt.Operations[0].Extension, (AppliedExtension{"acme.tools", "1.0.0"}));
  EXPECT_FALSE(receipt.Operations[0].Files);

  // Dropped from the package: uninstalled. With the tool gone the removal
  // fails and the package is rolled back.
  pkg.Manifest.Operations.erase(pkg.Manifest.Operations.begin());
  opts.Host.VSCode.clear();
  out = Applier{}.Apply(home, opts.Host, MustPlan(), false, nullptr);
  ASSERT_EQ(out.Results.size(), 1u);
  EXPECT_EQ(out.Results[0].Err.message(), "VS Code's command line tool (code) was not found");
  opts.Host.VSCode = code.tool;
  MustApply();
  EXPECT_EQ(code.Extensions(), "");
}

// An entry that now renders elsewhere (a product's qob names it after the
// product) leaves its old file behind only when that file is no longer
// what was written there: another product's entry is never removed.
TEST_F(ApplyFixture, AFileNoLongerWrittenGoesOnlyWhileAsWritten) {
  for (const bool foreign : {false, true}) {
    ASSERT_FALSE(base::fs::RemoveAll(tmp.Path("u")));
    ASSERT_FALSE(base::fs::RemoveAll(home));
    opts.Host.Product.clear();
    MustApply();
    if (foreign) tmp.Put("u/share/applications/dev.zorvik.pkg.acme.editor.desktop", "theirs");
    opts.Host.Product = "Acme Editor";
    MustApply();
    EXPECT_TRUE(tests::support::Exists(
        tmp.Path("u/share/applications/dev.zorvik.pkg.acme.editor.Acme-Editor.desktop")));
    EXPECT_EQ(tests::support::Exists(Entry()), foreign) << foreign;
    if (foreign) {
      EXPECT_EQ(tmp.Read("u/share/applications/dev.zorvik.pkg.acme.editor.desktop"), "theirs");
    }
  }
}

// Recorded paths are held against the host's setup roots, never against
// the root recorded beside them, even when a conflict is forced.
TEST_F(ApplyFixture, RecordedPathsOutsideTheSetupRootsAreNotTouched) {
  tmp.Put("victim", "keep me");
  AppliedOp op{.Op = "service",
               .Key = "service:x",
               .Root = tmp.Path("u/config/brimo/services"),
               .Files = std::vector<AppliedFile>{
                   {.Path = tmp.Path("u/config/brimo/services/../../../../victim"), .Mode = 0644}}};
  ASSERT_FALSE(writeReceipt(home, Receipt{.Name = "evil", .Operations = {op}}));
  op.Files->front().Path = tmp.Path("victim");
  ASSERT_FALSE(writeReceipt(home, Receipt{.Name = "evil2", .Operations = {op}}));
  op.Root = tmp.path();  // a root that holds the victim
  ASSERT_FALSE(writeReceipt(home, Receipt{.Name = "evil3", .Operations = {op}}));
  ApplyOutcome out = Applier{}.Apply(
      home, opts.Host, Plan(base::Background(), home, {}, opts).value(), true, nullptr);
  ASSERT_EQ(out.Results.size(), 3u);
  for (const Result& r : out.Results) {
    EXPECT_THAT(r.Err.message(), ::testing::HasSubstr("outside the setup roots; not touching it"));
  }
  EXPECT_EQ(tmp.Read("victim"), "keep me");
  EXPECT_FALSE(writeReceipt(home, Receipt{.Name = "../x", .Operations = {op}}).message().empty());
}

// A journal is checked like a receipt, and a rollback uninstalls with the
// tool the host found, never with a program the journal names.
TEST_F(ApplyFixture, AHandWrittenJournalIsNotTrusted) {
  tmp.Put("victim", "keep me");
  tmp.Put("victim.qob-setup-backup", "planted");
  const std::string marker = tmp.Path("ran");
  tmp.Put("evil", "#!/bin/sh\ntouch " + marker + "\n", 0755);
  const std::string victim = Q(tmp.Path("victim"));
  const struct {
    std::string name;
    std::string journal;
  } outside[] = {
      {"written", "{\"written\":[" + victim + "],\"backups\":[],\"extensions\":[],\"temps\":[]}"},
      {"backups", "{\"written\":[],\"backups\":[[" + victim + "," +
                      Q(tmp.Path("victim.qob-setup-backup")) +
                      "]],\"extensions\":[],\"temps\":[]}"},
      {"temps", "{\"written\":[],\"backups\":[],\"extensions\":[],\"temps\":[" + victim + "]}"},
  };
  for (const auto& c : outside) {
    tmp.Put("home/setup/.evil.journal", c.journal);
    base::Error err = Recover(home, opts.Host);
    EXPECT_THAT(err.message(),
                ::testing::StartsWith("setup journal " + home + "/setup/.evil.journal: "))
        << c.name;
    EXPECT_THAT(err.message(), ::testing::HasSubstr("outside the setup roots")) << c.name;
    EXPECT_EQ(tmp.Read("victim"), "keep me") << c.name;
  }

  tmp.Put("home/setup/.evil.journal", "{\"written\":[],\"backups\":[],\"extensions\":[{\"code\":" +
                                          Q(tmp.Path("evil")) + ",\"id\":\"x\"}],\"temps\":[]}");
  EXPECT_FALSE(Recover(home, opts.Host));
  EXPECT_FALSE(tests::support::Exists(marker));
  EXPECT_FALSE(tests::support::Exists(tmp.Path("home/setup/.evil.journal")));
}

// No directory is ever moved aside to be deleted: not where a file would
// be written (here an icon without an extension whose path is the user's
// icon theme), not where a recorded file was, even with force.
TEST_F(ApplyFixture, NoDirectoryIsReplacedOrDeleted) {
  tmp.Put("store/payload/icon", "ico");
  pkg.Manifest.Operations = {
      {.Op = "desktop-app",
       .Params = {{"name", "Editor"}, {"entrypoint", "edit"}, {"id", "hicolor"}, {"icon", "icon"}}},
      pkg.Manifest.Operations[1]};
  tmp.Put("u/share/icons/hicolor/48x48/apps/mine.png", "user icon");
  std::vector<Change> plan = MustPlan();
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].Action, ActionConflict);
  ApplyOutcome out = Applier{}.Apply(home, opts.Host, plan, true, nullptr);
  ASSERT_FALSE(out.Err) << out.Err.message();
  ASSERT_EQ(out.Results.size(), 2u);
  EXPECT_EQ(out.Results[0].Err.message(),
            tmp.Path("u/share/icons/hicolor") +
                " is a directory, not a file qob setup wrote; not replacing it");
  EXPECT_EQ(tmp.Read("u/share/icons/hicolor/48x48/apps/mine.png"), "user icon");

  // The service applied alone; then the user puts a directory in its place.
  pkg.Manifest.Operations.erase(pkg.Manifest.Operations.begin());
  MustApply();
  ASSERT_FALSE(base::fs::RemoveAll(Service()));
  tmp.Put("u/config/brimo/services/edit.yaml/notes", "mine");
  pkg.Manifest.Operations.clear();
  plan = MustPlan();
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].Action, ActionConflict);
  out = Applier{}.Apply(home, opts.Host, plan, true, nullptr);
  ASSERT_EQ(out.Results.size(), 1u);
  EXPECT_THAT(out.Results[0].Err.message(), ::testing::HasSubstr("is a directory"));
  EXPECT_EQ(tmp.Read("u/config/brimo/services/edit.yaml/notes"), "mine");
  for (const auto& [path, what] : Snapshot(tmp.path())) {
    EXPECT_FALSE(path.ends_with(".qob-setup-backup")) << path;
  }
}

// A directory of a setup root replaced by a link, before the files are
// written or before they are removed: nothing outside the root is written
// or removed through it.
TEST_F(ApplyFixture, NothingIsWrittenOrRemovedThroughALinkInARoot) {
  for (bool applied_first : {false, true}) {
    SCOPED_TRACE(applied_first ? "then removed" : "then written");
    ASSERT_FALSE(base::fs::RemoveAll(tmp.Path("u")));
    ASSERT_FALSE(base::fs::RemoveAll(home));
    ASSERT_FALSE(base::fs::RemoveAll(tmp.Path("outside")));
    SetUp();
    const std::string entry = base::path::Base(Entry());
    if (applied_first) MustApply();
    tmp.Put("outside/" + entry, "not qob's");
    ASSERT_FALSE(base::fs::RemoveAll(tmp.Path("u/share/applications")));
    ASSERT_FALSE(base::fs::MkdirAll(tmp.Path("u/share")));
    ASSERT_EQ(::symlink(tmp.Path("outside").c_str(), tmp.Path("u/share/applications").c_str()), 0);
    if (applied_first) pkg.Manifest.Operations.clear();
    ApplyOutcome out = Applier{}.Apply(home, opts.Host, MustPlan(), true, nullptr);
    bool refused = false;
    for (const Result& r : out.Results) {
      refused =
          refused || r.Err.message().find("path goes through a symbolic link") != std::string::npos;
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(tests::support::Names(tmp.Path("outside")), std::vector<std::string>{entry});
    EXPECT_EQ(tmp.Read("outside/" + entry), "not qob's");
  }
}

// The receipts and journals are written beneath the data home: a link in
// place of their directory, before the first apply or before an upgrade's,
// makes the apply refuse, naming it, and nothing is written or removed
// where it leads (a copy of the receipt there included).
TEST_F(ApplyFixture, NothingIsWrittenOrRemovedThroughALinkInTheReceiptsDirectory) {
  for (const char* replaced : {"setup", "setup/acme"}) {
    for (bool applied_first : {false, true}) {
      SCOPED_TRACE(std::string(replaced) + (applied_first ? ", then upgraded" : ", then applied"));
      ASSERT_FALSE(base::fs::RemoveAll(tmp.Path("u")));
      ASSERT_FALSE(base::fs::RemoveAll(home));
      ASSERT_FALSE(base::fs::RemoveAll(tmp.Path("outside")));
      SetUp();
      const std::string dir = home + "/" + replaced;
      tmp.Put("outside/marker", "not qob's");
      if (applied_first) {
        MustApply();
        const std::string rel =
            std::string(replaced) == "setup" ? "acme/editor.json" : "editor.json";
        tmp.Put("outside/" + rel, tmp.Read("home/setup/acme/editor.json"));
        Upgrade();
      }
      const auto before = Snapshot(tmp.Path("outside"));
      ASSERT_FALSE(base::fs::RemoveAll(dir));
      ASSERT_FALSE(base::fs::MkdirAll(base::path::Dir(dir)));
      ASSERT_EQ(::symlink(tmp.Path("outside").c_str(), dir.c_str()), 0);
      // Forced: with no receipt seen, the files on disk are conflicts.
      ApplyOutcome out = Applier{}.Apply(home, opts.Host, MustPlan(), true, nullptr);
      bool refused = false;
      for (const Result& r : out.Results) {
        refused = refused || (r.Err.message().find(dir + ": path goes through a symbolic link") !=
                              std::string::npos);
      }
      EXPECT_TRUE(refused) << out.Err.message();
      EXPECT_EQ(Snapshot(tmp.Path("outside")), before);
    }
  }
}

// Two packages of one apply never both write one file, even forced.
TEST_F(ApplyFixture, AFileIsWrittenByOnePackageOfAnApply) {
  pkg.Manifest.Operations.resize(2);
  Package other = pkg;
  other.Name = "acme/other";
  other.Manifest.Operations.erase(other.Manifest.Operations.begin());
  auto plan = Plan(base::Background(), home, {pkg, other}, opts);
  ASSERT_TRUE(plan) << plan.error().message();
  ApplyOutcome out = Applier{}.Apply(home, opts.Host, *plan, true, nullptr);
  ASSERT_EQ(out.Results.size(), 3u);
  EXPECT_FALSE(out.Results[0].Err);
  EXPECT_EQ(out.Results[2].Err.message(),
            Service() + " is written by another package of this apply too");
  auto receipts = ListReceipts(home);
  ASSERT_TRUE(receipts);
  ASSERT_EQ(receipts->size(), 1u);
  EXPECT_EQ((*receipts)[0].Name, "acme/editor");
}

TEST_F(ApplyFixture, RefreshGetsTheBundleDirectory) {
  opts.Host.OS = "darwin";
  pkg.Manifest.Operations.resize(1);
  std::vector<std::string> refreshed;
  ApplyOutcome out = Applier{}.Apply(home, opts.Host, MustPlan(), false,
                                     [&](const std::string& p) { refreshed.push_back(p); });
  ASSERT_FALSE(out.Err);
  EXPECT_THAT(refreshed, ElementsAre(tmp.Path("u/Applications/Editor.app")));
  EXPECT_EQ(
      tests::support::ModeOf(tmp.Path("u/Applications/Editor.app/Contents/MacOS/launcher")) & 0777,
      0755u);
}

TEST(Receipts, FileFormatAndLenientReading) {
  tests::support::TempDir home;
  Receipt r{.Name = "acme/editor",
            .Version = "1.0",
            .Operations = {{.Op = "vscode-extension",
                            .Key = "vscode-extension:a.b",
                            .Label = "vscode-extension a.b 1.0.0",
                            .Extension = AppliedExtension{"a.b", "1.0.0"}},
                           {.Op = "service",
                            .Key = "service:s",
                            .Label = "service \"s\"",
                            .Root = "/r",
                            .Files = std::vector<AppliedFile>{{"/r/s.yaml", "sha256:00", 0644}}}},
            .AppliedAt = base::ParseRFC3339("2026-01-02T03:04:05.5Z").value()};
  EXPECT_EQ(EncodeReceipt(r), testing::Golden("receipt.json"));
  home.Put("setup/.setup-1.json", "not json");
  home.Put("setup/x/notes.txt", "ignored");
  home.Put("setup/b.json",
           R"({"NAME":"b","Operations":[{"OP":"service","unknown":1}],"extra":true})");
  ASSERT_FALSE(writeReceipt(home.path(), r));
  auto list = ListReceipts(home.path());
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], r);
  EXPECT_EQ((*list)[1].Name, "b");
  EXPECT_EQ((*list)[1].Operations[0].Op, "service");
}

}  // namespace
}  // namespace qob::setup
