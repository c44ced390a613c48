#pragma once

// Native credential helpers: the programs docker-credential-<name> found on
// the search path, spoken to with the Docker credential-helper protocol.
// Each call runs the program once with one argument, the action:
//
//   get    stdin: the server URL     stdout: {"ServerURL","Username","Secret"}
//   store  stdin: that JSON object    stdout: nothing
//   erase  stdin: the server URL     stdout: nothing
//
// A helper that fails exits non-zero with its message on standard output;
// "credentials not found in native keychain" means there is nothing for
// that server. A user name "<token>" marks the secret as an identity
// (refresh) token.
//
// Secrets travel only over standard input and output, never on a command
// line. The helper sees an allow-listed environment: the variables that
// desktop keychains, pass, gpg and the cloud helpers read, nothing else of
// this process (no ZORVIK_ or QOB_ variables). Every call runs under the
// caller's context; a helper that is still running when it ends is killed.
//
// Stateless; calls may run from several threads at once.

#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "internal/oci/client.hpp"

namespace qob::creds {

// The program of helper name n is kHelperPrefix + n.
inline constexpr std::string_view kHelperPrefix = "docker-credential-";

// What a helper says when it holds nothing for a server.
inline constexpr std::string_view kCredentialsNotFound = "credentials not found in native keychain";

// The user name under which helpers keep an identity token.
inline constexpr std::string_view kTokenUsername = "<token>";

// A helper name is letters, digits, ".", "_" and "-" (it becomes part of a
// program name looked up on the search path, so it never holds a "/").
// Fails with "invalid credential helper name <quoted>".
base::Error ValidateHelperName(std::string_view name);

// The environment a helper runs with: the allow-listed variables of this
// process, in its order.
std::vector<std::string> HelperEnvironment();

// The credential helper's answer for server_url; the empty credential when
// it holds none. Errors name the program and action
// ("docker-credential-pass get: exit status 1: <its message>"), or the
// failed lookup when the program is not on the search path.
base::Result<oci::Credential> HelperGet(const base::Context& ctx, std::string_view name,
                                        std::string_view server_url);

// Stores cred for server_url through the helper. A credential with an
// access token cannot be kept by a helper and is refused.
base::Error HelperStore(const base::Context& ctx, std::string_view name,
                        std::string_view server_url, const oci::Credential& cred);

// Erases server_url from the helper; holding nothing for it is no error.
base::Error HelperErase(const base::Context& ctx, std::string_view name,
                        std::string_view server_url);

}  // namespace qob::creds
