#pragma once

// The registry credential store of the platform: views over one credential
// file in the Docker configuration format (config_file.hpp) and the native
// helpers it names (helper.hpp).
//
//   plaintext view  reads and writes the file's auths entries
//   helper view     reads the helper named for the server in credHelpers,
//                   else credsStore, else (with detection) the detected
//                   default helper, else the file's auths entries; writes
//                   only through a helper
//
// Detection happens at Open and only for a file that names no credsStore,
// no credHelpers and holds no auths entry; the first successful put through
// the detected helper records it as the file's credsStore.
//
// A Store holds the file as it was at Open; it is used by one thread at a
// time. Move-only.

#include <functional>
#include <string>
#include <string_view>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "internal/creds/config_file.hpp"

namespace qob::creds {

// A put that the helper view would have to write into the file.
inline const base::Error ErrPlaintextPutDisabled =
    base::Sentinel("putting plaintext credentials is disabled");
// A credential that cannot be written in the file's form.
inline const base::Error ErrBadCredentialFormat = base::Sentinel("bad credential format");

// The platform's default native helper: "osxkeychain" on macOS when
// docker-credential-osxkeychain is on the search path; none (empty)
// elsewhere.
std::string DefaultHelper();

struct StoreOptions {
  enum class View { kPlaintext, kHelper };
  View view = View::kHelper;
  // Helper view only: detect a default helper for a file without any.
  bool detect_default_helper = false;
  // The detection; null means DefaultHelper.
  std::function<std::string()> default_helper;
};

class Store {
 public:
  // Loads the file at path (see ConfigFile::Load for its errors).
  static base::Result<Store> Open(const std::string& path, const StoreOptions& options);

  // The credential for server; the empty credential when none is stored.
  base::Result<Credential> Get(const base::Context& ctx, std::string_view server);

  // Stores cred for server. A user name with a colon fails with "bad
  // credential format: colons(:) are not allowed in username"; the helper
  // view without a helper fails with ErrPlaintextPutDisabled; recording a
  // detected helper fails with "failed to set credsStore: ...".
  base::Error Put(const base::Context& ctx, std::string_view server, const Credential& cred);

  // Removes the credential of server; none stored is no error.
  base::Error Delete(const base::Context& ctx, std::string_view server);

  // The file as this store sees it.
  const ConfigFile& file() const { return file_; }

 private:
  Store(ConfigFile file, StoreOptions::View view, std::string detected);
  // The helper that holds server's credential in the helper view; empty for
  // the file itself.
  std::string HelperFor(std::string_view server) const;

  ConfigFile file_;
  StoreOptions::View view_;
  std::string detected_;  // the detected default helper, until it is recorded
};

}  // namespace qob::creds
