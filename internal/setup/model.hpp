#pragma once

// The records of install operations (desktop application entries, VS Code
// extensions, service definitions) that setup plans carry: the change the
// planner produces for one declared operation, with its action, and the
// trust grant that would unblock a blocked one. Plain values; the JSON
// forms are for review, display and plan fingerprints only.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/trust/policy.hpp"
#include "core/trust/signature.hpp"
#include "internal/manifest/manifest.hpp"

namespace qob::setup {

// What applying a change does (the Action of a Change).
inline constexpr std::string_view ActionCreate = "create";        // no receipt entry yet: written
inline constexpr std::string_view ActionUpdate = "update";        // recorded, differs: rewritten
inline constexpr std::string_view ActionRemove = "remove";        // recorded, no longer declared
inline constexpr std::string_view ActionUnchanged = "unchanged";  // recorded and on disk as planned
inline constexpr std::string_view ActionConflict = "conflict";    // unrecorded file in the way
inline constexpr std::string_view ActionBlocked = "blocked";      // refused by the trust test
inline constexpr std::string_view ActionUnsupported = "unsupported";  // not on this host

// A trust rule that would allow a package's namespace one capability with
// one key. JSON keys namespace, capability, key.
struct Grant {
  std::string Namespace{};   // a package name
  std::string Capability{};  // an operation kind
  std::string Key{};         // a key ID

  // The nine words of the command line that adds the grant: trust policy
  // allow --namespace N --capability C --key K.
  std::vector<std::string> Args() const;
  friend bool operator==(const Grant&, const Grant&) = default;
};

// One file an operation would write.
struct File {
  std::string Path{};  // absolute
  std::string Data{};  // the bytes
  mode_t Mode = 0;     // permission bits, 0644 or 0755

  friend bool operator==(const File&, const File&) = default;
};

// The extension details a vscode-extension change carries from planning to
// applying.
struct extension {
  std::string code{};     // path of VS Code's command line tool
  std::string id{};       // the extension id as the package declares it
  std::string version{};  // the version read from the VSIX
  std::string vsix{};     // absolute path of the VSIX file

  friend bool operator==(const extension&, const extension&) = default;
};

// One row of a setup plan. JSON keys in field order; version, files,
// reason, hint and grant are left out when empty or absent.
struct Change {
  std::string Package{};
  std::string Version{};
  std::string Op{};     // operation kind
  std::string Key{};    // operation key, "kind:identifier"
  std::string Label{};  // names the operation for people
  std::string Action{};
  std::vector<std::string> Files{};
  std::string Reason{};
  std::string Hint{};
  std::optional<setup::Grant> Grant{};

  // In memory only, between Plan and Apply of one process (not in the JSON):
  std::string root{};              // the directory the files belong under
  std::vector<File> contents{};    // the files to write, in order
  std::optional<extension> ext{};  // for vscode-extension changes
  // For a change blocked by a check that failed (a signature that could not
  // be verified), that failure: no trust grant unblocks it.
  base::Error failed_check{};

  // True for create, update and remove.
  bool Pending() const;
  friend bool operator==(const Change&, const Change&) = default;
};

// The machine the operations are planned for.
struct Host {
  std::string OS{};  // darwin, linux, freebsd, windows, ...
  std::string Arch{};
  std::string UserHome{};
  std::string DataHome{};     // the user's XDG data home
  std::string ConfigHome{};   // empty means <UserHome>/.config
  bool System = false;        // the store works in the system-wide scope
  std::string VSCode{};       // VS Code's command line tool; empty when none
  std::string AppData{};      // Windows per-user application data
  std::string ProgramData{};  // Windows machine-wide program data
  // The product whose private qob this is (a product installer's root), or
  // empty. Desktop entries then carry it in their names, so that two
  // products of one package never share an entry.
  std::string Product{};
};

// One installed package version (the one active in the default profile).
struct Package {
  std::string Name{};  // also the receipt name and the trust namespace
  std::string Version{};
  std::string Type{};
  std::string Reference{};  // what it was installed from
  std::string Digest{};     // recorded at install; empty for older installs
  std::string StorePath{};  // its files lie under <StorePath>/payload/
  std::string BinDir{};     // the managed bin directory
  std::string CurrentDir{};
  manifest::Manifest Manifest{};

  // The path that starts entry point name: <BinDir>/<name> when BinDir is
  // set and that entry exists (a final link is not followed), else
  // <StorePath>/payload/ joined with the entry point's manifest path (the
  // payload directory itself when the name is not declared).
  std::string entrypointCommand(std::string_view name) const;
};

// Verifies the package's recorded digest: the verified signatures, or an
// error.
using Verifier = std::function<base::Result<std::vector<core::trust::VerifiedSignature>>(
    const base::Context&, const Package&)>;

// What Plan works with.
struct Options {
  setup::Host Host{};
  core::trust::Policy Policy{};
  Verifier Verify{};   // empty: no trust test at all
  std::string Only{};  // non-empty: plan only the package of exactly this name
};

// The error with which a renderer says its kind cannot be performed here.
inline const base::Error errUnsupportedHost = base::Sentinel("not supported on this platform yet");

// What a file-writing renderer returns: the root directory the files belong
// under and the files, absolute paths below the root, in a fixed order.
struct Rendered {
  std::string root{};
  std::vector<File> files{};
};

// The operation's parameter key; "" when it has none.
std::string opParam(const manifest::Operation& op, const std::string& key);

// The operation key: kind ":" identifier (the vscode-extension id, the
// service name, else the name parameter).
std::string opKey(const manifest::Operation& op);

// The label naming the operation for people: kind and quoted service name
// or name parameter, else the kind alone.
std::string opLabel(const manifest::Operation& op);

// "sha256:" and the 64 lower-case hex digits of the SHA-256 of data.
std::string digestOf(std::string_view data);

base::json::Value ToJSON(const Grant& g);
base::json::Value ToJSON(const Change& c);

}  // namespace qob::setup
