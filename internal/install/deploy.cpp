#include "internal/install/deploy.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "core/base/fs.hpp"
#include "core/base/hash.hpp"
#include "core/base/held_dir.hpp"
#include "core/base/json.hpp"
#include "core/base/kill_point.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "core/base/root.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/install/links.hpp"
#include "internal/install/origin.hpp"
#include "internal/install/pins.hpp"
#include "internal/install/state_file.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/store/home.hpp"
#include "internal/store/receipt.hpp"

namespace qob::install {

namespace {

// The held directory at the top of a target that one deployment moves
// the files it replaces into, each under its own path; it goes once the
// deployment ends, and a killed deployment's is removed by the next deploy
// or undeploy of that target.
constexpr std::string_view kBackupPrefix = ".qob-backup-";

constexpr std::string_view kDeploymentsDir = "deployments";  // in the data home

std::string deploymentsDir(const std::string& home) {
  return base::path::Join({home, kDeploymentsDir});
}

// The receipt of name at target below the data home.
base::Result<std::string> DeployReceiptRel(const std::string& name, const std::string& target) {
  if (base::Error err = internal::CheckName(name)) return std::unexpected(err);
  const std::string key = base::SHA256Hex(target).substr(0, 32);
  return base::path::Join({kDeploymentsDir, name, key + ".json"});
}

// Refuses a receipt whose recorded paths could reach outside its target.
base::Error CheckRecordedPaths(const std::string& receipt_path, const DeployReceipt& r) {
  for (const DeployedFile& f : r.Files) {
    if (base::Error err = manifest::ValidateRelativePath(f.Path)) {
      return base::Errorf("deployment receipt {}: invalid file path {}: {}", receipt_path,
                          base::Quote(f.Path), err);
    }
  }
  return {};
}

// The undo of a deployment in progress: the files it wrote and the backups
// it made, taken back in that order, and then its receipt as it was before
// (removed when there was none).
struct Rollback {
  std::vector<std::string> written;       // below the target
  std::vector<std::string> backups;       // paths below the target moved aside
  std::function<void()> restore_receipt;  // unset until the receipt changed

