#include "internal/install/services.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "core/base/io.hpp"

namespace qob::install {
namespace {

using ::testing::StartsWith;

const std::string kDigest = "sha256:" + std::string(64, 'c');

TEST(ServicesTest, ReferenceTexts) {
  struct Case {
    std::string ref, recorded, pinned;
  };
  const Case cases[] = {
      {"host:5000/team/app", "host:5000/team/app:latest", "host:5000/team/app@" + kDigest},
      {"host:5000/team/app:1.2", "host:5000/team/app:1.2", "host:5000/team/app@" + kDigest},
      {"reg.example/a/b@sha256:" + std::string(64, 'd'),
       "reg.example/a/b@sha256:" + std::string(64, 'd'), "reg.example/a/b@" + kDigest},
      {"reg.example/a/b:1@sha256:" + std::string(64, 'd'),
       "reg.example/a/b:1@sha256:" + std::string(64, 'd'), "reg.example/a/b@" + kDigest},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Services::RegistryReference(c.ref), c.recorded) << c.ref;
    EXPECT_EQ(PinnedReference(c.ref, kDigest), c.pinned) << c.ref;
  }
  base::Result<std::string> blank = Services::RegistryReference("host/a b");
  ASSERT_FALSE(blank);
  EXPECT_THAT(blank.error().message(), StartsWith("parse reference: "));
  // The gate must be given a digest it can rely on.
  const std::vector<std::string> bad_digests = {"", "sha256:abc", "sha512:" + std::string(64, 'c'),
                                                "sha256:" + std::string(64, 'C')};
  for (const std::string& bad : bad_digests) {
    EXPECT_FALSE(PinnedReference("host/app:1", bad)) << bad;
  }
}

TEST(ServicesTest, DefaultsAndWarnings) {
  Services s;
  // The registry client and the trust gate, both refusing a malformed
  // reference before any request.
  base::Error gate =
      s.Enforce(base::Background(), "/nonexistent", "host/a b", "n", "pkg", nullptr, "");
  EXPECT_THAT(gate.message(), StartsWith("parse reference: "));
  base::Result<Pulled> pulled =
      s.Pull(base::Background(), {.Ref = "host/a b", .OutputDir = "/tmp/x"});
  ASSERT_FALSE(pulled);
  EXPECT_THAT(pulled.error().message(), StartsWith("parse reference: "));

  base::StringWriter out;
  s.Stderr = &out;
  SetServices(s);
  Warn("something went wrong");
  EXPECT_EQ(out.str(), "warning: something went wrong\n");
  SetServices({});
}

}  // namespace
}  // namespace qob::install
