/*
 * Checks key pair files on disk, signing keys made on first use in a file or in a KeyStore, and
 * Ed25519 signatures in both directions. The file tests run on a fixture with its own temporary
 * directory and cheaper scrypt limits, while the store tests run against a scripted in-memory
 * store whose counters show which calls were made. A common thread is that a key already present,
 * even an unusable one, must be reported and never replaced. Results are compared with the
 * minisign tool, OpenSSL, libsodium and a published vector, so that the code is not judged only by
 * its own output.
 */
#include "internal/trust/keys.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/fs.hpp"
#include "core/trust/testing.hpp"
#include "internal/trust/trust.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::trust {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using tests::support::TempDir;
namespace minisign = core::trust::minisign;

// Each limit is 1/64 of the default checked in DefaultsAreTheToolsOwn: 33554432 / 64 = 524288 and
// 1073741824 / 64 = 16777216.
constexpr minisign::ScryptLimits kFastLimits{524288, 16777216};

// A failed stat gives 0, so a missing file shows up as a wrong mode in the comparison. The mask
// drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100600 becomes
// 0600.
mode_t Mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// An unreadable file reads as the empty text. Tests that must tell a missing file from an empty
// one call ReadFile themselves.
std::string Read(const std::string& path) { return base::fs::ReadFile(path).value_or(""); }

// Two hex digits make one byte, so 64 digits give a 32-byte key. The conversion status is not
// looked at, so callers pass well-formed hex of even length.
std::string FromHex(std::string_view hex) {
  std::string out(hex.size() / 2, '\0');
  sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), hex.data(), hex.size(),
                 nullptr, nullptr, nullptr);
  return out;
}

// Encrypted keys in these tests use small scrypt limits.
class KeysTest : public ::testing::Test {
 protected:
  // The limits live outside the fixture and outlast a test. Without the reset in TearDown, the
  // defaults test would pass or fail depending on the order in which the tests run.
  void SetUp() override { SetKeyEncryptionLimits(kFastLimits); }
  void TearDown() override { SetKeyEncryptionLimits(minisign::DefaultScryptLimits); }
  TempDir dir_;
};

// A plain TEST on purpose: under the KeysTest fixture SetUp would already have replaced the
// defaults.
TEST(KeyEncryptionLimits, DefaultsAreTheToolsOwn) {
  EXPECT_EQ(KeyEncryptionLimits(), (minisign::ScryptLimits{33554432, 1073741824}));
}

TEST_F(KeysTest, SaveAndLoadUnencrypted) {
  KeyPair pair = *GenerateKey();
  // Both halves need the same ID, because loading the private file has to give back the whole
  // public half, ID included. The small value also shows the zero padding to 16 digits in the
  // comment line.
  pair.Private.ID = pair.Public.ID = 0x000000000000BEEF;
  std::string path = dir_.Path("keys/sub/k");
  // A base::Error converts to true when it holds an error, so ASSERT_FALSE here means that saving
  // succeeded.
  ASSERT_FALSE(SaveKeyPair(path, pair, ""));
  EXPECT_EQ(Mode(dir_.Path("keys/sub")), 0700u);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(path + ".pub"), 0644u);

  std::string pub = Read(path + ".pub");
  EXPECT_EQ(pub, "untrusted comment: minisign public key: 000000000000BEEF\n" +
                     core::trust::KeyText(pair.Public) + "\n");
  EXPECT_EQ(*LoadPublicKey(path + ".pub"), pair.Public);
  EXPECT_EQ(*core::trust::ParseKeyText(pub), pair.Public);
  EXPECT_EQ(*MarshalPublicKey(pair.Public), pub);

  // An unencrypted key needs no password, and one that is given anyway does not make the load
  // fail.
  for (std::string_view password : {"", "anything"}) {
    base::Result<KeyPair> back = LoadPrivateKey(path, password);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->Public, pair.Public);
    EXPECT_EQ(back->Private.Key, pair.Private.Key);
  }
}

