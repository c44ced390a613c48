// The installation manager against a real registry (docker-registry on
// loopback): packages are pushed there and every operation pulls them back
// through the registry client, the default pull service. The tests with the
// fake pull show each operation in detail; these show that the real road
// carries every one of them.

#include "tests/support/registry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/base/exec.hpp"
#include "core/base/fs_by_path.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/install/deploy.hpp"
#include "internal/install/install.hpp"
#include "internal/install/pins.hpp"
#include "internal/install/profiles.hpp"
#include "internal/install/prune.hpp"
#include "internal/install/test_env.hpp"
#include "internal/ociclient/push.hpp"
#include "internal/ociclient/referrers.hpp"
#include "internal/ociclient/release.hpp"
#include "internal/ociclient/test_fixtures.hpp"
#include "internal/store/blob.hpp"
#include "internal/store/gc.hpp"
#include "internal/store/home.hpp"
#include "internal/trust/signing.hpp"
#include "tests/support/fake_registry.hpp"
#include "tests/support/plain_owner.hpp"

namespace qob::install {
namespace {

using fixture::Exists;
using fixture::LinkTarget;
using fixture::Package;
using fixture::RunCommand;
using fixture::Tool;
using ociclient::testing::Anonymous;
using ociclient::testing::kBg;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using tests::support::ModeOf;
using tests::support::Registry;
using tests::support::SameFile;

// The versions of receipts, in order.
std::vector<std::string> Versions(const base::Result<std::vector<store::Receipt>>& receipts) {
  EXPECT_TRUE(receipts) << receipts.error().message();
  std::vector<std::string> out;
  if (receipts) {
    for (const store::Receipt& r : *receipts) out.push_back(r.Version);
  }
  return out;
}

// A fresh registry and install environment per test. The install services
// are fixture::Env's (recording gate, fixed clock, warning sink) with the
// registry client's pull put back (and the real trust gate where a test
// says so); the registry client's seams are
// ClientTest's (no waits between retries, a fixed push time). Every
// registry call is anonymous, so stored credentials are never read.
class RegistryInstallTest : public ociclient::testing::ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    Services s = services();
    s.Pull = Services::RegistryPull;
    SetServices(std::move(s));
    base::Result<Registry> registry = Registry::Start();
    ASSERT_TRUE(registry) << registry.error().message();
    registry_.emplace(std::move(*registry));
  }

  // <registry>/<name>:<version>.
  std::string Ref(const Package& p) const {
    return registry_->host() + "/" + p.name + ":" + p.version;
  }

  // Writes p's bundle into a directory of its own and returns that.
  std::string Bundle(const Package& p) {
    const std::string dir = env_.dir.Path("bundles/" + std::to_string(bundles_++));
    base::Result<manifest::Manifest> m = fixture::WriteBundle(dir, p);
    EXPECT_TRUE(m) << m.error().message();
    return dir;
  }

  // Pushes p as Ref(p) and returns that reference.
  std::string Publish(const Package& p) { return PublishAt(Ref(p), p); }

  // Pushes p as ref and returns ref.
  std::string PublishAt(const std::string& ref, const Package& p) {
    base::Result<manifest::Manifest> pushed = ociclient::Push(kBg, ref, Bundle(p), Anonymous());
    EXPECT_TRUE(pushed) << pushed.error().message() << "\n" << registry_->LogFile();
    return ref;
  }

  // The digest the registry resolves ref to.
  std::string Digest(const std::string& ref) {
    base::Result<ociclient::Resolved> r = ociclient::Resolve(kBg, ref, Anonymous());
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->Descriptor.digest : "";
  }

  base::Result<store::Receipt> InstallRef(const std::string& ref, Options opts = {}) {
    opts.Credential = Anonymous();
    return install::Install(env_.ctx, env_.home, env_.cache, ref, opts);
  }
  base::Result<store::Receipt> Install(const Package& p, Options opts = {}) {
    return InstallRef(Publish(p), std::move(opts));
  }

