// The attestation helpers that need no registry: repository names of
// references, count tables, --attest values and the platform check of
// attestations against what a push holds.

#include "cmd/qob/attest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/qob/publish_attest.hpp"
#include "internal/cliutil/coded.hpp"

namespace qob::cmd::qob {
namespace {

using ::testing::ElementsAre;

TEST(RepositoryOf, DropsTagAndDigestButNotThePort) {
  const std::string digest = "sha256:" + std::string(64, 'a');
  struct Case {
    std::string ref;
    std::string want;
  };
  // The bare "localhost:5000/acme/tool" has its only colon in the port, so cutting at the last
  // colon would leave "localhost". A digest holds a colon too: the same cut on the third row would
  // leave "host/acme/tool:1.0@sha256".
  const Case cases[] = {
      {"localhost:5000/acme/tool:1.0", "localhost:5000/acme/tool"},
      {"localhost:5000/acme/tool@" + digest, "localhost:5000/acme/tool"},
      {"host/acme/tool:1.0@" + digest, "host/acme/tool"},
      {"localhost:5000/acme/tool", "localhost:5000/acme/tool"},
      {"tool:1.0", "tool"},
      {"tool", "tool"},
  };
  for (const Case& c : cases) EXPECT_EQ(RepositoryOf(c.ref), c.want) << c.ref;
}

TEST(CountRows, HighestCountFirstThenByName) {
  using Row = std::vector<std::string>;
  // The input map iterates by name, so MIT (2) comes after GPL (1) there and has to move ahead of
  // it, while BSD and MIT tie at 2 and keep name order.
  EXPECT_THAT(
      CountRows({{"MIT", 2}, {"Apache-2.0", 5}, {"BSD", 2}, {"GPL", 1}}),
      ElementsAre(Row{"Apache-2.0", "5"}, Row{"BSD", "2"}, Row{"MIT", "2"}, Row{"GPL", "1"}));
  EXPECT_TRUE(CountRows({}).empty());
}

TEST(ParseAttestFlag, TypeFileAndTheLastPlatform) {
  struct Case {
    std::string value;
    recipe::AttestationSpec want;
  };
  const Case cases[] = {
      {"spdx=sbom.json", {"spdx", "sbom.json", ""}},
      {"spdx=a=b.json", {"spdx", "a=b.json", ""}},
      {"spdx=sbom.json,platform=linux/amd64", {"spdx", "sbom.json", "linux/amd64"}},
      {"spdx=x,platform=y.json,platform=linux/arm64/v8",
       {"spdx", "x,platform=y.json", "linux/arm64/v8"}},
  };
  for (const Case& c : cases) {
    base::Result<recipe::AttestationSpec> got = parseAttestFlag(c.value);
    ASSERT_TRUE(got) << c.value << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.value;
  }
  // In turn: no "=", an empty type, an empty file, and nothing at all. All four share one message
  // that quotes the value as given.
  for (std::string bad : {"spdx", "=sbom.json", "spdx=", ""}) {
    base::Result<recipe::AttestationSpec> got = parseAttestFlag(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), "--attest \"" + bad + "\": want TYPE=FILE[,platform=os/arch]");
  }
}

TEST(CheckAttestationPlatforms, MatchesOsArchAndAGivenVariant) {
  // An empty platform leaves the field unset, as for an attestation given without one. Other texts
  // must parse, because the result is dereferenced unchecked.
  auto pending = [](std::string platform) {
    pendingAttestation p{.source = "--attest x"};
    if (!platform.empty()) p.platform = *platform::Parse(platform);
    return std::vector<pendingAttestation>{p};
  };
  // The last variant has no platform, and the expected error text lists just the other two.
  const std::vector<ociclient::Variant> pushed = {
      {.Platform = platform::Platform{"linux", "amd64", ""}},
      {.Platform = platform::Platform{"linux", "arm64", "v8"}},
      {}};
  struct Case {
    std::string platform;
    std::optional<std::vector<ociclient::Variant>> variants;
    std::string err;  // empty: accepted
  };
  // The variant decides only when both sides name one: linux/arm64 matches v8 and linux/amd64/v2
  // matches plain amd64, but v7 against v8 is refused. No variant list, or a single variant
  // without a platform, counts as a single-platform push.
  const Case cases[] = {
      {"", std::nullopt, ""},
      {"linux/amd64", pushed, ""},
      {"linux/arm64", pushed, ""},
      {"linux/arm64/v8", pushed, ""},
      {"linux/amd64/v2", pushed, ""},
      {"linux/arm64/v7", pushed,
       "--attest x: platform linux/arm64/v7 is not among the released platforms (linux/amd64, "
       "linux/arm64/v8)"},
      {"linux/amd64", std::nullopt,
       "--attest x: platform linux/amd64 given, but this is a single-platform push"},
      {"linux/amd64", std::vector<ociclient::Variant>{{}},
       "--attest x: platform linux/amd64 given, but this is a single-platform push"},
  };
  for (const Case& c : cases) {
    base::Error err = checkAttestationPlatforms(pending(c.platform), c.variants);
    // An accepted case yields an error whose message is empty, so one comparison covers both
    // outcomes.
    EXPECT_EQ(err.message(), c.err) << c.platform;
    if (err) {
      EXPECT_EQ(cliutil::ExitCode(err), cliutil::ExitUsage);
    }
  }
}

}  // namespace
}  // namespace qob::cmd::qob
