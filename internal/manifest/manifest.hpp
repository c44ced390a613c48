#pragma once

// The package manifest: the machine-written record `zorvik-package.json` of
// one built package variant (identity, type, platform, payload files with
// digests, entry points, shared directories, dependencies, install
// operations, project links and the site block), its field rules, reading,
// writing and the verification of a bundle directory against it.
//
// A manifest can come from any registry, so every reader validates it
// (Read does). Records are plain values; every function here is pure or
// touches only the files it names, and the package tables and patterns are
// fixed at start-up, so everything may run concurrently.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/hash.hpp"
#include "core/base/io.hpp"
#include "core/base/json.hpp"
#include "core/trust/capabilities.hpp"
#include "internal/platform/platform.hpp"

namespace qob::manifest {

// The only schema version that is read or written.
inline constexpr int SchemaVersion = 2;

// Limits of site and theme packages; each is inclusive.
inline constexpr int SiteMaxFiles = 20000;
inline constexpr int64_t SiteMaxFileSize = 52428800;     // 50 MiB
inline constexpr int64_t SiteMaxTotalSize = 2147483648;  // 2 GiB
inline constexpr int ThemeMaxFiles = 5000;
inline constexpr int64_t ThemeMaxFileSize = 20971520;    // 20 MiB
inline constexpr int64_t ThemeMaxTotalSize = 268435456;  // 256 MiB

// The name of the manifest file at the root of a bundle and a store directory.
inline constexpr std::string_view kManifestFile = "zorvik-package.json";

// The annotation keys a manifest can produce (Annotations); the index release
// copies exactly these from a variant's manifest onto the index.
inline constexpr std::array<std::string_view, 13> MetadataAnnotationKeys = {
    "dev.zorvik.name",
    "dev.zorvik.version",
    "dev.zorvik.type",
    "org.opencontainers.image.description",
    "org.opencontainers.image.licenses",
    "dev.zorvik.tags",
    "org.opencontainers.image.title",
    "org.opencontainers.image.url",
    "org.opencontainers.image.source",
    "org.opencontainers.image.documentation",
    "org.opencontainers.image.authors",
    "dev.zorvik.site.program_version",
    "dev.zorvik.site.channel",
};

// The top-level entries of the data home that hold qob's own state; a
// package's shared directories may not use them (compared without regard to
// case). The store, the link farm and the state files come first, then the
// lock files, pins, trust keys and their lock, plan records and setup
// receipts.
inline constexpr std::array<std::string_view, 17> ReservedTopLevelNames = {
    "store",         "packages",     "profiles",         "deployments",       "bin",
    "current",       "sources.json", "credentials.json", "trust-policy.json", "qob.lock",
    "qob.lock.info", "pins.json",    "known-keys.json",  "trust.lock",        "signing-keys",
    "plans",         "setup",
};

// The accepted site channels (exact, case-sensitive).
inline constexpr std::array<std::string_view, 3> SiteChannels = {"stable", "beta", "nightly"};

// The names a service text may refer to as ${name}.
inline constexpr std::array<std::string_view, 4> ServicePlaceholders = {"bin", "data", "config",
                                                                        "name"};

// The install operation kinds this program carries out itself: the
// capabilities a trust rule can grant.
inline constexpr std::array<std::string_view, 3> ExecutableOperations = core::trust::kCapabilities;

// True when op is one of ExecutableOperations.
bool IsExecutableOperation(std::string_view op);

// The paths of a manifest's files; rules that speak of "the package's files"
// check membership in it.
using FileSet = std::unordered_set<std::string>;

// Record members carry {} initialisers so that designated initialisers may
// name only some of them.

// One payload file.
struct File {
  std::string Path{};    // payload-relative, slash-separated, clean
  std::string Digest{};  // "sha256:" + 64 lower-case hex digits of the content
  int64_t Size = 0;      // content length in bytes
  uint32_t Mode = 0;     // file mode (493 is rwxr-xr-x); 0 is not written

  friend bool operator==(const File&, const File&) = default;
};

// The readiness probe of a service: exactly one of the two is set.
struct ServiceProbe {
  std::string HTTP{};  // a URL that answers once the service is ready
  std::string TCP{};   // an address that accepts connections once it is ready

