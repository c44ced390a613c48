// Signing, verification and the trust gate against a real registry
// (docker-registry on loopback, read through the referrers fallback tag),
// and against the scripted registry for the faults the real one cannot
// show.

#include "internal/trust/signing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/json.hpp"
#include "core/trust/testing.hpp"
#include "core/trust/trust.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/oci/repository.hpp"
#include "internal/oci/retry.hpp"
#include "internal/ociclient/internal.hpp"
#include "internal/ociclient/push.hpp"
#include "internal/ociclient/referrers.hpp"
#include "internal/ociclient/test_fixtures.hpp"
#include "tests/support/fake_registry.hpp"
#include "tests/support/registry.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::trust {
namespace {

using core::trust::Policy;
using core::trust::Rule;
using core::trust::Signature;
using core::trust::VerifiedSignature;
using ociclient::testing::Anonymous;
using ociclient::testing::kBg;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;
using tests::support::FakeRegistry;
using tests::support::Registry;
using tests::support::TempDir;
namespace minisign = core::trust::minisign;

// The installation manager holds the gate as this function type.
static_assert(std::is_constructible_v<
              std::function<base::Error(const base::Context&, const std::string&,
                                        const std::string&, const std::string&, const std::string&,
                                        const ociclient::CredentialFunc&, const std::string&)>,
              decltype(&Enforce)>);

// The half second matters: the document returned by Sign is later compared with the one read back
// from the registry, so a signing time cut to whole seconds on the way would show up as a
// mismatch.
const base::Time kSignedAt = base::Time::Date(2026, 2, 3, 4, 5, 6, 500000000);

// A key pair with the given ID.
KeyPair PairWithID(uint64_t id) {
  // The public half is derived from the private one, so both carry the same ID and a signature
  // made with the pair names the key it verifies against.
  const PrivateKey key = core::trust::testing::KeyWithID(id);
  return KeyPair{key.Public(), key};
}

// Two publishers; A's ID has leading zeros, which key texts drop.
const KeyPair& KeyA() {
  // Built on the first call and shared by the tests after that. The ID appears in two forms:
  // "CAFEF00D" in the comment line of the public key text, and all 16 digits, "00000000CAFEF00D",
  // as a KeyID.
  static const KeyPair pair = PairWithID(0x00000000CAFEF00D);
  return pair;
}
const KeyPair& KeyB() {
  static const KeyPair pair = PairWithID(0x0000B0B0B0B0B0B0);
  return pair;
}

// The document as JSON on one line. Tests derive the payload's digest and blob path from this
// text, so it has to equal the pushed bytes exactly. A failed encoding gives an empty string,
// which matches no pushed document.
std::string Compact(const Signature& doc) {
  return base::json::Encode(core::trust::ToJSON(doc), {.indent = false}).value_or("");
}

std::string ReadOr(const std::string& path) { return base::fs::ReadFile(path).value_or("<none>"); }

// A loopback port on which nothing listens.
int ClosedPort() {
  // The address leaves the port at 0, which lets the kernel choose a free one. The socket is bound
  // but never listens, and it is closed again before the port is returned.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The chosen port is known only after bind, so it is read back from the socket here.
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A package in the registry: the tag reference it was pushed to and the
// reference pinned to the digest that tag resolved to.
struct Pushed {
  // The tag may be pushed again later. The digest and the pinned reference stay those of this
  // push, which is what tests of a moved tag rely on.
  std::string ref;
  std::string digest;
  std::string pinned;
};

// A fixed signing time, the trust warnings collected instead of printed,
// and packages pushed to the registry at host_, which the derived fixtures
// start.
class RegistryTest : public ociclient::testing::ClientTest {
 protected:
  // Derived fixtures call this before they start their registry, so the clock is already fixed by
  // then. host_ is still empty at this point.
  void SetUp() override {
    ClientTest::SetUp();
    trust::SetClock(base::FixedClock(kSignedAt));
    // SetWarn hands back the handler it replaces. It is kept because the new one captures this
    // fixture and must be taken out again before the fixture is destroyed.
    previous_warn_ =
        core::trust::SetWarn([this](const std::string& message) { warnings_.push_back(message); });
  }
  void TearDown() override {
    core::trust::SetWarn(previous_warn_);
    // The clock is global to the trust code, so the fixed one is dropped here rather than carried
    // into the next test.
    trust::SetClock({});
    ClientTest::TearDown();
  }

  // Usable only once the derived SetUp has set host_. Works for tags and digests alike:
  // "acme/tool:1.0" becomes "<host>/acme/tool:1.0".
  std::string Ref(std::string_view rest) const { return host_ + "/" + std::string(rest); }

  // Pushes a one-file package (name acme/tool) whose file holds content to
  // repo:tag.
  Pushed PushPackage(const std::string& repo, const std::string& tag, const std::string& content) {
    // Each push gets a directory of its own (bundles/0, bundles/1 and so on), so a second package
    // in the same test does not pick up files of the first.
    const std::string bundle = dir_.Path("bundles/" + std::to_string(bundles_++));
    ociclient::testing::MakeBundle(bundle, "acme/tool", "1.0", {{"README", content}});
    Pushed out{.ref = Ref(repo + ":" + tag)};
    base::Result<manifest::Manifest> pushed = ociclient::Push(kBg, out.ref, bundle, credential_);
    EXPECT_TRUE(pushed) << pushed.error().message();
    // The digest is taken from what the tag resolves to in the registry, not computed locally. If
    // resolving fails, the failure is recorded and pinned ends in a bare "@". ASSERT macros cannot
    // be used here because the function returns a value.
    base::Result<ociclient::Resolved> resolved = ociclient::Resolve(kBg, out.ref, credential_);
    EXPECT_TRUE(resolved) << resolved.error().message();
    if (resolved) out.digest = resolved->Descriptor.digest;
    out.pinned = Ref(repo + "@" + out.digest);
    return out;
  }

  // Signs with credential_, which a test may replace, whereas VerifyOrFail and Gate read
  // anonymously. A failure is recorded and an empty document returned, so the test goes on.
  Signature SignOrFail(const std::string& ref, const KeyPair& pair, std::string_view signer = "") {
    base::Result<Signature> doc = Sign(kBg, ref, signer, pair, credential_);
    EXPECT_TRUE(doc) << doc.error().message();
    return doc.value_or(Signature{});
  }

  // Reads without credentials, so it suits only a registry that allows anonymous pulls.
  std::vector<VerifiedSignature> VerifyOrFail(const std::string& ref) {
    base::Result<std::vector<VerifiedSignature>> verified = Verify(kBg, ref, Anonymous());
    EXPECT_TRUE(verified) << verified.error().message();
    return verified.value_or(std::vector<VerifiedSignature>{});
  }

  // The gate for the package acme/tool of type generic.
  base::Error Gate(const std::string& home, const std::string& ref) {
    // moved_from keeps its empty default: the gate sees an install that does not move the name
    // from another repository.
    return Enforce(kBg, home, ref, "acme/tool", "generic", Anonymous());
  }

  // The key under which known-keys.json lists a repository. It includes the host, so the same path
  // on another registry is a separate entry.
  std::string RepoKey(std::string_view repo) const {
    return core::trust::RepositoryKey(host_, repo);
  }

  std::string host_;                                    // of the registry the packages go to
  ociclient::CredentialFunc credential_ = Anonymous();  // of pushes and signing
  TempDir dir_;
  int bundles_ = 0;
  // Filled by the handler installed in SetUp; tests assert on the exact messages or on their
  // absence.
  std::vector<std::string> warnings_;
  core::trust::WarnFunc previous_warn_;
};

// A real registry per test (docker-registry: no referrers API).
class SigningTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    base::Result<Registry> registry = Registry::Start();
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with an empty
    // host_.
    ASSERT_TRUE(registry) << registry.error().message();
    registry_.emplace(std::move(*registry));
    host_ = registry_->host();
  }