TEST_F(KeysTest, SaveAndLoadEncrypted) {
  KeyPair pair = *GenerateKey();
  std::string path = dir_.Path("k");
  ASSERT_FALSE(SaveKeyPair(path, pair, "correct horse"));
  EXPECT_TRUE(minisign::IsEncrypted(Read(path)));
  base::Result<KeyPair> back = LoadPrivateKey(path, "correct horse");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Public, pair.Public);

  // One candidate is empty and the other lacks just the last letter. Both must fail at the
  // decryption step, which the message prefix shows.
  for (std::string_view wrong : {"", "correct hors"}) {
    base::Result<KeyPair> refused = LoadPrivateKey(path, wrong);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), StartsWith("decrypt private key (wrong password?): "));
  }
}

TEST_F(KeysTest, KeyFilesWorkWithTheMinisignTool) {
  // Ours, encrypted, signs in the tool with the password on standard input.
  KeyPair pair = *GenerateKey();
  ASSERT_FALSE(SaveKeyPair(dir_.Path("ours.key"), pair, "pw"));
  dir_.Put("f", "data");
  // The password ends in a newline because the tool reads it as a line of input.
  auto sign = core::trust::testing::RunMinisign(
      dir_.path(), {"-S", "-s", "ours.key", "-m", "f", "-x", "f.sig"}, "pw\n");
  ASSERT_TRUE(sign.ok) << sign.error << sign.out;
  // Verifying with ours.key.pub ties the two saved files together: the tool signed with one and
  // checks with the other.
  auto verify = core::trust::testing::RunMinisign(
      dir_.path(), {"-V", "-p", "ours.key.pub", "-m", "f", "-x", "f.sig"});
  EXPECT_TRUE(verify.ok) << verify.error << verify.out;

  // The tool's unencrypted key loads as a pair matching its public file.
  auto gen =
      core::trust::testing::RunMinisign(dir_.path(), {"-G", "-W", "-p", "t.pub", "-s", "t.key"});
  ASSERT_TRUE(gen.ok) << gen.error << gen.out;
  // The -W option made this key without a password, hence the empty one here.
  base::Result<KeyPair> tool = LoadPrivateKey(dir_.Path("t.key"), "");
  ASSERT_TRUE(tool) << tool.error().message();
  EXPECT_EQ(tool->Public, *LoadPublicKey(dir_.Path("t.pub")));
}

TEST_F(KeysTest, SaveNewKeyPairNeverReplacesAKeyFile) {
  KeyPair first = *GenerateKey();
  std::string path = dir_.Path("keys/k");
  ASSERT_FALSE(SaveNewKeyPair(path, first, ""));
  EXPECT_EQ(Mode(dir_.Path("keys")), 0700u);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(path + ".pub"), 0644u);
  // Every generated pair is different, so unchanged text later proves that neither file was
  // overwritten.
  std::string secret = Read(path);
  std::string pub = Read(path + ".pub");
  EXPECT_EQ(pub, *MarshalPublicKey(first.Public));

  // Either file in the way refuses the new pair and keeps what is there.
  base::Error again = SaveNewKeyPair(path, *GenerateKey(), "");
  // The error must still be recognizable as "already exists" and not just carry some message.
  EXPECT_TRUE(base::fs::IsExist(again)) << again.message();
  EXPECT_EQ(Read(path), secret);
  EXPECT_EQ(Read(path + ".pub"), pub);
  dir_.Put("keys/only-pub.pub", "mine\n");
  base::Error pub_only = SaveNewKeyPair(dir_.Path("keys/only-pub"), *GenerateKey(), "");
  EXPECT_TRUE(base::fs::IsExist(pub_only)) << pub_only.message();
  EXPECT_EQ(Read(dir_.Path("keys/only-pub.pub")), "mine\n");
  // The private path was free in this case, yet nothing may appear there: a refused pair must not
  // leave one half behind.
  EXPECT_FALSE(base::fs::ReadFile(dir_.Path("keys/only-pub")));

  // No temporary file is left beside them.
  base::Result<std::vector<base::fs::DirEntry>> left = base::fs::ReadDir(dir_.Path("keys"));
  ASSERT_TRUE(left);
  std::vector<std::string> names;
  for (const base::fs::DirEntry& e : *left) names.push_back(e.name);
  // The comparison is ordered, so it also expects ReadDir to list the names sorted.
  EXPECT_EQ(names, (std::vector<std::string>{"k", "k.pub", "only-pub.pub"}));
}

