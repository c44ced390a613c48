/*
 * Keeps one small JSON pointer per package and profile under the data home, and keeps that
 * profile's links in step with it. Pointer and configuration paths are each built in one place,
 * relative to the data home, and removals go through a root handle opened there. Use is the full
 * switch: it checks receipt and pin, records an activation, moves the pointer, links, and undoes
 * all of it on failure. linkVersion is the linking step behind Use, Link and relinkActive;
 * unlinkVersion ends in relinkActive. A profile's root decides, through profileLinkTargets,
 * whether and where it links. The activation record must exist before the pointer moves and is
 * settled only once the links are in place.
 */
#include "internal/install/profiles.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "core/base/kill_point.hpp"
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

// store::ProfilesDir below the data home, which every write here is
// beneath.
constexpr std::string_view kProfilesDir = "profiles";

// Resolves the empty name before a path is built or a name compared, so that "" and "default"
// reach the same pointer file.
std::string ProfileOrDefault(const std::string& profile) {
  return profile.empty() ? kDefaultProfile : profile;
}

// Reads the one text member key of the JSON state file at path; a missing
// file gives nullopt.
base::Result<std::optional<std::string>> ReadMember(const std::string& path, std::string_view key,
                                                    std::string_view type) {
  base::Result<std::string> data = base::fs::ReadFile(path);
  if (!data) {
    // nullopt keeps a missing file apart from one that cannot be read: any other error, such as a
    // refused permission, is passed on, so that it is not taken for an absent pointer or root.
    if (base::fs::IsNotExist(data.error())) return std::optional<std::string>();
    return std::unexpected(data.error());
  }
  base::Result<base::json::Value> v = base::json::Parse(*data);
  if (!v) return std::unexpected(v.error());
  std::string value;
  // A file that holds just the JSON value null gives an empty string, which PointedVersion and
  // GetProfileRoot treat like a missing file. Any other value that is not an object, such as an
  // array, is a type error.
  if (!v->is_null()) {
    if (!v->is_object()) return std::unexpected(base::json::TypeError(*v, type));
    if (base::Error err = base::json::Field(*v, key, value)) return std::unexpected(err);
  }
  return std::optional<std::string>(std::move(value));
}

base::Error NotInstalled(const std::string& name, const std::string& version) {
  return cliutil::NotFoundf("{}@{} is not installed", name, version);
}

// The pointer file of name in profile below the data home.
base::Result<std::string> PointerRel(const std::string& profile, const std::string& name) {
  const std::string p = ProfileOrDefault(profile);
  // default is exempt because ValidateProfileName refuses it as not configurable, yet it holds
  // pointers like any other profile.
  if (p != kDefaultProfile) {
    if (base::Error err = ValidateProfileName(p)) return std::unexpected(err);
  }
  // A package name may contain slashes, which become directories: acme/tool in default gives
  // profiles/default/acme/tool.json. The check comes before the join, since a name such as ../../x
  // could otherwise lead out of the profile's directory.
  if (base::Error err = internal::CheckName(name)) return std::unexpected(err);
  return base::path::Join({kProfilesDir, p, name + ".json"});
}

// The configuration file of profile below the data home.
std::string ConfigRel(const std::string& profile) {
  // The configuration lies beside the profile's directory, work.json next to work/, so either can
  // exist without the other. The name is used as it is given; the functions that write, read or
  // remove the file validate it first.
  return base::path::Join({kProfilesDir, profile + ".json"});
}

// Removes the pointer of name in profile beneath the data home; a missing
// one is no error.
base::Error RemovePointer(const std::string& home, const std::string& profile,
                          const std::string& name) {
  base::Result<std::string> rel = PointerRel(profile, name);
  if (!rel) return rel.error();
  base::Result<base::fs::Root> root = base::fs::Root::Open(home);
  // Without a data home there can be no pointer, so the removal has nothing left to do and
  // succeeds.
  if (!root) return base::fs::IsNotExist(root.error()) ? base::Error() : root.error();
  return root->Remove(*rel);
}

}  // namespace

base::Result<std::string> profilePath(const std::string& home, const std::string& profile,
                                      const std::string& name) {
  base::Result<std::string> rel = PointerRel(profile, name);
  if (!rel) return std::unexpected(rel.error());
  return base::path::Join({home, *rel});
}

