/*
 * Checks the planner against real files: each test gets its own temporary directory, lays out
 * receipts and service files in it, then calls compare directly or Plan, mostly through MustPlan.
 * Expected service files come from the real renderer, so the tests do not repeat its text. Disk,
 * receipts and opts stay as they are between two plans of one test, so later steps build on
 * earlier ones unless the test clears them.
 */
#include "internal/setup/planner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "internal/setup/service.hpp"
#include "internal/setup/testutil.hpp"

namespace qob::setup {
namespace {

using testing::Actions;
using ::testing::ElementsAre;

// A data home and a Linux host below one temporary directory, with
// packages that declare brimo services (one file each).
struct PlanFixture : ::testing::Test {
  // Declared first because home and opts build their paths from it, and members are initialised in
  // declaration order.
  tests::support::TempDir tmp;
  std::string home = tmp.Path("home");
  Options opts{.Host = {.OS = "linux",
                        .Arch = "amd64",
                        .UserHome = tmp.Path("u"),
                        .DataHome = tmp.Path("u/share"),
                        .ConfigHome = tmp.Path("u/config")}};

  // Each service gets an entry point and an operation of the same name, so Pkg("acme/db", {"db"})
  // declares the key "service:db". The digest only has to be non-empty, since the trust test
  // refuses a package without one before it calls Verify.
  Package Pkg(const std::string& name, std::vector<std::string> services) const {
    Package p{.Name = name,
              .Version = "1.0",
              .Type = "pkg",
              .Digest = "sha256:ab",
              .StorePath = tmp.Path("store/" + name)};
    for (const std::string& s : services) {
      p.Manifest.Entrypoints[s] = "bin/" + s;
      p.Manifest.Operations.push_back(
          {.Op = "service", .Service = manifest::ServiceSpec{.Entrypoint = s}});
    }
    return p;
  }
  std::string ServicePath(const std::string& s) const {
    return tmp.Path("u/config/brimo/services/" + s + ".yaml");
  }
  // The file the package's first service renders to.
  File Rendered(const Package& p) const {
    return renderService(opts.Host, p, p.Manifest.Operations.front()).value().files.front();
  }
  // Builds the receipt entry as if data had been written earlier, without touching the disk.
  // Passing the rendered bytes makes the record match the rendering; other text makes it differ.
  AppliedOp Recorded(const std::string& s, const std::string& data, uint32_t mode = 0644) const {
    return AppliedOp{.Op = "service",
                     .Key = "service:" + s,
                     .Label = "service \"" + s + "\"",
                     .Root = tmp.Path("u/config/brimo/services"),
                     .Files = std::vector<AppliedFile>{
                         {.Path = ServicePath(s), .Digest = digestOf(data), .Mode = mode}}};
  }
  // Version 0.9 differs from the 1.0 that Pkg gives, which shows when a change took its version
  // from the receipt.
  void Record(const std::string& name, std::vector<AppliedOp> ops) const {
    ASSERT_FALSE(writeReceipt(home, Receipt{.Name = name, .Version = "0.9", .Operations = ops}));
  }
  // ASSERT macros cannot be used in a function that returns a value, so a failed plan is reported
  // as an expectation and yields an empty list.
  std::vector<Change> MustPlan(const std::vector<Package>& pkgs) const {
    auto r = Plan(base::Background(), home, pkgs, opts);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<Change>{};
  }
};

TEST_F(PlanFixture, CompareOverReceiptsAndDisk) {
  Package p = Pkg("acme/db", {"db"});
  File f = Rendered(p);
  // A recorded regular file is updated whether disk content, recorded digest or mode differs,
  // while an unrecorded one is a conflict even if the bytes match. In the last row the disk
  // already holds the rendered bytes, yet the recorded digest is that of "old", so the result is
  // update.
  const struct {
    std::string name;
    std::optional<std::string> disk;  // content on disk; none: no file
    std::optional<AppliedOp> prev;
    std::string want;
  } cases[] = {
      {"new", std::nullopt, std::nullopt, "create"},
      {"foreign file, even with equal content", f.Data, std::nullopt, "conflict"},
      {"as recorded", f.Data, Recorded("db", f.Data), "unchanged"},
      {"edited on disk", "edited", Recorded("db", f.Data), "update"},
      {"deleted from disk", std::nullopt, Recorded("db", f.Data), "update"},
      {"rendered mode differs from the recorded one", f.Data, Recorded("db", f.Data, 0755),
       "update"},
      {"rendering changed", f.Data, Recorded("db", "old"), "update"},
  };
  for (const auto& c : cases) {
    ::unlink(f.Path.c_str());
    if (c.disk) tmp.Put("u/config/brimo/services/db.yaml", *c.disk);
    Change ch;
    compare(ch, {f}, c.prev ? &*c.prev : nullptr);
    EXPECT_EQ(ch.Action, c.want) << c.name;
    if (c.want == "conflict") {
      EXPECT_EQ(ch.Reason,
                f.Path + " exists and was not written by qob setup (--force replaces it)");
    }
  }
  // A mode changed on disk alone goes unnoticed.
  tmp.Put("u/config/brimo/services/db.yaml", f.Data, 0600);
  // compare takes only the file type from lstat and sets the recorded mode against the rendered
  // one, 0644 against 0644 here, so the 0600 on disk plays no part.
  AppliedOp rec = Recorded("db", f.Data);
  Change ch;
  compare(ch, {f}, &rec);
  EXPECT_EQ(ch.Action, ActionUnchanged);
}

// Only a regular file that the receipt records is qob setup's: anything
// else at a rendered path is a conflict, and a directory is never offered
// for replacement. A FIFO is not opened (reading it would block).
TEST_F(PlanFixture, WhatIsNoRecordedFileIsAConflict) {
  Package p = Pkg("acme/db", {"db"});
  File f = Rendered(p);
  const std::string directory = f.Path +
                                " is a directory, not a file qob setup wrote (qob setup "
                                "never replaces one)";
  const std::string foreign =
      f.Path + " exists and was not written by qob setup (--force replaces it)";
  // The directory test comes before the ownership test in compare, so both directory rows get the
  // same reason, recorded or not. The link is at a recorded path, but lstat sees the link itself
  // and not a regular file, which makes it a conflict.
  const struct {
    std::string name;
    std::function<void()> make;
    bool recorded;
    std::string want_reason;
  } cases[] = {
      {"a directory holding a user file",
       [&] { tmp.Put("u/config/brimo/services/db.yaml/mine", "user data"); }, false, directory},
      {"a directory where the recorded file was",
       [&] { tmp.Put("u/config/brimo/services/db.yaml/mine", "user data"); }, true, directory},
      {"a link to a file with the rendered content",
       [&] {
         // The target holds exactly the rendered bytes, so a check that followed the link would
         // call it unchanged.
         tmp.Put("elsewhere", f.Data);
         ASSERT_EQ(::symlink(tmp.Path("elsewhere").c_str(), f.Path.c_str()), 0);
       },
       true, foreign},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(f.Path.c_str(), 0644), 0); }, false, foreign},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(base::fs::RemoveAll(tmp.Path("u")));
    ASSERT_FALSE(base::fs::MkdirAll(tmp.Path("u/config/brimo/services"), 0755));
    c.make();
    const AppliedOp rec = Recorded("db", f.Data);
    Change ch;
    compare(ch, {f}, c.recorded ? &rec : nullptr);
    EXPECT_EQ(ch.Action, ActionConflict) << c.name;
    EXPECT_EQ(ch.Reason, c.want_reason) << c.name;
  }

  // Removing a recorded file that the user has replaced by a directory is
  // a conflict too.
  ASSERT_FALSE(base::fs::RemoveAll(tmp.Path("u")));
  tmp.Put("u/config/brimo/services/db.yaml/mine", "user data");
  Record("acme/db", {Recorded("db", f.Data)});
  auto changes = MustPlan({});
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].Action, ActionConflict);
  EXPECT_EQ(changes[0].Reason, directory);
}