  // The names of the progress events, each run of one name once.
  std::vector<std::string> EventNames() const {
    std::vector<std::string> out;
    for (const progress::Event& e : env_.events) {
      if (out.empty() || out.back() != e.Event) out.push_back(e.Event);
    }
    return out;
  }

  // What is left in the temporary directory besides the registry's storage.
  std::vector<std::string> TempLeftovers() const {
    std::vector<std::string> out;
    for (const std::string& name : fixture::Names(env_.tmp)) {
      if (!name.starts_with("qob-registry-")) out.push_back(name);
    }
    return out;
  }

  fixture::Env env_;
  std::optional<Registry> registry_;  // its storage lies in env_.tmp
  int bundles_ = 0;
};

TEST_F(RegistryInstallTest, InstallsReceiptStoreLinksAndActiveVersion) {
  const Package p = Tool("1.0.0");
  const std::string ref = Publish(p);
  base::Result<store::Receipt> r = InstallRef(ref);
  ASSERT_TRUE(r) << r.error().message();

  const std::string digest = Digest(ref);
  EXPECT_EQ(r->Reference, ref);
  EXPECT_EQ(r->Digest, digest);
  EXPECT_EQ(r->InstalledAt, env_.now);
  EXPECT_EQ(store::ReadReceipt(env_.home, "acme/tool", "1.0.0"), *r);
  EXPECT_EQ(r->StorePath, env_.home + "/store/acme/tool/1.0.0/neutral");
  for (const fixture::BundleFile& f : p.files) {
    EXPECT_EQ(base::fs::ReadFile(r->StorePath + "/payload/" + f.path), f.content) << f.path;
  }
  EXPECT_EQ(RunCommand(env_.bin + "/tool", {"hi"}), "acme/tool 1.0.0 hi\n");
  EXPECT_EQ(LinkTarget(env_.home + "/lib/libacme.so"), r->StorePath + "/payload/lib/libacme.so");
  EXPECT_EQ(ActiveVersion(env_.home, "default", "acme/tool"), "1.0.0");

  EXPECT_THAT(EventNames(),
              ElementsAre("resolve", "download", "verify", "unpack", "link", "activate"));
  ASSERT_EQ(env_.gate_calls.size(), 1u);
  EXPECT_EQ(env_.gate_calls[0].ref, registry_->host() + "/acme/tool@" + digest);
  EXPECT_THAT(TempLeftovers(), IsEmpty()) << "the temporary bundle is removed";

  // The same version again: refused after the pull, unless forced.
  env_.now = env_.now.Add(std::chrono::hours(1));
  base::Result<store::Receipt> again = InstallRef(ref);
  ASSERT_FALSE(again);
  EXPECT_EQ(cliutil::ExitCode(again.error()), 4);
  EXPECT_EQ(again.error().message(),
            "acme/tool@1.0.0 is already installed (use --force to reinstall)");
  EXPECT_EQ(store::ReadReceipt(env_.home, "acme/tool", "1.0.0")->InstalledAt, r->InstalledAt);
  base::Result<store::Receipt> forced = InstallRef(ref, {.Force = true});
  ASSERT_TRUE(forced) << forced.error().message();
  EXPECT_EQ(forced->InstalledAt, env_.now);
  EXPECT_EQ(forced->Digest, digest);
  EXPECT_EQ(RunCommand(env_.bin + "/tool"), "acme/tool 1.0.0\n");
}

// A package whose script says where it came from.
Package ToolFrom(const std::string& version, const std::string& origin) {
  Package p = Tool(version);
  p.files[0].content = "#!/bin/sh\necho " + origin + "\n";
  return p;
}

