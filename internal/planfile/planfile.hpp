#pragma once

// Plan files: a YAML document, written by hand, that states what a store
// should hold (packages installed into the default profile, packages
// deployed into directories, each at the version its tag names). Reading
// one checks all of it without asking any registry, fills in the defaults,
// and expands the deploy targets of the entries that apply to the
// operating system at hand into absolute, clean paths:
//
//   schema_version: 1          # required
//   name: web                  # default "default"; ^[a-z0-9][a-z0-9._-]*$
//   mode: sync                 # or additive
//   registry: host[/prefix]    # what the references are relative to
//   prune: false
//   install: [{ref: team/tool:1.2, platform: linux/amd64, os: [linux]}]
//   deploy:  [{ref: team/site, target: ~/www, os: [linux], force: false}]
//
// Decoding is strict: an unknown key at any level is an error naming its
// line. Nothing here writes anything; every function is pure apart from
// LoadEnv's read and the Env's lookup, and may run on any thread.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/yaml.hpp"

namespace qob::planfile {

// The only schema version there is.
inline constexpr int SchemaVersion = 1;

// The operating-system words an entry's os list may hold, in the order the
// error message lists them.
inline constexpr std::array<std::string_view, 4> KnownOS = {"linux", "darwin", "windows",
                                                            "freebsd"};

// One entry of install: a package installed into the default profile.
struct Install {
  std::string Ref{};              // "repository[:tag]"; no tag means latest; no digest
  std::string Platform{};         // "os/arch[/variant]" to take from an index; empty: the host's
  std::vector<std::string> OS{};  // the entry applies only there; empty: everywhere

  // True when OS is empty or holds os exactly.
  bool ForOS(std::string_view os) const;
  friend bool operator==(const Install&, const Install&) = default;
};

// One entry of deploy: a package deployed into a directory.
struct Deploy {
  std::string Ref{};
  std::string Target{};  // absolute and clean once read, when the entry applies here
  std::vector<std::string> OS{};
  std::string Platform{};
  bool Force = false;  // the first deployment may overwrite files no deployment owns

  bool ForOS(std::string_view os) const;
  friend bool operator==(const Deploy&, const Deploy&) = default;
};

// The whole document, after defaults.
struct File {
  int SchemaVersion = 0;
  std::string Name{};      // "default" when not given
  std::string Mode{};      // "sync" when not given, or "additive"
  std::string Registry{};  // one trailing "/" dropped
  bool Prune = false;
  std::vector<planfile::Install> Install{};
  std::vector<planfile::Deploy> Deploy{};
  friend bool operator==(const File&, const File&) = default;
};

// The YAML records of the strict decoder.
base::yaml::Record YAMLRecord(File& f);
base::yaml::Record YAMLRecord(Install& i);
base::yaml::Record YAMLRecord(Deploy& d);

// The JSON form of the plan validate output: keys are the field names
// (SchemaVersion, Name, ..., Install with Ref, Platform, OS, ...), in field
// order, lists written as null when empty.
base::json::Value ToJSON(const File& f);

// Looks an environment variable up: its value, or nullopt when it is not
// set (an empty value is set).
using LookupFunc = std::function<std::optional<std::string>(const std::string& name)>;

// Where a plan file is read: the operating-system word entries are matched
// against, and the variables deploy targets are expanded with.
struct Env {
  std::string GOOS{};
  LookupFunc Lookup{};
};

// The operating system this program runs on and the process environment.
Env HostEnv();

// True when name matches the plan-name pattern ^[a-z0-9][a-z0-9._-]*$
// (plan files and plan records).
bool ValidName(std::string_view name);

// Reads the file at path and parses it with ParseEnv. A read failure is
// returned unchanged, so a missing file can be told from an invalid one.
base::Result<File> LoadEnv(const std::string& path, const Env& env);

// Parses and validates the bytes of a plan file. Errors: "plan file is
// empty"; "plan file: <the YAML reader's message with its line>"; and the
// validation messages, all starting "plan file: " (schema version, mode,
// name, registry, and per entry "install[i]: ..." / "deploy[i]: ...": ref
// missing or invalid, platform, unknown os, platform not for the os list,
// target missing, target expansion, target not absolute). The targets of
// deploy entries for another operating system are kept as written.
base::Result<File> ParseEnv(std::string_view data, const Env& env);

// ParseEnv with HostEnv().
base::Result<File> Parse(std::string_view data);

// Expands a deploy target: a leading "~" (alone, or before "/" or "\") is
// the home directory (HOME, else USERPROFILE, when set and not empty), then
// ${NAME} and $NAME are replaced by the variables' values. Nothing else is
// interpreted. Errors quote the target as written: no home directory, "~"
// followed by a user name, a "$" that starts no variable (or an unclosed or
// empty "${"), and "not set: <names>" for unset variables and names that
// are not variable names.
base::Result<std::string> ExpandTarget(const std::string& target, const LookupFunc& lookup);

}  // namespace qob::planfile
