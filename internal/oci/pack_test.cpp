/*
 * Packs small inputs and checks the manifest bytes, their descriptor and the errors for refused
 * input. Results are verified both by decoding the bytes again and by searching the raw text,
 * since the order of members and the absence of empty ones do not show in a decoded Manifest.
 * Layers are descriptors computed from short strings, so no registry is involved.
 */
#include "internal/oci/pack.hpp"

#include <gtest/gtest.h>

#include "core/base/hash.hpp"
#include "internal/oci/errors.hpp"

namespace qob::oci {
namespace {

// The digest comes from content, so the descriptor passes the digest check; title goes only into
// the annotation and does not affect the digest.
Descriptor Layer(std::string_view content, std::string_view title) {
  Descriptor d = DescriptorFor("application/vnd.zorvik.payload.v1", content);
  d.annotations = {{std::string(kAnnotationTitle), std::string(title)}};
  return d;
}

TEST(PackManifest, ArtifactWithTheEmptyConfig) {
  PackOptions opts;
  opts.artifact_type = "application/vnd.zorvik.package.v1";
  opts.layers = {Layer("a", "payload/a"), Layer("b", "payload/b")};
  opts.annotations = {{"org.opencontainers.image.created", "2025-01-31T09:15:00Z"}};
  base::Result<Packed> packed = PackManifest(opts);
  ASSERT_TRUE(packed) << packed.error().message();

  // The descriptor names the bytes and carries the artifact type and annotations.
  EXPECT_EQ(packed->descriptor.media_type, kMediaTypeImageManifest);
  // Recomputed from the returned bytes, so a descriptor made from anything else would fail.
  EXPECT_EQ(packed->descriptor.digest, base::SHA256Digest(packed->bytes));
  EXPECT_EQ(packed->descriptor.size, static_cast<int64_t>(packed->bytes.size()));
  EXPECT_EQ(packed->descriptor.artifact_type, opts.artifact_type);
  EXPECT_EQ(packed->descriptor.annotations, opts.annotations);

  base::Result<Manifest> m = DecodeManifest(packed->bytes);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->schema_version, 2);
  EXPECT_EQ(m->media_type, kMediaTypeImageManifest);
  EXPECT_EQ(m->artifact_type, opts.artifact_type);
  EXPECT_EQ(m->config, EmptyJSONDescriptor());
  EXPECT_EQ(m->layers, opts.layers);
  EXPECT_FALSE(m->subject);
  // The member order of the OCI image manifest, so the digest is stable.
  EXPECT_EQ(packed->bytes.find(R"({"schemaVersion":2,"mediaType":)"), 0u) << packed->bytes;
  EXPECT_LT(packed->bytes.find("\"artifactType\""), packed->bytes.find("\"config\""));
  EXPECT_LT(packed->bytes.find("\"layers\""), packed->bytes.find("\"annotations\""));

  // Equal options must give equal bytes, or the same artifact would get a new digest on each
  // packing.
  base::Result<Packed> again = PackManifest(opts);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bytes, packed->bytes);
}

TEST(PackManifest, SubjectAndNoLayers) {
  PackOptions opts;
  opts.artifact_type = "application/vnd.zorvik.signature.v1+json";
  opts.subject = DescriptorFor(kMediaTypeImageManifest, "subject");
  base::Result<Packed> packed = PackManifest(opts);
  ASSERT_TRUE(packed) << packed.error().message();
  // An empty layer list is still written as [], while empty annotations leave the member out
  // entirely.
  EXPECT_NE(packed->bytes.find(R"("layers":[],"subject":{)"), std::string::npos) << packed->bytes;
  EXPECT_EQ(packed->bytes.find("\"annotations\""), std::string::npos);
}

TEST(PackManifest, Refusals) {
  PackOptions no_type;
  base::Result<Packed> r = PackManifest(no_type);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrMissingArtifactType)) << r.error().message();

  // An own config needs no artifact type.
  PackOptions own_config;
  own_config.config = DescriptorFor(kMediaTypeImageConfig, "{}");
  EXPECT_TRUE(PackManifest(own_config));

  PackOptions bad_layer;
  bad_layer.artifact_type = "t";
  bad_layer.layers = {Layer("a", "a")};
  // The layer starts out valid and only its digest is spoilt. The type "t" gets the call past the
  // artifact type check, so the digest check is what refuses it.
  bad_layer.layers[0].digest = "sha256:../../etc";
  r = PackManifest(bad_layer);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrInvalidDigest)) << r.error().message();

  PackOptions bad_subject;
  bad_subject.artifact_type = "t";
  bad_subject.subject = Descriptor{.media_type = "x", .digest = "md5:abc"};
  r = PackManifest(bad_subject);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrInvalidDigest));

  PackOptions huge;
  huge.artifact_type = "t";
  // The value alone fills the limit, so the JSON around it takes the encoded manifest over.
  huge.annotations = {{"big", std::string(kMaxManifestBytes, 'x')}};
  r = PackManifest(huge);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrSizeExceedsLimit)) << r.error().message();
}

}  // namespace
}  // namespace qob::oci
