// The attestation report and the statement of one attestation, against a
// real registry (docker-registry on loopback) and, for credentials, the
// scripted registry with Basic authentication.

#include "internal/pkgops/attestation_report.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/json.hpp"
#include "core/base/time.hpp"
#include "core/trust/testing.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/pkgops/test_env.hpp"
#include "tests/support/fake_registry.hpp"

namespace qob::pkgops {
namespace {

using testing::Anonymous;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::kBg;
using tests::support::FakeRegistry;

// The predicate type of every attestation made here; it returns as predicateType in the statement
// test.
constexpr std::string_view kType = "https://example.com/review/v1";

trust::KeyPair NewPair(uint64_t id) {
  // The public half is derived from the private key, so the two halves of a pair match.
  const trust::PrivateKey key = core::trust::testing::KeyWithID(id);
  return {key.Public(), key};
}

// Only the day varies, so a higher number is a later creation time.
base::Time Day(int day) { return base::Time::Date(2026, 5, day, 12, 0, 0, 0); }

// Attestations attached at chosen creation times.
class AttestationReportTest : public testing::StoreTest {
 protected:
  void TearDown() override {
    // Attach leaves a fixed clock set for the whole process; without this reset a later test would
    // inherit the last day used.
    attest::SetClock({});
    StoreTest::TearDown();
  }

  // With p the image is the one built for that platform; without it an index is opened as the
  // index itself.
  attest::Image OpenOrFail(const std::string& ref,
                           const std::optional<platform::Platform>& p = std::nullopt) {
    base::Result<attest::Image> image = attest::Open(kBg, ref, p, Anonymous());
    EXPECT_TRUE(image) << image.error().message();
    return std::move(*image);
  }

  // An attestation of image created on day, signed with key when given.
  std::string Attach(attest::Image& image, int day, std::optional<trust::KeyPair> key = {},
                     const std::string& predicate = R"({"verdict":"pass"})") {
    // Set before Add, which takes the creation time from this clock. It stays in force until the
    // next Attach or TearDown.
    attest::SetClock(base::FixedClock(Day(day)));
    base::Result<attest::Attestation> row = image.Add(
        kBg, {.Content = predicate, .PredicateType = std::string(kType), .Key = std::move(key)});
    EXPECT_TRUE(row) << row.error().message();
    // The failure is already recorded above; the empty digest only lets the helper return.
    return row ? row->Digest : "";
  }

  // An unsigned attestation of image whose referrer announces no creation
  // time.
  std::string AttachUndated(attest::Image& image) {
    base::Result<attest::BuiltStatement> built = attest::BuildStatement(
        R"({"verdict":"undated"})", image.Name, image.Subject.digest, std::string(kType));
    EXPECT_TRUE(built);
    base::Result<ociclient::RepositoryRef> repo = ociclient::NewRepository(image.Name, Anonymous());
    EXPECT_TRUE(repo);
    // Pushed directly instead of through Image::Add, with the predicate type as the only
    // annotation given. That leaves out the creation time and puts the row last in a report.
    base::Result<oci::Descriptor> pushed = ociclient::AttachReferrer(
        kBg, repo->Repository, image.Subject,
        {.ArtifactType = std::string(attest::kArtifactTypeStatement),
         .MediaType = std::string(attest::kArtifactTypeStatement),
         .Payload = built->Bytes,
         .Annotations = {{std::string(attest::kAnnotationPredicateType), std::string(kType)}}});
    EXPECT_TRUE(pushed) << pushed.error().message();
    return pushed ? pushed->digest : "";
  }

  AttestationReport ReportOrFail(const std::string& ref,
                                 const std::vector<trust::PublicKey>& keys = {},
                                 const std::optional<platform::Platform>& p = std::nullopt) {
    base::Result<AttestationReport> report = ops_.Attestations(kBg, ref, p, keys);
    EXPECT_TRUE(report) << report.error().message();
    // After an error the empty report makes list comparisons fail plainly instead of reading a
    // value that isn't there.
    return report.value_or(AttestationReport{});
  }

  // "digest status" of each result, in order.
  static std::vector<std::string> Rows(const AttestationReport& report) {
    // Joining digest and status lets one comparison check both the order and the outcome of each
    // row.
    std::vector<std::string> rows;
    for (const attest::Result& r : report.Attestations) rows.push_back(r.Digest + " " + r.Status);
    return rows;
  }