  // Empty until SetUp has a started registry to move in, and then held for the rest of the test.
  std::optional<Registry> registry_;
};

// Follows one signature through each layer it is stored in: the returned document, the fallback
// tag's index, the referrer manifest and its layer, and finally back through Verify.
TEST_F(SigningTest, SignPushesAReferrerOfTheResolvedDescriptor) {
  const Pushed pkg = PushPackage("acme/tool", "1.0", "one");
  const Signature doc = SignOrFail(pkg.ref, KeyA(), "release job");

  EXPECT_EQ(doc.SchemaVersion, 1);
  EXPECT_EQ(doc.Signer, "release job");
  EXPECT_EQ(doc.Algorithm, "minisign");
  // The text has two lines and no final newline. The comment line shows the ID without its eight
  // leading zeros.
  EXPECT_EQ(doc.PublicKey, "untrusted comment: minisign public key: CAFEF00D\n" +
                               core::trust::KeyText(KeyA().Public));
  // Signing was asked for by tag, but the document records the digest, so the signature stays with
  // this content when the tag moves.
  EXPECT_EQ(doc.Digest, pkg.digest);
  EXPECT_EQ(doc.SignedAt, kSignedAt);
  base::Result<minisign::Signature> sig = minisign::ParseSignature(doc.Sig);
  ASSERT_TRUE(sig) << sig.error().message();
  EXPECT_EQ(sig->Algorithm, minisign::EdDSA);
  EXPECT_EQ(sig->UntrustedComment, "");
  EXPECT_EQ(sig->TrustedComment, "qob package digest: " + pkg.digest);

  // The registry has no referrers API: the referrer is listed in the
  // subject's fallback tag.
  base::Result<ociclient::Resolved> tag =
      ociclient::Resolve(kBg, Ref("acme/tool:" + oci::ReferrersTag(pkg.digest)), Anonymous());
  // The fallback tag is named after the subject's digest, with "-" in place of ":" because a tag
  // cannot contain a colon.
  ASSERT_TRUE(tag) << tag.error().message();
  base::Result<oci::Index> index = ociclient::FetchIndex(kBg, tag->Repository, tag->Descriptor);
  ASSERT_TRUE(index) << index.error().message();
  ASSERT_EQ(index->manifests.size(), 1u);
  EXPECT_EQ(index->manifests[0].artifact_type, kArtifactTypeSignature);
  base::Result<oci::Manifest> referrer =
      ociclient::FetchManifest(kBg, tag->Repository, index->manifests[0]);
  ASSERT_TRUE(referrer) << referrer.error().message();

  // Re-encoding the returned document must reproduce the layer byte for byte. A difference in
  // white space or field order would already change the digest compared below.
  const std::string payload = Compact(doc);
  EXPECT_EQ(referrer->schema_version, 2);
  EXPECT_EQ(referrer->media_type, oci::kMediaTypeImageManifest);
  EXPECT_EQ(referrer->artifact_type, kArtifactTypeSignature);
  // The signature itself sits in the layer, so the config is just the standard empty JSON object.
  EXPECT_TRUE(oci::SameContent(referrer->config, oci::EmptyJSONDescriptor()));
  ASSERT_EQ(referrer->layers.size(), 1u);
  EXPECT_TRUE(
      oci::SameContent(referrer->layers[0], oci::DescriptorFor(kArtifactTypeSignature, payload)));
  ASSERT_TRUE(referrer->subject);
  base::Result<ociclient::Resolved> subject = ociclient::Resolve(kBg, pkg.ref, Anonymous());
  ASSERT_TRUE(subject);
  // The subject has to match the descriptor the tag resolves to, since that link is what makes the
  // manifest a referrer of the package.
  EXPECT_TRUE(oci::SameContent(*referrer->subject, subject->Descriptor));
  EXPECT_THAT(referrer->annotations, IsEmpty());

  base::Result<std::string> layer =
      ociclient::FetchVerified(kBg, tag->Repository, referrer->layers[0]);
  ASSERT_TRUE(layer) << layer.error().message();
  EXPECT_EQ(*layer, payload);
  EXPECT_EQ(layer->find('\n'), std::string::npos) << *layer;

  const std::vector<VerifiedSignature> verified = VerifyOrFail(pkg.ref);
  ASSERT_EQ(verified.size(), 1u);
  EXPECT_TRUE(verified[0].Valid) << verified[0].Error;
  // A full round trip: the document parsed from the registry equals the one Sign returned,
  // including the signer label and the fraction of a second in the signing time.
  EXPECT_EQ(verified[0].Signature, doc);
  EXPECT_EQ(verified[0].KeyID, core::trust::KeyID("00000000CAFEF00D"));
  EXPECT_EQ(verified[0].Key, core::trust::KeyText(KeyA().Public));
  EXPECT_EQ(verified[0].Fingerprint, core::trust::Fingerprint(KeyA().Public));
}

