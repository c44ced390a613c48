#include "core/trust/gate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/base/fs.hpp"
#include "core/trust/files.hpp"
#include "core/trust/testing.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::core::trust {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::KeyWithID;
using testing::ValidBy;
using tests::support::TempDir;

// Keys K1 and K2, a data home, and the warnings printed.
class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = SetWarn([this](const std::string& m) { warnings_.push_back(m); });
  }
  void TearDown() override { SetWarn(previous_); }

  KnownKey Entry(const minisign::PrivateKey& k) const {
    return KnownKey{ID(k.Public()), KeyText(k.Public()), "", base::Time::Unix(1)};
  }

  std::string Read(const std::string& path) const {
    return base::fs::ReadFile(path).value_or("<none>");
  }

  base::Error AdmitEditor(const std::string& repository, std::vector<VerifiedSignature> sigs,
                          std::string_view moved_from = {}) {
    return Admit(home_,
                 {.Reference = "reg/" + repository + "@sha256:1",
                  .Registry = "reg",
                  .Subject = {.Name = "acme/editor", .Type = "pkg", .Repository = repository},
                  .MovedFrom = moved_from},
                 sigs);
  }

  const minisign::PrivateKey k1_ = KeyWithID(0x11);
  const minisign::PrivateKey k2_ = KeyWithID(0x22);
  TempDir dir_;
  const std::string home_ = dir_.Path("home");
  const std::string known_path_ = DefaultKnownKeysPath(home_);
  const std::string policy_path_ = DefaultPolicyPath(home_);
  std::vector<std::string> warnings_;
  WarnFunc previous_;
};

// A package that moves to another repository keeps the pin of the one it
// was installed from: content a key accepted there signed takes the old
// entries along; any other (another key, invalid only, unsigned) is
// refused and writes nothing. Without a pinned origin, or to a repository
// pinned already, the usual first use and check apply.
TEST_F(GateTest, AMovedPackageKeepsItsPin) {
  struct Case {
    std::string name;
    bool origin_pinned;
    bool target_pinned;  // to K2
    std::vector<VerifiedSignature> sigs;
    bool admitted;
    std::string pinned_to;  // the ID the new repository accepts after; empty: none
  } cases[] = {
      {"signed by the old key", true, false, {ValidBy(k1_)}, true, ID(k1_.Public()).str()},
      {"signed by old and new keys",
       true,
       false,
       {ValidBy(k2_), ValidBy(k1_)},
       true,
       ID(k1_.Public()).str()},
      {"signed by another key", true, false, {ValidBy(k2_)}, false, ""},
      {"only an invalid signature by the old key",
       true,
       false,
       {testing::InvalidBy(k1_)},
       false,
       ""},
      {"unsigned", true, false, {}, false, ""},
      {"no pinned origin: first use", false, false, {ValidBy(k2_)}, true, ID(k2_.Public()).str()},
      {"to a pinned repository: its own key",
       true,
       true,
       {ValidBy(k2_)},
       true,
       ID(k2_.Public()).str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KnownKeys known;
    if (c.origin_pinned) known.Repositories["reg/acme/editor"] = {Entry(k1_)};
    if (c.target_pinned) known.Repositories["reg/moved/editor"] = {Entry(k2_)};
    ASSERT_FALSE(SaveKnownKeys(known_path_, known));
    ASSERT_FALSE(SavePolicy(policy_path_, {.RequireSignatures = false}));
    const std::string before = Read(known_path_);

    base::Error err = AdmitEditor("moved/editor", c.sigs, "reg/acme/editor");
    EXPECT_EQ(!err, c.admitted) << err.message();
    if (!c.admitted) {
      EXPECT_TRUE(base::Is(err, ErrRefused));
      EXPECT_THAT(err.message(),
                  HasSubstr("refusing reg/moved/editor@sha256:1: acme/editor moves here from "
                            "reg/acme/editor, but no key accepted there ([" +
                            ID(k1_.Public()).str() + "]) signed it"));
      EXPECT_EQ(Read(known_path_), before);
      continue;
    }
    base::Result<KnownKeys> after = LoadKnownKeys(known_path_);
    ASSERT_TRUE(after);
    EXPECT_EQ(AcceptedIDs(*after, "reg/moved/editor"), std::vector<std::string>{c.pinned_to});
    // The old repository's pin stays where it was.
    EXPECT_EQ(after->Pinned("reg/acme/editor"), c.origin_pinned);
  }
}

// Unsigned content of a pinned repository passes where signatures are not
// required, with a warning that the pinned publisher did not sign it.
TEST_F(GateTest, UnsignedContentOfAPinnedRepositoryIsNamed) {
  ASSERT_FALSE(SavePolicy(policy_path_, {.RequireSignatures = false}));
  ASSERT_FALSE(AdmitEditor("acme/editor", {}));
  EXPECT_THAT(warnings_, IsEmpty());  // nothing pinned: nothing to say

  ASSERT_FALSE(AdmitEditor("acme/editor", {ValidBy(k1_)}));
  ASSERT_FALSE(AdmitEditor("acme/editor", {}));
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0],
            "reg/acme/editor: this content carries no signature, but the "
            "repository's accepted key(s) [" +
                ID(k1_.Public()).str() + "] are pinned: the pinned publisher did not sign it");
}

// The policy decides under the same lock, over the files as they are
// when the gate runs: a refusal (ErrRefused, the policy message) writes
// neither file, so a pin that a refused package would make is not made.
TEST_F(GateTest, APolicyRefusalWritesNothing) {
  Policy policy{
      .RequireSignatures = true,
      .Rules = std::vector{Rule{.Namespace = "acme/*", .AllowedKeys = {ID(k1_.Public())}}}};
  ASSERT_FALSE(SavePolicy(policy_path_, policy));
  const std::string policy_before = Read(policy_path_);

  base::Error err = AdmitEditor("team/acme/editor", {ValidBy(k2_)});
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrRefused));
  EXPECT_THAT(err.message(), HasSubstr("refusing reg/team/acme/editor@sha256:1: "));
  EXPECT_THAT(err.message(), HasSubstr(" (see \"qob trust policy show\")"));
  EXPECT_EQ(Read(known_path_), "<none>");
  EXPECT_EQ(Read(policy_path_), policy_before);

  // The rule's key, seen first here, is pinned into the policy along
  // with the repository's first-use pin.
  ASSERT_FALSE(AdmitEditor("team/acme/editor", {ValidBy(k1_)}));
  base::Result<Policy> after = LoadPolicy(policy_path_);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->KeyFor(ID(k1_.Public())), KeyText(k1_.Public()));
  base::Result<KnownKeys> known = LoadKnownKeys(known_path_);
  ASSERT_TRUE(known);
  EXPECT_TRUE(known->Pinned("reg/team/acme/editor"));
}

}  // namespace
}  // namespace qob::core::trust
