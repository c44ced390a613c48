#pragma once

// Test helpers for container images and for the loopback docker-registry:
// small images made in memory (OCI or Docker schema 2 media types, a
// configuration naming the platform and one or two layers), indexes over
// them, their upload to a repository, OCI image layouts written on disk,
// and a fixture that starts a registry and runs skopeo. Test-only.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/path.hpp"
#include "internal/oci/descriptor.hpp"
#include "internal/oci/repository.hpp"
#include "internal/ociclient/client.hpp"
#include "internal/ociclient/test_fixtures.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/registry.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::ociclient::testing {

inline constexpr std::string_view kDockerLayer =
    "application/vnd.docker.image.rootfs.diff.tar.gzip";
inline constexpr std::string_view kOCILayer = "application/vnd.oci.image.layer.v1.tar+gzip";

// One manifest with the blobs it names (config first, then the layers).
struct Image {
  std::vector<Blob> blobs;
  Blob manifest;
};

inline Blob MakeBlob(std::string_view media_type, std::string bytes) {
  oci::Descriptor d = oci::DescriptorFor(media_type, bytes);
  return Blob{std::move(bytes), std::move(d)};
}

inline Blob EncodedManifest(const oci::Manifest& m) {
  base::Result<std::string> bytes = oci::Encode(m);
  EXPECT_TRUE(bytes);
  return MakeBlob(m.media_type, bytes ? *bytes : "");
}

inline Blob EncodedIndex(const oci::Index& i) {
  base::Result<std::string> bytes = oci::Encode(i);
  EXPECT_TRUE(bytes);
  return MakeBlob(i.media_type, bytes ? *bytes : "");
}

// An image for os/arch[/variant] with layers of the given sizes; the
// configuration names the platform (config_platform when given).
inline Image MakeImage(const oci::Platform& p, bool docker, std::vector<size_t> layer_sizes = {300},
                       std::optional<oci::Platform> config_platform = std::nullopt,
                       std::map<std::string, std::string> annotations = {}) {
  const oci::Platform& cp = config_platform ? *config_platform : p;
  Image img;
  std::vector<oci::Descriptor> layers;
  uint32_t seed = static_cast<uint32_t>(std::hash<std::string>{}(platformString(p))) | 1u;
  for (size_t size : layer_sizes) {
    img.blobs.push_back(MakeBlob(docker ? kDockerLayer : kOCILayer,
                                 tests::support::PseudoRandomBytes(size, seed++)));
    layers.push_back(img.blobs.back().desc);
  }
  std::string config = fmt::format(
      R"({{"architecture":"{}","os":"{}",{}"config":{{"Env":["PATH=/bin"],"Cmd":["/bin/sh"]}},)"
      R"("rootfs":{{"type":"layers","diff_ids":[]}},"history":[{{"created_by":"test"}}]}})",
      cp.architecture, cp.os, cp.variant.empty() ? "" : "\"variant\":\"" + cp.variant + "\",");
  img.blobs.insert(img.blobs.begin(), MakeBlob(docker ? oci::kMediaTypeDockerContainerConfig
                                                      : oci::kMediaTypeImageConfig,
                                               std::move(config)));
  oci::Manifest m;
  m.media_type = std::string(docker ? oci::kMediaTypeDockerManifest : oci::kMediaTypeImageManifest);
  m.config = img.blobs.front().desc;
  m.layers = std::move(layers);
  m.annotations = std::move(annotations);
  img.manifest = EncodedManifest(m);
  return img;
}

inline oci::Platform OCIPlatform(std::string os, std::string arch, std::string variant = "") {
  oci::Platform p;
  p.os = std::move(os);
  p.architecture = std::move(arch);
  p.variant = std::move(variant);
  return p;
}

// An index (a Docker manifest list when docker) over the images with
// their platforms, and an attestation entry of os "unknown" when asked.
struct ImageIndex {
  std::vector<Image> images;  // the attestation, when there is one, last
  Blob index;
};
inline ImageIndex MakeImageIndex(const std::vector<oci::Platform>& platforms, bool docker,
                                 bool attestation = false,
                                 std::map<std::string, std::string> annotations = {}) {
  ImageIndex out;
  oci::Index index;
  index.media_type =
      std::string(docker ? oci::kMediaTypeDockerManifestList : oci::kMediaTypeImageIndex);
  for (const oci::Platform& p : platforms) {
    out.images.push_back(MakeImage(p, docker));
    oci::Descriptor d = out.images.back().manifest.desc;
    d.platform = p;
    index.manifests.push_back(std::move(d));
  }
  if (attestation) {
    out.images.push_back(MakeImage(OCIPlatform("unknown", "unknown"), false, {50}));
    oci::Descriptor d = out.images.back().manifest.desc;
    d.platform = OCIPlatform("unknown", "unknown");
    index.manifests.push_back(std::move(d));
  }
  index.annotations = std::move(annotations);
  out.index = EncodedIndex(index);
  return out;
}

