#pragma once

// The terminal UI's public face: Run, and the records a caller fills to
// start it. The UI owns no package logic: what it shows and changes comes
// through Options (the registry contexts known at start, three registry
// readers, the table of 25 actions and the program's own manual). Run
// draws on the alternate screen of Output (standard error by default),
// reads keys from Input (standard input by default) and never writes
// standard output, so that the caller can print the picked reference.
//
// Every function in Options may be empty: a missing action hides the
// feature that needs it. The functions are called from threads other than
// the caller of Run (background commands) and must be thread-safe.

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/partial.hpp"
#include "core/base/time.hpp"
#include "core/trust/known_keys.hpp"
#include "core/trust/policy.hpp"
#include "core/tui/kit.hpp"
#include "internal/ociclient/describe.hpp"
#include "internal/ociclient/search.hpp"
#include "internal/ociclient/tags.hpp"
#include "internal/setup/model.hpp"

namespace qob::tui {

// The theme names in cycling order, copied from the kit.
inline const std::array<std::string_view, 3> ThemeNames = core::tui::ThemeNames;
// True for the empty name and for exactly one of ThemeNames.
using core::tui::ValidTheme;

// One installed version of a package.
struct PackageVersion {
  std::string Version{};
  std::string Platform{};   // os/arch[/variant]; empty when unknown
  std::string Reference{};  // what it was installed from
  std::string Digest{};
  base::Time InstalledAt{};  // zero when unknown
};

// One installed package as the UI shows it.
struct Package {
  std::string Name{};
  std::string Type{};
  std::string Active{};      // active version in the default profile; empty when none
  std::string Repository{};  // where it was installed from
  std::string Pinned{};      // the pinned version; empty when not pinned
  std::vector<PackageVersion> Versions{};
};

// One registry context.
struct Registry {
  std::string Name{};
  std::string Path{};  // registry, or registry/prefix
  bool Default = false;
  std::string Host{};      // host[:port]
  std::string Prefix{};    // may be empty
  std::string User{};      // stored login's user, "(token)", or empty
  std::string LoginErr{};  // why the credential store could not be read; empty otherwise
};

// One document topic.
struct ManualTopic {
  std::string Slug{};  // passed back to read the topic (an attestation's digest)
  std::string Title{};
};

using BrowseFunc =
    std::function<base::Result<ociclient::BrowseResult>(const base::Context&, std::string_view)>;
using DescribeFunc = std::function<base::Result<ociclient::TagDetails>(
    const base::Context&, std::string_view repository, std::string_view tag)>;
using DescribeRepoFunc = std::function<base::Result<ociclient::RepositoryDetails>(
    const base::Context&, std::string_view repository)>;

// The trust policy and the pinned keys, as TrustPolicy reads them.
struct TrustState {
  core::trust::Policy policy{};
  core::trust::KnownKeys known{};
};

// The 25 injected actions, in this order. Hand-over actions run while the
// terminal is given to them and print as the command line does; their
// context is the hand-over's, which Ctrl+C ends, so that their waits (the
// store lock's among them) and their work end with it; the others
// run in background commands or, where noted, directly in the loop (they
// must return quickly).
struct Actions {
  std::function<base::Error(const base::Context&, std::string_view ref, bool force)> Install;
  std::function<base::Error(const base::Context&, std::string_view ref, std::string_view dir)> Pull;
  std::function<base::Result<std::vector<Package>>()> ListPackages;  // in the loop
  // Name to newer version, and to "" for a package whose registry did not
  // answer; it limits each registry call itself (the UI sets no limit).
  std::function<base::Result<std::map<std::string, std::string>>(const base::Context&)> Outdated;
  std::function<base::Error(const base::Context&, std::string_view name, bool prune)> Upgrade;
  std::function<base::Error(const base::Context&, std::string_view name, std::string_view version)>
      Use;
  std::function<base::Error(const base::Context&, std::string_view name, bool dry_run)> Prune;
  std::function<base::Error(const base::Context&)> Update;
  std::function<base::Error(const base::Context&, std::string_view name, std::string_view version)>
      Pin;
  std::function<base::Error(const base::Context&, std::string_view name)> Unpin;
  std::function<base::Result<std::vector<ManualTopic>>(const base::Context&, std::string_view)>
      PackageManual;
  std::function<base::Result<std::string>(const base::Context&, std::string_view name,
                                          std::string_view slug)>
      PackageManualContent;
  std::function<base::Result<std::vector<setup::Change>>(const base::Context&, bool verify)>
      SetupPlan;
  std::function<base::Error(const base::Context&, bool force, bool trust)> SetupApply;
  std::function<base::Error(const base::Context&, const setup::Grant&)> Grant;
  // In the loop; on a failure of the known keys the policy is still given.
  std::function<base::Partial<TrustState>()> TrustPolicy;
  std::function<base::Result<std::vector<ManualTopic>>(const base::Context&, std::string_view ref)>
      Attestations;
  std::function<base::Result<std::string>(const base::Context&, std::string_view ref,
                                          std::string_view digest)>
      AttestationContent;
  std::function<base::Result<std::vector<Registry>>(const base::Context&)> Registries;
  std::function<base::Error(std::string_view name, std::string_view registry,
                            std::string_view prefix)>
      AddRegistry;                                                   // in the loop
  std::function<base::Error(std::string_view name)> RemoveRegistry;  // in the loop
  std::function<base::Error(std::string_view old_name, std::string_view new_name)>
      RenameRegistry;                                             // in the loop
  std::function<base::Error(std::string_view name)> UseRegistry;  // in the loop
  std::function<base::Error(const base::Context&, std::string_view host, std::string_view user)>
      Login;
  std::function<base::Error(const base::Context&, std::string_view host)> Logout;
};

struct Options {
  std::string Title{};      // header title; empty gives "qob tui"
  std::string Path{};       // registry[/namespace...] to browse first; may be empty
  std::string StartView{};  // "packages", "browse" or "manual"; else packages
  std::string Theme{};      // normalised; unknown names give "slate"
  std::vector<Registry> Registries{};
  BrowseFunc Browse{};
  DescribeFunc Describe{};
  DescribeRepoFunc DescribeRepo{};
  tui::Actions Actions{};
  std::vector<ManualTopic> Manual{};  // empty disables the manual
  std::function<std::pair<std::string, bool>(std::string_view slug)> ManualContent{};
  int Input = -1;   // key source; -1 is standard input
  int Output = -1;  // screen; -1 is standard error
  // The time limit of every background registry call (listings,
  // describes, manual and attestation reads; the outdated check limits its
  // own calls); its expiry is an ordinary failure of that call.
  std::chrono::milliseconds CallTimeout{std::chrono::seconds(30)};
};

// Runs the UI until the user quits. Returns the reference picked with
// "Print reference and quit" (empty otherwise), or the framework's error
// unchanged. Prints nothing itself.
base::Result<std::string> Run(const base::Context& ctx, const Options& options);

}  // namespace qob::tui
