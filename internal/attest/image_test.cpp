// Attestations of packages and releases against a real registry
// (docker-registry on loopback, read through the referrers fallback tag),
// and against the scripted registry for the referrers API, BuildKit image
// indexes built by hand and what a hostile registry may list.

#include "internal/attest/image.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "core/trust/keyid.hpp"
#include "core/trust/testing.hpp"
#include "internal/attest/internal.hpp"
#include "internal/attest/test_util.hpp"
#include "internal/attest/types.hpp"
#include "internal/oci/base64.hpp"
#include "internal/oci/errors.hpp"
#include "internal/ociclient/push.hpp"
#include "internal/ociclient/referrers.hpp"
#include "internal/ociclient/release.hpp"
#include "internal/ociclient/test_fixtures.hpp"
#include "internal/trust/signing.hpp"
#include "tests/support/fake_registry.hpp"
#include "tests/support/registry.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::attest {
namespace {

using ociclient::testing::Anonymous;
using ociclient::testing::kBg;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using tests::support::FakeRegistry;
using tests::support::Registry;
using tests::support::TempDir;
using testutil::Fixture;
using testutil::NewPair;

// The 0.8 s fraction is there on purpose: kCreatedText ends in 07Z, so the tests prove that a
// creation time is cut to whole seconds and not rounded up to 08.
const base::Time kCreated = base::Time::Date(2026, 3, 4, 5, 6, 7, 800000000);
constexpr std::string_view kCreatedText = "2026-03-04T05:06:07Z";

std::string Predicate(const std::string& name) { return *PredicateTypeURI(name); }

platform::Platform P(std::string os, std::string arch) {
  return {.OS = std::move(os), .Arch = std::move(arch)};
}

// The members of a result's JSON, in order.
std::vector<std::string> JSONKeys(const Result& r) {
  // Held in a named variable because items() only refers to the value it iterates; a temporary
  // inside the range-for could be gone before the first key is read.
  const base::json::Value json = ToJSON(r);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  return keys;
}

// Joins status and reason so that one comparison checks both: "trusted" alone when Error is empty,
// otherwise for example "invalid: the statement is not about sha256:...".
std::string StatusOf(const Result& r) { return r.Status + (r.Error.empty() ? "" : ": " + r.Error); }

// A fixed creation time and packages pushed to the registry at host_, which
// the derived fixtures start.
class AttestTest : public ociclient::testing::ClientTest {
 protected:
  // Derived fixtures call this first and then start their registry. The clock is set through a
  // free function, not held by the fixture, so TearDown has to reset it.
  void SetUp() override {
    ClientTest::SetUp();
    SetClock(base::FixedClock(kCreated));
  }
  // Undoes the two overrides that live outside the fixture object, the clock and the payload cap.
  // Without this a cap lowered by one test would still apply to the next one in the same process.
  void TearDown() override {
    SetClock({});
    internal::setMaxPayloadBytes(0);
    ClientTest::TearDown();
  }

  // Reads host_, so it gives a usable reference only once the derived SetUp has started a
  // registry.
  std::string Ref(std::string_view rest) const { return host_ + "/" + std::string(rest); }

  // Pushes a one-file package variant to repo (untagged) and returns it.
  ociclient::Variant PushVariant(const std::string& repo, std::optional<platform::Platform> p) {
    // The counter gives every bundle its own directory, and that path also goes into the README
    // entry. Variants pushed within one test therefore differ in content and do not collapse into
    // one digest.
    const std::string bundle = dir_.Path("bundles/" + std::to_string(bundles_++));
    ociclient::testing::MakeBundle(bundle, "acme/tool", "1.0", {{"README", bundle}}, p);
    base::Result<ociclient::PushedVariant> pushed =
        ociclient::PushVariant(kBg, Ref(repo), bundle, Anonymous());
    // EXPECT and not ASSERT, because ASSERT macros return without a value and so work only in void
    // functions. On failure the caller gets an empty variant and the test is already marked as
    // failed.
    EXPECT_TRUE(pushed) << pushed.error().message();
    return pushed ? pushed->Variant : ociclient::Variant{};
  }

  // Pushes a package to repo:tag and returns its reference.
  std::string PushPackage(const std::string& repo, const std::string& tag) {
    // A variant without a platform is released as a plain manifest, not as an index; the platform
    // test relies on this for its "is a single-platform manifest" message.
    const ociclient::Variant v = PushVariant(repo, std::nullopt);
    // Release returns an error value, so false means success. Remove is checked the same way
    // further down.
    EXPECT_FALSE(ociclient::Release(kBg, Ref(repo + ":" + tag), {v}, Anonymous()));
    return Ref(repo + ":" + tag);
  }

  // Without p the image's subject is whatever the tag points to, a manifest or an index. With p it
  // is the index entry for that platform, and opening a plain manifest that way is an error.
  Image OpenOrFail(const std::string& ref, std::optional<platform::Platform> p = std::nullopt) {
    base::Result<Image> image = Open(kBg, ref, p, Anonymous());
    EXPECT_TRUE(image) << image.error().message();
    return std::move(*image);
  }

  // Falls back to an empty row after a recorded failure, so the caller's later comparisons still
  // run and report what differs.
  Attestation AddOrFail(Image& image, AddOptions options) {
    base::Result<Attestation> row = image.Add(kBg, options);
    EXPECT_TRUE(row) << row.error().message();
    return row.value_or(Attestation{});
  }

  std::vector<Attestation> ListOrFail(Image& image) {
    base::Result<std::vector<Attestation>> rows = image.List(kBg);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows.value_or(std::vector<Attestation>{});
  }

