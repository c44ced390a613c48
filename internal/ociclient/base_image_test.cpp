// Base images: reference normalisation, fetches from a real registry
// (docker-registry on loopback) in OCI and Docker schema 2 forms, and the
// checks and credential policy against the scripted fake registry.

#include "internal/ociclient/base_image.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/hash.hpp"
#include "internal/oci/errors.hpp"
#include "internal/ociclient/image_fixtures.hpp"
#include "internal/ociclient/test_fixtures.hpp"
#include "tests/support/fake_registry.hpp"

namespace qob::ociclient {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace testing;
using tests::support::FakeRegistry;

// This is 2^40 bytes, far above the fixtures' layers of a few hundred bytes, so a fetch given this
// cap cannot fail on size. The one call that tests the limit passes 299 instead.
constexpr int64_t kNoCap = int64_t{1} << 40;

using testing::P;

// A put that keeps every layer it is given, discarding restarted bytes.
struct Stored {
  // The two vectors grow in step: bytes[i] is the content of layers[i]. Both are appended to after
  // a stream has ended without error, so a broken layer leaves no trace in either.
  std::vector<oci::Descriptor> layers;
  std::vector<std::string> bytes;

  // The returned function holds a pointer to this object, so the Stored has to stay alive and in
  // place until the fetch that uses it has returned.
  LayerPut Put() {
    return [this](const oci::Descriptor& d, const LayerStream& stream) -> base::Error {
      std::string got;
      // The stream pushes chunks through write in order. When it has to begin again it calls
      // restart, which must drop what has arrived so far, or the retried layer would hold its
      // first bytes twice.
      base::Error err = stream({.write = [&](std::string_view c) -> base::Error {
                                  got.append(c);
                                  return {};
                                },
                                .restart = [&]() -> base::Error {
                                  got.clear();
                                  return {};
                                }});
      // Returning before the two push_back calls is what lets the tests read layers.size() as the
      // number of layers that arrived whole.
      if (err) return err;
      layers.push_back(d);
      bytes.push_back(std::move(got));
      return {};
    };
  }
};

// The cases separate a registry host from a Docker Hub user by the first path part:
// "localhost:5000" and "ghcr.io" stay as hosts, while "user/app" gains "docker.io/". A name with a
// single part after docker.io also gains "library/", so "alpine:3.22" becomes
// "docker.io/library/alpine:3.22". Tags and digests are carried through unchanged.
TEST(NormalizeImageRefTest, DockerHubConventions) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"nginx", "docker.io/library/nginx"},
      {"docker.io/nginx", "docker.io/library/nginx"},
      {"library/nginx", "docker.io/library/nginx"},
      {"alpine:3.22", "docker.io/library/alpine:3.22"},
      {"user/app", "docker.io/user/app"},
      {"someone/tool:1", "docker.io/someone/tool:1"},
      {"localhost:5000/nginx", "localhost:5000/nginx"},
      {"localhost/nginx", "localhost/nginx"},
      {"ghcr.io/org/app@sha256:" + std::string(64, 'a'),
       "ghcr.io/org/app@sha256:" + std::string(64, 'a')},
      {"docker.io/org/app", "docker.io/org/app"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeImageRef(in), want) << in;
}

// The recorded hosts prove both the order of the names and that the search goes on past an empty
// answer.
TEST(DockerHubCredentialTest, AsksTheThreeNamesInOrder) {
  std::vector<std::string> asked;
  // This makes a lookup that knows one host. The name is captured by value because the returned
  // function can outlive the temporary string passed in, while the list of asked hosts is shared
  // by reference.
  auto lookup = [&](const std::string& answer_for) {
    return [&, answer_for](const base::Context&,
                           const std::string& host) -> base::Result<oci::Credential> {
      asked.push_back(host);
      // Any other host gets an empty credential, which is a successful answer meaning "nothing
      // stored here", not an error. That difference decides whether the next name is tried.
      if (host == answer_for) return oci::Credential{.username = "u", .password = "p"};
      return oci::Credential{};
    };
  };
  // The answer sits under the last of the three names, so a search that stopped early or skipped a
  // name would show in the list.
  base::Result<oci::Credential> c =
      dockerHubCredential(lookup("index.docker.io"))(kBg, "registry-1.docker.io");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->username, "u");
  EXPECT_THAT(asked, ElementsAre("registry-1.docker.io", "docker.io", "index.docker.io"));
  asked.clear();
  // When no name has a credential the result is still a success, holding an empty credential, so
  // the caller can go on without one.
  c = dockerHubCredential(lookup("none"))(kBg, "registry-1.docker.io");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Empty());
  // A lookup that fails is not treated like an empty one: its error has to come back, and base::Is
  // checks its identity, not its text.
  const base::Error broken = base::Sentinel("helper broken");
  base::Result<oci::Credential> failed = dockerHubCredential(
      [&](const base::Context&, const std::string&) -> base::Result<oci::Credential> {
        return std::unexpected(broken);
      })(kBg, "registry-1.docker.io");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(failed.error(), broken));
}