  // The tests add only this key to the known keys; stranger_ is accepted only where a test passes
  // it explicitly.
  const trust::KeyPair publisher_ = NewPair(0xA11CE);
  const trust::KeyPair stranger_ = NewPair(0xB0B);
};

TEST_F(AttestationReportTest, NewestFirstVerifiedAgainstTheAcceptedKeys) {
  const std::string ref = Publish("tool", "1.0");
  attest::Image image = OpenOrFail(ref);
  // Attached as undated, day 2, day 3, day 2, day 1. The report must give day 3, both day 2 rows
  // in the order attached, day 1, then the undated one, so neither the attaching order nor its
  // reverse would pass.
  const std::string undated = AttachUndated(image);
  const std::string first = Attach(image, 2);
  const std::string newest = Attach(image, 3, publisher_);
  // The other predicate keeps this statement apart from first, which has the same day and is also
  // unsigned.
  const std::string same_day = Attach(image, 2, {}, R"({"verdict":"again"})");
  const std::string oldest = Attach(image, 1, stranger_);
  const std::string known_keys = trust::DefaultKnownKeysPath(home_);

  // Nothing accepted for the repository yet: every attestation is listed.
  AttestationReport report = ReportOrFail(ref);
  EXPECT_EQ(report.Reference, ref);
  EXPECT_EQ(report.Subject, Repo("tool") + "@" + Digest(ref));
  EXPECT_EQ(report.AcceptedKeys, 0);
  // Without accepted keys a signed attestation is untrusted rather than left out, while one
  // without a signature stays unsigned.
  EXPECT_THAT(Rows(report),
              ElementsAre(newest + " untrusted", first + " unsigned", same_day + " unsigned",
                          oldest + " untrusted", undated + " unsigned"));

  // The publisher's key accepted.
  ASSERT_FALSE(trust::AddKnownKey(known_keys, image.RepositoryKey(), trust::ID(publisher_.Public),
                                  trust::KeyText(publisher_.Public), ""));
  // The known keys are loaded anew for each report, so the added key counts without rebuilding
  // ops_. Only the row signed with it changes its status.
  report = ReportOrFail(ref);
  EXPECT_EQ(report.AcceptedKeys, 1);
  EXPECT_THAT(Rows(report),
              ElementsAre(newest + " trusted", first + " unsigned", same_day + " unsigned",
                          oldest + " untrusted", undated + " unsigned"));
  EXPECT_EQ(report.Counts(), std::make_pair(5, 1));

  const base::json::Value json = ToJSON(report);
  std::vector<std::string> keys;
  // Collected in iteration order, so the comparison also fixes the order in which the members are
  // written.
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("reference", "subject", "accepted_keys", "attestations"));
  EXPECT_EQ(json["accepted_keys"], 1);
  ASSERT_EQ(json["attestations"].size(), 5u);
  EXPECT_EQ(json["attestations"][0], attest::ToJSON(report.Attestations[0]));

  // Keys given by the caller replace the accepted ones; the known-keys
  // file, unreadable now, is not read.
  ASSERT_FALSE(base::fs::WriteFile(known_keys, "{not json"));
  report = ReportOrFail(ref, {stranger_.Public});
  EXPECT_EQ(report.AcceptedKeys, 1);
  EXPECT_EQ(report.Counts(), std::make_pair(5, 1));
  // Row 0 is the day 3 attestation signed by publisher_, row 3 the day 1 attestation signed by
  // stranger_. The trusted status has moved from one to the other, though the counts are still (5,
  // 1).
  EXPECT_EQ(report.Attestations[0].Status, "untrusted");
  EXPECT_EQ(report.Attestations[3].Status, "trusted");
  // An empty key list falls back to the damaged file, and its error must reach the caller instead
  // of a report with no keys.
  base::Result<AttestationReport> unreadable = ops_.Attestations(kBg, ref, std::nullopt, {});
  ASSERT_FALSE(unreadable);
  base::Result<std::vector<trust::PublicKey>> accepted = ops_.AcceptedKeys(image.RepositoryKey());
  ASSERT_FALSE(accepted);
  // Equal messages show that the report hands on the error of AcceptedKeys without rewording it.
  EXPECT_EQ(accepted.error().message(), unreadable.error().message());
}

TEST_F(AttestationReportTest, OnePlatformOfARelease) {
  const std::string ref = PublishIndex(
      "tool", "2.0", "2.0", {{.OS = "linux", .Arch = "amd64"}, {.OS = "darwin", .Arch = "arm64"}});
  // Two subjects under one reference: the index itself, and the image it holds for darwin/arm64.
  attest::Image index = OpenOrFail(ref);
  attest::Image arm = OpenOrFail(ref, platform::Platform{.OS = "darwin", .Arch = "arm64"});
  const std::string on_index = Attach(index, 1);
  const std::string on_arm = Attach(arm, 2);

  // Without a platform the report covers the index and its platform images, day 2 before day 1.
  // With one, only that image's own attestation remains.
  EXPECT_THAT(Rows(ReportOrFail(ref)), ElementsAre(on_arm + " unsigned", on_index + " unsigned"));
  const AttestationReport report =
      ReportOrFail(ref, {}, platform::Platform{.OS = "darwin", .Arch = "arm64"});
  EXPECT_EQ(report.Subject, Repo("tool") + "@" + arm.Subject.digest);
  EXPECT_THAT(Rows(report), ElementsAre(on_arm + " unsigned"));
}

TEST_F(AttestationReportTest, TheStatementWithItsMembersSorted) {
  const std::string ref = Publish("tool", "1.0");
  attest::Image image = OpenOrFail(ref);
  // A second attestation on the image, so that the digest has to choose between two.
  Attach(image, 1);
  // zeta stands before alpha to show the sorting, and the text holds characters that the encoder
  // escapes. The big number exceeds 2^53 and comes back as 123456789012345680, while 7 is still
  // written without a fraction.
  const std::string digest =
      Attach(image, 2, {}, R"({"zeta":7,"alpha":{"text":"a&b<c>","big":123456789012345678}})");

  base::Result<std::string> statement = ops_.AttestationStatement(kBg, ref, digest);
  ASSERT_TRUE(statement) << statement.error().message();
  // The subject's digest appears without its algorithm: substr(7) drops the seven characters of
  // "sha256:".
  EXPECT_EQ(*statement, R"({
  "_type": "https://in-toto.io/Statement/v1",
  "predicate": {
    "alpha": {
      "big": 123456789012345680,
      "text": "a\u0026b\u003cc\u003e"
    },
    "zeta": 7
  },
  "predicateType": "https://example.com/review/v1",
  "subject": [
    {
      "digest": {
        "sha256": ")" + image.Subject.digest.substr(7) +
                            R"("
      },
      "name": ")" + image.Name +
                            R"("
    }
  ]
})");

