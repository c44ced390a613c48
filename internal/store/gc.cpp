#include "internal/store/gc.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "core/base/fs.hpp"
#include "core/base/held_dir.hpp"
#include "core/base/path.hpp"
#include "core/base/root.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/store/file_util.hpp"
#include "internal/store/home.hpp"
#include "internal/store/materialize.hpp"
#include "internal/store/receipt.hpp"

namespace qob::store {

namespace {

// Where a removal starts: the run's "<store>/.gc-*" held directory. A store
// directory is first renamed into it and then deleted, so that a process
// killed part-way never leaves a store directory that is partly deleted
// (a later install would take it for complete). No package name begins
// with ".", so the name never meets a package's directory.
constexpr std::string_view kTrashPrefix = ".gc-";

bool IsTrash(std::string_view name) { return name.starts_with(kTrashPrefix); }

// The root of rel below home (rel empty: home itself), or none when it is
// missing.
base::Result<std::optional<base::fs::Root>> OpenIfPresent(const std::string& home,
                                                          std::string_view rel) {
  base::Result<base::fs::Root> root =
      rel.empty() ? base::fs::Root::Open(home) : internal::OpenBelow(home, rel, false);
  if (root) return std::optional<base::fs::Root>(std::move(*root));
  if (base::fs::IsNotExist(root.error())) return std::optional<base::fs::Root>();
  return std::unexpected(root.error());
}

// Deletes what interrupted runs left in the store's trash directories
// (nothing when dry_run), counting what that frees into report.
base::Error EmptyTrash(const base::fs::Root& store, bool dry_run, base::fs::FreedSpace& freed,
                       GCReport& report) {
  return base::fs::ForEachAbandoned(store.Path(), kTrashPrefix, [&](const std::string& trash) {
    report.FreedBytes += freed.RemoveTree(trash);
    if (dry_run) return base::Error();
    return store.RemoveAll(base::path::Base(trash), /*open_up=*/true);
  });
}

// Moves the directory rel (below the store) into the run's held trash
// directory in one rename, as its entry "<n>", and deletes it there; then
// the name and version directories it leaves empty, so that no later walk
// of the store reads them.
base::Error RemoveStoreDir(const base::fs::Root& store, const base::fs::HeldDir& trash,
                           const std::string& rel, size_t n) {
  // A directory moves to another parent only with its own write bit, which
  // a complete store directory has lost.
  if (base::Error err = store.Chmod(rel, 0700)) return err;
  const std::string entry = internal::Child(trash.Name(), std::to_string(n));
  if (base::Error err = store.Rename(rel, entry)) return err;
  if (base::Error err = store.RemoveAll(entry, /*open_up=*/true)) return err;
  store.RemoveEmptyDirs(base::path::Dir(rel));
  return {};
}

// Removes the store directories rels, each through the run's trash.
base::Error RemoveStoreDirs(const base::fs::Root& store, const std::vector<std::string>& rels) {
  // One trash directory for the run, held while it is emptied.
  base::Result<base::fs::HeldDir> trash = base::fs::HeldDir::Create(store, kTrashPrefix);
  if (!trash) return trash.error();
  for (size_t i = 0; i < rels.size(); ++i) {
    if (base::Error err = RemoveStoreDir(store, *trash, rels[i], i)) {
      (void)store.RemoveAll(trash->Name(), /*open_up=*/true);
      return err;
    }
  }
  return store.RemoveAll(trash->Name(), /*open_up=*/true);
}

}  // namespace

base::Partial<GCReport> GC(const std::string& data_home, const std::string& cache_home,
                           bool dry_run) {
  base::fs::FreedSpace freed;
  return GC(data_home, cache_home, dry_run, freed);
}

base::Partial<GCReport> GC(const std::string& data_home, const std::string& cache_home,
                           bool dry_run, base::fs::FreedSpace& freed) {
  GCReport report;
  base::Result<std::vector<Receipt>> receipts = ListInstalled(data_home);
  if (!receipts) return {GCReport{}, receipts.error()};
  std::unordered_set<std::string> referenced;  // store directories below the store
  for (const Receipt& r : *receipts) {
    referenced.insert(internal::StoreRel(r.Name, r.Version, r.Platform));
  }
  // Everything is found and removed beneath the roots of the store and of
  // the cache, so that no directory of either replaced by a link leads a
  // removal outside.
  const std::string store_dir = StoreDir(data_home);
  base::Result<std::optional<base::fs::Root>> store = OpenIfPresent(data_home, kStoreDirName);
  if (!store) return {std::move(report), store.error()};
  base::Result<std::optional<base::fs::Root>> cache = OpenIfPresent(cache_home, "");
  if (!cache) return {std::move(report), cache.error()};

  // Store directories: every directory below store/ that holds a manifest,
  // and the staging directories that interrupted materialisations left
  // (held here until they are removed, so that no run takes them meanwhile).
  std::unordered_set<std::string> keep;   // digests listed by kept store directories
  std::vector<std::string> removed_dirs;  // RemovedStoreDirs below the store
  std::vector<base::fs::UniqueFd> abandoned;
  auto visit_store = [&](int, const std::string& rel, const base::fs::DirEntry& e) -> base::Error {
    if (!e.IsDir()) return {};
    if (IsTrash(e.name) && rel == e.name) return base::fs::ErrSkipDir;
    const std::string path = internal::Child(store_dir, rel);
    if (e.name.starts_with(kStoreStagingPrefix)) {
      // A live materialisation's is left alone, filled or not.
      base::Result<std::optional<base::fs::UniqueFd>> taken = base::fs::TakeAbandoned(path);
      if (!taken) return taken.error();
      if (*taken) {
        abandoned.push_back(std::move(**taken));
        report.RemovedStoreDirs.push_back(path);
        removed_dirs.push_back(rel);
      }
      return base::fs::ErrSkipDir;
    }
    const std::string manifest_rel = internal::Child(rel, manifest::kManifestFile);
    base::Result<bool> has_manifest = internal::Exists(**store, manifest_rel);
    if (!has_manifest) return has_manifest.error();
    if (!*has_manifest) return {};
    if (referenced.contains(rel)) {
      // A manifest that cannot be read keeps the directory but no blob.
      base::Result<manifest::Manifest> m = manifest::Read(internal::Child(store_dir, manifest_rel));
      if (m) {
        for (const manifest::File& f : m->Files) keep.insert(f.Digest);
      }
    } else {
      report.RemovedStoreDirs.push_back(path);
      removed_dirs.push_back(rel);
    }
    return base::fs::ErrSkipDir;
  };
  if (*store) {
    if (base::Error err = internal::WalkBelow(**store, ".", visit_store)) {
      return {std::move(report), err};
    }
  }

  // Blobs: every file of the cache that no kept store directory lists.
  std::vector<std::string> removed_blobs;  // RemovedBlobs below the cache home
  auto visit_blobs = [&](int dir, const std::string& rel,
                         const base::fs::DirEntry& e) -> base::Error {
    if (e.IsDir() || keep.contains("sha256:" + e.name)) return {};
    struct stat st;
    if (::fstatat(dir, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return errno == ENOENT ? base::Error() : (*cache)->ErrorOf("lstat", rel, errno);
    }
    report.RemovedBlobs.push_back(internal::Child(cache_home, rel));
    removed_blobs.push_back(rel);
    report.FreedBytes += freed.Remove(st);
    return {};
  };
  if (*cache) {
    if (base::Error err = internal::WalkBelow(**cache, kBlobsRel, visit_blobs)) {
      return {std::move(report), err};
    }
  }

  // The regular files of the removed store directories; a file counts once
  // its last link is among the removed, so links to blobs count once, and
  // not at all when the blob stays.
  for (const std::string& dir : report.RemovedStoreDirs) {
    report.FreedBytes += freed.RemoveTree(dir);
  }
  // What removals cut short left in the trash goes too, and counts.
  if (*store) {
    if (base::Error e = EmptyTrash(**store, dry_run, freed, report)) {
      return {std::move(report), e};
    }
  }
  if (dry_run) return {std::move(report), {}};

  if (!removed_dirs.empty()) {
    if (base::Error e = RemoveStoreDirs(**store, removed_dirs)) return {std::move(report), e};
  }
  for (const std::string& blob : removed_blobs) {
    if (base::Error e = (*cache)->Remove(blob)) return {std::move(report), e};
  }
  return {std::move(report), {}};
}

}  // namespace qob::store