  friend bool operator==(const ServiceProbe&, const ServiceProbe&) = default;
};

// The service block of an install operation of op "service".
struct ServiceSpec {
  std::string Name{};  // defaults to Entrypoint (ServiceName)
  std::string Description{};
  std::string Entrypoint{};  // one of the manifest's entry point names
  std::vector<std::string> Args{};
  std::string WorkingDir{};
  std::vector<std::string> Dirs{};
  std::optional<ServiceProbe> Readiness{};
  std::string Restart{};  // empty, OnFailure, Always or No

  // Name when non-empty, else Entrypoint.
  std::string ServiceName() const;

  friend bool operator==(const ServiceSpec&, const ServiceSpec&) = default;
};

// A declared install operation; carried out later, on request, by the setup
// planner. The recipe uses the same record.
struct Operation {
  std::string Op{};  // desktop-app, vscode-extension, service or another kind
  std::string Source{};
  std::string Target{};
  std::vector<std::string> Platforms{};  // os, os/arch or os/arch/variant keys
  std::map<std::string, std::string> Params{};
  std::optional<ServiceSpec> Service{};  // only for op service

  // True when the operation has no platforms, or one of its keys equals os,
  // os/arch or os/arch/variant (by the key's number of "/").
  bool AppliesTo(std::string_view os, std::string_view arch, std::string_view variant) const;

  friend bool operator==(const Operation&, const Operation&) = default;
};

// Project links and authors.
struct Project {
  std::string Title{};
  std::string Homepage{};  // the five links Homepage..Documentation are http(s) URLs
  std::string Source{};
  std::string Issues{};
  std::string Discussions{};
  std::string Documentation{};
  std::string Security{};  // an http(s) URL or a payload path
  std::vector<std::string> Authors{};
  std::string Logo{};  // a payload path

  // Checks the links, the payload paths (also for membership in files when
  // it is given; null checks their form only) and the authors.
  base::Error Validate(const FileSet* files = nullptr) const;

  friend bool operator==(const Project&, const Project&) = default;
};

// The site block of a package of type site.
struct Site {
  std::string ProgramVersion{};
  std::string Channel{};  // one of SiteChannels, or empty

  base::Error Validate() const;

  friend bool operator==(const Site&, const Site&) = default;
};

// The package manifest. Zero-initialised like the file it is read from: a
// missing schema_version reads as 0 and is refused by Validate.
struct Manifest {
  int SchemaVersion = 0;
  std::string Name{};
  std::string Version{};
  std::string Type{};  // plugin, pkg, generic, site or theme
  std::string Description{};
  std::string License{};
  std::vector<std::string> Tags{};
  std::optional<platform::Platform> Platform{};  // absent: platform-neutral
  std::string Host{};
  std::vector<std::string> Capabilities{};
  std::vector<File> Files{};                         // written as null when empty
  std::map<std::string, std::string> Entrypoints{};  // command name to payload path
  std::vector<std::string> SharedDirs{};
  std::vector<std::string> Depends{};
  std::vector<Operation> Operations{};
  std::optional<manifest::Project> Project{};
  std::optional<manifest::Site> Site{};

  // Validates the whole manifest; the first violation is returned.
  base::Error Validate() const;

  // Writes the JSON form (see Marshal) to dir/zorvik-package.json with mode
  // 0644, creating or truncating it. Neither validates nor writes atomically.
  base::Error Write(const std::string& dir) const;