std::string profileConfigPath(const std::string& home, const std::string& profile) {
  return base::path::Join({home, ConfigRel(profile)});
}

base::Error checkPointerPath(const std::string& home, const std::string& profile,
                             const std::string& name) {
  base::Result<std::string> rel = PointerRel(profile, name);
  if (!rel) return rel.error();
  const std::string p = ProfileOrDefault(profile);
  base::Result<base::fs::Root> root = base::fs::Root::Open(home);
  // Where no data home exists yet, no other pointer can stand in the way.
  if (!root) return base::fs::IsNotExist(root.error()) ? base::Error() : root.error();
  const std::string dir = base::path::Join({kProfilesDir, p});
  auto collides = [&](const std::string& at, std::string_view what) {
    return cliutil::Codedf(cliutil::Kind::kConflict,
                           "cannot make {} active in profile {}: {} {} (the names of two packages "
                           "collide there)",
                           name, base::Quote(p), at, what);
  };
  // The parents below the profile's directory, then the pointer itself,
  // each looked up beneath the data home: a link on the way is refused.
  for (size_t slash = name.find('/'); slash != std::string::npos;
       slash = name.find('/', slash + 1)) {
    // For the name a/b.json/c the loop looks up a and then a/b.json below the profile's directory.
    // If package a/b has a pointer there, a/b.json is a regular file, no directory can be made in
    // its place, and the collision is reported for that path.
    const std::string parent = base::path::Join({dir, name.substr(0, slash)});
    base::Result<std::optional<struct stat>> st = root->Lstat(parent);
    if (!st) return st.error();
    if (!*st) break;  // nothing further down exists
    if (!S_ISDIR((*st)->st_mode)) return collides(root->PathOf(parent), "is not a directory");
  }
  base::Result<std::optional<struct stat>> st = root->Lstat(*rel);
  if (!st) return st.error();
  if (*st && S_ISDIR((*st)->st_mode)) return collides(root->PathOf(*rel), "is a directory");
  return {};
}

// Writes the pointer without asking whether the version is installed, pinned or linked. Use makes
// those checks before calling it and does the linking afterwards.
base::Error SetActiveVersion(const std::string& home, const std::string& profile,
                             const std::string& name, const std::string& version) {
  base::Result<std::string> rel = PointerRel(profile, name);
  if (!rel) return rel.error();
  base::Result<base::fs::Root> root = internal::OpenHome(home);
  if (!root) return root.error();
  base::json::Value v = base::json::Value::object();
  v["version"] = version;
  return internal::WriteStateFile(*root, *rel, ".profile-*.json", v);
}

