/*
 * Tests the store of accepted signing keys, a JSON file that maps each repository to the keys its
 * signatures may come from. Most tests pin entries in a real file under a temporary directory,
 * call the function under test, then load the file again and check entries, errors and captured
 * warnings. A changed inode stands for a write, so a call that accepts without saving can be told
 * from one that saves. Two fixture keys share one ID, which drives the cases where a matching ID
 * must not be enough. The later tests cover the file form, adding, removing and lookups.
 */
#include "core/trust/known_keys.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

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
using testing::InvalidBy;
using testing::KeyWithID;
using testing::PublicText;
using testing::ValidBy;
using tests::support::TempDir;

// One test splices this name unescaped into raw JSON, so it must not hold a quote or a backslash.
const std::string kRepo = "registry.example:5000/acme/tool";

// Keys A and B, F (another key claiming A's ID), a file in a temporary data
// home, and the warnings printed meanwhile.
class KnownKeysTest : public ::testing::Test {
 protected:
  // SetWarn hands back the handler it replaces. The new one captures this, so TearDown has to put
  // the old one back before the fixture is destroyed.
  void SetUp() override {
    previous_ = SetWarn([this](const std::string& m) { warnings_.push_back(m); });
  }
  void TearDown() override { SetWarn(previous_); }

  // The inode of the file, or none when it does not exist: a rewrite
  // (always a rename) changes it.
  std::optional<ino_t> Inode() const {
    // A failed stat gives none, so comparing two results also catches a file that came into being
    // in between.
    struct stat st;
    if (::stat(path_.c_str(), &st) != 0) return std::nullopt;
    return st.st_ino;
  }

  // A load error turns into an empty store here, so the checks that expect an error call
  // LoadKnownKeys themselves.
  KnownKeys Load() const { return LoadKnownKeys(path_).value_or(KnownKeys{}); }

  // Bypasses SaveKnownKeys, so a test can place legacy or malformed JSON. The relative name must
  // lead to the same file as path_.
  void Write(const std::string& json) const { dir_.Put("home/known-keys.json", json); }

  // A file pinning kRepo to the given entries.
  void Pin(std::vector<KnownKey> entries) const {
    // Starts from an empty store, so earlier contents of the file are replaced as a whole. The
    // second repository is a bystander that calls on kRepo must leave as it is. A failing
    // assertion in this helper ends only the helper, not the test that called it.
    KnownKeys keys;
    keys.Repositories[kRepo] = std::move(entries);
    keys.Repositories["other/repo"] = {KnownKey{ID(b_.Public()), KeyText(b_.Public())}};
    ASSERT_FALSE(SaveKnownKeys(path_, keys));
  }

  // The signer is empty and the time fixed, so an entry read back from the file can be compared
  // with a freshly built one.
  KnownKey Entry(const minisign::PrivateKey& k) const {
    return KnownKey{ID(k.Public()), KeyText(k.Public()), "", base::Time::Unix(1)};
  }

  minisign::PrivateKey a_ = KeyWithID(0xA);
  minisign::PrivateKey b_ = KeyWithID(0xB);
  // Must differ from a_ in its key bytes although the ID is the same; the forgery cases depend on
  // it.
  minisign::PrivateKey f_ = KeyWithID(0xA);
  TempDir dir_;
  // Initialised from dir_, so it has to be declared after it.
  std::string path_ = DefaultKnownKeysPath(dir_.Path("home"));
  std::vector<std::string> warnings_;
  WarnFunc previous_;
};

