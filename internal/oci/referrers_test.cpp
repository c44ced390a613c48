// Referrers: the OCI 1.1 API where the registry has it, and the fallback tag
// "sha256-<hex>" where it does not (the fake without the API, and the real
// registry, which has none).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <string>

#include "internal/oci/errors.hpp"
#include "internal/oci/repository.hpp"
#include "internal/oci/test_fixtures.hpp"
#include "tests/support/fake_registry.hpp"
#include "tests/support/registry.hpp"

namespace qob::oci {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using tests::support::FakeRegistry;
using namespace ocitest;

using ocitest::kBg;
constexpr std::string_view kSignature = "application/vnd.zorvik.signature.v1+json";
constexpr std::string_view kSbom = "application/spdx+json";

std::vector<Descriptor> List(Repository& repo, const Descriptor& subject,
                             std::string_view artifact_type) {
  std::vector<Descriptor> all;
  base::Error err = repo.Referrers(kBg, subject, artifact_type, [&](const auto& page) {
    all.insert(all.end(), page.begin(), page.end());
    return base::Error();
  });
  EXPECT_FALSE(err) << err.message();
  return all;
}

std::vector<std::string> Digests(const std::vector<Descriptor>& list) {
  std::vector<std::string> out;
  for (const Descriptor& d : list) out.push_back(d.digest);
  return out;
}

// Pushes the empty config, a payload and a referrer manifest of subject.
Content Attach(Repository& repo, const Descriptor& subject, std::string_view artifact_type,
               std::string payload) {
  const Content empty{"{}", EmptyJSONDescriptor()};
  EXPECT_TRUE(repo.PushBlobIfMissing(
      kBg, empty.desc, [] { return base::Result<base::http::Body>(std::string("{}")); }));
  const Content layer = MakeContent(std::move(payload), artifact_type);
  EXPECT_FALSE(repo.PushBlob(kBg, layer.desc, layer.bytes));
  const Content m =
      MakeManifest(artifact_type, layer.desc, &subject, {{"dev.zorvik.note", "attached"}});
  base::Error err = repo.PushManifest(kBg, m.desc, m.bytes);
  EXPECT_FALSE(err) << err.message();
  return m;
}

// A subject manifest pushed under a tag.
Content PushSubject(Repository& repo) {
  const Content empty{"{}", EmptyJSONDescriptor()};
  EXPECT_TRUE(repo.PushBlobIfMissing(
      kBg, empty.desc, [] { return base::Result<base::http::Body>(std::string("{}")); }));
  const Content layer = MakeContent("package payload");
  EXPECT_FALSE(repo.PushBlob(kBg, layer.desc, layer.bytes));
  const Content m = MakeManifest("application/vnd.zorvik.package.v1", layer.desc);
  EXPECT_FALSE(repo.PushManifest(kBg, m.desc, m.bytes, "1.0"));
  return m;
}

TEST(Referrers, TheApiWhenTheRegistryAcknowledgesTheSubject) {
  auto fake = FakeRegistry::Start({.referrers_api = true});
  ASSERT_TRUE(fake);
  Repository repo = RepoOn(*fake, "team/app", NewClient());
  const Content subject = PushSubject(repo);
  const Content sig = Attach(repo, subject.desc, kSignature, "signature");
  EXPECT_EQ(repo.referrers_capability(), ReferrersCapability::kSupported);
  const Content sbom = Attach(repo, subject.desc, kSbom, "sbom");
  // No fallback tag was made.
  EXPECT_THAT(fake->Tags("team/app"), ElementsAre("1.0"));

  fake->ClearRequests();
  const std::vector<Descriptor> all = List(repo, subject.desc, "");
  EXPECT_THAT(Digests(all), ElementsAre(sig.desc.digest, sbom.desc.digest));
  EXPECT_EQ(all[0].artifact_type, kSignature);
  EXPECT_EQ(all[0].annotations.at("dev.zorvik.note"), "attached");
  EXPECT_EQ(all[0].size, sig.desc.size);
  EXPECT_THAT(Digests(List(repo, subject.desc, kSignature)), ElementsAre(sig.desc.digest));
  ASSERT_EQ(fake->Requests().size(), 2u);
  EXPECT_EQ(fake->Requests()[0].target, "/v2/team/app/referrers/" + subject.desc.digest);
  EXPECT_EQ(fake->Requests()[1].target,
            "/v2/team/app/referrers/" + subject.desc.digest +
                "?artifactType=application%2Fvnd.zorvik.signature.v1%2Bjson");

  ASSERT_FALSE(repo.DeleteManifest(kBg, sig.desc));
  EXPECT_THAT(Digests(List(repo, subject.desc, "")), ElementsAre(sbom.desc.digest));
}

// The fallback behaves the same on the fake without the API and on the real
// registry.
void FallbackScenario(Repository& repo, std::function<std::vector<std::string>()> tags) {
  const Content subject = PushSubject(repo);
  const std::string tag = ReferrersTag(subject.desc.digest);
  EXPECT_EQ(tag, "sha256-" + subject.desc.digest.substr(7));
  EXPECT_THAT(List(repo, subject.desc, ""), IsEmpty());

  const Content sig = Attach(repo, subject.desc, kSignature, "signature");
  EXPECT_EQ(repo.referrers_capability(), ReferrersCapability::kUnsupported);
  EXPECT_THAT(tags(), ElementsAre("1.0", tag));
  const Content sbom = Attach(repo, subject.desc, kSbom, "sbom");
  // Pushing the same referrer again lists it once.
  const Content sig_again = Attach(repo, subject.desc, kSignature, "signature");
  EXPECT_EQ(sig_again.desc.digest, sig.desc.digest);

  // A fresh client of the repository finds the referrers through the tag.
  Repository fresh(repo.reference());
  fresh.set_plain_http(true);
  fresh.set_client(NewClient());
  const std::vector<Descriptor> all = List(fresh, subject.desc, "");
  EXPECT_THAT(Digests(all), ElementsAre(sig.desc.digest, sbom.desc.digest));
  EXPECT_EQ(all[1].artifact_type, kSbom);
  EXPECT_EQ(all[1].annotations.at("dev.zorvik.note"), "attached");
  EXPECT_THAT(Digests(List(fresh, subject.desc, kSbom)), ElementsAre(sbom.desc.digest));

  // The index under the tag lists the referrers; the superseded ones are gone.
  base::Result<Repository::Fetched> index = fresh.FetchReference(kBg, tag);
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_EQ(index->descriptor.media_type, kMediaTypeImageIndex);

  // Deleting a referrer takes it out of the index; the last one takes the tag.
  ASSERT_FALSE(fresh.DeleteManifest(kBg, sig.desc));
  EXPECT_THAT(Digests(List(fresh, subject.desc, "")), ElementsAre(sbom.desc.digest));
  base::Result<bool> old_index = fresh.Exists(kBg, index->descriptor);
  ASSERT_TRUE(old_index) << old_index.error().message();
  EXPECT_FALSE(*old_index);
  ASSERT_FALSE(fresh.DeleteManifest(kBg, sbom.desc));
  EXPECT_THAT(List(fresh, subject.desc, ""), IsEmpty());
  EXPECT_THAT(tags(), ElementsAre("1.0"));
}

TEST(Referrers, FallbackTagOnAFakeWithoutTheApi) {
  auto fake = FakeRegistry::Start({.referrers_api = false});
  ASSERT_TRUE(fake);
  Repository repo = RepoOn(*fake, "team/app", NewClient());
  FallbackScenario(repo, [&] { return fake->Tags("team/app"); });
}

TEST(Referrers, FallbackTagOnTheRealRegistry) {
  base::Result<tests::support::Registry> registry = tests::support::Registry::Start();
  ASSERT_TRUE(registry) << registry.error().message();
  Repository repo(Reference{.registry = registry->host(), .repository = "team/app"});
  repo.set_plain_http(true);
  repo.set_client(NewClient());
  auto tags = [&] {
    std::vector<std::string> all;
    base::Error err = repo.Tags(kBg, "", [&](const auto& page) {
      all.insert(all.end(), page.begin(), page.end());
      return base::Error();
    });
    EXPECT_FALSE(err) << err.message();
    std::sort(all.begin(), all.end());  // this registry does not sort
    return all;
  };
  FallbackScenario(repo, tags);
}

TEST(Referrers, ApiPathOnTheRealRegistryFallsBack) {
  // The real registry answers the referrers path with its plain-text 404;
  // the client takes that for "no API" and reads the fallback tag.
  base::Result<tests::support::Registry> registry = tests::support::Registry::Start();
  ASSERT_TRUE(registry) << registry.error().message();
  Repository repo(Reference{.registry = registry->host(), .repository = "team/app"});
  repo.set_plain_http(true);
  repo.set_client(NewClient());
  const Content subject = PushSubject(repo);
  ASSERT_EQ(repo.referrers_capability(), ReferrersCapability::kUnknown);
  EXPECT_THAT(List(repo, subject.desc, ""), IsEmpty());
  EXPECT_EQ(repo.referrers_capability(), ReferrersCapability::kUnsupported);
}

// The peak resident memory of this process so far, in KiB.
long PeakKiB() {
  struct rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A registry whose every page links another page, or whose page names
// another origin, or which lists more referrers than anyone signs with,
// cannot keep a listing going: it ends with the bound's error.
TEST(Referrers, ListingsAreBounded) {
  auto elsewhere = FakeRegistry::Start();
  ASSERT_TRUE(elsewhere);
  const struct {
    const char* name;
    FakeRegistry::FaultRule fault;
    int attached;  // referrers of the subject
    std::string want;
    int pages;  // listing requests the registry sees
  } cases[] = {
      {"10,000 linked pages",
       {.fault = FakeRegistry::Fault::kNextPage, .path = "/referrers/", .count = 10000},
       1,
       "more than 64 pages",
       64},
      {"a next page on another origin",
       {.fault = FakeRegistry::Fault::kNextPage,
        .path = "/referrers/",
        .redirect_to = elsewhere->URL("")},
       1,
       "refusing a next page on another origin: " + elsewhere->URL("/v2/team/app/referrers/"),
       1},
      {"too many referrers",
       {.fault = FakeRegistry::Fault::kStatus, .count = 0},
       1025,
       "more than 1024 descriptors",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = FakeRegistry::Start({.referrers_api = true});
    ASSERT_TRUE(fake);
    Repository repo = RepoOn(*fake, "team/app", NewClient());
    const Content subject = PushSubject(repo);
    for (int i = 0; i < c.attached; ++i) {
      const Content layer = MakeContent("signature " + std::to_string(i), kSignature);
      const Content m = MakeManifest(kSignature, layer.desc, &subject.desc);
      fake->PutManifest("team/app", "", m.desc.media_type, m.bytes);
    }
    fake->Inject(c.fault);
    fake->ClearRequests();
    const long peak_before = PeakKiB();
    const auto start = std::chrono::steady_clock::now();
    size_t delivered = 0;
    base::Error err = repo.Referrers(kBg, subject.desc, "", [&](const auto& page) {
      delivered += page.size();
      return base::Error();
    });
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), StartsWith("referrers of " + subject.desc.digest + ": " + c.want));
    EXPECT_EQ(fake->Count("GET", "/referrers/"), c.pages);
    EXPECT_LE(delivered, 1024u);
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_THAT(elsewhere->Requests(), IsEmpty());
    RecordProperty(std::string("peak_growth_kib_") + std::to_string(&c - cases),
                   PeakKiB() - peak_before);
  }
}

}  // namespace
}  // namespace qob::oci
