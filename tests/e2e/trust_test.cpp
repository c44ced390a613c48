// qob trust run as a user runs it: keys made, signatures pushed to and
// checked in docker-registry on loopback, the known keys and the trust
// policy edited by hand, public keys converted, and keys exchanged with the
// real minisign tool in both directions.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/hash.hpp"
#include "core/base/json.hpp"
#include "core/trust/keyid.hpp"
#include "core/trust/minisign.hpp"
#include "core/trust/testing.hpp"
#include "internal/ociclient/referrers.hpp"
#include "internal/ociclient/test_fixtures.hpp"
#include "internal/trust/signing.hpp"
#include "tests/e2e/qob_runner.hpp"
#include "tests/e2e/registry_fixture.hpp"
#include "tests/e2e/tmux_pane.hpp"

namespace qob::tests::e2e {
namespace {

namespace minisign = core::trust::minisign;
using core::trust::testing::KeyWithID;
using core::trust::testing::RunMinisign;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// Small scrypt limits for the encrypted keys that the tests write
// themselves; the tool and qob read the limits from the file.
constexpr minisign::ScryptLimits kFastLimits{524288, 16777216};

// A public P-256 key, which import must refuse.
constexpr std::string_view kECDSAPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEmHrLt/UCiM9kn+pBfZKM+f3rR4lw\n"
    "LInKRd+dqZIbkeLvznnMESQJyFizZXceGb87m0Gd9xfpUrVmQA1fLeIVUg==\n"
    "-----END PUBLIC KEY-----\n";

// The permission bits with setuid, setgid and sticky, but without the file type. A path that stat
// cannot read gives 0, so a missing file fails a comparison with 0600 or 0644 instead of stopping
// the test.
mode_t Mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// The tests expect this text in qob's output as 16 upper-case hex digits with leading zeros: the
// key made by KeyWithID(0x5EC) appears as 00000000000005EC.
std::string ID(const minisign::PrivateKey& key) { return core::trust::ID(key.Public()).str(); }
std::string KeyLine(const minisign::PrivateKey& key) { return core::trust::KeyText(key.Public()); }
// Tells apart two keys that carry the same key ID, which the ID text cannot do; the tests with
// clashing keys depend on it.
std::string FingerprintOf(const minisign::PrivateKey& key) {
  return core::trust::Fingerprint(key.Public());
}

// The public key file text qob writes for a key.
std::string PubFile(const minisign::PrivateKey& key) {
  // KeyExportAndImport compares this byte for byte with what import and export write, so the
  // comment line and the final newline must follow qob's own format exactly.
  return "untrusted comment: minisign public key: " + ID(key) + "\n" + KeyLine(key) + "\n";
}

base::json::Value ParseJSON(const std::string& text) { return base::json::Value::parse(text); }

// Runs qob trust, prepares packages and key files, and lets a test check the outcome from three
// sides: the output of the command, the files in qob's data directory, and the registry itself
// through skopeo. Key files go into work/, qob's working directory, which is why the tests pass
// them to qob by bare names such as k.pub.
class TrustTest : public RegistryTest {
 protected:
  // Puts the word trust in front of the arguments, so {"verify", ref} runs as qob trust verify
  // ref. Commands outside the trust family call qob directly.
  RunResult Trust(std::vector<std::string> args, const RunOptions& opts = {}) {
    args.insert(args.begin(), "trust");
    return qob(args, opts);
  }

  // Pushes name:version without a signature; its reference.
  std::string PushUnsigned(const std::string& name, const std::string& version) {
    // Without --no-sign the push itself could add a signature, and the tests need to decide which
    // keys sign. A failed push is recorded, but the reference is still returned, so the caller
    // goes on.
    RunResult r = Push(name, version, {"--no-sign"});
    EXPECT_EQ(r.code, 0) << r.err;
    return Ref(name + ":" + version);
  }

  // Writes key as the key files work/<name> and work/<name>.pub; the
  // private one encrypted with password when one is given.
  void WriteKey(const std::string& name, const minisign::PrivateKey& key,
                const std::string& password = "") {
    // An empty password selects the plain form, so this helper cannot make a key that is encrypted
    // with an empty password.
    std::string secret = password.empty()
                             ? minisign::EncodePrivateKey(key)
                             : *minisign::EncryptPrivateKey(key, password, kFastLimits);
    // Both halves land side by side, which matters to key export: it takes the .pub next to a
    // private key when there is one. A test of reading the private half has to move the .pub away
    // first.
    qob.tmp.Put("work/" + name, secret, 0600);
    qob.tmp.Put("work/" + name + ".pub", PubFile(key));
  }

  // The manifest digest of ref as skopeo reads it from the registry.
  std::string DigestOf(const std::string& ref) {
    base::Result<std::string> skopeo = base::exec::LookPath("skopeo");
    EXPECT_TRUE(skopeo);
    if (!skopeo) return "";
    // --raw prints the manifest's bytes as the registry holds them, and a manifest digest is the
    // SHA-256 of exactly those bytes. Hashing them here gives a value that owes nothing to qob's
    // own digest code.
    base::exec::Command cmd{.path = *skopeo,
                            .args = {"inspect", "--raw", "--tls-verify=false", "docker://" + ref}};
    // skopeo gets just PATH and a HOME inside the temporary directory, so settings and logins in
    // the developer's own home directory do not affect the result.
    cmd.env = base::exec::FromParent({"PATH"});
    cmd.env.push_back("HOME=" + qob.tmp.path());
    std::string raw;
    cmd.stdout_to = base::exec::Output::Capture(&raw);
    base::Error err = base::exec::Run(base::Background(), cmd);
    EXPECT_FALSE(err) << err.message();
    return "sha256:" + base::SHA256Hex(raw);
  }