  // Empty until a derived SetUp fills it with the started registry's host.
  std::string host_;
  TempDir dir_;
  int bundles_ = 0;
};

// ---------------------------------------------------------------- real registry

class RealRegistryTest : public AttestTest {
 protected:
  // A failed ASSERT here makes googletest skip the test body, so tests may rely on host_ and
  // registry_ being set.
  void SetUp() override {
    AttestTest::SetUp();
    base::Result<Registry> registry = Registry::Start();
    ASSERT_TRUE(registry) << registry.error().message();
    registry_.emplace(std::move(*registry));
    host_ = registry_->host();
  }

  // What `skopeo inspect --raw` prints for ref.
  std::string SkopeoRaw(const std::string& ref) {
    // Problems come back as text beginning with "skopeo: ". That is not JSON, so the Parse check
    // in the caller fails instead of a missing tool going unnoticed.
    base::Result<std::string> skopeo = base::exec::LookPath("skopeo");
    if (!skopeo) return "skopeo: " + skopeo.error().message();
    // --raw prints the stored manifest as it is, without skopeo's own summary. --tls-verify=false
    // is needed because the loopback registry has no certificate skopeo could verify.
    base::exec::Command cmd{.path = *skopeo,
                            .args = {"inspect", "--raw", "--tls-verify=false", "docker://" + ref}};
    // A minimal environment with HOME in the temporary directory keeps the developer's own skopeo
    // settings and credentials out of the test.
    cmd.env = {"PATH=/usr/bin:/bin", "HOME=" + dir_.path()};
    base::Result<std::string> out = base::exec::CaptureOutput(kBg, cmd);
    return out ? *out : "skopeo: " + out.error().message();
  }

