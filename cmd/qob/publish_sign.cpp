// The epilogue of push, release and publish: auto-signing with the
// repository's own key, then the extra tags.
//
// Both act on the digest the upload itself produced (repository@digest),
// never on whatever the tag resolves to afterwards: a registry, or anyone
// pushing in between, must not be able to make the publisher sign or tag
// other content.

#include <variant>

#include "cmd/qob/globals.hpp"
#include "cmd/qob/helpers.hpp"
#include "cmd/qob/publish.hpp"
#include "core/base/exec.hpp"
#include "core/trust/keyid.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/install/services.hpp"
#include "internal/ociclient/client.hpp"
#include "internal/ociclient/tags.hpp"
#include "internal/quessa/quessa.hpp"
#include "internal/store/home.hpp"
#include "internal/trust/keys.hpp"
#include "internal/trust/signing.hpp"
#include "internal/trust/trust.hpp"

namespace qob::cmd::qob {
namespace {

base::Result<trust::KeyPair> fileKey(const std::string& repo_key, std::string& where) {
  base::Result<std::string> home = store::Home();
  if (!home) return std::unexpected(home.error());
  where = trust::DefaultSigningKeyPath(*home, repo_key);
  return trust::EnsureSigningKey(where);
}

}  // namespace

std::variant<AutoSignKey, autoSignKeyError> autoSignKey(const base::Context& ctx,
                                                        const std::string& ref) {
  base::Result<std::string> store_kind = config::AutoSignKeys(
      Globals().config, [](const std::string& name) { return base::exec::Getenv(name); });
  if (!store_kind) {
    return autoSignKeyError{
        cliutil::Codedf(cliutil::ExitUsage, "auto-sign: {} (pushed, but not signed)",
                        store_kind.error()),
        true};
  }
  base::Result<ociclient::RepositoryRef> repo = ociclient::NewRepository(ref, nullptr);
  if (!repo) return autoSignKeyError{repo.error(), false};
  const oci::Reference& name = repo->Repository.reference();
  std::string repo_key = trust::RepositoryKey(name.registry, name.repository);

  if (*store_kind == "quessa") {
    std::string secret = trust::DefaultSigningKeyName(repo_key);
    quessa::KeyStore keys(quessaClient());
    base::Result<trust::KeyPair> pair =
        trust::EnsureSigningKeyInStore(ctx, keys, secret, {{"repository", repo_key}});
    if (!pair) {
      base::Error err = base::Errorf(
          "auto-sign: {}\n{} was pushed but NOT signed; qob does not fall back to a file key -- "
          "fix quessa and run \"qob trust sign --key {}{} {}\", or use --no-sign",
          pair.error(), ref, quessa::kReferencePrefix, secret, ref);
      return autoSignKeyError{cliutil::Coded(cliutil::ExitCode(pair.error()), err), true};
    }
    return AutoSignKey{std::string(quessa::kReferencePrefix) + secret, std::move(*pair)};
  }
  std::string where;
  base::Result<trust::KeyPair> pair = fileKey(repo_key, where);
  if (!pair) {
    return autoSignKeyError{
        base::Errorf("{}; sign manually with \"qob trust sign\" if needed", pair.error()), false};
  }
  return AutoSignKey{where, std::move(*pair)};
}

namespace {

// Signs pinned (repository@digest); only a fatal key error is returned.
base::Error autoSign(const base::Context& ctx, const std::string& pinned) {
  std::variant<AutoSignKey, autoSignKeyError> key = autoSignKey(ctx, pinned);
  if (auto* failed = std::get_if<autoSignKeyError>(&key)) {
    if (failed->fatal) return failed->err;
    Warn(fmt::format("auto-sign skipped ({})", failed->err));
    return {};
  }
  const AutoSignKey& k = std::get<AutoSignKey>(key);
  base::Result<core::trust::Signature> sig =
      trust::Sign(ctx, pinned, "qob auto-sign", k.pair, nullptr);
  if (!sig) {
    Warn(fmt::format("auto-sign failed ({})", sig.error()));
    return {};
  }
  PrintOut(
      fmt::format("auto-signed with key {} ({})\n", core::trust::ID(k.pair.Public).str(), k.where));
  return {};
}

// Points every extra tag at the pushed digest, in order; the first failure
// stops. "also tagged as" lines follow only when every tag was set.
base::Error tagAdditional(const base::Context& ctx, const std::string& pinned,
                          const std::vector<std::string>& tags) {
  if (base::Error err = ociclient::TagAdditional(ctx, pinned, tags, nullptr)) return err;
  for (const std::string& tag : tags) PrintOut("also tagged as " + tag + "\n");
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
