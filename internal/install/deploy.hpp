#pragma once

// Deployments: the payload of a package version copied into a directory
// the user chooses (a web root, a configuration directory, a plug-in
// folder) instead of the store. Per package and target directory a deploy
// receipt, <home>/deployments/<name>/<key>.json, lists exactly the files
// written, so that a later deployment can replace them, drop what the new
// version no longer has and refuse to overwrite files it does not own, and
// so that the deployment can be taken away file by file. Deployments leave
// the store, receipts, profiles and links alone and run no hooks; pins hold
// them.
//
// Receipts are read back from disk, so every recorded path is checked
// before anything under the target is removed. Callers hold the store lock;
// the target directory itself is not locked.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/partial.hpp"
#include "core/base/root.hpp"
#include "core/base/time.hpp"
#include "internal/install/services.hpp"
#include "internal/platform/platform.hpp"

namespace qob::install {

struct DeployOptions {
  platform::Platform Platform{};  // empty: the host platform
  // Overwrite files no previous deployment owns; take a name over from
  // another repository.
  bool Force = false;
  // Overwrite files no previous deployment owns, and nothing more: the
  // repository check stays (a plan's deploy step).
  bool Overwrite = false;
  CredentialFunc Credential{};
  Expected Expect{};  // what was reviewed; a pull of anything else deploys nothing
};

// One deployed file: its payload path, the manifest's digest and mode.
struct DeployedFile {
  std::string Path{};
  std::string Digest{};
  uint32_t Mode = 0;  // left out of the JSON form when 0
  friend bool operator==(const DeployedFile&, const DeployedFile&) = default;
};

// The record of one package deployed into one target directory.
struct DeployReceipt {
  std::string Name{};
  std::string Version{};
  std::string Reference{};  // as recorded (":latest" added to an untagged one)
  std::string Target{};     // absolute
  std::string Platform{};   // the requested platform's text; empty when none was asked for
  std::vector<DeployedFile> Files{};  // in manifest order
  base::Time DeployedAt{};            // UTC
  friend bool operator==(const DeployReceipt&, const DeployReceipt&) = default;
};

// The JSON form (keys name, version, reference, target, platform when set,
// files, deployed_at) and its lenient decoding.
base::json::Value ToJSON(const DeployReceipt& r);
base::Error FromJSON(const base::json::Value& value, DeployReceipt& out);

// Pulls ref (into a staging directory under the store's cache home, taking
// layers from its blob cache, as Install does), admits it through the trust
// gate (with the reference pinned to the pulled digest), the repository check (CheckOrigin, unless
// opts.Force) and the pin check, and copies its payload into target.
// Files that exist there must belong to this package's previous deployment
// to that target, unless opts.Force or opts.Overwrite; that is checked before the target
// changes. While the files are written, the receipt already lists every
// path the deployment writes, so a process killed part-way leaves no file
// that no receipt owns (only backups, in a held ".qob-backup-*" directory at
// the top of the target), and the next Deploy or RemoveDeployment finishes
// the job and removes those backups. A path enters that
// receipt only once it is owned or absent: a file that nothing owns
// (replaced with opts.Force) is first moved to its backup, so a receipt
// never owns a file that still holds someone else's content. Any failure while
// copying restores the target and the receipt as they were; files the new
// version no longer has are gone once the new receipt is written. A target
// that is a symbolic link is refused (see openDeployedTarget).
base::Result<DeployReceipt> Deploy(const base::Context& ctx, const std::string& home,
                                   const std::string& ref, const std::string& target,
                                   const DeployOptions& opts);

// What a removed deployment leaves behind.
struct Undeployment {
  DeployReceipt Receipt{};          // the removed receipt
  std::vector<std::string> Kept{};  // the recorded files (absolute) left in place: changed since
};

// Removes the files of name's deployment at target and its receipt; fails
// with "no deployment of %s recorded at %s" when there is none. A pin whose
// version is no longer installed or deployed is dropped.
// Only a file that still holds its recorded content goes: anything else at
// a recorded path (other content, a link, a directory) is someone else's
// now and is kept and listed. A target that is a symbolic link is
// refused before anything is removed (see openDeployedTarget).
// The removal comes back with the error of that last step (and empty with
// any earlier error).
base::Partial<Undeployment> RemoveDeployment(const std::string& home, const std::string& name,
                                             const std::string& target);

// The line that reports a kept file of an undeployment: "kept <path>: it was
// changed since it was deployed".
std::string KeptLine(const std::string& path);

// Every deployment receipt, sorted by name, then target.
base::Result<std::vector<DeployReceipt>> ListDeployments(const std::string& home);

// The receipts of name, in the same order.
base::Result<std::vector<DeployReceipt>> DeploymentsOf(const std::string& home,
                                                       const std::string& name);

// The receipt of name at target (which must be absolute), when there is one.
base::Result<std::optional<DeployReceipt>> ReadDeployReceipt(const std::string& home,
                                                             const std::string& name,
                                                             const std::string& target);

// The versions name is deployed at, each once, sorted.
base::Result<std::vector<std::string>> deployedVersions(const std::string& home,
                                                        const std::string& name);

// Drops name's pin when its version is neither installed nor deployed.
base::Error dropPinIfOrphaned(const std::string& home, const std::string& name);

// <home>/deployments/<name>/<first 16 bytes of SHA-256 of target, in hex>.json.
base::Result<std::string> deployReceiptPath(const std::string& home, const std::string& name,
                                            const std::string& target);

// Opens the target of a deployment, the absolute abs, without following a
// link in its last element: a deployment goes into a directory, and a link
// put in its place would aim the removal or replacement of the recorded
// files at another tree. A link there fails with "deployment target <abs>
// is a symbolic link: a deployment goes into a directory itself, and
// nothing is written or removed through a link".
base::Result<base::fs::Root> openDeployedTarget(const std::string& abs);

// Deletes rel below target when it still holds one of digests (a missing
// file is fine, and so is one whose directory was replaced by a link:
// nothing is removed through it) and then every directory it leaves empty,
// up to but not including target. Returns false, having removed nothing,
// when something else stands at rel (see base::fs::CompareWithRecord).
base::Result<bool> removeOwnedFile(const base::fs::Root& target, const std::string& rel,
                                   std::span<const std::string> digests);

// The digests recorded for each path of r, in the order the paths first
// appear (a receipt left by a killed deployment may list a path twice: with
// the content before and the content being written).
std::vector<std::pair<std::string, std::vector<std::string>>> RecordedDigests(
    const DeployReceipt& r);

}  // namespace qob::install