// A removal deletes a recorded file only while it is what qob setup wrote:
// one whose content changed since (another product of the package wrote
// its own there), a link or a special file in its place is a conflict;
// a file already gone is no obstacle.
TEST_F(PlanFixture, ARemovalOfAFileNotAsWrittenIsAConflict) {
  const std::string path = ServicePath("db");
  const std::string changed = path + " was changed since qob setup wrote it (--force removes it)";
  // An empty want_reason means the removal keeps the reason it was planned with, which differs
  // between the two package lists below.
  const struct {
    std::string name;
    std::function<void()> make;
    std::string want_action, want_reason;
  } cases[] = {
      {"as written", [&] { tmp.Put("u/config/brimo/services/db.yaml", "ours"); }, "remove", ""},
      {"gone", [] {}, "remove", ""},
      {"another content", [&] { tmp.Put("u/config/brimo/services/db.yaml", "theirs"); }, "conflict",
       changed},
      {"a link to a file as written",
       [&] {
         tmp.Put("elsewhere", "ours");
         ASSERT_EQ(::symlink(tmp.Path("elsewhere").c_str(), path.c_str()), 0);
       },
       "conflict", changed},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }, "conflict", changed},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(base::fs::RemoveAll(tmp.Path("u")));
    ASSERT_FALSE(base::fs::MkdirAll(tmp.Path("u/config/brimo/services"), 0755));
    c.make();
    Record("acme/db", {Recorded("db", "ours")});
    // Both ways into removal() are tried on the same disk state: the package gone, and the package
    // installed without the service. Plan writes nothing, so the second run sees what the first
    // one saw.
    for (const auto& [pkgs, reason] :
         {std::pair{std::vector<Package>{}, "package is no longer installed"},
          std::pair{std::vector<Package>{Pkg("acme/db", {})},
                    "the installed version no longer declares it"}}) {
      auto changes = MustPlan(pkgs);
      ASSERT_EQ(changes.size(), 1u) << c.name;
      EXPECT_EQ(changes[0].Action, c.want_action) << c.name;
      EXPECT_EQ(changes[0].Reason, c.want_reason.empty() ? reason : c.want_reason) << c.name;
    }
  }
}