base::Result<std::string> ActiveVersion(const std::string& home, const std::string& profile,
                                        const std::string& name) {
  base::Result<std::string> version = PointedVersion(home, profile, name);
  // An error or an absent pointer is returned as it is, since there is no version whose receipt
  // could be looked up.
  if (!version || version->empty()) return version;
  // A version without a receipt (removed, or never installed) is not active.
  base::Result<store::Receipt> receipt = store::ReadReceipt(home, name, *version);
  // Only a receipt that does not exist makes the pointer inactive. One that exists but cannot be
  // read still gives the version, so that the damage shows up when the receipt is used instead of
  // the package seeming not to be installed.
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

// Compares with PointedVersion and not ActiveVersion, which gives an empty string once the receipt
// is gone and would hide the pointers that have to go. The first error ends the loop and leaves
// later profiles as they are; a second run can carry on, because pointers already dropped read as
// empty and no longer match.
base::Error DropPointersTo(const std::string& home, const std::string& name,
                           const std::string& version) {
  base::Result<std::vector<std::string>> profiles = ListProfiles(home);
  if (!profiles) return profiles.error();
  for (const std::string& p : *profiles) {
    base::Result<std::string> pointed = PointedVersion(home, p, name);
    if (!pointed) return pointed.error();
    if (*pointed != version) continue;
    if (base::Error err = RemovePointer(home, p, name)) return err;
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
    // Only directories hold pointers. A profile that is just a configuration file has none, and
    // names with a leading dot are no profiles, as in ListProfiles.
    if (!e.IsDir() || e.name.starts_with(".")) continue;
    base::Result<std::string> version = ActiveVersion(home, e.name, name);
    if (!version) return std::unexpected(version.error());
    // A profile with no pointer for name, or with one whose version has no receipt, is left out of
    // the map instead of being entered with an empty version.
    if (!version->empty()) out[e.name] = *version;
  }
  return out;
}

// The receipt, the pin, the link targets, the manifest and the old pointer are all read before
// BeginActivation makes the first record. An error in any of them can therefore be returned
// directly, with nothing to undo.
base::Error Use(const std::string& home, const std::string& name, const std::string& version,
                const std::string& profile) {
  base::Result<store::Receipt> receipt = store::ReadReceipt(home, name, version);
  if (!receipt) return NotInstalled(name, version);
  const std::string p = ProfileOrDefault(profile);
  if (base::Error err = checkPin(home, p, name, version)) return err;
  // For a type that shares no links these default targets stay, with Links false. The manifest is
  // then not loaded, no link is touched, and the switch is a change of pointer alone. A profile
  // without a root ends up the same way.
  base::Result<LinkTargets> targets = LinkTargets{};
  if (sharesLinkFarm(receipt->Type)) targets = profileLinkTargets(home, p);
  if (!targets) return targets.error();
  base::Result<manifest::Manifest> m = manifest::Manifest{};
  if (targets->Links) m = LoadPackageManifest(*receipt);
  if (!m) return m.error();
  // The raw pointer is remembered, even if its version has no receipt, so that the undo can
  // restore exactly what was there.
  base::Result<std::string> before = PointedVersion(home, p, name);
  if (!before) return before.error();
  // Has to be read before BeginActivation writes a record for the same version. If an earlier
  // install of this version into p was already cut, its record must outlast a failure here, as
  // that install is still unfinished; was_cut keeps EndActivation from dropping it.
  base::Result<std::optional<std::string>> cut = store::ActivationProfile(home, name, version);
  const bool was_cut = cut && *cut && **cut == p;

  // Recorded as an install's is, so that a switch cut while relinking is
  // seen and finished too; a failure is no cut, and puts back the pointer
  // and the links as they were.
  if (base::Error err = store::BeginActivation(home, name, version, p)) return err;
  base::Error failure = SetActiveVersion(home, p, name, version);
  // Never forced: the repair of a cut install must not take the files its
  // install was refused, nor any other package's.
  if (!failure && targets->Links) failure = linkVersion(home, *receipt, *m, *targets, false);
  if (failure) {
    base::Error err;
    // The pointer goes back first, because unlinkVersion ends in relinkActive, which links
    // whatever version the pointer then names. After a refused switch from 2.0.0 to 1.0.0 the
    // pointer names 2.0.0 again, the links into 1.0.0 go, and those of 2.0.0 return. If the
    // pointer named version all along, this is skipped, since unlinking would take links that were
    // there before the call.
    if (*before != version) {
      err =
          before->empty() ? RemovePointer(home, p, name) : SetActiveVersion(home, p, name, *before);
      if (!err && targets->Links) err = unlinkVersion(home, p, *receipt, *m);
    }
    // Ended only when the undo succeeded. If the undo fails, the record stays behind as the sign
    // that this switch is unfinished.
    if (!err && !was_cut) err = store::EndActivation(home, name, version);
    if (err) {
      return base::Errorf("{} (undoing the switch to {}@{}: {})", failure, name, version, err);
    }
    // use has no --force of its own: the refusal names the command that
    // takes another package's files over.
    if (cliutil::ExitCode(failure) != cliutil::ExitConflict) return failure;
    return base::Errorf("{} -- \"qob link {}--force {}@{}\" replaces it", failure,
                        p == kDefaultProfile ? "" : "--profile " + p + " ", name, version);
  }
  // The version chosen here settles any install into p that was cut
  // before it became active, this version's or another's.
  return store::SettleActivations(home, name, p);
}

// Makes no pin check, writes no pointer or activation record, and undoes nothing when linking
// fails. A type or profile that links nothing, which Use passes over in silence, is an error here,
// because linking is all that was asked for.
base::Result<std::string> Link(const std::string& home, const std::string& name,
                               const std::string& version, const std::string& profile, bool force) {
  base::Result<store::Receipt> receipt = store::ReadReceipt(home, name, version);
  if (!receipt) return std::unexpected(NotInstalled(name, version));
  if (!sharesLinkFarm(receipt->Type)) {
    return std::unexpected(cliutil::Codedf(
        cliutil::Kind::kUsage,
        "{} packages have nothing to link (no bin/ entrypoints or shared files)", receipt->Type));
  }
  const std::string p = ProfileOrDefault(profile);
  base::Result<LinkTargets> targets = profileLinkTargets(home, p);
  if (!targets) return std::unexpected(targets.error());
  if (!targets->Links) {
    return std::unexpected(cliutil::Codedf(
        cliutil::Kind::kUsage,
        "profile {} has no configured root (see \"qob profile create --root\")", base::Quote(p)));
  }
  base::Result<manifest::Manifest> m = LoadPackageManifest(*receipt);
  if (!m) return std::unexpected(m.error());
  if (base::Error err = linkVersion(home, *receipt, *m, *targets, force)) {
    return std::unexpected(err);
  }
  return targets->SharedHome;
}

base::Error linkVersion(const std::string& home, const store::Receipt& receipt,
                        const manifest::Manifest& m, const LinkTargets& targets, bool force) {
  // The owners decide what may be replaced without force: a link into any version listed here
  // counts as the package's own, whichever version is being linked.
  base::Result<std::vector<store::Receipt>> owners = store::ListVersions(home, receipt.Name);
  if (!owners) return owners.error();
  // Adds the version itself when the list does not have it, so that its own links from an earlier
  // run are recognised as the package's and do not block this one.
  if (std::ranges::none_of(*owners,
                           [&](const store::Receipt& r) { return r.Version == receipt.Version; })) {
    owners->push_back(receipt);
  }
  if (base::Error err =
          linkEntrypointsOver(home, receipt, force, targets.BinDir, targets.SharedHome, *owners)) {
    return err;
  }
  // A run that ends here has linked its commands but not its shared files. Calling linkVersion
  // again completes it, since the command links already belong to an owner.
  base::KillPoint("link:commands");
  return linkSharedFilesOver(home, targets.SharedHome, receipt, m.Files,
                             EffectiveSharedDirs(m.SharedDirs), force, *owners);
}

// Only looks: both directories are opened without being created, and no link is changed. Problems
// met on the way are sorted into the two lists instead of being returned as errors.
LinkGaps linkGaps(const std::string& home, const store::Receipt& receipt,
                  const manifest::Manifest& m, const LinkTargets& targets) {
  LinkGaps gaps;
  const std::vector<store::Receipt> self = {receipt};
  // If the versions cannot be listed, the receipt alone counts as owner. A link left by another
  // version of the package then shows up as held and not as missing.
  std::vector<store::Receipt> versions = store::ListVersions(home, receipt.Name).value_or(self);
  // A directory that cannot be opened holds none of the links: missing
  // when it is not there, held when something else (a link) stands there.
  auto gaps_of = [&](const base::Error& err) -> std::vector<std::string>& {
    return base::fs::IsNotExist(err) ? gaps.Missing : gaps.Held;
  };
  // An empty path or one owned by another version goes to Missing, because linking without force
  // can fill it. A lookup that fails is counted there too, and whatever else stands at the path is
  // Held.
  auto gap = [&](const base::fs::Root& dir, const std::string& rel, bool others) {
    base::Result<std::optional<struct stat>> st = dir.Lstat(rel);
    (!st || !*st || others ? gaps.Missing : gaps.Held).push_back(dir.PathOf(rel));
  };
  base::Result<base::fs::Root> bin =
      OpenBinDir(targets.BinDir, targets.SharedHome, /*create=*/false);
  for (const auto& [command, entry] : receipt.Entrypoints) {
    // Names that are refused as commands are passed over, here as in unlinkVersion, and so are not
    // reported as gaps.
    if (manifest::ValidateCommandName(command)) continue;
    if (!bin) {
      gaps_of(bin.error()).push_back(base::path::Join({targets.BinDir, command}));
      continue;
    }
    base::Result<std::string> target = commandTarget(*bin, command);
    // In place means that the link names exactly this version's entry point, for tool 1.0.0 the
    // payload/bin/tool below its own store path. A link into 2.0.0 fails this comparison, and
    // commandOwned then tells it from another package's.
    if (target && *target == receipt.StorePath + "/payload/" + entry) continue;
    gap(*bin, command, commandOwned(*bin, command, versions, targets.SharedHome, receipt.Name));
  }
  base::Result<base::fs::Root> shared = OpenSharedHome(targets.SharedHome, /*create=*/false);
  const std::vector<std::string> dirs = EffectiveSharedDirs(m.SharedDirs);
  for (const manifest::File& f : m.Files) {
    // Files whose top-level directory is not a shared one are not expected among the links, so
    // their absence is no gap.
    if (std::ranges::find(dirs, topLevelDir(f.Path)) == dirs.end()) continue;
    if (!shared) {
      gaps_of(shared.error()).push_back(base::path::Join({targets.SharedHome, f.Path}));
      continue;
    }
    // The same question is put twice with different owners. With this version alone it tells
    // whether the file is in place; with all versions it tells a sibling's link, which is missing,
    // from a foreign file, which is held.
    if (sharedOwned(*shared, f.Path, self)) continue;
    gap(*shared, f.Path, sharedOwned(*shared, f.Path, versions));
  }
  return gaps;
}

base::Error unlinkVersion(const std::string& home, const std::string& profile,
                          const store::Receipt& receipt, const manifest::Manifest& m) {
  base::Result<LinkTargets> targets = profileLinkTargets(home, ProfileOrDefault(profile));
  if (!targets) return targets.error();
  if (!targets->Links) return {};
  if (!receipt.Entrypoints.empty()) {
    base::Result<base::fs::Root> bin =
        OpenBinDir(targets->BinDir, targets->SharedHome, /*create=*/false);
    // A bin directory that does not exist holds no commands to remove, and the work goes on with
    // the shared files. Any other failure to open it ends the call before a link has been removed.
    if (!bin && !base::fs::IsNotExist(bin.error())) return bin.error();
    for (const auto& [command, entry] : receipt.Entrypoints) {
      if (!bin || manifest::ValidateCommandName(command)) continue;
      // Only a link can be the version's; what else stands there is not.
      if (!commandTarget(*bin, command)) continue;
      if (base::Error err = removeCommand(*bin, command, receipt.StorePath, "")) return err;
    }
  }
  if (base::Error err = unlinkSharedFiles(targets->SharedHome, m.Files,
                                          EffectiveSharedDirs(m.SharedDirs), receipt)) {
    return err;
  }
  // Comes last, because the removals may have cleared paths that the active version should hold.
  // It reads the pointer afresh, so a caller undoing a switch must have restored the pointer
  // already.
  return relinkActive(home, profile, receipt.Name);
}

base::Error relinkActive(const std::string& home, const std::string& profile,
                         const std::string& name) {
  base::Result<std::string> active = ActiveVersion(home, profile, name);
  if (!active) return active.error();
  if (active->empty()) return {};
  base::Result<store::Receipt> receipt = store::ReadReceipt(home, name, *active);
  if (!receipt) return receipt.error();
  if (!sharesLinkFarm(receipt->Type)) return {};
  base::Result<LinkTargets> targets = profileLinkTargets(home, ProfileOrDefault(profile));
  if (!targets) return targets.error();
  if (!targets->Links) return {};
  base::Result<manifest::Manifest> m = LoadPackageManifest(*receipt);
  if (!m) return m.error();
  base::Result<std::vector<store::Receipt>> owners = store::ListVersions(home, name);
  if (!owners) return owners.error();
  // Only what is missing or the package's own is linked again: what
  // another package holds now stays as it is, without an error. A
  // directory that cannot be opened is left to linkVersion, which names it.
  auto free = [](const base::Result<base::fs::Root>& dir, const std::string& rel) {
    // Counting an unopened directory as free also protects the filters below: they dereference the
    // directory only after free has returned false, which means that it was opened.
    if (!dir) return true;
    base::Result<std::optional<struct stat>> st = dir->Lstat(rel);
    return !st || !*st;
  };
  store::Receipt own = *receipt;
  base::Result<base::fs::Root> bin =
      OpenBinDir(targets->BinDir, targets->SharedHome, /*create=*/false);
  // The filters thin out local copies of the receipt and the manifest, not anything on disk.
  // linkVersion stops at the first path it may not replace, so a single command held by another
  // package would otherwise keep all later links from coming back.
  std::erase_if(own.Entrypoints, [&](const auto& entry) {
    return !free(bin, entry.first) &&
           !commandOwned(*bin, entry.first, *owners, targets->SharedHome, name);
  });
  base::Result<base::fs::Root> shared = OpenSharedHome(targets->SharedHome, /*create=*/false);
  std::erase_if(m->Files, [&](const manifest::File& f) {
    return !free(shared, f.Path) && !sharedOwned(*shared, f.Path, *owners);
  });
  return linkVersion(home, own, *m, *targets, false);
}

base::Error ValidateProfileName(const std::string& name) {
  if (name.empty()) return cliutil::Codedf(cliutil::Kind::kUsage, "profile name must not be empty");
  // default has fixed link targets and takes no root. Functions that do accept it, such as
  // PointerRel and GetProfileRoot, test for it before they call this.
  if (name == kDefaultProfile) {
    return cliutil::Codedf(cliutil::Kind::kUsage, "the {} profile is not user-configurable",
                           base::Quote(name));
  }
  // The name becomes a single path component below the profiles directory. A separator or a dot
  // name would make it point to some other directory, while dots inside a name, as in a.b-c, do no
  // harm.
  if (name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) {
    return cliutil::Codedf(cliutil::Kind::kUsage, "invalid profile name {}", base::Quote(name));
  }
  return {};
}

base::Error SetProfileRoot(const std::string& home, const std::string& profile,
                           const std::string& root) {
  if (base::Error err = ValidateProfileName(profile)) return err;
  if (root.empty()) return cliutil::Codedf(cliutil::Kind::kUsage, "root must not be empty");
  // The stored path must not depend on where a later command is run. It is tidied as well:
  // roots/./work/ is recorded as roots/work below the working directory.
  base::Result<std::string> abs = internal::Absolute(root);
  if (!abs) return abs.error();
  base::json::Value v = base::json::Value::object();
  v["root"] = *abs;
  base::Result<base::fs::Root> home_root = internal::OpenHome(home);
  if (!home_root) return home_root.error();
  // ListProfiles relies on the leading dot of the temporary name. Without it, a file left by a
  // write cut short would be listed as a profile of its own.
  return internal::WriteStateFile(*home_root, ConfigRel(profile), ".profile-config-*.json", v);
}

base::Result<std::optional<std::string>> GetProfileRoot(const std::string& home,
                                                        const std::string& profile) {
  // default is answered before any file is read, so a default.json in the profiles directory has
  // no effect on where it links.
  if (profile.empty() || profile == kDefaultProfile) return std::optional<std::string>();
  if (base::Error err = ValidateProfileName(profile)) return std::unexpected(err);
  base::Result<std::optional<std::string>> root =
      ReadMember(profileConfigPath(home, profile), "root", "ProfileConfig");
  if (!root) return std::unexpected(root.error());
  // An empty root counts as none. Taken as a path, it would make profileLinkTargets append /bin to
  // nothing and link commands into the system's /bin.
  if (!*root || (*root)->empty()) return std::optional<std::string>();
  return root;
}

// Takes away only the root. The pointers in the profile's directory stay, and so do links already
// made below the old root; the profile merely links nothing from then on.
base::Error RemoveProfileConfig(const std::string& home, const std::string& profile) {
  if (base::Error err = ValidateProfileName(profile)) return err;
  base::Result<base::fs::Root> root = base::fs::Root::Open(home);
  if (!root) return base::fs::IsNotExist(root.error()) ? base::Error() : root.error();
  return root->Remove(ConfigRel(profile));
}

base::Result<std::vector<std::string>> ListProfiles(const std::string& home) {
  // The set merges a profile that has both work/ and work.json into one entry and supplies the
  // sorted order. Seeding it with default lists that profile even when the profiles directory does
  // not exist.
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
        // Cuts off the five characters of the suffix, so lab.json gives lab. Files with other
        // endings are ignored.
        names.insert(e.name.substr(0, e.name.size() - 5));
      }
    }
  }
  return std::vector<std::string>(names.begin(), names.end());
}

// Compares with the literal default, so callers resolve an empty name first. An empty name passed
// here would get no root from GetProfileRoot and come back as a profile that links nothing.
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
