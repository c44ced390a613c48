// The main roads against a real registry (docker-registry on loopback, no
// referrers API): push and pull back, a second push that uploads nothing, a
// two-platform release pulled by platform, a referrer through the fallback
// tag; and `skopeo inspect --raw` reading what was pushed byte for byte.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/base/exec.hpp"
#include "core/base/hash.hpp"
#include "internal/oci/repository.hpp"
#include "internal/ociclient/internal.hpp"
#include "internal/ociclient/pull.hpp"
#include "internal/ociclient/push.hpp"
#include "internal/ociclient/referrers.hpp"
#include "internal/ociclient/release.hpp"
#include "internal/ociclient/test_fixtures.hpp"
#include "tests/support/registry.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::ociclient {
namespace {

using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace testing;
using tests::support::Registry;
using tests::support::TempDir;

using testing::P;

// The modes differ from each other, so the checks after a pull can tell a restored mode from a
// default one. The 70000-byte file gives an exact size to look for in the progress lines.
const std::vector<BundleFile> kPackageFiles = {
    {"README", "read me\n", 0644},
    {"bin/tool", "#!/bin/sh\necho tool\n", 0755},
    {"share/data.bin", std::string(70000, '\x07'), 0600},
};

// gtest builds a new fixture object for each test, so each test starts its own registry and has
// its own temp dir. The registry sits in an optional because it is started in SetUp, where that
// can fail.
class RealRegistryTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    base::Result<Registry> registry = Registry::Start();
    // A fatal failure in SetUp makes gtest skip the test body, which is why Ref uses registry_
    // without checking that it holds a value.
    ASSERT_TRUE(registry) << registry.error().message();
    registry_.emplace(std::move(*registry));
  }
  std::string Ref(std::string_view repo_and_tag) const {
    return registry_->host() + "/" + std::string(repo_and_tag);
  }
  // The raw manifest skopeo reads for ref.
  std::string SkopeoRaw(const std::string& ref) {
    // A machine without skopeo fails the test instead of skipping it. ADD_FAILURE is used because
    // the ASSERT macros cannot return from a function that yields a string.
    base::Result<std::string> skopeo = base::exec::LookPath("skopeo");
    if (!skopeo) {
      ADD_FAILURE() << "skopeo: " << skopeo.error().message();
      return "";
    }
    std::string out, err;
    // --raw prints the manifest bytes without reformatting them, so the output can be hashed and
    // compared exactly; --tls-verify=false lets skopeo accept a registry without a valid
    // certificate.
    base::exec::Command cmd{.path = *skopeo,
                            .args = {"inspect", "--raw", "--tls-verify=false", "docker://" + ref}};
    // HOME points at the temp dir, so container settings and logins in the home directory of
    // whoever runs the test do not affect skopeo.
    cmd.env = {"PATH=/usr/bin:/bin", "HOME=" + dir_.path()};
    cmd.stdout_to = base::exec::Output::Capture(&out);
    cmd.stderr_to = base::exec::Output::Capture(&err);
    base::Error run = base::exec::Run(kBg, cmd);
    // A base::Error tests true when it holds an error, so EXPECT_FALSE asserts success here and in
    // the tests below.
    EXPECT_FALSE(run) << run.message() << ": " << err;
    return out;
  }

  std::optional<Registry> registry_;
  TempDir dir_;
};

TEST_F(RealRegistryTest, PushPullAndASecondPushThatUploadsNothing) {
  const std::string bundle = dir_.Path("bundle");
  MakeBundle(bundle, "demo/tool", "2.1", kPackageFiles);
  Recorder first;
  base::Result<manifest::Manifest> pushed =
      Push(first.Context(), Ref("demo/tool:2.1"), bundle, Anonymous());
  ASSERT_TRUE(pushed) << pushed.error().message() << "\n" << registry_->LogFile();
  EXPECT_THAT(first.lines,
              Contains(StartsWith("  uploading payload/share/data.bin (70000 bytes)")));

  // Pull fills this with the digest the tag named at that moment; the last check compares it with
  // what the tag names after the second push.
  std::string resolved;
  const std::string out = dir_.Path("pulled/demo");
  base::Result<manifest::Manifest> pulled =
      Pull(kBg, Ref("demo/tool:2.1"), out, {.ResolvedDigest = &resolved}, Anonymous());
  ASSERT_TRUE(pulled) << pulled.error().message();
  base::Result<manifest::Manifest> verified = manifest::VerifyBundle(out);
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_EQ(*verified, *pushed);
  EXPECT_EQ(dir_.Read("pulled/demo/zorvik-package.json"), dir_.Read("bundle/zorvik-package.json"));
  EXPECT_EQ(ModeOf(out + "/payload/bin/tool"), 0755u);
  EXPECT_EQ(ModeOf(out + "/payload/share/data.bin"), 0600u);

  // Moving the clock one minute is what lets the second manifest differ from the first. The bundle
  // is unchanged, so nothing is uploaded, yet the tag must end on a new digest.
  SetClock(base::FixedClock(FixedTime().Add(std::chrono::minutes(1))));
  Recorder second;
  ASSERT_TRUE(Push(second.Context(), Ref("demo/tool:2.1"), bundle, Anonymous()));
  EXPECT_THAT(second.lines, Each(Not(HasSubstr("uploading"))));
  // Times(5) is exact: the three files of kPackageFiles and two more items. Adding a file to
  // kPackageFiles changes this count.
  EXPECT_THAT(second.lines, Contains(StartsWith("  already present: ")).Times(5));

  base::Result<Resolved> now = Resolve(kBg, Ref("demo/tool:2.1"), Anonymous());
  ASSERT_TRUE(now);
  EXPECT_NE(now->Descriptor.digest, resolved);
}