  // Only an exact digest names an attestation.
  for (const std::string& missing : {digest.substr(0, 20), Digest(ref)}) {
    // The first value is a true digest cut to 20 characters, the second the digest of the package
    // itself, which exists in the repository but is no attestation.
    base::Result<std::string> none = ops_.AttestationStatement(kBg, ref, missing);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no attestation " + missing + " on " + ref);
    EXPECT_EQ(cliutil::ExitCode(none.error()), cliutil::ExitNotFound);
  }
}

TEST_F(AttestationReportTest, AMissingPackageIsNotFound) {
  const std::string ref = Repo("absent") + ":1.0";
  base::Result<AttestationReport> report = ops_.Attestations(kBg, ref, std::nullopt, {});
  ASSERT_FALSE(report);
  EXPECT_EQ(cliutil::ExitCode(report.error()), cliutil::ExitNotFound);
  base::Result<std::string> statement = ops_.AttestationStatement(kBg, ref, "sha256:00");
  ASSERT_FALSE(statement);
  EXPECT_EQ(cliutil::ExitCode(statement.error()), cliutil::ExitNotFound);
}

// The report asks with the credential of an OCIRegistry, and with the
// client's own (here: none stored) for any other Registry.
class AttestationCredentialTest : public testing::HomeTest {};

TEST_F(AttestationCredentialTest, TheRegistrysCredentialOrTheClientsOwn) {
  std::unique_ptr<FakeRegistry> fake =
      FakeRegistry::Start({.auth = FakeRegistry::Auth::kBasic, .username = "u", .password = "p"});
  ASSERT_TRUE(fake);
  // Answers every host with the one login that the fake registry accepts.
  const ociclient::CredentialFunc login = [](const base::Context&, const std::string&) {
    return base::Result<oci::Credential>(oci::Credential{.username = "u", .password = "p"});
  };
  const std::string ref = fake->host() + "/team/app:1.0";
  tests::support::MakeBundle(dir_.Path("bundle"), "app", "1.0", {{"share/app.txt", "app"}});
  // The push gets the login directly, so ops_ still has no credential for the calls that follow.
  base::Result<manifest::Manifest> pushed = ociclient::Push(kBg, ref, dir_.Path("bundle"), login);
  ASSERT_TRUE(pushed) << pushed.error().message();

  base::Result<AttestationReport> anonymous = ops_.Attestations(kBg, ref, std::nullopt, {});
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(cliutil::ExitCode(anonymous.error()), cliutil::ExitAuth) << anonymous.error().message();
  // The exit code for authentication, not the one for a missing attestation, shows that the call
  // ended before it looked for the digest.
  base::Result<std::string> statement = ops_.AttestationStatement(kBg, ref, "sha256:00");
  ASSERT_FALSE(statement);
  EXPECT_EQ(cliutil::ExitCode(statement.error()), cliutil::ExitAuth);

  // The registry is the only thing replaced, so the success below shows that its credential
  // reached the client.
  ops_.Registry = std::make_shared<OCIRegistry>(login);
  base::Result<AttestationReport> report = ops_.Attestations(kBg, ref, std::nullopt, {});
  ASSERT_TRUE(report) << report.error().message();
  // A package without attestations is a successful, empty report, not an error.
  EXPECT_THAT(report->Attestations, IsEmpty());
  EXPECT_EQ(report->Counts(), std::make_pair(0, 0));
  EXPECT_THAT(report->Subject, ::testing::StartsWith(fake->host() + "/team/app@sha256:"));
  // The compact form fixes the member order, and shows the empty list written as [] rather than
  // null.
  EXPECT_EQ(*base::json::Encode(ToJSON(*report), {.indent = false}),
            R"({"reference":")" + ref + R"(","subject":")" + report->Subject +
                R"(","accepted_keys":0,"attestations":[]})");
}

}  // namespace
}  // namespace qob::pkgops
