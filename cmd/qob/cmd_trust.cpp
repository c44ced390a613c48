// qob trust: the dispatch of its subcommands, and keygen, sign and verify.
//
// Private keys and passphrases never appear on a command line or in
// output: a passphrase comes from ZORVIK_PASSWORD or standard input, a key
// from a file or the secret store.

#include <fmt/format.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "cmd/qob/commands.hpp"
#include "cmd/qob/helpers.hpp"
#include "cmd/qob/publish.hpp"
#include "cmd/qob/trust.hpp"
#include "core/base/fs.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "core/trust/keyid.hpp"
#include "core/trust/minisign.hpp"
#include "core/trust/signature.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/install/services.hpp"
#include "internal/quessa/quessa.hpp"
#include "internal/trust/keys.hpp"
#include "internal/trust/signing.hpp"

namespace qob::cmd::qob {
namespace {

constexpr std::string_view kTrustUsage =
    "usage: qob trust <keygen|sign|verify|key|policy|known-keys> ...";
constexpr std::string_view kKeygenUsage =
    "usage: qob trust keygen [--password-stdin] <key-file|secret://name>";
constexpr std::string_view kSignUsage =
    "usage: qob trust sign --key path|secret://name [--password-stdin] [--signer name] "
    "<reference>";
constexpr std::string_view kVerifyUsage = "usage: qob trust verify <reference>";

// The type under which the secret store keeps signing keys.
constexpr std::string_view kSecretType = "minisign-private-key";

// Overwrites a secret held in a string before it goes away.
void wipe(std::string& secret) { sodium_memzero(secret.data(), secret.size()); }

base::Result<std::string> secretName(const std::string& location) {
  base::Result<std::string> name = quessa::ParseReference(location);
  if (!name) return std::unexpected(cliutil::Coded(cliutil::Kind::kUsage, name.error()));
  return name;
}

// Makes a key pair inside the secret store; an existing secret of that
// name is never replaced.
base::Error keygenToQuessa(const base::Context& ctx, const std::string& location) {
  base::Result<std::string> name = secretName(location);
  if (!name) return name.error();
  quessa::Client client = quessaClient();
  base::Result<std::string> existing = client.Get(ctx, *name);
  if (existing) {
    wipe(*existing);
    return cliutil::Codedf(cliutil::Kind::kConflict,
                           "{} already exists in quessa; refusing to replace a signing key",
                           location);
  }
  if (!base::Is(existing.error(), quessa::ErrNotFound)) return existing.error();

  base::Result<trust::KeyPair> pair = trust::GenerateKey();
  if (!pair) return pair.error();
  std::string secret = core::trust::minisign::EncodePrivateKey(pair->Private);
  base::Error put = client.Put(ctx, *name, secret, std::string(kSecretType), {});
  wipe(secret);
  if (put) return put;
  base::Result<std::string> pub = trust::MarshalPublicKey(pair->Public);
  if (!pub) return base::Errorf("encode public key: {}", pub.error());
  PrintErrLine(fmt::format("generated key {} (id {}); public key follows on stdout", location,
                           core::trust::ID(pair->Public)));
  PrintOut(*pub);
  return {};
}

// A refused no-replace save names the key file that is in the way.
base::Error refuseExistingKeyFile(const base::Error& err) {
  const auto* in_the_way = base::As<base::fs::LinkError>(err);
  if (in_the_way == nullptr || in_the_way->errno_value != EEXIST) return err;
  return cliutil::Codedf(cliutil::Kind::kConflict,
                         "{} already exists; refusing to replace a signing key",
                         in_the_way->new_path);
}

base::Error trustKeygen(const base::Context& ctx, const Args& args) {
  base::flags::FlagSet fs("trust keygen");
  bool& password_stdin = fs.Bool("password-stdin", false,
                                 "encrypt the private key with a passphrase read from stdin "
                                 "(recommended; matches minisign -G's own default behavior)");
  if (base::Error err = ParseFlags(fs, args, kKeygenUsage)) return err;
  if (fs.NArg() != 1) return UsageError(std::string(kKeygenUsage));
  if (quessa::IsReference(fs.Args()[0])) {
    if (password_stdin) {
      return UsageError("--password-stdin does not apply to a secret:// key: quessa encrypts it");
    }
    return keygenToQuessa(ctx, fs.Args()[0]);
  }
  const std::string location = OutputPath(fs.Args()[0]);

  base::Result<std::string> passphrase = passphraseFor(ctx, password_stdin);
  if (!passphrase) return passphrase.error();
  base::Result<trust::KeyPair> pair = trust::GenerateKey();
  if (!pair) return pair.error();
  CreatedDirs parents;
  base::Error err = parents.Make(base::path::Dir(location), 0700);
  if (!err) err = trust::SaveNewKeyPair(location, *pair, *passphrase);
  wipe(*passphrase);
  if (err) return refuseExistingKeyFile(err);
  parents.Keep();
  PrintLine(fmt::format("generated key {} (public: {}.pub, id {})", location, location,
                        core::trust::ID(pair->Public)));
  return {};
}

base::Error trustSign(const base::Context& ctx, const Args& args) {
  base::flags::FlagSet fs("trust sign");
  std::string& key = fs.String("key", "",
                               "private key file from \"qob trust keygen\", or secret://name for a "
                               "key stored in quessa (required)");
  bool& password_stdin = fs.Bool("password-stdin", false,
                                 "read the private key's passphrase from stdin, if it is "
                                 "encrypted");
  std::string& signer =
      fs.String("signer", "",
                "free-form publisher identity to record (for example an email or organization)");
  if (base::Error err = ParseFlags(fs, args, kSignUsage)) return err;
  if (fs.NArg() != 1 || key.empty()) return UsageError(std::string(kSignUsage));
  if (base::Error err = core::trust::ValidateSignerLabel(signer)) {
    return cliutil::Coded(cliutil::Kind::kUsage, err);
  }
  base::Result<std::string> resolved = ResolveReference(fs.Args()[0]);
  if (!resolved) return resolved.error();
  const std::string& ref = *resolved;

  base::Result<std::string> passphrase = passphraseFor(ctx, password_stdin);
  if (!passphrase) return passphrase.error();
  base::Result<trust::KeyPair> pair = loadSigningKey(ctx, key, *passphrase);
  wipe(*passphrase);
  if (!pair) return pair.error();

  // The reference is resolved once; the signature names that digest and is
  // attached to it, so the line below says exactly what was signed.
  base::Result<core::trust::Signature> sig = trust::Sign(ctx, ref, signer, *pair, nullptr);
  if (!sig) return ClassifyOCIError(sig.error());
  base::Result<std::string> pinned = install::PinnedReference(ref, sig->Digest);
  if (!pinned) return pinned.error();
  PrintLine(fmt::format("signed {} (key id {})", *pinned, core::trust::ID(pair->Public)));
  return {};
}

// One result as a line: validity, key ID, fingerprint and signer, and the
// reason on a second line when there is one.
std::string verifyLine(const core::trust::VerifiedSignature& vs) {
  const std::string& signer = vs.Signature.Signer;
  std::string line =
      AsLine(fmt::format("{}  key={}  {}  signer={}", vs.Valid ? "valid" : "INVALID", vs.KeyID,
                         vs.Fingerprint, signer.empty() ? "(unlabeled)" : signer));
  if (!vs.Error.empty()) line += AsLine("  " + vs.Error);
  return line;
}

base::Error trustVerify(const base::Context& ctx, const Args& args) {
  base::flags::FlagSet fs("trust verify");
  bool& json = fs.Bool("json", false, "machine-readable output");
  if (base::Error err = ParseFlags(fs, args, kVerifyUsage)) return err;
  if (fs.NArg() != 1) return UsageError(std::string(kVerifyUsage));

  // Each signature is checked against its own key and the resolved digest
  // only: this reports and never refuses.
  // A tag names whatever it names now: the lines say which digest the
  // signatures were checked against.
  base::Result<std::string> ref = ResolveReference(fs.Args()[0]);
  if (!ref) return ref.error();
  std::string verified_as;
  base::Result<std::vector<core::trust::VerifiedSignature>> results =
      trust::Verify(ctx, *ref, nullptr, &verified_as);
  if (!results) return ClassifyOCIError(results.error());
  if (json) {
    base::json::Value list = base::json::Value::array();
    for (const core::trust::VerifiedSignature& vs : *results) list.push_back(ToJSON(vs));
    return PrintJSON(list);
  }
  if (results->empty()) {
    PrintLine("no signatures found on " + verified_as);
    return {};
  }
  std::string out = AsLine("signatures of " + verified_as + ":");
  for (const core::trust::VerifiedSignature& vs : *results) out += verifyLine(vs);
  PrintOut(out);
  return {};
}

}  // namespace

base::Result<std::string> passphraseFor(const base::Context& ctx, bool password_stdin) {
  if (!password_stdin) return std::string();
  // A passphrase typed at a terminal is read without echo.
  return ReadPassword(ctx, !::isatty(STDIN_FILENO));
}

base::Result<trust::KeyPair> loadSigningKey(const base::Context& ctx, const std::string& location,
                                            std::string_view passphrase) {
  if (!quessa::IsReference(location)) return trust::LoadPrivateKey(location, passphrase);
  base::Result<std::string> name = secretName(location);
  if (!name) return std::unexpected(name.error());
  base::Result<std::string> stored = quessaClient().Get(ctx, *name);
  if (!stored) {
    if (!base::Is(stored.error(), quessa::ErrNotFound)) return std::unexpected(stored.error());
    return std::unexpected(cliutil::NotFoundf(
        "signing key {} does not exist in quessa (create one with \"qob trust keygen {}\" or "
        "\"quessa put {} < key-file\")",
        location, location, *name));
  }
  base::Result<trust::KeyPair> pair = trust::ParsePrivateKey(*stored, passphrase);
  wipe(*stored);
  return pair;
}

base::Error CmdTrust(const base::Context& ctx, const Args& args) {
  if (args.empty()) return UsageError(std::string(kTrustUsage));
  const std::string& word = args[0];
  const Args rest(args.begin() + 1, args.end());
  if (word == "keygen") return trustKeygen(ctx, rest);
  if (word == "sign") return trustSign(ctx, rest);
  if (word == "verify") return trustVerify(ctx, rest);
  if (word == "key") return CmdTrustKey(ctx, rest);
  if (word == "policy") return CmdTrustPolicy(rest);
  if (word == "known-keys") return CmdTrustKnownKeys(ctx, rest);
  return cliutil::Codedf(cliutil::Kind::kUsage, "unknown trust command {}", base::Quote(word));
}

}  // namespace qob::cmd::qob
