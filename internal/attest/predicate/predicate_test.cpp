/*
 * Exercises the table and both conversions through the public functions, against URIs spelled out
 * again here, so a changed URI in the table fails a test. The cases run from the table's shape
 * through name lookup, pass-through and refusal to the way back, and the last test joins both
 * directions over the whole table.
 */
#include "internal/attest/predicate/predicate.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qob::attest::predicate {
namespace {

constexpr const char* kSPDX = "https://spdx.dev/Document";
constexpr const char* kCycloneDX = "https://cyclonedx.org/bom";
constexpr const char* kSLSA1 = "https://slsa.dev/provenance/v1";
constexpr const char* kSLSA02 = "https://slsa.dev/provenance/v0.2";
constexpr const char* kVuln = "https://cosign.sigstore.dev/attestation/vuln/v1";
constexpr const char* kOpenVEX = "https://openvex.dev/ns";
constexpr const char* kCustom = "https://cosign.sigstore.dev/attestation/v1";

TEST(TypesTest, TenNamesOverSevenURIs) {
  const auto& types = Types();
  EXPECT_EQ(types.size(), 10u);
  std::set<std::string> uris;
  for (const auto& [name, uri] : types) uris.insert(uri);
  EXPECT_EQ(uris,
            (std::set<std::string>{kSPDX, kCycloneDX, kSLSA1, kSLSA02, kVuln, kOpenVEX, kCustom}));
}

TEST(URITest, ResolvesShortNamesWithoutRegardToCase) {
  struct Case {
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"spdx", kSPDX},
      {"spdxjson", kSPDX},
      {"SPDX", kSPDX},
      {"Spdx", kSPDX},
      {"cyclonedx", kCycloneDX},
      {"CycloneDX", kCycloneDX},
      {"slsa", kSLSA1},
      {"slsaprovenance1", kSLSA1},
      {"slsaprovenance", kSLSA02},
      {"slsaprovenance02", kSLSA02},
      {"SLSAProvenance02", kSLSA02},
      {"vuln", kVuln},
      {"openvex", kOpenVEX},
      {"OpenVEX", kOpenVEX},
      {"custom", kCustom},
  };
  for (const Case& c : cases) {
    auto got = URI(c.name);
    // Stops the test before *got is read, which is undefined when the result holds an error.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(URITest, KeepsAnyURIByteForByte) {
  // No scheme or host is needed for a value to pass, so even a lone "://" does, and the capitals
  // in Example.COM must survive.
  for (const char* uri : {"https://Example.COM/Predicate/V1", "x://y", kSLSA1, "://"}) {
    auto got = URI(uri);
    ASSERT_TRUE(got.has_value()) << uri;
    EXPECT_EQ(*got, uri);
  }
}

TEST(URITest, RefusesOtherNames) {
  struct Case {
    std::string name;
    std::string quoted;
  };
  const Case cases[] = {
      {"sbom", "\"sbom\""},        {"", "\"\""},
      {"spdx ", "\"spdx \""},      {"https:/x", "\"https:/x\""},
      {"a\tb\"", "\"a\\tb\\\"\""},
  };
  for (const Case& c : cases) {
    auto got = URI(c.name);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(),
              "unknown predicate type " + c.quoted +
                  ": use a URI or one of spdx, cyclonedx, slsa, vuln, openvex, custom");
  }
}

TEST(ShortTest, PicksTheShortestNameOfEachURI) {
  struct Case {
    const char* uri;
    const char* want;
  };
  const Case cases[] = {
      {kSPDX, "spdx"},
      {kCycloneDX, "cyclonedx"},
      {kSLSA1, "slsa"},
      {kSLSA02, "slsaprovenance"},
      {kVuln, "vuln"},
      {kOpenVEX, "openvex"},
      {kCustom, "custom"},
      // No entry: shown as it is, also when only the letter case differs.
      {"https://SPDX.dev/Document", "https://SPDX.dev/Document"},
      {"https://slsa.dev/provenance/v1 ", "https://slsa.dev/provenance/v1 "},
      {"spdx", "spdx"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Short(c.uri), c.want) << c.uri;
}

TEST(ShortTest, RoundTripsThroughURI) {
  // Shortening may change the name but not the URI, since Short picks a key that maps to that same
  // URI.
  for (const auto& [name, uri] : Types()) {
    auto back = URI(Short(uri));
    ASSERT_TRUE(back.has_value()) << name;
    EXPECT_EQ(*back, uri) << name;
  }
}

}  // namespace
}  // namespace qob::attest::predicate
