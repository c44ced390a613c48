/*
 * Tests the store backend against a test registry and a temporary store from the shared fixture.
 * The cases publish packages, configure sources or write trust files, call a StoreBackend and
 * compare both the returned structures and their JSON. Backends are cheap to create and read
 * sources and trust files on each call, so a test may change those files after it has made one.
 * Several checks compare exact messages and exit codes, so a reworded error needs a change here
 * too.
 */
#include "internal/serve/backend.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/json.hpp"
#include "core/trust/known_keys.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/pkgops/test_env.hpp"

namespace qob::serve {
namespace {

using pkgops::testing::kBg;

// Adds to the store fixture a shared copy of the operations, a maker of backends and a helper for
// sources.
class BackendTest : public pkgops::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Made after the base SetUp, which prepares ops_. It is a separate object: tests that change
    // the Home or the seams for a backend must do so through ops_ptr_.
    ops_ptr_ = std::make_shared<pkgops::Ops>(ops_);
  }
  // Each call returns a new backend over the same operations, with the system-wide flag off.
  StoreBackend Backend(config::Config config = {}, std::string config_path = "") {
    return StoreBackend(ops_ptr_, std::move(config), std::move(config_path), false);
  }
  void AddSource(const std::string& name, const std::string& registry, const std::string& prefix,
                 bool is_default = false) {
    // A failed assertion in a helper leaves only the helper, so the test itself would go on
    // without the source.
    ASSERT_FALSE(source::Add(home_, name, registry, prefix, is_default));
  }
  std::shared_ptr<pkgops::Ops> ops_ptr_;
};

TEST_F(BackendTest, ResolveReference) {
  const std::string host = registry_->host();
  StoreBackend b = Backend();
  // No sources: a full reference stays as it is and the registry check
  // refuses it.
  auto none = b.ResolveReference(host + "/app:1.0");
  ASSERT_FALSE(none);
  EXPECT_EQ(cliutil::ExitCode(none.error()), 2);
  EXPECT_EQ(none.error().message(),
            host + " is not a configured registry (see \"qob registry add\")");

  // Added after the backend was made; the cases below pass only because the sources are read again
  // on each call. As the default source, it also completes names without "::".
  AddSource("team", host, "org", true);
  struct Case {
    std::string ref;
    // An empty want selects the failure branch of the loop, where an empty msg means that only the
    // exit code is compared.
    std::string want;  // empty: an error with code 2 and msg
    std::string msg;
  } cases[] = {
      {"team::app:1.0", host + "/org/app:1.0", ""},
      {"app:1.0", host + "/org/app:1.0", ""},
      {host + "/org/deep/app", host + "/org/deep/app", ""},
      {"nosuch::app", "", "no source named \"nosuch\""},
      {host + "/org/app@sha256:" + std::string(64, 'a'), "",
       "invalid reference \"" + host + "/org/app@sha256:" + std::string(64, 'a') +
           "\" (want registry/repository[:tag])"},
      {host + "/org/a b", "",
       "invalid reference \"" + host + "/org/a b\" (want registry/repository[:tag])"},
      {host + "/org/App", "", ""},
      // Only below the source's prefix, not anywhere on its registry.
      {host + "/other/app:1.0", "",
       host + "/other/app is outside the sources configured for " + host +
           " (prefix org); see \"qob registry add\""},
      {host + "/orgx/app", "",
       host + "/orgx/app is outside the sources configured for " + host +
           " (prefix org); see \"qob registry add\""},
      {"127.0.0.1:1/org/app", "",
       "127.0.0.1:1 is not a configured registry (see \"qob registry add\")"},
  };
  for (const Case& c : cases) {
    auto got = b.ResolveReference(c.ref);
    if (!c.want.empty()) {
      ASSERT_TRUE(got) << c.ref << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
      continue;
    }
    ASSERT_FALSE(got) << c.ref;
    EXPECT_EQ(cliutil::ExitCode(got.error()), 2) << c.ref;
    if (!c.msg.empty()) {
      EXPECT_EQ(got.error().message(), c.msg);
    }
  }
  // 512 bytes pass the length test (and fail later); 513 do not.
  std::string at_limit = host + "/org/" + std::string(512 - host.size() - 5, 'a');
  ASSERT_EQ(at_limit.size(), 512u);
  auto limit = b.ResolveReference(at_limit);
  // Either outcome is accepted at the limit, since other rules may refuse so long a name; what
  // counts is that the length test is not the one to do so.
  EXPECT_TRUE(!limit || *limit == at_limit);
  if (!limit) {
    EXPECT_NE(limit.error().message(), "reference too long");
  }
  auto over = b.ResolveReference(at_limit + "a");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "reference too long");
}

