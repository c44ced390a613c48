#pragma once

// Docker's own configuration, read for import: which registries it names,
// where it keeps each one's credential, which native helpers this machine
// has, and one registry's credential fetched the way Docker would. Nothing
// here writes; the import command stores what it gets with creds::Login.
//
// Of Docker's config.json only auths (of each entry only "auth"),
// credsStore and credHelpers are read. Stateless: every call reads the file
// afresh, so calls may run from several threads at once; helper programs
// run as children under the caller's context.

#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "internal/creds/config_file.hpp"

namespace qob::dockerconfig {

// The well-known native helpers, in the order they are tried.
inline constexpr std::string_view kWellKnownHelpers[] = {"osxkeychain", "secretservice", "pass",
                                                         "wincred"};

// One registry that Docker's file names.
struct Entry {
  std::string registry;  // the key as written in Docker's file
  // "helper:<name>", "plaintext" (auths holds it) or "unresolved" (neither
  // a credential nor a helper).
  std::string source;
};

// {"registry": ..., "source": ...}.
base::json::Value ToJSON(const Entry& e);

// config.json in $DOCKER_CONFIG when that is not empty, else
// ~/.docker/config.json.
base::Result<std::string> Path();

// Every registry of auths and credHelpers, once each, sorted by key in byte
// order. A missing file is the file system's not-found error; invalid JSON
// is "parse <path>: ...".
base::Result<std::vector<Entry>> List();

// The well-known helpers whose docker-credential-<name> is on the search
// path, in kWellKnownHelpers order.
std::vector<std::string> AvailableHelpers();

// The registry's credential (the key used exactly as given): from
// helper_override when it is not empty, without reading the file; else
// from the file's credHelpers entry, its auths entry, its credsStore, and
// last from the first available helper that answers with a credential.
// The empty credential when nothing has one.
base::Result<creds::Credential> Credential(const base::Context& ctx, std::string_view registry,
                                           std::string_view helper_override);

}  // namespace qob::dockerconfig