TEST_F(KnownKeysTest, FirstUsePinsTheFirstValidSignature) {
  base::Time before = base::Clock::SystemNow();
  // The invalid signature by B comes first and a valid one by B comes last, yet one entry, for A,
  // is expected. This shows that invalid signatures are skipped and that pinning stops at the
  // first valid one.
  ASSERT_FALSE(Reconcile(path_, kRepo, {InvalidBy(b_), ValidBy(a_, "ci"), ValidBy(b_)}));
  KnownKeys keys = Load();
  ASSERT_EQ(keys.Repositories.size(), 1u);
  ASSERT_EQ(keys.Repositories[kRepo].size(), 1u);
  const KnownKey& k = keys.Repositories[kRepo][0];
  EXPECT_EQ(k.KeyID.str(), "000000000000000A");
  EXPECT_EQ(k.PublicKey, KeyText(a_.Public()));
  EXPECT_EQ(k.Signer, "ci");
  // The bounds are inclusive because the clock may not advance between two readings.
  EXPECT_GE(k.AddedAt, before);
  EXPECT_LE(k.AddedAt, base::Clock::SystemNow());
  EXPECT_TRUE(warnings_.empty());
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits; what is left must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(KnownKeysTest, UnsignedContentNeverReadsTheFile) {
  EXPECT_FALSE(Reconcile(path_, kRepo, {}));
  // With no signatures there is nothing to pin, so the call must not create the file either.
  EXPECT_FALSE(Inode());
  Write("not json");  // not even a broken file matters
  EXPECT_FALSE(Reconcile(path_, kRepo, {}));
  // Signed content is held against the file, also when no signature is
  // valid: a pinned repository refuses that.
  EXPECT_TRUE(Reconcile(path_, kRepo, {InvalidBy(a_)}));
  // A valid signature for a repository not yet seen would normally be pinned. The error shows that
  // a file that cannot be parsed is not taken for an empty store and overwritten.
  EXPECT_TRUE(Reconcile(path_, kRepo, {ValidBy(a_)}));
}

TEST_F(KnownKeysTest, Reconcile) {
  const std::string kChanged = "signing key changed";
  const std::string kForged = "claims the accepted key id";
  const std::string kInvalid = "it carries no valid signature, only invalid ones";
  // An entry that has an ID but no public key, so there is nothing to compare a signature's key
  // with until one is bound to it.
  KnownKey legacy{KeyID("a"), "", "old", base::Time::Unix(1)};
  struct Case {
    std::string name;
    std::vector<KnownKey> pinned;
    std::vector<VerifiedSignature> sigs;
    std::string refusal;  // empty: accepted
    // Whether the call is expected to replace the file, which is checked apart from whether it
    // accepts.
    bool rewrites;
  } cases[] = {
      {"same key", {Entry(a_)}, {ValidBy(a_)}, "", false},
      {"unsigned for a pinned repository", {Entry(a_)}, {}, "", false},
      {"only an invalid signature for a pinned repository",
       {Entry(a_)},
       {InvalidBy(b_)},
       kInvalid,
       false},
      {"only invalid signatures, one by the accepted key",
       {Entry(a_)},
       {InvalidBy(a_), InvalidBy(b_)},
       kInvalid,
       false},
      {"invalid signature next to the accepted key",
       {Entry(a_)},
       {InvalidBy(b_), ValidBy(a_)},
       "",
       false},
      {"only an invalid signature for a new repository", {}, {InvalidBy(a_)}, "", false},
      {"new key only", {Entry(a_)}, {ValidBy(b_)}, kChanged, false},
      {"forged id", {Entry(a_)}, {ValidBy(f_)}, kForged, false},
      {"forged id next to the accepted key", {Entry(a_)}, {ValidBy(f_), ValidBy(a_)}, "", false},
      {"new key next to the accepted key", {Entry(a_)}, {ValidBy(b_), ValidBy(a_)}, "", false},
      {"second accepted key", {Entry(b_), Entry(a_)}, {ValidBy(a_)}, "", false},
      {"forgery among new keys is reported",
       {Entry(a_)},
       {ValidBy(b_), ValidBy(f_)},
       kForged,
       false},
      {"legacy entry gets the key", {legacy}, {ValidBy(a_)}, "", true},
      {"legacy entry, keyless signature",
       {legacy},
       {[&] {
         // With the key text removed, the signature can match the legacy entry by ID but offers no
         // key to bind, so it is accepted without a write.
         VerifiedSignature v = ValidBy(a_);
         v.Key = "";
         return v;
       }()},
       "",
       false},
      {"empty list is first use", {}, {ValidBy(b_)}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a newly written file, so no case depends on the one before it.
    Pin(c.pinned);
    warnings_.clear();
    // Has to be read after Pin, because Pin replaces the file itself.
    std::optional<ino_t> before = Inode();
    KnownKeys loaded = Load();
    base::Error err = Reconcile(path_, kRepo, c.sigs);
    if (c.refusal.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      // The error kind is checked as well as the text, since a failure to load the file would also
      // be an error but not a refusal.
      EXPECT_TRUE(base::Is(err, ErrRefused));
      EXPECT_THAT(err.message(), HasSubstr(c.refusal));
    }
    EXPECT_EQ(Inode() != before, c.rewrites);
    if (!c.rewrites) {
      EXPECT_EQ(Load(), loaded);
    }
    // Also checked for cases that rewrite: the whole file is written anew, and the bystander
    // repository must survive that.
    EXPECT_EQ(Load().Repositories["other/repo"], loaded.Repositories["other/repo"]);
  }
}

TEST_F(KnownKeysTest, LegacyEntryIsBoundOnceWithAWarning) {
  Write(R"({")" + kRepo +
        R"(": [{"key_id": "a", "signer": "old", "added_at": "2020-01-02T03:04:05.5Z"}]})");
  ASSERT_FALSE(Reconcile(path_, kRepo, {ValidBy(a_)}));
  // Binding trusts the first key seen under the ID, so it is announced with a fingerprint the user
  // can compare.
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0], kRepo +
                              ": accepted key 000000000000000A had no recorded public key; pinned "
                              "it now to " +
                              Fingerprint(a_.Public()) +
                              " (check this fingerprint against the publisher's)");
  KnownKey bound = Load().Repositories[kRepo][0];
  EXPECT_EQ(bound.PublicKey, KeyText(a_.Public()));
  // The signer and time stay those of the recorded entry; binding fills in only the key.
  EXPECT_EQ(bound.Signer, "old");
  // The last argument is in nanoseconds: the .5 in the file is 500000000.
  EXPECT_EQ(bound.AddedAt, base::Time::Date(2020, 1, 2, 3, 4, 5, 500000000));
  // From now on keys are compared.
  base::Error err = Reconcile(path_, kRepo, {ValidBy(f_)});
  EXPECT_TRUE(base::Is(err, ErrRefused));
  // Still the one warning from the binding; the refusal is reported through the error alone.
  EXPECT_EQ(warnings_.size(), 1u);
}

