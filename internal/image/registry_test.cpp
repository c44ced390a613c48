// Image builds against a real registry (docker-registry on loopback): a base
// image put there by skopeo from a layout of our own, a pulled package that
// must pass the trust gate, and the finished layout read by the peers:
// skopeo inspects and copies it, umoci unpacks each platform's root file
// system with the packages where a system-scope installation puts them.

#include "tests/support/registry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/image/build.hpp"
#include "internal/image/layout.hpp"
#include "internal/image/test_util.hpp"
#include "internal/ociclient/push.hpp"
#include "tests/support/bundle.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::image {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tests::support::Registry;
using tests::support::TempDir;

// The target of the symbolic link at path; "" when it is none.
std::string LinkTarget(const std::string& path) {
  // readlink adds no terminating zero and returns the number of bytes written, so the buffer is
  // cut to that length. A target longer than 4096 bytes would come back shortened.
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  return n < 0 ? "" : buf.substr(0, static_cast<std::size_t>(n));
}

// Fixture that gives each test its own registry and temporary directory, with helpers that push a
// base image and a package and then build an image from them. The members are destroyed in reverse
// order: the registry first, the environment last.
class ImageRegistryTest : public ::testing::Test {
 protected:
  // The registry is started here and not in a constructor because ASSERT_TRUE returns from the
  // function, which GoogleTest does not allow in constructors. A failed start then skips the test
  // body.
  void SetUp() override {
    // The usual variable for reproducible builds, which fixes the time that tools write into their
    // output.
    env_.Set("SOURCE_DATE_EPOCH", "1738310400");
    // Points the Docker configuration into the temporary directory, so credentials of the user
    // running the tests play no part.
    env_.Set("DOCKER_CONFIG", tmp_.Path("docker"));
    base::Result<Registry> registry = Registry::Start();
    ASSERT_TRUE(registry) << registry.error().message();
    registry_.emplace(std::move(*registry));
  }

  // Runs a peer program found on PATH; its standard output, or a failure.
  std::string Peer(const std::string& name, const std::vector<std::string>& args) {
    // The search path is fixed, and the same one is passed to the program below, so the PATH of
    // the test run has no influence on which peer is used.
    base::Result<std::string> path = base::exec::LookPath(name, "/usr/bin:/bin:/usr/sbin:/sbin");
    if (!path) {
      // ADD_FAILURE marks the test as failed but goes on, which a function returning a value
      // needs; the caller gets an empty string.
      ADD_FAILURE() << name << ": " << path.error().message();
      return "";
    }
    std::string out, err;
    base::exec::Command cmd{.path = *path, .args = args};
    cmd.env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=" + tmp_.path()};
    cmd.stdout_to = base::exec::Output::Capture(&out);
    cmd.stderr_to = base::exec::Output::Capture(&err);
    base::Error run = base::exec::Run(base::Background(), cmd);
    // An error converts to true, so EXPECT_FALSE means that the program succeeded. Its standard
    // error is kept apart from the returned text and shown only on failure.
    EXPECT_FALSE(run) << name << " " << ::testing::PrintToString(args) << ": " << run.message()
                      << ": " << err;
    return out;
  }

  // A two-platform base image written with the layout writer and copied to
  // the registry by skopeo as <registry>/base:1.
  std::string PushBaseImage() {
    const layout l(tmp_.Path("base-layout"));
    oci::Index index{.media_type = std::string(oci::kMediaTypeImageIndex)};
    // Each platform is written from the bottom up, because every object names the one below it by
    // digest: layer, configuration, manifest, and after the loop the index over both manifests.
    for (const std::string arch : {"amd64", "arm64"}) {
      base::Result<layerWriter> w = l.newLayer();
      EXPECT_TRUE(w);
      // The content differs by architecture, so the unpacked trees later show which base each
      // platform was built on.
      EXPECT_FALSE(w->bytes("/etc/os-release", 0644, "ID=base-" + arch + "\n"));
      base::Result<layerWriter::Closed> layer = w->close();
      EXPECT_TRUE(layer);
      ociclient::ImageConfig c{.Architecture = arch, .OS = "linux"};
      // PATH is here to be overridden by the image recipe and BASE to be inherited; the inspection
      // of the finished image checks both.
      c.Config.Env = {"PATH=/usr/bin:/bin", "BASE=1"};
      c.Config.Cmd = std::vector<std::string>{"sh"};
      // The configuration lists the digest of the uncompressed layer, while the manifest below
      // refers to the stored blob through its descriptor.
      c.RootFS = {.Type = "layers", .DiffIDs = {layer->diffID}};
      base::Result<oci::Descriptor> config = l.putJSON(oci::kMediaTypeImageConfig, ToJSON(c));
      oci::Manifest m{.media_type = std::string(oci::kMediaTypeImageManifest),
                      .config = *config,
                      .layers = {layer->descriptor}};
      base::Result<oci::Descriptor> md = l.putJSON(oci::kMediaTypeImageManifest, oci::ToJSON(m));
      // The platform belongs to the index entry, not to the manifest. It is what lets a reader of
      // the index choose between amd64 and arm64.
      md->platform = oci::Platform{.architecture = arch, .os = "linux"};
      index.manifests.push_back(*md);
    }
    base::Result<oci::Descriptor> root = l.putJSON(oci::kMediaTypeImageIndex, oci::ToJSON(index));
    EXPECT_FALSE(l.finish("base", "1", *root));
    const std::string ref = registry_->host() + "/base:1";
    // With --all skopeo copies the whole index; by default it would pick the one image that fits
    // the host. TLS verification is off because the registry is a local one.
    Peer("skopeo",
         {"copy", "--all", "--dest-tls-verify=false", "oci:" + l.root() + ":1", "docker://" + ref});
    return ref;
  }