// Checks the format against an independent implementation, so that a mistake shared by the signing
// and verifying code here could not pass unnoticed.
TEST_F(SigningTest, TheMinisignToolAcceptsTheSignature) {
  const Pushed pkg = PushPackage("acme/tool", "1.0", "one");
  const Signature doc = SignOrFail(pkg.ref, KeyA());
  // Written without a trailing newline, because the signature covers the digest text exactly and
  // one more byte would make it invalid. The key file does get a newline, which the document's key
  // text lacks.
  dir_.Put("check/digest", doc.Digest);
  dir_.Put("check/digest.minisig", doc.Sig);
  dir_.Put("check/key.pub", doc.PublicKey + "\n");

  // No signature file is named: minisign looks for the message file's name with ".minisig"
  // appended, hence the file name digest.minisig above.
  const core::trust::testing::ToolRun run = core::trust::testing::RunMinisign(
      dir_.Path("check"), {"-V", "-p", "key.pub", "-m", "digest"});
  EXPECT_TRUE(run.ok) << run.error << "\n" << run.out;
  EXPECT_THAT(run.out, HasSubstr("Trusted comment: qob package digest: " + pkg.digest));
}

TEST_F(SigningTest, ReSigningAddsAReferrerAndKeepsTheFirst) {
  const Pushed pkg = PushPackage("acme/tool", "1.0", "one");
  const Signature first = SignOrFail(pkg.ref, KeyA());
  // Ed25519 signatures are deterministic, so signing the same digest with the same key at the same
  // instant would give an identical document. Moving the clock by an hour makes the second one
  // distinct.
  trust::SetClock(base::FixedClock(kSignedAt.Add(std::chrono::hours(1))));
  // Signs through the pinned reference this time. It resolves to the same digest as the tag, so
  // both signatures hang on one subject.
  const Signature second = SignOrFail(pkg.pinned, KeyA());
  ASSERT_NE(first, second);

  const std::vector<VerifiedSignature> verified = VerifyOrFail(pkg.ref);
  std::vector<Signature> docs;
  for (const VerifiedSignature& v : verified) {
    EXPECT_TRUE(v.Valid) << v.Error;
    docs.push_back(v.Signature);
  }
  EXPECT_THAT(docs, UnorderedElementsAreArray({first, second}));
}