TEST_F(KnownKeysTest, RefusalTexts) {
  // The second entry's ID is not a hexadecimal number, and the messages below must list it just as
  // it was written. Refusals do not write, so this one file serves all three calls.
  Pin({Entry(a_), KnownKey{KeyID("NOT-AN-ID"), "", "", {}}});
  base::Error changed = Reconcile(path_, kRepo, {ValidBy(b_)});
  EXPECT_EQ(
      changed.message(),
      "refusing " + kRepo +
          ": signing key changed -- accepted key(s) [000000000000000A NOT-AN-ID], but this "
          "content is signed with 000000000000000B (fingerprint " +
          Fingerprint(b_.Public()) +
          ") instead. If you have independently verified the new key's fingerprint (e.g. "
          "against the publisher's own announcement), either run \"qob trust known-keys add " +
          kRepo +
          " <public-key-file>\" to accept it alongside the existing one(s), or \"qob trust "
          "known-keys forget " +
          kRepo + "\" to replace them outright, then try again.");
  // Each invalid signature is listed with its own reason, in the order given and joined by
  // semicolons.
  base::Error invalid = Reconcile(path_, kRepo, {InvalidBy(a_), InvalidBy(b_)});
  EXPECT_EQ(invalid.message(),
            "refusing " + kRepo +
                ": it carries no valid signature, only invalid ones (invalid signature by key "
                "000000000000000A: signature digest does not match the resolved package digest; "
                "invalid signature by key 000000000000000B: signature digest does not match the "
                "resolved package digest), while the repository's accepted key(s) are "
                "[000000000000000A NOT-AN-ID]");
  base::Error forged = Reconcile(path_, kRepo, {ValidBy(f_)});
  EXPECT_EQ(forged.message(),
            "refusing " + kRepo +
                ": it is signed with a key that claims the accepted key id 000000000000000A but "
                "is a different key (fingerprint " +
                Fingerprint(f_.Public()) +
                ") -- a key id is only a label, so this signature does not come from the "
                "accepted key");
}