TEST_F(KeysTest, LoadFailures) {
  base::Result<KeyPair> missing = LoadPrivateKey(dir_.Path("none"), "");
  ASSERT_FALSE(missing);
  // The cause must survive any wrapping, so that a caller can tell an absent key from a broken
  // one.
  EXPECT_TRUE(base::fs::IsNotExist(missing.error()));
  // The second line is valid base64 but decodes to only three bytes, far too short for a key. The
  // failure therefore comes from the minisign parser, as the prefix below shows.
  base::Result<KeyPair> garbage = ParsePrivateKey("untrusted comment: x\nAAAA\n", "");
  ASSERT_FALSE(garbage);
  EXPECT_THAT(garbage.error().message(), StartsWith("parse private key: minisign: "));
  EXPECT_FALSE(LoadPublicKey(dir_.Path("none")));
}

TEST(SigningKeyNames, ShareTheRepositoryHash) {
  const std::string repo = "registry.example:5000/acme/tool";
  // A fixed literal, because the file path and the store name below both end in this hash. If the
  // hash changed, repositories that already have a key would be looked up under a new name.
  EXPECT_EQ(internal::signingKeyHash(repo), "3c9988a769e6c2d70c26c23b70230dad");
  EXPECT_EQ(DefaultSigningKeyPath("/data", repo),
            "/data/signing-keys/3c9988a769e6c2d70c26c23b70230dad");
  EXPECT_EQ(DefaultSigningKeyName(repo), "qob/signing/auto/3c9988a769e6c2d70c26c23b70230dad");
  // The other name merely extends this one by a character, and must still lead to a different key.
  EXPECT_NE(internal::signingKeyHash("registry.example:5000/acme/tool2"),
            internal::signingKeyHash(repo));
}

TEST_F(KeysTest, EnsureSigningKeyCreatesOnceAndKeeps) {
  std::string path = DefaultSigningKeyPath(dir_.Path("home"), "r/x");
  base::Result<KeyPair> first = EnsureSigningKey(path);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(Mode(dir_.Path("home/signing-keys")), 0700u);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(path + ".pub"), 0644u);
  // EnsureSigningKey takes no password, so the key it creates has to be readable without one.
  EXPECT_FALSE(minisign::IsEncrypted(Read(path)));
  // The file exists now, so this call has to load it. A newly generated pair would have another
  // public key.
  base::Result<KeyPair> second = EnsureSigningKey(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Public, first->Public);
  EXPECT_EQ(*LoadPublicKey(path + ".pub"), first->Public);
}

TEST_F(KeysTest, EnsureSigningKeyNeverReplacesAnExistingKey) {
  // An existing file that does not parse counts as an error and not as a missing key, because
  // overwriting it could destroy something the user still needs.
  std::string garbage = dir_.Put("garbage", "not a key", 0600);
  base::Result<KeyPair> got = EnsureSigningKey(garbage);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(),
              StartsWith("load existing signing key " + garbage + ": parse private key: "));
  EXPECT_EQ(Read(garbage), "not a key");
  // The refusal comes before any write, so no public file appears next to the bad one either.
  EXPECT_FALSE(base::fs::ReadFile(garbage + ".pub"));

  // An encrypted key cannot be used unattended.
  std::string sealed = dir_.Path("sealed");
  ASSERT_FALSE(SaveKeyPair(sealed, *GenerateKey(), "pw"));
  std::string before = Read(sealed);
  base::Result<KeyPair> locked = EnsureSigningKey(sealed);
  ASSERT_FALSE(locked);
  EXPECT_THAT(locked.error().message(), StartsWith("load existing signing key " + sealed +
                                                   ": decrypt private key (wrong password?): "));
  EXPECT_EQ(Read(sealed), before);
}

