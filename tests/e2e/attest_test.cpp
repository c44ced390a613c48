// The attest command and attestations at publish time, run as a user runs
// them against docker-registry on loopback: attaching, listing, showing,
// verifying and removing attestations, and the attestations that push,
// release and publish attach, read back by skopeo.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/hash.hpp"
#include "core/base/json.hpp"
#include "core/trust/keyid.hpp"
#include "core/trust/minisign.hpp"
#include "internal/ociclient/referrers.hpp"
#include "internal/trust/keys.hpp"
#include "internal/trust/pem.hpp"
#include "tests/e2e/qob_runner.hpp"
#include "tests/e2e/registry_fixture.hpp"
#include "tests/support/bundle.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"

namespace qob::tests::e2e {
namespace {

using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr std::string_view kSPDX = "https://spdx.dev/Document";
constexpr std::string_view kVuln = "https://cosign.sigstore.dev/attestation/vuln/v1";

// An SPDX document with two MIT packages.
constexpr std::string_view kSBOM =
    R"({"spdxVersion": "SPDX-2.3", "name": "tool", "packages": [)"
    R"({"name": "a", "licenseConcluded": "MIT"}, {"name": "b", "licenseConcluded": "MIT"}]})";

// The names in the order the object holds them, so a comparison with ElementsAre fixes the order
// of the JSON fields as well as their presence.
std::vector<std::string> Keys(const base::json::Value& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

// Adds to the registry fixture the helpers that these tests share. qob runs in the work directory,
// so a file put at work/sbom.json is named sbom.json on its command line. Keys and accepted
// publishers live in the data home, which tests read, write or clear to change whom qob accepts.
class AttestTest : public RegistryTest {
 protected:
  void SetUp() override {
    // The base class goes first, since the temporary tree written to below belongs to its set-up.
    RegistryTest::SetUp();
    qob.tmp.Put("work/sbom.json", kSBOM);
  }

  // Pushes name:version unsigned, so that only attestations sign anything.
  void PushUnsigned(const std::string& name, const std::string& version) {
    // The ASSERT in this helper only leaves the helper: the calling test goes on after a failed
    // push and will report further errors that follow from it.
    RunResult r = Push(name, version, {"--no-sign"});
    ASSERT_EQ(r.code, 0) << r.err;
  }

  // Runs qob with args and parses its standard output as JSON.
  base::json::Value RunJSON(const std::vector<std::string>& args) {
    // A non-zero exit is recorded but does not stop the test. Parsing runs without exceptions, so
    // output that is not JSON gives a discarded value and the caller's comparison fails instead of
    // the test aborting.
    RunResult r = qob(args);
    EXPECT_EQ(r.code, 0) << r.err;
    return base::json::Value::parse(r.out, nullptr, false);
  }

  // Runs skopeo with args; its standard output.
  std::string Skopeo(const std::vector<std::string>& args) {
    // A missing skopeo fails the test rather than skipping it; the empty result merely lets the
    // caller run on.
    base::Result<std::string> bin = base::exec::LookPath("skopeo");
    EXPECT_TRUE(bin) << "skopeo is not installed";
    if (!bin) return "";
    std::string out;
    std::string err;
    // Runs with the environment of the test process, not the one made for qob, so that skopeo acts
    // as an independent reader of the registry.
    base::exec::Command cmd{.path = *bin, .args = args, .env = base::exec::Environ()};
    cmd.stdout_to = base::exec::Output::Capture(&out);
    cmd.stderr_to = base::exec::Output::Capture(&err);
    base::Error failed = base::exec::Run(base::Background(), cmd);
    EXPECT_FALSE(failed) << failed.message() << ": " << err;
    return out;
  }

  // The raw manifest that ref names, as skopeo reads it.
  std::string RawManifest(const std::string& ref) {
    // The raw form gives the manifest's bytes as stored, so their SHA-256 is the manifest's
    // digest; the tests rely on this to work out expected subjects. TLS checks are off because the
    // registry is a loopback one.
    return Skopeo({"inspect", "--raw", "--tls-verify=false", "docker://" + ref});
  }

  // Runs qob with args in a terminal of a private tmux server and types
  // input there at once (the terminal holds it until qob reads it); the
  // screen once qob has ended, with a last line "qob-exit=<status>".
  std::string InTerminal(const std::vector<std::string>& args, const std::string& input) {
    // Needed because qob asks for confirmation only when its standard input is a terminal, which a
    // captured child process does not have. A missing tmux fails the test and gives an empty
    // screen.
    base::Result<std::string> tmux = base::exec::LookPath("tmux");
    EXPECT_TRUE(tmux) << "tmux is not installed";
    if (!tmux) return "";
    // Puts a text in single quotes for the shell. A single quote inside closes the string, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    auto quote = [](const std::string& text) {
      std::string out = "'";
      for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
      return out + "'";
    };
    // A server of its own each time: the last one's kill-server returns
    // before it has gone, and a new session on its socket could meet it.
    const std::string sock = qob.tmp.Path("tmux-" + std::to_string(++terminals_) + ".sock");
    // env -i empties the environment and only qob's own variables are put back, so nothing from
    // the test process or tmux reaches the program.
    std::string line = "env -i";
    for (const auto& [name, value] : qob.env()) line += " " + quote(name + "=" + value);
    line += " " + quote(QOB_BINARY);
    for (const std::string& a : args) line += " " + quote(a);
    // The exit status is printed first, then the channel is signalled, so that the status is on
    // the screen when the waiting side wakes up. The final cat keeps the pane open; without it the
    // session would end with the shell and there would be no screen left to capture.
    line += "; echo qob-exit=$?; " + quote(*tmux) + " -S " + quote(sock) +
            " wait-for -S done; exec cat";
    // Runs one tmux command against this call's private socket. The arguments are taken by value,
    // so adding the socket in front does not touch the caller's list.
    auto run = [&](std::vector<std::string> tmux_args) {
      tmux_args.insert(tmux_args.begin(), {"-S", sock});
      std::string out;
      base::exec::Command cmd{.path = *tmux, .args = tmux_args, .env = base::exec::Environ()};
      cmd.stdout_to = base::exec::Output::Capture(&out);
      base::Error err = base::exec::Run(base::Background(), cmd);
      EXPECT_FALSE(err) << testing::PrintToString(tmux_args) << ": " << err.message();
      return out;
    };
    // No configuration file is read, so a user's settings cannot change the outcome. The width of
    // 250 leaves room for questions that contain a digest and a full reference.
    run({"-f", "/dev/null", "new-session", "-d", "-x", "250", "-y", "20", "-c", qob.WorkDir(),
         line});
    // With -l the text is typed literally and not looked up as a key name; Enter has to be a
    // command of its own for that reason.
    run({"send-keys", "-l", input});
    run({"send-keys", "Enter"});
    // Blocks until the shell line signals that qob has ended, which spares the test a fixed delay.
    run({"wait-for", "done"});
    // -J joins lines that the terminal wrapped, so a long message can be searched for as one line.
    std::string screen = run({"capture-pane", "-p", "-J"});
    run({"kill-server"});
    return screen;
  }

  // Attaches to ref a plain statement of the type about another digest, as
  // a registry may hold one that qob never made; its predicate is the SBOM,
  // so that it has a summary.
  void AttachForeignStatement(const std::string& ref, std::string_view type) {
    // The upload is made by library calls inside the test process, so qob's variables are set here
    // for the length of this function to make them work with the same configuration.
    support::ScopedEnv env;
    for (const auto& [name, value] : qob.env()) env.Set(name, value);
    base::Result<ociclient::Resolved> r = ociclient::Resolve(base::Background(), ref, nullptr);
    ASSERT_TRUE(r) << r.error().message();
    base::json::Value statement = {
        {"_type", "https://in-toto.io/Statement/v1"},
        {"subject", base::json::Value::array(
                        {{{"name", "x"}, {"digest", {{"sha256", std::string(64, 'a')}}}}})},
        {"predicateType", type},
        {"predicate", base::json::Value::parse(kSBOM)}};
    // The statement's subject is a digest of 64 times a, while the referrer is attached to the
    // real manifest. The registry accepts it, and the mismatch only shows when the statement is
    // read. The annotation names the predicate type, as it does for a listing that filters by
    // type.
    base::Result<oci::Descriptor> pushed = ociclient::AttachReferrer(
        base::Background(), r->Repository, r->Descriptor,
        {.ArtifactType = "application/vnd.in-toto+json",
         .MediaType = "application/vnd.in-toto+json",
         .Payload = statement.dump(),
         .Annotations = {{"in-toto.io/predicate-type", std::string(type)}}});
    ASSERT_TRUE(pushed) << pushed.error().message();
  }

  // The public key file of the one auto-sign key in the data home.
  // Records the public key file as the key the repository's publisher uses.
  void AcceptKey(const std::string& repo, const std::string& pub_file) {
    // The file is "untrusted comment: minisign public key: <ID>\n<key>\n".
    base::Result<std::string> text = base::fs::ReadFile(pub_file);
    ASSERT_TRUE(text) << text.error().message();
    std::size_t eol = text->find('\n');
    ASSERT_NE(eol, std::string::npos);
    // Takes the 16 characters before the first newline as the key ID. The fixed text in front is
    // 40 characters long, so the newline is at 56, the ID runs from 40 to 55, and the key line
    // starts at 57.
    std::string id = text->substr(eol - 16, 16);
    std::string line = text->substr(eol + 1, text->find('\n', eol + 1) - eol - 1);
    base::json::Value known = {
        {registry->host() + "/" + repo,
         base::json::Value::array(
             {{{"key_id", id}, {"public_key", line}, {"added_at", "2026-01-01T00:00:00Z"}}})}};
    // Writes the whole file, so a second call replaces the record of the first. The repository is
    // named with its registry host, without a tag.
    qob.tmp.Put("data/known-keys.json", known.dump(2) + "\n");
  }

  int terminals_ = 0;  // InTerminal calls so far, for their sockets
};

TEST_F(AttestTest, AddListShowAndRemove) {
  PushUnsigned("acme/tool", "1.0.0");
  const std::string ref = Ref("acme/tool:1.0.0");
  const std::string subject = base::SHA256Digest(RawManifest(ref));

  // Without --key or --no-sign the repository's auto-sign key is made and used.
  RunResult signed_add = qob({"attest", "add", "--type", "spdx", "--file", "sbom.json", ref});
  // A fatal check, since the key read next exists only if this command made it.
  ASSERT_EQ(signed_add.code, 0) << signed_add.err;
  std::string pub = AutoSignPublicKey();
  // Cutting the last four characters, .pub, from the public key's path gives the private key file
  // that the output names. The hash part is 43 characters because 32 bytes in base64 without
  // padding take that many.
  EXPECT_THAT(signed_add.out,
              ContainsRegex("^attached spdx attestation sha256:[0-9a-f]{64} to " +
                            Ref("acme/tool@" + subject) +
                            "\nsigned with key [0-9A-F]{16} \\(SHA256:[A-Za-z0-9+/]{43}, " +
                            pub.substr(0, pub.size() - 4) + "\\)\n$"));

  // A whole in-toto statement names its own type; it comes from stdin here.
  base::json::Value statement = {
      {"_type", "https://in-toto.io/Statement/v1"},
      {"subject",
       base::json::Value::array({{{"name", "tool"}, {"digest", {{"sha256", subject.substr(7)}}}}})},
      {"predicateType", kVuln},
      {"predicate", {{"scanner", {{"uri", "pkg:x"}}}}}};
  // No --type is given, so the type must come from the statement itself.
  RunResult unsigned_add = qob({"attest", "add", "--file", "-", "--no-sign", "--json", ref},
                               {.input = statement.dump()});
  ASSERT_EQ(unsigned_add.code, 0) << unsigned_add.err;
  base::json::Value row = base::json::Value::parse(unsigned_add.out);
  // There is no platform field, as the subject is a plain manifest and not one picked from an
  // index.
  EXPECT_THAT(Keys(row), ElementsAre("digest", "subject", "source", "format", "predicate_type",
                                     "created", "size", "signed"));
  EXPECT_THAT(row["digest"].get<std::string>(), StartsWith("sha256:"));
  EXPECT_EQ(row["subject"], subject);
  EXPECT_EQ(row["source"], "referrer");
  EXPECT_EQ(row["format"], "statement");
  EXPECT_EQ(row["predicate_type"], kVuln);
  // The size is that of the statement exactly as it was sent, which shows that an unsigned
  // statement is stored without being rewritten.
  EXPECT_EQ(row["size"], statement.dump().size());
  EXPECT_EQ(row["signed"], false);

  // The listing holds both; a type filter keeps one, the same row add gave.
  base::json::Value listed = RunJSON({"attest", "list", "--json", ref});
  ASSERT_EQ(listed.size(), 2u);
  base::json::Value vulns = RunJSON({"attest", "ls", "--json", "--type", "vuln", ref});
  ASSERT_EQ(vulns.size(), 1u);
  EXPECT_EQ(vulns[0], row);
  // A filter that matches nothing is a success: JSON gives an empty array, and the text form below
  // a sentence on standard output.
  EXPECT_EQ(RunJSON({"attest", "list", "--json", "--type", "openvex", ref}),
            base::json::Value::array());
  RunResult none = qob({"attest", "list", "--type", "openvex", ref});
  EXPECT_EQ(none.out, "no attestations found\n");
  RunResult table = qob({"attest", "list", "--type", "spdx", ref});
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_THAT(table.out,
              ContainsRegex("^TYPE +SIGNED +PLATFORM +SOURCE +CREATED +SIZE +DIGEST\n"
                            "spdx +yes +- +referrer +[0-9T:Z-]{20} +[0-9.]+ (B|KiB) +sha256:"));

  // show: the whole statement, the predicate alone (re-indented), a summary.
  std::string vuln_digest = row["digest"];
  RunResult whole = qob({"attest", "show", ref, vuln_digest});
  ASSERT_EQ(whole.code, 0) << whole.err;
  // The statement was sent in compact form and comes back indented by two spaces, with a newline
  // at the end.
  EXPECT_EQ(whole.out, statement.dump(2) + "\n");
  RunResult predicate =
      qob({"attest", "show", "--type", "spdx", "--predicate", "-o", "p.json", ref});
  ASSERT_EQ(predicate.code, 0) << predicate.err;
  EXPECT_EQ(qob.tmp.Read("work/p.json"), base::json::Value::parse(kSBOM).dump(2) + "\n");
  // The mask keeps only the permission bits; the file written by -o is readable by everyone and
  // writable by its owner.
  EXPECT_EQ(support::ModeOf(qob.WorkDir() + "/p.json") & 0777, 0644u);
  RunResult summary = qob({"attest", "show", "--type", "spdx", "--summary", ref});
  ASSERT_EQ(summary.code, 0) << summary.err;
  EXPECT_THAT(summary.out, StartsWith("FIELD     VALUE\nKind      sbom\nFormat    SPDX-2.3\n"));
  EXPECT_THAT(summary.out, EndsWith("Packages  2\n\nLICENSE  COUNT\nMIT      2\n"));
  // The short type name is given in capitals here, so the lookup must ignore case.
  base::json::Value s = RunJSON({"attest", "show", "--type", "SPDX", "--summary", "--json", ref});
  EXPECT_THAT(Keys(s), ElementsAre("kind", "format", "packages", "licenses", "text"));
  EXPECT_EQ(s["kind"], "sbom");
  EXPECT_EQ(s["packages"], 2);
  EXPECT_EQ(s["licenses"], base::json::Value({{"MIT", 2}}));

  // rm: refused without a terminal, done with --yes; "remove" is the same.
  RunResult ask = qob({"attest", "rm", ref, vuln_digest});
  // Standard input is not a terminal in this run, so there is nobody to ask. The removal below
  // finds the same digest, which shows that the refusal left the attestation in place.
  EXPECT_EQ(ask.code, 2);
  EXPECT_EQ(ask.err,
            "error: refusing to remove without confirmation: stdin is not a terminal (pass "
            "--yes)\n");
  RunResult removed = qob({"attest", "remove", "--yes", ref, vuln_digest});
  ASSERT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed attestation " + vuln_digest + "\n");
  base::json::Value left = RunJSON({"attest", "list", "--json", ref});
  ASSERT_EQ(left.size(), 1u);
  // The signed one remains. It is stored as a bundle, whereas the unsigned one was a bare
  // statement.
  EXPECT_EQ(left[0]["predicate_type"], kSPDX);
  EXPECT_EQ(left[0]["signed"], true);
  EXPECT_EQ(left[0]["format"], "bundle");
}

// Answers the question once with no and once with yes, on the same attestation, so the second run
// also proves that the first removed nothing.
TEST_F(AttestTest, RemoveAsksInATerminal) {
  PushUnsigned("acme/tool", "1.0.0");
  const std::string ref = Ref("acme/tool:1.0.0");
  ASSERT_EQ(qob({"attest", "add", "--no-sign", "--type", "spdx", "--file", "sbom.json", ref}).code,
            0);
  base::json::Value rows = RunJSON({"attest", "list", "--json", ref});
  ASSERT_EQ(rows.size(), 1u);
  const std::string digest = rows[0]["digest"];
  // The question names the manifest by digest even though the command was given a tag, so the user
  // sees exactly what is affected.
  const std::string question = "Remove the spdx attestation " + digest + " from " +
                               Ref("acme/tool@") + rows[0]["subject"].get<std::string>() +
                               "? [y/N] ";
  // Declining is not a failure: the command says that nothing was removed and ends with status 0.
  std::string kept = InTerminal({"attest", "rm", ref, digest}, "no");
  EXPECT_THAT(kept, HasSubstr(question));
  EXPECT_THAT(kept, HasSubstr("nothing removed\nqob-exit=0\n"));
  EXPECT_EQ(RunJSON({"attest", "list", "--json", ref}).size(), 1u);
  // Spaces around the answer and its case are ignored, and the whole word counts as well as the y
  // offered in the prompt.
  std::string removed = InTerminal({"attest", "rm", ref, digest}, "  Yes ");
  EXPECT_THAT(removed, HasSubstr("removed attestation " + digest + "\nqob-exit=0\n"));
  EXPECT_EQ(RunJSON({"attest", "list", "--json", ref}), base::json::Value::array());
}

// Signs with an encrypted key file, then with a key from a secret store, and checks what is
// reported for each. The same key pair is used throughout, so ID and fingerprint must agree
// everywhere.
TEST_F(AttestTest, AddSignsWithTheGivenKey) {
  PushUnsigned("acme/tool", "1.0.0");
  const std::string ref = Ref("acme/tool:1.0.0");
  base::Result<trust::KeyPair> pair = trust::GenerateKey();
  ASSERT_TRUE(pair);
  const std::string id = core::trust::ID(pair->Public).str();
  const std::string fingerprint = core::trust::Fingerprint(pair->Public);
  // An encrypted key file, with scrypt limits that keep the test fast.
  trust::SetKeyEncryptionLimits({524288, 16 << 20});
  // Saving yields an error object that is true on failure, hence ASSERT_FALSE. The public half
  // lands next to the key as k.key.pub and is used for verification below.
  ASSERT_FALSE(trust::SaveKeyPair(qob.WorkDir() + "/k.key", *pair, "pw"));
  trust::SetKeyEncryptionLimits(core::trust::minisign::DefaultScryptLimits);

  // The password is one line of standard input. With a wrong one the command ends with 1; the
  // single result counted further down shows that it attached nothing.
  RunResult wrong = qob({"attest", "add", "--key", "k.key", "--password-stdin", "--type", "spdx",
                         "--file", "sbom.json", ref},
                        {.input = "nope\n"});
  EXPECT_EQ(wrong.code, 1);
  EXPECT_THAT(wrong.err, StartsWith("error: decrypt private key (wrong password?): "));
  RunResult added = qob({"attest", "add", "--key", "k.key", "--password-stdin", "--type", "spdx",
                         "--file", "sbom.json", ref},
                        {.input = "pw\n"});
  ASSERT_EQ(added.code, 0) << added.err;
  // The key is labelled with the path as it was given on the command line, not with its absolute
  // path.
  EXPECT_THAT(added.out, EndsWith("\nsigned with key " + id + " (" + fingerprint + ", k.key)\n"));
  EXPECT_FALSE(support::Exists(qob.DataHome() + "/signing-keys"));  // no auto-sign key made

  // The public key verifies it as a minisign file and as a PEM block; the
  // PEM key's ID is derived from the key itself.
  base::Result<std::string> pem = trust::ExportPEM(pair->Public);
  ASSERT_TRUE(pem);
  qob.tmp.Put("work/k.pem", *pem);
  base::Result<core::trust::PublicKey> imported = trust::ImportPEM(*pem);
  ASSERT_TRUE(imported);
  // The minisign file states an ID and the PEM block has none, so the expected ID differs per row.
  // The fingerprint comes from the key itself and has to be the same for both.
  for (const auto& [file, want_id] :
       {std::pair{std::string("k.key.pub"), id},
        std::pair{std::string("k.pem"), core::trust::ID(*imported).str()}}) {
    base::json::Value v = RunJSON({"attest", "verify", "--json", "--key", file, ref});
    EXPECT_EQ(v["ok"], true) << file;
    EXPECT_FALSE(v.contains("problems")) << file;
    ASSERT_EQ(v["results"].size(), 1u) << file;
    EXPECT_EQ(v["results"][0]["status"], "trusted") << file;
    EXPECT_EQ(v["results"][0]["key_id"], want_id) << file;
    EXPECT_EQ(v["results"][0]["fingerprint"], fingerprint) << file;
  }

  // A key in the secret store, by its secret:// location.
  std::string fake = std::filesystem::absolute("../support/bin/quessa").string();
  std::string store = qob.tmp.Path("quessa");
  qob.tmp.Put("quessa/secrets/team/key", core::trust::minisign::EncodePrivateKey(pair->Private));
  std::string settings = qob.tmp.Put("quessa.yaml", "signing:\n  quessa:\n    bin: " + fake + "\n");
  // The fake reads its directory from this variable, so each run that should reach the store has
  // to pass it on.
  RunOptions with_store{.env = {{"QUESSA_FAKE_DIR", store}}};
  RunResult secret = qob({"--config", settings, "attest", "add", "--key", "secret://team/key",
                          "--type", "vuln", "--file", "sbom.json", ref},
                         with_store);
  ASSERT_EQ(secret.code, 0) << secret.err;
  EXPECT_THAT(secret.out,
              EndsWith("\nsigned with key " + id + " (" + fingerprint + ", secret://team/key)\n"));
  RunResult missing = qob({"--config", settings, "attest", "add", "--key", "secret://none",
                           "--type", "vuln", "--file", "sbom.json", ref},
                          with_store);
  // A key that does not exist ends with 3, apart from the 1 of a key that cannot be decrypted, and
  // the message offers two ways to create it.
  EXPECT_EQ(missing.code, 3);
  EXPECT_EQ(missing.err,
            "error: signing key secret://none does not exist in quessa (create one with \"qob "
            "trust keygen secret://none\" or \"quessa put none < key-file\")\n");
  // An auto-sign key store that fails names the way out.
  qob.tmp.Put("quessa/exit", "3\n");
  // The file written above makes the fake store exit with 3, and the second variable moves the
  // auto-sign keys into that store. With neither --key nor --no-sign, qob has to ask it and fails.
  RunOptions failing{.env = {{"QUESSA_FAKE_DIR", store}, {"QOB_AUTO_SIGN_KEYS", "quessa"}}};
  RunResult no_key =
      qob({"--config", settings, "attest", "add", "--type", "vuln", "--file", "sbom.json", ref},
          failing);
  EXPECT_EQ(no_key.code, 1);
  EXPECT_THAT(no_key.err, StartsWith("error: no signing key (pass --key, or --no-sign to attach "
                                     "it unsigned): auto-sign: "));
  // One attestation signed with the key file and one with the stored key; none of the three failed
  // runs added another.
  EXPECT_EQ(RunJSON({"attest", "list", "--json", ref}).size(), 2u);
}

// The package is never pushed in this test. Each case must therefore be refused for its arguments
// or its local files, and a message about the reference would show that a check came too late.
TEST_F(AttestTest, UsageErrors) {
  const std::string ref = Ref("acme/tool:1.0.0");
  const std::string add_usage =
      "error: usage: qob attest add --type t --file f [--key k|--no-sign] [--password-stdin] "
      "[--platform p] [--json] <reference>\n";
  const std::string show_usage =
      "error: usage: qob attest show [--predicate | --summary [--json]] [-o file] [--platform p] "
      "(--type t <reference> | <reference> <digest>)\n";
  RunResult bare = qob({"attest"});
  EXPECT_EQ(bare.code, 2);
  EXPECT_THAT(bare.err, StartsWith("error: usage: qob attest <command> ...\n\n  add --type t"));
  EXPECT_THAT(bare.err, EndsWith("\nTypes: spdx, cyclonedx, slsa, vuln, openvex, custom, or a "
                                 "predicate type URI.\n\n"));
  // The help of the command is the same text.
  RunResult help = qob({"attest", "--help"});
  EXPECT_EQ(help.code, 0);
  // The help text goes to standard output by itself; as an error the same text gets the error
  // prefix and one more newline.
  EXPECT_EQ("error: " + help.out + "\n", bare.err);

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // Wrong arguments end with 2. Only the file that cannot be opened ends with 1, since that
  // command line itself is well formed.
  const Case cases[] = {
      {{"attest", "sign", ref}, 2, "error: unknown attest command \"sign\"\n" + help.out + "\n"},
      {{"attest", "add", ref}, 2, add_usage},
      {{"attest", "add", "--file", "sbom.json"}, 2, add_usage},
      {{"attest", "add", "--file", "sbom.json", "--no-sign", "--key", "k", ref}, 2, add_usage},
      {{"attest", "add", "--password-stdin", "--key", "k", "--file", "-", ref},
       2,
       "error: --password-stdin and --file - both need stdin\n"},
      {{"attest", "add", "--type", "sbom", "--file", "sbom.json", ref},
       2,
       "error: unknown predicate type \"sbom\": use a URI or one of spdx, cyclonedx, slsa, vuln, "
       "openvex, custom\n"},
      {{"attest", "add", "--file", "missing.json", "--no-sign", ref},
       1,
       "error: open missing.json: no such file or directory\n"},
      {{"attest", "add", "--platform", "linux", "--file", "sbom.json", ref},
       2,
       "error: invalid platform \"linux\" (want os/arch[/variant])\n"},
      {{"attest", "list"},
       2,
       "error: usage: qob attest list [--type t] [--verify] [--platform p] [--json] "
       "<reference>\n"},
      {{"attest", "list", "--verify", "--type", "spdx", ref},
       2,
       "error: --verify lists every attestation; filter with --type without it\n"},
      {{"attest", "show", ref}, 2, show_usage},
      {{"attest", "show", "--type", "spdx", ref, "sha256:00"}, 2, show_usage},
      {{"attest", "show", "--summary", "--predicate", "--type", "spdx", ref}, 2, show_usage},
      {{"attest", "show", "--summary", "-o", "x", "--type", "spdx", ref}, 2, show_usage},
      {{"attest", "show", "--json", "--type", "spdx", ref}, 2, show_usage},
      {{"attest", "verify"},
       2,
       "error: usage: qob attest verify [--type t]... [--key file]... [--allow-unsigned] "
       "[--platform p] [--json] <reference>\n"},
      {{"attest", "verify", "--type", "nope", ref},
       2,
       "error: unknown predicate type \"nope\": use a URI or one of spdx, cyclonedx, slsa, vuln, "
       "openvex, custom\n"},
      {{"attest", "verify", "--key", "sbom.json", ref},
       2,
       "error: --key sbom.json: no PEM block found\n"},
      {{"attest", "rm", ref},
       2,
       "error: usage: qob attest rm [--yes] [--platform p] <reference> "
       "<digest>\n"},
  };
  for (const Case& c : cases) {
    RunResult r = qob(c.args);
    EXPECT_EQ(r.code, c.code) << testing::PrintToString(c.args);
    // The whole of standard error is compared, so an added note or warning fails the case too.
    EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
    EXPECT_THAT(r.out, IsEmpty());
  }
  // Several cases would have used the auto-sign key had they gone on. No key may be created for a
  // command that is refused.
  EXPECT_FALSE(support::Exists(qob.DataHome() + "/signing-keys"));
}

// Here the package exists, so the cases reach the content checks and the registry. One good
// attestation is attached first, as something for the show, list and rm cases to look past.
TEST_F(AttestTest, RegistryAndContentErrors) {
  PushUnsigned("acme/tool", "1.0.0");
  const std::string ref = Ref("acme/tool:1.0.0");
  qob.tmp.Put("work/text.txt", "not json\n");
  qob.tmp.Put("work/custom.json", "[1, 2]");
  // Whole statements: of another type than --type names, and about another digest.
  auto statement = [](const std::string& hex) {
    // Builds a complete CycloneDX statement about the given digest, with an empty predicate.
    return base::json::Value({{"_type", "https://in-toto.io/Statement/v1"},
                              {"subject", base::json::Value::array(
                                              {{{"name", "x"}, {"digest", {{"sha256", hex}}}}})},
                              {"predicateType", "https://cyclonedx.org/bom"},
                              {"predicate", base::json::Value::object()}})
        .dump();
  };
  // This statement is about the pushed manifest, so only its type can conflict with --type. The
  // next one is about another digest, so only its subject can be wrong. Each case thus has a
  // single cause.
  qob.tmp.Put("work/cdx.json", statement(base::SHA256Digest(RawManifest(ref)).substr(7)));
  qob.tmp.Put("work/elsewhere.json", statement(std::string(64, 'a')));
  // A predicate that is an array and not an object is accepted as custom, and it has no summary,
  // which one of the cases below needs.
  ASSERT_EQ(
      qob({"attest", "add", "--no-sign", "--type", "custom", "--file", "custom.json", ref}).code,
      0);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // the start of standard error
  };
  // The exit status tells the kinds apart: 2 for content that does not fit the command, 3 for
  // something that is not there or cannot be summarized, and 1 for a platform asked of a
  // single-platform manifest.
  const Case cases[] = {
      {{"attest", "add", "--no-sign", "--type", "spdx", "--file", "text.txt", ref},
       2,
       "error: the attestation content must be JSON"},
      {{"attest", "add", "--no-sign", "--type", "spdx", "--file", "cdx.json", ref},
       2,
       "error: the statement's predicate type is https://cyclonedx.org/bom, not "
       "https://spdx.dev/Document"},
      {{"attest", "add", "--no-sign", "--file", "elsewhere.json", ref},
       2,
       "error: the statement's subjects do not include sha256:"},
      {{"attest", "add", "--no-sign", "--file", "sbom.json", ref},
       2,
       "error: a predicate type is required (--type)"},
      {{"attest", "list", Ref("acme/tool:9.9.9")}, 3, "error: "},
      {{"attest", "list", "--platform", "linux/amd64", ref},
       1,
       "error: " + ref +
           " is a single-platform manifest, not a multi-platform index: a platform "
           "does not apply\n"},
      {{"attest", "show", "--type", "vuln", ref}, 3, "error: no vuln attestation on " + ref + "\n"},
      {{"attest", "show", ref, "sha256:0123"},
       3,
       "error: no attestation sha256:0123 on " + ref + " (see \"qob attest list\")\n"},
      {{"attest", "show", "--type", "custom", "--summary", ref},
       3,
       "error: qob cannot summarize a https://cosign.sigstore.dev/attestation/v1 predicate (see "
       "the statement itself)\n"},
      {{"attest", "rm", "--yes", ref, "sha256:0123"},
       3,
       "error: no attestation sha256:0123 on " + ref +
           " (see \"qob attest list\"); only attestations can be removed with this command\n"},
  };
  for (const Case& c : cases) {
    RunResult r = qob(c.args);
    EXPECT_EQ(r.code, c.code) << testing::PrintToString(c.args) << r.err;
    // Only the start is compared, because some messages go on with a digest or with the registry's
    // or parser's own words.
    EXPECT_THAT(r.err, StartsWith(c.err)) << testing::PrintToString(c.args);
  }
  // Nothing but the one good attestation was attached.
  EXPECT_EQ(RunJSON({"attest", "list", "--json", ref}).size(), 1u);
  // Content that is not JSON is shown as it is stored.
  RunResult shown = qob({"attest", "show", "--type", "custom", "--predicate", ref});
  // The stored predicate was [1, 2] on one line; it is printed indented by two, with one element
  // to a line.
  EXPECT_EQ(shown.out, "[\n  1,\n  2\n]\n");
}

TEST_F(AttestTest, ContentIsCappedBeforeParsing) {
  PushUnsigned("acme/tool", "1.0.0");
  // One byte more than the largest attestation payload (32 MiB).
  qob.tmp.Put("work/big.json", std::string((std::size_t{32} << 20) + 1, ' '));
  // The file has 33554433 bytes, all spaces, and is therefore not JSON either. That the error is
  // about the size shows that the limit is applied before any parsing.
  RunResult big = qob({"attest", "add", "--no-sign", "--type", "spdx", "--file", "big.json",
                       Ref("acme/tool:1.0.0")});
  EXPECT_EQ(big.code, 2);
  EXPECT_EQ(big.err, "error: read big.json: the attestation is larger than 33554432 bytes\n");
  // The same limit holds for push, where the message also repeats the --attest value so that one
  // of several can be told apart.
  RunResult published = qob({"push", "--attest", "spdx=big.json", Ref("acme/tool:2.0.0"),
                             Bundle("b2", "acme/tool", "2.0.0")});
  EXPECT_EQ(published.code, 2);
  EXPECT_EQ(published.err,
            "error: --attest spdx=big.json: read big.json: the attestation is larger than "
            "33554432 bytes\n");
  EXPECT_EQ(qob({"attest", "list", Ref("acme/tool:2.0.0")}).code, 3);  // nothing was pushed
}

// Walks one manifest through the states a verification can meet: nothing attached, signed by a key
// not accepted, unsigned, trusted by --key, trusted by a recorded key, and a statement about
// something else. The order matters, as each part adds to what is attached or accepted.
TEST_F(AttestTest, VerifyReportsAndRefuses) {
  PushUnsigned("acme/tool", "1.0.0");
  const std::string ref = Ref("acme/tool:1.0.0");
  const std::string repo = Ref("acme/tool");

  // Nothing attached yet: nothing is trusted.
  RunResult empty = qob({"attest", "verify", ref});
  // Status 6 stands apart from usage and lookup errors: the command worked, but the verification
  // did not pass.
  EXPECT_EQ(empty.code, 6);
  EXPECT_EQ(empty.out, "no attestations found\n");
  EXPECT_EQ(empty.err, "note: no key is accepted for " + repo +
                           " yet (\"qob trust known-keys add\" or --key)\n"
                           "error: verification failed: no trusted attestation\n");

  ASSERT_EQ(qob({"attest", "add", "--type", "spdx", "--file", "sbom.json", ref}).code, 0);
  ASSERT_EQ(qob({"attest", "add", "--no-sign", "--type", "vuln", "--file", "sbom.json", ref}).code,
            0);
  const std::string pub = AutoSignPublicKey();

  // The signature is real, but its key is not accepted yet.
  RunResult untrusted = qob({"attest", "verify", "--type", "spdx", ref});
  EXPECT_EQ(untrusted.code, 6);
  EXPECT_THAT(untrusted.out, HasSubstr("  signed by a key not accepted for this image\n"));
  EXPECT_THAT(untrusted.err, EndsWith("error: verification failed: no trusted spdx attestation\n"));
  RunResult report = qob({"attest", "list", "--verify", ref});
  // A listing with --verify only reports, so it ends with 0 even where verify fails on the same
  // state.
  EXPECT_EQ(report.code, 0) << report.err;
  EXPECT_THAT(report.out,
              ContainsRegex("(^|\n)untrusted spdx +sha256:[0-9a-f]{64}  key=[0-9A-F]{16} "
                            "SHA256:[A-Za-z0-9+/]{43}\n  2 packages"));

  base::json::Value report_json = RunJSON({"attest", "list", "--verify", "--json", ref});
  EXPECT_THAT(Keys(report_json),
              ElementsAre("reference", "subject", "accepted_keys", "attestations"));
  EXPECT_EQ(report_json["reference"], ref);
  EXPECT_EQ(report_json["accepted_keys"], 0);
  ASSERT_EQ(report_json["attestations"].size(), 2u);
  for (const base::json::Value& r : report_json["attestations"]) {
    // Without an accepted key the signed one is untrusted rather than invalid, and the other is
    // simply unsigned.
    EXPECT_EQ(r["status"], r["signed"] == true ? "untrusted" : "unsigned");
  }

  struct Case {
    std::vector<std::string> args;  // between "verify" and the reference
    int code;
    std::string err;
  };
  // Without --type one trusted attestation is enough, and the unsigned one does no harm. Asking
  // for vuln as well fails, since that one has no signature, until --allow-unsigned lets it count.
  // Two missing types are reported together, separated by a semicolon.
  const Case cases[] = {
      {{"--key", pub}, 0, ""},
      {{"--key", pub, "--type", "spdx"}, 0, ""},
      {{"--key", pub, "--type", "spdx", "--type", "vuln"},
       6,
       "error: verification failed: no trusted vuln attestation\n"},
      {{"--key", pub, "--type", "spdx", "--type", "vuln", "--allow-unsigned"}, 0, ""},
      {{"--key", pub, "--type", "cyclonedx", "--type", "openvex"},
       6,
       "error: verification failed: no trusted cyclonedx attestation; no trusted openvex "
       "attestation\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"attest", "verify"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(ref);
    RunResult r = qob(args);
    EXPECT_EQ(r.code, c.code) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
    // The closing OK line is expected on success only; failing cases are judged by their status
    // and message.
    if (c.code == 0) {
      EXPECT_THAT(r.out, EndsWith("\nOK\n"));
    }
  }

  // JSON, field by field: the problems and every result.
  RunResult json = qob({"attest", "verify", "--json", "--key", pub, "--type", "vuln", ref});
  EXPECT_EQ(json.code, 6);
  EXPECT_EQ(json.err, "error: verification failed: no trusted vuln attestation\n");
  base::json::Value v = base::json::Value::parse(json.out);
  EXPECT_THAT(Keys(v), ElementsAre("subject", "ok", "problems", "results"));
  EXPECT_THAT(v["subject"].get<std::string>(), StartsWith(repo + "@sha256:"));
  EXPECT_EQ(v["ok"], false);
  EXPECT_EQ(v["problems"], base::json::Value({"no trusted vuln attestation"}));
  // Both attestations are in the results although only vuln was asked for: --type sets what is
  // required and does not filter the report.
  ASSERT_EQ(v["results"].size(), 2u);
  for (const base::json::Value& r : v["results"]) {
    if (r["status"] == "trusted") {
      // A trusted row has the fields of a listing followed by status, summary, key ID and
      // fingerprint.
      EXPECT_THAT(Keys(r),
                  ElementsAre("digest", "subject", "source", "format", "predicate_type", "created",
                              "size", "signed", "status", "summary", "key_id", "fingerprint"));
      EXPECT_EQ(r["predicate_type"], kSPDX);
      EXPECT_EQ(r["summary"]["packages"], 2);
    } else {
      EXPECT_EQ(r["status"], "unsigned");
      EXPECT_EQ(r["predicate_type"], kVuln);
      EXPECT_FALSE(r.contains("key_id"));
    }
  }

  // The keys accepted for the repository apply without --key, with no note.
  AcceptKey("acme/tool", pub);
  // No --key is given, so the trust comes from the record just written, and the note about missing
  // keys is gone.
  RunResult known = qob({"attest", "verify", "--type", "spdx", ref});
  EXPECT_EQ(known.code, 0) << known.err;
  EXPECT_THAT(known.err, IsEmpty());
  EXPECT_THAT(known.out, ContainsRegex("(^|\n)trusted   spdx "));

  // A statement about another digest is invalid and fails the verification,
  // though a trusted attestation satisfies the type.
  AttachForeignStatement(ref, kSPDX);
  // The foreign statement has the same type as the trusted one, so this shows that one good
  // attestation does not outweigh an invalid one.
  RunResult invalid = qob({"attest", "verify", "--type", "spdx", ref});
  EXPECT_EQ(invalid.code, 6);
  EXPECT_THAT(invalid.out, ContainsRegex("(^|\n)invalid   spdx +sha256:[0-9a-f]{64}\n  the "
                                         "statement is not about sha256:[0-9a-f]{64}\n"));
  EXPECT_THAT(invalid.err, ContainsRegex("^error: verification failed: spdx sha256:[0-9a-f]{64}: "
                                         "the statement is not about sha256:[0-9a-f]{64}\n$"));

  // Its summary is marked invalid too, in text and in JSON.
  const std::size_t row = invalid.out.find("invalid   spdx");
  ASSERT_NE(row, std::string::npos);
  // A digest is 71 characters long: 7 for sha256: and 64 hex digits. The search starts at the
  // invalid row, because digests of other rows may come before it.
  const std::string foreign = invalid.out.substr(invalid.out.find("sha256:", row), 71);
  const std::string subject_digest =
      invalid.out.substr(invalid.out.find("not about ", row) + 10, 71);
  // Showing is not verifying: the command ends with 0 and puts the reason in a Status line ahead
  // of the summary.
  RunResult shown = qob({"attest", "show", "--summary", ref, foreign});
  EXPECT_EQ(shown.code, 0) << shown.err;
  EXPECT_THAT(shown.out, ContainsRegex("^FIELD +VALUE\nStatus +invalid: the statement is not "
                                       "about " +
                                       subject_digest + "\n"));
  base::json::Value summary = RunJSON({"attest", "show", "--summary", "--json", ref, foreign});
  EXPECT_EQ(summary["status"], "invalid");
  EXPECT_EQ(summary["error"], "the statement is not about " + subject_digest);
}

// Follows attestations made while publishing: signed with the auto-sign key, checked by skopeo,
// refused after a change of key, and attached unsigned on request.
TEST_F(AttestTest, PublishAttachesSignedAttestations) {
  qob.tmp.Put("work/Duzerazuvi",
              "name: acme/app\nversion: 1.0.0\ntype: generic\n"
              "files:\n  - source: data.txt\n    target: data.txt\n");
  qob.tmp.Put("work/data.txt", "data\n");
  ASSERT_EQ(qob({"build"}).code, 0);
  // The reference has no tag; the version of the recipe, 1.0.0, becomes the tag, as the output
  // confirms.
  RunResult published = qob({"publish", "--attest", "spdx=sbom.json", Ref("acme/app")});
  ASSERT_EQ(published.code, 0) << published.err;
  EXPECT_THAT(published.out,
              ContainsRegex("^published acme/app@1\\.0\\.0 to " + Ref("acme/app:1\\.0\\.0") +
                            "\nauto-signed with key [0-9A-F]{16} \\([^)]+\\)\n"
                            "attached spdx attestation sha256:[0-9a-f]{64}, signed\n$"));
  EXPECT_THAT(published.err, IsEmpty());
  // Skips the 12 characters of the word and its space, then takes the 71 of the digest.
  std::string digest = published.out.substr(published.out.find("attestation ") + 12, 71);
  const std::string pub = AutoSignPublicKey();
  const std::string ref = Ref("acme/app:1.0.0");

  RunResult verified = qob({"attest", "verify", "--type", "spdx", "--key", pub, ref});
  EXPECT_EQ(verified.code, 0) << verified.err;
  EXPECT_THAT(verified.out, StartsWith("trusted   spdx       " + digest));

  // skopeo reads the attestation as a referrer of the published manifest.
  base::json::Value referrer = base::json::Value::parse(RawManifest(Ref("acme/app@" + digest)));
  EXPECT_EQ(referrer["artifactType"], "application/vnd.dev.sigstore.bundle.v0.3+json");
  // The referrer points at the manifest by digest, so the digest is worked out again from the raw
  // bytes that the tag gives.
  EXPECT_EQ(referrer["subject"]["digest"], base::SHA256Digest(RawManifest(ref)));
  EXPECT_EQ(referrer["annotations"]["dev.sigstore.bundle.predicateType"], kSPDX);

  // Once the publisher's key is known, content signed with another key is refused.
  AcceptKey("acme/app", pub);
  ASSERT_EQ(qob({"attest", "verify", ref}).code, 0);
  // With the key directory gone, the next publish has to make a new auto-sign key, while the
  // record of accepted keys still holds the old one.
  ASSERT_FALSE(base::fs::RemoveAll(qob.DataHome() + "/signing-keys"));
  qob.tmp.Put("work/Duzerazuvi",
              "name: acme/app\nversion: 2.0.0\ntype: generic\n"
              "files:\n  - source: data.txt\n    target: data.txt\n");
  ASSERT_EQ(qob({"build"}).code, 0);
  ASSERT_EQ(qob({"publish", "--attest", "spdx=sbom.json", Ref("acme/app")}).code, 0);
  RunResult rekeyed = qob({"attest", "verify", Ref("acme/app:2.0.0")});
  // The new signature is sound, but its key is not the recorded one, so version 2.0.0 fails where
  // 1.0.0 passed.
  EXPECT_EQ(rekeyed.code, 6);
  EXPECT_THAT(rekeyed.out, HasSubstr("  signed by a key not accepted for this image\n"));
  EXPECT_EQ(rekeyed.err, "error: verification failed: no trusted attestation\n");

  // --no-sign attaches unsigned, without a warning.
  RunResult plain = qob({"publish", "--no-sign", "--tag", "latest", "--attest", "vuln=sbom.json",
                         Ref("acme/app:2.0.1")});
  // The tag in the reference, 2.0.1, is used although the bundle was built as 2.0.0, and --tag
  // adds a second one.
  ASSERT_EQ(plain.code, 0) << plain.err;
  EXPECT_THAT(plain.out, ContainsRegex("also tagged as latest\nattached vuln attestation "
                                       "sha256:[0-9a-f]{64}, unsigned\n$"));
  EXPECT_THAT(plain.err, IsEmpty());
}

// Bad --attest values must stop a publish before anything is uploaded. Only a mismatch that
// depends on the final digest can show up later, and the last part covers that one.
TEST_F(AttestTest, PublishRefusesBadAttestationsBeforeUpload) {
  const std::string bundle = Bundle("b", "acme/tool", "1.0.0");
  qob.tmp.Put("work/text.txt", "not json");
  // A whole statement about some other digest passes the dry check (the
  // digest of the push is not known yet), but not its type.
  qob.tmp.Put(
      "work/other.json",
      base::json::Value(
          {{"_type", "https://in-toto.io/Statement/v1"},
           {"subject", base::json::Value::array(
                           {{{"name", "x"}, {"digest", {{"sha256", std::string(64, 'a')}}}}})},
           {"predicateType", kSPDX},
           {"predicate", base::json::Value::object()}})
          .dump());
  struct Case {
    std::vector<std::string> attest;
    std::string err;
  };
  // In the third case the first value is good and the second is not: all values are checked before
  // the push starts, so even the good one leads to no upload.
  const Case cases[] = {
      {{"=sbom.json"}, "error: --attest \"=sbom.json\": want TYPE=FILE[,platform=os/arch]\n"},
      {{"spdx="}, "error: --attest \"spdx=\": want TYPE=FILE[,platform=os/arch]\n"},
      {{"spdx=sbom.json", "spdx=none.json"},
       "error: --attest spdx=none.json: open none.json: no such file or directory\n"},
      {{"spdx=text.txt"}, "error: --attest spdx=text.txt: the attestation content must be JSON"},
      {{"cyclonedx=other.json"},
       "error: --attest cyclonedx=other.json: the statement's predicate type is "
       "https://spdx.dev/Document, not https://cyclonedx.org/bom\n"},
      {{"spdx=sbom.json,platform=linux"},
       "error: --attest spdx=sbom.json,platform=linux: invalid platform \"linux\" (want "
       "os/arch[/variant])\n"},
      {{"spdx=sbom.json,platform=linux/amd64"},
       "error: --attest spdx=sbom.json,platform=linux/amd64: platform linux/amd64 given, but this "
       "is a single-platform push\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"publish"};
    // Each value gets an --attest of its own, in the order of the case.
    for (const std::string& a : c.attest) args.insert(args.end(), {"--attest", a});
    args.insert(args.end(), {Ref("acme/tool:1.0.0"), bundle});
    RunResult r = qob(args);
    EXPECT_EQ(r.code, 2) << testing::PrintToString(c.attest);
    EXPECT_THAT(r.err, StartsWith(c.err)) << testing::PrintToString(c.attest);
  }
  EXPECT_EQ(qob({"attest", "list", Ref("acme/tool:1.0.0")}).code, 3);  // nothing was pushed
  // The manifest's digest exists only once the push is done, so this mismatch comes too late to
  // prevent it. The package is published, the command ends with 1, and nothing is attached.
  RunResult other =
      qob({"publish", "--no-sign", "--attest", "spdx=other.json", Ref("acme/tool:1.0.0"), bundle});
  EXPECT_EQ(other.code, 1);
  EXPECT_THAT(other.out, StartsWith("published acme/tool@1.0.0 to "));
  EXPECT_THAT(other.err, StartsWith("error: --attest spdx=other.json: the statement's subjects do "
                                    "not include sha256:"));
  EXPECT_EQ(RunJSON({"attest", "list", "--json", Ref("acme/tool:1.0.0")}),
            base::json::Value::array());
}

// Attestations can belong to one platform's manifest within an index. Two bundles are pushed
// singly, joined into a release, and then given attestations through release and by hand.
TEST_F(AttestTest, PlatformAttestationsOfReleases) {
  for (const char* arch : {"amd64", "arm64"}) {
    std::string dir = qob.WorkDir() + "/" + arch;
    support::MakeBundle(dir, "acme/multi", "1.0.0", {{"bin/tool", std::string(arch) + "\n"}},
                        platform::Platform{"linux", arch, ""});
    // Each push writes a descriptor file, amd64.json or arm64.json, in the work directory; the
    // release names these files to build its index.
    ASSERT_EQ(
        qob({"push", "--descriptor-out", std::string(arch) + ".json", Ref("acme/multi"), dir}).code,
        0);
  }
  // Releases both platforms under a tag with one --attest value. --no-sign keeps keys out of the
  // expected output.
  auto release = [&](const std::string& attest, const std::string& tag) {
    return qob({"release", "--no-sign", "--descriptor", "amd64.json", "--descriptor", "arm64.json",
                "--attest", attest, Ref("acme/multi:" + tag)});
  };
  RunResult missing = release("spdx=sbom.json,platform=darwin/arm64", "0.9");
  // The platform is compared with the descriptors before the index is pushed, so the tag 0.9 must
  // not exist afterwards.
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(missing.err,
            "error: --attest spdx=sbom.json,platform=darwin/arm64: platform darwin/arm64 is not "
            "among the released platforms (linux/amd64, linux/arm64)\n");
  EXPECT_EQ(qob({"attest", "list", Ref("acme/multi:0.9")}).code, 3);  // not released

  RunResult released = release("spdx=sbom.json,platform=linux/arm64", "1.0.0");
  ASSERT_EQ(released.code, 0) << released.err;
  EXPECT_THAT(released.out, ContainsRegex("\nattached spdx attestation sha256:[0-9a-f]{64} "
                                          "\\(linux/arm64\\), unsigned\n$"));
  base::json::Value arm =
      RunJSON({"attest", "list", "--json", "--platform", "linux/arm64", Ref("acme/multi:1.0.0")});
  ASSERT_EQ(arm.size(), 1u);
  EXPECT_EQ(arm[0]["platform"], "linux/arm64");
  // The attestation hangs on the arm64 manifest only; the same query for amd64 finds none.
  EXPECT_EQ(
      RunJSON({"attest", "list", "--json", "--platform", "linux/amd64", Ref("acme/multi:1.0.0")}),
      base::json::Value::array());
  // The index lists the attestations of its platform manifests.
  base::json::Value all = RunJSON({"attest", "list", "--json", Ref("acme/multi:1.0.0")});
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["digest"], arm[0]["digest"]);

  // By hand, to one platform's manifest of the index.
  RunResult added = qob({"attest", "add", "--no-sign", "--platform", "linux/amd64", "--type",
                         "spdx", "--file", "sbom.json", Ref("acme/multi:1.0.0")});
  ASSERT_EQ(added.code, 0) << added.err;
  // The digest printed is that of the platform's manifest, not of the index that the tag names,
  // and the platform follows in brackets.
  EXPECT_THAT(added.out, ContainsRegex("^attached spdx attestation sha256:[0-9a-f]{64} to " +
                                       Ref("acme/multi@sha256:[0-9a-f]{64}") +
                                       " \\(linux/amd64\\)\nunsigned\n$"));
  base::json::Value amd =
      RunJSON({"attest", "list", "--json", "--platform", "linux/amd64", Ref("acme/multi:1.0.0")});
  ASSERT_EQ(amd.size(), 1u);
  EXPECT_EQ(amd[0]["platform"], "linux/amd64");
  // One from the release for arm64 and one added by hand for amd64, both reached through the
  // index.
  EXPECT_EQ(RunJSON({"attest", "list", "--json", Ref("acme/multi:1.0.0")}).size(), 2u);
}

// The recipe itself lists attestations, with placeholders for system and architecture in the file
// name. One entry is expanded into one file per platform built.
TEST_F(AttestTest, RecipeAttestationsPerPlatform) {
  qob.tmp.Put("work/Duzerazuvi",
              "name: acme/app\nversion: 1.0.0\ntype: generic\n"
              "platforms: [linux/amd64, linux/arm64]\n"
              "attestations:\n  - type: spdx\n    file: \"sbom-{{.OS}}-{{.Arch}}.json\"\n"
              "files:\n  - source: data.txt\n    target: data.txt\n");
  qob.tmp.Put("work/data.txt", "data\n");
  // Only the amd64 file is written for now, so that the first publish fails on the arm64 one.
  qob.tmp.Put("work/sbom-linux-amd64.json", kSBOM);
  ASSERT_EQ(qob({"build", "--platform", "all"}).code, 0);
  RunResult unread = qob({"publish", "--no-sign", Ref("acme/app")});
  // The entry expands to linux/amd64 as number 0 and linux/arm64 as number 1, counted from zero,
  // which is why the message speaks of attestation 1 though the recipe has a single entry.
  EXPECT_EQ(unread.code, 2);
  // Files are read relative to the recipe; the number counts the expanded list.
  EXPECT_EQ(unread.err,
            "error: recipe attestation 1: open sbom-linux-arm64.json: no such file or directory\n");
  qob.tmp.Put("work/sbom-linux-arm64.json", kSBOM);
  RunResult published = qob({"publish", "--no-sign", Ref("acme/app")});
  ASSERT_EQ(published.code, 0) << published.err;
  // The output follows the order of the platforms in the recipe, and each attestation names its
  // own.
  EXPECT_THAT(published.out,
              ContainsRegex("attached spdx attestation sha256:[0-9a-f]{64} \\(linux/amd64\\), "
                            "unsigned\nattached spdx attestation sha256:[0-9a-f]{64} "
                            "\\(linux/arm64\\), unsigned\n$"));

  // A platform-neutral build has no platform to expand for.
  qob.tmp.Put("work/Duzerazuvi",
              "name: acme/app\nversion: 2.0.0\ntype: generic\n"
              "attestations:\n  - type: spdx\n    file: \"sbom-{{.OS}}.json\"\n"
              "files:\n  - source: data.txt\n    target: data.txt\n");
  ASSERT_EQ(qob({"build"}).code, 0);
  RunResult neutral = qob({"publish", "--no-sign", Ref("acme/app")});
  // The name cannot be filled in without a platform, so publishing is refused. The message shows
  // the entry's number, its unexpanded file name and the build directory concerned.
  EXPECT_EQ(neutral.code, 2);
  EXPECT_EQ(neutral.err,
            "error: recipe attestation 0 (sbom-{{.OS}}.json) is per platform, but "
            "dist/acme-app-2.0.0 was built for no particular platform\n");
}

}  // namespace
}  // namespace qob::tests::e2e