// Verify must keep the order in which the client lists referrers. The test lists and fetches them
// itself and compares the payloads position by position.
TEST_F(SigningTest, TwoKeysGiveTwoResultsInTheClientsOrder) {
  const Pushed pkg = PushPackage("acme/tool", "1.0", "one");
  const Signature by_a = SignOrFail(pkg.ref, KeyA());
  const Signature by_b = SignOrFail(pkg.ref, KeyB());

  base::Result<ociclient::Resolved> resolved = ociclient::Resolve(kBg, pkg.ref, Anonymous());
  ASSERT_TRUE(resolved);
  base::Result<std::vector<oci::Descriptor>> listed = ociclient::ListReferrers(
      kBg, resolved->Repository, resolved->Descriptor, kArtifactTypeSignature);
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> listed_payloads;
  for (const oci::Descriptor& d : *listed) {
    // A payload that cannot be fetched becomes an empty string, which makes the comparison below
    // fail instead of passing over it.
    listed_payloads.push_back(
        ociclient::FetchReferrerPayload(kBg, resolved->Repository, d).value_or(""));
  }

  const std::vector<VerifiedSignature> verified = VerifyOrFail(pkg.ref);
  std::vector<std::string> verified_payloads;
  for (const VerifiedSignature& v : verified) {
    EXPECT_TRUE(v.Valid) << v.Error;
    verified_payloads.push_back(Compact(v.Signature));
  }
  EXPECT_EQ(verified_payloads, listed_payloads);
  // Compared in any order, since the listing order need not be the order of signing.
  EXPECT_THAT(verified_payloads, UnorderedElementsAreArray({Compact(by_a), Compact(by_b)}));
}

TEST_F(SigningTest, AMalformedReferenceFailsWithTheClientsError) {
  // Repository paths must be lower case, so this reference fails in the parser. The expected text
  // comes from the client, which shows that Sign and Verify add no prefix of their own.
  const std::string ref = Ref("Acme/Tool:1.0");
  base::Result<ociclient::RepositoryRef> parsed = ociclient::NewRepository(ref, Anonymous());
  ASSERT_FALSE(parsed);
  const std::string want = parsed.error().message();
  ASSERT_THAT(want, StartsWith("parse reference: "));

  base::Result<Signature> signed_ = Sign(kBg, ref, "", KeyA(), Anonymous());
  ASSERT_FALSE(signed_);
  EXPECT_EQ(signed_.error().message(), want);
  base::Result<std::vector<VerifiedSignature>> verified = Verify(kBg, ref, Anonymous());
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().message(), want);
}

// With no policy file signatures are required by default, and a valid one from a key not seen
// before is enough. The gate then records that key for the repository.
TEST_F(SigningTest, FirstSignedUseIsAcceptedAndPinsTheRepository) {
  const Pushed pkg = PushPackage("acme/tool", "1.0", "one");
  SignOrFail(pkg.ref, KeyA(), "release job");
  const std::string home = dir_.Path("home");

  base::Error err = Gate(home, pkg.pinned);
  ASSERT_FALSE(err) << err.message();
  base::Result<core::trust::KnownKeys> known =
      core::trust::LoadKnownKeys(core::trust::DefaultKnownKeysPath(home));
  ASSERT_TRUE(known) << known.error().message();
  ASSERT_EQ(known->Repositories.size(), 1u);
  const std::vector<core::trust::KnownKey>& entries = known->Repositories[RepoKey("acme/tool")];
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].KeyID, core::trust::KeyID("00000000CAFEF00D"));
  EXPECT_EQ(entries[0].PublicKey, core::trust::KeyText(KeyA().Public));
  // The label is copied from the signature document into the entry.
  EXPECT_EQ(entries[0].Signer, "release job");
  // Only known-keys.json is written: accepting a first use does not create a policy file, and the
  // warning about pinned keys concerns keys named in policy rules.
  EXPECT_FALSE(ociclient::testing::Exists(core::trust::DefaultPolicyPath(home)));
  EXPECT_THAT(warnings_, IsEmpty());
}

