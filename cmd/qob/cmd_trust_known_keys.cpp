// qob trust known-keys: the publisher keys accepted per repository
// (known-keys.json in the data home), shown and edited by hand.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cmd/qob/commands.hpp"
#include "cmd/qob/help.hpp"
#include "cmd/qob/helpers.hpp"
#include "cmd/qob/trust.hpp"
#include "core/base/quote.hpp"
#include "core/base/time.hpp"
#include "core/trust/known_keys.hpp"
#include "core/trust/signature.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/ociclient/client.hpp"
#include "internal/store/home.hpp"
#include "internal/trust/trust.hpp"

namespace qob::cmd::qob {
namespace {

// The add, remove and forget commands turn the repository argument into one lookup key, and add
// and remove also turn the key argument into a key ID. They pass these to an edit call on the
// known-keys file and print a summary only after that call succeeds. CmdTrustKnownKeys finds the
// data home and the file path once and hands them down, so the commands themselves hold no state.
// The functions outside the anonymous namespace also serve other trust commands: policy allow uses
// knownKeyForID and warnUnboundKeyID, and key export uses knownKeyForID.
constexpr std::string_view kAddUsage =
    "usage: qob trust known-keys add [--signer name] <repository-or-reference> "
    "<key-id-or-public-key-file>";
constexpr std::string_view kRemoveUsage =
    "usage: qob trust known-keys remove <repository-or-reference> <key-id-or-public-key-file>";
constexpr std::string_view kForgetUsage =
    "usage: qob trust known-keys forget <repository-or-reference>";

// Parses args with fs and wants exactly want positional arguments.
base::Error parsePositional(base::flags::FlagSet& fs, const Args& args, std::size_t want,
                            std::string_view usage) {
  if (base::Error err = ParseFlags(fs, args, usage)) return err;
  // The count is taken after the flags are parsed, and an extra argument is refused just like a
  // missing one, before any file is touched.
  if (fs.NArg() != want) return UsageError(std::string(usage));
  return {};
}

// The fingerprint of an entry, or a note that its key is not recorded.
std::string fingerprintOf(const core::trust::KnownKey& entry) {
  if (!entry.PublicKey.empty()) {
    // Recorded text that does not parse gets the same note as absent text, so one bad entry does
    // not stop the listing.
    if (base::Result<core::trust::PublicKey> key = trust::ParseKeyText(entry.PublicKey)) {
      return trust::Fingerprint(*key);
    }
  }
  return "(key not recorded yet)";
}

base::Error knownKeysShow(const std::string& path, const Args& args) {
  base::flags::FlagSet fs("trust known-keys show");
  bool& json = fs.Bool("json", false, "machine-readable output");
  if (base::Error err = ParseFlags(fs, args, "usage: qob trust known-keys show [--json]")) {
    return err;
  }
  base::Result<core::trust::KnownKeys> keys = trust::LoadKnownKeys(path);
  if (!keys) return keys.error();
  // JSON is chosen before the empty check, so a script gets JSON even when no repository is
  // recorded, not the sentence below.
  if (json) return PrintJSON(ToJSON(*keys));
  if (keys->Repositories.empty()) {
    PrintLine("no keys accepted yet");
    return {};
  }
  std::string out;
  for (const auto& [repo, entries] : keys->Repositories) {
    // Each accepted key gets its own line: a repository with two keys appears twice, with the same
    // name in front.
    for (const core::trust::KnownKey& entry : entries) {
      out += AsLine(fmt::format(
          "{}  key={}  {}  signer={}  added={}", repo, entry.KeyID, fingerprintOf(entry),
          entry.Signer.empty() ? "(unlabeled)" : entry.Signer, base::FormatRFC3339(entry.AddedAt)));
    }
  }
  PrintOut(out);
  return {};
}

base::Error knownKeysAdd(const std::string& home, const std::string& path, const Args& args) {
  base::flags::FlagSet fs("trust known-keys add");
  std::string& signer =
      fs.String("signer", "",
                "free-form label to record for this key (for example an email or organization)");
  if (base::Error err = parsePositional(fs, args, 2, kAddUsage)) return err;
  // The label is checked before the reference is resolved or a key is read, so a bad one costs no
  // further work.
  if (base::Error err = core::trust::ValidateSignerLabel(signer)) {
    return cliutil::Coded(cliutil::Kind::kUsage, err);
  }
  base::Result<std::string> repo = repositoryKeyOf(fs.Args()[0]);
  if (!repo) return repo.error();
  base::Result<KeyArgument> key = keyIDOf(fs.Args()[1]);
  if (!key) return key.error();
  // The text is empty only when the user gave a bare ID. A key already recorded under that ID,
  // perhaps for another repository, is then bound here too; if there is none, the text stays empty
  // and the entry is added by ID alone.
  if (key->text.empty()) {
    base::Result<std::string> known = knownKeyForID(home, key->id);
    if (!known) return known.error();
    key->text = *known;
  }
  if (base::Error err = trust::AddKnownKey(path, *repo, key->id, key->text, signer)) return err;
  PrintLine(fmt::format("accepted key {} for {} (alongside any already accepted for it)", key->id,
                        *repo));
  // The warning waits until the entry is saved, so a failed add does not warn about a key that was
  // not accepted.
  if (key->text.empty()) warnUnboundKeyID(key->id);
  return {};
}

base::Error knownKeysRemove(const std::string& path, const Args& args) {
  base::flags::FlagSet fs("trust known-keys remove");
  if (base::Error err = parsePositional(fs, args, 2, kRemoveUsage)) return err;
  base::Result<std::string> repo = repositoryKeyOf(fs.Args()[0]);
  if (!repo) return repo.error();
  base::Result<KeyArgument> key = keyIDOf(fs.Args()[1]);
  if (!key) return key.error();
  // Only the ID is used for the removal. A public key file is accepted as the argument, but its
  // key text plays no part in the match.
  base::Result<bool> removed = trust::RemoveKnownKey(path, *repo, key->id);
  if (!removed) return removed.error();
  // An error means the edit failed, while false means there was nothing to remove. The latter
  // becomes a not-found error, so a mistyped repository or key does not look like success.
  if (!*removed) {
    return cliutil::NotFoundf("key {} is not accepted for {}", key->id, *repo);
  }
  PrintLine(fmt::format("removed key {} from {} (any other accepted keys for it are untouched)",
                        key->id, *repo));
  return {};
}

base::Error knownKeysForget(const std::string& path, const Args& args) {
  base::flags::FlagSet fs("trust known-keys forget");
  if (base::Error err = parsePositional(fs, args, 1, kForgetUsage)) return err;
  base::Result<std::string> repo = repositoryKeyOf(fs.Args()[0]);
  if (!repo) return repo.error();
  // No key is named here: the call covers the repository's whole entry, unlike remove, which takes
  // out one key.
  base::Result<bool> forgot = trust::ForgetKnownKey(path, *repo);
  if (!forgot) return forgot.error();
  if (!*forgot) return cliutil::NotFoundf("no accepted keys for {}", *repo);
  PrintLine(fmt::format(
      "forgot every accepted key for {} -- the next pull/install re-pins whatever it finds",
      *repo));
  return {};
}

}  // namespace

// The argument is tried as a public key file first, so a file whose name also reads as a key ID
// wins. Any failure to load it leads to the ID parse, and if that fails too, the message carries
// the ID parser's reason.
base::Result<KeyArgument> keyIDOf(const std::string& arg) {
  if (base::Result<core::trust::PublicKey> key = trust::LoadPublicKey(arg)) {
    return KeyArgument{trust::ID(*key), trust::KeyText(*key)};
  }
  base::Result<core::trust::KeyID> id = trust::ParseKeyID(arg);
  if (!id) {
    return std::unexpected(cliutil::Codedf(cliutil::Kind::kUsage,
                                           "{} is neither a public key file nor a key id: {}", arg,
                                           id.error()));
  }
  // Empty text tells the caller that only the ID is known and that the key itself must be looked
  // up.
  return KeyArgument{*id, ""};
}

// The result is built from the registry and the repository name alone. Two references that differ
// only in tag, such as app:1 and app:2, therefore share one set of accepted keys.
base::Result<std::string> repositoryKeyOf(const std::string& ref) {
  base::Result<std::string> full = ResolveReference(ref);
  if (!full) return full;
  base::Result<ociclient::RepositoryRef> repo = ociclient::NewRepository(*full, nullptr);
  if (!repo) return std::unexpected(repo.error());
  const oci::Reference& name = repo->Repository.reference();
  return trust::RepositoryKey(name.registry, name.repository);
}

// Empty text in a successful result means that no key is held for the ID, so callers must test for
// it. A failed load is passed on unchanged, while a failure to settle on one key is coded as a
// usage error.
base::Result<std::string> knownKeyForID(const std::string& home, const core::trust::KeyID& id) {
  base::Result<core::trust::KnownKeys> keys =
      trust::LoadKnownKeys(trust::DefaultKnownKeysPath(home));
  if (!keys) return std::unexpected(keys.error());
  base::Result<std::string> text = core::trust::SoleKnownPublicKey(*keys, id);
  if (!text) return std::unexpected(cliutil::Coded(cliutil::Kind::kUsage, text.error()));
  return text;
}

void warnUnboundKeyID(const core::trust::KeyID& id) {
  PrintErr(fmt::format(
      "warning: no public key is known for {}; the first valid signature carrying this id pins "
      "its key. Pass the public key file instead to pin it now.\n",
      id));
}

base::Error CmdTrustKnownKeys(const base::Context&, const Args& args) {
  // The home is located before the arguments are looked at, so a failure here is reported even
  // when the subcommand is missing.
  base::Result<std::string> home = store::Home();
  if (!home) return home.error();
  const std::string path = trust::DefaultKnownKeysPath(*home);
  if (args.empty()) return UsageError(std::string(kKnownKeysUsage));
  const std::string& word = args[0];
  const Args rest(args.begin() + 1, args.end());
  if (word == "show") return knownKeysShow(path, rest);
  if (word == "add") return knownKeysAdd(*home, path, rest);
  if (word == "remove") return knownKeysRemove(path, rest);
  if (word == "forget") return knownKeysForget(path, rest);
  return cliutil::Codedf(cliutil::Kind::kUsage, "unknown trust known-keys command {}",
                         base::Quote(word));
}

}  // namespace qob::cmd::qob