class BaseImageLoopbackTest : public LoopbackRegistryTest {};

// The request names linux/arm64 without a variant and is met by the linux/arm64/v8 entry, so a
// variant left out of the request does not rule out an entry that has one.
TEST_F(BaseImageLoopbackTest, AMultiPlatformOCIImage) {
  oci::Repository repo = Repo("base/os");
  const ImageIndex idx = MakeImageIndex(
      {OCIPlatform("linux", "amd64"), OCIPlatform("linux", "arm64", "v8")}, false, true);
  Upload(repo, idx, "1");
  Stored stored;
  Recorder rec;
  base::Result<BaseImage> img = FetchImage(rec.Context(), Ref("base/os:1"), P("linux", "arm64"),
                                           stored.Put(), nullptr, kNoCap);
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(img->Name, Ref("base/os:1"));
  // The digest reported is that of the index the tag points to, not that of the arm64 manifest
  // chosen from it.
  EXPECT_EQ(img->Digest, idx.index.desc.digest);
  EXPECT_EQ(img->Config.Architecture, "arm64");
  EXPECT_EQ(img->Config.Variant, "v8");
  EXPECT_THAT(*img->Config.Config.Cmd, ElementsAre("/bin/sh"));
  // images follows the order of the platforms given above, so index 1 is arm64. In blobs the
  // configuration comes first and the layers follow, so blobs[1] is the first layer.
  const Blob& layer = idx.images[1].blobs[1];
  ASSERT_EQ(img->Layers.size(), 1u);
  EXPECT_EQ(img->Layers[0].digest, layer.desc.digest);
  EXPECT_EQ(img->Layers[0].media_type, kOCILayer);
  EXPECT_THAT(stored.bytes, ElementsAre(layer.bytes));
  EXPECT_THAT(rec.lines, ElementsAre(fmt::format("  base layer {} ({} bytes)", layer.desc.digest,
                                                 layer.desc.size)));

  // A platform that is absent from the index fails with the list of those present, in index order
  // and with the variant where there is one.
  base::Result<BaseImage> none =
      FetchImage(kBg, Ref("base/os:1"), P("windows", "amd64"), stored.Put(), nullptr, kNoCap);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "base image " + Ref("base/os:1") +
                                        ": no build for windows/amd64; available platforms: "
                                        "linux/amd64, linux/arm64/v8");
}

// Docker media types are turned into OCI ones on the way in, whether the tag leads to a manifest
// list or straight to one manifest.
TEST_F(BaseImageLoopbackTest, ADockerSchema2ImageGetsOCILayerTypes) {
  oci::Repository repo = Repo("base/docker");
  const ImageIndex idx = MakeImageIndex({OCIPlatform("linux", "amd64")}, true);
  Upload(repo, idx, "list");
  Upload(repo, idx.images[0], "single");
  for (const std::string tag : {"list", "single"}) {
    // A new Stored for each tag keeps the count below at one; a shared one would hold two layers
    // on the second pass.
    Stored stored;
    base::Result<BaseImage> img = FetchImage(kBg, Ref("base/docker:" + tag), P("linux", "amd64"),
                                             stored.Put(), nullptr, kNoCap);
    ASSERT_TRUE(img) << img.error().message();
    ASSERT_EQ(stored.layers.size(), 1u);
    EXPECT_EQ(stored.layers[0].media_type, kOCILayer);
    // Just the media type changes. The digest is still that of the uploaded blob, because the
    // layer's bytes are not repacked.
    EXPECT_EQ(stored.layers[0].digest, idx.images[0].blobs[1].desc.digest);
    // The put and the caller see equal descriptors, so the media type has already been rewritten
    // when the put is called.
    EXPECT_EQ(img->Layers, stored.layers);
  }
}