// The known key is held against the signature whether or not the policy requires signatures, so
// both cases must refuse the second version with the same kind of error.
TEST_F(SigningTest, AChangedKeyIsRefusedAndTheKnownKeysStayUnchanged) {
  struct Case {
    std::string name;
    std::optional<Policy> policy;  // none: no policy file
  };
  const std::vector<Case> cases = {
      {"no_policy_file", std::nullopt},
      {"signatures_not_required", Policy{.RequireSignatures = false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string home = dir_.Path(c.name);
    if (c.policy) {
      ASSERT_FALSE(core::trust::SavePolicy(core::trust::DefaultPolicyPath(home), *c.policy));
    }
    const std::string repo = c.name + "/tool";
    const Pushed v1 = PushPackage(repo, "1", c.name + " one");
    SignOrFail(v1.ref, KeyA());
    // This accepted first version pins A's key for the repository; without it B's key would count
    // as a first use below.
    ASSERT_FALSE(Gate(home, v1.pinned));
    // The content differs so that version 2 gets its own digest. With equal content it would carry
    // A's signature as well as B's.
    const Pushed v2 = PushPackage(repo, "2", c.name + " two");
    SignOrFail(v2.ref, KeyB());

    // The refusal text is Reconcile's, seen on a copy of the file.
    const std::string known_path = core::trust::DefaultKnownKeysPath(home);
    const std::string before = ReadOr(known_path);
    const std::string copy = dir_.Put(c.name + "-copy.json", before);
    // Reconcile runs on a copy because it may write to the file it is given, while the original
    // must stay as it was for the gate's own run.
    const base::Error want = core::trust::Reconcile(copy, RepoKey(repo), VerifyOrFail(v2.pinned));
    ASSERT_THAT(want.message(), HasSubstr(": signing key changed -- "));

    base::Error err = Gate(home, v2.pinned);
    EXPECT_EQ(cliutil::ExitCode(err), cliutil::ExitTrust);
    EXPECT_TRUE(base::Is(err, core::trust::ErrRefused));
    EXPECT_EQ(err.message(), want.message());
    // Compared as text, so even a rewrite with the same meaning but another layout would fail.
    EXPECT_EQ(ReadOr(known_path), before);
  }
}

// Each case has its own home and its own repository, so neither a policy nor a pinned key carries
// over to the next.
TEST_F(SigningTest, ThePolicyDecidesOnlyWhenItRequiresSignatures) {
  // B never signs in this test, so a rule that allows only this key cannot be met.
  const core::trust::KeyID other = core::trust::ID(KeyB().Public);
  const core::trust::KeyID signer = core::trust::ID(KeyA().Public);
  const std::string kUnsigned =
      "unsigned, and this host requires a signature for every package by default";
  struct Case {
    std::string name;
    std::optional<Policy> policy;  // none: no policy file
    bool signed_by_a;
    std::string refusal;  // the decision's reason; empty when accepted
  };
  const std::vector<Case> cases = {
      {"no_file_unsigned", std::nullopt, false, kUnsigned},
      {"no_file_signed", std::nullopt, true, ""},
      {"not_required_unsigned", Policy{.RequireSignatures = false}, false, ""},
      {"not_required_rule_for_another_key",
       Policy{.RequireSignatures = false,
              .Rules = std::vector<Rule>{{.Namespace = "acme/*", .AllowedKeys = {other}}}},
       true, ""},
      {"required_rule_for_another_key",
       Policy{.RequireSignatures = true,
              .Rules = std::vector<Rule>{{.Namespace = "acme/*", .AllowedKeys = {other}}}},
       // The package calls itself acme/tool in a repository of another name:
       // the refusal names both.
       true,
       "as acme/tool (its name): a trust policy rule covers this namespace/type, but no allowed "
       "key matched; as required_rule_for_another_key/tool (the repository it comes from): no "
       "curated trust-policy rule covers this namespace, accepted on a valid, TOFU-consistent "
       "signature"},
      {"required_rule_for_the_signer",
       Policy{.RequireSignatures = true,
              .Rules = std::vector<Rule>{{.Namespace = "acme/*", .AllowedKeys = {signer}}},
              .Keys = {{signer, core::trust::KeyText(KeyA().Public)}}},
       true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string home = dir_.Path(c.name);
    if (c.policy) {
      ASSERT_FALSE(core::trust::SavePolicy(core::trust::DefaultPolicyPath(home), *c.policy));
    }
    const Pushed pkg = PushPackage(c.name + "/tool", "1", c.name);
    if (c.signed_by_a) SignOrFail(pkg.ref, KeyA());

    base::Error err = Gate(home, pkg.pinned);
    if (c.refusal.empty()) {
      EXPECT_FALSE(err) << err.message();
      continue;
    }
    EXPECT_EQ(cliutil::ExitCode(err), cliutil::ExitTrust);
    EXPECT_EQ(err.message(),
              "refusing " + pkg.pinned + ": " + c.refusal + " (see \"qob trust policy show\")");
  }
}

// The rule names the key by ID alone. On the first valid signature from that ID the gate records
// the full public key in the policy and warns, so that someone can compare the fingerprint.
TEST_F(SigningTest, ARuleKeyWithoutRecordedKeyIsPinnedIntoThePolicy) {
  const core::trust::KeyID id = core::trust::ID(KeyA().Public);
  const std::string home = dir_.Path("home");
  const std::string policy_path = core::trust::DefaultPolicyPath(home);
  ASSERT_FALSE(core::trust::SavePolicy(
      policy_path,
      Policy{.RequireSignatures = true,
             .Rules = std::vector<Rule>{{.Namespace = "acme/*", .AllowedKeys = {id}}}}));
  const Pushed pkg = PushPackage("acme/tool", "1", "one");
  SignOrFail(pkg.ref, KeyA());

  base::Error err = Gate(home, pkg.pinned);
  ASSERT_FALSE(err) << err.message();
  base::Result<Policy> policy = core::trust::LoadPolicy(policy_path);
  ASSERT_TRUE(policy) << policy.error().message();
  EXPECT_EQ(policy->KeyFor(id), core::trust::KeyText(KeyA().Public));
  EXPECT_THAT(warnings_, ElementsAre("trust policy: key " + id.str() +
                                     " had no recorded public key; pinned "
                                     "it now to " +
                                     core::trust::Fingerprint(KeyA().Public) +
                                     " (check this fingerprint against the publisher's)"));

  // Once recorded, the key is not pinned again.
  const std::string saved = ReadOr(policy_path);
  // The second pass finds the recorded key, so it neither rewrites the policy file nor warns
  // again: the count stays at one.
  ASSERT_FALSE(Gate(home, pkg.pinned));
  EXPECT_EQ(ReadOr(policy_path), saved);
  EXPECT_EQ(warnings_.size(), 1u);
}

TEST_F(SigningTest, AMovedTagCannotChangeWhatIsChecked) {
  const Pushed signed_pkg = PushPackage("acme/tool", "1", "signed content");
  SignOrFail(signed_pkg.ref, KeyA());
  // Pushing to the same tag moves it. signed_pkg.ref now resolves to this unsigned content, while
  // signed_pkg.pinned still names the signed one.
  const Pushed moved = PushPackage("acme/tool", "1", "other content");
  ASSERT_NE(moved.digest, signed_pkg.digest);
  const std::string home = dir_.Path("home");

  base::Error pinned = Gate(home, signed_pkg.pinned);
  EXPECT_FALSE(pinned) << pinned.message();
  // Refused although the home already knows A's key from the pinned check just before: a known key
  // does not replace a signature on the content itself.
  base::Error by_tag = Gate(home, signed_pkg.ref);
  EXPECT_EQ(cliutil::ExitCode(by_tag), cliutil::ExitTrust);
  EXPECT_EQ(by_tag.message(), "refusing " + signed_pkg.ref +
                                  ": unsigned, and this host requires a signature for every "
                                  "package by default (see \"qob trust policy show\")");
}

TEST_F(SigningTest, FailuresBeforeADecisionCarryNoExitCodeAndWriteNothing) {
  const Pushed pkg = PushPackage("acme/tool", "1", "one");
  SignOrFail(pkg.ref, KeyA());
  // The digest is a real one, so the closed port is the only thing wrong with this reference.
  const std::string unreachable =
      fmt::format("127.0.0.1:{}/acme/tool@{}", ClosedPort(), pkg.digest);
  const std::string missing = Ref("acme/tool:2");
  const std::string malformed = Ref("acme/tool:bad tag");
  struct Case {
    std::string name;
    std::string ref;
    std::string policy_file;  // content of trust-policy.json; empty for none
    std::string want_prefix;
    int want_code = cliutil::ExitError;  // an invalid reference is invalid input
  };
  // Each case breaks one thing. The malformed policy is paired with a properly signed package, so
  // the error can come only from the policy file.
  const std::vector<Case> cases = {
      {"malformed_policy", pkg.pinned, "{\"require_signatures\": tru",
       "parse " + dir_.Path("malformed_policy/trust-policy.json") + ": json: "},
      {"malformed_reference", malformed, "", "parse reference: ", cliutil::ExitUsage},
      {"unreachable_registry", unreachable, "",
       "trust check for " + unreachable + " failed: resolve " + unreachable + ": "},
      {"missing_tag", missing, "",
       "trust check for " + missing + " failed: resolve " + missing + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string home = dir_.Path(c.name);
    // Created up front so that the listing at the end has a directory to read even when nothing is
    // written.
    ASSERT_FALSE(base::fs::MkdirAll(home));
    if (!c.policy_file.empty()) dir_.Put(c.name + "/trust-policy.json", c.policy_file);

    base::Error err = Gate(home, c.ref);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), StartsWith(c.want_prefix));
    // The exit code does not come from a CodedError, the type refusals use to carry theirs;
    // ExitCode derives it from the plain error.
    EXPECT_EQ(base::As<cliutil::CodedError>(err), nullptr);
    EXPECT_EQ(cliutil::ExitCode(err), c.want_code);
    const std::vector<std::string> want_files = c.policy_file.empty()
                                                    ? std::vector<std::string>{}
                                                    : std::vector<std::string>{"trust-policy.json"};
    // The home may hold only the policy file the test itself put there.
    EXPECT_EQ(ociclient::testing::Names(home), want_files);
  }
}

TEST_F(SigningTest, AnUnreadableKnownKeysFileIsNotARefusal) {
  const Pushed pkg = PushPackage("acme/tool", "1", "one");
  SignOrFail(pkg.ref, KeyA());
  const std::string home = dir_.Path("home");
  // A directory in the file's place makes reading fail whatever the user's permissions are, so
  // this also works when the tests run as root.
  ASSERT_FALSE(base::fs::MkdirAll(core::trust::DefaultKnownKeysPath(home)));

  base::Error err = Gate(home, pkg.pinned);
  ASSERT_TRUE(err);
  // The gate could not reach a decision, which callers must be able to tell from a refusal:
  // neither ErrRefused nor exit code 6.
  EXPECT_FALSE(base::Is(err, core::trust::ErrRefused));
  EXPECT_EQ(cliutil::ExitCode(err), cliutil::ExitError);
}

// What the real registry cannot show: a failing push and a referrer whose
// payload cannot be fetched, on the scripted registry.
class SigningFaultTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    fake_ = FakeRegistry::Start();
    ASSERT_NE(fake_, nullptr);
    host_ = fake_->host();
  }

  // The blob path of doc's referrer payload.
  static std::string PayloadPath(const Signature& doc) {
    // Blobs are addressed by the digest of their content, so the path follows from the document
    // alone. It lets a test break just this payload while the listing and the manifest still load.
    return "/blobs/" + oci::DescriptorFor(kArtifactTypeSignature, Compact(doc)).digest;
  }

  std::unique_ptr<FakeRegistry> fake_;
};