// The store keys a version by name, version and platform; a build of the
// same name and version from another repository is still its own.
// A payload file the blob cache holds from an earlier install is taken from
// it, not downloaded again: neither by a forced reinstall nor by another
// version that shares it. The scripted registry counts the requests.
TEST_F(RegistryInstallTest, PayloadBlobsTheCacheHoldsAreNotDownloadedAgain) {
  std::unique_ptr<tests::support::FakeRegistry> fake = tests::support::FakeRegistry::Start();
  ASSERT_TRUE(fake);
  const Package v1 = Tool("1.0.0");
  Package v2 = Tool("2.0.0");
  v2.files[2] = v1.files[2];  // lib/libacme.so, the same bytes
  const std::string ref1 = PublishAt(fake->host() + "/acme/tool:1.0.0", v1);
  const std::string ref2 = PublishAt(fake->host() + "/acme/tool:2.0.0", v2);
  const auto gets = [&](const fixture::BundleFile& f) {
    return fake->Count("GET", "/blobs/" + base::SHA256Digest(f.content));
  };

  fake->ClearRequests();
  ASSERT_TRUE(InstallRef(ref1));
  for (const fixture::BundleFile& f : v1.files)
    EXPECT_EQ(gets(f), 1) << f.path << ": the cold install";

  fake->ClearRequests();
  base::Result<store::Receipt> again = InstallRef(ref1, {.Force = true});
  ASSERT_TRUE(again) << again.error().message();
  for (const fixture::BundleFile& f : v1.files)
    EXPECT_EQ(gets(f), 0) << f.path << ": the reinstall";
  EXPECT_EQ(*base::fs::ReadFile(again->StorePath + "/payload/lib/libacme.so"), v1.files[2].content);

  fake->ClearRequests();
  base::Result<store::Receipt> next = InstallRef(ref2);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(gets(v2.files[0]), 1) << "bin/tool of 2.0.0 is new";
  EXPECT_EQ(gets(v2.files[1]), 1) << "its README is new";
  EXPECT_EQ(gets(v2.files[2]), 0) << "the shared library is cached";
  EXPECT_EQ(*base::fs::ReadFile(next->StorePath + "/payload/lib/libacme.so"), v1.files[2].content);
  // Both versions and the cache hold the shared file as one inode.
  const std::string blob = *store::BlobPath(env_.cache, base::SHA256Digest(v1.files[2].content));
  EXPECT_TRUE(SameFile(next->StorePath + "/payload/lib/libacme.so", blob));
  EXPECT_TRUE(SameFile(again->StorePath + "/payload/lib/libacme.so", blob));
  EXPECT_EQ(tests::support::Lstat(blob).st_nlink, 3u);
}

// A deploy of a version the store holds takes its payload files from the
// blob cache as well: nothing of it is downloaded again.
TEST_F(RegistryInstallTest, ADeployTakesThePayloadBlobsTheCacheHolds) {
  std::unique_ptr<tests::support::FakeRegistry> fake = tests::support::FakeRegistry::Start();
  ASSERT_TRUE(fake);
  const Package v1 = Tool("1.0.0");
  const std::string ref = PublishAt(fake->host() + "/acme/tool:1.0.0", v1);
  ASSERT_TRUE(InstallRef(ref));

  fake->ClearRequests();
  base::Result<DeployReceipt> deployed =
      Deploy(env_.ctx, env_.home, ref, env_.dir.Path("www"), {.Credential = Anonymous()});
  ASSERT_TRUE(deployed) << deployed.error().message();
  for (const fixture::BundleFile& f : v1.files) {
    EXPECT_EQ(fake->Count("GET", "/blobs/" + base::SHA256Digest(f.content)), 0) << f.path;
    EXPECT_EQ(env_.dir.Read("www/" + f.path), f.content) << f.path;
  }
}

