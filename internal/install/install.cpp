#include "internal/install/install.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/base/fs.hpp"
#include "core/base/kill_point.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/install/links.hpp"
#include "internal/install/origin.hpp"
#include "internal/install/pins.hpp"
#include "internal/install/profiles.hpp"
#include "internal/install/state_file.hpp"
#include "internal/progress/progress.hpp"
#include "internal/store/activation.hpp"
#include "internal/store/materialize.hpp"

namespace qob::install {

namespace {

constexpr std::string_view kReceiptFile = "receipt.json";

std::optional<macsign::Signer>& MacSigner() {
  static std::optional<macsign::Signer> signer;
  return signer;
}

void Report(const base::Context& ctx, std::string event, const std::string& name,
            const std::string& version, std::string message = {}) {
  progress::Report(ctx, {.Event = std::move(event),
                         .Package = name,
                         .Version = version,
                         .Message = std::move(message)});
}

void warnHook(const base::Error& err) { Warn(err.message()); }

base::Error preInstallHooks(const base::Context& ctx, const manifest::Manifest& m,
                            const std::string& ref, const std::string& bundle,
                            const std::string& profile) {
  hooks::Info info = manifestInfo("pre-install", m, ref);
  info.BundlePath = bundle;
  info.Profile = profile;
  if (base::Error err = hooks::Fire(ctx, info)) {
    return cliutil::Codedf(cliutil::ExitTrust, "install refused by a hook: {}", err.message());
  }
  return {};
}

void postInstallHooks(const base::Context& ctx, const manifest::Manifest& m,
                      const store::Receipt& receipt, const std::string& profile,
                      const std::string& previous) {
  hooks::Info info = manifestInfo("post-install", m, receipt.Reference);
  info.StorePath = receipt.StorePath;
  info.Profile = profile;
  const bool upgrade = !previous.empty() && previous != m.Version;
  if (upgrade) info.PreviousVersion = previous;
  if (base::Error err = hooks::Fire(ctx, info)) warnHook(err);
  if (!upgrade) return;
  info.Event = "post-upgrade";
  if (base::Error err = hooks::Fire(ctx, info)) warnHook(err);
}

void postRemoveHooks(const store::Receipt& r) {
  hooks::Info info{.Event = "post-remove",
                   .Package = r.Name,
                   .Version = r.Version,
                   .Type = r.Type,
                   .Platform = PlatformString(r.Platform),
                   .Reference = r.Reference,
                   .StorePath = r.StorePath};
  // Removal is done; a cancelled caller must not cut its hooks short.
  if (base::Error err = hooks::Fire(base::Background(), info)) warnHook(err);
}

// Whether a receipt file lies anywhere under dir.
base::Result<bool> HoldsReceipts(const std::string& dir) {
  static const base::Error kFound = base::Sentinel("found");
  base::Error err = base::fs::Walk(dir, [](const std::string&, const base::fs::DirEntry& e) {
    return !e.IsDir() && e.name == kReceiptFile ? kFound : base::Error();
  });
  if (err == kFound) return true;
  if (err) return std::unexpected(err);
  return false;
}

// Deletes the receipt directory of r with everything in it but the
// directories that hold receipts of other packages (whose names continue
// this one's path, as a/b@c lies under the directory of a@b), then the
// directory itself when nothing else is left in it.
base::Error removeReceiptDir(const std::string& home, const store::Receipt& r) {
  const std::string dir = store::ReceiptDir(home, r.Name, r.Version);
  base::Result<std::vector<base::fs::DirEntry>> entries = base::fs::ReadDir(dir);
  if (!entries) return base::fs::IsNotExist(entries.error()) ? base::Error() : entries.error();
  bool kept = false;
  for (const base::fs::DirEntry& e : *entries) {
    const std::string path = dir + "/" + e.name;
    if (e.IsDir()) {
      base::Result<bool> others = HoldsReceipts(path);
      if (!others) return others.error();
      if (*others) {
        kept = true;
        continue;
      }
      if (base::Error err = base::fs::RemoveAll(path)) return err;
    } else if (base::Error err = internal::RemoveEntry(path); err && !base::fs::IsNotExist(err)) {
      return err;
    }
  }
  if (kept) return {};
  if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) {
    return base::fs::MakePathError("remove", dir, errno);
  }
  return {};
}

}  // namespace

std::string PlatformString(const std::optional<platform::Platform>& p) {
  return p ? p->String() : std::string();
}

void SetMacSign(std::optional<macsign::Signer> signer) { MacSigner() = std::move(signer); }