  void Run(const base::fs::Root& target, const std::optional<base::fs::HeldDir>& aside) const {
    for (const std::string& rel : written) (void)target.Remove(rel);
    for (const std::string& rel : backups) {
      (void)target.Rename(aside->Name() + "/" + rel, rel, /*no_replace=*/true);
    }
    if (aside) (void)target.RemoveAll(aside->Name());
    if (restore_receipt) restore_receipt();
  }
};

// Removes what killed deployments left in target: their backup directories,
// now that nobody holds them.
base::Error sweepBackups(const base::fs::Root& target) {
  return base::fs::ForEachAbandoned(target.Path(), kBackupPrefix, [&](const std::string& path) {
    return target.RemoveAll(base::path::Base(path));
  });
}

// Moves the file at rel (when there is one) into the held directory aside,
// making it on first use, under the same path. Returns whether a file was
// moved.
base::Result<bool> backupIfExists(const base::fs::Root& target,
                                  std::optional<base::fs::HeldDir>& aside, const std::string& rel) {
  base::Result<std::optional<struct stat>> st = target.Lstat(rel);
  if (!st) return std::unexpected(st.error());
  if (!*st) return false;
  if (!aside) {
    base::Result<base::fs::HeldDir> made = base::fs::HeldDir::Create(target, kBackupPrefix);
    if (!made) return std::unexpected(made.error());
    aside = std::move(*made);
  }
  const std::string backup = aside->Name() + "/" + rel;
  if (const std::string dir = base::path::Dir(backup); dir != aside->Name()) {
    if (base::Error err = target.MkdirAll(dir, 0700)) return std::unexpected(err);
  }
  if (base::Error err = target.Rename(rel, backup, /*no_replace=*/true)) {
    return std::unexpected(err);
  }
  return true;
}

// Removes the receipt of name at target, and the name's directories of
// deployments that this leaves empty.
base::Error removeDeployReceipt(const std::string& home, const std::string& name,
                                const std::string& target) {
  base::Result<std::string> path = deployReceiptPath(home, name, target);
  if (!path) return path.error();
  base::Result<base::fs::Root> root = base::fs::Root::Open(deploymentsDir(home));
  if (!root) return root.error();
  base::Result<std::string> rel = base::path::Rel(root->Path(), *path);
  if (!rel) return rel.error();
  return root->RemoveWithParents(*rel);
}

base::Error writeDeployReceipt(const std::string& home, const DeployReceipt& r) {
  base::Result<std::string> rel = DeployReceiptRel(r.Name, r.Target);
  if (!rel) return rel.error();
  base::Result<base::fs::Root> root = internal::OpenHome(home);
  if (!root) return root.error();
  return internal::WriteStateFile(*root, *rel, ".deploy-*.json", ToJSON(r));
}

// The receipt that stands while a deployment writes into its target: the
// previous deployment's (or, for a first one, the new one's, without files)
// also listing every file of m that it does not list, a path being
// rewritten under both its old and its new digest. A deployment cut short
// by a crash thereby leaves no file that no receipt owns, whichever content
// it holds: the next Deploy overwrites them and RemoveDeployment takes them
// away.
DeployReceipt PendingReceipt(const std::optional<DeployReceipt>& previous, DeployReceipt next,
                             const manifest::Manifest& m) {
  DeployReceipt pending = previous ? *previous : std::move(next);
  std::set<std::pair<std::string, std::string>> listed;
  for (const DeployedFile& f : pending.Files) listed.emplace(f.Path, f.Digest);
  for (const manifest::File& f : m.Files) {
    if (listed.emplace(f.Path, f.Digest).second) {
      pending.Files.push_back({.Path = f.Path, .Digest = f.Digest, .Mode = f.Mode});
    }
  }
  return pending;
}

base::Result<DeployReceipt> DecodeReceipt(std::string_view data) {
  base::Result<base::json::Value> v = base::json::Parse(data);
  if (!v) return std::unexpected(v.error());
  DeployReceipt r;
  if (base::Error err = FromJSON(*v, r)) return std::unexpected(err);
  return r;
}

}  // namespace

base::json::Value ToJSON(const DeployReceipt& r) {
  base::json::Value v = base::json::Value::object();
  v["name"] = r.Name;
  v["version"] = r.Version;
  v["reference"] = r.Reference;
  v["target"] = r.Target;
  base::json::PutIfNotEmpty(v, "platform", r.Platform);
  base::json::Value files = base::json::Value::array();
  for (const DeployedFile& f : r.Files) {
    base::json::Value file = base::json::Value::object();
    file["path"] = f.Path;
    file["digest"] = f.Digest;
    if (f.Mode != 0) file["mode"] = f.Mode;
    files.push_back(std::move(file));
  }
  v["files"] = std::move(files);
  v["deployed_at"] = base::FormatRFC3339Nano(r.DeployedAt);
  return v;
}

base::Error FromJSON(const base::json::Value& value, DeployReceipt& out) {
  if (!value.is_object()) return base::json::TypeError(value, "DeployReceipt");
  for (auto [key, field] :
       {std::pair{"name", &out.Name}, std::pair{"version", &out.Version},
        std::pair{"reference", &out.Reference}, std::pair{"target", &out.Target},
        std::pair{"platform", &out.Platform}}) {
    if (base::Error err = base::json::Field(value, key, *field)) return err;
  }
  if (base::Error err =
          base::json::Field(value, "files", [&](const base::json::Value& files) -> base::Error {
            return base::json::Elements(files, [&](const base::json::Value& f) -> base::Error {
              if (!f.is_object()) return base::json::TypeError(f, "DeployedFile");
              DeployedFile file;
              if (base::Error err = base::json::Field(f, "path", file.Path)) return err;
              if (base::Error err = base::json::Field(f, "digest", file.Digest)) return err;
              if (base::Error err = base::json::Field(f, "mode", file.Mode)) return err;
              out.Files.push_back(std::move(file));
              return {};
            });
          })) {
    return err;
  }
  std::string deployed_at;
  if (base::Error err = base::json::Field(value, "deployed_at", deployed_at)) return err;
  if (!deployed_at.empty()) {
    base::Result<base::Time> t = base::ParseRFC3339(deployed_at);
    if (!t) return t.error();
    out.DeployedAt = *t;
  }
  return {};
}

base::Result<std::string> deployReceiptPath(const std::string& home, const std::string& name,
                                            const std::string& target) {
  base::Result<std::string> rel = DeployReceiptRel(name, target);
  if (!rel) return std::unexpected(rel.error());
  return base::path::Join({home, *rel});
}

base::Result<std::optional<DeployReceipt>> ReadDeployReceipt(const std::string& home,
                                                             const std::string& name,
                                                             const std::string& target) {
  base::Result<std::string> path = deployReceiptPath(home, name, target);
  if (!path) return std::unexpected(path.error());
  base::Result<std::string> data = base::fs::ReadFile(*path);
  if (!data) {
    if (base::fs::IsNotExist(data.error())) return std::optional<DeployReceipt>();
    return std::unexpected(data.error());
  }
  base::Result<DeployReceipt> r = DecodeReceipt(*data);
  if (!r) return std::unexpected(r.error());
  return std::optional<DeployReceipt>(std::move(*r));
}

base::Result<std::vector<DeployReceipt>> ListDeployments(const std::string& home) {
  std::vector<DeployReceipt> out;
  const std::string dir = deploymentsDir(home);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return out;
    return std::unexpected(base::fs::MakePathError("lstat", dir, errno));
  }
  base::Error err =
      base::fs::Walk(dir, [&](const std::string& rel, const base::fs::DirEntry& e) -> base::Error {
        if (rel.empty() || e.IsDir() || e.name.starts_with(".") ||
            base::path::Ext(e.name) != ".json") {
          return {};
        }
        const std::string path = dir + "/" + rel;
        base::Result<std::string> data = base::fs::ReadFile(path);
        if (!data) return data.error();
        base::Result<DeployReceipt> r = DecodeReceipt(*data);
        if (!r) return base::Errorf("deployment receipt {}: {}", path, r.error());
        out.push_back(std::move(*r));
        return {};
      });
  if (err) return std::unexpected(err);
  std::stable_sort(out.begin(), out.end(), [](const DeployReceipt& a, const DeployReceipt& b) {
    if (a.Name != b.Name) return a.Name < b.Name;
    return a.Target < b.Target;
  });
  return out;
}