// Two operations that render one path: the second is a conflict, within
// one package and across packages, as it would be in a later run.
TEST_F(PlanFixture, APathRenderedTwiceInOnePlanIsAConflict) {
  // Both packages render services/web.yaml. No receipt or file exists, so compare calls each
  // operation create, and claimPaths then turns the second into a conflict. Which one is second
  // follows from the order passed to MustPlan.
  Package a = Pkg("acme/a", {"web"});
  Package b = Pkg("acme/b", {"web"});
  Package c = Pkg("acme/c", {});
  c.Manifest.Entrypoints["e"] = "bin/e";
  // The shared id gives both entries the file same.desktop, while the different names keep their
  // keys apart.
  c.Manifest.Operations = {
      {.Op = "desktop-app", .Params = {{"name", "One"}, {"entrypoint", "e"}, {"id", "same"}}},
      {.Op = "desktop-app", .Params = {{"name", "Two"}, {"entrypoint", "e"}, {"id", "same"}}}};
  auto changes = MustPlan({a, b, c});
  EXPECT_THAT(Actions(changes),
              ElementsAre("acme/a service:web create", "acme/b service:web conflict",
                          "acme/c desktop-app:One create", "acme/c desktop-app:Two conflict"));
  EXPECT_EQ(changes[1].Reason,
            ServicePath("web") + " is also written by acme/a service \"web\" in this plan");
  EXPECT_EQ(changes[3].Reason, tmp.Path("u/share/applications/same.desktop") +
                                   " is also written by acme/c desktop-app \"One\" in this plan");
}

