#include "internal/store/gc.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

base::Result<struct stat> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return std::unexpected(base::fs::MakePathError("lstat", path, errno));
  }
  return st;
}

// Where a removal starts: the run's "<store>/.gc-*" held directory. A store
// directory is first renamed into it and then deleted, so that a process
// killed part-way never leaves a store directory that is partly deleted
// (a later install would take it for complete). No package name begins
// with ".", so the name never meets a package's directory.
constexpr std::string_view kTrashPrefix = ".gc-";

bool IsTrash(std::string_view name) { return name.starts_with(kTrashPrefix); }

// Deletes what interrupted runs left in the store's trash directories
// (nothing when dry_run), counting what that frees into report.
base::Error EmptyTrash(const std::string& store_dir, bool dry_run, base::fs::FreedSpace& freed,
                       GCReport& report) {
  return base::fs::ForEachAbandoned(store_dir, kTrashPrefix, [&](const std::string& trash) {
    report.FreedBytes += freed.RemoveTree(trash);
    return dry_run ? base::Error() : internal::RemoveTree(trash);
  });
}

// Moves dir (below the store) into the run's held trash directory in one
// rename, as its entry "<n>", and deletes it there; then the name and
// version directories it leaves empty, so that no later walk of the store
// reads them.
base::Error RemoveStoreDir(const base::fs::Root& store, const base::fs::HeldDir& trash,
                           const std::string& dir, size_t n) {
  base::Result<std::string> rel = base::path::Rel(store.Path(), dir);
  if (!rel) return rel.error();
  // A directory moves to another parent only with its own write bit, which
  // a complete store directory has lost.
  if (::chmod(dir.c_str(), 0700) != 0) return base::fs::MakePathError("chmod", dir, errno);
  const std::string entry = trash.Name() + "/" + std::to_string(n);
  if (base::Error err = store.Rename(*rel, entry)) return err;
  if (base::Error err = store.RemoveAll(entry, /*open_up=*/true)) return err;
  store.RemoveEmptyDirs(base::path::Dir(*rel));
  return {};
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
  std::unordered_set<std::string> referenced;
  for (const Receipt& r : *receipts) referenced.insert(r.StorePath);
  const std::string store_dir = StoreDir(data_home);

  // Store directories: every directory below store/ that holds a manifest,
  // and the staging directories that interrupted materialisations left
  // (held here until they are removed, so that no run takes them meanwhile).
  std::unordered_set<std::string> keep;  // digests listed by kept store directories
  std::vector<base::fs::UniqueFd> abandoned;
  base::Error err = internal::WalkBelow(
      store_dir, [&](const std::string& path, const base::fs::DirEntry& e) -> base::Error {
        if (!e.IsDir()) return {};
        if (IsTrash(e.name) && base::path::Dir(path) == store_dir) {
          return base::fs::ErrSkipDir;
        }
        if (e.name.starts_with(kStoreStagingPrefix)) {
          // A live materialisation's is left alone, filled or not.
          base::Result<std::optional<base::fs::UniqueFd>> taken = base::fs::TakeAbandoned(path);
          if (!taken) return taken.error();
          if (*taken) {
            abandoned.push_back(std::move(**taken));
            report.RemovedStoreDirs.push_back(path);
          }
          return base::fs::ErrSkipDir;
        }
        base::Result<bool> has_manifest =
            internal::Exists(internal::Child(path, manifest::kManifestFile));
        if (!has_manifest) return has_manifest.error();
        if (!*has_manifest) return {};
        if (referenced.contains(path)) {
          // A manifest that cannot be read keeps the directory but no blob.
          base::Result<manifest::Manifest> m =
              manifest::Read(internal::Child(path, manifest::kManifestFile));
          if (m) {
            for (const manifest::File& f : m->Files) keep.insert(f.Digest);
          }
        } else {
          report.RemovedStoreDirs.push_back(path);
        }
        return base::fs::ErrSkipDir;
      });
  if (err) return {std::move(report), err};

  // Blobs: every file of the cache that no kept store directory lists.
  err =
      internal::WalkBelow(BlobsDir(cache_home),
                          [&](const std::string& path, const base::fs::DirEntry& e) -> base::Error {
                            if (e.IsDir() || keep.contains("sha256:" + e.name)) return {};
                            base::Result<struct stat> st = Lstat(path);
                            if (!st) {
                              return base::fs::IsNotExist(st.error()) ? base::Error() : st.error();
                            }
                            report.RemovedBlobs.push_back(path);
                            report.FreedBytes += freed.Remove(*st);
                            return {};
                          });
  if (err) return {std::move(report), err};

  // The regular files of the removed store directories; a file counts once
  // its last link is among the removed, so links to blobs count once, and
  // not at all when the blob stays.
  for (const std::string& dir : report.RemovedStoreDirs) {
    report.FreedBytes += freed.RemoveTree(dir);
  }
  // What removals cut short left in the trash goes too, and counts.
  if (base::Error e = EmptyTrash(store_dir, dry_run, freed, report)) {
    return {std::move(report), e};
  }
  if (dry_run) return {std::move(report), {}};

  if (!report.RemovedStoreDirs.empty()) {
    base::Result<base::fs::Root> store = base::fs::Root::Open(store_dir);
    if (!store) return {std::move(report), store.error()};
    // One trash directory for the run, held while it is emptied.
    base::Result<base::fs::HeldDir> trash = base::fs::HeldDir::Create(*store, kTrashPrefix);
    if (!trash) return {std::move(report), trash.error()};
    for (size_t i = 0; i < report.RemovedStoreDirs.size(); ++i) {
      base::Error e = RemoveStoreDir(*store, *trash, report.RemovedStoreDirs[i], i);
      if (e) {
        (void)store->RemoveAll(trash->Name(), /*open_up=*/true);
        return {std::move(report), e};
      }
    }
    if (base::Error e = store->RemoveAll(trash->Name(), /*open_up=*/true)) {
      return {std::move(report), e};
    }
  }
  for (const std::string& blob : report.RemovedBlobs) {
    if (::unlink(blob.c_str()) != 0 && errno != ENOENT) {
      return {std::move(report), base::fs::MakePathError("remove", blob, errno)};
    }
  }
  return {std::move(report), {}};
}

}  // namespace qob::store