// The gate decides over the trust files as they are once the signatures
// have arrived, under the trust lock: a change made while it talked to the
// registry (here: a rule added, signatures required) is kept when it
// saves a pin, never undone by a save of what it loaded before.
TEST_F(SigningFaultTest, AChangeMadeDuringTheDownloadIsKept) {
  // Credentials are asked for once the registry challenges the gate's
  // first request: the moment a command changes the policy meanwhile.
  fake_ = FakeRegistry::Start(
      {.auth = FakeRegistry::Auth::kBasic, .username = "ann", .password = "pw"});
  // This replaces the registry started in SetUp, so host_ and credential_ have to follow before
  // anything is pushed.
  ASSERT_NE(fake_, nullptr);
  host_ = fake_->host();
  credential_ = [](const base::Context&, const std::string&) -> base::Result<oci::Credential> {
    return oci::Credential{.username = "ann", .password = "pw"};
  };
  const core::trust::KeyID id = core::trust::ID(KeyA().Public);
  const std::string home = dir_.Path("home");
  const std::string policy_path = core::trust::DefaultPolicyPath(home);
  // The starting point has one rule, no recorded key, and signatures not required.
  ASSERT_FALSE(core::trust::SavePolicy(
      policy_path,
      Policy{.RequireSignatures = false,
             .Rules = std::vector<Rule>{{.Namespace = "acme/*", .AllowedKeys = {id}}}}));
  const Pushed pkg = PushPackage("acme/tool", "1", "one");
  SignOrFail(pkg.ref, KeyA());

  // Credentials may be asked for more than once. The flag applies the change a single time; a
  // second run would add the rule again and break the count of two at the end.
  bool changed = false;
  const ociclient::CredentialFunc meanwhile =
      [&](const base::Context& ctx, const std::string& host) -> base::Result<oci::Credential> {
    if (!changed) {
      changed = true;
      base::Result<bool> r =
          core::trust::ChangePolicy(policy_path, [](Policy& p) -> base::Result<bool> {
            p.RequireSignatures = true;
            p.Rules->push_back(Rule{.Namespace = "other/*"});
            return true;
          });
      EXPECT_TRUE(r) << r.error().message();
    }
    return credential_(ctx, host);
  };
  // Calls Enforce directly because Gate passes anonymous credentials and would not run the
  // callback.
  base::Error err = Enforce(kBg, home, pkg.pinned, "acme/tool", "generic", meanwhile);
  ASSERT_FALSE(err) << err.message();
  // Without this check the test could pass even if the policy had never been changed during the
  // gate's run.
  ASSERT_TRUE(changed);
  base::Result<Policy> policy = core::trust::LoadPolicy(policy_path);
  ASSERT_TRUE(policy) << policy.error().message();
  EXPECT_EQ(policy->KeyFor(id), core::trust::KeyText(KeyA().Public));  // the gate's pin
  EXPECT_TRUE(policy->RequireSignatures);                              // and the change
  ASSERT_TRUE(policy->Rules);
  // The rule saved at the start plus the one added by the callback.
  EXPECT_EQ(policy->Rules->size(), 2u);
}

