#include "internal/install/install.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/base/fs.hpp"
#include "core/base/kill_point.hpp"
#include "core/base/root.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/install/links.hpp"
#include "internal/install/origin.hpp"
#include "internal/install/pins.hpp"
#include "internal/install/profiles.hpp"
#include "internal/install/state_file.hpp"
#include "internal/progress/progress.hpp"
#include "internal/store/activation.hpp"
#include "internal/store/home.hpp"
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
    return cliutil::Codedf(cliutil::Kind::kTrust, "install refused by a hook: {}", err.message());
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
// directory itself when nothing else is left in it, and the name's
// directories that this leaves empty. Everything is removed beneath the
// packages directory, never through a link.
base::Error removeReceiptDir(const std::string& home, const store::Receipt& r) {
  base::Result<base::fs::Root> packages = base::fs::Root::Open(store::PackagesDir(home));
  if (!packages) return base::fs::IsNotExist(packages.error()) ? base::Error() : packages.error();
  const std::string rel = r.Name + "/" + r.Version;
  const std::string dir = packages->PathOf(rel);
  base::Result<std::vector<base::fs::DirEntry>> entries = base::fs::ReadDir(dir);
  if (!entries) return base::fs::IsNotExist(entries.error()) ? base::Error() : entries.error();
  bool kept = false;
  for (const base::fs::DirEntry& e : *entries) {
    if (e.IsDir()) {
      base::Result<bool> others = HoldsReceipts(dir + "/" + e.name);
      if (!others) return others.error();
      if (*others) {
        kept = true;
        continue;
      }
    }
    if (base::Error err = packages->RemoveAll(rel + "/" + e.name)) return err;
  }
  if (kept) return {};
  return packages->RemoveWithParents(rel);
}

// What an install that fails between its activation record and its
// profile pointer puts back: the profile's links as the version active
// there had them, the receipt as it was before the run (or none), and the
// record as it was (none, unless an earlier run was cut with the version
// active). Called with the failure, returns it, joined with the failure of
// the undoing, which keeps the record so that the next run sees a cut
// install.
struct Undo {
  const std::string& Home;
  const std::string& Profile;
  const store::Receipt& Receipt;
  const manifest::Manifest& Manifest;
  const std::optional<store::Receipt>& Kept;  // the receipt to write back; none: remove it
  bool WasCut = false;                        // a record was there before the run
  const std::string& Previous;                // the version active in Profile before the run

  base::Error operator()(const base::Error& failure) const {
    base::Error err = Links();
    if (!err) err = Receipts();
    if (!err) return failure;
    return base::Errorf("{} (undoing the install of {}@{}: {})", failure, Receipt.Name,
                        Receipt.Version, err);
  }

 private:
  base::Error Links() const {
    if (!sharesLinkFarm(Receipt.Type)) return {};
    // A reinstall of the active version links the same files again.
    if (Previous == Receipt.Version) return {};
    return unlinkVersion(Home, Profile, Receipt, Manifest);
  }

