/*
 * Checks how a trust policy decides on installs and setup capabilities, pins and withdraws keys,
 * and survives a trip through its JSON file. Most decision tests are tables: each case pairs a
 * policy with a package and a list of signature results, and the loop below it compares the answer
 * field by field, the reason sentence included, so rewording a reason breaks these tests. The
 * fixture supplies the keys and a rule builder. The pinning tests also swap the warning hook
 * through SetWarn and put the earlier one back, because that hook outlives a single test body.
 */
#include "core/trust/policy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/fs.hpp"
#include "core/trust/files.hpp"
#include "core/trust/testing.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::core::trust {
namespace {

using ::testing::HasSubstr;
using testing::InvalidBy;
using testing::KeyWithID;
using testing::TestGateKey;
using testing::ValidBy;
using tests::support::TempDir;

// Keys A and B, and F: another key that claims A's ID.
class PolicyTest : public ::testing::Test {
 protected:
  // This key and the third one below carry the same ID but are different keys, which is what lets
  // the tests tell a match by ID alone from a match by recorded key text.
  minisign::PrivateKey a_ = KeyWithID(0xA);
  minisign::PrivateKey b_ = KeyWithID(0xB);
  minisign::PrivateKey f_ = KeyWithID(0xA);
  // The full 16-digit upper-case spelling, which is also the form SetKey records under. Tests that
  // write KeyID("a") mean the same ID in a short form.
  const KeyID kA{"000000000000000A"};
  const KeyID kB{"000000000000000B"};

