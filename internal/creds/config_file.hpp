#pragma once

// A registry credential file in the Docker configuration format, as this
// program's credentials.json and Docker's own config.json use it:
//
//   {
//   	"auths": {"localhost:5000": {"auth": "<base64 of user:password>"}},
//   	"credsStore": "osxkeychain",
//   	"credHelpers": {"ghcr.io": "gh"}
//   }
//
// Only these three keys are interpreted; every other key, and every member
// of an auths entry, is kept as it was read and written back unchanged.
// Saving writes the whole file atomically, indented by one tab, with mode
// 0600, creating missing directories with mode 0700.
//
// A ConfigFile is a snapshot of the file at Load; it is not shared between
// threads while it is being changed. Move-only.

#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "internal/oci/client.hpp"

namespace qob::creds {

using Credential = oci::Credential;

// The cause of every refusal of a file's content.
inline const base::Error ErrInvalidConfigFormat = base::Sentinel("invalid config format");

// The host a key of auths names: the key without a leading "https://" or
// "http://" and without anything from its first "/" on.
std::string KeyHostname(std::string_view key);

// The text indented by one tab per level, with ": " after member names, as
// the file is written. compact must be valid JSON without insignificant
// white space.
std::string IndentTab(std::string_view compact);

class ConfigFile {
 public:
  // Reads path. A missing file, an empty one or a JSON null is an empty
  // configuration; other read failures are returned as they are; a text
  // that is not a Docker configuration fails with "failed to decode config
  // file <path>: invalid config format: <reason>" (wrapping
  // ErrInvalidConfigFormat).
  static base::Result<ConfigFile> Load(const std::string& path);

  ConfigFile(ConfigFile&&) noexcept;
  ConfigFile& operator=(ConfigFile&&) noexcept;
  ~ConfigFile();

  const std::string& path() const;

  // The credsStore helper name; empty when none.
  const std::string& CredsStore() const;
  // The credHelpers name for server, exactly as keyed; empty when none.
  std::string CredHelper(std::string_view server) const;
  // True when the file names a credsStore, any credHelpers or holds any
  // auths entry.
  bool HasCredentials() const;

  // The credential of the auths entry keyed server, else of the first
  // entry (in file order) whose KeyHostname is server; the empty credential
  // when there is none. An entry that cannot be decoded fails (wrapping
  // ErrInvalidConfigFormat).
  base::Result<Credential> GetCredential(std::string_view server) const;

  // Replaces the auths entry of server with one made of cred ("auth" for a
  // user name or password, "identitytoken" for a refresh token,
  // "registrytoken" for an access token) and saves the file.
  base::Error PutCredential(std::string_view server, const Credential& cred);

  // Removes the auths entry keyed server and saves the file; nothing
  // happens when there is no such entry.
  base::Error DeleteCredential(std::string_view server);

  // Records name as credsStore and saves the file.
  base::Error SetCredsStore(std::string_view name);

 private:
  struct Impl;
  explicit ConfigFile(std::unique_ptr<Impl> impl);
  base::Error Save() const;

  std::unique_ptr<Impl> impl_;  // never null except when moved from
};

}  // namespace qob::creds
