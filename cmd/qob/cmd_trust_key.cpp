// qob trust key: publisher public keys converted between minisign's form
// and PEM. Only public keys are written; the known keys and the trust
// policy are read, never changed.

#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>

#include <map>

#include "cmd/qob/commands.hpp"
#include "cmd/qob/help.hpp"
#include "cmd/qob/helpers.hpp"
#include "cmd/qob/trust.hpp"
#include "core/base/fs.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "core/base/root.hpp"
#include "core/trust/keyid.hpp"
#include "core/trust/known_keys.hpp"
#include "core/trust/policy.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/quessa/quessa.hpp"
#include "internal/store/home.hpp"
#include "internal/trust/trust.hpp"

namespace qob::cmd::qob {
namespace {

constexpr std::string_view kKeyUsage = kTrustKeyUsage;
constexpr std::string_view kExportUsage =
    "usage: qob trust key export [--format pem|minisign] [-o file] [--password-stdin] "
    "<public-key-file | private-key-file | secret://name | key-id>";
constexpr std::string_view kImportUsage = "usage: qob trust key import [-o file.pub] <pem-file|->";

// The most bytes "import -" reads from standard input.
constexpr std::size_t kMaxImportBytes = 65536;

// Writes a public key file atomically (mode 0644); the directory must
// exist, an existing file is replaced.
base::Error writePublicFile(const std::string& path, std::string_view data) {
  base::Result<base::fs::Root> dir = base::fs::Root::Open(base::path::Dir(path));
  if (!dir) return dir.error();
  return trust::internal::writeFile(*dir, base::path::Base(path), data, 0644);
}

// With a path, the data goes there and the summary with " -> <path>" to
// standard output; without, the data alone to standard output (so that it
// can be redirected) and the summary to standard error.
base::Error writeKeyOutput(const std::string& path, std::string_view data,
                           const std::string& summary) {
  if (!path.empty()) {
    if (base::Error err = writePublicFile(path, data)) return err;
    PrintLine(summary + " -> " + path);
    return {};
  }
  PrintOut(data);
  PrintErrLine(summary);
  return {};
}

std::string summaryOf(std::string_view verb, const core::trust::PublicKey& key) {
  return fmt::format("{} key {} ({})", verb, trust::ID(key), trust::Fingerprint(key));
}

bool pathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The recorded key text for an ID: the one the known keys hold for it,
// else the trust policy's, else empty.
base::Result<std::string> recordedKey(const core::trust::KeyID& id) {
  base::Result<std::string> home = store::Home();
  if (!home) return home;
  base::Result<std::string> known = knownKeyForID(*home, id);
  if (!known || !known->empty()) return known;
  base::Result<core::trust::Policy> policy = trust::LoadPolicy(trust::DefaultPolicyPath(*home));
  if (!policy) return std::unexpected(policy.error());
  return policy->KeyFor(id);
}

// Finds the public key the user names: a secret-store key, a public key
// file (or the ".pub" beside a private one), a recorded key ID, or at last
// a private key file.
base::Result<core::trust::PublicKey> exportablePublicKey(const base::Context& ctx,
                                                         const std::string& arg,
                                                         bool password_stdin) {
  if (quessa::IsReference(arg)) {
    base::Result<trust::KeyPair> pair = loadSigningKey(ctx, arg, "");
    if (!pair) return std::unexpected(pair.error());
    return pair->Public;
  }
  if (base::Result<core::trust::PublicKey> key = trust::LoadPublicKey(arg)) return key;
  if (base::Result<core::trust::PublicKey> key = trust::LoadPublicKey(arg + ".pub")) return key;
  if (!pathExists(arg)) {
    base::Result<core::trust::KeyID> id = trust::ParseKeyID(arg);
    if (!id) {
      return std::unexpected(cliutil::Codedf(
          cliutil::Kind::kUsage, "{} is neither a key file, a secret:// key nor a key id", arg));
    }
    base::Result<std::string> text = recordedKey(*id);
    if (!text) return std::unexpected(text.error());
    if (text->empty()) {
      return std::unexpected(cliutil::NotFoundf(
          "no public key is recorded for key id {} (see \"qob trust known-keys show\")", *id));
    }
    return trust::ParseKeyText(*text);
  }
  base::Result<std::string> passphrase = passphraseFor(ctx, password_stdin);
  if (!passphrase) return std::unexpected(passphrase.error());
  base::Result<trust::KeyPair> pair = trust::LoadPrivateKey(arg, *passphrase);
  sodium_memzero(passphrase->data(), passphrase->size());
  if (!pair) return std::unexpected(pair.error());
  return pair->Public;
}

base::Error keyExport(const base::Context& ctx, const Args& args) {
  base::flags::FlagSet fs("trust key export");
  std::string& format = fs.String(
      "format", "pem", "output format: pem (for cosign/openssl) or minisign (a .pub file)");
  std::string& output = fs.String("o", "", "write to this file instead of stdout");
  bool& password_stdin = fs.Bool("password-stdin", false,
                                 "read the passphrase of an encrypted private key file from stdin");
  if (base::Error err = ParseFlags(fs, args, kExportUsage)) return err;
  if (fs.NArg() != 1 || (format != "pem" && format != "minisign")) {
    return UsageError(std::string(kExportUsage));
  }
  base::Result<core::trust::PublicKey> key = exportablePublicKey(ctx, fs.Args()[0], password_stdin);
  if (!key) return key.error();
  base::Result<std::string> text =
      format == "pem" ? trust::ExportPEM(*key) : trust::MarshalPublicKey(*key);
  if (!text) return text.error();
  return writeKeyOutput(output, *text, summaryOf("exported", *key));
}

// The import input: standard input for "-" (at most kMaxImportBytes), else
// the file.
base::Result<std::string> readImportInput(const std::string& arg) {
  if (arg == "-") return ReadStdin(kMaxImportBytes);
  return base::fs::ReadFile(arg);
}

// The ID this host records for a raw key: from the policy's recorded keys
// and the known keys (a known-keys entry wins over a policy entry of the
// identical ID text); a key matches only byte for byte.
base::Result<trust::KnownIDLookup> recordedKeyIDs() {
  base::Result<std::string> home = store::Home();
  if (!home) return std::unexpected(home.error());
  base::Result<core::trust::KnownKeys> known =
      trust::LoadKnownKeys(trust::DefaultKnownKeysPath(*home));
  if (!known) return std::unexpected(known.error());
  base::Result<core::trust::Policy> policy = trust::LoadPolicy(trust::DefaultPolicyPath(*home));
  if (!policy) return std::unexpected(policy.error());
  std::map<std::string, std::string> texts;
  for (const auto& [id, text] : policy->Keys) texts[id.str()] = text;
  for (const auto& [repo, entries] : known->Repositories) {
    for (const core::trust::KnownKey& entry : entries) {
      if (!entry.PublicKey.empty()) texts[entry.KeyID.str()] = entry.PublicKey;
    }
  }
  return [texts = std::move(texts)](const core::trust::RawKey& raw) -> std::string {
    const core::trust::PublicKey wanted{.ID = 0, .Key = raw};
    for (const auto& [id, text] : texts) {
      base::Result<core::trust::PublicKey> key = trust::ParseKeyText(text);
      if (key && core::trust::SameKey(*key, wanted)) return id;
    }
    return "";
  };
}

base::Error keyImport(const Args& args) {
  base::flags::FlagSet fs("trust key import");
  std::string& output = fs.String("o", "", "write the minisign .pub file here instead of stdout");
  if (base::Error err = ParseFlags(fs, args, kImportUsage)) return err;
  if (fs.NArg() != 1) return UsageError(std::string(kImportUsage));
  base::Result<std::string> data = readImportInput(fs.Args()[0]);
  if (!data) return data.error();
  base::Result<trust::KnownIDLookup> lookup = recordedKeyIDs();
  if (!lookup) return lookup.error();
  base::Result<core::trust::PublicKey> key = trust::ImportPEM(*data, *lookup);
  if (!key) return cliutil::Coded(cliutil::Kind::kUsage, key.error());
  base::Result<std::string> text = trust::MarshalPublicKey(*key);
  if (!text) return text.error();
  if (base::Error err = writeKeyOutput(output, *text, summaryOf("imported", *key))) return err;
  const std::string target = output.empty() ? "<file.pub>" : output;
  PrintErr(fmt::format(
      "trust it with \"qob trust known-keys add <repository> {}\" or \"qob trust policy allow "
      "{}\"\n",
      target, target));
  return {};
}

}  // namespace

base::Error CmdTrustKey(const base::Context& ctx, const Args& args) {
  if (args.empty()) return UsageError(std::string(kKeyUsage));
  const std::string& word = args[0];
  const Args rest(args.begin() + 1, args.end());
  if (word == "export") return keyExport(ctx, rest);
  if (word == "import") return keyImport(rest);
  return cliutil::Codedf(cliutil::Kind::kUsage, "unknown trust key command {}", base::Quote(word));
}

}  // namespace qob::cmd::qob
