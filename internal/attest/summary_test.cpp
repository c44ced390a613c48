// Summaries of small fixture documents of every kind the summaries read.

#include "internal/attest/summary.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "internal/attest/test_util.hpp"
#include "internal/attest/types.hpp"

namespace qob::attest {
namespace {

using testutil::Fixture;

// Summarize reads only the predicate and its type; the subject is filler whose digest has the 64
// hex digits of a SHA-256. type_name must be a key of PredicateTypes, since at throws for any
// other.
Statement With(std::string predicate, const std::string& type_name) {
  return Statement{.Type = std::string(kStatementTypeV1),
                   .Subject = {{.Name = "x", .Digest = {{"sha256", std::string(64, '0')}}}},
                   .PredicateType = PredicateTypes().at(type_name),
                   .Predicate = std::move(predicate)};
}

struct Case {
  // Becomes part of the GoogleTest test name, so it must be unique and hold only letters, digits
  // and underscores.
  std::string name;
  std::string predicate;  // a fixture file name, or inline JSON when it starts with "{"
  std::string type;       // a short predicate type name
  std::string kind;
  std::string format;
  std::string text;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SummarizeTest : public ::testing::TestWithParam<Case> {};

TEST_P(SummarizeTest, KindFormatAndText) {
  const Case& c = GetParam();
  // The leading brace tells inline JSON from a file name, so an inline predicate in the table must
  // start with it, without a space before.
  const std::string doc = c.predicate.starts_with("{") ? c.predicate : Fixture(c.predicate);
  std::optional<Summary> s = Summarize(With(doc, c.type));
  // Must be an ASSERT: the lines below dereference s, which an EXPECT would let them do even when
  // it is empty.
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Kind, c.kind);
  EXPECT_EQ(s->Format, c.format);
  EXPECT_EQ(s->Text, c.text);
}

// Some rows differ in one input to show what decides the kind. cyclonedx.json is an SBOM under its
// own type and a scan under "vuln", and the "custom" row is recognised as VEX by its members
// alone. In the CycloneDX text, 3 + 2 + 1 packages are named and the two licences behind "+2 more"
// have one each, which makes 8.
INSTANTIATE_TEST_SUITE_P(
    Documents, SummarizeTest,
    ::testing::Values(
        Case{"SPDX", "spdx.json", "spdx", "sbom", "SPDX-2.3",
             "3 packages \u00b7 MIT 2, Apache-2.0 1"},
        Case{"SPDXWithoutPackages", R"({"spdxVersion":"SPDX-2.2"})", "spdx", "sbom", "SPDX-2.2",
             "0 packages"},
        Case{"CycloneDXSBOM", "cyclonedx.json", "cyclonedx", "sbom", "CycloneDX 1.5",
             "8 packages \u00b7 MIT 3, Apache-2.0 2, BSD-3-Clause 1, +2 more \u00b7 1 critical"},
        Case{"CycloneDXOnePackageNoVersion",
             R"({"bomFormat":"CycloneDX","components":[{"name":"a"}]})", "cyclonedx", "sbom",
             "CycloneDX", "1 package \u00b7 unknown 1"},
        Case{"CycloneDXVulnerabilitiesOnly",
             R"({"bomFormat":"CycloneDX","specVersion":"1.4","components":null,"vulnerabilities":[
               {"id":"CVE-1","ratings":[{"severity":"high"}]},
               {"id":"CVE-2","ratings":["x",{"severity":""},{"severity":"Moderate"}]}]})",
             "cyclonedx", "vulnerabilities", "CycloneDX 1.4", "1 high, 1 unknown"},
        Case{"CycloneDXUnderTheScanType", "cyclonedx.json", "vuln", "vulnerabilities",
             "CycloneDX 1.5", "1 critical"},
        Case{"Trivy", "trivy.json", "vuln", "vulnerabilities", "Trivy",
             "1 critical, 1 high, 1 medium"},
        Case{"TrivyWithoutFindings", R"({"SchemaVersion":2,"ArtifactName":"x"})", "vuln",
             "vulnerabilities", "Trivy", "no vulnerabilities"},
        Case{"GrypeInTheCosignScanPredicate", "grype-vuln.json", "vuln", "vulnerabilities", "Grype",
             "2 low, 1 negligible, 1 unknown"},
        Case{"OpenVEX", "openvex.json", "openvex", "vex", "OpenVEX",
             "6 statements \u00b7 not_affected 2, affected 1, fixed 1, under_investigation 1, "
             "+1 more"},
        Case{"VEXWithoutStatements", R"({"statements":[]})", "openvex", "vex", "OpenVEX",
             "0 statements"},
        Case{"VEXByItsMembers", R"({"@context":"x","statements":[{"status":"not_affected"}]})",
             "custom", "vex", "OpenVEX", "1 statement \u00b7 not_affected 1"},
        Case{"SLSAv1", "slsa1.json", "slsa", "provenance", "SLSA v1",
             "built by https://example.com/builders/release@v1 from "
             "git+https://example.com/acme/tool@refs/heads/main"},
        Case{"SLSAv02FromMaterials", "slsa02.json", "slsaprovenance", "provenance", "SLSA v0.2",
             "built by https://example.com/builders/legacy from git+https://example.com/acme/tool"},
        Case{"SLSAv02BuildTypeAlone", R"({"buildType":"https://example.com/make@v1"})",
             "slsaprovenance", "provenance", "SLSA v0.2", "https://example.com/make@v1"}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(Summarize, NothingToSummarize) {
  // The inputs drop out at different stages: the empty predicate before parsing, the list and the
  // string because they are no objects, and the rest only in ReadScan. There {"foo":1} and null
  // match no report shape, and the two scanner wrappers lack a result object.
  for (const char* predicate :
       {"", "[1,2]", "\"text\"", R"({"foo":1})", R"({"scanner":{"uri":"x"}})",
        R"({"scanner":{"result":[]}})", "null"}) {
    EXPECT_FALSE(Summarize(With(predicate, "custom"))) << predicate;
  }
}

TEST(Summarize, CountsAndTheirJSON) {
  std::optional<Summary> spdx = Summarize(With(R"({"spdxVersion":"SPDX-2.3"})", "spdx"));
  ASSERT_TRUE(spdx);
  // The zero package count is written while the empty licences are not. Members are compared in
  // the order ToJSON inserts them, and a failed encoding becomes "", which cannot match.
  EXPECT_EQ(base::json::Encode(ToJSON(*spdx), {.indent = false}).value_or(""),
            R"({"kind":"sbom","format":"SPDX-2.3","packages":0,"text":"0 packages"})");

  std::optional<Summary> cdx = Summarize(With(Fixture("cyclonedx.json"), "cyclonedx"));
  ASSERT_TRUE(cdx);
  // Compares the optional itself, so a missing count fails the test as well as a wrong one.
  EXPECT_EQ(cdx->Packages, 8);
  // Shows the full map behind the shortened text: 2 + 1 + 1 + 1 + 3 gives the 8 packages, and
  // GPL-2.0-only and ISC are the two that the text leaves out.
  EXPECT_EQ(
      cdx->Licenses,
      (std::map<std::string, int>{
          {"Apache-2.0", 2}, {"BSD-3-Clause", 1}, {"GPL-2.0-only", 1}, {"ISC", 1}, {"MIT", 3}}));
  EXPECT_EQ(cdx->Vulnerabilities, (std::map<std::string, int>{{"critical", 1}}));

  std::optional<Summary> slsa = Summarize(With(Fixture("slsa1.json"), "slsa"));
  ASSERT_TRUE(slsa);
  // No packages member is expected: provenance never sets the optional, unlike an SBOM with a
  // count of zero.
  EXPECT_EQ(base::json::Encode(ToJSON(*slsa), {.indent = false}).value_or(""),
            "{\"kind\":\"provenance\",\"format\":\"SLSA v1\","
            "\"builder\":\"https://example.com/builders/release@v1\","
            "\"build_type\":\"https://slsa-framework.github.io/github-actions-buildtypes/workflow/"
            "v1\",\"source\":\"git+https://example.com/acme/tool@refs/heads/main\","
            "\"text\":\"built by https://example.com/builders/release@v1 from "
            "git+https://example.com/acme/tool@refs/heads/main\"}");

  std::optional<Summary> vex = Summarize(With(Fixture("openvex.json"), "openvex"));
  ASSERT_TRUE(vex);
  // All five statuses are kept here, 6 statements together. The text shows four, and "unknown" is
  // the one cut because it sorts last among those with a count of 1.
  EXPECT_EQ(vex->VEX, (std::map<std::string, int>{{"affected", 1},
                                                  {"fixed", 1},
                                                  {"not_affected", 2},
                                                  {"under_investigation", 1},
                                                  {"unknown", 1}}));
}

TEST(Summarize, MembersOfTheWrongTypeCountAsAbsent) {
  std::optional<Summary> s = Summarize(
      With(R"({"spdxVersion":7,"packages":[1,{"licenseConcluded":3,"licenseDeclared":"NONE"}]})",
           "spdx"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Format, "");
  EXPECT_EQ(s->Text, "2 packages \u00b7 unknown 2");
}

TEST(Severities, ReportOrder) {
  // The order is checked exactly because it also serves as the ranking when one vulnerability is
  // reported with several severities.
  EXPECT_THAT(Severities(),
              ::testing::ElementsAre("critical", "high", "medium", "low", "negligible", "unknown"));
}

}  // namespace
}  // namespace qob::attest