TEST_F(KnownKeysTest, FileForm) {
  KnownKeys keys;
  // Inserted before a/repo but expected after it, as the output is sorted by name. Its empty key
  // and signer are left out of the JSON, while the time at second 0 is still written.
  keys.Repositories["z/repo"] = {KnownKey{KeyID("000000000000000B"), "", "", base::Time::Unix(0)}};
  keys.Repositories["a/repo"] = {
      KnownKey{KeyID("000000000000000A"), "RWQkey", "me", base::Time::Unix(1, 500)}};
  ASSERT_FALSE(SaveKnownKeys(path_, keys));
  EXPECT_EQ(dir_.Read("home/known-keys.json"), R"({
  "a/repo": [
    {
      "key_id": "000000000000000A",
      "public_key": "RWQkey",
      "signer": "me",
      "added_at": "1970-01-01T00:00:01.0000005Z"
    }
  ],
  "z/repo": [
    {
      "key_id": "000000000000000B",
      "added_at": "1970-01-01T00:00:00Z"
    }
  ]
}
)");
  // The members left out of the JSON must come back as empty values, so the loaded store equals
  // the saved one.
  EXPECT_EQ(Load(), keys);

  // Lenient IDs: 15 digits and lower case compare equal to the 16-digit form.
  Write(R"({"r": [{"KEY_ID": "00000000000000a"}, {"key_id": "b"}], "n": null})");
  // The member name is matched in upper case too, and the short ID b is padded to 16 digits. A
  // null list leaves the repository unpinned.
  KnownKeys lenient = Load();
  EXPECT_TRUE(lenient.Repositories["r"][0].KeyID.Is(KeyID("000000000000000A")));
  EXPECT_EQ(lenient.Repositories["r"][1].KeyID.str(), "000000000000000B");
  EXPECT_FALSE(lenient.Pinned("n"));
  EXPECT_TRUE(lenient.Pinned("r"));

  // A null entry is a zero key: it pins nothing that a signature could match.
  Write(R"({"r": [null, {"key_id": "a"}]})");
  KnownKeys with_null = Load();
  ASSERT_EQ(with_null.Repositories["r"].size(), 2u);
  EXPECT_EQ(with_null.Repositories["r"][0], KnownKey{});
  EXPECT_TRUE(with_null.Repositories["r"][1].KeyID.Is(KeyID("000000000000000A")));

  Write("null");
  EXPECT_TRUE(Load().Repositories.empty());
  Write("[");
  // Cut-off JSON must be an error, as must the numeric key_id below, which is not converted to a
  // string.
  EXPECT_FALSE(LoadKnownKeys(path_));
  Write(R"({"r": [{"key_id": 5}]})");
  EXPECT_FALSE(LoadKnownKeys(path_));
  EXPECT_EQ(RepositoryKey("localhost:5000", "acme/tool"), "localhost:5000/acme/tool");
}

TEST_F(KnownKeysTest, AddKnownKey) {
  std::string a_text = KeyText(a_.Public());
  ASSERT_FALSE(AddKnownKey(path_, kRepo, KeyID("a"), a_text, "alice"));
  KnownKey added = Load().Repositories[kRepo][0];
  // The ID is passed as "a" but stored in its padded 16-digit form.
  EXPECT_EQ(added.KeyID.str(), "000000000000000A");
  EXPECT_EQ(added.Signer, "alice");
  EXPECT_FALSE(added.AddedAt.IsZero());

  std::optional<ino_t> inode = Inode();
  // Same key (in its two-line form), or a bare ID: no write.
  EXPECT_FALSE(AddKnownKey(path_, kRepo, ID(a_.Public()), testing::PublicText(a_), "x"));
  EXPECT_FALSE(AddKnownKey(path_, kRepo, KeyID("A"), "", "x"));
  EXPECT_EQ(Inode(), inode);
  // Another key under the accepted ID.
  base::Error err = AddKnownKey(path_, kRepo, KeyID("a"), KeyText(f_.Public()), "");
  ASSERT_TRUE(err);
  // The message repeats the ID as the caller wrote it, not padded.
  EXPECT_EQ(err.message(), kRepo + " already accepts a different key with id a");
  // This is an ordinary error, so callers that test for ErrRefused do not take it for rejected
  // content.
  EXPECT_FALSE(base::Is(err, ErrRefused));
  EXPECT_EQ(Inode(), inode);

  // A second key is appended; a bare ID becomes a legacy entry that a
  // later call binds, keeping its signer.
  ASSERT_FALSE(AddKnownKey(path_, kRepo, ID(b_.Public()), "", "bob"));
  ASSERT_FALSE(AddKnownKey(path_, kRepo, ID(b_.Public()), KeyText(b_.Public()), "ignored"));
  std::vector<KnownKey> list = Load().Repositories[kRepo];
  // Two entries, not three: the second call for B fills in the bare entry in place, and its signer
  // argument is not used.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].PublicKey, KeyText(b_.Public()));
  EXPECT_EQ(list[1].Signer, "bob");
}

