/*
 * Decides for each server whether its credential is kept in the config file or by an external
 * helper program, and sends Get, Put and Delete there. Open may pick a default helper, HelperFor
 * makes the choice anew on every call, and an empty name means no helper. A picked default stays
 * provisional until a Put through it succeeds and records it as credsStore.
 */
#include "internal/creds/store.hpp"

#include "core/base/exec.hpp"
#include "internal/creds/helper.hpp"

namespace qob::creds {

std::string DefaultHelper() {
#ifdef __APPLE__
  constexpr std::string_view kKeychain = "osxkeychain";
  if (base::exec::LookPath(std::string(kHelperPrefix) + std::string(kKeychain))) {
    return std::string(kKeychain);
  }
#endif
  return {};
}

Store::Store(ConfigFile file, StoreOptions::View view, std::string detected)
    : file_(std::move(file)), view_(view), detected_(std::move(detected)) {}

base::Result<Store> Store::Open(const std::string& path, const StoreOptions& options) {
  base::Result<ConfigFile> file = ConfigFile::Load(path);
  if (!file) return std::unexpected(file.error());
  std::string detected;
  // No default is looked for once the file holds credentials, since HelperFor could then send
  // reads past those entries to the detected helper.
  if (options.view == StoreOptions::View::kHelper && options.detect_default_helper &&
      !file->HasCredentials()) {
    detected = options.default_helper ? options.default_helper() : DefaultHelper();
  }
  return Store(std::move(*file), options.view, std::move(detected));
}

// The most specific setting wins: an entry for the server, then credsStore, then the detected
// default.
std::string Store::HelperFor(std::string_view server) const {
  if (view_ == StoreOptions::View::kPlaintext) return {};
  if (std::string name = file_.CredHelper(server); !name.empty()) return name;
  if (!file_.CredsStore().empty()) return file_.CredsStore();
  return detected_;
}

base::Result<Credential> Store::Get(const base::Context& ctx, std::string_view server) {
  const std::string helper = HelperFor(server);
  if (helper.empty()) return file_.GetCredential(server);
  return HelperGet(ctx, helper, server);
}

base::Error Store::Put(const base::Context& ctx, std::string_view server, const Credential& cred) {
  if (cred.username.find(':') != std::string::npos) {
    return base::Errorf("{}: colons(:) are not allowed in username", ErrBadCredentialFormat);
  }
  const std::string helper = HelperFor(server);
  if (helper.empty()) {
    // The helper view never falls back to writing the secret into the file.
    if (view_ == StoreOptions::View::kHelper) return ErrPlaintextPutDisabled;
    return file_.PutCredential(server, cred);
  }
  if (base::Error err = HelperStore(ctx, helper, server, cred)) return err;
  // Recorded only after the helper took the credential; if this write fails, detected_ stays set
  // and a later Put tries again.
  if (!detected_.empty() && helper == detected_) {
    if (base::Error err = file_.SetCredsStore(detected_)) {
      return base::Errorf("failed to set credsStore: {}", err);
    }
    detected_.clear();
  }
  return {};
}

base::Error Store::Delete(const base::Context& ctx, std::string_view server) {
  const std::string helper = HelperFor(server);
  if (helper.empty()) return file_.DeleteCredential(server);
  return HelperErase(ctx, helper, server);
}

}  // namespace qob::creds
