#pragma once

// The installation manager: turns a package reference into an installed,
// active version in the local store, and takes installed versions away
// again. Install pulls the reference into a temporary verified bundle,
// admits it through the trust gate, refuses a version that is installed
// (unless forced) or pinned elsewhere, runs the pre-install hooks,
// materialises the payload into the store, re-signs macOS executables when
// configured, writes the receipt, links the entry points and shared files
// of pkg and generic packages, makes the version active in its profile and
// runs the post-install hooks. Linking is links.hpp, profiles profiles.hpp,
// pins pins.hpp, deployments deploy.hpp, pruning prune.hpp; the registry
// client and the trust gate are reached through services.hpp.
//
// Every caller holds the store lock for the whole call; hooks run inside
// it. Single-threaded.

#include <optional>
#include <string>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "internal/hooks/hooks.hpp"
#include "internal/install/services.hpp"
#include "internal/macsign/macsign.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/platform/platform.hpp"
#include "internal/store/receipt.hpp"

namespace qob::install {

struct Options {
  platform::Platform Platform{};  // empty: the host platform
  // Reinstall an installed version; take a name over from another
  // repository; replace what stands at link paths.
  bool Force = false;
  // Reinstall an installed version, and nothing more: the repository and
  // link ownership checks stay (a plan's upgrade step).
  bool Reinstall = false;
  // Take a name over from another repository (the package moved there),
  // reinstalling the same version from the new one, and nothing more: the
  // link ownership checks stay.
  bool Move = false;
  std::string Profile{};        // where the version becomes active; empty: default
  CredentialFunc Credential{};  // passed to the pull and the trust gate
  Expected Expect{};            // what was reviewed; a pull of anything else installs nothing
};

// Installs ref (already expanded by the caller's named sources) into the
// store of data home home, with the blob cache of cache_home, and returns
// the receipt written (with its store path). A version whose earlier
// install was cut between its receipt and its profile pointer
// (store/activation.hpp) is not installed yet for this check: this run
// finishes it, and takes the links that point into the version's own store
// directory as its own. Exit codes: 4 "%s@%s is
// already installed (use --force to reinstall)", a name installed or
// deployed from another repository (CheckOrigin) and a pin of the default
// profile at another version; 6 "install refused by a hook: %v" and trust
// refusals; 4 from links already taken by others. A failure after the
// activation record is written (the receipt, the links, the pointer)
// undoes the run: its links go, what it replaced of the active version's
// links comes back, the receipt is what it was before (none for a new
// version, and none for a cut one, which is so undone), and the record
// ends; only an interrupt leaves a cut install. Re-signing and
// post-install hooks only warn. The bundle is pulled into a staging
// directory under cache_home (store/staging.hpp), removed on every way out
// and, when the process is interrupted, by the next install, pull or cache
// prune; layers fetched whole before an interrupt stay in the blob cache.
base::Result<store::Receipt> Install(const base::Context& ctx, const std::string& home,
                                     const std::string& cache_home, const std::string& ref,
                                     const Options& opts);

// Removes version of name, or every installed version when version is
// empty, unlinks them from every profile that links, links the version
// that stays active in each such profile again where its links are missing
// or another of its versions holds them (relinkActive; a failure there only
// warns), drops a pin that no longer holds anything and runs the
// post-remove hooks; returns the removed receipts in the order of List. Exit code 3 "package %s is
// not installed". Store directories are left to garbage collection; the profile pointers that name
// a removed version are deleted. Only the removed version's own receipt files go: the directories
// of another package whose name extends this one's path (a and a/b) are kept.
base::Result<std::vector<store::Receipt>> Remove(const std::string& home, const std::string& name,
                                                 const std::string& version);

// Every installed receipt, by name, then version (store::ListInstalled).
base::Result<std::vector<store::Receipt>> List(const std::string& home);

// Empty for none, else "os/arch" or "os/arch/variant".
std::string PlatformString(const std::optional<platform::Platform>& p);

// Sets the process-wide macOS re-signer; std::nullopt turns re-signing off.
// Set once before any command runs.
void SetMacSign(std::optional<macsign::Signer> signer);

// Inside the package.

// The hook description common to every event of a manifest's package.
hooks::Info manifestInfo(const std::string& event, const manifest::Manifest& m,
                         const std::string& reference);

// Whether a re-signer with an identity is set.
bool signing();

// Re-signs the Mach-O files of the payload in dir, a new store directory
// before it becomes read-only and takes its place at store_path (so that
// each signed file is a private copy, never written through a link into
// the blob cache); reports "sign" events and warns on failure, naming the
// files at store_path; never fails. Does nothing unless signing().
void signPayload(const base::Context& ctx, const std::string& dir, const std::string& store_path,
                 const manifest::Manifest& m);

}  // namespace qob::install