// A file that an operation the package no longer declares recorded is qob
// setup's: a declared operation that renders it takes it over, and the
// removal then leaves it out. A file recorded by another package, or by an
// operation still declared, is no such file.
TEST_F(PlanFixture, ADeclaredOperationTakesOverAReleasedFile) {
  const File f = Rendered(Pkg("acme/db", {"db"}));
  const std::string foreign =
      f.Path + " exists and was not written by qob setup (--force replaces it)";
  // In the first row the receipt's only key, service:old, is not declared, so db.yaml is released
  // and service:db may create it without an entry of its own. In the last row service:old is
  // declared, so nothing is released: db conflicts, and old, which renders old.yaml and not the
  // recorded db.yaml, is an update.
  const struct {
    std::string name;
    std::vector<std::string> services;  // that acme/db declares
    std::string owner;                  // the package whose receipt records the file
    std::vector<std::string> want;
    std::string reason;  // of the first change
  } cases[] = {
      {"released by a renamed operation",
       {"db"},
       "acme/db",
       {"acme/db service:db create", "acme/db service:old remove"},
       ""},
      {"recorded by another package",
       {"db"},
       "acme/other",
       {"acme/db service:db conflict", "acme/other service:old remove"},
       foreign},
      {"recorded by an operation still declared",
       {"db", "old"},
       "acme/db",
       {"acme/db service:db conflict", "acme/db service:old update"},
       foreign},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The receipt of an earlier row must go, since acme/other's would add a removal to the next
    // row's plan.
    ASSERT_FALSE(base::fs::RemoveAll(home));
    tmp.Put("u/config/brimo/services/db.yaml", "as it was");
    AppliedOp rec = Recorded("old", "as it was");
    rec.Files->front().Path = f.Path;
    Record(c.owner, {rec});
    std::vector<Change> changes = MustPlan({Pkg("acme/db", c.services)});
    EXPECT_THAT(Actions(changes), ::testing::ElementsAreArray(c.want));
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].Reason, c.reason);
    // A removal lists the file unless the package's own create rewrites it.
    if (changes[1].Action == ActionRemove) {
      EXPECT_EQ(changes[1].Files.empty(), c.owner == "acme/db");
    }
  }

  // Blocked by the trust test, the new operation writes nothing: the
  // removal lists the file it deletes.
  opts.Verify = [](const base::Context&, const Package&) {
    return base::Result<std::vector<core::trust::VerifiedSignature>>{};
  };
  ASSERT_FALSE(base::fs::RemoveAll(home));
  AppliedOp rec = Recorded("old", "as it was");
  rec.Files->front().Path = f.Path;
  Record("acme/db", {rec});
  // db.yaml still holds "as it was" from the loop, which matches the recorded digest, so the
  // removal is no conflict. A blocked change does not count among the rewritten files, so the
  // removal keeps the path.
  std::vector<Change> blocked = MustPlan({Pkg("acme/db", {"db"})});
  EXPECT_THAT(Actions(blocked),
              ElementsAre("acme/db service:db blocked", "acme/db service:old remove"));
  EXPECT_THAT(blocked[1].Files, ElementsAre(f.Path));
}

TEST_F(PlanFixture, RemovalsAndOrder) {
  Package a = Pkg("a", {"one"});
  Package b = Pkg("b", {});
  // None of the recorded files exists on disk, which does not stop a removal. z/left is recorded
  // before c so that the expected order shows leftover receipts going by name and not by when they
  // were written.
  Record("a", {Recorded("gone", "x")});
  Record("b", {Recorded("old", "x")});
  Record("z/left", {Recorded("z1", "x"), Recorded("z2", "x")});
  Record("c", {Recorded("c1", "x")});
  auto changes = MustPlan({a, b});
  EXPECT_THAT(
      Actions(changes),
      ElementsAre("a service:one create", "a service:gone remove", "b service:old remove",
                  "c service:c1 remove", "z/left service:z1 remove", "z/left service:z2 remove"));
  EXPECT_EQ(changes[1].Reason, "the installed version no longer declares it");
  EXPECT_EQ(changes[1].Version, "0.9");
  EXPECT_THAT(changes[1].Files, ElementsAre(ServicePath("gone")));
  EXPECT_EQ(changes[3].Reason, "package is no longer installed");

  // Only must equal the whole name and filters packages and leftover receipts alike: "a" gives a's
  // create and removal but nothing for b, c or z/left.
  opts.Only = "z/left";
  EXPECT_THAT(Actions(MustPlan({a, b})),
              ElementsAre("z/left service:z1 remove", "z/left service:z2 remove"));
  opts.Only = "a";
  EXPECT_THAT(Actions(MustPlan({a, b})),
              ElementsAre("a service:one create", "a service:gone remove"));
  opts.Only = "c";
  EXPECT_THAT(Actions(MustPlan({a, b})), ElementsAre("c service:c1 remove"));
}