TEST_F(KnownKeysTest, RemoveAndForget) {
  // Two of the three entries have the ID A, one with a key and one without, so removal by ID has
  // to take out both.
  Pin({Entry(a_), Entry(b_), KnownKey{KeyID("a"), "", "", {}}});
  std::optional<ino_t> inode = Inode();
  EXPECT_EQ(RemoveKnownKey(path_, kRepo, KeyID("C")), false);
  EXPECT_EQ(RemoveKnownKey(path_, "no/repo", KeyID("A")), false);
  EXPECT_EQ(ForgetKnownKey(path_, "no/repo"), false);
  // None of the three calls found anything to remove, so none may write.
  EXPECT_EQ(Inode(), inode);

  EXPECT_EQ(RemoveKnownKey(path_, kRepo, KeyID("0a")), true);  // both A entries
  EXPECT_EQ(Load().Repositories[kRepo], std::vector<KnownKey>{Entry(b_)});
  EXPECT_EQ(RemoveKnownKey(path_, kRepo, KeyID("b")), true);
  // Removing the last entry drops the repository's name as well, instead of leaving an empty list.
  EXPECT_EQ(Load().Repositories.count(kRepo), 0u);  // the member is gone
  EXPECT_EQ(ForgetKnownKey(path_, "other/repo"), true);
  // The bystander from Pin was the last one left. The file stays, holding an empty object.
  EXPECT_EQ(dir_.Read("home/known-keys.json"), "{}\n");
}

TEST_F(KnownKeysTest, Queries) {
  KnownKeys keys;
  // The first A entry has no key, so a lookup by ID must go on to the third entry to find one.
  keys.Repositories["r1"] = {KnownKey{KeyID("A"), ""}, KnownKey{KeyID("B"), "garbage"}, Entry(a_)};
  keys.Repositories["r2"] = {Entry(b_)};
  EXPECT_EQ(KnownPublicKey(keys, KeyID("a")), KeyText(a_.Public()));
  // The recorded text is returned as it is, without being parsed.
  EXPECT_EQ(KnownPublicKey(keys, KeyID("B")), "garbage");
  EXPECT_EQ(KnownPublicKey(keys, KeyID("C")), "");
  // Of the three entries only one gives a key: the empty text and the one that does not parse are
  // left out.
  EXPECT_EQ(AcceptedKeys(keys, "r1"), std::vector<PublicKey>{a_.Public()});

  // The sole key of an ID: the same key under several repositories (also
  // written differently) binds; a different key under the same ID does not.
  keys.Repositories["s1"] = {KnownKey{KeyID("a"), PublicText(a_)}};
  // Keys are compared after parsing, so the two-line text in s1 agrees with the one-line text in
  // r1, and the one-line form is returned.
  EXPECT_EQ(SoleKnownPublicKey(keys, KeyID("A")), KeyText(a_.Public()));
  EXPECT_EQ(SoleKnownPublicKey(keys, KeyID("C")), "");
  keys.Repositories["s2"] = {Entry(f_)};
  base::Result<std::string> claimed = SoleKnownPublicKey(keys, KeyID("a"));
  ASSERT_FALSE(claimed);
  // The message names one repository for each of the two keys, so s1, which agrees with r1, is not
  // mentioned.
  EXPECT_EQ(claimed.error().message(),
            "key id 000000000000000A is recorded with different public keys (for r1 and s2); name "
            "the public key file instead of the id");
  EXPECT_TRUE(AcceptedKeys(keys, "r3").empty());

  Policy policy{.Rules = std::vector{Rule{"x/*", "", {KeyID("a"), KeyID("C")}},
                                     Rule{"y", "", {KeyID("000000000000000A"), KeyID("D")}}}};
  policy.SetKey(KeyID("D"), "k");
  // The rules name three distinct IDs, as "a" and its 16-digit form are one. D has a key in the
  // policy itself, which leaves two; A is in the store and C is not.
  EXPECT_EQ(UnrecordedKeys(keys, policy), std::make_pair(1, 2));  // A and C
  EXPECT_EQ(UnrecordedKeys(KnownKeys{}, Policy{}), std::make_pair(0, 0));
}

}  // namespace
}  // namespace qob::core::trust