  // A platform-neutral package pushed as <registry>/acme/data:2.0.
  std::string PushPackage() {
    // The test manifest names no platform, so one pushed bundle serves both image platforms and is
    // stored under "neutral".
    const std::string bundle = tmp_.Path("data-bundle");
    manifest::Manifest m = tests::support::TestManifest("acme/data", "2.0");
    tests::support::WriteBundle(bundle, m, {{"share/doc/acme/data/README", "data\n"}});
    const std::string ref = registry_->host() + "/acme/data:2.0";
    base::Result<manifest::Manifest> pushed =
        ociclient::Push(base::Background(), ref, bundle, nullptr);
    EXPECT_TRUE(pushed) << pushed.error().message();
    return ref;
  }

  base::Result<Result> BuildImage(const std::string& base, const std::string& pkg,
                                  const std::string& out) {
    // The tool recipe lies beside the image recipe, in src/tool and src/image, so that
    // "../tool/Duzerazuvi" finds it from RecipeDir.
    testing::PutPackageRecipe(tmp_, "src/tool", "acme/tool", "1.0.0", "linux/amd64, linux/arm64");
    // The order of the packages matters to the tests: the built tool is package 0 and the pulled
    // one package 1, which is the number in the refusal message and the order in the packages
    // annotation.
    const std::string path = tmp_.Put(
        "src/image/Duzerazuvi",
        "name: zorvik-images/tool\nversion: \"1.0.0\"\ntype: image\n"
        "platforms: [linux/amd64, linux/arm64]\nfrom: " +
            base + "\n" + "packages:\n  - recipe: ../tool/Duzerazuvi\n  - ref: " + pkg + "\n" +
            "image:\n  entrypoint: [/usr/local/bin/tool]\n  env: [PATH=/usr/local/bin:/usr/bin]\n");
    base::Result<recipe::Recipe> r = recipe::Load(path);
    EXPECT_TRUE(r) << r.error().message();
    // TrustHome is the directory where a test may put trust-policy.json; without that file
    // signatures are required.
    return Build(base::Background(), *r,
                 {.RecipeDir = tmp_.Path("src/image"),
                  .OutputDir = tmp_.Path(out),
                  .TrustHome = tmp_.Path("trust")});
  }

  tests::support::ScopedEnv env_;
  TempDir tmp_;
  std::optional<Registry> registry_;
};