  // A file that is missing reads as empty text. Comparing the contents before and after a command
  // therefore also works while the file does not exist yet: "" before and "" after means that
  // nothing was written.
  std::string Data(const std::string& rel) const {
    return base::fs::ReadFile(qob.DataHome() + "/" + rel).value_or("");
  }
};

// Usage errors and malformed arguments: their texts and exit codes, and
// not a file written.
TEST_F(TrustTest, UsageErrors) {
  // err is the message alone; the loop adds the "error: " in front and the newline after it.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::string repo = Ref("acme/tool");
  // The codes follow the kind of failure: 2 for arguments that make no sense, 3 for something well
  // formed that is not there, 1 for a file that cannot be opened. So "no-such-key" gives 2, while
  // "abcd" is a possible key ID, is padded to 000000000000ABCD and gives 3 because no key is
  // recorded for it. A row with two mistakes also fixes the order of the checks: "teleport" is
  // reported before the bad ID "zz".
  const Case cases[] = {
      {{}, 2, "usage: qob trust <keygen|sign|verify|key|policy|known-keys> ..."},
      {{"bogus"}, 2, "unknown trust command \"bogus\""},
      {{"keygen"}, 2, "usage: qob trust keygen [--password-stdin] <key-file|secret://name>"},
      {{"keygen", "a", "b"},
       2,
       "usage: qob trust keygen [--password-stdin] <key-file|secret://name>"},
      {{"keygen", "--password-stdin", "secret://team/k"},
       2,
       "--password-stdin does not apply to a secret:// key: quessa encrypts it"},
      {{"keygen", "secret://"}, 2, "invalid secret reference \"secret://\""},
      {{"sign", repo},
       2,
       "usage: qob trust sign --key path|secret://name [--password-stdin] [--signer name] "
       "<reference>"},
      {{"sign", "--key", "k"},
       2,
       "usage: qob trust sign --key path|secret://name [--password-stdin] [--signer name] "
       "<reference>"},
      {{"verify"}, 2, "usage: qob trust verify <reference>"},
      {{"verify", "--bogus", repo}, 2, "flag provided but not defined: -bogus"},
      {{"key"}, 2, "usage: qob trust key <export|import> ..."},
      {{"key", "x"}, 2, "unknown trust key command \"x\""},
      {{"key", "export", "--format", "der", "k.pub"},
       2,
       "usage: qob trust key export [--format pem|minisign] [-o file] [--password-stdin] "
       "<public-key-file | private-key-file | secret://name | key-id>"},
      {{"key", "export", "no-such-key"},
       2,
       "no-such-key is neither a key file, a secret:// key nor a key id"},
      {{"key", "export", "abcd"},
       3,
       "no public key is recorded for key id 000000000000ABCD (see \"qob trust known-keys "
       "show\")"},
      {{"key", "import"}, 2, "usage: qob trust key import [-o file.pub] <pem-file|->"},
      {{"policy"}, 2, "usage: qob trust policy <show|require|allow|disallow> ..."},
      {{"policy", "x"}, 2, "unknown trust policy command \"x\""},
      {{"policy", "require"}, 2, "usage: qob trust policy require <on|off>"},
      {{"policy", "require", "On"}, 2, "usage: qob trust policy require <on|off>"},
      {{"policy", "require", "on", "off"}, 2, "usage: qob trust policy require <on|off>"},
      {{"policy", "allow"},
       2,
       "usage: qob trust policy allow [--namespace pattern] [--type t] [--capability op]... "
       "<public-key-file | --key key-id>"},
      {{"policy", "allow", "--key", "A", "k.pub"},
       2,
       "usage: qob trust policy allow [--namespace pattern] [--type t] [--capability op]... "
       "<public-key-file | --key key-id>"},
      {{"policy", "allow", "--capability", "teleport", "--key", "zz"},
       2,
       "unknown capability \"teleport\" (qob setup can perform: desktop-app, service, "
       "vscode-extension)"},
      {{"policy", "allow", "--key", "zz"}, 2, "invalid key id \"zz\": want up to 16 hex digits"},
      {{"policy", "allow", "missing.pub"}, 1, "open missing.pub: no such file or directory"},
      {{"policy", "disallow"},
       2,
       "usage: qob trust policy disallow [--namespace pattern] [--capability op]... <key-id>"},
      {{"policy", "disallow", "k.pub"}, 2, "invalid key id \"k.pub\": want up to 16 hex digits"},
      {{"known-keys"}, 2, "usage: qob trust known-keys <show|add|remove|forget> ..."},
      {{"known-keys", "list"}, 2, "unknown trust known-keys command \"list\""},
      {{"known-keys", "add", repo},
       2,
       "usage: qob trust known-keys add [--signer name] <repository-or-reference> "
       "<key-id-or-public-key-file>"},
      {{"known-keys", "remove", repo},
       2,
       "usage: qob trust known-keys remove <repository-or-reference> "
       "<key-id-or-public-key-file>"},
      {{"known-keys", "forget"}, 2, "usage: qob trust known-keys forget <repository-or-reference>"},
      {{"known-keys", "add", repo, "k.pub"},
       2,
       "k.pub is neither a public key file nor a key id: invalid key id \"k.pub\": want up to 16 "
       "hex digits"},
  };
  for (const Case& c : cases) {
    RunResult r = Trust(c.args);
    EXPECT_EQ(r.code, c.code) << testing::PrintToString(c.args) << r.err;
    // Compares the end of standard error, so other text may come before the message but nothing
    // may follow it.
    EXPECT_THAT(r.err, EndsWith("error: " + c.err + "\n")) << testing::PrintToString(c.args);
    EXPECT_THAT(r.out, IsEmpty());
  }
  EXPECT_FALSE(Exists(qob.DataHome() + "/trust-policy.json"));
  EXPECT_FALSE(Exists(qob.DataHome() + "/known-keys.json"));

  // -h prints the option listing and succeeds.
  RunResult help = Trust({"sign", "-h"});
  // A request for help differs from the usage errors above in two ways: it exits with 0, and the
  // usage text starts the output instead of following "error: ".
  EXPECT_EQ(help.code, 0);
  EXPECT_THAT(help.err, AllOf(StartsWith("usage: qob trust sign "), HasSubstr("-signer")));
}

// Takes one key and one package through keygen, sign and verify. The steps build on each other:
// the ID cut from keygen's output, the public key file and the digest read by skopeo are the
// values that the later output is compared with.
TEST_F(TrustTest, KeygenSignAndVerify) {
  std::string ref = PushUnsigned("acme/tool", "1.0.0");
  // Having no signatures is an answer and not a failure, in both forms of output. The text names
  // the package by digest although the command was given a tag.
  EXPECT_EQ(Trust({"verify", ref}).out,
            "no signatures found on " + Ref("acme/tool@") + DigestOf(ref) + "\n");
  RunResult none = Trust({"verify", "--json", ref});
  EXPECT_EQ(none.code, 0);
  // The JSON form is an empty list and not null, so a reader can loop over it without a special
  // case.
  EXPECT_EQ(none.out, "[]\n");

  RunResult gen = Trust({"keygen", "keys/publisher"});
  ASSERT_EQ(gen.code, 0) << gen.err;
  EXPECT_THAT(gen.out, MatchesRegex("generated key keys/publisher \\(public: keys/publisher\\.pub, "
                                    "id [0-9A-F]{16}\\)\n"));
  // The output ends with the 16 digits of the ID, a closing bracket and a newline. That is 18
  // characters, so the ID starts at size - 18.
  std::string id = gen.out.substr(gen.out.size() - 18, 16);
  const std::string key_file = qob.WorkDir() + "/keys/publisher";
  // keygen created this directory itself. It holds a private key, so the directory and the key
  // file are closed to other users, while the public half may be read by anyone.
  EXPECT_EQ(Mode(qob.WorkDir() + "/keys"), 0700u);
  EXPECT_EQ(Mode(key_file), 0600u);
  EXPECT_EQ(Mode(key_file + ".pub"), 0644u);
  std::string pub = qob.tmp.Read("work/keys/publisher.pub");
  EXPECT_THAT(pub, StartsWith("untrusted comment: minisign public key: " + id + "\n"));

  // A second keygen never replaces a key file, whichever of the two exists.
  std::string secret = qob.tmp.Read("work/keys/publisher");
  RunResult again = Trust({"keygen", "keys/publisher"});
  EXPECT_EQ(again.code, 4);
  EXPECT_EQ(again.err, "error: keys/publisher already exists; refusing to replace a signing key\n");
  EXPECT_THAT(again.out, IsEmpty());
  EXPECT_EQ(qob.tmp.Read("work/keys/publisher"), secret);
  qob.tmp.Put("work/keys/other.pub", "mine\n");
  RunResult pub_only = Trust({"keygen", "keys/other"});
  EXPECT_EQ(pub_only.code, 4);
  EXPECT_EQ(pub_only.err,
            "error: keys/other.pub already exists; refusing to replace a signing key\n");
  // The private half must not be left behind either, although its own name was free: half a pair
  // would not match the .pub that is already there.
  EXPECT_FALSE(Exists(qob.WorkDir() + "/keys/other"));

  // sign names the digest it signed, the one the tag pointed at.
  RunResult sign = Trust({"sign", "--key", "keys/publisher", "--signer", "ACME CI", ref});
  ASSERT_EQ(sign.code, 0) << sign.err;
  std::string digest = DigestOf(ref);
  EXPECT_EQ(sign.out, "signed " + Ref("acme/tool@") + digest + " (key id " + id + ")\n");

  RunResult text = Trust({"verify", ref});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_THAT(text.out, StartsWith("signatures of " + Ref("acme/tool@") + digest + ":\n"));
  // Cuts off the heading line and matches all that remains, so a second signature line would fail
  // here. A SHA-256 hash has 256 bits, and at 6 bits a character that takes 43 characters of
  // base64 without padding.
  EXPECT_THAT(text.out.substr(text.out.find('\n') + 1), MatchesRegex("valid  key=" + id +
                                                                     "  SHA256:[A-Za-z0-9+/]{43}  "
                                                                     "signer=ACME CI\n"));

  RunResult json = Trust({"verify", "--json", ref});
  ASSERT_EQ(json.code, 0) << json.err;
  base::json::Value results = ParseJSON(json.out);
  ASSERT_EQ(results.size(), 1u);
  const base::json::Value& vs = results[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : vs.items()) keys.push_back(k);
  // Compares the order of the fields as well as their names, so a field that is added, dropped,
  // renamed or moved fails the test. The same is done below for the signature document inside.
  EXPECT_EQ(keys, (std::vector<std::string>{"Signature", "KeyID", "Key", "Fingerprint", "Valid",
                                            "Error"}));
  keys.clear();
  for (const auto& [k, v] : vs["Signature"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "signer", "algorithm", "public_key",
                                            "digest", "signature", "signed_at"}));
  EXPECT_EQ(vs["Signature"]["schema_version"], 1);
  EXPECT_EQ(vs["Signature"]["signer"], "ACME CI");
  EXPECT_EQ(vs["Signature"]["algorithm"], "minisign");
  EXPECT_EQ(vs["Signature"]["digest"], digest);
  // The digest also stands in minisign's trusted comment, which the signature covers, so the
  // statement about which package was signed is part of what is signed.
  EXPECT_THAT(vs["Signature"]["signature"].get<std::string>(),
              HasSubstr("trusted comment: qob package digest: " + digest + "\n"));
  EXPECT_THAT(vs["Signature"]["signed_at"].get<std::string>(), EndsWith("Z"));
  EXPECT_EQ(vs["KeyID"], id);
  // Key is the second line of the .pub file without its newline; adding the newline gives
  // everything after the comment line.
  EXPECT_EQ(vs["Key"].get<std::string>() + "\n", pub.substr(pub.find('\n') + 1));
  // "SHA256:" has 7 characters and the hash 43, hence 50. The text and the JSON output must show
  // the same fingerprint.
  EXPECT_EQ(text.out.substr(text.out.find("SHA256:"), 50), vs["Fingerprint"]);
  EXPECT_EQ(vs["Valid"], true);
  EXPECT_EQ(vs["Error"], "");
  // Parsing loses the layout, so the two-space indentation is checked on the raw text.
  EXPECT_THAT(json.out, StartsWith("[\n  {\n    \"Signature\": {\n      \"schema_version\": 1,"));
}

// A passphrase typed at a terminal is read without echo.
TEST_F(TrustTest, PassphraseAtATerminalIsNotEchoed) {
  // The shell waits for a line after qob ends, so that its last screen stays.
  TmuxPane term(qob, "keygen", 120, 20, "TERM=xterm",
                ShellQuote(QOB_BINARY) + " trust keygen --password-stdin typed.key; read -r _");
  // The prompt has to be on the screen before the passphrase is typed. Characters sent while the
  // terminal still echoes would be shown by the terminal itself, and the check below would fail
  // through no fault of the prompt.
  ASSERT_TRUE(term.WaitFor("Password:"));
  term.TypeLine("hidden-words");
  ASSERT_TRUE(term.WaitFor("generated key typed.key"));
  // The line about the generated key comes after the passphrase was read, so an echo would be on
  // the screen by now.
  EXPECT_THAT(term.Screen(), Not(HasSubstr("hidden-words")));
  std::string secret = qob.tmp.Read("work/typed.key");
  // Decrypting with the typed words shows that the passphrase was really taken from the terminal,
  // and not merely hidden there.
  EXPECT_TRUE(minisign::IsEncrypted(secret));
  EXPECT_TRUE(minisign::DecryptPrivateKey(secret, "hidden-words"));
}

// Covers the places sign takes a password from and the exit code of each failure: 1 when the key
// cannot be opened or decrypted, 2 when the password is empty, 3 when the registry does not have
// the reference.
TEST_F(TrustTest, SignFailures) {
  std::string ref = PushUnsigned("acme/tool", "1.0.0");
  minisign::PrivateKey key = KeyWithID(0x5EC);
  WriteKey("sealed.key", key, "right");

  // Without --password-stdin there is no question for a password; an encrypted key then fails in
  // the same way as one given a wrong password.
  RunResult no_password = Trust({"sign", "--key", "sealed.key", ref});
  EXPECT_EQ(no_password.code, 1);
  EXPECT_THAT(no_password.err, StartsWith("error: decrypt private key (wrong password?): "));
  RunResult empty = Trust({"sign", "--key", "sealed.key", "--password-stdin", ref});
  EXPECT_EQ(empty.code, 2);
  EXPECT_EQ(empty.err, "error: password must not be empty\n");
  // ZORVIK_PASSWORD comes first; standard input is not read.
  RunResult env = Trust({"sign", "--key", "sealed.key", "--password-stdin", ref},
                        {.input = "wrong\n", .env = {{"ZORVIK_PASSWORD", "right"}}});
  EXPECT_EQ(env.code, 0) << env.err;
  EXPECT_THAT(env.out, EndsWith(" (key id 00000000000005EC)\n"));
  // The whole line ending is removed, carriage return included, so "right\r\n" gives the password
  // "right". Keeping the \r would make decryption fail.
  RunResult stdin_pw =
      Trust({"sign", "--key", "sealed.key", "--password-stdin", ref}, {.input = "right\r\n"});
  EXPECT_EQ(stdin_pw.code, 0) << stdin_pw.err;

  RunResult missing_key = Trust({"sign", "--key", "none.key", ref});
  EXPECT_EQ(missing_key.code, 1);
  EXPECT_EQ(missing_key.err, "error: open none.key: no such file or directory\n");
  // Key and password are right here, so the missing tag is the one thing that can go wrong.
  RunResult missing_ref =
      Trust({"sign", "--key", "sealed.key", "--password-stdin", Ref("acme/tool:9.9.9")},
            {.input = "right\n"});
  EXPECT_EQ(missing_ref.code, 3) << missing_ref.err;
  RunResult verify_missing = Trust({"verify", Ref("acme/none:1")});
  EXPECT_EQ(verify_missing.code, 3) << verify_missing.err;
}

// Valid signatures whose keys claim one key ID are all INVALID, however
// many each key made and in whichever order: a rule that allows the ID then
// admits nothing and pins no key.
TEST_F(TrustTest, VerifyRejectsKeysSharingAnID) {
  // Two calls with the same ID give two different keys, and that is the clash this test is about.
  minisign::PrivateKey first = KeyWithID(0x42);
  minisign::PrivateKey second = KeyWithID(0x42);
  WriteKey("first.key", first);
  WriteKey("second.key", second);
  // The rule names the ID alone, without a key file, so no public key is recorded with it. That
  // leaves the ID as the link between the rule and the signatures, which either key could claim.
  ASSERT_EQ(Trust({"policy", "allow", "--namespace", "acme/*", "--key", "42"}).code, 0);
  // The orders are chosen so that no simple tie-break would go unnoticed: taking the first signer,
  // the last signer or the key with more signatures would each accept some signature in at least
  // one case.
  struct Case {
    std::string name;
    std::vector<std::string> keys;  // the signing order
  } cases[] = {
      {"one each", {"first", "second"}},
      {"the real key, then the forger twice", {"first", "second", "second"}},
      {"the forger twice, then the real key", {"second", "second", "first"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string ref = PushUnsigned("acme/tool" + std::to_string(++n), "1.0.0");
    for (size_t i = 0; i < c.keys.size(); ++i) {
      // A label per signature, so that one key's documents differ.
      RunResult sign =
          Trust({"sign", "--key", c.keys[i] + ".key", "--signer", "s" + std::to_string(i), ref});
      ASSERT_EQ(sign.code, 0) << sign.err;
    }
    RunResult r = Trust({"verify", ref});
    // verify exits with 0 although no signature is valid. The verdict is in its output, so a
    // caller has to read that and not just the exit code.
    ASSERT_EQ(r.code, 0) << r.err;
    // The fallback tag lists referrers in no particular order.
    const std::string reason = "  several different keys claim key id 0000000000000042\n";
    for (const minisign::PrivateKey* key : {&first, &second}) {
      // The ID is the same for both keys, so the fingerprint is what shows that each of them is
      // listed.
      EXPECT_THAT(r.out,
                  HasSubstr("INVALID  key=0000000000000042  " + FingerprintOf(*key) + "  signer="));
    }
    EXPECT_THAT(r.out, HasSubstr(reason));
    base::json::Value json = ParseJSON(Trust({"verify", "--json", ref}).out);
    // Repeated signatures are not merged: a key that signed twice has two entries, which makes
    // three in the second and third cases, each of them invalid.
    ASSERT_EQ(json.size(), c.keys.size());
    for (const base::json::Value& vs : json) {
      EXPECT_EQ(vs["Valid"], false);
      EXPECT_EQ(vs["Error"], "several different keys claim key id 0000000000000042");
    }
    // Taken just before the install, so that the comparison after it concerns the refused install
    // alone. Exit code 6 is the refusal on grounds of trust.
    const std::string known_before = Data("known-keys.json");
    RunResult install = qob({"install", ref});
    EXPECT_EQ(install.code, 6) << install.err;
    EXPECT_EQ(Data("known-keys.json"), known_before);
  }
}

TEST_F(TrustTest, KeysInTheSecretStore) {
  // The fake secret-store program of tests/support/bin; tests run in tests/e2e.
  std::string fake = std::filesystem::absolute("../support/bin/quessa").string();
  std::string store = qob.tmp.Path("quessa");
  ASSERT_FALSE(base::fs::MkdirAll(store));
  // The settings file names the fake by its absolute path, because qob runs in its own working
  // directory, where the relative path would not lead to it.
  std::string settings = qob.tmp.Put("quessa.yaml", "signing:\n  quessa:\n    bin: " + fake + "\n");
  RunOptions with_store{.env = {{"QUESSA_FAKE_DIR", store}}};
  auto trust = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", settings});
    return Trust(args, with_store);
  };

  RunResult gen = trust({"keygen", "secret://team/signing"});
  ASSERT_EQ(gen.code, 0) << gen.err;
  // There is no .pub file in this case. The public key goes to standard output and the message to
  // standard error, so redirecting the output to a file gives a public key file and nothing else.
  EXPECT_THAT(gen.err, MatchesRegex("generated key secret://team/signing \\(id [0-9A-F]{16}\\); "
                                    "public key follows on stdout\n"));
  std::string id = gen.err.substr(gen.err.find("(id ") + 4, 16);
  EXPECT_THAT(gen.out, MatchesRegex("untrusted comment: minisign public key: " + id +
                                    "\n[A-Za-z0-9+/]{56}\n"));
  std::string stored = qob.tmp.Read("quessa/secrets/team/signing");
  // The key is handed over without a minisign password, since encrypting it is quessa's task. This
  // is also why keygen refuses --password-stdin for such a name.
  EXPECT_FALSE(minisign::IsEncrypted(stored));
  EXPECT_EQ(qob.tmp.Read("quessa/meta/team/signing"), "type minisign-private-key\n");

  RunResult again = trust({"keygen", "secret://team/signing"});
  EXPECT_EQ(again.code, 4);
  EXPECT_EQ(again.err,
            "error: secret://team/signing already exists in quessa; refusing to replace a signing "
            "key\n");
  EXPECT_THAT(again.out, IsEmpty());
  // The refusal must leave the stored key as it was; replacing it would lose the sole copy of the
  // key.
  EXPECT_EQ(qob.tmp.Read("quessa/secrets/team/signing"), stored);

  std::string ref = PushUnsigned("acme/tool", "1.0.0");
  RunResult sign = trust({"sign", "--key", "secret://team/signing", ref});
  ASSERT_EQ(sign.code, 0) << sign.err;
  EXPECT_THAT(sign.out, EndsWith(" (key id " + id + ")\n"));
  RunResult exported = trust({"key", "export", "--format", "minisign", "secret://team/signing"});
  ASSERT_EQ(exported.code, 0) << exported.err;
  // Export has just the stored private key to work from, and must still arrive at the same bytes
  // that keygen printed.
  EXPECT_EQ(exported.out, gen.out);

  RunResult missing = trust({"sign", "--key", "secret://team/none", ref});
  EXPECT_EQ(missing.code, 3);
  EXPECT_EQ(missing.err,
            "error: signing key secret://team/none does not exist in quessa (create one with \"qob "
            "trust keygen secret://team/none\" or \"quessa put team/none < key-file\")\n");
  // These two files tell the fake to exit with 7 and to print the given message. qob ends with its
  // own code 1 but passes on both the program's code and its words, so that a user can see why the
  // store failed.
  qob.tmp.Put("quessa/exit", "7\n");
  qob.tmp.Put("quessa/stderr", "store locked\n");
  RunResult broken = trust({"keygen", "secret://team/new"});
  EXPECT_EQ(broken.code, 1);
  EXPECT_THAT(broken.err, HasSubstr("exit code 7: store locked"));
}

// Keys travel between qob and the real minisign tool in both directions,
// and the known keys refuse a repository's changed key until it is
// accepted.
TEST_F(TrustTest, InteropWithMinisign) {
  const std::string work = qob.WorkDir();
  qob.tmp.Put("work/message.txt", "hello\n");

  // A key from qob keygen, encrypted, signs in the tool with its password.
  RunResult gen = Trust({"keygen", "--password-stdin", "qob.key"}, {.input = "pw\n"});
  ASSERT_EQ(gen.code, 0) << gen.err;
  EXPECT_TRUE(minisign::IsEncrypted(qob.tmp.Read("work/qob.key")));
  // The password is the third argument here and answers the tool's own prompt. Success shows that
  // minisign can read the encrypted file that qob wrote.
  auto tool_sign = RunMinisign(work, {"-S", "-s", "qob.key", "-m", "message.txt"}, "pw\n");
  ASSERT_TRUE(tool_sign.ok) << tool_sign.error << tool_sign.out;
  // Checks the other half of the pair: the public key file written by qob must be readable by the
  // tool and belong to the private key.
  auto tool_verify = RunMinisign(work, {"-V", "-p", "qob.key.pub", "-m", "message.txt"});
  EXPECT_TRUE(tool_verify.ok) << tool_verify.error << tool_verify.out;

  // A key from the tool signs a package for qob, and the repository pins it.
  auto tool_gen = RunMinisign(work, {"-G", "-W", "-p", "tool.pub", "-s", "tool.key"});
  ASSERT_TRUE(tool_gen.ok) << tool_gen.error << tool_gen.out;
  std::string first = PushUnsigned("acme/keyed", "1.0.0");
  RunResult signed_first = Trust({"sign", "--key", "tool.key", first});
  ASSERT_EQ(signed_first.code, 0) << signed_first.err;
  base::json::Value verified = ParseJSON(Trust({"verify", "--json", first}).out);
  ASSERT_EQ(verified.size(), 1u);
  EXPECT_EQ(verified[0]["Valid"], true);
  std::string tool_pub = qob.tmp.Read("work/tool.pub");
  EXPECT_EQ(verified[0]["Key"].get<std::string>() + "\n", tool_pub.substr(tool_pub.find('\n') + 1));
  RequireSignatures();
  // This first pull pins the tool's key for acme/keyed. Without the pin, the other key below would
  // be a first use and not a changed key.
  ASSERT_EQ(qob({"pull", "--output", "one", first}).code, 0);

  // The next version is signed with another key made by qob: refused.
  ASSERT_EQ(Trust({"keygen", "next.key"}).code, 0);
  std::string second = PushUnsigned("acme/keyed", "2.0.0");
  ASSERT_EQ(Trust({"sign", "--key", "next.key", second}).code, 0);
  RunResult refused = qob({"pull", "--output", "two", second});
  EXPECT_EQ(refused.code, 6) << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("signing key changed"));
  // The refusal has to come before anything is written. The later pull uses the same directory
  // name, so remains of this one would blur that check as well.
  EXPECT_FALSE(Exists(work + "/two"));
  // Accepting the new key by its file lets it through.
  RunResult add = Trust({"known-keys", "add", Ref("acme/keyed"), "next.key.pub"});
  ASSERT_EQ(add.code, 0) << add.err;
  // Repeats the refused pull word for word. The accepted key is the one thing that changed in
  // between, so the success is due to it.
  RunResult admitted = qob({"pull", "--output", "two", second});
  EXPECT_EQ(admitted.code, 0) << admitted.err;
}

// A trust rule covers the repository a package comes from as well as the
// name the package gives itself. Under an acme/* rule for key K1, a package
// in acme/editor that calls itself zzz/editor and is signed by K2 is
// refused by install and pull, and pins no key; the repository's package
// under its own name, signed by K1, then installs. Every pairing of a name
// and a repository inside and outside the rule, keys made by minisign.
TEST_F(TrustTest, ARuleCoversTheRepositoryAPackageComesFrom) {
  const std::string work = qob.WorkDir();
  for (const std::string k : {"k1", "k2"}) {
    auto gen = RunMinisign(work, {"-G", "-W", "-p", k + ".pub", "-s", k + ".key"});
    ASSERT_TRUE(gen.ok) << gen.error << gen.out;
  }
  RunResult allow = Trust({"policy", "allow", "--namespace", "acme/*", "k1.pub"});
  ASSERT_EQ(allow.code, 0) << allow.err;
  // A package is judged twice, once under its own name and once under its repository, and both
  // views must let it in. These are the two findings: no rule covers the view, which would do by
  // itself, or a rule covers it and the signing key is not among its keys. The refusal quotes
  // both.
  const std::string kTOFU =
      "no curated trust-policy rule covers this namespace, accepted on a valid, TOFU-consistent "
      "signature";
  const std::string kCovered =
      "a trust policy rule covers this namespace/type, but no allowed key matched";
  struct Case {
    std::string repo, name, version, key;
    int code;
    std::string why;  // in the refusal
  };
  // In the first row zzz/editor alone would pass, since no rule covers it, but acme/editor is
  // covered and k2 is not allowed there. The second row uses the same repository on purpose: its
  // install with k1 works because the refused row left no pin for k2. Where name and repository
  // are both outside the rule, k2 is accepted on first use, and k1 passes on either side of it.
  const Case cases[] = {
      {"acme/editor", "zzz/editor", "9.0", "k2", 6,
       "as zzz/editor (its name): " + kTOFU +
           "; as acme/editor (the repository it comes from): " + kCovered},
      {"acme/editor", "acme/editor", "9.1", "k1", 0, ""},
      {"zzz/other", "acme/other", "1.0", "k2", 6,
       "as acme/other (its name): " + kCovered +
           "; as zzz/other (the repository it comes from): " + kTOFU},
      {"zzz/editor", "zzz/editor", "1.0", "k2", 0, ""},
      {"acme/renamed", "zzz/renamed", "1.0", "k1", 0, ""},
      {"mirror/acme/tool", "acme/tool", "1.0", "k1", 0, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repo + " holding " + c.name + " signed by " + c.key);
    const std::string ref = Ref(c.repo + ":" + c.version);
    // Numbered, so that a directory found at the end of a case can come from that case alone.
    const std::string out = "out-" + std::to_string(++n);
    RunResult push =
        qob({"push", "--no-sign", ref, Bundle("b-" + std::to_string(n), c.name, c.version)});
    ASSERT_EQ(push.code, 0) << push.err;
    RunResult sign = Trust({"sign", "--key", c.key + ".key", ref});
    ASSERT_EQ(sign.code, 0) << sign.err;
    // Read after the push and the signing, so that what it is compared with later differs through
    // nothing but the pull and the install.
    const std::string known_before = Data("known-keys.json");

    RunResult pull = qob({"pull", "--output", out, ref});
    RunResult install = qob({"install", ref});
    EXPECT_EQ(pull.code, c.code) << pull.err;
    EXPECT_EQ(install.code, c.code) << install.err;
    const std::string listed = qob({"list"}).out;
    if (c.code == 0) {
      // The blank ends the name, so a longer name that merely begins with the same text does not
      // match.
      EXPECT_THAT(listed, HasSubstr(c.name + " "));
      continue;
    }
    // The repository is followed by "@", so the refusal must name the package by digest and not by
    // the tag.
    const std::string refusal = "refusing " + Ref(c.repo) + "@";
    for (const RunResult* r : {&pull, &install}) {
      EXPECT_THAT(r->err, AllOf(HasSubstr(refusal), HasSubstr(": " + c.why +
                                                              " (see \"qob trust "
                                                              "policy show\")")));
    }
    EXPECT_FALSE(Exists(work + "/" + out));
    EXPECT_THAT(listed, Not(HasSubstr(c.name + " ")));
    // A refused package pins no key for its repository.
    EXPECT_EQ(Data("known-keys.json"), known_before);
  }
}

// A source prefix, a mirror path or a plan file's registry path puts a
// repository of the curated acme/* under leading elements of its own: the
// rule still covers it, on every road that brings content in, while a
// package of its own name keeps installing through the prefix.
TEST_F(TrustTest, ARuleCoversTheRepositoryUnderAPrefixOnEveryRoad) {
  const std::string work = qob.WorkDir();
  for (const std::string k : {"k1", "k2"}) {
    auto gen = RunMinisign(work, {"-G", "-W", "-p", k + ".pub", "-s", k + ".key"});
    ASSERT_TRUE(gen.ok) << gen.error << gen.out;
  }
  ASSERT_EQ(Trust({"policy", "allow", "--namespace", "acme/*", "k1.pub"}).code, 0);
  // Short references of the form work::name go through this source, which puts team/ in front:
  // work::acme/editor:9.0 is looked up as team/acme/editor in the registry.
  ASSERT_EQ(qob({"registry", "add", "--prefix", "team", "work", registry->host()}).code, 0);
  // Shared by publish and plan, since the numbers just have to differ: the four bundles are b-1 to
  // b-4 and the plan file becomes plan-5.yaml.
  int n = 0;
  // Returns nothing, because the ASSERT macros of GoogleTest work just in functions that return
  // void. A failed one leaves this lambda and not the test around it.
  auto publish = [&](const std::string& repo, const std::string& name, const std::string& version,
                     const std::string& key) {
    const std::string ref = Ref(repo + ":" + version);
    RunResult push =
        qob({"push", "--no-sign", ref, Bundle("b-" + std::to_string(++n), name, version)});
    ASSERT_EQ(push.code, 0) << push.err;
    ASSERT_EQ(Trust({"sign", "--key", key + ".key", ref}).code, 0);
  };
  // Two repositories end in acme/editor, under team/ and under mirror/, and hold a package that
  // calls itself zzz/editor, signed by the key that is not allowed. The other two carry an acme
  // name of their own and the allowed key, and are there to show that the rule does not shut out
  // everything below a prefix.
  publish("team/acme/editor", "zzz/editor", "9.0", "k2");
  publish("mirror/acme/editor", "zzz/editor", "9.0", "k2");
  publish("team/acme/good", "acme/good", "1.0", "k1");
  publish("mirror/acme/fine", "acme/fine", "1.0", "k1");
  const std::string www = qob.tmp.Path("www");
  // Here the prefix comes from the plan itself: its registry line ends in /team/, so the entry
  // acme/editor:9.0 means team/acme/editor. The file goes into work/ and just its name is
  // returned, as qob is started there.
  auto plan = [&](const std::string& ref) {
    qob.tmp.Put("work/plan-" + std::to_string(++n) + ".yaml",
                "schema_version: 1\nname: p\nregistry: " + registry->host() +
                    "/team/\ninstall:\n  - ref: " + ref + "\n");
    return "plan-" + std::to_string(n) + ".yaml";
  };
  struct Case {
    std::string road;
    std::vector<std::string> args;
    int code;
  };
  // The call of plan in this table writes its file while the table is being built, so the file
  // exists before the loop starts.
  const Case cases[] = {
      {"install through the source prefix", {"install", "work::acme/editor:9.0"}, 6},
      {"install from the mirror path", {"install", Ref("mirror/acme/editor:9.0")}, 6},
      {"pull from the mirror path", {"pull", "--output", "out", Ref("mirror/acme/editor:9.0")}, 6},
      {"deploy from the mirror path",
       {"deploy", "--target", www, Ref("mirror/acme/editor:9.0")},
       6},
      {"plan apply with the registry path", {"plan", "apply", plan("acme/editor:9.0")}, 6},
      {"install of its own name through the prefix", {"install", "work::acme/good:1.0"}, 0},
      {"pull of its own name from a mirror",
       {"pull", "--output", "fine", Ref("mirror/acme/fine:1.0")},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.road);
    // Read anew for each case, because the installs and pulls that succeed may add pins in
    // between.
    const std::string known_before = Data("known-keys.json");
    RunResult r = qob(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    if (c.code == 0) continue;
    // The comma means that the sentence goes on. The covered name acme/editor is not the full path
    // in the registry here, unlike in the test above, where the bracket closes at this point.
    EXPECT_THAT(r.err, HasSubstr("as acme/editor (the repository it comes from, "));
    EXPECT_EQ(Data("known-keys.json"), known_before);
  }
  // One check after the loop is enough for every refused road, since no accepted case writes to
  // either of these places.
  EXPECT_FALSE(Exists(work + "/out"));
  EXPECT_FALSE(Exists(www));
  const std::string listed = qob({"list"}).out;
  EXPECT_THAT(listed, AllOf(Not(HasSubstr("zzz/editor")), HasSubstr("acme/good")));
}

// A signature that fails verification is named as such, never as no
// signature: a copy of version 1's signature hung on version 2 (a valid
// document over another digest). Where the repository's key is pinned, a
// version whose only signatures are invalid is refused with exit code 6
// by install, upgrade and pull, also when signatures are not required.
TEST_F(TrustTest, InvalidSignaturesAreNamedAndRefusedWhereAKeyIsPinned) {
  const std::string work = qob.WorkDir();
  auto gen = RunMinisign(work, {"-G", "-W", "-p", "k.pub", "-s", "k.key"});
  ASSERT_TRUE(gen.ok) << gen.error << gen.out;

  const std::string v1 = PushUnsigned("acme/tool", "1.0.0");
  ASSERT_EQ(Trust({"sign", "--key", "k.key", v1}).code, 0);
  // minisign chose the key ID when it made the key, so the test has to ask for it before it can
  // write the expected messages.
  const std::string id = ParseJSON(Trust({"verify", "--json", v1}).out)[0]["KeyID"];
  const std::string v2 = PushUnsigned("acme/tool", "2.0.0");
  CopySignatures(v1, v2);
  // A second repository with the same copied signature but no pin. It separates the two reasons
  // for a refusal: here a signature is required, while for acme/tool the pinned key decides.
  const std::string fresh = PushUnsigned("fresh/tool", "2.0.0");
  CopySignatures(v1, fresh);
  const std::string invalid = "invalid signature by key " + id +
                              ": signature digest does not match the resolved package digest";

  // No repository pinned, signatures required by default: the invalid one
  // is named.
  RunResult unpinned = qob({"install", fresh});
  EXPECT_EQ(unpinned.code, 6);
  EXPECT_THAT(unpinned.err, AllOf(HasSubstr(invalid), Not(HasSubstr("unsigned"))));
  EXPECT_THAT(Trust({"verify", fresh}).out, HasSubstr("signature digest does not match"));
  // Browse says the same: invalid, never signed, in the table, the
  // details and the JSON.
  base::json::Value browsed = ParseJSON(qob({"browse", "--json", fresh}).out);
  ASSERT_EQ(browsed.size(), 1u);
  // There is no yes-or-no field for being signed. The one signature field carries the state, so an
  // invalid signature cannot be taken for a good one or for none.
  EXPECT_FALSE(browsed[0].contains("signed"));
  EXPECT_EQ(browsed[0]["signature"], "invalid");
  EXPECT_THAT(qob({"browse", "--details", Ref("fresh/tool")}).out, HasSubstr(" bytes  invalid  "));
  EXPECT_EQ(ParseJSON(qob({"browse", "--json", v1}).out)[0]["signature"], "valid");

  // Version 1 pins the key; signatures are then not required.
  RunResult first = qob({"install", v1});
  ASSERT_EQ(first.code, 0) << first.err;
  // An empty object is not the same as a missing file: without the file signatures are required,
  // as the Policy test shows, while a file that does not say so leaves them optional.
  qob.tmp.Put("data/trust-policy.json", "{}\n");
  const std::string known = Data("known-keys.json");
  const std::string refused = "refusing " + Ref("acme/tool") +
                              ": it carries no valid signature, only invalid ones (" + invalid +
                              "), while the repository's accepted key(s) are [" + id + "]";
  RunResult install = qob({"install", v2});
  // upgrade is given the package name and finds version 2.0.0 by itself, so the check also has to
  // hold for a version that the user did not name.
  RunResult upgrade = qob({"upgrade", "acme/tool"});
  RunResult pull = qob({"pull", "--output", "two", v2});
  for (const RunResult* r : {&install, &upgrade, &pull}) {
    EXPECT_EQ(r->code, 6) << r->err;
    EXPECT_THAT(r->err, HasSubstr(refused));
  }
  EXPECT_FALSE(Exists(work + "/two"));
  EXPECT_EQ(Data("known-keys.json"), known);
  // The refused upgrade must leave the installed version in place, and neither may version 2.0.0
  // be listed.
  EXPECT_THAT(qob({"list"}).out, AllOf(HasSubstr("1.0.0"), Not(HasSubstr("2.0.0"))));
  // Unsigned content of the pinned repository still passes.
  const std::string v3 = PushUnsigned("acme/tool", "3.0.0");
  // Under the same policy, having no signature costs a warning and having a false one costs exit
  // code 6. The warning names the pinned keys, so the user learns that the usual publisher did not
  // sign this version.
  RunResult unsigned_install = qob({"install", v3});
  EXPECT_EQ(unsigned_install.code, 0) << unsigned_install.err;
  EXPECT_THAT(unsigned_install.err,
              HasSubstr("warning: " + Ref("acme/tool") +
                        ": this content carries no signature, but the repository's accepted "
                        "key(s) [" +
                        id + "] are pinned: the pinned publisher did not sign it\n"));
}

// A package installed from one repository and moved (install --move) to
// another keeps its pin: signed there by another key it is refused with
// exit code 6 and nothing changes; signed by the pinned key it moves, and
// the new repository accepts that key.
TEST_F(TrustTest, AMovedPackageKeepsItsPin) {
  const std::string work = qob.WorkDir();
  for (const std::string k : {"k1", "k2"}) {
    auto gen = RunMinisign(work, {"-G", "-W", "-p", k + ".pub", "-s", k + ".key"});
    ASSERT_TRUE(gen.ok) << gen.error << gen.out;
  }
  int n = 0;
  // The bundle is named acme/tool whichever repository it goes to; that makes the later installs a
  // move of one package and not the install of a second. EXPECT is used instead of ASSERT because
  // the lambda returns a value.
  auto publish = [&](const std::string& repo, const std::string& version, const std::string& key) {
    const std::string ref = Ref(repo + ":" + version);
    RunResult push =
        qob({"push", "--no-sign", ref, Bundle("b-" + std::to_string(++n), "acme/tool", version)});
    EXPECT_EQ(push.code, 0) << push.err;
    EXPECT_EQ(Trust({"sign", "--key", key + ".key", ref}).code, 0);
    return ref;
  };
  // The first install pins k1 for acme/tool. The ID is then read from the known keys file, since
  // minisign chose it.
  ASSERT_EQ(qob({"install", publish("acme/tool", "1.0", "k1")}).code, 0);
  const std::string k1 = ParseJSON(Data("known-keys.json"))[Ref("acme/tool")][0]["key_id"];
  const std::string known = Data("known-keys.json");

  // For moved/tool this is a first use, and k2 alone would pass as one. The refusal comes from the
  // pin of the repository that the package is leaving.
  RunResult other = qob({"install", "--move", publish("moved/tool", "2.0", "k2")});
  EXPECT_EQ(other.code, 6) << other.err;
  EXPECT_THAT(other.err, HasSubstr(": acme/tool moves here from " + Ref("acme/tool") +
                                   ", but no key accepted there ([" + k1 + "]) signed it"));
  EXPECT_EQ(Data("known-keys.json"), known);
  EXPECT_THAT(qob({"list"}).out, Not(HasSubstr("2.0")));

  // Published to the repository that was refused a moment ago, now signed by k1. The size of 1
  // below shows that the refused attempt left no trace of k2 there.
  RunResult same = qob({"install", "--move", publish("moved/tool", "2.1", "k1")});
  EXPECT_EQ(same.code, 0) << same.err;
  base::json::Value after = ParseJSON(Data("known-keys.json"));
  EXPECT_EQ(after[Ref("moved/tool")][0]["key_id"], k1);
  EXPECT_EQ(after[Ref("moved/tool")].size(), 1u);
}

// Commands changing the trust files at once lose nothing: 20 known-keys
// additions, and 10 first uses (pulls, which take no store lock, and
// installs), each for a repository of its own; every one that exited 0
// is in the file.
TEST_F(TrustTest, ParallelChangesOfTheTrustFilesAreAllKept) {
  const std::string work = qob.WorkDir();
  auto gen = RunMinisign(work, {"-G", "-W", "-p", "k.pub", "-s", "k.key"});
  ASSERT_TRUE(gen.ok) << gen.error << gen.out;
  constexpr int kAdds = 20;
  constexpr int kFirstUses = 10;
  // Packages are pushed and signed one after another beforehand, so that the threads below compete
  // for the trust files and not over preparations.
  for (int i = 0; i < kFirstUses; ++i) {
    const std::string ref = Ref("first/p" + std::to_string(i) + ":1.0");
    RunResult push = qob({"push", "--no-sign", ref,
                          Bundle("b-" + std::to_string(i), "first/p" + std::to_string(i), "1.0")});
    ASSERT_EQ(push.code, 0) << push.err;
    ASSERT_EQ(Trust({"sign", "--key", "k.key", ref}).code, 0);
  }

  // Sized in advance, because each thread writes to a place of its own: additions use 0 to 19 and
  // first uses 20 to 29. With no two threads on one element and no growth of the vector, the
  // results need no lock.
  std::vector<RunResult> results(kAdds + kFirstUses);
  std::vector<std::thread> threads;
  for (int i = 0; i < kAdds; ++i) {
    // i is copied since the loop goes on changing it while the thread runs. Everything else is
    // taken by reference, which holds because the threads are joined before those variables go out
    // of scope.
    threads.emplace_back([&, i] {
      results[i] = Trust({"known-keys", "add", Ref("added/r" + std::to_string(i)), "k.pub"});
    });
  }
  for (int i = 0; i < kFirstUses; ++i) {
    threads.emplace_back([&, i] {
      const std::string ref = Ref("first/p" + std::to_string(i) + ":1.0");
      // Even numbers pull and odd ones install, five of each, so that the two kinds of first use
      // run against each other and against the additions.
      results[kAdds + i] = i % 2 == 0 ? qob({"pull", "--output", "o" + std::to_string(i), ref})
                                      : qob({"install", ref});
    });
  }
  for (std::thread& t : threads) t.join();

  base::json::Value known = ParseJSON(Data("known-keys.json"));
  for (int i = 0; i < kAdds + kFirstUses; ++i) {
    // The same layout as above, read backwards: result 23 belongs to first/p3.
    const std::string repo =
        i < kAdds ? Ref("added/r" + std::to_string(i)) : Ref("first/p" + std::to_string(i - kAdds));
    EXPECT_EQ(results[i].code, 0) << repo << ": " << results[i].err;
    EXPECT_TRUE(known.contains(repo)) << repo;
  }
}

// Takes the known keys file through show, add, remove and forget, and replaces it by hand in
// between to see how unusual contents are read. The variable before holds the file as it was, so
// that a refused command or one without effect can be shown to write nothing.
TEST_F(TrustTest, KnownKeys) {
  const std::string repo = Ref("acme/tool");
  // Showing an empty state succeeds, and must not create the file as a side effect.
  RunResult empty = Trust({"known-keys", "show"});
  EXPECT_EQ(empty.out, "no keys accepted yet\n");
  EXPECT_EQ(Trust({"known-keys", "show", "--json"}).out, "{}\n");
  EXPECT_FALSE(Exists(qob.DataHome() + "/known-keys.json"));

  // An ID alone, in lower case without leading zeros: stored in its
  // 16-digit form and unbound, with the warning.
  minisign::PrivateKey key = KeyWithID(0x1A);
  WriteKey("k", key);
  // The tag :1.0 is dropped and the entry is stored for the repository, which is why the lookup
  // below uses repo without it.
  RunResult by_id = Trust({"known-keys", "add", "--signer", "ops", repo + ":1.0", "1a"});
  ASSERT_EQ(by_id.code, 0) << by_id.err;
  EXPECT_EQ(by_id.out, "accepted key 000000000000001A for " + repo +
                           " (alongside any already accepted for it)\n");
  EXPECT_EQ(by_id.err,
            "warning: no public key is known for 000000000000001A; the first valid signature "
            "carrying this id pins its key. Pass the public key file instead to pin it now.\n");
  base::json::Value stored = ParseJSON(Data("known-keys.json"));
  // Kept to show below that binding the key changes the entry in place and does not give it a new
  // time.
  std::string added_at = stored[repo][0]["added_at"];

  // The key file binds the entry and keeps its time and signer.
  RunResult bind = Trust({"known-keys", "add", repo, "k.pub"});
  ASSERT_EQ(bind.code, 0) << bind.err;
  EXPECT_THAT(bind.err, IsEmpty());
  stored = ParseJSON(Data("known-keys.json"));
  EXPECT_EQ(stored[repo], base::json::Value::parse(
                              R"([{"key_id": "000000000000001A", "public_key": ")" + KeyLine(key) +
                              R"(", "signer": "ops", "added_at": ")" + added_at + R"("}])"));
  EXPECT_EQ(Mode(qob.DataHome() + "/known-keys.json"), 0600u);