hooks::Info manifestInfo(const std::string& event, const manifest::Manifest& m,
                         const std::string& reference) {
  hooks::Info info{.Event = event,
                   .Package = m.Name,
                   .Version = m.Version,
                   .Type = m.Type,
                   .Platform = PlatformString(m.Platform),
                   .Reference = reference};
  for (const manifest::File& f : m.Files) {
    info.Files.push_back({.Path = f.Path, .Digest = f.Digest, .Mode = f.Mode});
  }
  return info;
}

bool signing() {
  const std::optional<macsign::Signer>& signer = MacSigner();
  return signer && signer->Enabled();
}

void signPayload(const base::Context& ctx, const std::string& dir, const std::string& store_path,
                 const manifest::Manifest& m) {
  if (!signing()) return;
  std::vector<std::string> paths;
  for (const manifest::File& f : m.Files) paths.push_back(dir + "/payload/" + f.Path);
  auto [result, err] = MacSigner()->SignFiles(ctx, paths);
  if (!result.Signed.empty()) {
    Report(ctx, "sign", m.Name, m.Version,
           fmt::format("{} file(s) signed with the local identity", result.Signed.size()));
  }
  if (err) {
    // The files are named where they stay.
    std::string text = err.message();
    for (size_t at = text.find(dir + "/"); at != std::string::npos;
         at = text.find(dir + "/", at + store_path.size())) {
      text.replace(at, dir.size(), store_path);
    }
    const std::string warning = fmt::format(
        "re-signing {}@{} with the local identity (macos_codesign): {} -- it keeps its ad-hoc "
        "signature, macOS may ask for permissions again",
        m.Name, m.Version, text);
    Report(ctx, "sign", m.Name, m.Version, "warning: " + warning);
    Warn(warning);
  }
}

base::Result<store::Receipt> Install(const base::Context& ctx, const std::string& home,
                                     const std::string& cache_home, const std::string& ref,
                                     const Options& opts) {
  const Services& svc = services();
  // Staged under the cache home and held while it runs: what an interrupt
  // leaves there goes with the next install, pull or cache prune. Layers
  // the blob cache holds already are copied from it, not downloaded.
  base::Result<StagedPull> staged = PullStaged(
      ctx, cache_home, "install-",
      {.Ref = ref, .Platform = opts.Platform, .Credential = opts.Credential}, opts.Expect);
  if (!staged) return std::unexpected(staged.error());
  const std::string& bundle = staged->Bundle;
  const Pulled& pulled = staged->Pulled;
  const manifest::Manifest& m = pulled.Manifest;
  Report(ctx, "verify", m.Name, m.Version,
         "checksums verified; checking signature and trust policy");

  if (base::Error err = AdmitPulled(ctx, home, ref, pulled, opts.Credential)) {
    return std::unexpected(err);
  }

  // A version whose activation an earlier run left cut is installed only
  // in part: this run finishes it.
  base::Result<std::optional<std::string>> cut = store::ActivationProfile(home, m.Name, m.Version);
  if (!cut) return std::unexpected(cut.error());
  // A move installs from another repository than the one recorded: that
  // version is installed again from there.
  const base::Error origin = opts.Force ? base::Error() : CheckOrigin(home, m.Name, ref, "install");
  const bool moving = opts.Move && origin && cliutil::ExitCode(origin) == cliutil::ExitConflict;
  if (store::ReadReceipt(home, m.Name, m.Version) && !*cut && !opts.Force && !opts.Reinstall &&
      !moving) {
    return std::unexpected(cliutil::Codedf(cliutil::ExitConflict,
                                           "{}@{} is already installed (use --force to reinstall)",
                                           m.Name, m.Version));
  }
  if (origin && !moving) return std::unexpected(origin);
  if (base::Error err = checkPin(home, opts.Profile, m.Name, m.Version)) {
    return std::unexpected(err);
  }
  const std::string profile = opts.Profile.empty() ? kDefaultProfile : opts.Profile;
  if (base::Error err = checkPointerPath(home, profile, m.Name)) return std::unexpected(err);
  if (base::Error err = preInstallHooks(ctx, m, ref, bundle, profile)) {
    return std::unexpected(err);
  }
  const std::string previous = ActiveVersion(home, profile, m.Name).value_or("");

  Report(ctx, "unpack", m.Name, m.Version);
  store::MaterializeOptions materialize{.Verified = &pulled.Verified};
  if (signing()) {
    const std::string final_path = store::PackageStoreDir(home, m.Name, m.Version, m.Platform);
    materialize.BeforeSeal = [&, final_path](const std::string& dir) {
      signPayload(ctx, dir, final_path, m);
    };
  }
  base::Result<std::string> store_path =
      store::Materialize(home, cache_home, m, bundle, materialize);
  if (!store_path) return std::unexpected(store_path.error());

  base::Result<std::string> reference = svc.ResolvedReference(ref);
  if (!reference) return std::unexpected(reference.error());
  store::Receipt receipt{.Name = m.Name,
                         .Version = m.Version,
                         .Type = m.Type,
                         .Platform = m.Platform,
                         .Reference = *reference,
                         .Digest = pulled.Digest,
                         .Entrypoints = m.Entrypoints,
                         .InstalledAt = svc.Clock.Now().UTC(),
                         .StorePath = *store_path};
  // From the receipt to the pointer the version is being activated; the
  // record says so to a run that follows an interrupt here.
  if (base::Error err = store::BeginActivation(home, m.Name, m.Version, profile)) {
    return std::unexpected(err);
  }
  if (base::Error err = store::WriteReceipt(home, receipt)) {
    // Without a receipt there is nothing to finish.
    (void)store::EndActivation(home, m.Name, m.Version);
    return std::unexpected(err);
  }
  base::KillPoint("install:receipt");

  if (sharesLinkFarm(m.Type)) {
    Report(ctx, "link", m.Name, m.Version);
    base::Result<LinkTargets> targets = profileLinkTargets(home, profile);
    if (!targets) return std::unexpected(targets.error());
    if (targets->Links) {
      base::Result<std::vector<store::Receipt>> owners = otherVersions(home, m.Name, m.Version);
      if (!owners) return std::unexpected(owners.error());
      // The version itself owns the links that a cut run of this install
      // made into its store directory.
      owners->push_back(receipt);
      if (base::Error err = linkEntrypointsOver(home, receipt, opts.Force, targets->BinDir,
                                                targets->SharedHome, *owners)) {
        return std::unexpected(err);
      }
      base::KillPoint("install:commands");
      if (base::Error err =
              linkSharedFilesOver(home, targets->SharedHome, receipt, m.Files,
                                  EffectiveSharedDirs(m.SharedDirs), opts.Force, *owners)) {
        return std::unexpected(err);
      }
    }
  }

  if (base::Error err = SetActiveVersion(home, profile, m.Name, m.Version)) {
    return std::unexpected(err);
  }
  if (base::Error err = store::SettleActivations(home, m.Name, profile)) {
    return std::unexpected(err);
  }
  Report(ctx, "activate", m.Name, m.Version, profile);
  postInstallHooks(ctx, m, receipt, profile, previous);
  return receipt;
}