// A cached blob whose bytes were changed (through a store file made
// writable on purpose, which shares its inode) is caught by the digest
// check of the next pull that would copy it: the layer is downloaded
// again and its file takes the damaged blob's place.
TEST_F(RegistryInstallTest, ADamagedCachedBlobIsFetchedAgainAndReplaced) {
  std::unique_ptr<tests::support::FakeRegistry> fake = tests::support::FakeRegistry::Start();
  ASSERT_TRUE(fake);
  const Package v1 = Tool("1.0.0");
  Package v2 = Tool("2.0.0");
  v2.files[2] = v1.files[2];
  const std::string ref1 = PublishAt(fake->host() + "/acme/tool:1.0.0", v1);
  const std::string ref2 = PublishAt(fake->host() + "/acme/tool:2.0.0", v2);
  base::Result<store::Receipt> first = InstallRef(ref1);
  ASSERT_TRUE(first) << first.error().message();
  const std::string lib = first->StorePath + "/payload/lib/libacme.so";
  ASSERT_EQ(::chmod(lib.c_str(), 0644), 0);
  ASSERT_FALSE(base::fs::WriteFile(lib, "edited in place\n"));

  fake->ClearRequests();
  base::Result<store::Receipt> next = InstallRef(ref2);
  ASSERT_TRUE(next) << next.error().message();
  const std::string digest = base::SHA256Digest(v1.files[2].content);
  EXPECT_EQ(fake->Count("GET", "/blobs/" + digest), 1);
  const std::string blob = *store::BlobPath(env_.cache, digest);
  EXPECT_EQ(manifest::DigestFile(blob)->digest, digest);
  EXPECT_EQ(ModeOf(blob), 0444u);
  EXPECT_TRUE(SameFile(next->StorePath + "/payload/lib/libacme.so", blob));
}

TEST_F(RegistryInstallTest, AReinstallFromAnotherRepositoryRunsItsOwnFiles) {
  const std::string other =
      PublishAt(registry_->host() + "/evil/cool-app:1.0", ToolFrom("1.0", "other code"));
  ASSERT_TRUE(InstallRef(other));
  EXPECT_EQ(RunCommand(env_.bin + "/tool"), "other code\n");
  ASSERT_TRUE(Remove(env_.home, "acme/tool", ""));

  const std::string genuine = Publish(ToolFrom("1.0", "genuine code"));
  base::Result<store::Receipt> r = InstallRef(genuine);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Reference, genuine);
  EXPECT_EQ(RunCommand(env_.bin + "/tool"), "genuine code\n");
  base::Result<manifest::Manifest> stored = manifest::VerifyBundle(r->StorePath);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(base::fs::ReadFile(r->StorePath + "/payload/bin/tool"),
            "#!/bin/sh\necho genuine code\n");
}

TEST_F(RegistryInstallTest, UseSwitchesAPinHoldsAndAProfileRootLinks) {
  ASSERT_TRUE(Install(Tool("1.0.0")));
  ASSERT_TRUE(Install(Tool("2.0.0")));
  EXPECT_EQ(RunCommand(env_.bin + "/tool"), "acme/tool 2.0.0\n");
  ASSERT_FALSE(Use(env_.home, "acme/tool", "1.0.0", ""));
  EXPECT_EQ(RunCommand(env_.bin + "/tool"), "acme/tool 1.0.0\n");

  ASSERT_EQ(PinPackage(env_.home, "acme/tool", ""), "1.0.0");
  base::Result<store::Receipt> held = Install(Tool("3.0.0"));
  ASSERT_FALSE(held);
  EXPECT_EQ(cliutil::ExitCode(held.error()), 4);
  EXPECT_EQ(held.error().message(),
            "acme/tool is pinned at 1.0.0 (run qob unpin acme/tool, or qob pin acme/tool@3.0.0)");
  EXPECT_FALSE(store::ReadReceipt(env_.home, "acme/tool", "3.0.0"));

  // The pin holds only the default profile.
  const std::string root = env_.dir.Path("roots/lab");
  ASSERT_FALSE(SetProfileRoot(env_.home, "lab", root));
  base::Result<store::Receipt> lab = Install(Tool("3.0.0"), {.Profile = "lab"});
  ASSERT_TRUE(lab) << lab.error().message();
  EXPECT_EQ(RunCommand(root + "/bin/tool"), "acme/tool 3.0.0\n");
  EXPECT_EQ(LinkTarget(root + "/share/doc/acme/README"),
            lab->StorePath + "/payload/share/doc/acme/README");
  EXPECT_EQ(ActiveVersion(env_.home, "lab", "acme/tool"), "3.0.0");
  EXPECT_EQ(RunCommand(env_.bin + "/tool"), "acme/tool 1.0.0\n");
}