  // The same key again changes nothing, byte for byte.
  std::string before = Data("known-keys.json");
  RunResult same = Trust({"known-keys", "add", "--signer", "new label", repo, "k.pub"});
  EXPECT_EQ(same.code, 0) << same.err;
  EXPECT_EQ(same.out, by_id.out);
  // The new signer name is not taken over either: the entry still says ops.
  EXPECT_EQ(Data("known-keys.json"), before);
  // Another key claiming the ID is refused.
  WriteKey("claim", KeyWithID(0x1A));
  RunResult claim = Trust({"known-keys", "add", repo, "claim.pub"});
  EXPECT_EQ(claim.code, 1);
  EXPECT_EQ(claim.err,
            "error: " + repo + " already accepts a different key with id 000000000000001A\n");
  EXPECT_EQ(Data("known-keys.json"), before);

  // An ID alone that one other repository records binds its key silently.
  RunResult other = Trust({"known-keys", "add", Ref("acme/other"), "1A"});
  ASSERT_EQ(other.code, 0) << other.err;
  EXPECT_THAT(other.err, IsEmpty());
  EXPECT_EQ(ParseJSON(Data("known-keys.json"))[Ref("acme/other")][0]["public_key"], KeyLine(key));
  // When repositories record different keys under the ID, none is chosen.
  ASSERT_EQ(Trust({"known-keys", "add", Ref("acme/claimed"), "claim.pub"}).code, 0);
  // The ID clash was accepted here because it is judged for each repository: acme/claimed had no
  // key under 1A, while repo did and refused the same file.
  before = Data("known-keys.json");
  RunResult ambiguous = Trust({"known-keys", "add", Ref("acme/third"), "1A"});
  EXPECT_EQ(ambiguous.code, 2);
  // Three repositories record the ID by now, acme/tool and acme/other with one key and
  // acme/claimed with the other. The message names one repository for each of the two keys.
  EXPECT_EQ(ambiguous.err,
            "error: key id 000000000000001A is recorded with different public keys "
            "(for " +
                Ref("acme/claimed") + " and " + Ref("acme/other") +
                "); name the public key file instead of the id\n");
  EXPECT_EQ(Data("known-keys.json"), before);