TEST_F(BaseImageLoopbackTest, RefusedImages) {
  oci::Repository repo = Repo("base/bad");
  // A single-platform image built for another platform.
  Upload(repo, MakeImage(OCIPlatform("linux", "arm64"), false), "arm");
  // A package artifact, not an image.
  MakeBundle(dir_.Path("bundle"), "demo/tool", "1.0", {{"x", "x"}});
  ASSERT_TRUE(Push(kBg, Ref("base/bad:artifact"), dir_.Path("bundle"), Anonymous()));
  // An index whose entry is an index.
  const ImageIndex inner = MakeImageIndex({OCIPlatform("linux", "amd64")}, false);
  // The inner index goes up first, so the digest that the outer index names exists in the
  // repository. Its tag also serves as the valid image for the size check further down.
  Upload(repo, inner, "inner");
  oci::Index outer;
  outer.media_type = std::string(oci::kMediaTypeImageIndex);
  // The copied descriptor keeps the index media type, and the platform set on it matches the
  // request. The entry is therefore selected, and the refusal comes from its type, not from a
  // missing platform.
  oci::Descriptor entry = inner.index.desc;
  entry.platform = OCIPlatform("linux", "amd64");
  outer.manifests = {entry};
  const Blob outer_blob = EncodedIndex(outer);
  // PushManifest returns an error value that is false when there is none, so this asserts that the
  // push succeeded.
  ASSERT_FALSE(repo.PushManifest(kBg, outer_blob.desc, outer_blob.bytes, "nested"));

  Stored stored;
  // Success becomes the text "ok", so each case is one string comparison, and an image accepted by
  // mistake shows up plainly in the failure message.
  auto fetch = [&](const std::string& tag, int64_t cap = kNoCap) {
    base::Result<BaseImage> r =
        FetchImage(kBg, Ref("base/bad:" + tag), P("linux", "amd64"), stored.Put(), nullptr, cap);
    return r ? std::string("ok") : r.error().message();
  };
  const std::string name = Ref("base/bad:");
  EXPECT_EQ(fetch("arm"), "base image " + name + "arm is linux/arm64, not linux/amd64");
  EXPECT_EQ(fetch("artifact"), "base image " + name +
                                   "artifact: \"application/vnd.oci.empty.v1+json\" is not a "
                                   "container image config");
  EXPECT_EQ(fetch("nested"), "base image " + name +
                                 "nested: unsupported manifest type "
                                 "\"application/vnd.oci.image.index.v1+json\"");
  EXPECT_THAT(fetch("missing"), StartsWith("fetch base image " + name + "missing: "));
  // The layer has 300 bytes and the cap is 299, so it is refused for a single byte. The same tag
  // has a linux/amd64 image and would pass the other checks.
  EXPECT_EQ(fetch("inner", 299),
            fmt::format("base layer {}: size exceeds limit: 300 bytes, more than the 299 accepted",
                        inner.images[0].blobs[1].desc.digest));
  // One Stored is shared by all the fetches above, so this covers every refusal at once.
  EXPECT_THAT(stored.layers, IsEmpty());
}

class BaseImageFakeTest : public ClientTest {
 protected:
  // An OCI image of linux/amd64 in fake's base/os:1.
  static Image PutImage(FakeRegistry& fake) {
    // The two sizes give two layers: blobs[0] is the configuration, blobs[1] the layer of 300
    // bytes and blobs[2] the layer of 200. The tests below pick blobs by these positions.
    const Image img = MakeImage(OCIPlatform("linux", "amd64"), false, {300, 200});
    for (const Blob& b : img.blobs) fake.PutBlob("base/os", b.bytes);
    fake.PutManifest("base/os", "1", oci::kMediaTypeImageManifest, img.manifest.bytes);
    return img;
  }
};