// Four pushes leave three repositories, of which one lies under "org". The signature tag on
// org/app must not show among its tags, and "orgx/app" checks that the prefix ends at a segment
// border.
TEST_F(BackendTest, SearchStaysInsideThePrefix) {
  Publish("org/app", "1.0.0");
  Publish("org/app", "1.0.0", "sha256-" + std::string(64, 'b') + ".sig");
  Publish("orgx/app", "1.0.0");
  Publish("other/app", "1.0.0");
  // Two sources on the same registry, so that the difference between the two searches can come
  // only from the prefix.
  AddSource("team", registry_->host(), "org");
  AddSource("all", registry_->host(), "");
  StoreBackend b = Backend();

  auto team = b.Search(kBg, "team", "app");
  ASSERT_TRUE(team) << team.error().message();
  ASSERT_EQ(team->size(), 1u);
  EXPECT_EQ(ToJSON((*team)[0]).dump(),
            base::json::Value({{"repository", registry_->host() + "/org/app"}, {"tags", {"1.0.0"}}})
                .dump());
  auto all = b.Search(kBg, "all", "app");
  ASSERT_TRUE(all);
  // Without a prefix, org/app, orgx/app and other/app all remain.
  EXPECT_EQ(all->size(), 3u);

  auto missing = b.Search(kBg, "nope", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(cliutil::ExitCode(missing.error()), 3);
  EXPECT_EQ(missing.error().message(), "no configured registry named \"nope\"");
}

// Overlapping sources, one for the whole host and one for "org", show that the longest root
// containing the path is chosen.
TEST_F(BackendTest, BrowseRoots) {
  Publish("org/x", "1.0.0");
  Publish("orgs/y", "1.0.0");
  const std::string host = registry_->host();
  AddSource("all", host, "");
  AddSource("team", host, "org");
  // The wider source was added first, so taking the first match instead of the longest would give
  // the wrong root for host/org/x.
  StoreBackend b = Backend();
  struct Case {
    std::string path, root;
  } cases[] = {
      {host + "/org/x", host + "/org"},
      {host + "/org", host + "/org"},
      {host + "/orgs", host},
      {host, host},
  };
  for (const Case& c : cases) {
    auto listing = b.Browse(kBg, c.path);
    ASSERT_TRUE(listing) << c.path << ": " << listing.error().message();
    EXPECT_EQ(listing->Root, c.root) << c.path;
  }
  auto top = b.Browse(kBg, host);
  ASSERT_TRUE(top);
  base::json::Value j = ToJSON(*top);
  EXPECT_EQ(
      j["entries"].dump(),
      R"([{"name":"org","repository":false,"children":true},{"name":"orgs","repository":false,"children":true}])");
  // The top level is no repository and has no tags; the answer must still be an empty array and
  // not null.
  EXPECT_EQ(j["tags"].dump(), "[]");
  auto repo = b.Browse(kBg, host + "/org/x");
  ASSERT_TRUE(repo);
  EXPECT_EQ(repo->Tags, std::vector<std::string>{"1.0.0"});

  auto outside = b.Browse(kBg, "127.0.0.1:1/x");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(),
            "127.0.0.1:1/x is not under a configured registry (see \"qob registry list\")");
}

// Mixes versions, floating names and an attestation tag in one repository.
TEST_F(BackendTest, RepositorySortsVersionsAndFloatingTags) {
  for (const char* tag : {"latest", "1.10.0", "1.9.0", "v2.0.0", "stable"}) {
    // The manifest version is 2.0.0 for each tag, so the expected order can come only from the tag
    // names.
    Publish("app", "2.0.0", tag);
  }
  Publish("app", "2.0.0", "sha256-" + std::string(64, 'c') + ".att");
  AddSource("local", registry_->host(), "");
  auto info = Backend().Repository(kBg, Repo("app"));
  ASSERT_TRUE(info) << info.error().message();
  // Sorted as text, 1.9.0 would stand before 1.10.0; a leading "v" does not keep a tag out of the
  // versions.
  EXPECT_EQ(info->Versions, (std::vector<std::string>{"v2.0.0", "1.10.0", "1.9.0"}));
  EXPECT_EQ(info->Floating, (std::vector<std::string>{"latest", "stable"}));
  // Six tags were pushed, and the attestation tag is not counted.
  EXPECT_EQ(info->Details.TagCount, 5);
  EXPECT_EQ(info->Details.Tag, "latest");

  auto tag = Backend().Tag(kBg, Repo("app"), "1.9.0");
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->Name, "app");
  auto missing = Backend().Tag(kBg, Repo("app"), "9.9.9");
  ASSERT_FALSE(missing);
  // A missing tag gives exit code 3, the code for things not found, and not the usage code 2.
  EXPECT_EQ(cliutil::ExitCode(missing.error()), 3);
}