  // show: repositories in order, fingerprints, labels and times.
  qob.tmp.Put("data/known-keys.json",
              R"({"b/repo": [{"key_id": "1a", "public_key": ")" + KeyLine(key) +
                  R"(", "signer": "ops", "added_at": "2026-01-02T03:04:05.678+02:00"}],
  "a/repo": [{"key_id": "00000000000000FF", "added_at": "2026-03-04T05:06:07Z"},
             {"key_id": "2", "public_key": "garbage", "added_at": "2026-03-04T05:06:07Z"}]})");
  RunResult show = Trust({"known-keys", "show", "extra", "args"});
  ASSERT_EQ(show.code, 0) << show.err;
  // The text form tidies up what was written by hand: "1a" and "2" are padded to 16 digits, a
  // public key that cannot be read counts as not recorded, and the fraction of a second is dropped
  // while the time zone stays. The extra arguments are ignored.
  EXPECT_EQ(show.out,
            "a/repo  key=00000000000000FF  (key not recorded yet)  signer=(unlabeled)  "
            "added=2026-03-04T05:06:07Z\n"
            "a/repo  key=0000000000000002  (key not recorded yet)  signer=(unlabeled)  "
            "added=2026-03-04T05:06:07Z\n"
            "b/repo  key=000000000000001A  " +
                FingerprintOf(key) + "  signer=ops  added=2026-01-02T03:04:05+02:00\n");
  RunResult json = Trust({"known-keys", "show", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  // The JSON form keeps what the text form hides: the unreadable key stays as it is, and so does
  // the fraction of a second. Times are turned into UTC, so 03:04:05.678+02:00 becomes
  // 01:04:05.678Z.
  EXPECT_EQ(json.out, R"({
  "a/repo": [
    {
      "key_id": "00000000000000FF",
      "added_at": "2026-03-04T05:06:07Z"
    },
    {
      "key_id": "0000000000000002",
      "public_key": "garbage",
      "added_at": "2026-03-04T05:06:07Z"
    }
  ],
  "b/repo": [
    {
      "key_id": "000000000000001A",
      "public_key": ")" + KeyLine(key) +
                          R"(",
      "signer": "ops",
      "added_at": "2026-01-02T01:04:05.678Z"
    }
  ]
}
)");

  // remove by a key file's ID, whatever text the entry holds; forget.
  qob.tmp.Put("data/known-keys.json", "{\"" + repo +
                                          "\": [{\"key_id\": \"1A\"}, {\"key_id\": "
                                          "\"B\"}]}\n");
  // The entry says "1A" and the key file's ID is 000000000000001A; they match because both are
  // brought to the same form. The tag :2.0 is dropped here as well.
  RunResult removed = Trust({"known-keys", "remove", repo + ":2.0", "k.pub"});
  ASSERT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed key 000000000000001A from " + repo +
                             " (any other accepted keys for it are untouched)\n");
  // The first key is gone, so removing it again gives 3. Key B is still there, and that is why the
  // forget below finds something to remove.
  RunResult not_there = Trust({"known-keys", "remove", repo, "1a"});
  EXPECT_EQ(not_there.code, 3);
  EXPECT_EQ(not_there.err, "error: key 000000000000001A is not accepted for " + repo + "\n");
  RunResult forgot = Trust({"known-keys", "forget", repo});
  ASSERT_EQ(forgot.code, 0) << forgot.err;
  EXPECT_EQ(forgot.out, "forgot every accepted key for " + repo +
                            " -- the next pull/install re-pins whatever it finds\n");
  RunResult forgot_again = Trust({"known-keys", "forget", repo});
  EXPECT_EQ(forgot_again.code, 3);
  EXPECT_EQ(forgot_again.err, "error: no accepted keys for " + repo + "\n");
  // After the last repository is gone an empty object remains; the file is not deleted.
  EXPECT_EQ(Data("known-keys.json"), "{}\n");

  // A file that is not JSON is reported and left alone.
  qob.tmp.Put("data/known-keys.json", "{");
  RunResult broken = Trust({"known-keys", "add", repo, "1A"});
  EXPECT_EQ(broken.code, 1);
  EXPECT_THAT(broken.err,
              StartsWith("error: parse " + qob.DataHome() + "/known-keys.json: json: "));
  // Writing a new file over the broken one would lose every key that a person could still rescue
  // from it.
  EXPECT_EQ(Data("known-keys.json"), "{");
}

