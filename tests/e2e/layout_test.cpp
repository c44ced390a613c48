// OCI image layouts pushed and published as a user runs qob, against
// docker-registry on loopback, and read back with skopeo: tagged pushes
// with the signing epilogue, untagged platform pushes for a later release,
// and layouts that are refused.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/hash.hpp"
#include "core/base/json.hpp"
#include "tests/e2e/qob_runner.hpp"
#include "tests/e2e/registry_fixture.hpp"
#include "tests/support/files.hpp"

namespace qob::tests::e2e {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Each of these strings goes both into a document's own mediaType field and into the descriptor
// that points at it. The not-an-index case below puts the second where the first belongs.
constexpr std::string_view kIndexType = "application/vnd.oci.image.index.v1+json";
constexpr std::string_view kManifestType = "application/vnd.oci.image.manifest.v1+json";

// One blob of a layout: its bytes and descriptor.
struct Blob {
  // Kept exactly as written, because the digest covers these bytes and ExpectStored compares them
  // one for one.
  std::string bytes;
  base::json::Value desc;
};

// What WriteLayout wrote: the image index that index.json names, and the
// platform manifests in it.
struct Layout {
  std::string dir;
  Blob index;
  // In the order of the platforms given to WriteLayout, so manifests[0] belongs to the first.
  std::vector<Blob> manifests;
};

// Layouts are built from the leaves up, since each document embeds the digests of those below it:
// layer, config, manifest, index, then index.json. A test writes a layout, runs qob on its
// directory and then compares what skopeo reads from the registry with the bytes kept in the
// Layout.
class LayoutTest : public RegistryTest {
 protected:
  // Writes blob (of media type) under dir/blobs/sha256 and returns it.
  static Blob Put(const std::string& dir, std::string_view media_type, std::string bytes) {
    // The digest reads "sha256:" and then the hex. substr(7) below cuts off those seven
    // characters, because the directory already names the algorithm and the file is named by the
    // hex alone.
    const std::string digest = base::SHA256Digest(bytes);
    // The call is repeated for every blob of a layout, so it has to succeed on a directory that
    // exists. Here and below a true error value means failure, hence EXPECT_FALSE.
    EXPECT_FALSE(base::fs::MkdirAll(dir + "/blobs/sha256"));
    EXPECT_FALSE(base::fs::WriteFile(dir + "/blobs/sha256/" + digest.substr(7), bytes));
    // Built before bytes is moved into the result, because the size is read from it.
    const base::json::Value desc = {{"mediaType", media_type},
                                    {"digest", digest},
                                    {"size", static_cast<int64_t>(bytes.size())}};
    return {std::move(bytes), desc};
  }