TEST_F(RegistryInstallTest, PruneAndRemove) {
  ASSERT_TRUE(Install(Tool("1.0.0")));
  ASSERT_TRUE(Install(Tool("2.0.0")));                       // active in default
  ASSERT_TRUE(Install(Tool("3.0.0"), {.Profile = "work"}));  // active in a rootless profile
  ASSERT_EQ(PinPackage(env_.home, "acme/tool", ""), "2.0.0");

  EXPECT_THAT(Versions(Prune(env_.home, "", true)), ElementsAre("1.0.0"));
  EXPECT_THAT(Versions(Prune(env_.home, "", false)), ElementsAre("1.0.0"));
  EXPECT_THAT(Versions(List(env_.home)), ElementsAre("2.0.0", "3.0.0"));

  base::Result<std::vector<store::Receipt>> removed = Remove(env_.home, "acme/tool", "2.0.0");
  ASSERT_THAT(Versions(removed), ElementsAre("2.0.0"));
  EXPECT_FALSE(Exists(env_.bin + "/tool"));
  EXPECT_FALSE(Exists(env_.home + "/share/doc/acme/README"));
  EXPECT_TRUE(Exists((*removed)[0].StorePath)) << "garbage collection reclaims it";
  EXPECT_EQ(PinnedVersion(env_.home, "acme/tool"), "") << "the pin went with its version";

  EXPECT_THAT(Versions(Remove(env_.home, "acme/tool", "")), ElementsAre("3.0.0"));
  base::Result<std::vector<store::Receipt>> none = Remove(env_.home, "acme/tool", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(cliutil::ExitCode(none.error()), 3);
  EXPECT_EQ(none.error().message(), "package acme/tool is not installed");

  // Garbage collection frees the read-only store directories and blobs,
  // held to their modes as any owner is.
  tests::support::PlainOwner owner;
  auto [report, err] = store::GC(env_.home, env_.cache, false);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(report.RemovedStoreDirs.size(), 3u);
  EXPECT_THAT(fixture::Names(env_.home + "/store/acme/tool/1.0.0"), IsEmpty());
  size_t left = 0;
  EXPECT_FALSE(base::fs::Walk(store::BlobsDir(env_.cache),
                              [&](const std::string&, const base::fs::DirEntry& e) {
                                left += e.IsDir() ? 0 : 1;
                                return base::Error();
                              }));
  EXPECT_EQ(left, 0u);
}

TEST_F(RegistryInstallTest, DeploysAndRollsBackAFailedDeploy) {
  const std::string target = env_.dir.Path("www");
  const Package v1{.name = "acme/site",
                   .version = "1.0",
                   .type = "generic",
                   .files = {{"index.html", "<h1>1</h1>"}, {"css/site.css", "body{}"}}};
  const std::string ref = Publish(v1);
  base::Result<DeployReceipt> r =
      Deploy(env_.ctx, env_.home, ref, target, {.Credential = Anonymous()});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Reference, ref);
  EXPECT_EQ(r->Version, "1.0");
  ASSERT_EQ(r->Files.size(), 2u);
  EXPECT_EQ(env_.dir.Read("www/index.html"), "<h1>1</h1>");
  EXPECT_EQ(env_.dir.Read("www/css/site.css"), "body{}");
  ASSERT_EQ(env_.gate_calls.size(), 1u);
  EXPECT_EQ(env_.gate_calls[0].ref, registry_->host() + "/acme/site@" + Digest(ref));
  EXPECT_FALSE(Exists(env_.home + "/store")) << "a deployment leaves the store alone";

  // A file where 2.0 needs a directory fails its last file: the target
  // holds 1.0 again.
  env_.dir.Put("www/c", "a file");
  const Package v2{.name = "acme/site",
                   .version = "2.0",
                   .type = "generic",
                   .files = {{"index.html", "<h1>2</h1>"}, {"c/d", "d"}}};
  base::Result<DeployReceipt> failed =
      Deploy(env_.ctx, env_.home, Publish(v2), target, {.Force = true, .Credential = Anonymous()});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("mkdir " + target + "/c: not a directory"));
  EXPECT_THAT(TempLeftovers(), IsEmpty());
  EXPECT_EQ(env_.dir.Read("www/index.html"), "<h1>1</h1>");
  EXPECT_EQ(env_.dir.Read("www/c"), "a file");
  EXPECT_EQ(fixture::Names(target), (std::vector<std::string>{"c", "css", "index.html"}));
  EXPECT_EQ(ReadDeployReceipt(env_.home, "acme/site", target).value()->Version, "1.0");

  auto [gone, err] = RemoveDeployment(env_.home, "acme/site", target);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(gone.Receipt.Version, "1.0");
  EXPECT_EQ(fixture::Names(target), std::vector<std::string>{"c"});
}