// A short reference goes through the named registry contexts; its tag or
// digest plays no part.
TEST_F(TrustTest, KnownKeysThroughContexts) {
  qob.tmp.Put("data/sources.json", "[{\"name\": \"local\", \"registry\": \"" + registry->host() +
                                       "\", \"prefix\": \"acme\", \"default\": true}]\n");
  // The default source adds its prefix, so tool becomes acme/tool in the test registry, and AB is
  // padded to 16 digits.
  RunResult r = Trust({"known-keys", "add", "tool:1.0.0", "AB"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "accepted key 00000000000000AB for " + Ref("acme/tool") +
                       " (alongside any already accepted for it)\n");
}

// Builds up a policy from a missing file to four rules, checks it in the file, in the JSON and in
// the text, and then tries keys that clash with what is recorded. The order matters: later steps
// rely on the keys that earlier ones recorded.
TEST_F(TrustTest, Policy) {
  RunResult missing = Trust({"policy", "show"});
  // A missing file means that signatures are required, so a fresh installation starts with the
  // strict setting.
  EXPECT_EQ(missing.out, "require signatures: true\n");
  EXPECT_EQ(Trust({"policy", "show", "--json"}).out,
            "{\n  \"require_signatures\": true,\n  \"rules\": null\n}\n");
  EXPECT_FALSE(Exists(qob.DataHome() + "/trust-policy.json"));
  RunResult on = Trust({"policy", "require", "on"});
  EXPECT_EQ(on.out, "require signatures: on\n");
  // Switching on what is on by default still writes the file, so the setting is then stated and no
  // longer implied.
  EXPECT_EQ(Data("trust-policy.json"),
            "{\n  \"require_signatures\": true,\n  \"rules\": null\n}\n");
  EXPECT_EQ(Mode(qob.DataHome() + "/trust-policy.json"), 0600u);
  EXPECT_EQ(Trust({"policy", "require", "off"}).out, "require signatures: off\n");

  // A key file: its key is recorded, twice allowed gives two rules.
  minisign::PrivateKey key = KeyWithID(0xC0FFEE);
  WriteKey("k", key);
  for (int i = 0; i < 2; ++i) {
    RunResult allow = Trust({"policy", "allow", "--namespace", "acme/*", "--type", "pkg", "k.pub"});
    ASSERT_EQ(allow.code, 0) << allow.err;
    EXPECT_EQ(allow.out, "trusted key 0000000000C0FFEE for acme/*\n");
    EXPECT_THAT(allow.err, IsEmpty());
  }
  // The same ID alone binds the recorded key; capabilities keep their order.
  RunResult grant = Trust({"policy", "allow", "--namespace", "acme/app", "--capability",
                           "desktop-app", "--capability", "service", "--key", "c0ffee"});
  // The ID c0ffee was recorded with its key by the loop above, so no warning about an unknown
  // public key appears.
  ASSERT_EQ(grant.code, 0) << grant.err;
  EXPECT_EQ(grant.out,
            "trusted key 0000000000C0FFEE for acme/app\n"
            "granted qob setup capabilities: desktop-app, service\n");
  EXPECT_THAT(grant.err, IsEmpty());
  // An ID nobody records stays unbound.
  RunResult unbound = Trust({"policy", "allow", "--key", "0000000000000007"});
  ASSERT_EQ(unbound.code, 0) << unbound.err;
  // Without --namespace the rule covers everything, which the output shows as *.
  EXPECT_EQ(unbound.out, "trusted key 0000000000000007 for *\n");
  EXPECT_THAT(unbound.err, StartsWith("warning: no public key is known for 0000000000000007; "));

  const std::string json = Trust({"policy", "show", "--json"}).out;
  // The file and the JSON output are the same text, so json also serves further down as the state
  // that a refused command must leave in place.
  EXPECT_EQ(Data("trust-policy.json"), json);
  base::json::Value policy = ParseJSON(json);
  EXPECT_EQ(policy["require_signatures"], false);
  ASSERT_EQ(policy["rules"].size(), 4u);
  const base::json::Value pkg_rule = base::json::Value::parse(
      R"({"namespace": "acme/*", "type": "pkg", "allowed_keys": ["0000000000C0FFEE"]})");
  EXPECT_EQ(policy["rules"][0], pkg_rule);
  EXPECT_EQ(policy["rules"][1], pkg_rule);
  EXPECT_EQ(
      policy["rules"][2],
      base::json::Value::parse(R"({"namespace": "acme/app", "allowed_keys": ["0000000000C0FFEE"],
                            "capabilities": ["desktop-app", "service"]})"));
  EXPECT_EQ(policy["rules"][3], base::json::Value::parse(
                                    R"({"namespace": "*", "allowed_keys": ["0000000000000007"]})"));
  // Three rules name the key, yet it is recorded once, under its ID. The ID ending in 7 is missing
  // here because no public key is known for it.
  EXPECT_EQ(policy["keys"],
            base::json::Value::parse(R"({"0000000000C0FFEE": ")" + KeyLine(key) + "\"}"));
  EXPECT_EQ(Trust({"policy", "show"}).out,
            "require signatures: false\n"
            "  acme/* type=pkg keys=[0000000000C0FFEE]\n"
            "  acme/* type=pkg keys=[0000000000C0FFEE]\n"
            "  acme/app type=any keys=[0000000000C0FFEE] capabilities=desktop-app,service\n"
            "  * type=any keys=[0000000000000007]\n");

  // Another key under a recorded ID: exit 6, nothing written.
  WriteKey("claim", KeyWithID(0xC0FFEE));
  RunResult conflict = Trust({"policy", "allow", "claim.pub"});
  // The same clash in the known keys gives exit code 1; in the policy it gives 6.
  EXPECT_EQ(conflict.code, 6);
  EXPECT_EQ(conflict.err,
            "error: the trust policy already records a different key with id 0000000000C0FFEE\n");
  EXPECT_EQ(Data("trust-policy.json"), json);

  // An ID alone that the known keys record under different keys binds
  // none of them.
  minisign::PrivateKey k9 = KeyWithID(0x99);
  WriteKey("k9a", k9);
  WriteKey("k9b", KeyWithID(0x99));
  ASSERT_EQ(Trust({"known-keys", "add", Ref("acme/a"), "k9a.pub"}).code, 0);
  RunResult from_known = Trust({"policy", "allow", "--namespace", "acme/a", "--key", "99"});
  ASSERT_EQ(from_known.code, 0) << from_known.err;
  // The policy had no record for 99 and took the key from the known keys, where at this point just
  // acme/a names the ID.
  EXPECT_EQ(ParseJSON(Data("trust-policy.json"))["keys"]["0000000000000099"], KeyLine(k9));
  ASSERT_EQ(Trust({"known-keys", "add", Ref("acme/b"), "k9b.pub"}).code, 0);
  // Takes back the rule, and with it the key that the policy recorded for 99. The next allow then
  // has to look in the known keys, where acme/a and acme/b now disagree.
  ASSERT_EQ(Trust({"policy", "disallow", "--namespace", "acme/a", "99"}).code, 0);
  std::string before = Data("trust-policy.json");
  RunResult ambiguous = Trust({"policy", "allow", "--key", "99"});
  EXPECT_EQ(ambiguous.code, 2);
  EXPECT_THAT(ambiguous.err, HasSubstr("key id 0000000000000099 is recorded with different "
                                       "public keys"));
  EXPECT_EQ(Data("trust-policy.json"), before);
}

TEST_F(TrustTest, PolicyDisallow) {
  const std::string start = R"({
  "require_signatures": true,
  "rules": [
    {"namespace": "*", "allowed_keys": ["A"]},
    {"namespace": "acme/*", "allowed_keys": ["000000000000000A", "B"],
     "capabilities": ["desktop-app", "service"]},
    {"namespace": "acme/tool", "allowed_keys": ["a"]}
  ],
  "keys": {"000000000000000A": "ka", "000000000000000B": "kb"}
})";
  qob.tmp.Put("data/trust-policy.json", start);

  // A capability that no rule grants: exit 3, nothing written, also for
  // the withdrawals before it would have matched.
  RunResult none = Trust({"policy", "disallow", "--namespace", "acme/*", "--capability",
                          "vscode-extension", "--capability", "service", "b"});
  EXPECT_EQ(none.code, 3);
  EXPECT_EQ(none.err,
            "error: no trust rule for acme/* grants \"vscode-extension\" to key 000000000000000B "
            "(see \"qob trust policy show\")\n");
  // The rule does grant service to key B, but the command asked for two capabilities and one of
  // them is missing, so neither is withdrawn.
  EXPECT_EQ(Data("trust-policy.json"), start);

  // Withdrawing from one of two keys splits the rule.
  RunResult split =
      Trust({"policy", "disallow", "--namespace", "acme/*", "--capability", "desktop-app", "b"});
  ASSERT_EQ(split.code, 0) << split.err;
  EXPECT_EQ(split.out,
            "withdrew qob setup capabilities desktop-app from key 000000000000000B for acme/* "
            "(the key stays trusted there)\n");
  base::json::Value rules = ParseJSON(Data("trust-policy.json"))["rules"];
  // Three rules become four. Capabilities belong to a rule and not to a key, so the rule for A and
  // B is divided: A keeps both capabilities in one part, and B keeps just service in the other.
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(rules[1], base::json::Value::parse(
                          R"({"namespace": "acme/*", "allowed_keys": ["000000000000000A"],
                                      "capabilities": ["desktop-app", "service"]})"));
  EXPECT_EQ(rules[2], base::json::Value::parse(
                          R"({"namespace": "acme/*", "allowed_keys": ["000000000000000B"],
                                      "capabilities": ["service"]})"));

  // Removing a key from a pattern namespace leaves the rules of other
  // namespaces, and the recorded keys still named, alone.
  RunResult removed = Trust({"policy", "disallow", "--namespace", "acme/*", "a"});
  ASSERT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed key 000000000000000A from acme/*\n");
  base::json::Value policy = ParseJSON(Data("trust-policy.json"));
  // The part of the split rule that named A alone has no key left and disappears, so there are
  // three rules again. Saving has also brought the IDs in the remaining rules to 16 digits.
  EXPECT_EQ(policy["rules"],
            base::json::Value::parse(R"([{"namespace": "*", "allowed_keys": ["000000000000000A"]},
                            {"namespace": "acme/*", "allowed_keys": ["000000000000000B"],
                             "capabilities": ["service"]},
                            {"namespace": "acme/tool", "allowed_keys": ["000000000000000A"]}])"));
  EXPECT_EQ(policy["keys"],
            base::json::Value::parse(R"({"000000000000000A": "ka", "000000000000000B": "kb"})"));
  // The last rule naming a key takes its recorded key with it.
  ASSERT_EQ(Trust({"policy", "disallow", "--namespace", "acme/*", "b"}).code, 0);
  EXPECT_EQ(ParseJSON(Data("trust-policy.json"))["keys"],
            base::json::Value::parse(R"({"000000000000000A": "ka"})"));
  // A namespace without the key still rewrites and says so.
  RunResult nothing = Trust({"policy", "disallow", "--namespace", "other", "a"});
  // Removing a key that is not there counts as success here, whereas known-keys remove answers the
  // same situation with 3.
  EXPECT_EQ(nothing.code, 0);
  EXPECT_EQ(nothing.out, "removed key 000000000000000A from other\n");
}

// Sends keys from minisign's format to PEM and back. A PEM file holds the bare public key without
// minisign's key ID, so import has to find the ID elsewhere, and much of this test is about where
// it comes from.
TEST_F(TrustTest, KeyExportAndImport) {
  ASSERT_EQ(Trust({"keygen", "made"}).code, 0);
  std::string pub = qob.tmp.Read("work/made.pub");

  RunResult minisign_form = Trust({"key", "export", "--format", "minisign", "made.pub"});
  ASSERT_EQ(minisign_form.code, 0) << minisign_form.err;
  EXPECT_EQ(minisign_form.out, pub);
  // The report goes to standard error, since standard output carries the key itself and may be
  // redirected to a file.
  EXPECT_THAT(minisign_form.err, MatchesRegex("exported key [0-9A-F]{16} \\(SHA256:[A-Za-z0-9+/]"
                                              "{43}\\)\n"));

  // An encrypted private key whose .pub is beside it needs no passphrase.
  minisign::PrivateKey key = KeyWithID(0x0BAD5EED);
  WriteKey("sealed", key, "pw");
  // Without --format the output is PEM. No password is given, so the command can succeed just
  // because it reads sealed.pub and leaves the private key alone.
  RunResult companion = Trust({"key", "export", "sealed"});
  ASSERT_EQ(companion.code, 0) << companion.err;
  EXPECT_THAT(companion.out, StartsWith("-----BEGIN PUBLIC KEY-----\n"));
  EXPECT_EQ(companion.err, "exported key 000000000BAD5EED (" + FingerprintOf(key) + ")\n");
  // Without it, the private key is read, with the passphrase from stdin.
  ASSERT_FALSE(base::fs::Rename(qob.WorkDir() + "/sealed.pub", qob.WorkDir() + "/elsewhere.pub"));
  RunResult no_pw = Trust({"key", "export", "sealed"});
  EXPECT_EQ(no_pw.code, 1);
  EXPECT_THAT(no_pw.err, StartsWith("error: decrypt private key (wrong password?): "));
  RunResult with_pw =
      Trust({"key", "export", "--password-stdin", "-o", "out.pem", "sealed"}, {.input = "pw\n"});
  ASSERT_EQ(with_pw.code, 0) << with_pw.err;
  // With -o the key goes to a file, so standard output is free and takes the report.
  EXPECT_EQ(with_pw.out, "exported key 000000000BAD5EED (" + FingerprintOf(key) + ") -> out.pem\n");
  // The private key must lead to the same PEM text as its .pub file did.
  EXPECT_EQ(qob.tmp.Read("work/out.pem"), companion.out);
  EXPECT_EQ(Mode(qob.WorkDir() + "/out.pem"), 0644u);
  // Export does not create missing directories, whereas keygen does.
  RunResult no_dir = Trust({"key", "export", "-o", "no/dir/out.pem", "made.pub"});
  EXPECT_EQ(no_dir.code, 1);

  // Import gives back the ID the host records for the key...
  RunResult unknown_first = Trust({"key", "import", "out.pem"});
  ASSERT_EQ(unknown_first.code, 0) << unknown_first.err;
  // The comment "untrusted comment: minisign public key: " takes 40 characters, and the 16 digits
  // of the ID follow it.
  std::string derived = unknown_first.out.substr(40, 16);
  // Nothing on this host knows the key yet, so import makes up an ID from the key, and it cannot
  // be the original one. The second import must give the same result, or the key would have a new
  // ID each time.
  EXPECT_NE(derived, "000000000BAD5EED");
  EXPECT_EQ(Trust({"key", "import", "out.pem"}).out, unknown_first.out);  // stable
  EXPECT_EQ(unknown_first.err,
            "imported key " + derived + " (" + FingerprintOf(key) +
                ")\ntrust it with \"qob trust known-keys add <repository> <file.pub>\" or \"qob "
                "trust policy allow <file.pub>\"\n");
  // Records the key in the policy together with its own ID. The next import of the same PEM finds
  // it there and gives back 000000000BAD5EED in place of the derived ID.
  ASSERT_EQ(Trust({"policy", "allow", "elsewhere.pub"}).code, 0);
  RunResult recorded = Trust({"key", "import", "-o", "back.pub", "-"}, {.input = companion.out});
  ASSERT_EQ(recorded.code, 0) << recorded.err;
  EXPECT_EQ(recorded.out,
            "imported key 000000000BAD5EED (" + FingerprintOf(key) + ") -> back.pub\n");
  EXPECT_EQ(recorded.err,
            "trust it with \"qob trust known-keys add <repository> back.pub\" or \"qob trust "
            "policy allow back.pub\"\n");
  // The round trip is complete: the file is byte for byte the one that WriteKey made at the start.
  EXPECT_EQ(qob.tmp.Read("work/back.pub"), PubFile(key));
  // ...and exports a key recorded only in the policy by its ID.
  RunResult by_id = Trust({"key", "export", "--format", "minisign", "bad5eed"});
  ASSERT_EQ(by_id.code, 0) << by_id.err;
  EXPECT_EQ(by_id.out, PubFile(key));

  // Refusals of import.
  std::string filler(70000, '#');
  // The key comes after 70000 characters of filler. A file with it can be imported, but standard
  // input is read up to a limit that ends before the key, so the same text gives "no PEM block
  // found".
  qob.tmp.Put("work/late.pem", filler + "\n" + companion.out);
  EXPECT_EQ(Trust({"key", "import", "late.pem"}).code, 0);  // a file is read whole
  RunResult capped = Trust({"key", "import", "-"}, {.input = filler + "\n" + companion.out});
  EXPECT_EQ(capped.code, 2);
  EXPECT_EQ(capped.err, "error: no PEM block found\n");
  // The block is well-formed PEM, so the refusal is about the type of key, and the message says
  // which type was found and which is wanted.
  RunResult ecdsa = Trust({"key", "import", "-"}, {.input = std::string(kECDSAPem)});
  EXPECT_EQ(ecdsa.code, 2);
  EXPECT_EQ(ecdsa.err,
            "error: unsupported key type *ecdsa.PublicKey: only Ed25519 keys can be imported "
            "(cosign generate-key-pair makes ECDSA P-256 keys)\n");
  RunResult unreadable = Trust({"key", "import", "none.pem"});
  // A file that cannot be opened gives 1, while the unusable contents above give 2.
  EXPECT_EQ(unreadable.code, 1);
  EXPECT_EQ(unreadable.err, "error: open none.pem: no such file or directory\n");
}

}  // namespace
}  // namespace qob::tests::e2e
