#pragma once

// The epilogue that push, release and publish share after a successful
// upload, and the secret-store client built from the settings.

#include <string>
#include <variant>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "internal/quessa/quessa.hpp"
#include "internal/trust/keys.hpp"

namespace qob::cmd::qob {

// Auto-signs ref's repository at digest (the digest the upload produced)
// unless no_sign, then points every extra tag at that digest. A tag error
// is returned first, else a fatal auto-sign error (a chosen key store that
// fails); other signing problems are warnings.
base::Error signAndTag(const base::Context& ctx, const std::string& ref, const std::string& digest,
                       bool no_sign, const std::vector<std::string>& tags);

// The repository's auto-sign key, or why there is none.
struct AutoSignKey {
  std::string where;  // the key file, or secret://<name>
  trust::KeyPair pair;
  bool created = false;  // made by this lookup: the store had no key for the repository
};
struct autoSignKeyError {
  base::Error err;
  bool fatal = false;  // a chosen key store failed: the caller stops
};

// Finds or creates the auto-sign key of ref's repository in the key store
// the settings choose (a file in the data home, or the secret store).
std::variant<AutoSignKey, autoSignKeyError> autoSignKey(const base::Context& ctx,
                                                        const std::string& ref);

// The secret-store client of the settings' signing.quessa block.
quessa::Client quessaClient();

}  // namespace qob::cmd::qob