  // An image layout as an image build writes it, in the work directory
  // under name: one image per platform ("os/arch"), each with a config and
  // a layer, in one image index that index.json names under tag.
  Layout WriteLayout(const std::string& name, const std::vector<std::string>& platforms,
                     const std::string& tag = "1.0.0") {
    // The name becomes a directory of its own, so one test can hold several layouts side by side.
    Layout layout{.dir = qob.WorkDir() + "/" + name};
    const base::json::Value image_type = {{"dev.zorvik.type", "image"}};
    base::json::Value entries = base::json::Value::array();
    // "linux/arm64" splits at the first slash into os "linux" and arch "arm64". A string without a
    // slash would become both, since npos + 1 wraps to 0.
    for (const std::string& p : platforms) {
      const std::string os = p.substr(0, p.find('/'));
      const std::string arch = p.substr(p.find('/') + 1);
      // Plain text stands in for a tar archive. It contains the platform, so each platform gets
      // its own layer digest, and through it its own config and manifest digests.
      Blob layer = Put(layout.dir, "application/vnd.oci.image.layer.v1.tar", "files of " + p);
      // The layer's media type is an uncompressed tar, so its diff_id is the same digest as that
      // of the blob.
      base::json::Value config = {
          {"architecture", arch},
          {"os", os},
          {"rootfs", {{"type", "layers"}, {"diff_ids", {layer.desc["digest"]}}}}};
      Blob config_blob = Put(layout.dir, "application/vnd.oci.image.config.v1+json", config.dump());
      // The inner braces around layer.desc make an array of one descriptor, the form the
      // changed-layer case reads back as layers[0].
      base::json::Value manifest = {{"schemaVersion", 2},
                                    {"mediaType", kManifestType},
                                    {"config", config_blob.desc},
                                    {"layers", {layer.desc}},
                                    {"annotations", image_type}};
      layout.manifests.push_back(Put(layout.dir, kManifestType, manifest.dump()));
      // A copy: the platform belongs only in the index entry, and the descriptor kept in manifests
      // stays without it.
      base::json::Value entry = layout.manifests.back().desc;
      entry["platform"] = {{"architecture", arch}, {"os", os}};
      entries.push_back(entry);
    }
    base::json::Value index = {{"schemaVersion", 2},
                               {"mediaType", kIndexType},
                               {"manifests", entries},
                               {"annotations", image_type}};
    layout.index = Put(layout.dir, kIndexType, index.dump());
    // The tag is an annotation on index.json's descriptor, outside every blob. Layouts that differ
    // only in tag or directory name therefore have the same digests.
    base::json::Value named = layout.index.desc;
    named["annotations"] = {{"org.opencontainers.image.ref.name", tag}};
    base::json::Value top = {
        {"schemaVersion", 2}, {"mediaType", kIndexType}, {"manifests", {named}}};
    EXPECT_FALSE(base::fs::WriteFile(layout.dir + "/index.json", top.dump()));
    EXPECT_FALSE(
        base::fs::WriteFile(layout.dir + "/oci-layout", R"({"imageLayoutVersion":"1.0.0"})"));
    return layout;
  }

  // What skopeo inspect --raw reads at host/<ref>: the exit status and the
  // bytes.
  RunResult SkopeoRaw(const std::string& ref) {
    // A missing skopeo is recorded as a failure here, so tests that expect a nonzero status for an
    // absent tag can't pass just because the tool isn't installed.
    base::Result<std::string> skopeo = base::exec::LookPath("skopeo");
    if (!skopeo) {
      ADD_FAILURE() << skopeo.error().message();
      return {};
    }
    RunResult r;
    base::exec::Command cmd{
        .path = *skopeo,
        .args = {"inspect", "--raw", "--tls-verify=false", "docker://" + Ref(ref)}};
    // HOME and TMPDIR lie in the test's temporary directory, so skopeo does not look for its
    // settings in the home of whoever runs the tests.
    cmd.env = {"PATH=/usr/bin:/bin", "HOME=" + qob.tmp.path(), "TMPDIR=" + qob.tmp.Path("tmp")};
    cmd.stdout_to = base::exec::Output::Capture(&r.out);
    cmd.stderr_to = base::exec::Output::Capture(&r.err);
    base::Error err = base::exec::Run(base::Background(), cmd);
    const base::exec::ExitError* status = base::As<base::exec::ExitError>(err);
    // Success gives 0, a nonzero exit gives its own status, and an error that carries no exit
    // status gives -1.
    r.code = !err ? 0 : status != nullptr ? status->code : -1;
    return r;
  }