  // Optional because the registry can only be started in SetUp, after the fixture is constructed.
  // As a member it outlives the test body and TearDown.
  std::optional<Registry> registry_;
};

// Takes one unsigned and one signed attestation through the whole cycle: add, list, read with an
// independent tool, fetch, verify, remove. Later steps depend on the two rows added at the start.
TEST_F(RealRegistryTest, PlainAndSignedAttestationsOfAPackage) {
  const std::string ref = PushPackage("acme/tool", "1.0");
  Image image = OpenOrFail(ref);
  EXPECT_EQ(image.Name, host_ + "/acme/tool");
  EXPECT_EQ(image.RepositoryKey(), host_ + "/acme/tool");
  EXPECT_EQ(image.Platform, "");
  const trust::KeyPair publisher = NewPair(0xA11CE);

  // The key alone decides the format: without one the bare statement is stored, with one a signed
  // envelope inside a bundle.
  const Attestation plain =
      AddOrFail(image, {.Content = Fixture("spdx.json"), .PredicateType = Predicate("spdx")});
  const Attestation signed_ = AddOrFail(image, {.Content = Fixture("cyclonedx.json"),
                                                .PredicateType = Predicate("cyclonedx"),
                                                .Key = publisher});
  EXPECT_EQ(plain.Format, "statement");
  EXPECT_FALSE(plain.Signed);
  EXPECT_EQ(signed_.Format, "bundle");
  EXPECT_TRUE(signed_.Signed);
  for (const Attestation& row : {plain, signed_}) {
    EXPECT_EQ(row.Subject, image.Subject.digest);
    EXPECT_EQ(row.Source, "referrer");
    EXPECT_EQ(row.Created, kCreatedText);
    EXPECT_EQ(row.Platform, "");
  }

  // Listed through the fallback tag, as pushed; signature referrers left out.
  ASSERT_TRUE(trust::Sign(kBg, ref, "", publisher, Anonymous()));
  const std::vector<Attestation> rows = ListOrFail(image);
  // Compares whole rows, so what Add returned must equal what List rebuilds from the registry,
  // including order. The signature just added is a third referrer of the same subject and must not
  // show up.
  EXPECT_EQ(rows, (std::vector<Attestation>{plain, signed_}));

  // skopeo reads the referrer manifest: the bundle's annotations, its one
  // layer, the package as subject.
  base::Result<base::json::Value> manifest =
      base::json::Parse(SkopeoRaw(Ref("acme/tool@" + signed_.Digest)));
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ((*manifest)["artifactType"], kArtifactTypeBundle);
  EXPECT_EQ((*manifest)["subject"]["digest"], image.Subject.digest);
  EXPECT_EQ((*manifest)["layers"].size(), 1u);
  // Digest names the referrer manifest, while Size is that of its single layer, the payload; the
  // fetch below confirms this by comparing the payload's length with Size.
  EXPECT_EQ((*manifest)["layers"][0]["size"], signed_.Size);
  // Compares the complete map, so an additional annotation fails as well as a missing one. The
  // predicate type has to be here because a listing takes it from the annotation: a referrer
  // without it is listed with an empty type.
  EXPECT_EQ((*manifest)["annotations"],
            (base::json::Value{
                {"dev.sigstore.bundle.content", "dsse-envelope"},
                {"dev.sigstore.bundle.predicateType", Predicate("cyclonedx")},
                {"dev.zorvik.attestation.public-key", core::trust::KeyText(publisher.Public)},
                {"org.opencontainers.image.created", kCreatedText}}));
  base::Result<base::json::Value> plain_manifest =
      base::json::Parse(SkopeoRaw(Ref("acme/tool@" + plain.Digest)));
  ASSERT_TRUE(plain_manifest) << plain_manifest.error().message();
  EXPECT_EQ((*plain_manifest)["artifactType"], kArtifactTypeStatement);
  EXPECT_EQ((*plain_manifest)["annotations"],
            (base::json::Value{{"in-toto.io/predicate-type", Predicate("spdx")},
                               {"org.opencontainers.image.created", kCreatedText}}));

  // The bundle holds the signer's fingerprint as hint.
  base::Result<ociclient::RepositoryRef> repo = ociclient::NewRepository(ref, Anonymous());
  ASSERT_TRUE(repo);
  base::Result<std::string> payload =
      ociclient::FetchReferrerPayload(kBg, repo->Repository, signed_.desc);
  ASSERT_TRUE(payload) << payload.error().message();
  EXPECT_EQ(static_cast<int64_t>(payload->size()), signed_.Size);
  base::Result<base::json::Value> bundle = base::json::Parse(*payload);
  ASSERT_TRUE(bundle);
  EXPECT_EQ((*bundle)["verificationMaterial"]["publicKey"]["hint"],
            core::trust::Fingerprint(publisher.Public));

  // Fetched: the statement the bundle signs, about this package.
  base::Result<Content> content = image.Fetch(kBg, signed_);
  ASSERT_TRUE(content) << content.error().message();
  EXPECT_EQ(content->PublicKey, core::trust::KeyText(publisher.Public));
  ASSERT_TRUE(content->Envelope);
  EXPECT_EQ(content->Parsed.PredicateType, Predicate("cyclonedx"));
  // substr(7) drops the seven characters of "sha256:", since a statement keeps the algorithm as
  // the map key and the bare hex as its value.
  EXPECT_EQ(content->Parsed.Subject, (std::vector<Subject>{{
                                         .Name = image.Name,
                                         .Digest = {{"sha256", image.Subject.digest.substr(7)}},
                                     }}));
  // Statement must be the exact bytes that were signed, not a re-encoding of Parsed, which could
  // differ in spacing or key order.
  EXPECT_EQ(internal::decodePayload(*content->Envelope).value_or(""), content->Statement);

  // Verified against the keys a caller accepts.
  const Result unsigned_ = image.Verify(kBg, plain, {publisher.Public});
  EXPECT_EQ(StatusOf(unsigned_), "unsigned");
  ASSERT_TRUE(unsigned_.Summary);
  EXPECT_EQ(unsigned_.Summary->Text, "3 packages \u00b7 MIT 2, Apache-2.0 1");

  const trust::KeyPair stranger = NewPair(0xB0B);
  // Made with the same number as publisher and so carrying the same key ID, but it is a different
  // key. It shows that acceptance compares the key itself and not its ID.
  const trust::KeyPair same_id = NewPair(0xA11CE);
  // The matching key comes second, so Verify has to try beyond the first accepted key.
  const Result trusted = image.Verify(kBg, signed_, {stranger.Public, publisher.Public});
  EXPECT_EQ(StatusOf(trusted), "trusted");
  // The number given to NewPair, 0xA11CE, appears as the key ID in upper-case hex, padded with
  // zeros to 16 digits.
  EXPECT_EQ(trusted.KeyID, "00000000000A11CE");
  EXPECT_EQ(trusted.Fingerprint, core::trust::Fingerprint(publisher.Public));
  ASSERT_TRUE(trusted.Summary);
  EXPECT_EQ(trusted.Summary->Kind, "sbom");
  // Three ways of not accepting the publisher: another key, no keys, and a different key with the
  // same ID. The signature still verifies with the key the referrer announces, so the verdict is
  // "untrusted" and not "invalid", and the signer's ID and fingerprint are reported for the user
  // to judge.
  for (const auto& accepted :
       {std::vector<trust::PublicKey>{stranger.Public}, std::vector<trust::PublicKey>{},
        std::vector<trust::PublicKey>{same_id.Public}}) {
    const Result r = image.Verify(kBg, signed_, accepted);
    EXPECT_EQ(StatusOf(r), "untrusted: signed by a key not accepted for this image");
    EXPECT_EQ(r.KeyID, "00000000000A11CE");
    EXPECT_EQ(r.Fingerprint, core::trust::Fingerprint(publisher.Public));
  }

  // Removed: gone from the listing, the other one stays.
  ASSERT_FALSE(image.Remove(kBg, plain));
  EXPECT_EQ(ListOrFail(image), (std::vector<Attestation>{signed_}));
  // The second removal fails because the manifest is already gone. Only the prefix is checked, as
  // the rest of the message comes from the failed request.
  EXPECT_THAT(image.Remove(kBg, plain).message(), HasSubstr("delete " + plain.Digest + ": "));
}

// Attaches three bundles that Add would not produce, each wrong in one respect, and checks which
// errors Verify tolerates. Verdicts are compared by position, so the order of attaching matters.
TEST_F(RealRegistryTest, AChangedKeyAndAWrongSubjectAreInvalid) {
  const std::string ref = PushPackage("acme/tool", "1.0");
  const std::string other = PushPackage("acme/other", "1.0");
  Image image = OpenOrFail(ref);
  const trust::KeyPair publisher = NewPair(1);
  const trust::KeyPair intruder = NewPair(2);

  // A bundle signed by the publisher whose referrer claims the intruder's
  // key, and one signed by the intruder claiming the publisher's.
  const std::string statement =
      BuildStatement(Fixture("slsa1.json"), image.Name, image.Subject.digest, Predicate("slsa"))
          ->Bytes;
  // Signs with signer and puts the signer's key in the bundle too; only the referrer's public-key
  // annotation names claimed. The two keys therefore disagree in the annotation alone.
  auto attach = [&](const trust::KeyPair& signer, const trust::KeyPair& claimed) {
    const Envelope env = *internal::signEnvelope(signer, statement);
    ociclient::ReferrerArtifact a{
        .ArtifactType = std::string(kArtifactTypeBundle),
        .MediaType = std::string(kArtifactTypeBundle),
        .Payload = *EncodeBundle(internal::newBundle(env, signer.Public)),
        .Annotations = {{std::string(kAnnotationBundlePredicateType), Predicate("slsa")},
                        {std::string(kAnnotationPublicKey), core::trust::KeyText(claimed.Public)}}};
    base::Result<ociclient::RepositoryRef> repo = ociclient::NewRepository(ref, Anonymous());
    EXPECT_TRUE(ociclient::AttachReferrer(kBg, repo->Repository, image.Subject, a));
  };
  // The first bundle is genuine with a wrong announcement, the second is the reverse. Accepting
  // the publisher's key must let the first pass and reject the second, because the signature
  // counts and not the annotation.
  attach(publisher, intruder);
  attach(intruder, publisher);
  // A statement about the other package, attached to this one.
  Image elsewhere = OpenOrFail(other);
  // Signed properly by the publisher for acme/other. Its bytes are copied unchanged below, so the
  // signature stays valid and only the subject digest can give the copy away.
  const Attestation moved = AddOrFail(
      elsewhere,
      {.Content = Fixture("slsa1.json"), .PredicateType = Predicate("slsa"), .Key = publisher});
  {
    base::Result<ociclient::RepositoryRef> repo = ociclient::NewRepository(ref, Anonymous());
    base::Result<ociclient::RepositoryRef> from = ociclient::NewRepository(other, Anonymous());
    base::Result<std::string> payload =
        ociclient::FetchReferrerPayload(kBg, from->Repository, moved.desc);
    ASSERT_TRUE(payload);
    ASSERT_TRUE(ociclient::AttachReferrer(
        kBg, repo->Repository, image.Subject,
        {.ArtifactType = std::string(kArtifactTypeBundle),
         .MediaType = std::string(kArtifactTypeBundle),
         .Payload = *payload,
         .Annotations = {{std::string(kAnnotationBundlePredicateType), Predicate("slsa")}}}));
  }

  const std::vector<Attestation> rows = ListOrFail(image);
  ASSERT_EQ(rows.size(), 3u);
  std::vector<std::string> verdicts;
  for (const Attestation& row : rows) {
    verdicts.push_back(StatusOf(image.Verify(kBg, row, {publisher.Public})));
  }
  // Row by row: the publisher's signature verifies with the accepted key although the annotation
  // names the intruder; the intruder's signature verifies with neither the accepted nor the
  // announced key; the copied bundle verifies, but its statement names the digest of the other
  // package.
  EXPECT_THAT(verdicts,
              ElementsAre("trusted", "invalid: the signature does not verify with any accepted key",
                          "invalid: the statement is not about " + image.Subject.digest));
  // Without accepted keys the claimed key decides: the first claims a key
  // that did not sign it.
  EXPECT_EQ(StatusOf(image.Verify(kBg, rows[0], {})),
            "invalid: the signature does not verify with any accepted key");
}

// Covers attestations on an index and on one of its entries, and how the view changes with the
// platform chosen when opening.
TEST_F(RealRegistryTest, ATwoPlatformRelease) {
  const ociclient::Variant amd = PushVariant("acme/tool", P("linux", "amd64"));
  const ociclient::Variant arm = PushVariant("acme/tool", P("darwin", "arm64"));
  // The order given here becomes the order of the index entries, which the "available:
  // linux/amd64, darwin/arm64" message below repeats.
  ASSERT_FALSE(ociclient::Release(kBg, Ref("acme/tool:2.0"), {amd, arm}, Anonymous()));
  const trust::KeyPair publisher = NewPair(3);

  Image index = OpenOrFail(Ref("acme/tool:2.0"));
  EXPECT_TRUE(oci::IsIndexMediaType(index.Subject.media_type));
  const Attestation on_index =
      AddOrFail(index, {.Content = Fixture("openvex.json"), .PredicateType = Predicate("openvex")});
  // An empty platform marks a row about the release as a whole; rows about a single entry carry
  // that entry's platform.
  EXPECT_EQ(on_index.Platform, "");
  EXPECT_EQ(on_index.Subject, index.Subject.digest);

  Image arm_image = OpenOrFail(Ref("acme/tool:2.0"), P("darwin", "arm64"));
  EXPECT_EQ(arm_image.Platform, "darwin/arm64");
  // Choosing a platform makes the entry's manifest the subject, so an attestation added through
  // arm_image belongs to that variant and not to the index.
  EXPECT_EQ(arm_image.Subject.digest, arm.Digest);
  const Attestation on_arm = AddOrFail(
      arm_image,
      {.Content = Fixture("trivy.json"), .PredicateType = Predicate("vuln"), .Key = publisher});
  EXPECT_EQ(on_arm.Platform, "darwin/arm64");
  EXPECT_EQ(on_arm.Subject, arm.Digest);

  // The index's own first, then entry by entry; one platform alone.
  EXPECT_EQ(ListOrFail(index), (std::vector<Attestation>{on_index, on_arm}));
  // The row is the same whether listed through the index or through the platform: subject and
  // platform come from the entry, not from how the image was opened.
  EXPECT_EQ(ListOrFail(arm_image), (std::vector<Attestation>{on_arm}));
  Image amd_image = OpenOrFail(Ref("acme/tool:2.0"), P("linux", "amd64"));
  // The index has an attestation of its own, but it must not appear under an entry, since it makes
  // no statement about that manifest.
  EXPECT_THAT(ListOrFail(amd_image), IsEmpty());
  // Verifying through the index must work for a row about one of its entries, although the
  // statement names the arm manifest's digest and not the index's.
  const Result r = index.Verify(kBg, on_arm, {publisher.Public});
  EXPECT_EQ(StatusOf(r), "trusted");
  EXPECT_EQ(r.Summary->Text, "1 critical, 1 high, 1 medium");
  EXPECT_EQ(index.Verify(kBg, on_index, {}).Summary->Kind, "vex");

  // Asking for a platform the index lacks is an error that lists the choices, rather than a silent
  // fallback to the index.
  base::Result<Image> missing = Open(kBg, Ref("acme/tool:2.0"), P("linux", "s390x"), Anonymous());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "no manifest for platform linux/s390x (available: linux/amd64, darwin/arm64)");
  const std::string single = PushPackage("acme/single", "1.0");
  base::Result<Image> not_index = Open(kBg, single, P("linux", "amd64"), Anonymous());
  ASSERT_FALSE(not_index);
  EXPECT_EQ(not_index.error().message(),
            single +
                " is a single-platform manifest, not a multi-platform index: a platform does not "
                "apply");
}