TEST_F(BaseImageFakeTest, ConfigurationAndLayersAreVerified) {
  std::unique_ptr<FakeRegistry> fake = FakeRegistry::Start();
  ASSERT_TRUE(fake);
  const Image img = PutImage(*fake);
  const std::string ref = fake->host() + "/base/os:1";
  Stored stored;
  // The path limits the fault to the configuration blob, so the manifest is still served
  // correctly. The high count makes a repeated request meet the fault again.
  fake->Inject({.fault = FakeRegistry::Fault::kWrongDigest,
                .path = "/blobs/" + img.blobs[0].desc.digest,
                .count = 100});
  base::Result<BaseImage> r =
      FetchImage(kBg, ref, P("linux", "amd64"), stored.Put(), nullptr, kNoCap);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("fetch base image config " + ref + ": "));
  EXPECT_TRUE(base::Is(r.error(), oci::ErrMismatchedDigest));

  // A new registry starts without the injected fault. Its host can differ, hence ref2, while img
  // goes on naming the blobs, which relies on PutImage building the same bytes each time.
  fake = FakeRegistry::Start();
  ASSERT_TRUE(fake);
  PutImage(*fake);
  const std::string ref2 = fake->host() + "/base/os:1";
  // The fault sits on the second layer, so the first one can be stored before the fetch fails.
  fake->Inject({.fault = FakeRegistry::Fault::kShortBody,
                .path = "/blobs/" + img.blobs[2].desc.digest,
                .count = 100});
  r = FetchImage(kBg, ref2, P("linux", "amd64"), stored.Put(), nullptr, kNoCap);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(),
              StartsWith("fetch base layer " + img.blobs[2].desc.digest + ": "));
  EXPECT_TRUE(base::Is(r.error(), oci::ErrUnexpectedEOF)) << r.error().message();
  // The first layer was stored before; the result is empty.
  EXPECT_EQ(stored.layers.size(), 1u);

  // A put that refuses.
  const base::Error full = base::Sentinel("disk full");
  // The put refuses without reading its stream. It is called for blobs[1] first, so the fault
  // still set on blobs[2] is not reached.
  r = FetchImage(
      kBg, ref2, P("linux", "amd64"),
      [&](const oci::Descriptor&, const LayerStream&) { return full; }, nullptr, kNoCap);
  ASSERT_FALSE(r);
  // A refusal by the put reads "base layer ...", where a failed transfer reads "fetch base layer
  // ...", so the message tells a local cause from a registry one.
  EXPECT_EQ(r.error().message(), "base layer " + img.blobs[1].desc.digest + ": disk full");
}

TEST_F(BaseImageFakeTest, NonDistributableLayersAreRefused) {
  std::unique_ptr<FakeRegistry> fake = FakeRegistry::Start();
  ASSERT_TRUE(fake);
  // One type is Docker's foreign layer and the other OCI's non-distributable layer; both must lead
  // to the same refusal.
  for (const std::string type : {"application/vnd.docker.image.rootfs.foreign.diff.tar.gzip",
                                 "application/vnd.oci.image.layer.nondistributable.v1.tar"}) {
    Image img = MakeImage(OCIPlatform("linux", "amd64"), false);
    // The manifest is built again by hand because the type is changed in the layer's descriptor,
    // and the manifest that MakeImage encoded still carries the old type.
    oci::Manifest m;
    m.media_type = std::string(oci::kMediaTypeImageManifest);
    m.config = img.blobs[0].desc;
    img.blobs[1].desc.media_type = type;
    m.layers = {img.blobs[1].desc};
    // The layer's bytes are uploaded as well, so the refusal can come from the media type alone
    // and not from a blob that is absent.
    for (const Blob& b : img.blobs) fake->PutBlob("base/os", b.bytes);
    fake->PutManifest("base/os", "1", oci::kMediaTypeImageManifest, EncodedManifest(m).bytes);
    Stored stored;
    const std::string ref = fake->host() + "/base/os:1";
    base::Result<BaseImage> r =
        FetchImage(kBg, ref, P("linux", "amd64"), stored.Put(), nullptr, kNoCap);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "base image " + ref + " has a non-distributable layer " + img.blobs[1].desc.digest);
    EXPECT_THAT(stored.layers, IsEmpty());
  }
}