// Uploads an image's blobs and its manifest (by digest, or under tag).
inline void Upload(oci::Repository& repo, const Image& img, std::string_view tag = {}) {
  for (const Blob& b : img.blobs) {
    ASSERT_FALSE(repo.PushBlob(kBg, b.desc, b.bytes));
  }
  ASSERT_FALSE(repo.PushManifest(kBg, img.manifest.desc, img.manifest.bytes, tag));
}

inline void Upload(oci::Repository& repo, const ImageIndex& idx, std::string_view tag) {
  for (const Image& img : idx.images) Upload(repo, img);
  ASSERT_FALSE(repo.PushManifest(kBg, idx.index.desc, idx.index.bytes, tag));
}

// Writes an OCI image layout at dir holding idx, its index.json naming the
// index under tag (no name when tag is empty).
inline void WriteLayout(const std::string& dir, const ImageIndex& idx, std::string_view tag) {
  auto put = [&](const Blob& b) {
    const std::string path = dir + "/blobs/sha256/" + b.desc.digest.substr(7);
    ASSERT_FALSE(base::fs::MkdirAll(base::path::Dir(path)));
    ASSERT_FALSE(base::fs::WriteFile(path, b.bytes));
  };
  for (const Image& img : idx.images) {
    for (const Blob& b : img.blobs) put(b);
    put(img.manifest);
  }
  put(idx.index);
  oci::Index top;
  top.media_type = std::string(oci::kMediaTypeImageIndex);
  oci::Descriptor entry = idx.index.desc;
  if (!tag.empty()) entry.annotations["org.opencontainers.image.ref.name"] = std::string(tag);
  top.manifests.push_back(std::move(entry));
  ASSERT_FALSE(base::fs::WriteFile(dir + "/oci-layout", R"({"imageLayoutVersion":"1.0.0"})"));
  ASSERT_FALSE(base::fs::WriteFile(dir + "/index.json", EncodedIndex(top).bytes));
}

// A docker-registry on loopback, a scratch directory, and skopeo.
class LoopbackRegistryTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    base::Result<tests::support::Registry> registry = tests::support::Registry::Start();
    ASSERT_TRUE(registry) << registry.error().message();
    registry_.emplace(std::move(*registry));
  }
  std::string Ref(std::string_view repo_and_tag) const {
    return registry_->host() + "/" + std::string(repo_and_tag);
  }
  oci::Repository Repo(std::string_view name) {
    base::Result<oci::Repository> repo = NewRepositoryRef(Ref(name), Anonymous());
    EXPECT_TRUE(repo) << repo.error().message();
    return repo ? *repo : oci::Repository(oci::Reference{});
  }
  // skopeo's standard output for args; a failure fails the test.
  std::string Skopeo(std::vector<std::string> args) {
    base::Result<std::string> skopeo = base::exec::LookPath("skopeo");
    if (!skopeo) {
      ADD_FAILURE() << "skopeo: " << skopeo.error().message();
      return "";
    }
    std::string out, err;
    base::exec::Command cmd{.path = *skopeo, .args = std::move(args)};
    cmd.env = {"PATH=/usr/bin:/bin", "HOME=" + dir_.path(), "TMPDIR=" + dir_.path()};
    cmd.stdout_to = base::exec::Output::Capture(&out);
    cmd.stderr_to = base::exec::Output::Capture(&err);
    base::Error run = base::exec::Run(kBg, cmd);
    EXPECT_FALSE(run) << run.message() << ": " << err;
    return out;
  }
  // What skopeo inspect --raw reads for ref of this registry.
  std::string SkopeoRaw(std::string_view ref) {
    return Skopeo({"inspect", "--raw", "--tls-verify=false", "docker://" + Ref(ref)});
  }

  std::optional<tests::support::Registry> registry_;
  tests::support::TempDir dir_;
};

}  // namespace qob::ociclient::testing
