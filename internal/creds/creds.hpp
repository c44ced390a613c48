#pragma once

// Registry credentials: which user name and password qob presents to a
// registry, and the ones a user logs in with.
//
// Credentials live in credentials.json in the data home (a Docker
// configuration file, see config_file.hpp), or in a native helper that the
// file names (helper.hpp). Lookups (Stored) go, in order, to the
// ZORVIK_USERNAME / ZORVIK_PASSWORD pair, to this program's own file and
// its helpers, and to Docker's own configuration; Login checks a credential
// against the registry before it stores it; Logout forgets it.
//
// Nothing is kept in memory between calls: every call reads the files
// afresh, so calls may run from several threads at once. Concurrent
// writers of credentials.json are serialised only by its atomic
// replacement (the last writer wins).

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/time.hpp"
#include "internal/creds/config_file.hpp"
#include "internal/oci/client.hpp"

namespace qob::creds {

// How long Login waits for the registry's API root.
inline constexpr base::Duration pingTimeout = std::chrono::seconds(20);
// How long one lookup in Docker's configuration may take (its helper may
// wait for Docker Desktop).
inline constexpr base::Duration dockerHelperTimeout = std::chrono::seconds(10);

// The file name of this program's credentials in the data home.
inline constexpr std::string_view kCredentialsFile = "credentials.json";

// Where the operations look; the defaults are the program's own.
struct Options {
  // The data home; empty means store::Home().
  std::string data_home;
  base::Duration ping_timeout = pingTimeout;
  base::Duration docker_helper_timeout = dockerHelperTimeout;
  // The default native helper detected for logins; null means
  // DefaultHelper() (store.hpp).
  std::function<std::string()> default_helper;
};

// The normalised registry address (regaddr::Normalize).
std::string Normalize(std::string_view registry);

// <data home>/credentials.json; creates the data home with mode 0700 when
// it does not exist (an existing one keeps its mode).
base::Result<std::string> CredentialsPath(const Options& options = {});

// Docker's configuration file: config.json in $DOCKER_CONFIG when that is
// not empty, else ~/.docker/config.json; without a home directory it fails
// with core::paths::ErrNoHomeDirectory.
base::Result<std::string> DockerConfigPath();

// The PEM file of extra certificate authorities that the login check
// trusts beside the system's roots, the same as the registry client's
// (ociclient::SetTLSConfig sets both); empty for none. Set once at start,
// before any login, on the main thread.
void SetExtraCAFile(std::string path);

// Checks the credential against registry (a ping of its API root within
// the ping timeout, over plain HTTP when regaddr::PlainHTTP says so, with
// the system's trusted roots and the extra CA file) and stores it under the normalised
// address: in credentials.json's auths when allow_plaintext, else only
// through a native helper (detecting the default one for a file without
// any). Errors: "registry, username, and password are required",
// "registry <r> not reachable within 20s", "authentication failed: ..."
// (for refused credentials, followed by the registry's answer alone),
// "store credentials: ...", and those of opening credentials.json.
base::Error Login(const base::Context& ctx, std::string_view registry, std::string_view username,
                  std::string_view password, bool allow_plaintext, const Options& options = {});

// Removes the registry's credential from credentials.json and from the
// helper that the file names for it; both are always tried. A registry
// without a stored credential is no error. Errors: "delete credentials: ...".
base::Error Logout(const base::Context& ctx, std::string_view registry,
                   const Options& options = {});

// The credential for host (host or host:port, as the registry client asks);
// the empty credential, meaning anonymous, when nothing is found. Fails
// when only one of ZORVIK_USERNAME and ZORVIK_PASSWORD is set, when a file
// cannot be read or decoded, when a helper fails, and when Docker's helper
// does not answer within the Docker helper timeout.
base::Result<Credential> Stored(const base::Context& ctx, const std::string& host);
base::Result<Credential> Stored(const base::Context& ctx, const std::string& host,
                                const Options& options);

// Stored as a credential function of the registry client.
oci::CredentialFunc StoredFunc(Options options = {});

}  // namespace qob::creds