base::Result<std::vector<store::Receipt>> Remove(const std::string& home, const std::string& name,
                                                 const std::string& version) {
  base::Result<std::vector<store::Receipt>> all = List(home);
  if (!all) return std::unexpected(all.error());
  std::vector<store::Receipt> selected;
  for (store::Receipt& r : *all) {
    if (r.Name == name && (version.empty() || r.Version == version)) {
      selected.push_back(std::move(r));
    }
  }
  if (selected.empty()) {
    return std::unexpected(cliutil::NotFoundf("package {} is not installed", name));
  }

  std::vector<std::string> profiles;
  if (std::any_of(selected.begin(), selected.end(),
                  [](const store::Receipt& r) { return sharesLinkFarm(r.Type); })) {
    base::Result<std::vector<std::string>> listed = ListProfiles(home);
    if (!listed) return std::unexpected(listed.error());
    profiles = std::move(*listed);
  }

  std::vector<store::Receipt> removed;
  for (const store::Receipt& r : selected) {
    if (sharesLinkFarm(r.Type)) {
      base::Result<manifest::Manifest> m = LoadPackageManifest(r);
      if (!m) return std::unexpected(m.error());
      const std::vector<std::string> dirs = EffectiveSharedDirs(m->SharedDirs);
      for (const std::string& p : profiles) {
        base::Result<LinkTargets> targets = profileLinkTargets(home, p);
        if (!targets) return std::unexpected(targets.error());
        if (!targets->Links) continue;
        if (base::Error err = unlinkEntrypoints(r, targets->BinDir, targets->SharedHome)) {
          return std::unexpected(err);
        }
        if (base::Error err = unlinkSharedFiles(targets->SharedHome, m->Files, dirs, r)) {
          return std::unexpected(err);
        }
      }
    }
    if (base::Error err = removeReceiptDir(home, r)) return std::unexpected(err);
    if (base::Error err = DropPointersTo(home, r.Name, r.Version)) return std::unexpected(err);
    removed.push_back(r);
  }

  if (base::Error err = dropPinIfRemoved(home, name, removed)) return std::unexpected(err);
  for (const store::Receipt& r : removed) postRemoveHooks(r);
  return removed;
}

base::Result<std::vector<store::Receipt>> List(const std::string& home) {
  return store::ListInstalled(home);
}

}  // namespace qob::install