// Writes both trust files, reads them back through the backend and checks the order and the JSON
// of the result.
TEST_F(BackendTest, TrustListsRulesAndPinnedKeys) {
  core::trust::KnownKeys keys;
  base::Time early = *base::ParseRFC3339("2026-01-01T00:00:00Z");
  base::Time late = *base::ParseRFC3339("2026-06-01T00:00:00Z");
  // The later key is stored first, so the expected list proves that the backend sorts by time
  // within a repository.
  keys.Repositories["r/b"] = {{.KeyID = core::trust::KeyID("BBBBBBBBBBBBBBBB"), .AddedAt = late},
                              {.KeyID = core::trust::KeyID("AAAAAAAAAAAAAAAA"), .AddedAt = early}};
  keys.Repositories["R/a"] = {{.KeyID = core::trust::KeyID("CCCCCCCCCCCCCCCC"), .AddedAt = late}};
  ASSERT_FALSE(core::trust::SaveKnownKeys(core::trust::DefaultKnownKeysPath(home_), keys));
  ASSERT_FALSE(
      core::trust::SavePolicy(core::trust::DefaultPolicyPath(home_),
                              {.RequireSignatures = true,
                               .Rules = std::vector<core::trust::Rule>{{.Namespace = "team/*"}}}));
  auto info = Backend().Trust();
  ASSERT_TRUE(info) << info.error().message();
  base::json::Value j = ToJSON(*info);
  EXPECT_EQ(j["require_signatures"], true);
  // The rule was saved without any keys; the answer must show that as [].
  EXPECT_EQ(j["rules"].dump(), R"([{"namespace":"team/*","allowed_keys":[]}])");
  std::vector<std::string> order;
  for (const base::json::Value& k : j["known_keys"])
    order.push_back(k["repository"].get<std::string>() + " " + k["key_id"].get<std::string>());
  // Repositories compare byte by byte, and capital letters come before small ones, so "R/a"
  // precedes "r/b".
  EXPECT_EQ(order, (std::vector<std::string>{"R/a CCCCCCCCCCCCCCCC", "r/b AAAAAAAAAAAAAAAA",
                                             "r/b BBBBBBBBBBBBBBBB"}));
  EXPECT_EQ(j["known_keys"][0]["added_at"], "2026-06-01T00:00:00Z");
}

// One registry with credentials and one without show the has_password flag in both states and the
// omission of an empty user name.
TEST_F(BackendTest, StatusHidesPasswords) {
  config::Config cfg{
      .Registries = {{.Name = "a", .Registry = "r.example", .Username = "u", .Password = "secret"},
                     {.Name = "b", .Registry = "s.example"}}};
  auto without = Backend(cfg).Status();
  ASSERT_TRUE(without) << without.error().message();
  base::json::Value j = ToJSON(*without);
  EXPECT_EQ(j["config"]["search_order"].size(), 3u);
  EXPECT_EQ(j["config"]["search_order"][2], "zorvik.yaml");
  EXPECT_EQ(
      j["config"]["registries"].dump(),
      R"([{"name":"a","registry":"r.example","username":"u","has_password":true},{"name":"b","registry":"s.example","has_password":false}])");
  // Searches the entire answer, the doctor part included, and not only the registry list.
  EXPECT_EQ(j.dump().find("secret"), std::string::npos);
  EXPECT_TRUE(j["doctor"]["paths"].is_array());
  EXPECT_TRUE(j["doctor"]["checks"].is_array());
  auto with = Backend(cfg, "/tmp/x.yaml").Status();
  ASSERT_TRUE(with);
  // The path passed to the backend joins the three fixed places as a fourth entry.
  EXPECT_EQ(ToJSON(*with)["config"]["search_order"].size(), 4u);
}

// While the first lock is held, the second call can end only through the cancelled context, and it
// must have reported the holder exactly once.
TEST_F(BackendTest, LockWaitsAndReleases) {
  StoreBackend b = Backend();
  auto held = b.Lock(kBg, "first", nullptr);
  ASSERT_TRUE(held) << held.error().message();
  auto [ctx, cancel] = base::WithCancel(kBg);
  int waited = 0;
  std::thread canceller;
  auto second = b.Lock(ctx, "second", [&](const store::LockHolder& h) {
    ++waited;
    EXPECT_EQ(h.Command, "first");
    // Cancels from a thread of its own, started by the waiting callback, so the cancellation
    // cannot come before the second call has met the held lock.
    canceller = std::thread(cancel);
  });
  canceller.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(waited, 1);
  (*held)();
  // Succeeds only if the release function really freed the lock and the cancelled attempt left
  // nothing behind.
  auto third = b.Lock(kBg, "third", nullptr);
  ASSERT_TRUE(third) << third.error().message();
  (*third)();
}

// The stamp stays while nothing changes, is empty while the lock is held,
// and differs after every lock cycle, also a quick one.
TEST_F(BackendTest, StoreStampFollowsTheLock) {
  StoreBackend b = Backend();
  // The stamp is taken from the data home itself, so the directory must exist or the first stamp
  // would be empty.
  ASSERT_FALSE(base::fs::MkdirAll(home_, 0755));
  std::string before = b.StoreStamp();
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(b.StoreStamp(), before);
  std::set<std::string> seen = {before};
  for (int cycle = 0; cycle < 3; ++cycle) {
    auto held = b.Lock(kBg, "change", nullptr);
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_EQ(b.StoreStamp(), "");
    (*held)();
    std::string after = b.StoreStamp();
    EXPECT_FALSE(after.empty());
    // Compares with the whole set of earlier stamps and not only with the last one, so a stamp
    // that comes back after two cycles fails as well.
    EXPECT_TRUE(seen.insert(after).second) << "cycle " << cycle << " left the stamp " << after;
  }
  // The backend shares this object, so the new Home takes effect for it; a directory that cannot
  // be queried gives the empty stamp.
  ops_ptr_->Home = home_ + "/missing";
  EXPECT_EQ(Backend().StoreStamp(), "");
}

// After an upgrade the job's log names the pending install operations of
// the packages it touched, not those of every installed package.
TEST_F(BackendTest, AnUpgradeNamesOnlyTheOperationsOfItsPackages) {
  // Fixes the platform and places the user's directories under the test directory, so the pending
  // operations do not depend on the machine that runs the test.
  ops_ptr_->Seams.setupHost = [this]() -> base::Result<setup::Host> {
    return setup::Host{.OS = "linux",
                       .Arch = "amd64",
                       .UserHome = dir_.Path("user"),
                       .DataHome = dir_.Path("user/share"),
                       .ConfigHome = dir_.Path("user/config")};
  };
  // Packages that declare a service each (its command named as the
  // package's last part), whose operations stay pending.
  const auto publishService = [&](const std::string& name, const std::string& version) {
    // "acme/svc" has its last "/" at index 4, so the command is "svc"; a name without "/" would be
    // used whole.
    const std::string command = name.substr(name.rfind('/') + 1);
    manifest::Manifest m = tests::support::TestManifest(name, version);
    m.Entrypoints[command] = "bin/" + command;
    m.Operations = {{.Op = "service", .Service = manifest::ServiceSpec{.Entrypoint = command}}};
    return PushBundle(Repo(name) + ":" + version, m, {{"bin/" + command, "#!/bin/sh\n", 0755}});
  };
  // Stays at 1.0 throughout with its service pending; its name must not turn up in the log of
  // another package's upgrade.
  InstallRef(publishService("acme/idle", "1.0"));
  InstallRef(publishService("acme/svc", "1.0"));
  // Only published, which gives the installed 1.0 something to upgrade to.
  publishService("acme/svc", "1.1");
  InstallRef(Publish("acme/plain", "1.0"));
  Publish("acme/plain", "1.1");
  StoreBackend b = Backend();

  struct Case {
    std::string name, log;  // log: what the last line must say; empty: no such line
  };
  // The plain package declares no operation and must cause no line, although two services are
  // pending in the store at that time.
  const std::vector<Case> cases = {
      {"acme/plain", ""},
      {"acme/svc",
       "1 install operation(s) pending (acme/svc: create service \"svc\") -- review them under "
       "Setup"},
  };
  for (const Case& c : cases) {
    auto plan = b.Plan(kBg, {.Kind = "upgrade", .Name = c.name});
    ASSERT_TRUE(plan) << plan.error().message();
    base::StringWriter out;
    auto [result, err] = b.Execute(kBg, *plan, out);
    ASSERT_FALSE(err) << err.message();
    // Makes sure that the upgrade really happened, since a run without changes would also print no
    // pending line and let the first case pass for the wrong reason.
    EXPECT_EQ(result.Upgraded, 1) << c.name;
    const std::vector<std::string> lines = pkgops::testing::Lines(out.str());
    if (c.log.empty()) {
      EXPECT_EQ(out.str().find("pending"), std::string::npos) << out.str();
    } else {
      // The hint is written after the operations have finished their own output, so it has to be
      // the last line.
      EXPECT_EQ(lines.back(), c.log) << out.str();
    }
  }
}

}  // namespace
}  // namespace qob::serve