// ---------------------------------------------------------------- scripted registry

constexpr std::string_view kRepo = "team/app";

// Content put straight into the scripted registry.
class FakeRegistryTest : public AttestTest {
 protected:
  // May be called again to replace the registry, as the fallback test does to switch the referrers
  // API off. That has to happen before anything is pushed, because host_ changes and references
  // made earlier point to the old registry.
  void StartFake(bool referrers_api) {
    fake_ = FakeRegistry::Start({.referrers_api = referrers_api});
    ASSERT_TRUE(fake_);
    host_ = fake_->host();
  }
  void SetUp() override {
    AttestTest::SetUp();
    StartFake(true);
  }

  // A blob in kRepo and its descriptor.
  oci::Descriptor Blob(std::string_view media_type, const std::string& content,
                       std::map<std::string, std::string> annotations = {}) {
    // The annotations go only on the returned descriptor, as in a manifest's layer entry; they are
    // neither stored with the blob nor part of its digest.
    fake_->PutBlob(kRepo, content);
    oci::Descriptor d = oci::DescriptorFor(media_type, content);
    d.annotations = std::move(annotations);
    return d;
  }

  // A manifest in kRepo (under tag when given) and its descriptor.
  oci::Descriptor PutManifest(const oci::Manifest& m, std::string_view tag = "") {
    // The descriptor is computed from the very bytes stored, so its digest and size match.
    // Artifact type and annotations are copied onto it because an index entry repeats them, which
    // lets the descriptor go straight into a handmade index.
    const std::string bytes = *oci::Encode(m);
    fake_->PutManifest(kRepo, tag, oci::kMediaTypeImageManifest, bytes);
    oci::Descriptor d = oci::DescriptorFor(oci::kMediaTypeImageManifest, bytes);
    d.artifact_type = m.artifact_type;
    d.annotations = m.annotations;
    return d;
  }