TEST_F(BaseImageFakeTest, AFailingLookupFallsBackToAnonymousAndWarnsOnce) {
  // This registry hands out tokens for pulls without a credential, so the anonymous fallback can
  // succeed.
  std::unique_ptr<FakeRegistry> fake =
      FakeRegistry::Start({.auth = FakeRegistry::Auth::kToken, .anonymous_pull = true});
  ASSERT_TRUE(fake);
  PutImage(*fake);
  int lookups = 0;
  std::vector<std::string> warnings;
  const base::Error timeout = base::Sentinel("credential helper timed out");
  BaseCredentials bc;
  bc.Lookup = [&](const base::Context&, const std::string&) -> base::Result<oci::Credential> {
    ++lookups;
    return std::unexpected(timeout);
  };
  bc.Warnf = [&](std::string_view line) { warnings.emplace_back(line); };
  const std::string ref = fake->host() + "/base/os:1";
  Stored stored;
  // Both passes share bc, which remembers the failed lookup. The second fetch therefore neither
  // asks the helper again nor repeats the warning.
  for (int i = 0; i < 2; ++i) {
    base::Result<BaseImage> r =
        FetchImage(kBg, ref, P("linux", "amd64"), stored.Put(), &bc, kNoCap);
    ASSERT_TRUE(r) << r.error().message();
  }
  EXPECT_EQ(lookups, 1);
  EXPECT_THAT(warnings, ElementsAre("warning: credential helper timed out; fetching base image " +
                                    ref + " anonymously"));
  // The lookup's error stays readable after the fetches have succeeded, so a caller can still find
  // out why they ran anonymously.
  EXPECT_TRUE(base::Is(bc.err(), timeout));
}

TEST_F(BaseImageFakeTest, AFailingLookupForAPrivateImageNamesBothCauses) {
  // Basic authentication without anonymous pulls makes the fallback fail too, which leaves two
  // errors to report.
  std::unique_ptr<FakeRegistry> fake =
      FakeRegistry::Start({.auth = FakeRegistry::Auth::kBasic, .username = "u", .password = "p"});
  ASSERT_TRUE(fake);
  PutImage(*fake);
  BaseCredentials bc;
  bc.Lookup = [&](const base::Context&, const std::string&) -> base::Result<oci::Credential> {
    return std::unexpected(base::NewError("keychain locked"));
  };
  Stored stored;
  const std::string ref = fake->host() + "/base/os:1";
  base::Result<BaseImage> r = FetchImage(kBg, ref, P("linux", "amd64"), stored.Put(), &bc, kNoCap);
  ASSERT_FALSE(r);
  // The message opens with the registry's refusal of the anonymous request and ends with the
  // reason no credential was sent. With the 401 alone, a user could not tell that a stored
  // credential exists but was unreadable.
  EXPECT_THAT(r.error().message(), StartsWith("fetch base image " + ref + " anonymously: "));
  EXPECT_THAT(r.error().message(), HasSubstr("401"));
  EXPECT_THAT(r.error().message(),
              ::testing::EndsWith(" (the stored credential could not be read: keychain locked)"));
}

TEST_F(BaseImageFakeTest, ACancelledLookupIsNotRecorded) {
  std::unique_ptr<FakeRegistry> fake =
      FakeRegistry::Start({.auth = FakeRegistry::Auth::kBasic, .username = "u", .password = "p"});
  ASSERT_TRUE(fake);
  PutImage(*fake);
  auto [ctx, cancel] = base::WithCancel(kBg);
  BaseCredentials bc;
  bc.Lookup = [&](const base::Context& c, const std::string&) -> base::Result<oci::Credential> {
    // Cancelling inside the lookup means the context is live when the fetch starts and done when
    // the lookup returns, so the error handed back is the context's own.
    cancel();
    return std::unexpected(c.Err());
  };
  Stored stored;
  base::Result<BaseImage> r =
      FetchImage(ctx, fake->host() + "/base/os:1", P("linux", "amd64"), stored.Put(), &bc, kNoCap);
  ASSERT_FALSE(r);
  // A cancelled call says nothing about the credential helper, so it is kept out of err(), unlike
  // the timeout in the test of the anonymous fallback.
  EXPECT_FALSE(bc.err());
  EXPECT_THAT(r.error().message(), HasSubstr("context canceled"));
}

}  // namespace
}  // namespace qob::ociclient