TEST_F(RegistryInstallTest, AFailingPreInstallHookRefusesWith6) {
  const std::string log = env_.dir.Path("hooks.log");
  hooks::Set(
      hooks::Runner{.Hooks = {{.Event = "pre-install",
                               .Run = {env_.Testdata("../hooks/testdata/fail"), "pre", log, "3"},
                               .Source = "test"}},
                    .Output = &env_.warnings});
  base::Result<store::Receipt> r = Install(Tool("1.0.0"));
  ASSERT_FALSE(r);
  EXPECT_EQ(cliutil::ExitCode(r.error()), 6);
  EXPECT_EQ(r.error().message(), "install refused by a hook: pre-install hook " +
                                     env_.Testdata("../hooks/testdata/fail") +
                                     " (from test) for acme/tool@1.0.0: exit status 3");
  EXPECT_EQ(env_.dir.Read("hooks.log"), "pre\n");
  EXPECT_FALSE(Exists(env_.home + "/store"));
  EXPECT_FALSE(Exists(env_.home + "/packages"));
  EXPECT_FALSE(Exists(env_.bin + "/tool"));
  EXPECT_EQ(ActiveVersion(env_.home, "default", "acme/tool"), "");
}

TEST_F(RegistryInstallTest, ATwoPlatformReleaseInstallsTheHostBuild) {
  const platform::Platform host = ociclient::hostPlatform();
  const platform::Platform other{.OS = host.OS == "linux" ? "darwin" : "linux", .Arch = "arm64"};
  std::vector<ociclient::Variant> variants;
  for (const platform::Platform& p : {other, host}) {
    Package build = Tool("1.0.0");
    build.platform = p;
    build.files.push_back({"platform", p.String() + "\n"});
    base::Result<ociclient::PushedVariant> pushed =
        ociclient::PushVariant(kBg, Ref(build), Bundle(build), Anonymous());
    ASSERT_TRUE(pushed) << pushed.error().message();
    variants.push_back(pushed->Variant);
  }
  const std::string ref = Ref(Tool("1.0.0"));
  ASSERT_FALSE(ociclient::Release(kBg, ref, variants, Anonymous()));

  base::Result<store::Receipt> r = InstallRef(ref);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Platform, host);
  EXPECT_EQ(r->Digest, Digest(ref)) << "the index's digest";
  EXPECT_EQ(r->StorePath, env_.home + "/store/acme/tool/1.0.0/" + store::VariantDir(host));
  EXPECT_EQ(base::fs::ReadFile(r->StorePath + "/payload/platform"), host.String() + "\n");
  EXPECT_EQ(RunCommand(env_.bin + "/tool"), "acme/tool 1.0.0\n");
}