  // A referrer manifest of subject with the given layers.
  oci::Descriptor PutReferrer(const oci::Descriptor& subject, std::string artifact_type,
                              std::vector<oci::Descriptor> layers,
                              std::map<std::string, std::string> annotations = {}) {
    // EmptyJSONDescriptor describes the two-byte document {}, so that blob has to exist in the
    // repository for the config reference to resolve.
    fake_->PutBlob(kRepo, "{}");
    return PutManifest({.media_type = std::string(oci::kMediaTypeImageManifest),
                        .artifact_type = std::move(artifact_type),
                        .config = oci::EmptyJSONDescriptor(),
                        .layers = std::move(layers),
                        .subject = subject,
                        .annotations = std::move(annotations)});
  }

  // A container image manifest of one layer.
  oci::Descriptor PutImage(const std::string& layer) {
    // The config is the same on each call; layer is what gives two images different digests.
    const std::string config = R"({"architecture":"amd64","os":"linux"})";
    return PutManifest({.media_type = std::string(oci::kMediaTypeImageManifest),
                        .config = Blob(oci::kMediaTypeImageConfig, config),
                        .layers = {Blob("application/vnd.oci.image.layer.v1.tar", layer)}});
  }

  std::string Statement(const std::string& fixture, const std::string& type,
                        const std::string& digest) {
    // The subject is named "img", not after the repository. The tests still expect "trusted" and
    // "unsigned" for such statements, so it is the digest that ties a statement to its image.
    return BuildStatement(Fixture(fixture), "img", digest, Predicate(type))->Bytes;
  }

  std::unique_ptr<FakeRegistry> fake_;
};

