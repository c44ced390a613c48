#include "internal/install/deploy.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "core/base/fs.hpp"
#include "core/base/hash.hpp"
#include "core/base/json.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"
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

constexpr std::string_view kBackupSuffix = ".qob-backup";

std::string deploymentsDir(const std::string& home) { return home + "/deployments"; }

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

bool ExistsFollowing(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The undo of a deployment in progress: the files it wrote and the backups
// it made, taken back in that order, and then its receipt as it was before
// (removed when there was none).
struct Rollback {
  std::vector<std::string> written;
  std::vector<std::pair<std::string, std::string>> backups;  // original path, backup path
  std::function<void()> restore_receipt;                     // unset until the receipt changed

  void Run() const {
    for (const std::string& path : written) (void)internal::RemoveEntry(path);
    for (const auto& [original, backup] : backups) (void)base::fs::Rename(backup, original);
    if (restore_receipt) restore_receipt();
  }
};

// Moves an existing dest aside to a name that nothing else uses: dest plus
// ".qob-backup", or plus ".qob-backup.<n>" when that name exists or is one
// of taken (the paths this deployment writes and the backups made so far).
// Returns the backup path, empty when nothing was there.
base::Result<std::string> backupIfExists(const std::string& dest,
                                         const std::set<std::string>& taken) {
  struct stat st;
  if (::lstat(dest.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return std::unexpected(base::fs::MakePathError("lstat", dest, errno));
  }
  std::string backup = dest + std::string(kBackupSuffix);
  for (int n = 1;; ++n) {
    if (taken.count(backup) == 0) {
      base::Error err = base::fs::RenameNoReplace(dest, backup);
      if (!err) return backup;
      if (!base::fs::IsExist(err)) return std::unexpected(err);
    }
    backup = dest + std::string(kBackupSuffix) + "." + std::to_string(n);
  }
}

base::Error writeDeployReceipt(const std::string& home, const DeployReceipt& r) {
  base::Result<std::string> path = deployReceiptPath(home, r.Name, r.Target);
  if (!path) return path.error();
  return internal::WriteStateFile(base::path::Dir(*path), ".deploy-*.json", *path, ToJSON(r));
}

// The receipt that stands while a deployment writes into its target: the
// previous deployment's (or, for a first one, the new one's, without files)
// also listing every path of m that it does not list. A deployment cut short
// by a crash thereby leaves no file that no receipt owns: the next Deploy
// overwrites them and RemoveDeployment takes them away.
DeployReceipt PendingReceipt(const std::optional<DeployReceipt>& previous, DeployReceipt next,
                             const manifest::Manifest& m) {
  DeployReceipt pending = previous ? *previous : std::move(next);
  std::set<std::string> listed;
  for (const DeployedFile& f : pending.Files) listed.insert(f.Path);
  for (const manifest::File& f : m.Files) {
    if (listed.insert(f.Path).second) {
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
  if (base::Error err = internal::CheckName(name)) return std::unexpected(err);
  const std::string key = base::SHA256Hex(target).substr(0, 32);
  return deploymentsDir(home) + "/" + name + "/" + key + ".json";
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

base::Error removeOwnedFile(const std::string& target, const std::string& rel) {
  const std::string path = target + "/" + rel;
  if (base::Error err = internal::RemoveEntry(path); err && !base::fs::IsNotExist(err)) {
    return err;
  }
  const std::string prefix = target + "/";
  for (std::string dir = base::path::Dir(path); dir != target && dir.starts_with(prefix);
       dir = base::path::Dir(dir)) {
    if (::rmdir(dir.c_str()) != 0) break;
  }
  return {};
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
  const std::string& bundle = staged->Bundle;
  const Pulled& pulled = staged->Pulled;
  const manifest::Manifest& m = pulled.Manifest;

  if (base::Error err = AdmitPulled(ctx, home, ref, pulled, opts.Credential)) {
    return std::unexpected(err);
  }
  if (!opts.Force) {
    if (base::Error err = CheckOrigin(home, m.Name, ref, "deploy")) return std::unexpected(err);
  }
  if (base::Error err = checkDeployPin(home, m.Name, m.Version)) return std::unexpected(err);

  base::Result<std::string> abs = internal::Absolute(target);
  if (!abs) return std::unexpected(abs.error());
  base::Result<std::optional<DeployReceipt>> previous = ReadDeployReceipt(home, m.Name, *abs);
  if (!previous) return std::unexpected(previous.error());
  std::set<std::string> owned;
  if (*previous) {
    base::Result<std::string> path = deployReceiptPath(home, m.Name, *abs);
    if (base::Error err = CheckRecordedPaths(*path, **previous)) return std::unexpected(err);
    for (const DeployedFile& f : (*previous)->Files) owned.insert(f.Path);
  }

  // Conflicts are found before anything changes.
  for (const manifest::File& f : m.Files) {
    const std::string dest = *abs + "/" + f.Path;
    if (ExistsFollowing(dest) && owned.count(f.Path) == 0 && !opts.Force && !opts.Overwrite) {
      return std::unexpected(base::Errorf(
          "refusing to overwrite {}: not owned by a previous deployment of {} (use --force)", dest,
          m.Name));
    }
  }

  base::Result<std::string> reference = svc.ResolvedReference(ref);
  if (!reference) return std::unexpected(reference.error());
  DeployReceipt receipt{.Name = m.Name,
                        .Version = m.Version,
                        .Reference = *reference,
                        .Target = *abs,
                        .Platform = opts.Platform.Empty() ? "" : opts.Platform.String(),
                        .DeployedAt = svc.Clock.Now().UTC()};  // set again when done

  Rollback rollback;
  auto fail = [&](base::Error err) -> base::Result<DeployReceipt> {
    rollback.Run();
    return std::unexpected(std::move(err));
  };
  rollback.restore_receipt = [&] {
    if (*previous) {
      (void)writeDeployReceipt(home, **previous);
    } else if (base::Result<std::string> path = deployReceiptPath(home, m.Name, *abs)) {
      (void)internal::RemoveEntry(*path);
    }
  };
  // Every path this deployment writes: backups must not take one of them.
  std::set<std::string> taken;
  for (const manifest::File& f : m.Files) taken.insert(*abs + "/" + f.Path);
  // Files that nothing owns (replaced only with force) are moved aside
  // before the pending receipt names their paths, so that a receipt never
  // owns a file that still holds the user's content, whenever the process
  // ends.
  auto move_aside = [&](const std::string& dest) -> base::Error {
    base::Result<std::string> backup = backupIfExists(dest, taken);
    if (!backup) return backup.error();
    if (!backup->empty()) {
      rollback.backups.emplace_back(dest, *backup);
      taken.insert(*backup);
    }
    return {};
  };
  for (const manifest::File& f : m.Files) {
    if (owned.count(f.Path) != 0) continue;
    if (base::Error err = move_aside(*abs + "/" + f.Path)) return fail(err);
  }
  if (base::Error err = writeDeployReceipt(home, PendingReceipt(*previous, receipt, m))) {
    return fail(err);
  }

  for (const manifest::File& f : m.Files) {
    const std::string dest = *abs + "/" + f.Path;
    if (base::Error err = move_aside(dest)) return fail(err);
    if (base::Error err = copyFile(bundle + "/payload/" + f.Path, dest, f.Mode)) {
      return fail(err);
    }
    rollback.written.push_back(dest);
    receipt.Files.push_back({.Path = f.Path, .Digest = f.Digest, .Mode = f.Mode});
  }
  // Files of the previous deployment that this one lacks are moved aside
  // too, so that once the new receipt stands no file of the target is left
  // without an owner, whenever the process ends.
  std::vector<std::string> stale;
  for (const std::string& path : owned) {
    if (taken.count(*abs + "/" + path) != 0) continue;
    if (base::Error err = move_aside(*abs + "/" + path)) return fail(err);
    stale.push_back(path);
  }
  receipt.DeployedAt = svc.Clock.Now().UTC();
  if (base::Error err = writeDeployReceipt(home, receipt)) return fail(err);

  for (const auto& [original, backup] : rollback.backups) (void)internal::RemoveEntry(backup);
  // Drops the directories the stale files leave empty.
  for (const std::string& path : stale) (void)removeOwnedFile(*abs, path);
  return receipt;
}

base::Partial<DeployReceipt> RemoveDeployment(const std::string& home, const std::string& name,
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
  for (const DeployedFile& f : r.Files) {
    if (base::Error err = removeOwnedFile(*abs, f.Path)) return {{}, err};
  }
  if (base::Error err = internal::RemoveEntry(*path)) return {{}, err};
  return {r, dropPinIfOrphaned(home, name)};
}

}  // namespace qob::install