// Creators racing for one repository's key all end up with the same pair,
// and the two files on disk belong together.
TEST_F(KeysTest, EnsureSigningKeyConcurrentFirstUse) {
  // Eight threads per round make it likely that several find no key and try to create one; the
  // rounds repeat the race.
  constexpr int kThreads = 8;
  for (int round = 0; round < 5; ++round) {
    // A new name per round, r/0 to r/4, makes every round a first use again.
    std::string path = DefaultSigningKeyPath(dir_.Path("home"), fmt::format("r/{}", round));
    // Sized before the threads start, so that each one writes only its own slot and the vector
    // never reallocates under them.
    std::vector<base::Result<KeyPair>> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, i] { results[i] = EnsureSigningKey(path); });
    }
    // Joining comes before any read of the results, and before the vector and the path that the
    // threads refer to go away.
    for (std::thread& t : threads) t.join();
    base::Result<KeyPair> on_disk = LoadPrivateKey(path, "");
    ASSERT_TRUE(on_disk);
    // A public file from one creator beside a private file from another would fail here.
    EXPECT_EQ(*LoadPublicKey(path + ".pub"), on_disk->Public) << "round " << round;
    for (const auto& r : results) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->Public, on_disk->Public) << "round " << round;
    }
  }
}

// A scripted secret store.
class FakeStore : public KeyStore {
 public:
  base::Result<std::optional<std::string>> GetKey(const base::Context&,
                                                  const std::string& name) override {
    // Counted before the scripted error, so failed calls show in the total too.
    ++gets;
    if (get_error) return std::unexpected(get_error);
    auto it = entries.find(name);
    // An absent entry is a success holding an empty optional, which differs from get_error: the
    // first invites creating a key, the second must not.
    if (it == entries.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  base::Error PutKey(const base::Context&, const std::string& name, std::string_view data,
                     const std::map<std::string, std::string>& metadata) override {
    ++puts;
    // Recorded before put_error is looked at, so the metadata of a refused put can be seen as
    // well.
    last_metadata = metadata;
    if (put_error) return put_error;
    if (!forget_puts) entries[name] = std::string(data);
    return {};
  }

  std::map<std::string, std::string> entries;
  base::Error get_error;
  base::Error put_error;
  bool forget_puts = false;  // accepts puts but keeps nothing
  int gets = 0;
  int puts = 0;
  std::map<std::string, std::string> last_metadata;
};

TEST(EnsureSigningKeyInStore, CreatesOnFirstUseAndReadsBack) {
  FakeStore store;
  const std::map<std::string, std::string> meta = {{"repository", "r/x"}};
  base::Result<KeyPair> first = EnsureSigningKeyInStore(base::Background(), store, "n", meta);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(store.puts, 1);
  // One get finds nothing, the put stores the new key, and a second get reads it back.
  EXPECT_EQ(store.gets, 2);
  EXPECT_EQ(store.last_metadata, meta);
  EXPECT_FALSE(minisign::IsEncrypted(store.entries["n"]));
  base::Result<KeyPair> second = EnsureSigningKeyInStore(base::Background(), store, "n", meta);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Public, first->Public);
  // The entry was found this time, so the count stays at 1 from the first call.
  EXPECT_EQ(store.puts, 1);

  // What the store gives back is what is used.
  KeyPair other = *GenerateKey();
  store.entries["n"] = minisign::EncodePrivateKey(other.Private);
  EXPECT_EQ(EnsureSigningKeyInStore(base::Background(), store, "n", meta)->Public, other.Public);
}

TEST(EnsureSigningKeyInStore, Failures) {
  const base::Error kLocked = base::NewError("quessa get: exit code 2: locked");
  {
    FakeStore store;
    store.get_error = kLocked;
    base::Result<KeyPair> got = EnsureSigningKeyInStore(base::Background(), store, "n", {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), kLocked);  // unchanged
    EXPECT_EQ(store.puts, 0);         // an unusable store never leads to a new key
  }
  {
    FakeStore store;
    // The put reports success but keeps nothing, so only the read-back can notice the loss.
    store.forget_puts = true;
    base::Result<KeyPair> got = EnsureSigningKeyInStore(base::Background(), store, "n", {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "signing key n: missing right after storing it");
  }
  {
    FakeStore store;
    // The first get finds no entry, so the call reaches the put and has to hand its error on.
    store.put_error = kLocked;
    base::Result<KeyPair> got = EnsureSigningKeyInStore(base::Background(), store, "n", {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), kLocked);
  }
  {
    FakeStore store;
    // As with key files, an entry that does not parse is reported and left alone, hence no put.
    store.entries["n"] = "garbage";
    base::Result<KeyPair> got = EnsureSigningKeyInStore(base::Background(), store, "n", {});
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), StartsWith("signing key n: parse private key: "));
    EXPECT_EQ(store.puts, 0);
  }
}

