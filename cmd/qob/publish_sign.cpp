// The epilogue of push, release and publish: auto-signing with the
// repository's own key, then the extra tags.
//
// Both act on the digest the upload itself produced (repository@digest),
// never on whatever the tag resolves to afterwards: a registry, or anyone
// pushing in between, must not be able to make the publisher sign or tag
// other content.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <variant>

#include "cmd/qob/globals.hpp"
#include "cmd/qob/helpers.hpp"
#include "cmd/qob/publish.hpp"
#include "core/base/exec.hpp"
#include "core/base/strings.hpp"
#include "core/trust/keyid.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/install/services.hpp"
#include "internal/oci/reference.hpp"
#include "internal/ociclient/client.hpp"
#include "internal/ociclient/tags.hpp"
#include "internal/quessa/quessa.hpp"
#include "internal/semver/semver.hpp"
#include "internal/store/home.hpp"
#include "internal/trust/keys.hpp"
#include "internal/trust/signing.hpp"
#include "internal/trust/trust.hpp"

namespace qob::cmd::qob {
namespace {

// How many of a repository's newest versions are asked for their
// signatures when a new auto-sign key was made.
constexpr std::size_t kVersionsChecked = 3;

base::Result<trust::KeyPair> fileKey(const std::string& repo_key, std::string& where,
                                     bool& created) {
  base::Result<std::string> home = store::Home();
  if (!home) return std::unexpected(home.error());
  where = trust::DefaultSigningKeyPath(*home, repo_key);
  struct stat st {};
  created = ::lstat(where.c_str(), &st) != 0 && errno == ENOENT;
  return trust::EnsureSigningKey(where);
}

// The secret store, noting whether a new key was put into it.
struct notingKeyStore : quessa::KeyStore {
  using quessa::KeyStore::KeyStore;
  bool put = false;
  base::Error PutKey(const base::Context& ctx, const std::string& name, std::string_view data,
                     const std::map<std::string, std::string>& metadata) override {
    put = true;
    return quessa::KeyStore::PutKey(ctx, name, data, metadata);
  }
};

}  // namespace

std::variant<AutoSignKey, autoSignKeyError> autoSignKey(const base::Context& ctx,
                                                        const std::string& ref) {
  base::Result<std::string> store_kind = config::AutoSignKeys(
      Globals().config, [](const std::string& name) { return base::exec::Getenv(name); });
  if (!store_kind) {
    return autoSignKeyError{
        cliutil::Codedf(cliutil::Kind::kUsage, "auto-sign: {} (pushed, but not signed)",
                        store_kind.error()),
        true};
  }
  base::Result<ociclient::RepositoryRef> repo = ociclient::NewRepository(ref, nullptr);
  if (!repo) return autoSignKeyError{repo.error(), false};
  const oci::Reference& name = repo->Repository.reference();
  std::string repo_key = trust::RepositoryKey(name.registry, name.repository);

  if (*store_kind == "quessa") {
    std::string secret = trust::DefaultSigningKeyName(repo_key);
    notingKeyStore keys(quessaClient());
    base::Result<trust::KeyPair> pair =
        trust::EnsureSigningKeyInStore(ctx, keys, secret, {{"repository", repo_key}});
    if (!pair) {
      base::Error err = base::Errorf(
          "auto-sign: {}\n{} was pushed but NOT signed; qob does not fall back to a file key -- "
          "fix quessa and run \"qob trust sign --key {}{} {}\", or use --no-sign",
          pair.error(), ref, quessa::kReferencePrefix, secret, ref);
      return autoSignKeyError{cliutil::ExitStatus(cliutil::ExitCode(pair.error()), err), true};
    }
    return AutoSignKey{std::string(quessa::kReferencePrefix) + secret, std::move(*pair), keys.put};
  }
  std::string where;
  bool created = false;
  base::Result<trust::KeyPair> pair = fileKey(repo_key, where, created);
  if (!pair) {
    return autoSignKeyError{
        base::Errorf("{}; sign manually with \"qob trust sign\" if needed", pair.error()), false};
  }
  return AutoSignKey{where, std::move(*pair), created};
}

namespace {

// The IDs of the keys other than own whose valid signatures the pushed
// digest or the repository's newest versions carry, in the order met. Best
// effort: what cannot be asked counts as unsigned.
std::vector<std::string> otherSigningKeys(const base::Context& ctx, const std::string& pinned,
                                          const trust::PublicKey& own) {
  base::Result<ociclient::RepositoryRef> repo = ociclient::NewRepository(pinned, nullptr);
  if (!repo) return {};
  const oci::Reference& name = repo->Repository.reference();
  const std::string repository = name.registry + "/" + name.repository;
  std::vector<std::string> refs = {pinned};
  base::Result<std::vector<std::string>> tags = ociclient::ListTags(ctx, repository, nullptr);
  if (tags) {
    std::vector<std::string> versions =
        ociclient::SortTags(ociclient::SplitReferrerTags(*tags).versions);
    std::erase_if(versions, [](const std::string& t) { return !semver::LooksLikeVersion(t); });
    for (std::size_t i = 0; i < std::min(kVersionsChecked, versions.size()); ++i) {
      refs.push_back(repository + ":" + versions[versions.size() - 1 - i]);
    }
  }
  // Keys are told apart by their raw key, never by the ID anyone can give.
  std::vector<std::string> fingerprints = {core::trust::Fingerprint(own)};
  std::vector<std::string> ids;
  for (const std::string& ref : refs) {
    base::Result<std::vector<core::trust::VerifiedSignature>> sigs =
        trust::Verify(ctx, ref, nullptr);
    if (!sigs) continue;
    for (const core::trust::VerifiedSignature& v : *sigs) {
      if (!v.Valid || std::ranges::find(fingerprints, v.Fingerprint) != fingerprints.end()) {
        continue;
      }
      fingerprints.push_back(v.Fingerprint);
      ids.push_back(v.KeyID.str());
    }
  }
  return ids;
}

// Says loudly that a new key signs a repository that other keys signed
// before: everyone who pinned those keys is refused what the new key
// signs, until the old key signs it too.
void warnNewKey(const std::string& pinned, const AutoSignKey& k,
                const std::vector<std::string>& others) {
  const std::string id = core::trust::ID(k.pair.Public).str();
  Warn(fmt::format(
      "NEW SIGNING KEY: this machine had no auto-sign key for this repository, so qob made key {} "
      "({}), but the repository is already signed by {} {}.\n"
      "  Everyone who installed it before pinned {}: qob refuses them what only the new key "
      "signs (exit code 6), until they accept it with \"qob trust known-keys add {} {}\".\n"
      "  To keep the old key instead: put it back at {} (the key from the machine that "
      "published before, in place of the new one), then run \"qob trust sign --key {} {}\".",
      id, k.where, others.size() == 1 ? "key" : "keys", base::Join(others, ", "),
      others.size() == 1 ? "that key" : "those keys", oci::RepositoryOf(pinned), id, k.where,
      k.where, pinned));
}

// Signs pinned (repository@digest); only a fatal key error is returned.
base::Error autoSign(const base::Context& ctx, const std::string& pinned) {
  std::variant<AutoSignKey, autoSignKeyError> key = autoSignKey(ctx, pinned);
  if (auto* failed = std::get_if<autoSignKeyError>(&key)) {
    if (failed->fatal) return failed->err;
    Warn(fmt::format("auto-sign skipped ({})", failed->err));
    return {};
  }
  const AutoSignKey& k = std::get<AutoSignKey>(key);
  if (k.created) {
    if (std::vector<std::string> others = otherSigningKeys(ctx, pinned, k.pair.Public);
        !others.empty()) {
      warnNewKey(pinned, k, others);
    }
  }
  base::Result<core::trust::Signature> sig =
      trust::Sign(ctx, pinned, "qob auto-sign", k.pair, nullptr);
  if (!sig) {
    Warn(fmt::format("auto-sign failed ({})", sig.error()));
    return {};
  }
  PrintLine(
      fmt::format("auto-signed with key {} ({})", core::trust::ID(k.pair.Public).str(), k.where));
  return {};
}

// Points every extra tag at the pushed digest, in order; the first failure
// stops. "also tagged as" lines follow only when every tag was set.
base::Error tagAdditional(const base::Context& ctx, const std::string& pinned,
                          const std::vector<std::string>& tags) {
  if (base::Error err = ociclient::TagAdditional(ctx, pinned, tags, nullptr)) return err;
  for (const std::string& tag : tags) PrintLine("also tagged as " + tag);
  return {};
}

}  // namespace

quessa::Client quessaClient() {
  config::Quessa q = config::QuessaSettings(Globals().config);
  return quessa::Client{.Bin = q.Bin, .ConfigPath = q.Config};
}

base::Error signAndTag(const base::Context& ctx, const std::string& ref, const std::string& digest,
                       bool no_sign, const std::vector<std::string>& tags) {
  base::Result<std::string> pinned = install::PinnedReference(ref, digest);
  if (!pinned) return pinned.error();
  base::Error sign_err = no_sign ? base::Error() : autoSign(ctx, *pinned);
  if (base::Error err = tagAdditional(ctx, *pinned, tags)) return err;
  return sign_err;
}

}  // namespace qob::cmd::qob