TEST_F(SigningFaultTest, AFailedPushIsReportedAsSuch) {
  const Pushed pkg = PushPackage("acme/tool", "1", "one");
  // Injected only after the package is pushed, since that push also uploads a manifest. The count
  // of 100 is meant to outlast the client's retries.
  fake_->Inject({.method = "PUT", .path = "/manifests/", .count = 100, .status = 500});

  base::Result<Signature> doc = Sign(kBg, pkg.ref, "", KeyA(), Anonymous());
  ASSERT_FALSE(doc);
  // Two prefixes in a row: Sign's own, then the one of the step that failed while pushing the
  // referrer.
  EXPECT_THAT(doc.error().message(), StartsWith("push signature: push referrer manifest: "));
}

TEST_F(SigningFaultTest, AReferrerThatCannotBeFetchedIsAnInvalidEntry) {
  const Pushed pkg = PushPackage("acme/tool", "1", "one");
  const Signature doc = SignOrFail(pkg.ref, KeyA());
  // Only the payload is missing; the referrer is still listed. Verify therefore succeeds and
  // reports the problem in the entry, so one broken referrer does not hide the others.
  fake_->Inject({.method = "GET", .path = PayloadPath(doc), .count = 100, .status = 404});

  const std::vector<VerifiedSignature> verified = VerifyOrFail(pkg.pinned);
  ASSERT_EQ(verified.size(), 1u);
  EXPECT_FALSE(verified[0].Valid);
  EXPECT_FALSE(verified[0].Error.empty());
  // Nothing could be parsed, so the document and the key ID keep their empty defaults.
  EXPECT_EQ(verified[0].Signature, Signature{});
  EXPECT_TRUE(verified[0].KeyID.empty());
}