TEST_F(RealRegistryTest, ATwoPlatformReleaseIsPulledByPlatform) {
  std::vector<Variant> variants;
  for (const platform::Platform& p : {P("linux", "amd64"), P("darwin", "arm64")}) {
    const std::string bundle = dir_.Path("src-" + p.OS);
    // The payload file holds the name of its own platform, so pulling the wrong variant shows up
    // in the content and not only in the manifest.
    MakeBundle(bundle, "demo/tool", "3.0", {{"os", p.OS + "\n", 0644}}, p);
    base::Result<PushedVariant> pushed = PushVariant(kBg, Ref("demo/tool"), bundle, Anonymous());
    ASSERT_TRUE(pushed) << pushed.error().message();
    variants.push_back(pushed->Variant);
  }
  ASSERT_FALSE(Release(kBg, Ref("demo/tool:3.0"), variants, Anonymous()));

  // The reverse of the push order, so a Pull that simply took the first entry of the index would
  // fail on the first round.
  for (const platform::Platform& p : {P("darwin", "arm64"), P("linux", "amd64")}) {
    const std::string out = dir_.Path("out-" + p.OS);
    base::Result<manifest::Manifest> m =
        Pull(kBg, Ref("demo/tool:3.0"), out, {.Platform = p}, Anonymous());
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->Platform, p);
    EXPECT_EQ(dir_.Read("out-" + p.OS + "/payload/os"), p.OS + "\n");
  }
  base::Result<manifest::Manifest> none = Pull(kBg, Ref("demo/tool:3.0"), dir_.Path("none"),
                                               {.Platform = P("windows", "arm64")}, Anonymous());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "no package build for windows/arm64; available platforms: linux/amd64, darwin/arm64");
}

TEST_F(RealRegistryTest, AReferrerIsListedThroughTheFallbackTag) {
  const std::string bundle = dir_.Path("bundle");
  MakeBundle(bundle, "demo/tool", "1.0", kPackageFiles);
  ASSERT_TRUE(Push(kBg, Ref("demo/tool:1.0"), bundle, Anonymous()));
  base::Result<Resolved> r = Resolve(kBg, Ref("demo/tool:1.0"), Anonymous());
  ASSERT_TRUE(r) << r.error().message();

  constexpr std::string_view kSignature = "application/vnd.zorvik.signature.v1+json";
  base::Result<oci::Descriptor> sig =
      PushReferrer(kBg, r->Repository, r->Descriptor, kSignature, "{\"sig\":\"abc\"}");
  ASSERT_TRUE(sig) << sig.error().message();
  base::Result<std::vector<oci::Descriptor>> listed =
      ListReferrers(kBg, r->Repository, r->Descriptor, kSignature);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].digest, sig->digest);
  EXPECT_EQ((*listed)[0].artifact_type, kSignature);
  base::Result<std::string> payload = FetchReferrerPayload(kBg, r->Repository, (*listed)[0]);
  ASSERT_TRUE(payload) << payload.error().message();
  EXPECT_EQ(*payload, "{\"sig\":\"abc\"}");

  std::vector<std::string> tags;
  ASSERT_FALSE(r->Repository.Tags(kBg, "", [&](const std::vector<std::string>& page) {
    tags.insert(tags.end(), page.begin(), page.end());
    return base::Error();
  }));
  // The registry has no referrers API, so the listing above had to come from this tag, whose name
  // is derived from the subject's digest.
  EXPECT_THAT(tags, Contains(oci::ReferrersTag(r->Descriptor.digest)));
}

TEST_F(RealRegistryTest, SkopeoReadsTheArtifactAndTheIndexUnchanged) {
  const std::string bundle = dir_.Path("bundle");
  // The platform is fixed rather than taken from the host, because the expected index below spells
  // out linux and amd64.
  MakeBundle(bundle, "demo/tool", "4.0", kPackageFiles, P("linux", "amd64"));
  base::Result<PushedVariant> pushed = PushVariant(kBg, Ref("demo/tool"), bundle, Anonymous());
  ASSERT_TRUE(pushed) << pushed.error().message();
  const Variant& v = pushed->Variant;
  ASSERT_FALSE(Release(kBg, Ref("demo/tool:4.0"), {v}, Anonymous()));

  const std::string artifact = SkopeoRaw(Ref("demo/tool@" + v.Digest));
  EXPECT_EQ(base::SHA256Digest(artifact), v.Digest);
  EXPECT_EQ(static_cast<int64_t>(artifact.size()), v.Size);

  const std::string index = SkopeoRaw(Ref("demo/tool:4.0"));
  // Doubled braces are fmt escapes for single ones; only the two plain {} take values, the
  // variant's digest and size. The comparison is exact, so key order and the absence of whitespace
  // in the encoded index are part of what is checked.
  const std::string want = fmt::format(
      R"({{"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json",)"
      R"("artifactType":"application/vnd.zorvik.index.v1","manifests":[)"
      R"({{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":"{}","size":{},)"
      R"("platform":{{"architecture":"amd64","os":"linux"}}}}],)"
      R"("annotations":{{"dev.zorvik.name":"demo/tool","dev.zorvik.type":"generic",)"
      R"("dev.zorvik.version":"4.0","org.opencontainers.image.created":"2025-01-31T09:15:00Z",)"
      R"("org.opencontainers.image.description":"test bundle",)"
      R"("org.opencontainers.image.licenses":"MIT"}}}})",
      v.Digest, v.Size);
  EXPECT_EQ(index, want);
}

}  // namespace
}  // namespace qob::ociclient