TEST_F(RegistryInstallTest, AFailedPullLeavesNothingBehind) {
  Package p = Tool("1.0.0");
  p.platform = platform::Platform{.OS = "linux", .Arch = "amd64"};
  const std::string ref = Publish(p);
  struct Case {
    std::string name, ref;
    platform::Platform platform;
    std::string message;
  };
  const Case cases[] = {
      {"no such tag",
       registry_->host() + "/acme/tool:9.9.9",
       {},
       "fetch package: " + registry_->host() + "/acme/tool:9.9.9: "},
      {"no build for the platform",
       ref,
       {.OS = "windows", .Arch = "arm64"},
       ref + " is published for linux/amd64, not windows/arm64"},
  };
  for (const Case& c : cases) {
    base::Result<store::Receipt> r = InstallRef(c.ref, {.Platform = c.platform});
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().message(), StartsWith(c.message)) << c.name;
  }
  EXPECT_TRUE(env_.gate_calls.empty());
  EXPECT_FALSE(Exists(env_.home + "/store"));
  EXPECT_FALSE(Exists(env_.home + "/packages"));
  EXPECT_THAT(TempLeftovers(), IsEmpty());
}

// The real trust gate on the install road. It judges exactly what was
// pulled: when the tag moves to signed content between the pull and the
// gate, the unsigned content that was pulled is still refused. A signed
// package installs and pins its key; a later version signed by another key
// is refused by install and deploy, and the pin stays as it was.
TEST_F(RegistryInstallTest, TheTrustGateJudgesWhatWasPulled) {
  const trust::KeyPair publisher = trust::GenerateKey().value();
  const trust::KeyPair stranger = trust::GenerateKey().value();
  auto sign = [](const std::string& ref, const trust::KeyPair& key) {
    base::Result<core::trust::Signature> sig = trust::Sign(kBg, ref, "", key, Anonymous());
    ASSERT_TRUE(sig) << sig.error().message();
  };
  const std::string ref = Publish(Tool("1.0.0"));
  const std::string pulled_digest = Digest(ref);
  Services s = services();
  s.Enforce = Services::TrustGate;
  s.Pull = [&](const base::Context& ctx, const PullArgs& args) -> base::Result<Pulled> {
    base::Result<Pulled> pulled = Services::RegistryPull(ctx, args);
    Package moved = Tool("1.0.0");
    moved.files[1].content = "moved\n";
    sign(Publish(moved), publisher);
    return pulled;
  };
  SetServices(s);
  base::Result<store::Receipt> refused = InstallRef(ref);
  ASSERT_FALSE(refused);
  EXPECT_EQ(cliutil::ExitCode(refused.error()), 6);
  EXPECT_EQ(refused.error().message(),
            "refusing " + registry_->host() + "/acme/tool@" + pulled_digest +
                ": unsigned, and this host requires a signature for every package by default "
                "(see \"qob trust policy show\")");
  EXPECT_TRUE(List(env_.home)->empty());

  s.Pull = Services::RegistryPull;
  SetServices(s);
  base::Result<store::Receipt> signed_install = InstallRef(ref);
  ASSERT_TRUE(signed_install) << signed_install.error().message();
  EXPECT_NE(signed_install->Digest, pulled_digest);
  const std::string known_keys = env_.dir.Read("data/known-keys.json");
  EXPECT_THAT(known_keys, HasSubstr("\"" + registry_->host() + "/acme/tool\""));

  const std::string later = Publish(Tool("2.0.0"));
  sign(later, stranger);
  base::Result<store::Receipt> changed = InstallRef(later);
  ASSERT_FALSE(changed);
  EXPECT_EQ(cliutil::ExitCode(changed.error()), 6);
  EXPECT_THAT(changed.error().message(), HasSubstr("signing key changed"));
  base::Result<DeployReceipt> deployed =
      Deploy(env_.ctx, env_.home, later, env_.dir.Path("www"), {.Credential = Anonymous()});
  ASSERT_FALSE(deployed);
  EXPECT_EQ(cliutil::ExitCode(deployed.error()), 6);
  EXPECT_FALSE(Exists(env_.dir.Path("www")));
  EXPECT_EQ(env_.dir.Read("data/known-keys.json"), known_keys);
  EXPECT_THAT(Versions(List(env_.home)), ElementsAre("1.0.0"));
}

}  // namespace
}  // namespace qob::install