  // The OCI annotations derived from the manifest; the keys are among
  // MetadataAnnotationKeys.
  std::map<std::string, std::string> Annotations() const;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The JSON value of a record: keys in field order, empty optional fields
// left out, map keys in ascending byte order.
base::json::Value ToJSON(const Manifest& m);
base::json::Value ToJSON(const File& f);
base::json::Value ToJSON(const Operation& op);
base::json::Value ToJSON(const Project& p);
base::json::Value ToJSON(const Site& s);

// Decodes a record leniently: keys matched without regard to case, unknown
// keys ignored, missing keys and null leaving fields empty; a value of the
// wrong JSON type is an error. out should be a fresh record.
base::Error FromJSON(const base::json::Value& value, Manifest& out);
base::Error FromJSON(const base::json::Value& value, File& out);
base::Error FromJSON(const base::json::Value& value, Operation& out);
base::Error FromJSON(const base::json::Value& value, Project& out);
base::Error FromJSON(const base::json::Value& value, Site& out);

// The bytes of the manifest file: JSON indented by two blanks, <, > and &
// escaped, one final line feed.
base::Result<std::string> Marshal(const Manifest& m);

// The same bytes written to out in pieces as they are made, for a manifest
// of many files: neither its JSON value nor its text is held whole. out is
// not flushed.
base::Error MarshalTo(const Manifest& m, base::Writer& out);

// Decodes manifest bytes without validating; the error is the JSON reader's.
base::Result<Manifest> Unmarshal(std::string_view data);

// Reads, decodes and validates the manifest file at path. A file-system error
// is returned unchanged, a decoding error as "parse package manifest: %w",
// a rule's violation unchanged.
base::Result<Manifest> Read(const std::string& path);

// Reads dir/zorvik-package.json and checks every listed file payload/<path>
// for its exact digest text and size, in list order; files the manifest does
// not list are not looked at.
base::Result<Manifest> VerifyBundle(const std::string& dir);

// The "sha256:<hex>" digest and the size of the file at path, streamed.
base::Result<base::FileDigest> DigestFile(const std::string& path);

// The tags trimmed, blank ones dropped, joined with ",".
std::string JoinTags(const std::vector<std::string>& tags);

// The text split at ",", pieces trimmed, blank ones dropped.
std::vector<std::string> SplitTags(std::string_view value);

// Sorts files in place by Path in ascending byte order.
void SortFiles(std::vector<File>& files);

// Field rules. Each returns the first violation only.

// The rule of every one-line field that becomes a file name, a line of
// output or a link: valid UTF-8 without C0 or C1 control characters (NUL,
// line feed and ESC among them) or DEL, and without white space at either
// end. Else "invalid <field> %q: <why>", the value escaped. The field rules
// below apply it to versions, payload paths, command names and shared
// directory names, so that every reader of a manifest (build, push,
// install, pull, deploy, and the front ends through them) refuses alike.
base::Error ValidateOneLine(std::string_view field, std::string_view value);

// The package name, a non-blank version without "/", "\", "." or "..", and
// one of the package types.
base::Error ValidateIdentity(std::string_view name, std::string_view version,
                             std::string_view kind);

// ^[a-z0-9][a-z0-9._/-]*$ without "..", and unchanged by path cleaning
// (the name is a path under the store): else "invalid package name %q".
base::Error ValidatePackageName(std::string_view name);

// A version that can be one path element of the store: not blank, without
// "/" or "\", not "." or "..": else "invalid version %q"; and one line
// (ValidateOneLine), so that " 1.0 " and "1.0" are not two versions.
base::Error ValidateVersion(std::string_view version);

// A clean, relative, slash-separated path: else "must be a clean relative
// slash-separated path"; a path that breaks the one-line rule gets that
// rule's reason ("holds a control character", ...). Callers wrap it.
base::Error ValidateRelativePath(std::string_view path);

// A bare top-level directory name that is not one of ReservedTopLevelNames.
base::Error ValidateSharedDirName(std::string_view name);

// An entry point's command name must be a plain file name, since it
// becomes <bin directory>/<name>: not empty, "." or "..", and without "/"
// or "\": else "invalid command name %q". It must also keep the one-line
// rule and not begin with "-", which a shell user's command line would
// read as an option: else "invalid command name %q: <why>".
base::Error ValidateCommandName(std::string_view name);

// os, os/arch or os/arch/variant with no empty part.
base::Error ValidatePlatformKey(std::string_view key);

// True when name matches ^[a-z0-9][a-z0-9._-]{0,63}$ (it becomes a file name).
bool ValidServiceName(std::string_view name);

// The install operation rules over m's operations, with the file set of m;
// messages name the operation by its index from 0.
base::Error ValidateOperations(const Manifest& m, const FileSet& files);

}  // namespace qob::manifest
