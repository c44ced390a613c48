#include "internal/install/profiles.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/install/links.hpp"
#include "internal/install/pins.hpp"
#include "internal/install/state_file.hpp"
#include "internal/store/activation.hpp"
#include "internal/store/home.hpp"
#include "internal/store/receipt.hpp"

namespace qob::install {

namespace {

std::string ProfileOrDefault(const std::string& profile) {
  return profile.empty() ? kDefaultProfile : profile;
}

// Reads the one text member key of the JSON state file at path; a missing
// file gives nullopt.
base::Result<std::optional<std::string>> ReadMember(const std::string& path, std::string_view key,
                                                    std::string_view type) {
  base::Result<std::string> data = base::fs::ReadFile(path);
  if (!data) {
    if (base::fs::IsNotExist(data.error())) return std::optional<std::string>();
    return std::unexpected(data.error());
  }
  base::Result<base::json::Value> v = base::json::Parse(*data);
  if (!v) return std::unexpected(v.error());
  std::string value;
  if (!v->is_null()) {
    if (!v->is_object()) return std::unexpected(base::json::TypeError(*v, type));
    if (base::Error err = base::json::Field(*v, key, value)) return std::unexpected(err);
  }
  return std::optional<std::string>(std::move(value));
}

base::Error NotInstalled(const std::string& name, const std::string& version) {
  return cliutil::NotFoundf("{}@{} is not installed", name, version);
}

}  // namespace

base::Result<std::string> profilePath(const std::string& home, const std::string& profile,
                                      const std::string& name) {
  const std::string p = ProfileOrDefault(profile);
  if (p != kDefaultProfile) {
    if (base::Error err = ValidateProfileName(p)) return std::unexpected(err);
  }
  if (base::Error err = internal::CheckName(name)) return std::unexpected(err);
  return store::ProfilesDir(home) + "/" + p + "/" + name + ".json";
}

std::string profileConfigPath(const std::string& home, const std::string& profile) {
  return store::ProfilesDir(home) + "/" + profile + ".json";
}

base::Error checkPointerPath(const std::string& home, const std::string& profile,
                             const std::string& name) {
  base::Result<std::string> path = profilePath(home, profile, name);
  if (!path) return path.error();
  const std::string p = ProfileOrDefault(profile);
  const std::string dir = store::ProfilesDir(home) + "/" + p;
  auto collides = [&](const std::string& at, std::string_view what) {
    return cliutil::Codedf(cliutil::ExitConflict,
                           "cannot make {} active in profile {}: {} {} (the names of two packages "
                           "collide there)",
                           name, base::Quote(p), at, what);
  };
  // The parents below the profile's directory, then the pointer itself.
  for (size_t slash = name.find('/'); slash != std::string::npos;
       slash = name.find('/', slash + 1)) {
    const std::string parent = dir + "/" + name.substr(0, slash);
    struct stat st;
    if (::lstat(parent.c_str(), &st) != 0) break;  // nothing further down exists
    if (!S_ISDIR(st.st_mode)) return collides(parent, "is not a directory");
  }
  struct stat st;
  if (::lstat(path->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return collides(*path, "is a directory");
  }
  return {};
}

base::Error SetActiveVersion(const std::string& home, const std::string& profile,
                             const std::string& name, const std::string& version) {
  base::Result<std::string> path = profilePath(home, profile, name);
  if (!path) return path.error();
  base::json::Value v = base::json::Value::object();
  v["version"] = version;
  return internal::WriteStateFile(base::path::Dir(*path), ".profile-*.json", *path, v);
}

base::Result<std::string> ActiveVersion(const std::string& home, const std::string& profile,
                                        const std::string& name) {
  base::Result<std::string> version = PointedVersion(home, profile, name);
  if (!version || version->empty()) return version;
  // A version without a receipt (removed, or never installed) is not active.
  base::Result<store::Receipt> receipt = store::ReadReceipt(home, name, *version);
  if (!receipt && base::fs::IsNotExist(receipt.error())) return std::string();
  return version;
}

base::Result<std::string> PointedVersion(const std::string& home, const std::string& profile,
                                         const std::string& name) {
  base::Result<std::string> path = profilePath(home, profile, name);
  if (!path) return std::unexpected(path.error());
  base::Result<std::optional<std::string>> version = ReadMember(*path, "version", "ProfilePointer");
  if (!version) return std::unexpected(version.error());
  return version->value_or("");
}

base::Error DropPointersTo(const std::string& home, const std::string& name,
                           const std::string& version) {
  base::Result<std::vector<std::string>> profiles = ListProfiles(home);
  if (!profiles) return profiles.error();
  for (const std::string& p : *profiles) {
    base::Result<std::string> pointed = PointedVersion(home, p, name);
    if (!pointed) return pointed.error();
    if (*pointed != version) continue;
    base::Result<std::string> path = profilePath(home, p, name);
    if (!path) return path.error();
    if (base::Error err = internal::RemoveEntry(*path); err && !base::fs::IsNotExist(err)) {
      return err;
    }
  }
  return {};
}

base::Result<std::map<std::string, std::string>> ActiveVersionsByProfile(const std::string& home,
                                                                         const std::string& name) {
  std::map<std::string, std::string> out;
  base::Result<std::vector<base::fs::DirEntry>> entries =
      base::fs::ReadDir(store::ProfilesDir(home));
  if (!entries) {
    if (base::fs::IsNotExist(entries.error())) return out;
    return std::unexpected(entries.error());
  }
  for (const base::fs::DirEntry& e : *entries) {
    if (!e.IsDir() || e.name.starts_with(".")) continue;
    base::Result<std::string> version = ActiveVersion(home, e.name, name);
    if (!version) return std::unexpected(version.error());
    if (!version->empty()) out[e.name] = *version;
  }
  return out;
}

base::Error Use(const std::string& home, const std::string& name, const std::string& version,
                const std::string& profile) {
  base::Result<store::Receipt> receipt = store::ReadReceipt(home, name, version);
  if (!receipt) return NotInstalled(name, version);
  const std::string p = ProfileOrDefault(profile);
  if (base::Error err = checkPin(home, p, name, version)) return err;
  // Recorded as an install's is, so that a switch cut while relinking is
  // seen and finished too.
  if (base::Error err = store::BeginActivation(home, name, version, p)) return err;
  if (base::Error err = SetActiveVersion(home, p, name, version)) return err;
  if (sharesLinkFarm(receipt->Type)) {
    base::Result<LinkTargets> targets = profileLinkTargets(home, p);
    if (!targets) return targets.error();
    if (targets->Links) {
      if (base::Error err =
              linkEntrypoints(home, *receipt, true, targets->BinDir, targets->SharedHome)) {
        return err;
      }
      base::Result<manifest::Manifest> m = LoadPackageManifest(*receipt);
      if (!m) return m.error();
      if (base::Error err = linkSharedFiles(home, targets->SharedHome, *receipt, m->Files,
                                            EffectiveSharedDirs(m->SharedDirs), true)) {
        return err;
      }
    }
  }
  // The version chosen here settles any install into p that was cut
  // before it became active, this version's or another's.
  return store::SettleActivations(home, name, p);
}

base::Result<std::string> Link(const std::string& home, const std::string& name,
                               const std::string& version, const std::string& profile, bool force) {
  base::Result<store::Receipt> receipt = store::ReadReceipt(home, name, version);
  if (!receipt) return std::unexpected(NotInstalled(name, version));
  if (!sharesLinkFarm(receipt->Type)) {
    return std::unexpected(cliutil::Codedf(
        cliutil::ExitUsage,
        "{} packages have nothing to link (no bin/ entrypoints or shared files)", receipt->Type));
  }
  const std::string p = ProfileOrDefault(profile);
  base::Result<LinkTargets> targets = profileLinkTargets(home, p);
  if (!targets) return std::unexpected(targets.error());
  if (!targets->Links) {
    return std::unexpected(cliutil::Codedf(
        cliutil::ExitUsage, "profile {} has no configured root (see \"qob profile create --root\")",
        base::Quote(p)));
  }
  if (base::Error err =
          linkEntrypoints(home, *receipt, force, targets->BinDir, targets->SharedHome)) {
    return std::unexpected(err);
  }
  base::Result<manifest::Manifest> m = LoadPackageManifest(*receipt);
  if (!m) return std::unexpected(m.error());
  if (base::Error err = linkSharedFiles(home, targets->SharedHome, *receipt, m->Files,
                                        EffectiveSharedDirs(m->SharedDirs), force)) {
    return std::unexpected(err);
  }
  return targets->SharedHome;
}

base::Error ValidateProfileName(const std::string& name) {
  if (name.empty()) return cliutil::Codedf(cliutil::ExitUsage, "profile name must not be empty");
  if (name == kDefaultProfile) {
    return cliutil::Codedf(cliutil::ExitUsage, "the {} profile is not user-configurable",
                           base::Quote(name));
  }
  if (name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) {
    return cliutil::Codedf(cliutil::ExitUsage, "invalid profile name {}", base::Quote(name));
  }
  return {};
}

base::Error SetProfileRoot(const std::string& home, const std::string& profile,
                           const std::string& root) {
  if (base::Error err = ValidateProfileName(profile)) return err;
  if (root.empty()) return cliutil::Codedf(cliutil::ExitUsage, "root must not be empty");
  base::Result<std::string> abs = internal::Absolute(root);
  if (!abs) return abs.error();
  base::json::Value v = base::json::Value::object();
  v["root"] = *abs;
  return internal::WriteStateFile(store::ProfilesDir(home), ".profile-config-*.json",
                                  profileConfigPath(home, profile), v);
}

base::Result<std::optional<std::string>> GetProfileRoot(const std::string& home,
                                                        const std::string& profile) {
  if (profile.empty() || profile == kDefaultProfile) return std::optional<std::string>();
  if (base::Error err = ValidateProfileName(profile)) return std::unexpected(err);
  base::Result<std::optional<std::string>> root =
      ReadMember(profileConfigPath(home, profile), "root", "ProfileConfig");
  if (!root) return std::unexpected(root.error());
  if (!*root || (*root)->empty()) return std::optional<std::string>();
  return root;
}

base::Error RemoveProfileConfig(const std::string& home, const std::string& profile) {
  if (base::Error err = ValidateProfileName(profile)) return err;
  base::Error err = internal::RemoveEntry(profileConfigPath(home, profile));
  if (err && !base::fs::IsNotExist(err)) return err;
  return {};
}

base::Result<std::vector<std::string>> ListProfiles(const std::string& home) {
  std::set<std::string> names = {kDefaultProfile};
  base::Result<std::vector<base::fs::DirEntry>> entries =
      base::fs::ReadDir(store::ProfilesDir(home));
  if (!entries) {
    if (!base::fs::IsNotExist(entries.error())) return std::unexpected(entries.error());
  } else {
    for (const base::fs::DirEntry& e : *entries) {
      // Names beginning with "." are never profiles: the temporary files
      // of configurations being written are named so.
      if (e.name.starts_with(".")) continue;
      if (e.IsDir()) {
        names.insert(e.name);
      } else if (e.name.size() > 5 && e.name.ends_with(".json")) {
        names.insert(e.name.substr(0, e.name.size() - 5));
      }
    }
  }
  return std::vector<std::string>(names.begin(), names.end());
}

base::Result<LinkTargets> profileLinkTargets(const std::string& home, const std::string& profile) {
  if (profile == kDefaultProfile) {
    base::Result<std::string> bin = store::BinDir();
    if (!bin) return std::unexpected(bin.error());
    return LinkTargets{.BinDir = *bin, .SharedHome = home, .Links = true};
  }
  base::Result<std::optional<std::string>> root = GetProfileRoot(home, profile);
  if (!root) return std::unexpected(root.error());
  if (!*root) return LinkTargets{};
  return LinkTargets{.BinDir = **root + "/bin", .SharedHome = **root, .Links = true};
}

}  // namespace qob::install