base::Result<std::vector<DeployReceipt>> DeploymentsOf(const std::string& home,
                                                       const std::string& name) {
  base::Result<std::vector<DeployReceipt>> all = ListDeployments(home);
  if (!all) return std::unexpected(all.error());
  std::vector<DeployReceipt> out;
  for (DeployReceipt& r : *all) {
    if (r.Name == name) out.push_back(std::move(r));
  }
  return out;
}

base::Result<std::vector<std::string>> deployedVersions(const std::string& home,
                                                        const std::string& name) {
  base::Result<std::vector<DeployReceipt>> receipts = DeploymentsOf(home, name);
  if (!receipts) return std::unexpected(receipts.error());
  std::set<std::string> versions;
  for (const DeployReceipt& r : *receipts) versions.insert(r.Version);
  return std::vector<std::string>(versions.begin(), versions.end());
}

base::Error dropPinIfOrphaned(const std::string& home, const std::string& name) {
  base::Result<std::map<std::string, std::string>> pins = Pins(home);
  if (!pins) return pins.error();
  auto it = pins->find(name);
  if (it == pins->end()) return {};
  if (store::ReadReceipt(home, name, it->second)) return {};
  base::Result<std::vector<std::string>> deployed = deployedVersions(home, name);
  if (!deployed) return deployed.error();
  if (std::find(deployed->begin(), deployed->end(), it->second) != deployed->end()) return {};
  pins->erase(it);
  return writePins(home, *pins);
}

std::vector<std::pair<std::string, std::vector<std::string>>> RecordedDigests(
    const DeployReceipt& r) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  std::map<std::string, size_t> index;
  for (const DeployedFile& f : r.Files) {
    auto [it, fresh] = index.emplace(f.Path, out.size());
    if (fresh) out.push_back({f.Path, {}});
    out[it->second].second.push_back(f.Digest);
  }
  return out;
}

base::Result<base::fs::Root> openDeployedTarget(const std::string& abs) {
  const std::string parent = base::path::Dir(abs);
  if (parent == abs) return base::fs::Root::Open(abs);  // "/" has no link to be
  base::Result<base::fs::Root> up = base::fs::Root::Open(parent);
  if (!up) return up;
  base::Result<base::fs::Root> root = up->OpenDir(base::path::Base(abs));
  if (!root && base::Is(root.error(), base::fs::ErrThroughLink)) {
    return std::unexpected(base::Errorf(
        "deployment target {} is a symbolic link: a deployment goes into a directory itself, "
        "and nothing is written or removed through a link",
        abs));
  }
  return root;
}