  // The registry holds bytes at host/<ref>.
  void ExpectStored(const std::string& ref, const std::string& bytes) {
    RunResult raw = SkopeoRaw(ref);
    // Both checks are EXPECT, so a failed read also shows what was or wasn't returned, with
    // skopeo's message beside it.
    EXPECT_EQ(raw.code, 0) << ref << ": " << raw.err;
    EXPECT_EQ(raw.out, bytes) << ref;
  }
};

// Indexing a const JSON value needs the key to be there; Put sets it in every descriptor.
std::string Digest(const Blob& b) { return b.desc["digest"].get<std::string>(); }

TEST_F(LayoutTest, PushAndPublishTagTheLayoutsImage) {
  const Layout layout = WriteLayout("image", {"linux/amd64"});
  RunResult push = qob({"push", "--tag", "latest", Ref("acme/img:1.0.0"), layout.dir});
  ASSERT_EQ(push.code, 0) << push.err;
  // The digest in the message is that of the image index, not of the platform manifest in it.
  EXPECT_THAT(push.out, ContainsRegex("^pushed image 1\\.0\\.0 \\(" + Digest(layout.index) +
                                      "\\) to " + Ref("acme/img:1.0.0") +
                                      "\nauto-signed with key [0-9A-F]{16} \\([^)]+\\)\n"
                                      "also tagged as latest\n$"));
  EXPECT_THAT(push.err, IsEmpty());
  for (std::string tag : {"1.0.0", "latest"}) {
    ExpectStored("acme/img:" + tag, layout.index.bytes);
  }
  // The platform manifest has no tag of its own, so it is read by digest.
  ExpectStored("acme/img@" + Digest(layout.manifests[0]), layout.manifests[0].bytes);

  // Untagged references get latest; -v reports every blob uploaded or
  // already there.
  RunResult again = qob({"push", "-v", "--no-sign", Ref("other/img"), layout.dir});
  ASSERT_EQ(again.code, 0) << again.err;
  // The exact comparison shows that --no-sign drops the signing line and that -v adds nothing to
  // standard output. The 1.0.0 comes from the layout's annotation, although the tag pushed is
  // latest.
  EXPECT_EQ(again.out,
            "pushed image 1.0.0 (" + Digest(layout.index) + ") to " + Ref("other/img") + "\n");
  EXPECT_THAT(again.err, HasSubstr("  uploading "));
  ExpectStored("other/img:latest", layout.index.bytes);

  // publish takes a missing tag from the recipe.
  qob.tmp.Put("work/Duzerazuvi",
              "name: acme/img\nversion: 2.0.0\ntype: image\nplatforms: [linux/amd64]\npackages: "
              "[{ref: 'acme/tool:1'}]\n");
  RunResult publish = qob({"publish", "--no-sign", Ref("acme/img"), layout.dir});
  ASSERT_EQ(publish.code, 0) << publish.err;
  EXPECT_EQ(publish.out, "published image 1.0.0 (" + Digest(layout.index) + ") to " +
                             Ref("acme/img:2.0.0") + "\n");
  ExpectStored("acme/img:2.0.0", layout.index.bytes);

  // An attestation given with the push is attached to the image index,
  // signed like it, and verifies.
  qob.tmp.Put("work/sbom.json", R"({"spdxVersion": "SPDX-2.3", "name": "img", "packages": []})");
  RunResult attested =
      qob({"push", "--attest", "spdx=sbom.json", Ref("acme/img:3.0.0"), layout.dir});
  ASSERT_EQ(attested.code, 0) << attested.err;
  // Only the last line is matched; the push and signing lines before it are left open.
  EXPECT_THAT(attested.out, ContainsRegex("\nattached spdx attestation sha256:[0-9a-f]{64}, "
                                          "signed\n$"));
  // Verification uses the public half of the key that signed the push automatically, and finds the
  // attestation through the tag.
  RunResult verified = qob(
      {"attest", "verify", "--type", "spdx", "--key", AutoSignPublicKey(), Ref("acme/img:3.0.0")});
  EXPECT_EQ(verified.code, 0) << verified.out << verified.err;
}

TEST_F(LayoutTest, DescriptorOutPushesOnePlatformForARelease) {
  const Layout one = WriteLayout("one", {"linux/arm64"});
  RunResult push =
      qob({"push", "--descriptor-out", "arm64.json", Ref("acme/img:ignored"), one.dir});
  ASSERT_EQ(push.code, 0) << push.err;
  // The reference is printed without its tag, and the digest is that of the platform manifest, not
  // of the index around it.
  EXPECT_EQ(push.out, "pushed image " + Ref("acme/img") + " (linux/arm64) as " +
                          Digest(one.manifests[0]) + "\n");
  base::json::Value variant = base::json::Value::parse(qob.tmp.Read("work/arm64.json"));
  EXPECT_EQ(variant["digest"], Digest(one.manifests[0]));
  EXPECT_NE(SkopeoRaw("acme/img:ignored").code, 0) << "the tag was applied";
  // The manifest is there by digest, so the failed read of the tag above isn't due to a registry
  // that can't be reached.
  ExpectStored("acme/img@" + Digest(one.manifests[0]), one.manifests[0].bytes);

  // The descriptor file is the only link between the two commands: release builds a new index
  // under the tag from it, without the layout.
  RunResult release =
      qob({"release", "--no-sign", "--descriptor", "arm64.json", Ref("acme/img:1.0.0")});
  ASSERT_EQ(release.code, 0) << release.err;
  base::json::Value index = base::json::Value::parse(SkopeoRaw("acme/img:1.0.0").out);
  // ASSERT, because the lines below index the first entry.
  ASSERT_EQ(index["manifests"].size(), 1u);
  EXPECT_EQ(index["manifests"][0]["digest"], Digest(one.manifests[0]));
  EXPECT_EQ(index["manifests"][0]["platform"]["architecture"], "arm64");

  // Two platforms are both uploaded, then refused: no descriptor.
  const Layout two = WriteLayout("two", {"linux/amd64", "linux/arm64"});
  RunResult refused = qob({"push", "--descriptor-out", "two.json", Ref("acme/img"), two.dir});
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.err, "error: image layout " + two.dir +
                             " holds 2 platforms; --descriptor-out takes one (build it with "
                             "--platform os/arch)\n");
  EXPECT_FALSE(support::Exists(qob.WorkDir() + "/two.json"));
  // The arm64 manifest has the same digest as the one pushed from layout one, so its presence
  // alone does not show this upload.
  for (const Blob& m : two.manifests) ExpectStored("acme/img@" + Digest(m), m.bytes);
}