TEST_F(ImageRegistryTest, PeersReadTheLayoutAndUnpackEachPlatform) {
  const std::string base = PushBaseImage();
  const std::string pkg = PushPackage();
  // The pushed package is unsigned, so the policy must waive signatures for the build to get past
  // the gate.
  tmp_.Put("trust/trust-policy.json", "{\"require_signatures\": false}\n");
  base::Result<Result> res = BuildImage(base, pkg, "layout");
  ASSERT_TRUE(res) << res.error().message();
  const std::string layoutDir = tmp_.Path("layout");

  // skopeo reads the layout: one image per platform, with our settings.
  for (const std::string arch : {"amd64", "arm64"}) {
    base::json::Value info = base::json::Value::parse(
        Peer("skopeo", {"inspect", "--override-os", "linux", "--override-arch", arch,
                        "oci:" + layoutDir + ":1.0.0"}));
    EXPECT_EQ(info["Architecture"], arch);
    EXPECT_EQ(info["Layers"].size(), 4u);  // base, two stores, state
    // PATH has the recipe's value, not the base's /usr/bin:/bin, and BASE is inherited.
    EXPECT_THAT(info["Env"], ElementsAre("BASE=1", "PATH=/usr/local/bin:/usr/bin"));
    // A missing key reads as null with this JSON type, so this holds both for absent labels and
    // for a null value.
    EXPECT_EQ(info["Labels"], nullptr);
  }
  const std::string indexDigest = res->Digest;

  // skopeo copies it to the registry whole: the index arrives unchanged.
  const std::string pushed = registry_->host() + "/images/tool:1.0.0";
  Peer("skopeo", {"copy", "--all", "--dest-tls-verify=false", "oci:" + layoutDir + ":1.0.0",
                  "docker://" + pushed});
  const std::string raw =
      Peer("skopeo", {"inspect", "--raw", "--tls-verify=false", "docker://" + pushed});
  // Compared byte for byte, as the digest covers the exact text. substr(7) drops "sha256:", which
  // leaves the hex digits that name the blob file.
  EXPECT_EQ(raw, tmp_.Read("layout/blobs/sha256/" + indexDigest.substr(7)));
  base::json::Value index = base::json::Value::parse(raw);
  EXPECT_EQ(index["annotations"]["org.opencontainers.image.base.name"], base);
  // The built tool appears by name and version alone, while the pulled package also carries its
  // digest after "=".
  EXPECT_THAT(index["annotations"]["dev.zorvik.image.packages"].get<std::string>(),
              StartsWith("acme/tool@1.0.0,acme/data@2.0=sha256:"));

  // umoci unpacks each platform's root file system (one platform a layout).
  for (const std::string arch : {"amd64", "arm64"}) {
    SCOPED_TRACE(arch);
    const std::string single = tmp_.Path("single-" + arch);
    // Without --all, the override options select a single platform, so umoci finds one image under
    // the tag.
    Peer("skopeo", {"copy", "--override-os", "linux", "--override-arch", arch,
                    "oci:" + layoutDir + ":1.0.0", "oci:" + single + ":1.0.0"});
    const std::string bundle = tmp_.Path("unpacked-" + arch);
    Peer("umoci", {"unpack", "--image", single + ":1.0.0", bundle});
    const std::string root = bundle + "/rootfs";
    const std::string store = "/var/lib/qob/store/acme/tool/1.0.0/linux-" + arch;
    EXPECT_EQ(tmp_.Read("unpacked-" + arch + "/rootfs/etc/os-release"), "ID=base-" + arch + "\n");
    EXPECT_EQ(tests::support::ModeOf(root + store + "/payload/bin/tool"), 0755u);
    // Links in the image are absolute paths inside it. Their text is compared and not followed,
    // since following would lead into the host's own /var/lib/qob.
    EXPECT_EQ(LinkTarget(root + "/usr/local/bin/tool"), store + "/payload/bin/tool");
    EXPECT_EQ(LinkTarget(root + "/var/lib/qob/share/doc/acme/data/README"),
              "/var/lib/qob/store/acme/data/2.0/neutral/payload/share/doc/acme/data/README");
    base::json::Value receipt = base::json::Value::parse(
        tmp_.Read("unpacked-" + arch + "/rootfs/var/lib/qob/packages/acme/data/2.0/receipt.json"));
    // The receipt records the tagged reference from the recipe, with the digest that was pulled in
    // a field of its own.
    EXPECT_EQ(receipt["reference"], pkg);
    EXPECT_THAT(receipt["digest"].get<std::string>(), StartsWith("sha256:"));
    EXPECT_EQ(tmp_.Read("unpacked-" + arch + "/rootfs/var/lib/qob/profiles/default/acme/tool.json"),
              "{\n  \"version\": \"1.0.0\"\n}\n");
  }
}

TEST_F(ImageRegistryTest, APulledPackageMustPassTheTrustGate) {
  const std::string pkg = PushPackage();
  // No trust policy: every package needs a signature, and this one has none.
  base::Result<Result> res = BuildImage("scratch", pkg, "refused");
  ASSERT_FALSE(res);
  EXPECT_EQ(cliutil::ExitCode(res.error()), 6);
  // The message names the platform, then the package counted from zero (package 1 is the second
  // entry), then the gate's refusal, which shows the digest in place of the tag.
  EXPECT_THAT(res.error().message(), HasSubstr("linux/amd64: package 1: refusing " +
                                               registry_->host() + "/acme/data@sha256:"));
  // A refused build must not leave an output directory that could pass for a finished layout.
  EXPECT_FALSE(tests::support::Exists(tmp_.Path("refused")));
}

}  // namespace
}  // namespace qob::image