base::Result<bool> removeOwnedFile(const base::fs::Root& target, const std::string& rel,
                                   std::span<const std::string> digests) {
  base::Result<base::fs::Recorded> found = base::fs::CompareWithRecord(target, rel, digests);
  // A directory on the way replaced by a link: what was written there is
  // no longer in the target, and what the link leads to is not ours.
  if (!found && base::Is(found.error(), base::fs::ErrThroughLink)) return true;
  if (!found) return std::unexpected(found.error());
  if (*found == base::fs::Recorded::kChanged) return false;
  base::Error err = target.RemoveWithParents(rel);
  if (base::Is(err, base::fs::ErrThroughLink)) return true;  // as above, since the comparison
  if (err) return std::unexpected(err);
  return true;
}

base::Result<DeployReceipt> Deploy(const base::Context& ctx, const std::string& home,
                                   const std::string& ref, const std::string& target,
                                   const DeployOptions& opts) {
  const Services& svc = services();
  // Staged under the cache home and held while it runs, as an install is;
  // layers already in the blob cache are taken from there.
  base::Result<std::string> cache_home = store::CacheHome();
  if (!cache_home) return std::unexpected(cache_home.error());
  base::Result<StagedPull> staged = PullStaged(
      ctx, *cache_home, "deploy-",
      {.Ref = ref, .Platform = opts.Platform, .Credential = opts.Credential}, opts.Expect);
  if (!staged) return std::unexpected(staged.error());
  base::Result<AdmittedPull> admitted = AdmitPulled(ctx, home, std::move(*staged));
  if (!admitted) return std::unexpected(admitted.error());
  const std::string& bundle = admitted->Bundle();
  const Pulled& pulled = admitted->Pulled();
  const manifest::Manifest& m = pulled.Manifest;

  if (!opts.Force) {
    if (base::Error err = CheckOrigin(home, m.Name, ref, "deploy")) return std::unexpected(err);
  }
  if (base::Error err = checkDeployPin(home, m.Name, m.Version)) return std::unexpected(err);

  base::Result<std::string> abs = internal::Absolute(target);
  if (!abs) return std::unexpected(abs.error());
  base::Result<std::optional<DeployReceipt>> previous = ReadDeployReceipt(home, m.Name, *abs);
  if (!previous) return std::unexpected(previous.error());
  // The previous deployment's paths, each with the contents recorded for it.
  std::map<std::string, std::vector<std::string>> owned;
  if (*previous) {
    base::Result<std::string> path = deployReceiptPath(home, m.Name, *abs);
    if (base::Error err = CheckRecordedPaths(*path, **previous)) return std::unexpected(err);
    for (auto& [rel, digests] : RecordedDigests(**previous)) owned[rel] = std::move(digests);
  }

  // Conflicts are found before anything changes. Every path is looked up
  // beneath the target without following a link: one on the way is refused,
  // and one in a file's place is a file there like any other. The target
  // itself is a directory, never a link, on the first deployment as on every
  // later one: a link put in its place since would aim the later ones at
  // another tree.
  base::Result<base::fs::Root> root = openDeployedTarget(*abs);
  if (!root && !base::fs::IsNotExist(root.error())) return std::unexpected(root.error());
  for (const manifest::File& f : m.Files) {
    if (!root) break;  // no target yet: nothing is in the way
    base::Result<std::optional<struct stat>> st = root->Lstat(f.Path);
    if (!st) return std::unexpected(st.error());
    if (*st && owned.count(f.Path) == 0 && !opts.Force && !opts.Overwrite) {
      return std::unexpected(base::Errorf(
          "refusing to overwrite {}: not owned by a previous deployment of {} (use --force)",
          root->PathOf(f.Path), m.Name));
    }
  }
  if (!root) root = base::fs::Root::Create(*abs, 0755);
  if (!root) return std::unexpected(root.error());
  const base::fs::Root& into = *root;
  if (base::Error err = sweepBackups(into)) return std::unexpected(err);

  base::Result<std::string> reference = svc.ResolvedReference(ref);
  if (!reference) return std::unexpected(reference.error());
  DeployReceipt receipt{.Name = m.Name,
                        .Version = m.Version,
                        .Reference = *reference,
                        .Target = *abs,
                        .Platform = opts.Platform.Empty() ? "" : opts.Platform.String(),
                        .DeployedAt = svc.Clock.Now().UTC()};  // set again when done

  Rollback rollback;
  std::optional<base::fs::HeldDir> aside;  // made by the first backup
  auto fail = [&](base::Error err) -> base::Result<DeployReceipt> {
    rollback.Run(into, aside);
    return std::unexpected(std::move(err));
  };
  rollback.restore_receipt = [&] {
    if (*previous) {
      (void)writeDeployReceipt(home, **previous);
    } else {
      (void)removeDeployReceipt(home, m.Name, *abs);
    }
  };
  auto move_aside = [&](const std::string& rel) -> base::Error {
    base::Result<bool> moved = backupIfExists(into, aside, rel);
    if (!moved) return moved.error();
    if (*moved) rollback.backups.push_back(rel);
    return {};
  };
  // Files that nothing owns (replaced only with force) are moved aside
  // before the pending receipt names their paths, so that a receipt never
  // owns a file that still holds the user's content, whenever the process
  // ends.
  for (const manifest::File& f : m.Files) {
    if (owned.count(f.Path) != 0) continue;
    if (base::Error err = move_aside(f.Path)) return fail(err);
  }
  if (base::Error err = writeDeployReceipt(home, PendingReceipt(*previous, receipt, m))) {
    return fail(err);
  }

  std::set<std::string> writes;
  for (const manifest::File& f : m.Files) {
    if (base::Error err = move_aside(f.Path)) return fail(err);
    if (base::Error err = into.CopyFileIn(bundle + "/payload/" + f.Path, f.Path,
                                          static_cast<mode_t>(f.Mode & 0777))) {
      return fail(err);
    }
    rollback.written.push_back(f.Path);
    writes.insert(f.Path);
    receipt.Files.push_back({.Path = f.Path, .Digest = f.Digest, .Mode = f.Mode});
  }
  // Files of the previous deployment that this one lacks are moved aside
  // too, so that once the new receipt stands no file of the target is left
  // without an owner, whenever the process ends. One changed since it was
  // deployed is someone else's now and stays, as undeploying leaves it.
  std::vector<std::string> stale;
  for (const auto& [path, digests] : owned) {
    if (writes.count(path) != 0) continue;
    base::Result<base::fs::Recorded> found = base::fs::CompareWithRecord(into, path, digests);
    if (!found) return fail(found.error());
    if (*found == base::fs::Recorded::kChanged) continue;
    if (base::Error err = move_aside(path)) return fail(err);
    stale.push_back(path);
  }
  base::KillPoint("deploy:moved-aside");
  receipt.DeployedAt = svc.Clock.Now().UTC();
  if (base::Error err = writeDeployReceipt(home, receipt)) return fail(err);

  if (aside) (void)into.RemoveAll(aside->Name());
  // Drops the directories the stale files leave empty.
  for (const std::string& path : stale) into.RemoveEmptyDirs(base::path::Dir(path));
  return receipt;
}