TEST_F(LayoutTest, BrokenLayoutsAreRefusedBeforeATag) {
  struct Case {
    // Serves as the layout's directory and as the repository's name, so no case can see the files
    // or tags of another.
    std::string name;
    // Damages the finished layout on disk. An ASSERT inside leaves only this function, and the
    // push in the loop still runs.
    std::function<void(const Layout&)> breaks;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"no-index",
       [](const Layout& l) { ASSERT_FALSE(base::fs::RemoveAll(l.dir + "/index.json")); },
       "index.json: no such file or directory"},
      {"unnamed",
       [](const Layout& l) {
         base::json::Value top =
             base::json::Value::parse(*base::fs::ReadFile(l.dir + "/index.json"));
         // The tag was the only annotation, so the descriptor is still there but counts as naming
         // no image.
         top["manifests"][0].erase("annotations");
         ASSERT_FALSE(base::fs::WriteFile(l.dir + "/index.json", top.dump()));
       },
       "names 0 images, want exactly one"},
      {"not-an-index",
       [](const Layout& l) {
         base::json::Value top =
             base::json::Value::parse(*base::fs::ReadFile(l.dir + "/index.json"));
         // Only the descriptor's type changes; its digest still leads to the image index.
         top["manifests"][0]["mediaType"] = kManifestType;
         ASSERT_FALSE(base::fs::WriteFile(l.dir + "/index.json", top.dump()));
       },
       "does not name exactly one image index"},
      {"changed-layer",
       [](const Layout& l) {
         base::json::Value m = base::json::Value::parse(l.manifests[0].bytes);
         const std::string layer = m["layers"][0]["digest"];
         // "files of linux/arm64" is 20 bytes long, just like "files of linux/amd64", so the size
         // still matches and only the digest can give the change away.
         ASSERT_FALSE(base::fs::WriteFile(l.dir + "/blobs/sha256/" + layer.substr(7),
                                          "files of linux/arm64"));
       },
       "mismatched digest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Layout layout = WriteLayout(c.name, {"linux/amd64"});
    c.breaks(layout);
    RunResult push = qob({"push", Ref("acme/" + c.name + ":1.0.0"), layout.dir});
    // A broken layout exits with 1, unlike the 2 for a layout that doesn't suit --descriptor-out.
    EXPECT_EQ(push.code, 1);
    EXPECT_THAT(push.err, HasSubstr(c.err));
    // Signing is on by default, so empty output also means that no signing line was printed.
    EXPECT_THAT(push.out, IsEmpty());
    EXPECT_NE(SkopeoRaw("acme/" + c.name + ":1.0.0").code, 0) << "tagged anyway";
  }
}

}  // namespace
}  // namespace qob::tests::e2e