  // Capabilities and type come last and have defaults because many rules here need just a
  // namespace and keys.
  static Rule MakeRule(std::string ns, std::vector<KeyID> keys, std::vector<std::string> caps = {},
                       std::string type = "") {
    // The initializers follow the field order of Rule, not the parameter order above. Namespace
    // and Type are both strings, so swapping those two fields in Rule would still compile and
    // quietly build wrong rules.
    return Rule{std::move(ns), std::move(type), std::move(keys), std::move(caps)};
  }
};

// Covers the by-name overload. The order of the outcomes matters: a matching rule with a valid
// allowed key admits, a curated name without one is refused, and the host-wide signature switch is
// consulted for names that no rule's pattern covers.
TEST_F(PolicyTest, Evaluate) {
  const std::string kTOFU =
      "no curated trust-policy rule covers this namespace, accepted on a valid, TOFU-consistent "
      "signature";
  // Also expected when the pattern matches but the type does not: a rule for "app" packages keeps
  // acme/lib of type "pkg" from falling through to the answer for uncurated names.
  const std::string kCovered =
      "a trust policy rule covers this namespace/type, but no allowed key matched";
  const std::string kUnsigned =
      "unsigned, and this host requires a signature for every package by default";
  const std::string kNotRequired = "no trust policy rule matched; signatures are not required";
  // Has the form that DescribeInvalid gives a single failed result with a known key ID. The case
  // for a host that requires signatures appends its own clause to it.
  const std::string kInvalidByA =
      "invalid signature by key 000000000000000A: signature digest does not match the resolved "
      "package digest";

  // No rule list at all, just the switch, so the answer depends on whether a valid signature is
  // present, whoever made it.
  Policy by_default{.RequireSignatures = true};
  Policy acme{.RequireSignatures = true, .Rules = std::vector{MakeRule("acme/*", {kA})}};
  Policy acme_apps{.RequireSignatures = true,
                   .Rules = std::vector{MakeRule("acme/*", {kA}, {}, "app")}};
  // Same rule as acme, but with the key text recorded. The two differ for a signature by the other
  // key that claims the same ID: acme admits it, since it has just the ID to go by, and this one
  // refuses it.
  Policy acme_recorded = acme;
  acme_recorded.SetKey(kA, KeyText(a_.Public()));
  // For acme/tool both rules match. The first does not allow the signing key, yet the search goes
  // on and "*" admits it, so a refusal by one rule is not final. For acme/tools just "*" matches,
  // and its key did not sign.
  Policy two_rules{.RequireSignatures = false,
                   .Rules = std::vector{MakeRule("acme/tool", {kB}), MakeRule("*", {kA})}};
  // Two allowed keys show that the order of the signatures decides, not the order of AllowedKeys:
  // with an invalid A, a valid B and a valid A, the answer names B although the rule lists A
  // first.
  Policy both_keys{.RequireSignatures = true, .Rules = std::vector{MakeRule("acme/*", {kA, kB})}};

  struct Case {
    std::string name;
    // A reference saves copying the policies. The Policy{} temporary in one case lives as long as
    // the array, because brace initialization of an aggregate extends its lifetime; a constructor
    // on Case would end that and leave the reference dangling.
    const Policy& policy;
    std::string pkg, type;
    std::vector<VerifiedSignature> sigs;
    Decision want;
  } cases[] = {
      {"default, unsigned", by_default, "x/y", "pkg", {}, {false, {}, kUnsigned}},
      {"default, invalid only",
       by_default,
       "x/y",
       "pkg",
       {InvalidBy(a_)},
       {false, {}, kInvalidByA + ", and this host requires a valid signature for every package"}},
      {"default, signed", by_default, "x/y", "pkg", {ValidBy(a_)}, {true, {}, kTOFU}},
      {"empty file, unsigned", Policy{}, "x/y", "pkg", {}, {true, {}, kNotRequired}},
      {"rule, its key",
       acme,
       "acme/tool",
       "pkg",
       {ValidBy(a_)},
       {true, kA, "signed by a trusted publisher for acme/*"}},
      {"rule, deeper name",
       acme,
       "acme/x/y",
       "pkg",
       {ValidBy(a_)},
       {true, kA, "signed by a trusted publisher for acme/*"}},
      {"rule, other key", acme, "acme/tool", "pkg", {ValidBy(b_)}, {false, {}, kCovered}},
      {"rule, invalid signature", acme, "acme/tool", "pkg", {InvalidBy(a_)}, {false, {}, kCovered}},
      {"rule does not cover the bare prefix",
       acme,
       "acme",
       "pkg",
       {ValidBy(b_)},
       {true, {}, kTOFU}},
      {"rule for another type", acme_apps, "acme/lib", "pkg", {ValidBy(a_)}, {false, {}, kCovered}},
      {"rule for the type",
       acme_apps,
       "acme/app",
       "app",
       {ValidBy(a_)},
       {true, kA, "signed by a trusted publisher for acme/*"}},
      {"unrecorded id admits any key with it",
       acme,
       "acme/tool",
       "pkg",
       {ValidBy(f_)},
       {true, kA, "signed by a trusted publisher for acme/*"}},
      {"recorded key refuses a forged id",
       acme_recorded,
       "acme/tool",
       "pkg",
       {ValidBy(f_)},
       {false, {}, kCovered}},
      {"recorded key admits its key",
       acme_recorded,
       "acme/tool",
       "pkg",
       {ValidBy(a_)},
       {true, kA, "signed by a trusted publisher for acme/*"}},
      {"exact rule refuses, later rule admits",
       two_rules,
       "acme/tool",
       "pkg",
       {ValidBy(a_)},
       {true, kA, "signed by a trusted publisher for *"}},
      {"exact name only", two_rules, "acme/tools", "pkg", {ValidBy(b_)}, {false, {}, kCovered}},
      {"signatures in order",
       both_keys,
       "acme/t",
       "pkg",
       {InvalidBy(a_), ValidBy(b_), ValidBy(a_)},
       {true, kB, "signed by a trusted publisher for acme/*"}},
  };
  for (const Case& c : cases) {
    // Puts the case name into each failure message of this iteration, since the line number is the
    // same for all cases.
    SCOPED_TRACE(c.name);
    Decision got = c.policy.Evaluate(TestGateKey(), c.pkg, c.type, c.sigs);
    EXPECT_EQ(got.Trusted, c.want.Trusted);
    // Compares the text of the ID. An empty expected ID means that no key decided, which is also
    // so for packages accepted without a rule.
    EXPECT_EQ(got.MatchedKey.str(), c.want.MatchedKey.str());
    EXPECT_EQ(got.Reason, c.want.Reason);
  }
}

// A package is judged as the name it gives itself and as the repository
// it comes from: a rule that covers either must admit it, so naming itself
// outside a curated namespace does not leave the namespace.
TEST_F(PolicyTest, EvaluateSubjectHoldsTheRulesAgainstNameAndRepository) {
  const std::string kTOFU =
      "no curated trust-policy rule covers this namespace, accepted on a valid, TOFU-consistent "
      "signature";
  const std::string kCovered =
      "a trust policy rule covers this namespace/type, but no allowed key matched";
  const std::string kByA = "signed by a trusted publisher for acme/*";
  // With this policy alone, a package named zzz/editor from acme/editor is uncurated by name and
  // curated by repository. A signature by B satisfies the first view and fails the second, so the
  // whole answer is a refusal that quotes both.
  Policy acme{.RequireSignatures = true, .Rules = std::vector{MakeRule("acme/*", {kA})}};
  Policy zzz{.RequireSignatures = true, .Rules = std::vector{MakeRule("zzz/*", {kB})}};
  Policy both{.RequireSignatures = true,
              .Rules = std::vector{MakeRule("acme/*", {kA}), MakeRule("zzz/*", {kB})}};
  // Every case below uses type "pkg", so this rule can never admit, but its pattern still makes
  // the repository curated and the package is refused.
  Policy acme_apps{.RequireSignatures = true,
                   .Rules = std::vector{MakeRule("acme/*", {kA}, {}, "app")}};
  struct Case {
    std::string name;
    const Policy& policy;
    std::string pkg, repository;
    std::vector<VerifiedSignature> sigs;
    Decision want;
  } cases[] = {
      {"named outside the curated repository",
       acme,
       "zzz/editor",
       "acme/editor",
       {ValidBy(b_)},
       {false,
        {},
        "as zzz/editor (its name): " + kTOFU +
            "; as acme/editor (the repository it comes from): " + kCovered}},
      {"named inside, from an uncurated repository",
       acme,
       "acme/editor",
       "zzz/editor",
       {ValidBy(b_)},
       {false,
        {},
        "as acme/editor (its name): " + kCovered +
            "; as zzz/editor (the repository it comes from): " + kTOFU}},
      {"own name, the rule's key",
       acme,
       "acme/editor",
       "acme/editor",
       {ValidBy(a_)},
       {true, kA, kByA}},
      {"own name, another key",
       acme,
       "acme/editor",
       "acme/editor",
       {ValidBy(b_)},
       {false, {}, kCovered}},
      {"a mirror under another path keeps the name",
       acme,
       "acme/editor",
       "mirror/acme/editor",
       {ValidBy(a_)},
       {true, kA, kByA}},
      {"the repository's rule admits a package of another name",
       acme,
       "zzz/editor",
       "acme/editor",
       {ValidBy(a_)},
       {true, kA, kByA}},
      {"each of two rules covers one and refuses",
       both,
       "zzz/editor",
       "acme/editor",
       {ValidBy(b_)},
       {false,
        {},
        "as zzz/editor (its name): signed by a trusted publisher for zzz/*; as acme/editor (the "
        "repository it comes from): " +
            kCovered}},
      {"each of two rules covers one, both keys",
       both,
       "zzz/editor",
       "acme/editor",
       {ValidBy(a_), ValidBy(b_)},
       {true, kB, "signed by a trusted publisher for zzz/*"}},
      {"a rule of the name only",
       zzz,
       "zzz/editor",
       "acme/editor",
       {ValidBy(b_)},
       {true, kB, "signed by a trusted publisher for zzz/*"}},
      {"the repository's rule for another type",
       acme_apps,
       "zzz/editor",
       "acme/editor",
       {ValidBy(a_)},
       {false,
        {},
        "as zzz/editor (its name): " + kTOFU +
            "; as acme/editor (the repository it comes from): " + kCovered}},
      // A source prefix, a mirror path or a plan file's registry path puts
      // the repository under leading elements: every tail at a "/" counts.
      {"named outside, under a source prefix",
       acme,
       "zzz/editor",
       "team/acme/editor",
       {ValidBy(b_)},
       {false,
        {},
        "as zzz/editor (its name): " + kTOFU +
            "; as acme/editor (the repository it comes from, team/acme/editor): " + kCovered}},
      {"named outside, through a mirror path",
       acme,
       "zzz/editor",
       "mirror/acme/editor",
       {ValidBy(b_)},
       {false,
        {},
        "as zzz/editor (its name): " + kTOFU +
            "; as acme/editor (the repository it comes from, mirror/acme/editor): " + kCovered}},
      {"named by its last element only, under a prefix",
       acme,
       "editor",
       "team/acme/editor",
       {ValidBy(b_)},
       {false,
        {},
        "as editor (its name): " + kTOFU +
            "; as acme/editor (the repository it comes from, team/acme/editor): " + kCovered}},
      {"its own name under a prefix, the rule's key",
       acme,
       "acme/editor",
       "team/acme/editor",
       {ValidBy(a_)},
       {true, kA, kByA}},
      {"its own name under a prefix, another key",
       acme,
       "acme/editor",
       "team/acme/editor",
       {ValidBy(b_)},
       {false,
        {},
        "as acme/editor (its name): " + kCovered +
            "; as team/acme/editor (the repository it comes from): " + kTOFU}},
      {"a tail's rule admits a package of another name",
       acme,
       "zzz/editor",
       "team/acme/editor",
       {ValidBy(a_)},
       {true, kA, kByA}},
      {"a prefix that a rule covers, the tail not",
       acme,
       "zzz/editor",
       "acme/mirror/zzz/editor",
       {ValidBy(b_)},
       {false,
        {},
        "as zzz/editor (its name): " + kTOFU +
            "; as acme/mirror/zzz/editor (the repository it comes from): " + kCovered}},
      {"no repository known", acme, "zzz/editor", "", {ValidBy(b_)}, {true, {}, kTOFU}},
      {"no rule covers either", acme, "x/editor", "y/editor", {ValidBy(b_)}, {true, {}, kTOFU}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Subject holds string views, so the strings must outlive the call. They do here, because they
    // belong to the case being tested.
    Decision got = c.policy.Evaluate(
        TestGateKey(), {.Name = c.pkg, .Type = "pkg", .Repository = c.repository}, c.sigs);
    EXPECT_EQ(got.Trusted, c.want.Trusted);
    EXPECT_EQ(got.MatchedKey.str(), c.want.MatchedKey.str());
    EXPECT_EQ(got.Reason, c.want.Reason);
  }
}

// Setup capabilities combine name and repository the same way; a
// repository that no rule covers has no say, so a grant for the name
// works from a mirror under another path.
TEST_F(PolicyTest, AllowsCapabilityForSubject) {
  Policy p{.Rules = std::vector{MakeRule("acme/*", {kA}), MakeRule("zzz/editor", {kB}, {"service"}),
                                MakeRule("acme/tool", {kA}, {"service"})}};
  // Reasons quote the capability, hence the raw strings. The namespace shown is the pattern of the
  // granting rule, and the ID is that of the signature that satisfied it.
  const std::string kGrantedB = R"("service" granted for zzz/editor, signed by 000000000000000B)";
  struct Case {
    std::string name, pkg, repository;
    std::vector<VerifiedSignature> sigs;
    Decision want;
  } cases[] = {
      {"granted to the name, the repository curated without it",
       "zzz/editor",
       "acme/editor",
       {ValidBy(b_)},
       {false,
        {},
        "as zzz/editor (its name): " + kGrantedB +
            R"(; as acme/editor (the repository it comes from): no trust rule grants "service" for acme/editor)"}},
      {"granted to the name, from a mirror",
       "zzz/editor",
       "mirror/zzz/editor",
       {ValidBy(b_)},
       {true, kB, kGrantedB}},
      {"granted to the repository",
       "other/name",
       "acme/tool",
       {ValidBy(a_)},
       {true, kA, R"("service" granted for acme/tool, signed by 000000000000000A)"}},
      {"granted to neither",
       "x/y",
       "mirror/x/y",
       {ValidBy(a_)},
       {false, {}, R"(no trust rule grants "service" for x/y)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the whole repository path is looked at besides the name, not its tails. So
    // mirror/zzz/editor is covered by no rule, and the grant for the name zzz/editor stands alone.
    Decision got = p.AllowsCapability({.Name = c.pkg, .Type = "pkg", .Repository = c.repository},
                                      "service", c.sigs);
    EXPECT_EQ(got.Trusted, c.want.Trusted);
    EXPECT_EQ(got.MatchedKey.str(), c.want.MatchedKey.str());
    EXPECT_EQ(got.Reason, c.want.Reason);
  }
}

// A rule that covers only the repository path, or a tail of it, pins its
// key too, once.
TEST_F(PolicyTest, PinKeysForSubject) {
  for (const std::string repository : {"acme/editor", "team/acme/editor", "mirror/acme/editor"}) {
    SCOPED_TRACE(repository);
    std::vector<std::string> warnings;
    // The lambda refers to a local vector, so the earlier hook must be back before the iteration
    // ends. The checks in between are EXPECT and not ASSERT, so a failed one still reaches the
    // restoring call.
    WarnFunc previous = SetWarn([&](const std::string& m) { warnings.push_back(m); });
    // Built anew for each repository; a policy carried over would already hold the key, and
    // PinKeys would return false from the second round on.
    Policy p{.RequireSignatures = true, .Rules = std::vector{MakeRule("acme/*", {kA})}};
    // No rule covers the name zzz/editor, so the key can be pinned through the repository alone:
    // directly for acme/editor, through the second tail for the two longer paths.
    EXPECT_TRUE(p.PinKeys(TestGateKey(),
                          {.Name = "zzz/editor", .Type = "pkg", .Repository = repository},
                          {ValidBy(a_)}));
    EXPECT_EQ(p.KeyFor(kA), KeyText(a_.Public()));
    EXPECT_EQ(warnings.size(), 1u);
    SetWarn(previous);
  }
}

TEST_F(PolicyTest, Curated) {
  // One pattern with a wildcard and a type, and one exact name, to show that Curated heeds the
  // pattern and ignores the type.
  Policy p{.Rules = std::vector{MakeRule("acme/*", {kA}, {}, "app"), MakeRule("solo", {kB})}};
  EXPECT_TRUE(p.Curated("acme/lib"));  // whatever the type
  EXPECT_TRUE(p.Curated("solo"));
  EXPECT_FALSE(p.Curated("Solo"));
  EXPECT_FALSE(p.Curated("acme"));
  // A policy without a rule list must answer false rather than read the empty optional.
  EXPECT_FALSE(Policy{}.Curated("x"));
}

TEST_F(PolicyTest, AllowsCapability) {
  // Capabilities need an explicit grant even though this policy requires no signatures: free/x
  // matches no rule and is refused, signed or not required to be.
  Policy p{.RequireSignatures = false,
           .Rules = std::vector{MakeRule("acme/*", {kA}, {"service", "desktop-app"}),
                                MakeRule("other/*", {kA}, {"vscode-extension"}),
                                MakeRule("typed/*", {kA}, {"service"}, "app")}};
  struct Case {
    std::string name, pkg, type, cap;
    std::vector<VerifiedSignature> sigs;
    // Two refusals are told apart by their reason. If a matching rule lists the capability but
    // none of its keys signed, the text says so; if no matching rule lists it, be it for the name,
    // the type or the letter case, the text says that nothing grants it.
    Decision want;
  } cases[] = {
      {"granted",
       "acme/tool",
       "pkg",
       "service",
       {ValidBy(a_)},
       {true, kA, R"("service" granted for acme/*, signed by 000000000000000A)"}},
      {"granted, unsigned",
       "acme/tool",
       "pkg",
       "service",
       {},
       {false,
        {},
        R"(a trust rule grants "service" here, but no valid signature by one of its keys was found)"}},
      {"granted, other key",
       "acme/tool",
       "pkg",
       "desktop-app",
       {ValidBy(b_)},
       {false,
        {},
        R"(a trust rule grants "desktop-app" here, but no valid signature by one of its keys was found)"}},
      {"only another rule lists it",
       "acme/tool",
       "pkg",
       "vscode-extension",
       {ValidBy(a_)},
       {false, {}, R"(no trust rule grants "vscode-extension" for acme/tool)"}},
      {"rule for another type",
       "typed/x",
       "pkg",
       "service",
       {ValidBy(a_)},
       {false, {}, R"(no trust rule grants "service" for typed/x)"}},
      {"no rule and no requirement",
       "free/x",
       "pkg",
       "service",
       {ValidBy(a_)},
       {false, {}, R"(no trust rule grants "service" for free/x)"}},
      {"exact capability text",
       "acme/tool",
       "pkg",
       "Service",
       {ValidBy(a_)},
       {false, {}, R"(no trust rule grants "Service" for acme/tool)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decision got = p.AllowsCapability(c.pkg, c.type, c.cap, c.sigs);
    EXPECT_EQ(got.Trusted, c.want.Trusted);
    EXPECT_EQ(got.MatchedKey.str(), c.want.MatchedKey.str());
    EXPECT_EQ(got.Reason, c.want.Reason);
  }
}

TEST_F(PolicyTest, PinKeys) {
  std::vector<std::string> warnings;
  WarnFunc previous = SetWarn([&](const std::string& m) { warnings.push_back(m); });

  // Two rules name the same unrecorded ID (one in a short, lower-case form).
  Policy p{.RequireSignatures = true,
           .Rules = std::vector{MakeRule("acme/*", {KeyID("a"), kB}), MakeRule("*", {kA})}};
  // An unrelated package never decides a rule's key.
  Policy unrelated = p;
  unrelated.Rules->pop_back();
  EXPECT_FALSE(unrelated.PinKeys(TestGateKey(), "other/x", "pkg", {ValidBy(a_)}));
  EXPECT_TRUE(unrelated.Keys.empty());
  // Invalid signatures and signatures without key text pin nothing.
  VerifiedSignature keyless = ValidBy(a_);
  // The result stays Valid; just the key text is gone, so there is nothing to record.
  keyless.Key = "";
  // Both signatures are refused for different reasons, one invalid and one without a key. False
  // also tells the caller that the policy did not change.
  EXPECT_FALSE(p.PinKeys(TestGateKey(), "acme/x", "pkg", {InvalidBy(a_), keyless}));
  EXPECT_TRUE(warnings.empty());

  // The signatures come in the order B, A, while the first rule lists A, then B. The warnings
  // checked below follow the rule's order.
  EXPECT_TRUE(p.PinKeys(TestGateKey(), "acme/x", "pkg", {ValidBy(b_, "b"), ValidBy(a_)}));
  EXPECT_EQ(p.KeyFor(kA), KeyText(a_.Public()));
  EXPECT_EQ(p.KeyFor(kB), KeyText(b_.Public()));
  // One entry per ID, although A is named as "a" by one rule and in full by the other.
  EXPECT_EQ(p.Keys.size(), 2u);
  EXPECT_EQ(p.Keys.count(kA), 1u);  // recorded under the canonical ID
  ASSERT_EQ(warnings.size(), 2u);   // A once, although two rules name it
  // The message shows the ID as the first rule spells it, so the user can find it in the file,
  // while the record itself uses the canonical form.
  EXPECT_EQ(warnings[0], "trust policy: key a had no recorded public key; pinned it now to " +
                             Fingerprint(a_.Public()) +
                             " (check this fingerprint against the publisher's)");

  // Recorded keys stay; a later signature by a forged A changes nothing.
  warnings.clear();
  // The signature counts as valid and claims A's ID, but an ID with a recorded key is skipped, so
  // the first pinned key keeps its place.
  EXPECT_FALSE(p.PinKeys(TestGateKey(), "acme/x", "pkg", {ValidBy(f_)}));
  EXPECT_EQ(p.KeyFor(kA), KeyText(a_.Public()));
  EXPECT_TRUE(warnings.empty());
  SetWarn(previous);
}

TEST_F(PolicyTest, SetKeyAndDropUnusedKeys) {
  Policy p{.Rules = std::vector{MakeRule("acme/*", {kA})}};
  // Written straight into the map, because SetKey would turn the ID into its canonical form and
  // hide the case under test.
  p.Keys[KeyID("a")] = "old";  // a hand-edited short form
  // Fifteen digits, a third spelling of the same ID. The entry under "a" must go, or the map would
  // hold two keys for one ID and KeyFor could return the old one.
  p.SetKey(KeyID("00000000000000a"), "new");
  EXPECT_EQ(p.Keys.size(), 1u);
  EXPECT_EQ(p.Keys.begin()->first.str(), "000000000000000A");
  EXPECT_EQ(p.KeyFor(KeyID("A")), "new");

  p.SetKey(kB, "b key");
  p.DropUnusedKeys();
  EXPECT_EQ(p.Keys.size(), 1u);
  EXPECT_EQ(p.KeyFor(kB), "");
  // Leaves an empty list, not an absent one. With no rule left, every recorded key is unused.
  p.Rules->clear();
  p.DropUnusedKeys();
  EXPECT_TRUE(p.Keys.empty());
  EXPECT_FALSE(ToJSON(p).contains("keys"));
}

TEST_F(PolicyTest, WithdrawCapability) {
  // Returns a copy of the list, and needs a policy that has one: reading an absent optional is
  // undefined.
  auto rules_of = [](const Policy& p) { return *p.Rules; };
  // A rule for A and B loses desktop-app for A only.
  Policy p{.Rules = std::vector{MakeRule("acme/*", {kA, kB}, {"desktop-app", "service"}, "app"),
                                MakeRule("other/*", {kA}, {"desktop-app"})}};
  EXPECT_EQ(p.WithdrawCapability("acme/*", KeyID("a"), "desktop-app"), 1);
  // The rule for the remaining keys keeps the old place and the new one follows it directly. Both
  // keep the type; losing it would widen the rule to packages of every type.
  EXPECT_EQ(rules_of(p), (std::vector{MakeRule("acme/*", {kB}, {"desktop-app", "service"}, "app"),
                                      MakeRule("acme/*", {kA}, {"service"}, "app"),
                                      MakeRule("other/*", {kA}, {"desktop-app"})}));

  // The last capability goes: the rule stays, for installs, without
  // capabilities.
  EXPECT_EQ(p.WithdrawCapability("other/*", kA, "desktop-app"), 1);
  // A was this rule's sole key, so no rule for other keys is left behind: one with an empty key
  // list would be useless. The list still has three rules.
  EXPECT_EQ(rules_of(p).back(), MakeRule("other/*", {kA}));
  EXPECT_FALSE(ToJSON(rules_of(p).back()).contains("capabilities"));

  // Nothing is affected: pattern text differs, key or capability absent.
  Policy before = p;
  EXPECT_EQ(p.WithdrawCapability("acme/tool", kA, "service"), 0);
  EXPECT_EQ(p.WithdrawCapability("acme/*", KeyID("C"), "service"), 0);
  EXPECT_EQ(p.WithdrawCapability("acme/*", kA, "vscode-extension"), 0);
  // Compares the whole policy, so a rule split without need or reordered would show up even though
  // the counts are 0.
  EXPECT_EQ(p, before);

  // The withdrawn key keeps the form the rule wrote it in; every
  // occurrence of the capability goes.
  Policy dup{.Rules = std::vector{MakeRule("x", {KeyID("a")}, {"service", "x", "service"})}};
  // The result counts rules, not removed entries: two "service" entries go and it is still 1.
  EXPECT_EQ(dup.WithdrawCapability("x", kA, "service"), 1);
  EXPECT_EQ(rules_of(dup), (std::vector{MakeRule("x", {KeyID("a")}, {"x"})}));
  EXPECT_EQ(Policy{}.WithdrawCapability("x", kA, "service"), 0);
}

TEST_F(PolicyTest, FileRoundTrip) {
  TempDir dir;
  std::string path = DefaultPolicyPath(dir.Path("home"));
  EXPECT_EQ(path, dir.Path("home/trust-policy.json"));

  // A missing file is not an error but yields the strict default. An existing file holding {}
  // gives the opposite, as checked further down, so the two must not be merged into one path.
  base::Result<Policy> missing = LoadPolicy(path);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->RequireSignatures);
  EXPECT_FALSE(missing->Rules.has_value());
  EXPECT_TRUE(missing->Keys.empty());

  Policy p{
      .RequireSignatures = true,
      .Rules = std::vector{MakeRule("acme/*", {kA}, {"service"}, "app"), MakeRule("b<&>", {})}};
  // The policy stores key text as given and does not parse it, so a short placeholder is enough
  // here.
  p.SetKey(kA, "RWQkey");
  // An Error converts to true when it holds a failure, so false means that the file was written.
  ASSERT_FALSE(SavePolicy(path, p));
  // The exact bytes matter: member order, two-space indent, escapes and the final newline are all
  // part of the expected form.
  EXPECT_EQ(dir.Read("home/trust-policy.json"), R"({
  "require_signatures": true,
  "rules": [
    {
      "namespace": "acme/*",
      "type": "app",
      "allowed_keys": [
        "000000000000000A"
      ],
      "capabilities": [
        "service"
      ]
    },
    {
      "namespace": "b\u003c\u0026\u003e",
      "allowed_keys": null
    }
  ],
  "keys": {
    "000000000000000A": "RWQkey"
  }
}
)");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  base::Result<Policy> back = LoadPolicy(path);
  ASSERT_TRUE(back);
  // Shows that the forms which look lossy are not: null keys read back as an empty list, and
  // omitted type and capabilities as empty values.
  EXPECT_EQ(*back, p);

  // An empty object: nothing required; no list at all is written as null,
  // an empty list as [].
  dir.Put("empty.json", "{}");
  base::Result<Policy> empty = LoadPolicy(dir.Path("empty.json"));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->RequireSignatures);
  EXPECT_EQ(ToJSON(*empty).dump(), R"({"require_signatures":false,"rules":null})");
  // "RULES" in capitals is still read as the rule list, and the short ID "a" is kept as written
  // instead of being rewritten on load.
  dir.Put("list.json", R"({"RULES": [], "keys": {"a": "k"}})");
  base::Result<Policy> list = LoadPolicy(dir.Path("list.json"));
  ASSERT_TRUE(list);
  EXPECT_EQ(ToJSON(*list).dump(), R"({"require_signatures":false,"rules":[],"keys":{"a":"k"}})");
  EXPECT_EQ(list->KeyFor(kA), "k");  // IDs as object keys compare by value

  // Lenient IDs in rules; errors come back unchanged.
  dir.Put("ids.json", R"({"rules":[{"namespace":"n","allowed_keys":["a", "zz", null]}]})");
  base::Result<Policy> ids = LoadPolicy(dir.Path("ids.json"));
  ASSERT_TRUE(ids);
  // A string that is no hex number is kept as an ID and null becomes the empty ID, so one odd
  // entry does not make the whole policy unreadable.
  EXPECT_EQ((*ids->Rules)[0].AllowedKeys, (std::vector<KeyID>{kA, KeyID("ZZ"), KeyID()}));
  // null where a record stands reads as the zero record, as in every
  // other state file; another kind is a type error.
  dir.Put("null.json", R"({"rules":[null,{"namespace":"n"}]})");
  base::Result<Policy> nulls = LoadPolicy(dir.Path("null.json"));
  ASSERT_TRUE(nulls) << nulls.error().message();
  EXPECT_EQ(*nulls->Rules, (std::vector{Rule{}, Rule{"n"}}));
  dir.Put("whole-null.json", "null");
  base::Result<Policy> whole = LoadPolicy(dir.Path("whole-null.json"));
  ASSERT_TRUE(whole);
  // A file holding null therefore requires no signatures, unlike a missing file.
  EXPECT_EQ(*whole, Policy{});
  dir.Put("rule-string.json", R"({"rules":["n"]})");
  base::Result<Policy> string_rule = LoadPolicy(dir.Path("rule-string.json"));
  ASSERT_FALSE(string_rule);
  // Checks a part of the message, so the text around it may change.
  EXPECT_THAT(string_rule.error().message(), HasSubstr("cannot unmarshal string"));
  dir.Put("bad.json", "{");
  EXPECT_FALSE(LoadPolicy(dir.Path("bad.json")));
  dir.Put("badid.json", R"({"rules":[{"allowed_keys":[12]}]})");
  // Leniency ends at the JSON kind: null or an odd string passes as an ID, a number fails the
  // whole load.
  EXPECT_FALSE(LoadPolicy(dir.Path("badid.json")));
  EXPECT_FALSE(LoadPolicy(dir.path()));  // a directory
}

}  // namespace
}  // namespace qob::core::trust