std::string KeptLine(const std::string& path) {
  return fmt::format("kept {}: it was changed since it was deployed", path);
}

base::Partial<Undeployment> RemoveDeployment(const std::string& home, const std::string& name,
                                             const std::string& target) {
  base::Result<std::string> abs = internal::Absolute(target);
  if (!abs) return {{}, abs.error()};
  base::Result<std::string> path = deployReceiptPath(home, name, *abs);
  if (!path) return {{}, path.error()};
  base::Result<std::optional<DeployReceipt>> receipt = ReadDeployReceipt(home, name, *abs);
  if (!receipt) return {{}, receipt.error()};
  if (!*receipt) {
    return {{}, cliutil::NotFoundf("no deployment of {} recorded at {}", name, *abs)};
  }
  const DeployReceipt& r = **receipt;
  if (base::Error err = CheckRecordedPaths(*path, r)) return {{}, err};
  base::Result<base::fs::Root> root = openDeployedTarget(*abs);
  if (!root && !base::fs::IsNotExist(root.error())) return {{}, root.error()};
  Undeployment out{.Receipt = r};
  // A target that is gone holds none of the files any more.
  if (root) {
    if (base::Error err = sweepBackups(*root)) return {{}, err};
    for (const auto& [rel, digests] : RecordedDigests(r)) {
      base::Result<bool> removed = removeOwnedFile(*root, rel, digests);
      if (!removed) return {{}, removed.error()};
      if (!*removed) out.Kept.push_back(root->PathOf(rel));
    }
  }
  if (base::Error err = removeDeployReceipt(home, r.Name, *abs)) return {{}, err};
  base::Error err = dropPinIfOrphaned(home, name);
  return {std::move(out), std::move(err)};
}

}  // namespace qob::install
