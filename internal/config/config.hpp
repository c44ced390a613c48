#pragma once

// The settings of qob: the record of the product family's settings file
// zorvik.yaml (registries recorded by name, an extra CA file for registry
// TLS, the insecure-store default, auto-sign keys and the secret-store
// program, macOS re-signing, user hooks), how it is loaded from its layers,
// and the changes the registry commands make to the per-user file.
//
// The merged settings come from every layer of the layered resolver: the
// --config file, ./zorvik.yaml, the user and the system configuration
// directories. The working directory's file is a layer too, but a checkout
// must not make qob run programs, read secrets, trust other roots or keep
// passwords in plain files, so the keys of UntrustedKeys() are never taken
// from it.
//
// The record is a plain value: the command line loads it once per process
// and nothing changes it afterwards. Registry passwords may stand in the
// file in plain text: the file is written with mode 0600 and printed forms
// (ToJSON) hide them.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/application.hpp"
#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/yaml.hpp"
#include "core/config/schema.hpp"
#include "core/config/settings_schema.hpp"
#include "core/paths/resolver.hpp"
#include "internal/macsign/macsign.hpp"

namespace qob::config {

// One registry recorded by name.
struct Registry {
  std::string Name;      // the name commands use
  std::string Registry;  // host and optional port
  std::string Username;  // optional
  std::string Password;  // optional, stored in plain text
  friend bool operator==(const config::Registry&, const config::Registry&) = default;
};

// How the secret-store program quessa is run.
struct Quessa {
  std::string Bin;     // the program; empty: the secret-store client's default
  std::string Config;  // its configuration file; empty: it searches on its own
  friend bool operator==(const Quessa&, const Quessa&) = default;
};

// Auto-sign key settings.
struct Signing {
  std::string AutoSignKeys;  // "file" (empty too) or "quessa"
  std::optional<config::Quessa> Quessa;
  friend bool operator==(const Signing&, const Signing&) = default;
};

// macOS re-signing of installed files.
struct MacOSCodesign {
  std::string Identity;  // SHA-1 of the signing certificate; empty: off
  std::string Keychain;
  std::string KeychainPasswordFile;
  std::string IdentifierPrefix;
  friend bool operator==(const MacOSCodesign&, const MacOSCodesign&) = default;
};

// One hook as written under hooks.<event>.
struct HookEntry {
  std::string Match;             // package name or glob; empty matches all
  std::vector<std::string> Run;  // program and arguments, run without a shell
  std::vector<std::string> Env;  // variables passed on from qob's environment
  std::string Timeout;           // a duration text; empty: the runner's default
  friend bool operator==(const HookEntry&, const HookEntry&) = default;
};

// The settings record. Every key is optional.
struct Config {
  std::vector<Registry> Registries;
  std::string CACert;                 // ca_cert: PEM file of extra CA certificates
  std::optional<bool> InsecureStore;  // absent means false
  std::optional<config::Signing> Signing;
  std::optional<config::MacOSCodesign> MacOSCodesign;
  std::map<std::string, std::vector<HookEntry>> Hooks;  // by event name
  friend bool operator==(const Config&, const Config&) = default;
};

// YAML decoding of the records (found by argument-dependent lookup).
base::yaml::Record YAMLRecord(Registry& r);
base::yaml::Record YAMLRecord(Quessa& q);
base::yaml::Record YAMLRecord(Signing& s);
base::yaml::Record YAMLRecord(MacOSCodesign& m);
base::yaml::Record YAMLRecord(HookEntry& h);
base::yaml::Record YAMLRecord(Config& c);

// The application whose settings these are: zorvik, a CLI, in scope.
core::Application App(core::Scope scope = core::Scope::UserScope);
// The settings file name.
inline constexpr std::string_view kFilename = "zorvik.yaml";

// The dotted keys that are never taken from the working directory's file:
// keys that name a program to run, a file of secrets or extra trust roots,
// and insecure_store (registry passwords in a plain file).
const std::vector<std::string>& UntrustedKeys();

// Where this package's directory resolvers read their environment, the
// directory of the working-directory layer, and the user's home. The
// defaults are the process's own; tests point them into a temporary tree.
struct Environment {
  std::vector<core::paths::Option> PathsOptions;  // added to every directory resolver
  std::string WorkingDirectory = ".";
  std::function<std::optional<std::string>()> Home;  // null: $HOME
};
// Replaces the environment. Set it before any other call, on one thread.
void SetEnvironment(Environment env);
const Environment& CurrentEnvironment();

// The merged settings of every layer, with the explicit path (empty for
// none) and without environment expansion. The resolver's errors come back
// as they are (the command line then goes on with an empty record). With
// unreadable set, a layer other than the explicit file that exists but
// cannot be read is left out and its error ("config: read <path>: ...")
// appended there; without it, such a layer fails the load.
base::Result<Config> Load(const std::string& explicit_path,
                          std::vector<base::Error>* unreadable = nullptr);

// The keys of UntrustedKeys() that the working directory's settings file
// sets (to anything but null) and that Load therefore ignores; none when
// that file is missing or is also another layer (run from inside the
// configuration directory).
struct IgnoredKeys {
  std::string Path;               // the working directory's settings file
  std::vector<std::string> Keys;  // in the order of UntrustedKeys()
};
base::Result<IgnoredKeys> IgnoredWorkingDirectoryKeys(const std::string& explicit_path);

// The path of the per-user (user scope) or system (system scope) file.
base::Result<std::string> categoryPath(core::Scope scope);

// One file read directly: a missing file is an empty record; other read
// failures are returned as they are; a parse or decode failure is
// "parse <path>: <cause>". Unknown keys are ignored.
base::Result<Config> readOptional(const std::string& path);

// The auto-sign key store: $QOB_AUTO_SIGN_KEYS when lookup gives a
// non-empty value, else signing.auto_sign_keys; empty means "file". Other
// values than "file" and "quessa" fail with
// "<source>: unknown auto-sign key store "<v>" (want "file" or "quessa")".
using LookupFunc = std::function<std::optional<std::string>(const std::string& name)>;
base::Result<std::string> AutoSignKeys(const Config& c, const LookupFunc& lookup);

// The re-signing settings: all empty without macos_codesign; keychain and
// password file with a leading "~/" expanded.
using MacSignSettings = macsign::Config;
MacSignSettings MacSignConfig(const Config& c);

// signing.quessa, or an empty record when absent.
Quessa QuessaSettings(const Config& c);

// Merges entries into the per-user file by name (a known name is replaced
// whole, in its old place; new names are appended) and returns its path.
base::Result<std::string> AddRegistries(const std::vector<Registry>& entries);

// Renames an entry of the per-user file and returns its path. Errors:
// "new name must not be empty", "a registry named "<new>" already exists",
// "no registry named "<old>"".
base::Result<std::string> RenameRegistry(const std::string& old_name, const std::string& new_name);

// Writes the record to path (directories created with mode 0700), replacing
// the file atomically and durably (flushed before the rename), mode 0600.
// Comments, unknown keys and the old key order are not kept.
base::Error writeUserConfig(const std::string& path, const Config& c);

// The YAML text of the record: keys in field order, absent and empty values
// left out (present insecure_store, signing and macos_codesign are written
// even when false or empty), hook events sorted, block style indented by
// four spaces. Holds the passwords: for files only.
std::string Marshal(const Config& c);

// The record as JSON (the YAML keys, the same omissions). Registry
// passwords are left out unless show_secrets.
base::json::Value ToJSON(const Config& c, bool show_secrets = false);

// A leading "~/" replaced by the home directory (the result cleaned); every
// other path, and every path when the home is unknown, unchanged.
std::string expandHome(const std::string& path);

// The description of the record, for finding keys that it does not know.
using core::config::SettingsSchema;

}  // namespace qob::config
