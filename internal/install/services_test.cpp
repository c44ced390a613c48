/*
 * Tests the reference texts, the default services, the warning output and the way from a pull to
 * an admitted bundle. The defaults are exercised with a malformed reference, so they fail early.
 * The gate test installs fakes that create a real directory and record what the gate was given,
 * then checks when that directory disappears. Tests that change the shared services put the
 * defaults back at their end, because the value outlives each test.
 */
#include "internal/install/services.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/io.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::install {
namespace {

using ::testing::StartsWith;

// Well formed, since c is a lower-case hex digit, so PinnedReference accepts it.
const std::string kDigest = "sha256:" + std::string(64, 'c');

TEST(ServicesTest, ReferenceTexts) {
  struct Case {
    std::string ref, recorded, pinned;
  };
  // The cases are no tag, a tag, a digest, and both. The port in "host:5000" must not be taken for
  // a tag, and the recorded text gains ":latest" in the first case alone, while the pinned text
  // loses whatever followed the repository.
  const Case cases[] = {
      {"host:5000/team/app", "host:5000/team/app:latest", "host:5000/team/app@" + kDigest},
      {"host:5000/team/app:1.2", "host:5000/team/app:1.2", "host:5000/team/app@" + kDigest},
      {"reg.example/a/b@sha256:" + std::string(64, 'd'),
       "reg.example/a/b@sha256:" + std::string(64, 'd'), "reg.example/a/b@" + kDigest},
      {"reg.example/a/b:1@sha256:" + std::string(64, 'd'),
       "reg.example/a/b:1@sha256:" + std::string(64, 'd'), "reg.example/a/b@" + kDigest},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Services::RegistryReference(c.ref), c.recorded) << c.ref;
    EXPECT_EQ(PinnedReference(c.ref, kDigest), c.pinned) << c.ref;
  }
  base::Result<std::string> blank = Services::RegistryReference("host/a b");
  ASSERT_FALSE(blank);
  EXPECT_THAT(blank.error().message(), StartsWith("parse reference: "));
  // The gate must be given a digest it can rely on.
  const std::vector<std::string> bad_digests = {"", "sha256:abc", "sha512:" + std::string(64, 'c'),
                                                "sha256:" + std::string(64, 'C')};
  // In order: empty, too short, another algorithm, and upper-case hex digits. Each has a valid
  // reference, so the refusal comes from the digest check.
  for (const std::string& bad : bad_digests) {
    EXPECT_FALSE(PinnedReference("host/app:1", bad)) << bad;
  }
}

TEST(ServicesTest, DefaultsAndWarnings) {
  Services s;
  SetServices(s);
  // The registry client and the trust gate, both refusing a malformed
  // reference before any request; the default pull is the registry's.
  base::Error gate =
      Services::TrustGate(base::Background(), "/nonexistent", "host/a b", "n", "pkg", nullptr, "");
  EXPECT_THAT(gate.message(), StartsWith("parse reference: "));
  // Goes through the shared services, so this reaches the default pull set above.
  base::Result<StagedPull> pulled =
      PullInto(base::Background(), "/nonexistent", {.Ref = "host/a b"});
  ASSERT_FALSE(pulled);
  EXPECT_THAT(pulled.error().message(), StartsWith("parse reference: "));

  base::StringWriter out;
  s.Stderr = &out;
  // The shared value is a copy, so changing s has no effect until it is set again.
  SetServices(s);
  Warn("something went wrong");
  EXPECT_EQ(out.str(), "warning: something went wrong\n");
  // Drops the pointer to out before out is destroyed.
  SetServices({});
}

// The gate judges the reference and the digest that were pulled, with the
// pull's credential; only what it admits gives its bundle, and what it
// refuses goes with its staging directory.
TEST(ServicesTest, TheGateAdmitsWhatWasPulled) {
  // One gate call as the fake saw it; user is the name that the credential callback returned.
  struct Call {
    std::string home, ref, name, type, user, moved_from;
  };
  tests::support::TempDir dir;
  std::string bundle;  // where the last pull wrote
  std::vector<Call> calls;
  base::Error refusal;
  Services s;
  s.Pull = [&](const base::Context&, const PullArgs& args) -> base::Result<Pulled> {
    bundle = args.OutputDir;
    // Makes the directory for real, parents included, so that the later checks for its existence
    // mean something.
    if (base::Error err = base::fs::MkdirAll(bundle, 0755)) return std::unexpected(err);
    return Pulled{.Manifest = {.Name = "acme/tool", .Type = "pkg"}, .Digest = kDigest};
  };
  s.Enforce = [&](const base::Context& ctx, const std::string& home, const std::string& ref,
                  const std::string& name, const std::string& type,
                  const CredentialFunc& credential, const std::string& moved_from) {
    // Calls the credential instead of just storing it: the name "puller" shows that the callback
    // given to the pull reached the gate.
    calls.push_back({home, ref, name, type, credential(ctx, "host")->username, moved_from});
    return refusal;
  };
  // Both fakes capture locals by reference, so they must be replaced before this test's variables
  // go.
  SetServices(s);
  const CredentialFunc credential = [](const base::Context&, const std::string&) {
    return base::Result<oci::Credential>(oci::Credential{.username = "puller"});
  };
  struct Case {
    std::string name, moved_from, refusal;
  };
  const Case cases[] = {
      {"admitted", "", ""},
      {"admitted moving", "host/old", ""},
      {"refused", "", "refusing host/app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    // The fake gate reads this variable at each call, so the cases can change its answer without
    // setting the services again.
    refusal = c.refusal.empty() ? base::Error() : base::Errorf("{}", c.refusal);
    // The empty Expected switches off the digest, name and version checks, leaving the decision to
    // the gate.
    base::Result<StagedPull> staged =
        PullStaged(base::Background(), dir.Path("cache"), "t-",
                   {.Ref = "host/app:1", .Credential = credential}, {});
    ASSERT_TRUE(staged) << staged.error().message();
    EXPECT_EQ(staged->Pulled().Digest, kDigest);
    base::Result<AdmittedPull> admitted =
        AdmitPulled(base::Background(), "/data", std::move(*staged), c.moved_from);
    // Exactly one call, whether the gate admits or refuses.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].home, "/data");
    EXPECT_EQ(calls[0].ref, "host/app@" + kDigest);
    EXPECT_EQ(calls[0].name, "acme/tool");
    EXPECT_EQ(calls[0].type, "pkg");
    EXPECT_EQ(calls[0].user, "puller");
    EXPECT_EQ(calls[0].moved_from, c.moved_from);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(admitted);
      EXPECT_EQ(admitted.error().message(), c.refusal);
      // AdmitPulled took the staged pull by value, so the directory went with that argument;
      // staged here is only a moved-from shell.
      EXPECT_FALSE(tests::support::Exists(bundle));
      continue;
    }
    ASSERT_TRUE(admitted) << admitted.error().message();
    EXPECT_EQ(admitted->Bundle(), bundle);
    EXPECT_TRUE(tests::support::Exists(bundle));
    // Overwriting the result with an error destroys the AdmittedPull, and the staging directory it
    // held goes with it.
    admitted = std::unexpected(base::Errorf("dropped"));
    EXPECT_FALSE(tests::support::Exists(bundle));
  }
  SetServices({});
}

}  // namespace
}  // namespace qob::install
