#pragma once

// Helpers of the registry client's tests: bundles on disk, clients that do
// not wait between retries, an anonymous credential, progress recorders,
// and artifacts written straight into the fake registry. Test-only.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/fs.hpp"
#include "core/base/hash.hpp"
#include "core/base/path.hpp"
#include "core/base/time.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/oci/descriptor.hpp"
#include "internal/ociclient/client.hpp"
#include "internal/ociclient/internal.hpp"
#include "internal/ociclient/push.hpp"
#include "internal/platform/platform.hpp"
#include "internal/progress/progress.hpp"
#include "tests/support/bundle.hpp"
#include "tests/support/fake_registry.hpp"
#include "tests/support/files.hpp"

namespace qob::ociclient::testing {

// The platform os/arch[/variant], for tables of cases.
inline platform::Platform P(std::string os, std::string arch, std::string variant = "") {
  return platform::Platform{
      .OS = std::move(os), .Arch = std::move(arch), .Variant = std::move(variant)};
}

inline const base::Context kBg = base::Background();

// The time the tests' pushes carry: 2025-01-31T09:15:00Z.
inline base::Time FixedTime() { return base::Time::Date(2025, 1, 31, 9, 15, 0); }

// Sets the process-wide seams every test wants: no waits between retries, a
// fixed clock, no extra CA file.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oci::RetryPolicy policy;
    policy.sleep = [](const base::Context& ctx, base::Duration) { return ctx.Err(); };
    policy.random = [] { return 0.5; };
    SetRetryPolicy(policy);
    SetClock(base::FixedClock(FixedTime()));
    SetTLSConfig({});
  }
  void TearDown() override {
    SetRetryPolicy({});
    SetClock({});
    SetTLSConfig({});
  }
};

// A credential function that answers anonymous and never reads stored
// credentials.
inline CredentialFunc Anonymous() {
  return [](const base::Context&, const std::string&) -> base::Result<oci::Credential> {
    return oci::Credential{};
  };
}

using tests::support::BundleFile;
using tests::support::Exists;
using tests::support::MakeBundle;
using tests::support::ModeOf;
using tests::support::Names;

// Records progress lines and events.
struct Recorder {
  std::vector<std::string> lines;
  std::vector<progress::Event> events;

  base::Context Context(const base::Context& parent = kBg) {
    base::Context ctx = WithProgress(parent, [this](std::string_view l) { lines.emplace_back(l); });
    return progress::With(ctx, [this](const progress::Event& e) { events.push_back(e); });
  }
};

// Content and its descriptor.
struct Blob {
  std::string bytes;
  oci::Descriptor desc;
};

// A layer of a hand-made artifact: its title and bytes, and the
// descriptor's digest and size unless overridden.
struct Layer {
  std::string title;
  std::string content;
  std::optional<std::string> digest;  // the descriptor's digest instead of the content's
  std::optional<int64_t> size;        // the descriptor's size instead of the content's
  bool no_title = false;              // leave the title annotation out
};

// Stores the blobs of layers in the fake and returns the descriptors.
inline std::vector<oci::Descriptor> PutLayers(tests::support::FakeRegistry& fake,
                                              std::string_view repo,
                                              const std::vector<Layer>& layers) {
  std::vector<oci::Descriptor> out;
  for (const Layer& l : layers) {
    fake.PutBlob(repo, l.content);
    oci::Descriptor d = oci::DescriptorFor(kMediaTypePayload, l.content);
    if (l.title == manifest::kManifestFile) d.media_type = std::string(kMediaTypePackageManifest);
    if (l.digest) d.digest = *l.digest;
    if (l.size) d.size = *l.size;
    if (!l.no_title) d.annotations[std::string(oci::kAnnotationTitle)] = l.title;
    out.push_back(std::move(d));
  }
  return out;
}

// A hand-made artifact manifest in the fake under tag; returns its bytes
// and descriptor.
inline Blob PutArtifact(tests::support::FakeRegistry& fake, std::string_view repo,
                        std::string_view tag, const std::vector<Layer>& layers,
                        std::string artifact_type = std::string(kArtifactTypePackage),
                        std::map<std::string, std::string> annotations = {},
                        std::string config_media_type = "") {
  oci::Manifest m;
  m.media_type = std::string(oci::kMediaTypeImageManifest);
  m.artifact_type = std::move(artifact_type);
  m.config = oci::EmptyJSONDescriptor();
  if (!config_media_type.empty()) {
    m.config = oci::DescriptorFor(config_media_type, "{\"architecture\":\"amd64\"}");
    fake.PutBlob(repo, "{\"architecture\":\"amd64\"}");
  } else {
    fake.PutBlob(repo, "{}");
  }
  m.layers = PutLayers(fake, repo, layers);
  m.annotations = std::move(annotations);
  base::Result<std::string> bytes = oci::Encode(m);
  EXPECT_TRUE(bytes);
  const std::string digest =
      fake.PutManifest(repo, tag, oci::kMediaTypeImageManifest, bytes ? *bytes : "");
  Blob out{bytes ? *bytes : "", oci::DescriptorFor(oci::kMediaTypeImageManifest, *bytes)};
  EXPECT_EQ(out.desc.digest, digest);
  return out;
}

// A package manifest file's bytes for files (name demo/tool, version 1.0).
inline std::string PackageManifestBytes(const std::vector<BundleFile>& files,
                                        std::optional<platform::Platform> platform = std::nullopt) {
  manifest::Manifest m;
  m.SchemaVersion = manifest::SchemaVersion;
  m.Name = "demo/tool";
  m.Version = "1.0";
  m.Type = "generic";
  m.Platform = std::move(platform);
  for (const BundleFile& f : files) {
    m.Files.push_back({.Path = f.path,
                       .Digest = base::SHA256Digest(f.content),
                       .Size = static_cast<int64_t>(f.content.size()),
                       .Mode = f.mode});
  }
  base::Result<std::string> bytes = manifest::Marshal(m);
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : "";
}

}  // namespace qob::ociclient::testing
