/*
 * Examines an installation and reports on it as a list of paths and a list of checks that pass or
 * fail. Run gathers both in a fixed order, and a step that cannot do its work becomes a failed
 * row, so one broken part does not hide the others. Checks that need the data home or the cache
 * run only once that directory is known. A Check is filled by position: the second value is its
 * name, the third the outcome, the fourth the note. Apart from the probe file of writableCheck the
 * code here only looks, and the garbage collector is called as a dry run.
 */
#include "internal/doctor/doctor.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/path.hpp"
#include "core/base/random.hpp"
#include "core/base/root.hpp"
#include "core/base/strings.hpp"
#include "core/config/config.hpp"
#include "core/configcmd/upgrade.hpp"
#include "core/paths/join.hpp"
#include "core/trust/known_keys.hpp"
#include "core/trust/policy.hpp"
#include "internal/config/config.hpp"
#include "internal/config/hooks.hpp"
#include "internal/dockerconfig/dockerconfig.hpp"
#include "internal/install/links.hpp"
#include "internal/install/profiles.hpp"
#include "internal/store/activation.hpp"
#include "internal/store/gc.hpp"
#include "internal/store/home.hpp"
#include "internal/store/receipt.hpp"

namespace qob::doctor {
namespace {

using core::doctor::Check;
using core::doctor::Report;

// stat follows links, so a link to nothing counts as absent, and so does a path that may not be
// looked at.
bool Examinable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The path made absolute against the working directory (unchanged when
// that cannot be read).
std::string Absolute(const std::string& path) {
  // An absolute path is returned as written; only relative ones need the working directory.
  if (base::path::IsAbs(path)) return path;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  return base::path::Join({cwd, path});
}

// A row of Paths: an error alone, or the absolute path with its existence
// and link target.
void AddRow(Report& r, const std::string& name, const base::Result<std::string>& path) {
  // A path that cannot be determined still gets its row, with the error in place of the path, so
  // the reader sees which one it was.
  if (!path) {
    r.AddPath(name, "", path.error());
  } else {
    r.AddPath(name, Absolute(*path));
  }
}

// The working directory's settings file by its relative name.
std::string WorkingDirectoryFile() {
  // In the current directory the bare file name is enough. Paths and hookChecks make it absolute
  // before they show it.
  const std::string& wd = config::CurrentEnvironment().WorkingDirectory;
  if (wd.empty() || wd == ".") return std::string(config::kFilename);
  return core::paths::JoinDirFile(wd, config::kFilename);
}

// The path of the running executable.
base::Result<std::string> Executable() {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned count. Where
  // /proc is not available the call fails, and the row shows the error.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::unexpected(base::Errorf("cannot find executable path"));
  return std::string(buf, static_cast<std::size_t>(n));
}

// "hooks runnable": every hook's program is found.
Check RunnableCheck(const std::vector<config::Hook>& hooks) {
  std::string failures;
  for (const config::Hook& h : hooks) {
    // front() requires that Run has at least one element; the hooks passed in have to keep to
    // that.
    const std::string& program = h.Run.front();
    base::Result<std::string> found = base::exec::LookPath(program);
    if (found) continue;
    // All failures are gathered before the check is built, separated by "; ", so a single run
    // shows every hook that needs attention.
    failures += (failures.empty() ? "" : "; ") +
                fmt::format("{} {} ({}): {}", h.Event, program, h.Source, found.error());
  }
  if (!failures.empty()) return {"", "hooks runnable", false, "cannot run: " + failures, ""};
  return {"", "hooks runnable", true, fmt::format("{} hook(s)", hooks.size()), ""};
}

// Whether the working directory's settings file defines hooks.
bool WorkingDirectoryHasHooks(const std::string& file) {
  base::Result<core::config::Map> tree = core::config::ReadFile(file);
  // A file that is missing or cannot be read counts as having no hooks.
  if (!tree) return false;
  auto hooks = tree->find("hooks");
  if (hooks == tree->end()) return false;
  const core::config::Map* map = hooks->second.AsMap();
  // A hooks member that is not a map, or is an empty one, defines nothing and gives no warning.
  return map != nullptr && !map->empty();
}

void ReceiptChecks(Report& r, const std::string& home) {
  base::Result<std::vector<store::Receipt>> receipts = store::ListInstalled(home);
  if (!receipts) {
    r.Check("installed packages readable", false, receipts.error().message());
    // linksCheck lists the same receipts and would only repeat this error, so the group ends here.
    return;
  }
  int missing = 0;
  for (const store::Receipt& receipt : *receipts) {
    // Counts receipts whose store directory is gone. With five receipts and two such directories
    // the check fails with "5 installed, 2 missing their store payload".
    if (!Examinable(receipt.StorePath)) ++missing;
  }
  r.Check("installed receipts have store payloads", missing == 0,
          fmt::format("{} installed, {} missing their store payload", receipts->size(), missing));
  r.Add(activationCheck(home));
  r.Add(linksCheck(home));
}

void ReclaimableCheck(Report& r, const std::string& home, const std::string& cache) {
  // dry_run has to stay true: with false, running the doctor would itself remove what it is meant
  // to count.
  auto [report, err] = store::GC(home, cache, /*dry_run=*/true);
  if (err) {
    r.Check("store reclaimable check", false, err.message());
    return;
  }
  // Passes however much could be freed, since leftover entries are information and not a fault.
  r.Check(
      "reclaimable store entries", true,
      fmt::format("{} store dirs and {} blobs ({} bytes) would be freed by \"qob cache prune\"",
                  report.RemovedStoreDirs.size(), report.RemovedBlobs.size(), report.FreedBytes));
}

}  // namespace

// Compares dir with each whole entry of PATH as text. For "/usr/bin:/opt/q" the first colon is at
// 8, so "/usr/bin" is compared, then the rest from 9. "/opt" does not match "/opt/q", and a
// different spelling such as "/opt/q/" does not match either.
bool OnPath(const std::string& dir) {
  const std::string path = base::exec::Getenv("PATH").value_or("");
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = path.find(':', start);
    // After a colon at the very end, start equals the length of path. compare accepts that
    // position and sees an empty entry. Without another colon the length is npos, which means up
    // to the end.
    if (path.compare(start, colon == std::string::npos ? colon : colon - start, dir) == 0) {
      return true;
    }
    if (colon == std::string::npos) return false;
    start = colon + 1;
  }
}

Report Run(const Options& options) {
  Report r{.Program = "qob", .Scope = options.System ? "system" : "user"};
  r.Paths = Paths(options);
  for (const Check& c : configChecks(options)) r.Add(c);
  for (const Check& c : hookChecks(options)) r.Add(c);
  // Resolved once and kept, because the later checks of receipts, keys and reclaimable entries all
  // depend on it.
  base::Result<std::string> home = store::Home();
  if (home) {
    r.Add(writableCheck(*home));
  } else {
    r.Check("data home", false, home.error().message());
  }
  base::Result<std::string> cache = store::CacheHome();
  // The cache home gets a row only when it cannot be determined; when it can, ReclaimableCheck
  // makes use of it.
  if (!cache) r.Check("cache home", false, cache.error().message());
  base::Result<std::string> bin = store::BinDir();
  if (!bin) {
    r.Check("bin/ on PATH", false, bin.error().message());
  } else {
    const bool on_path = OnPath(*bin);
    r.Check("bin/ on PATH", on_path, on_path ? *bin : *bin + " is not on PATH");
  }
  if (home) {
    ReceiptChecks(r, *home);
    r.Add(trustKeysCheck(*home));
  }
  // The collector needs both directories. When one is unknown, that has already been reported
  // above, so nothing is added here.
  if (home && cache) ReclaimableCheck(r, *home, *cache);
  return r;
}

std::vector<core::doctor::Path> Paths(const Options& options) {
  // Serves only to collect rows through AddPath; no check is run for it, so Paths can be called
  // without the rest of the report.
  Report r;
  AddRow(r, "qob binary", Executable());
  r.AddPaths(store::Application());
  AddRow(r, "bin dir", store::BinDir());
  // Without a data home the rows below it are left out here; Run reports the reason as the check
  // "data home".
  base::Result<std::string> home = store::Home();
  if (home) {
    const std::pair<const char*, std::string> kFiles[] = {
        {"store", store::StoreDir(*home)},
        {"receipts", store::PackagesDir(*home)},
        {"profiles", store::ProfilesDir(*home)},
        {"deployments", *home + "/deployments"},
        {"sources", *home + "/sources.json"},
        {"credentials", *home + "/credentials.json"},
        {"trust policy", core::trust::DefaultPolicyPath(*home)},
        {"known keys", core::trust::DefaultKnownKeysPath(*home)},
        {"signing keys", *home + "/signing-keys"}};
    for (const auto& [name, path] : kFiles) AddRow(r, name, path);
  }
  base::Result<std::string> cache = store::CacheHome();
  if (cache) AddRow(r, "blob cache", store::BlobsDir(*cache));
  AddRow(r, "config (system)", config::categoryPath(core::Scope::SystemScope));
  AddRow(r, "config (user)", config::categoryPath(core::Scope::UserScope));
  AddRow(r, "config (workdir)", WorkingDirectoryFile());
  if (!options.ConfigPath.empty()) AddRow(r, "config (--config)", options.ConfigPath);
  // The environment variable comes before the configured certificate, so at most one CA row
  // appears, and its name tells where the path came from.
  const std::string ca_env = base::exec::Getenv("ZORVIK_CA_CERT").value_or("");
  if (!ca_env.empty()) {
    AddRow(r, "CA cert (ZORVIK_CA_CERT)", ca_env);
  } else if (!options.CACert.empty()) {
    AddRow(r, "CA cert (ca_cert)", options.CACert);
  }
  AddRow(r, "docker config", dockerconfig::Path());
  // A member of a local variable is not moved from by a plain return, so the move is spelled out
  // to avoid a copy.
  return std::move(r.Paths);
}

std::vector<Check> configChecks(const Options& options) {
  std::vector<Check> checks;
  // Validation looks at the configuration as a whole and gives one row. The loop below then looks
  // for unknown options file by file, so that each note can name its file.
  if (base::Error err = config::Validate(options.ConfigPath)) {
    checks.push_back({"", "config valid", false, err.message(), ""});
  } else {
    checks.push_back({"", "config valid", true, "zorvik.yaml (all layers; none is required)", ""});
  }
  std::vector<std::string> files;
  for (core::Scope scope : {core::Scope::SystemScope, core::Scope::UserScope}) {
    // A scope without a path is skipped here; Paths shows the error in that scope's row.
    if (base::Result<std::string> path = config::categoryPath(scope)) files.push_back(*path);
  }
  files.push_back(WorkingDirectoryFile());
  if (!options.ConfigPath.empty()) files.push_back(options.ConfigPath);
  for (const std::string& file : files) {
    // No settings file is required, so an absent one gets no row at all.
    if (!Examinable(file)) continue;
    core::configcmd::UnknownResult known =
        core::configcmd::UnknownCheck(file, &config::SettingsSchema());
    checks.push_back({"", "config options known", known.OK,
                      known.Note.empty() ? file : file + ": " + known.Note, ""});
  }
  return checks;
}

std::vector<Check> hookChecks(const Options& options) {
  base::Result<std::vector<config::Hook>> hooks =
      config::LoadHooks(options.ConfigPath, options.System);
  // When the hooks cannot be loaded, this single row replaces the others, including the one about
  // the working directory.
  if (!hooks) return {{"", "hooks", false, hooks.error().message(), ""}};
  std::vector<Check> checks = {RunnableCheck(*hooks)};
  const std::string file = WorkingDirectoryFile();
  // Such hooks are not run, but the row is marked as failed so that whoever wrote them learns why
  // nothing happens.
  if (WorkingDirectoryHasHooks(file)) {
    checks.push_back({"", "hooks in the working directory", false,
                      Absolute(file) +
                          " has hooks: qob ignores them (hooks come only from the user's and the "
                          "system's zorvik.yaml)",
                      ""});
  }
  return checks;
}

Check writableCheck(const std::string& home) {
  const char* kName = "data home writable";
  struct stat st {};
  if (::stat(home.c_str(), &st) != 0) {
    // Before the first install there is no directory, and that is no fault. Any other stat error,
    // such as a parent that may not be searched, fails the check.
    if (errno == ENOENT) {
      return {"", kName, true, home + " does not exist yet -- the first install creates it", ""};
    }
    return {"", kName, false, base::fs::MakePathError("stat", home, errno).message(), ""};
  }
  // Probed by writing: permission bits say nothing for root, nor for
  // read-only or full file systems.
  base::Result<base::fs::Root> root = base::fs::Root::Open(home);
  if (!root) return {"", kName, false, root.error().message(), ""};
  // A new name each try: an existing file is someone else's, never the probe.
  std::string name;
  base::Result<base::fs::UniqueFd> probe;
  // O_EXCL makes the open fail when the name is taken, even by a link. Only that error leads to
  // another random name; any other one ends the loop and is reported below.
  do {
    name = ".qob-doctor-" + base::RandomHex(8);
    probe = root->OpenFile(name, O_RDWR | O_CREAT | O_EXCL, 0600);
  } while (!probe && base::fs::IsExist(probe.error()));
  if (!probe) return {"", kName, false, probe.error().message(), ""};
  (void)probe->Close(root->PathOf(name));
  (void)root->Remove(name);
  return {"", kName, true, home + " (probed with a temporary file, removed again)", ""};
}

Check activationCheck(const std::string& home) {
  constexpr const char* kName = "installs finished";
  // Lists the installs that stopped between storing a version and making it active. Each one is
  // named together with the command that completes it.
  base::Result<std::vector<store::CutActivation>> cut = store::ListCutActivations(home);
  if (!cut) return {"", kName, false, cut.error().message(), ""};
  if (cut->empty())
    return {"", kName, true, "no install was cut before its version became active", ""};
  std::string note;
  for (const store::CutActivation& c : *cut) {
    const std::string use =
        c.Profile == "default" ? "qob use " : fmt::format("qob use --profile {} ", c.Profile);
    note +=
        fmt::format("{}{}@{} was cut while linking into profile {} (\"{}{}@{}\" finishes it)",
                    note.empty() ? "" : "; ", c.Name, c.Version, c.Profile, use, c.Name, c.Version);
  }
  return {"", kName, false, note, ""};
}

// For each profile and each package, compares the links that the active version should have with
// those on disk. What goes wrong for one profile or package is noted, and the loops go on; only a
// failure to list receipts or profiles ends the check at once.
Check linksCheck(const std::string& home) {
  constexpr const char* kName = "active versions linked";
  base::Result<std::vector<store::Receipt>> receipts = store::ListInstalled(home);
  if (!receipts) return {"", kName, false, receipts.error().message(), ""};
  base::Result<std::vector<std::string>> profiles = install::ListProfiles(home);
  if (!profiles) return {"", kName, false, profiles.error().message(), ""};
  std::vector<std::string> faults;
  for (const std::string& p : *profiles) {
    base::Result<install::LinkTargets> targets = install::profileLinkTargets(home, p);
    if (!targets) {
      faults.push_back(fmt::format("profile {}: {}", p, targets.error().message()));
      continue;
    }
    // A profile without Links is skipped as a whole, so its packages cannot be reported as
    // unlinked.
    if (!targets->Links) continue;
    for (size_t i = 0; i < receipts->size(); ++i) {
      const std::string& name = (*receipts)[i].Name;
      // Looks only at the entry before, so it relies on receipts of one package standing side by
      // side: the names a, a, b lead to visits at 0 and 2.
      if (i > 0 && (*receipts)[i - 1].Name == name) continue;  // one visit per package
      base::Result<std::string> active = install::ActiveVersion(home, p, name);
      // A package need not be active in every profile, so having no active version is not a fault.
      if (!active || active->empty()) continue;
      // The receipt at i may belong to another version of the package, so the one of the active
      // version is read by name.
      base::Result<store::Receipt> receipt = store::ReadReceipt(home, name, *active);
      if (!receipt || !install::sharesLinkFarm(receipt->Type)) continue;
      base::Result<manifest::Manifest> m = install::LoadPackageManifest(*receipt);
      if (!m) {
        faults.push_back(fmt::format("{}@{}: {}", name, *active, m.error().message()));
        continue;
      }
      const install::LinkGaps gaps = install::linkGaps(home, *receipt, *m, *targets);
      if (gaps.Missing.empty() && gaps.Held.empty()) continue;
      // The prefix ends in a space either way, "qob link " or "qob link --profile dev ", so the
      // version or --force can follow directly.
      const std::string link =
          fmt::format("qob link {}", p == install::kDefaultProfile ? "" : "--profile " + p + " ");
      const std::string version = name + "@" + *active;
      // The two kinds of gap need different commands: a missing link can simply be made, while a
      // path held by another file is replaced only with --force. Both can apply to one version and
      // are then joined by ", ", while separate faults are joined by "; ".
      std::vector<std::string> parts;
      if (!gaps.Missing.empty()) {
        parts.push_back(fmt::format("{} link(s) missing, first {} (\"{}{}\" repairs it)",
                                    gaps.Missing.size(), gaps.Missing.front(), link, version));
      }
      if (!gaps.Held.empty()) {
        parts.push_back(fmt::format(
            "{} link path(s) held by other files, first {} (\"{}--force {}\" replaces them)",
            gaps.Held.size(), gaps.Held.front(), link, version));
      }
      faults.push_back(fmt::format("{} in profile {}: {}", version, p, base::Join(parts, ", ")));
    }
  }
  if (faults.empty()) {
    return {"", kName, true, "every active version has its commands and shared files linked", ""};
  }
  return {"", kName, false, base::Join(faults, "; "), ""};
}

Check trustKeysCheck(const std::string& home) {
  const char* kName = "accepted keys recorded";
  // Both files are needed for the comparison, so a failure to load either one is reported as the
  // result of this check.
  base::Result<core::trust::KnownKeys> keys =
      core::trust::LoadKnownKeys(core::trust::DefaultKnownKeysPath(home));
  if (!keys) return {"", kName, false, keys.error().message(), ""};
  base::Result<core::trust::Policy> policy =
      core::trust::LoadPolicy(core::trust::DefaultPolicyPath(home));
  if (!policy) return {"", kName, false, policy.error().message(), ""};
  // entries counts keys of the known-keys file and ids those of the trust policy. Either one above
  // zero fails the check, and the note gives both numbers.
  auto [entries, ids] = core::trust::UnrecordedKeys(*keys, *policy);
  if (entries == 0 && ids == 0) {
    return {"", kName, true, "every accepted key is recorded with its public key", ""};
  }
  return {"", kName, false,
          fmt::format("{} known key(s) and {} trust-policy key(s) are recorded by id only; the "
                      "next verified install pins them, or re-add them with their .pub file",
                      entries, ids),
          ""};
}

}  // namespace qob::doctor