// BuildKit stores attestations as further entries of the image index, linked by annotations, and
// not as referrers. Here each usable layer must become one row about the image it refers to.
TEST_F(FakeRegistryTest, BuildKitAttestationsOfAnImageIndex) {
  const oci::Descriptor image = PutImage("layer one");
  const oci::Descriptor elsewhere = PutImage("an image of another index");
  const trust::KeyPair builder = NewPair(9);
  const std::string provenance = Statement("slsa02.json", "slsaprovenance", image.digest);
  // A bare envelope, not wrapped in a bundle and without an announced public key. That is why the
  // verdicts below differ from those for bundles.
  const std::string envelope =
      *base::json::Encode(ToJSON(*internal::signEnvelope(builder, provenance)), {.indent = false});

  fake_->PutBlob(kRepo, "{}");
  const oci::Descriptor dsse_layer =
      Blob(kArtifactTypeDSSE, envelope,
           {{std::string(kAnnotationPredicateType), Predicate("slsaprovenance")}});
  const oci::Descriptor statement_layer =
      Blob(kArtifactTypeStatement, Statement("spdx.json", "spdx", image.digest),
           {{std::string(kAnnotationPredicateType), Predicate("spdx")}});
  // The middle layer has no predicate-type annotation and must be skipped without hiding the layer
  // after it.
  const oci::Descriptor attestations = PutManifest(
      {.media_type = std::string(oci::kMediaTypeImageManifest),
       .config = oci::EmptyJSONDescriptor(),
       .layers = {dsse_layer, Blob("application/octet-stream", "no annotation"), statement_layer}});
  // Its entry refers to an image that is not in this index, so it must yield no row even though
  // the statement itself is well formed.
  const oci::Descriptor stray = PutManifest(
      {.media_type = std::string(oci::kMediaTypeImageManifest),
       .config = oci::EmptyJSONDescriptor(),
       .layers = {Blob(kArtifactTypeStatement, Statement("spdx.json", "spdx", elsewhere.digest),
                       {{std::string(kAnnotationPredicateType), Predicate("spdx")}})}});
  // Works on a copy of the descriptor and replaces its annotations. Platform unknown/unknown is
  // BuildKit's marker for entries that are not runnable images; the digest annotation says which
  // entry the attestations are about.
  auto attestation_entry = [](oci::Descriptor d, const std::string& about) {
    d.platform = oci::Platform{.architecture = "unknown", .os = "unknown"};
    d.annotations = {{std::string(kAnnotationReferenceType), "attestation-manifest"},
                     {std::string(kAnnotationReferenceDigest), about}};
    return d;
  };
  oci::Descriptor image_entry = image;
  image_entry.platform = oci::Platform{.architecture = "amd64", .os = "linux"};
  const oci::Index index{.media_type = std::string(oci::kMediaTypeImageIndex),
                         .manifests = {image_entry, attestation_entry(attestations, image.digest),
                                       attestation_entry(stray, elsewhere.digest)}};
  fake_->PutManifest(kRepo, "1.0", oci::kMediaTypeImageIndex, *oci::Encode(index));

  Image opened = OpenOrFail(Ref("team/app:1.0"));
  const std::vector<Attestation> rows = ListOrFail(opened);
  // Four layers are reachable through the index: two usable, one without annotation and one in the
  // stray manifest. Two rows remain.
  ASSERT_EQ(rows.size(), 2u);
  // Digest, Size and desc describe the layer, since one manifest holds several attestations.
  // Platform is that of the image entry, not the attestation entry's unknown/unknown. Created
  // stays empty because nothing records it.
  const Attestation want_dsse{.Digest = dsse_layer.digest,
                              .Subject = image.digest,
                              .Platform = "linux/amd64",
                              .Source = "buildkit",
                              .Format = "dsse",
                              .PredicateType = Predicate("slsaprovenance"),
                              .Size = dsse_layer.size,
                              .Signed = true,
                              .desc = dsse_layer};
  EXPECT_EQ(rows[0], want_dsse);
  EXPECT_EQ(rows[1].Digest, statement_layer.digest);
  EXPECT_EQ(rows[1].Format, "statement");
  EXPECT_FALSE(rows[1].Signed);
  // Fixes the exact text, including member order. The empty creation time is left out rather than
  // written as an empty string.
  EXPECT_EQ(*base::json::Encode(ToJSON(rows[0]), {.indent = false}),
            R"({"digest":")" + dsse_layer.digest + R"(","subject":")" + image.digest +
                R"(","platform":"linux/amd64","source":"buildkit","format":"dsse",)"
                R"("predicate_type":"https://slsa.dev/provenance/v0.2","size":)" +
                std::to_string(dsse_layer.size) + R"(,"signed":true})");

  // A bare envelope announces no key, so with no accepted keys there is nothing to check the
  // signature against. That is "untrusted" without a key ID, unlike a bundle, whose announced key
  // can still be tried.
  const Result no_keys = opened.Verify(kBg, rows[0], {});
  EXPECT_EQ(StatusOf(no_keys),
            "untrusted: signed, but no key to check it against is accepted for this image");
  EXPECT_EQ(no_keys.KeyID, "");
  // Same key ID as the builder but a different key. With no announced key to fall back on, a
  // failed check means "invalid" here, where the bundle in the first test came out as "untrusted".
  EXPECT_EQ(StatusOf(opened.Verify(kBg, rows[0], {NewPair(9).Public})),
            "invalid: the signature does not verify with any accepted key");
  const Result trusted = opened.Verify(kBg, rows[0], {builder.Public});
  EXPECT_EQ(StatusOf(trusted), "trusted");
  ASSERT_TRUE(trusted.Summary);
  EXPECT_EQ(trusted.Summary->Text,
            "built by https://example.com/builders/legacy from git+https://example.com/acme/tool");
  EXPECT_EQ(StatusOf(opened.Verify(kBg, rows[1], {})), "unsigned");
  // There is no "created" and no "error" because both are empty; the key members appear since a
  // signer was identified.
  EXPECT_THAT(JSONKeys(trusted),
              ElementsAre("digest", "subject", "platform", "source", "format", "predicate_type",
                          "size", "signed", "status", "summary", "key_id", "fingerprint"));
  EXPECT_EQ(ToJSON(trusted)["summary"]["format"], "SLSA v0.2");

  // Clearing the log first means that it holds only what Remove sends. The refusal must come
  // before any request, because this attestation is a layer inside a manifest and has no manifest
  // of its own to delete.
  fake_->ClearRequests();
  EXPECT_TRUE(base::Is(opened.Remove(kBg, rows[0]), ErrNotRemovable));
  EXPECT_THAT(fake_->Requests(), IsEmpty());

  // With a platform only that manifest's referrers are listed.
  Image amd = OpenOrFail(Ref("team/app:1.0"), P("linux", "amd64"));
  EXPECT_EQ(amd.Subject.digest, image.digest);
  // The BuildKit entries belong to the index, so opening the entry directly finds none of them,
  // and the image has no referrers.
  EXPECT_THAT(ListOrFail(amd), IsEmpty());
}