TEST(Ed25519, SignAndVerify) {
  KeyPair pair = *GenerateKey();
  base::Result<std::string> sig = SignEd25519(pair, "envelope");
  ASSERT_TRUE(sig);
  ASSERT_EQ(sig->size(), 64u);
  EXPECT_TRUE(VerifyEd25519(pair.Public, "envelope", *sig));
  EXPECT_FALSE(VerifyEd25519(pair.Public, "envelopE", *sig));
  // The length must be exactly 64 bytes: 63 and 65 are both refused, even though the longer one
  // starts with the valid signature.
  EXPECT_FALSE(VerifyEd25519(pair.Public, "envelope", sig->substr(0, 63)));
  EXPECT_FALSE(VerifyEd25519(pair.Public, "envelope", *sig + "x"));
  EXPECT_FALSE(VerifyEd25519(GenerateKey()->Public, "envelope", *sig));

  // A plain RFC 8032 signature: OpenSSL's Ed25519 accepts it.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pair.Public.Key.data(), 32),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument is null because Ed25519 does its own hashing inside the signature scheme.
  ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()), 1);
  // Ed25519 in OpenSSL works only through this one-shot call. It returns 1 for a valid signature,
  // and 0 or a negative value otherwise, so the test compares with 1.
  EXPECT_EQ(EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), 64,
                             reinterpret_cast<const unsigned char*>("envelope"), 8),
            1);

  // Ed25519ph of the same message.
  crypto_sign_state state;
  // The multi-part calls of libsodium sign the SHA-512 hash of the message, which gives a
  // different signature from the plain form above.
  crypto_sign_init(&state);
  crypto_sign_update(&state, reinterpret_cast<const unsigned char*>("envelope"), 8);
  std::string ph(64, '\0');
  crypto_sign_final_create(&state, reinterpret_cast<unsigned char*>(ph.data()), nullptr,
                           pair.Private.Key.data());
  // The signature carries no mark of its form, and the same function has to accept both.
  EXPECT_TRUE(VerifyEd25519(pair.Public, "envelope", ph));
  EXPECT_FALSE(VerifyEd25519(pair.Public, "envelopE", ph));
}

TEST(Ed25519, VerifiesTheRFC8032PrehashVector) {
  // RFC 8032, section 7.3, TEST abc.
  core::trust::PublicKey key;
  // The public key of the vector: 64 digits, so 32 bytes, which fill Key.
  std::string raw = FromHex("ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf");
  std::copy(raw.begin(), raw.end(), key.Key.begin());
  std::string sig = FromHex(
      "98a70222f0b8121aa9d30f813d683f809e462b469c7ff87639499bb94e6dae4131f85042463c2a355a2003d062"
      "adf5aaa10b8c61e636062aaad11c2a26083406");
  EXPECT_TRUE(VerifyEd25519(key, "abc", sig));
  // One changed letter shows that the match above depends on the message.
  EXPECT_FALSE(VerifyEd25519(key, "abd", sig));
}

}  // namespace
}  // namespace qob::trust
