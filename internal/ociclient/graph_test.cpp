// The graph copy's blob concurrency: how many blobs it moves at once, and
// that a manifest still comes only after everything it points to.

#include "internal/ociclient/graph.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/ociclient/internal.hpp"
#include "internal/ociclient/test_fixtures.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/fake_registry.hpp"

namespace qob::ociclient {
namespace {

using tests::support::FakeRegistry;

// A source whose blob uploads gather: each waits until `gather` of them are
// under way at once, then uploads its blob. A wait that ends without them
// (no copy starts that many) gives up, and every later one goes straight
// on, so a copy that moves fewer at once fails the test instead of hanging.
class GatheringSource : public GraphSource {
 public:
  explicit GatheringSource(size_t gather) : gather_(gather) {}

  void Add(const std::string& bytes, const oci::Descriptor& desc) { content_[desc.digest] = bytes; }

  base::Result<std::string> FetchManifest(const base::Context&,
                                          const oci::Descriptor& desc) override {
    return content_.at(desc.digest);
  }

  base::Error PushBlob(const base::Context& ctx, const oci::Descriptor& desc,
                       oci::Repository& dst) override {
    {
      std::unique_lock lock(mu_);
      ++under_way_;
      most_ = std::max(most_, under_way_);
      gathered_.notify_all();
      if (!gave_up_ && !gathered_.wait_for(lock, std::chrono::seconds(30),
                                           [&] { return under_way_ >= gather_ || done_ > 0; })) {
        gave_up_ = true;
      }
    }
    base::Error err = dst.PushBlob(ctx, desc, content_.at(desc.digest));
    std::lock_guard lock(mu_);
    --under_way_;
    ++done_;
    return err;
  }

  size_t most() const { return most_; }

 private:
  const size_t gather_;
  std::map<std::string, std::string> content_;  // by digest
  std::mutex mu_;
  std::condition_variable gathered_;
  size_t under_way_ = 0;
  size_t most_ = 0;  // uploads under way at once, at the most
  size_t done_ = 0;
  bool gave_up_ = false;
};

class GraphCopyTest : public ClientTest {};

TEST_F(GraphCopyTest, BlobsMoveTogetherUpToTheBoundAndTheManifestLast) {
  std::unique_ptr<FakeRegistry> dst = FakeRegistry::Start();
  ASSERT_TRUE(dst);
  constexpr size_t kBound = 6;
  GatheringSource src(kBound);
  oci::Manifest m;
  m.media_type = std::string(oci::kMediaTypeImageManifest);
  m.artifact_type = std::string(kArtifactTypePackage);
  m.config = oci::EmptyJSONDescriptor();
  src.Add("{}", m.config);
  for (int i = 0; i < 20; ++i) {
    const std::string bytes = tests::support::PseudoRandomBytes(1000 + i, static_cast<uint32_t>(i));
    m.layers.push_back(oci::DescriptorFor(kMediaTypePayload, bytes));
    src.Add(bytes, m.layers.back());
  }
  base::Result<std::string> bytes = oci::Encode(m);
  ASSERT_TRUE(bytes);
  const oci::Descriptor root = oci::DescriptorFor(oci::kMediaTypeImageManifest, *bytes);
  src.Add(*bytes, root);

  base::Result<RepositoryRef> to = NewRepository(dst->host() + "/team/app:1.0", Anonymous());
  ASSERT_TRUE(to) << to.error().message();
  GraphCopy graph(src, to->Repository, {}, kBound);
  ASSERT_FALSE(graph.Copy(kBg, root));
  EXPECT_EQ(src.most(), kBound);

  // Every blob is there before the manifest that lists it is put.
  size_t last_blob = 0;
  size_t manifest_put = 0;
  const std::vector<FakeRegistry::Seen> seen = dst->Requests();
  for (size_t i = 0; i < seen.size(); ++i) {
    if (seen[i].method != "PUT") continue;
    (seen[i].path.find("/manifests/") != std::string::npos ? manifest_put : last_blob) = i;
  }
  EXPECT_GT(manifest_put, last_blob);
  for (const oci::Descriptor& layer : m.layers) {
    EXPECT_TRUE(dst->Blob("team/app", layer.digest)) << layer.digest;
  }
  EXPECT_EQ(dst->Manifest("team/app", root.digest), *bytes);
}

}  // namespace
}  // namespace qob::ociclient