// Attaches one referrer of each kind, well formed or not, and checks in turn what List shows, what
// it avoids fetching, and how Fetch and Verify treat the odd ones.
TEST_F(FakeRegistryTest, ReferrersOfEveryKindThroughTheReferrersAPI) {
  const std::string ref = PushPackage("team/app", "1.0");
  Image image = OpenOrFail(ref);
  const oci::Descriptor& subject = image.Subject;
  const trust::KeyPair publisher = NewPair(5);

  // The layer is a plain CycloneDX document with no statement around it and no predicate
  // annotation; its type has to come from the artifact type.
  const oci::Descriptor sbom =
      PutReferrer(subject, std::string(kArtifactTypeCycloneDX),
                  {Blob(kArtifactTypeCycloneDX, Fixture("cyclonedx.json"))});
  const std::string statement = Statement("spdx.json", "spdx", subject.digest);
  const oci::Descriptor unannounced = PutReferrer(subject, std::string(kArtifactTypeStatement),
                                                  {Blob(kArtifactTypeStatement, statement)});
  const oci::Descriptor two_layers =
      PutReferrer(subject, std::string(kArtifactTypeStatement),
                  {Blob(kArtifactTypeStatement, statement), Blob("text/plain", "x")});
  const oci::Descriptor signature = PutReferrer(subject, std::string(trust::kArtifactTypeSignature),
                                                {Blob(trust::kArtifactTypeSignature, "{}")});
  const oci::Descriptor unknown =
      PutReferrer(subject, "application/vnd.example+json", {Blob("text/plain", "y")});
  const oci::Descriptor mislabelled = PutReferrer(
      subject, std::string(kArtifactTypeBundle),
      {Blob(kArtifactTypeBundle,
            *EncodeBundle(internal::newBundle(
                *internal::signEnvelope(publisher,
                                        Statement("cyclonedx.json", "cyclonedx", subject.digest)),
                publisher.Public)))},
      {{std::string(kAnnotationBundlePredicateType), Predicate("spdx")}});
  // The payload is not JSON. It is still listed, since a listing does not decode payloads; the
  // error shows only in Verify.
  const oci::Descriptor bad_dsse =
      PutReferrer(subject, std::string(kArtifactTypeDSSE), {Blob(kArtifactTypeDSSE, "{not json")});
  // A whole statement given without a type keeps its own.
  const Attestation added = AddOrFail(image, {.Content = statement});
  EXPECT_EQ(added.PredicateType, Predicate("spdx"));

  fake_->ClearRequests();
  const std::vector<Attestation> rows = ListOrFail(image);
  std::vector<std::string> digests;
  for (const Attestation& row : rows) digests.push_back(row.Digest);
  // Five of the eight referrers, in the order they were attached. Missing are the two-layer one,
  // the signature and the unknown artifact type.
  EXPECT_THAT(digests, ElementsAre(sbom.digest, unannounced.digest, mislabelled.digest,
                                   bad_dsse.digest, added.Digest));
  EXPECT_GE(fake_->Count("GET", "/referrers/"), 1);
  EXPECT_EQ(fake_->Count("", "/manifests/sha256-"), 0) << "no fallback tag";
  // Signatures and unknown types are dropped by the artifact type in the listing alone. No such
  // claim is made for two_layers, whose layer count is visible only in its manifest.
  EXPECT_EQ(fake_->Count("", signature.digest), 0) << "signature referrers are not fetched";
  EXPECT_EQ(fake_->Count("", unknown.digest), 0);

  // A raw SBOM: a statement built about this package, unsigned.
  EXPECT_EQ(rows[0].Format, "sbom");
  EXPECT_EQ(rows[0].PredicateType, Predicate("cyclonedx"));
  EXPECT_EQ(rows[0].Created, "");
  base::Result<Content> content = image.Fetch(kBg, rows[0]);
  ASSERT_TRUE(content) << content.error().message();
  // Fetch builds the missing statement around the raw SBOM, so the subject is this image by name
  // and digest.
  EXPECT_EQ(content->Parsed.Subject[0].Name, image.Name);
  EXPECT_TRUE(content->Parsed.Names(subject.digest));
  const Result raw = image.Verify(kBg, rows[0], {publisher.Public});
  EXPECT_EQ(StatusOf(raw), "unsigned");
  EXPECT_EQ(raw.Summary->Packages, 8);

  const Result unannounced_result = image.Verify(kBg, rows[1], {});
  // The listing leaves the type empty when nothing announces it; Verify then fills it in from the
  // statement it has read.
  EXPECT_EQ(rows[1].PredicateType, "");
  EXPECT_EQ(unannounced_result.PredicateType, Predicate("spdx"));
  EXPECT_EQ(StatusOf(unannounced_result), "unsigned");

  // The publisher's key is accepted and the signature is good, yet the row is invalid: otherwise
  // an attestation could be listed under a type its signer never stated.
  EXPECT_EQ(StatusOf(image.Verify(kBg, rows[2], {publisher.Public})),
            "invalid: the statement's predicate type https://cyclonedx.org/bom differs from the "
            "announced https://spdx.dev/Document");
  // Only the prefix is compared, because the rest is the JSON parser's own wording.
  EXPECT_THAT(StatusOf(image.Verify(kBg, rows[3], {})),
              ::testing::StartsWith("invalid: decode DSSE envelope: json: "));

  // The JSON of a result.
  EXPECT_THAT(JSONKeys(image.Verify(kBg, rows[2], {})),
              ElementsAre("digest", "subject", "source", "format", "predicate_type", "size",
                          "signed", "status", "error"));

  // Left out of the listing, and refused when fetched.
  base::Result<Content> shape = image.Fetch(kBg, {.Digest = two_layers.digest,
                                                  .Source = "referrer",
                                                  .Format = "statement",
                                                  .desc = two_layers});
  // The row was written by hand because List does not return this referrer; Fetch has to check the
  // shape itself and not rely on the listing.
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error().message(),
            "attestation " + two_layers.digest + ": unexpected manifest shape (2 layers)");

  ASSERT_FALSE(image.Remove(kBg, rows[0]));
  EXPECT_EQ(ListOrFail(image).size(), rows.size() - 1);
  EXPECT_TRUE(Find(rows, added.Digest));
  EXPECT_EQ(Find(rows, added.Digest)->Digest, added.Digest);
  // 20 characters are "sha256:" and 13 hex digits. Find takes full digests only, so even an
  // unambiguous prefix finds nothing.
  EXPECT_FALSE(Find(rows, added.Digest.substr(0, 20)));
}