TEST_F(PlanFixture, UnsupportedKindsHostsAndPlatforms) {
  Package p = Pkg("p", {});
  // On linux/amd64 the darwin, arm64 and v3 services get no row; v3 fails because operations are
  // matched with an empty variant. In the last list one fitting platform is enough. The recorded
  // v3 service counts as undeclared here, so its entry is planned for removal.
  p.Manifest.Operations = {
      {.Op = "copy", .Params = {{"name", "x"}}},
      {.Op = "service"},
      {.Op = "desktop-app", .Params = {{"name", "App"}, {"entrypoint", "e"}}},
      {.Op = "service",
       .Platforms = {"darwin"},
       .Service = manifest::ServiceSpec{.Entrypoint = "mac"}},
      {.Op = "service",
       .Platforms = {"linux/arm64"},
       .Service = manifest::ServiceSpec{.Entrypoint = "arm"}},
      {.Op = "service",
       .Platforms = {"linux/amd64/v3"},
       .Service = manifest::ServiceSpec{.Entrypoint = "v3"}},
      {.Op = "service",
       .Platforms = {"darwin", "linux/amd64"},
       .Service = manifest::ServiceSpec{.Entrypoint = "ok"}},
  };
  Record("p", {Recorded("v3", "x")});
  opts.Host.OS = "linux";
  auto changes = MustPlan({p});
  EXPECT_THAT(Actions(changes), ElementsAre("p copy:x unsupported", "p service: unsupported",
                                            "p desktop-app:App create", "p service:ok create",
                                            "p service:v3 remove"));
  EXPECT_EQ(changes[0].Reason, "qob setup cannot perform \"copy\" operations yet");
  EXPECT_EQ(changes[1].Reason,
            "the package declares a service without a service block (an older format)");
  opts.Host.OS = "plan9";
  // Keeps copy, the service without a block and the desktop app. None is limited to a platform, so
  // all three still apply on plan9 and index 2 is the desktop app.
  p.Manifest.Operations.resize(3);
  changes = MustPlan({p});
  EXPECT_EQ(changes[2].Action, ActionUnsupported);
  EXPECT_EQ(changes[2].Reason, "desktop-app is not supported on plan9 yet");
}

TEST_F(PlanFixture, RendererAndReceiptErrorsEndThePlan) {
  Package p = Pkg("p", {});
  // The icon names a file that was never created. Unlike errUnsupportedHost, which only marks its
  // change unsupported, such a renderer error ends the plan, prefixed with package and label.
  p.Manifest.Operations = {
      {.Op = "desktop-app", .Params = {{"name", "App"}, {"entrypoint", "e"}, {"icon", "no.png"}}}};
  auto r = Plan(base::Background(), home, {p}, opts);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(),
              ::testing::StartsWith("p: desktop-app \"App\": read icon: open "));

  // Plan reads the receipts before it looks at packages, so the broken one is reported even with
  // no packages given.
  tmp.Put("home/setup/bad.json", "{");
  r = Plan(base::Background(), home, {}, opts);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(),
              ::testing::StartsWith("setup receipt " + home + "/setup/bad.json: json: "));
}