  base::Error Receipts() const {
    if (Kept) {
      if (base::Error err = store::WriteReceipt(Home, *Kept)) return err;
      return WasCut ? base::Error() : store::EndActivation(Home, Receipt.Name, Receipt.Version);
    }
    // The record goes with the receipt's directory.
    return removeReceiptDir(Home, Receipt);
  }
};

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
  const std::string name = staged->Pulled().Manifest.Name;
  Report(ctx, "verify", name, staged->Pulled().Manifest.Version,
         "checksums verified; checking signature and trust policy");

  // A move installs from another repository than the one recorded: that
  // version is installed again from there, and the gate holds the content
  // against the keys the old repository accepts, so the pin moves along.
  const base::Error origin = opts.Force ? base::Error() : CheckOrigin(home, name, ref, "install");
  const bool moving = opts.Move && origin && cliutil::ExitCode(origin) == cliutil::ExitConflict;
  std::string moved_from;
  if (moving) {
    base::Result<std::optional<Origin>> from = OtherOrigin(home, name, ref);
    if (!from) return std::unexpected(from.error());
    if (*from) moved_from = (*from)->Repository;
  }
  base::Result<AdmittedPull> admitted = AdmitPulled(ctx, home, std::move(*staged), moved_from);
  if (!admitted) return std::unexpected(admitted.error());
  const std::string& bundle = admitted->Bundle();
  const Pulled& pulled = admitted->Pulled();
  const manifest::Manifest& m = pulled.Manifest;

  // A version whose activation an earlier run left cut is installed only
  // in part: this run finishes it.
  base::Result<std::optional<std::string>> cut = store::ActivationProfile(home, m.Name, m.Version);
  if (!cut) return std::unexpected(cut.error());
  base::Result<store::Receipt> before = store::ReadReceipt(home, m.Name, m.Version);
  if (before && !*cut && !opts.Force && !opts.Reinstall && !moving) {
    return std::unexpected(cliutil::Codedf(cliutil::Kind::kConflict,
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
  // The receipt a failure puts back: that of a version installed whole, or
  // of one already active in the profile whose switch there was cut. A cut
  // install of a version not active there is undone by a failure.
  std::optional<store::Receipt> kept;
  if (before && (!*cut || previous == m.Version)) kept = *before;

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
  // record says so to a run that follows an interrupt here. A failure on
  // the way is no interrupt: it undoes what this run did and ends the
  // record.
  if (base::Error err = store::BeginActivation(home, m.Name, m.Version, profile)) {
    return std::unexpected(err);
  }
  const Undo undo{.Home = home,
                  .Profile = profile,
                  .Receipt = receipt,
                  .Manifest = m,
                  .Kept = kept,
                  .WasCut = cut->has_value(),
                  .Previous = previous};
  if (base::Error err = store::WriteReceipt(home, receipt)) return std::unexpected(undo(err));
  base::KillPoint("install:receipt");

  if (sharesLinkFarm(m.Type)) {
    Report(ctx, "link", m.Name, m.Version);
    base::Result<LinkTargets> targets = profileLinkTargets(home, profile);
    if (!targets) return std::unexpected(undo(targets.error()));
    if (targets->Links) {
      if (base::Error err = linkVersion(home, receipt, m, *targets, opts.Force)) {
        return std::unexpected(undo(err));
      }
    }
  }

  if (base::Error err = SetActiveVersion(home, profile, m.Name, m.Version)) {
    return std::unexpected(undo(err));
  }
  // The version is active from here on; a record that cannot be settled
  // is settled by the next run that activates the package in the profile.
  if (base::Error err = store::SettleActivations(home, m.Name, profile)) {
    return std::unexpected(err);
  }
  Report(ctx, "activate", m.Name, m.Version, profile);
  postInstallHooks(ctx, m, receipt, profile, previous);
  return receipt;
}

base::Result<std::vector<store::Receipt>> Remove(const std::string& home, const std::string& name,
                                                 const std::string& version) {
  base::Result<std::vector<store::Receipt>> all = store::ListVersions(home, name);
  // A name that cannot be a package's is not installed.
  if (!all && internal::CheckName(name)) all = std::vector<store::Receipt>();
  if (!all) return std::unexpected(all.error());
  std::vector<store::Receipt> selected;
  for (store::Receipt& r : *all) {
    if (version.empty() || r.Version == version) {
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
    base::KillPoint("remove:unlinked");
    if (base::Error err = removeReceiptDir(home, r)) return std::unexpected(err);
    if (base::Error err = DropPointersTo(home, r.Name, r.Version)) return std::unexpected(err);
    removed.push_back(r);
  }
  // A version removed while another stays active may have held links of
  // that one (a cut upgrade, a link into the profile): they come back.
  // The removal is done; what cannot be linked again is only a warning,
  // and doctor names it.
  for (const std::string& p : profiles) {
    if (base::Error err = relinkActive(home, p, name)) {
      Warn(fmt::format("{}: linking the active version in profile {} again: {}", name, p,
                       err.message()));
    }
  }

  if (base::Error err = dropPinIfRemoved(home, name, removed)) return std::unexpected(err);
  for (const store::Receipt& r : removed) postRemoveHooks(r);
  return removed;
}

base::Result<std::vector<store::Receipt>> List(const std::string& home) {
  return store::ListInstalled(home);
}

}  // namespace qob::install