// Without the referrers API the client reads an index stored under a tag, which anyone able to
// push can write. The test fills that index with an entry about another package and one that is
// too large.
TEST_F(FakeRegistryTest, AHostileFallbackIndexAndOversizePayloads) {
  // Replaces the registry started by SetUp, and so has to come before the first push.
  StartFake(false);
  const std::string ref = PushPackage("team/app", "1.0");
  const std::string other_ref = PushPackage("team/app", "2.0");
  Image image = OpenOrFail(ref);
  const oci::Descriptor other = OpenOrFail(other_ref).Subject;

  // Listed under this package, but about the other one.
  const oci::Descriptor foreign =
      PutReferrer(other, std::string(kArtifactTypeStatement),
                  {Blob(kArtifactTypeStatement, Statement("spdx.json", "spdx", other.digest))});
  // No blob is stored for this descriptor; only the size it declares matters, one byte above the
  // cap.
  oci::Descriptor huge = oci::DescriptorFor(kArtifactTypeStatement, "never stored");
  huge.size = kMaxPayloadBytes + 1;
  const oci::Descriptor oversize =
      PutReferrer(image.Subject, std::string(kArtifactTypeStatement), {huge});
  const oci::Index fallback{.media_type = std::string(oci::kMediaTypeImageIndex),
                            .manifests = {foreign, oversize}};
  // Written after all pushes, so that this handmade index is the one found under the tag derived
  // from the subject's digest.
  fake_->PutManifest(kRepo, oci::ReferrersTag(image.Subject.digest), oci::kMediaTypeImageIndex,
                     *oci::Encode(fallback));

  const std::vector<Attestation> rows = ListOrFail(image);
  // Only the oversize row is left: the foreign manifest names the other package as its subject,
  // and being listed here does not change that.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Digest, oversize.digest);
  // The declared size is shown as it is; a listing reports an oversize payload and leaves the
  // refusal to Fetch.
  EXPECT_EQ(rows[0].Size, kMaxPayloadBytes + 1);
  fake_->ClearRequests();
  base::Result<Content> content = image.Fetch(kBg, rows[0]);
  ASSERT_FALSE(content);
  EXPECT_TRUE(base::Is(content.error(), oci::ErrSizeExceedsLimit)) << content.error().message();
  // The refusal rests on the declared size, so not one blob request is made and nothing large is
  // downloaded.
  EXPECT_EQ(fake_->Count("", "/blobs/"), 0);
  EXPECT_THAT(StatusOf(image.Verify(kBg, rows[0], {})), HasSubstr("size exceeds limit"));
}

// What the reader would refuse is never published: under a cap of exactly
// a payload's size it reads back; one byte less refuses it, plain or signed,
// before any request.
TEST_F(FakeRegistryTest, APayloadTooLargeToReadBackIsNotPublished) {
  Image image = OpenOrFail(PushPackage("team/app", "1.0"));
  const AddOptions plain{.Content = Fixture("spdx.json"), .PredicateType = Predicate("spdx")};
  // Added under the normal cap, because the exact size of the stored payload is known only after
  // publishing it once.
  const Attestation fits = AddOrFail(image, plain);
  // The cap is inclusive: a payload of exactly this many bytes must still be read back.
  internal::setMaxPayloadBytes(fits.Size);
  base::Result<Content> content = image.Fetch(kBg, fits);
  EXPECT_TRUE(content) << content.error().message();

  internal::setMaxPayloadBytes(fits.Size - 1);
  AddOptions signed_ = plain;
  signed_.Key = NewPair(7);
  fake_->ClearRequests();
  // The signed form wraps the same statement and so has a different size; hence only the start of
  // the message and the cap at its end are compared.
  for (const AddOptions& options : {plain, signed_}) {
    base::Result<Attestation> refused = image.Add(kBg, options);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(base::Is(refused.error(), oci::ErrSizeExceedsLimit));
    EXPECT_THAT(refused.error().message(),
                ::testing::StartsWith("attestation payload: size exceeds limit: "));
    EXPECT_THAT(refused.error().message(),
                ::testing::EndsWith(" bytes, more than " + std::to_string(fits.Size - 1)));
  }
  // No request for either attempt means that no blob or manifest is left behind in the repository
  // by a refused attestation.
  EXPECT_THAT(fake_->Requests(), IsEmpty());
}

// The registry client's bounds (pages, descriptors, next links on the
// registry's own origin) hold for attestation listings too.
TEST_F(FakeRegistryTest, ListingIsBoundedAsTheTrustGatesListingIs) {
  Image image = OpenOrFail(PushPackage("team/app", "1.0"));
  PutReferrer(image.Subject, std::string(kArtifactTypeStatement),
              {Blob(kArtifactTypeStatement, Statement("spdx.json", "spdx", image.Subject.digest))});
  // The registry keeps announcing another page for up to 10000 requests, far more than the 64 the
  // client allows, so it must be the client's bound that ends the loop.
  fake_->Inject({.fault = FakeRegistry::Fault::kNextPage, .path = "/referrers/", .count = 10000});
  fake_->ClearRequests();
  base::Result<std::vector<Attestation>> rows = image.List(kBg);
  // Reaching the bound fails the whole listing. Returning the pages read so far would make an
  // incomplete list look complete.
  ASSERT_FALSE(rows);
  EXPECT_THAT(rows.error().message(), ::testing::StartsWith("list referrers: "));
  EXPECT_THAT(rows.error().message(), HasSubstr("more than 64 pages"));
  // Exactly 64 pages are fetched; the request for page 65 is not sent.
  EXPECT_EQ(fake_->Count("GET", "/referrers/"), 64);
}

}  // namespace
}  // namespace qob::attest