TEST_F(PlanFixture, TrustTest) {
  const core::trust::KeyID key("0123456789ABCDEF");
  // The invalid signature comes first to show that the suggested grant skips it and names the
  // first valid key.
  const std::vector<core::trust::VerifiedSignature> sigs = {
      {.KeyID = core::trust::KeyID("FFFF000000000000"), .Valid = false},
      {.KeyID = key, .Key = "RWkey", .Valid = true}};
  int verified = 0;
  opts.Verify = [&](const base::Context&,
                    const Package&) -> base::Result<std::vector<core::trust::VerifiedSignature>> {
    ++verified;
    return sigs;
  };
  // The services cover three outcomes of compare: db has no file and would be created, cache meets
  // a foreign file, kept matches its record. Create and conflict go through the trust test;
  // unchanged and the removal of old do not.
  Package p = Pkg("acme/db", {"db", "cache", "kept"});
  File kept = renderService(opts.Host, p, p.Manifest.Operations[2]).value().files.front();
  tmp.Put("u/config/brimo/services/kept.yaml", kept.Data);
  tmp.Put("u/config/brimo/services/cache.yaml", "foreign");
  Record("acme/db", {Recorded("kept", kept.Data), Recorded("old", "x")});

  auto changes = MustPlan({p});
  // Both db and cache need the signatures, but the result is held for the package during one plan,
  // so Verify runs once.
  EXPECT_EQ(verified, 1);
  EXPECT_THAT(Actions(changes),
              ElementsAre("acme/db service:db blocked", "acme/db service:cache blocked",
                          "acme/db service:kept unchanged", "acme/db service:old remove"));
  EXPECT_EQ(changes[0].Reason, "no trust rule grants \"service\" for acme/db");
  // It waits for a grant; no check failed.
  EXPECT_FALSE(changes[0].failed_check);
  ASSERT_TRUE(changes[0].Grant);
  EXPECT_EQ(*changes[0].Grant,
            (Grant{.Namespace = "acme/db", .Capability = "service", .Key = "0123456789ABCDEF"}));
  EXPECT_EQ(changes[0].Hint,
            "qob trust policy allow --namespace acme/db --capability service --key "
            "0123456789ABCDEF");

  // With the grant in place the actions from compare come through again, so cache is a conflict:
  // trust does not lift it.
  opts.Policy.Rules = std::vector<core::trust::Rule>{
      {.Namespace = "acme/*", .AllowedKeys = {key}, .Capabilities = {"service"}}};
  EXPECT_THAT(Actions(MustPlan({p})),
              ElementsAre("acme/db service:db create", "acme/db service:cache conflict",
                          "acme/db service:kept unchanged", "acme/db service:old remove"));

  const base::Error cause = base::NewError("no signatures");
  opts.Verify = [&](const base::Context&,
                    const Package&) -> base::Result<std::vector<core::trust::VerifiedSignature>> {
    return std::unexpected(cause);
  };
  // The rule above still grants the service, but a failed verification blocks before the policy is
  // asked, so no grant is offered. The cause stays reachable through the wrapping error.
  changes = MustPlan({p});
  EXPECT_EQ(changes[0].Action, ActionBlocked);
  EXPECT_EQ(changes[0].Reason, "signature check failed: no signatures");
  EXPECT_FALSE(changes[0].Grant);
  EXPECT_EQ(changes[0].failed_check.message(), changes[0].Reason);
  EXPECT_TRUE(base::Is(changes[0].failed_check, cause));

  p.Digest.clear();
  p.Reference = "registry.test/acme/db:1.0";
  changes = MustPlan({p});
  EXPECT_EQ(changes[1].Reason,
            "installed before qob recorded what it resolved to; reinstall it first: qob install "
            "--force registry.test/acme/db:1.0");
  EXPECT_EQ(changes[1].failed_check.message(), changes[1].Reason);
  // With no verifier the trust test is left out, even for a package without a digest, and cache is
  // back to the conflict compare found.
  opts.Verify = nullptr;
  EXPECT_EQ(MustPlan({p})[1].Action, ActionConflict);
}

// The capability rules are held against the repository the package came
// from as well as against the name it gives itself: a package in
// acme/db that calls itself zzz/db gets no capability that a rule grants
// zzz/db while acme/* covers its repository without granting it; from a
// mirror that no rule covers, the grant to the name holds.
TEST_F(PlanFixture, TrustTestCoversTheRepository) {
  const core::trust::KeyID k1("000000000000000A"), k2("000000000000000B");
  const std::string kDigest = "sha256:" + std::string(64, 'a');
  opts.Verify = [&](const base::Context&,
                    const Package&) -> base::Result<std::vector<core::trust::VerifiedSignature>> {
    return std::vector<core::trust::VerifiedSignature>{{.KeyID = k2, .Key = "RWk2", .Valid = true}};
  };
  opts.Policy.Rules = std::vector<core::trust::Rule>{
      {.Namespace = "acme/*", .AllowedKeys = {k1}},
      {.Namespace = "zzz/db", .AllowedKeys = {k2}, .Capabilities = {"service"}}};
  struct Case {
    std::string reference, action;
  };
  const Case cases[] = {
      {"registry.test/acme/db@" + kDigest, "blocked"},
      {"registry.test/zzz/db@" + kDigest, "create"},
      {"registry.test/mirror/zzz/db@" + kDigest, "create"},
      {"registry.test:5000/acme/db:1.0", "blocked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    Package p = Pkg("zzz/db", {"db"});
    p.Reference = c.reference;
    std::vector<Change> changes = MustPlan({p});
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].Action, c.action);
    if (c.action == "blocked") {
      EXPECT_EQ(changes[0].Reason,
                "as zzz/db (its name): \"service\" granted for zzz/db, signed by "
                "000000000000000B; as acme/db (the repository it comes from): no trust rule grants "
                "\"service\" for acme/db");
    }
  }
}

}  // namespace
}  // namespace qob::setup