// Signature documents are small: a referrer whose payload is larger than
// any document could be is an invalid entry, and its payload is never
// fetched.
TEST_F(SigningFaultTest, AnOversizePayloadIsRefusedUnfetched) {
  const Pushed pkg = PushPackage("acme/tool", "1", "one");
  base::Result<ociclient::Resolved> target = ociclient::Resolve(kBg, pkg.pinned, Anonymous());
  ASSERT_TRUE(target) << target.error().message();
  // 128 * 1024 is 131072 bytes, twice the limit of 65536 that the expected error names.
  const std::string big(128 * 1024, ' ');
  ASSERT_TRUE(ociclient::PushReferrer(kBg, target->Repository, target->Descriptor,
                                      kArtifactTypeSignature, big));
  // A proper signature next to the oversize one shows that the bad entry does not stop the check
  // of the rest.
  SignOrFail(pkg.ref, KeyA());
  // Forgets the requests made while pushing, so that the count below covers only what Verify
  // fetches.
  fake_->ClearRequests();

  const std::vector<VerifiedSignature> verified = VerifyOrFail(pkg.pinned);
  ASSERT_EQ(verified.size(), 2u);
  EXPECT_FALSE(verified[0].Valid);
  EXPECT_THAT(verified[0].Error, HasSubstr("size exceeds limit: 131072 bytes, more than 65536"));
  // The size is known from the descriptor, so the entry is rejected before its blob is requested.
  EXPECT_EQ(fake_->Count("GET", "/blobs/" + base::SHA256Digest(big)), 0);
  EXPECT_TRUE(verified[1].Valid) << verified[1].Error;
}

TEST_F(SigningFaultTest, AVerifyCancelledWhileFetchingFails) {
  const Pushed pkg = PushPackage("acme/tool", "1", "one");
  const Signature doc = SignOrFail(pkg.ref, KeyA());
  // A single 503 is enough: it makes the client want to retry, and the wait before that retry is
  // where the cancellation happens.
  fake_->Inject({.method = "GET", .path = PayloadPath(doc), .count = 1, .status = 503});
  // The caller gives up while the payload fetch waits to retry.
  auto [ctx, cancel] = base::WithCancel(kBg);
  oci::RetryPolicy policy;
  // Stands in for the pause between attempts. It cancels the context and returns its error at
  // once, so the test does not really wait.
  policy.sleep = [cancel](const base::Context& c, base::Duration) {
    cancel();
    return c.Err();
  };
  ociclient::SetRetryPolicy(policy);

  base::Result<std::vector<VerifiedSignature>> verified = Verify(ctx, pkg.pinned, Anonymous());
  ASSERT_FALSE(verified);
  // Unlike a payload that is missing, which becomes an invalid entry, an ended context fails the
  // whole call, so a caller cannot mistake a half-finished check for a result.
  EXPECT_TRUE(base::Is(verified.error(), base::ErrCanceled)) << verified.error().message();
}

}  // namespace
}  // namespace qob::trust
