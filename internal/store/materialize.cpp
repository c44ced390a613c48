#include "internal/store/materialize.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/base/fs.hpp"
#include "core/base/hash.hpp"
#include "core/base/held_dir.hpp"
#include "core/base/kill_point.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "core/base/root.hpp"
#include "internal/store/blob.hpp"
#include "internal/store/durable.hpp"
#include "internal/store/file_util.hpp"
#include "internal/store/home.hpp"
#include "internal/store/receipt.hpp"

namespace qob::store {

namespace {

bool SameIdentityAndFiles(const manifest::Manifest& a, const manifest::Manifest& b) {
  return a.Name == b.Name && a.Version == b.Version && a.Files == b.Files;
}

// The bytes of zorvik-package.json to store: the bundle's own when they
// describe the same package with the same files, else m encoded.
base::Result<std::string> ManifestBytes(const manifest::Manifest& m,
                                        const std::string& bundle_dir) {
  base::Result<std::string> own =
      base::fs::ReadFile(internal::Child(bundle_dir, manifest::kManifestFile));
  if (own) {
    base::Result<manifest::Manifest> decoded = manifest::Unmarshal(*own);
    if (decoded && SameIdentityAndFiles(*decoded, m)) return std::move(*own);
  }
  return manifest::Marshal(m);
}

// Everything in m that becomes a path, checked before anything is written.
base::Error CheckManifestPaths(const manifest::Manifest& m) {
  if (base::Error err = internal::CheckIdentity(m.Name, m.Version)) return err;
  if (m.Platform) {
    if (base::Error err = internal::CheckPathText(VariantDir(m.Platform))) return err;
  }
  for (const manifest::File& f : m.Files) {
    if (base::Error err = manifest::ValidateRelativePath(f.Path)) {
      return base::Errorf("invalid package path {}: {}", base::Quote(f.Path), err);
    }
    if (base::Error err = internal::CheckPathText(f.Path)) return err;
    if (!base::IsSHA256Digest(f.Digest)) {
      return base::Errorf("unsupported digest {}", base::Quote(f.Digest));
    }
  }
  return {};
}

// Whether a store directory's files are exactly m's: the same paths,
// digests and modes, in the same order.
bool SameFiles(const manifest::Manifest& stored, const manifest::Manifest& m) {
  return std::equal(stored.Files.begin(), stored.Files.end(), m.Files.begin(), m.Files.end(),
                    [](const manifest::File& a, const manifest::File& b) {
                      return a.Path == b.Path && a.Digest == b.Digest && a.Mode == b.Mode;
                    });
}

// Whether a directory below rel holds a manifest: the store directory of
// another package whose name continues rel's path.
base::Result<bool> HoldsStoreDirs(const base::fs::Root& store, const std::string& rel) {
  static const base::Error kFound = base::Sentinel("found");
  base::Error err = internal::WalkBelow(
      store, rel, [&](int, const std::string& path, const base::fs::DirEntry& e) {
        if (!e.IsDir()) return base::Error();
        base::Result<bool> has =
            internal::Exists(store, internal::Child(path, manifest::kManifestFile));
        if (!has) return has.error();
        return *has ? kFound : base::Error();
      });
  if (err == kFound) return true;
  if (err) return std::unexpected(err);
  return false;
}

// What stands at a store directory's place.
enum class Place {
  kFree,     // nothing
  kReuse,    // the store directory of exactly these files
  kReplace,  // something to replace: another package's files under this
             // name and version, an incomplete directory, an empty tree
};

// Refuses a destination rel below the store (dest is its path) that would
// nest with another package's store directory: one of its ancestors below
// store/ holds a manifest, or it holds other packages' store directories.
// Otherwise tells what stands there.
base::Result<Place> CheckPlace(const base::fs::Root& store, const manifest::Manifest& m,
                               const std::string& rel, const std::string& dest) {
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    const std::string ancestor = rel.substr(0, slash);
    base::Result<bool> taken =
        internal::Exists(store, internal::Child(ancestor, manifest::kManifestFile));
    if (!taken) return std::unexpected(taken.error());
    if (*taken) {
      return std::unexpected(base::Errorf(
          "{}@{}: store directory {} lies inside the store directory {} of another package", m.Name,
          m.Version, dest, internal::Child(store.Path(), ancestor)));
    }
  }
  base::Result<bool> exists = internal::Exists(store, rel);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return Place::kFree;
  base::Result<bool> is_store =
      internal::Exists(store, internal::Child(rel, manifest::kManifestFile));
  if (!is_store) return std::unexpected(is_store.error());
  if (*is_store) {
    // A manifest that cannot be read is no evidence of what is there.
    base::Result<manifest::Manifest> stored =
        manifest::Read(internal::Child(dest, manifest::kManifestFile));
    return stored && SameFiles(*stored, m) ? Place::kReuse : Place::kReplace;
  }
  base::Result<bool> others = HoldsStoreDirs(store, rel);
  if (!others) return std::unexpected(others.error());
  if (*others) {
    return std::unexpected(base::Errorf("{}@{}: {} holds the store directories of other packages",
                                        m.Name, m.Version, dest));
  }
  return Place::kReplace;
}

// The refresh step for the store directory rel of the same files; the
// directory is read-only, and is so again afterwards.
base::Error Refresh(const base::fs::Root& store, const std::string& rel, const std::string& bytes) {
  const std::string manifest_rel = internal::Child(rel, manifest::kManifestFile);
  base::Result<std::string> current =
      base::fs::ReadFile(internal::Child(store.Path(), manifest_rel));
  if (!current || *current == bytes) return {};
  return internal::WithWritableDir(
      store, rel, [&] { return store.WriteFileAtomic(manifest_rel, bytes, ".manifest-*", 0444); });
}

// Writes the manifest bytes to a new file in the staging directory with
// exactly 0444.
base::Error WriteManifestFile(const base::fs::Root& staging, const std::string& bytes) {
  const std::string path = staging.PathOf(manifest::kManifestFile);
  base::Result<base::fs::UniqueFd> fd =
      staging.OpenFile(manifest::kManifestFile, O_WRONLY | O_CREAT | O_EXCL, 0444);
  if (!fd) return fd.error();
  if (base::Error err = base::fs::WriteAll(fd->get(), bytes, path)) return err;
  if (::fchmod(fd->get(), 0444) != 0) return base::fs::MakePathError("chmod", path, errno);
  return fd->Close(path);
}

// What filling a staging directory made that the syncs must cover.
struct Filled {
  std::vector<internal::PendingBlob> blobs;  // new blobs, not yet named
  std::vector<std::string> contents;         // paths of files of new bytes
};

// The record of f's bundle file at source when the caller checked it and it
// is unchanged since, else null.
const VerifiedFile* Checked(const VerifiedFiles* verified, const manifest::File& f,
                            const std::string& source) {
  if (verified == nullptr) return nullptr;
  auto it = verified->find(f.Path);
  if (it == verified->end() || it->second.Digest != f.Digest || it->second.Size != f.Size ||
      !StillVerified(source, it->second)) {
    return nullptr;
  }
  return &it->second;
}

// The bundle a materialisation reads from, opened when first needed: a
// bundle whose blobs are all cached is never read.
struct Bundle {
  std::string dir;
  std::optional<base::fs::Root> root{};

  base::Result<const base::fs::Root*> Open() {
    if (!root) {
      base::Result<base::fs::Root> opened = base::fs::Root::Open(dir, "the bundle");
      if (!opened) return std::unexpected(opened.error());
      root = std::move(*opened);
    }
    return &*root;
  }
};

// The new blob of f in shard: made of the bundle's file source itself when
// it is checked, else read from it and hashed.
base::Result<internal::PendingBlob> NewBlob(const base::fs::Root& shard, const manifest::File& f,
                                            uint32_t mode, Bundle& bundle,
                                            const std::string& source, bool checked) {
  base::Result<const base::fs::Root*> from = bundle.Open();
  if (!from) return std::unexpected(from.error());
  if (checked) return internal::AdoptBlob(shard, f.Digest, **from, source, mode);
  // Links inside the bundle are read through; none leads out of it.
  base::Result<base::fs::UniqueFd> in =
      (*from)->OpenFile(source, O_RDONLY, 0, base::fs::Root::Links::kBeneath);
  if (!in) return std::unexpected(in.error());
  internal::PendingBlob blob;
  auto [n, err] = internal::WriteBlob(
      shard, f.Digest, internal::FdReader(in->get(), (*from)->PathOf(source)), mode, &blob);
  (void)n;
  if (err) return std::unexpected(err);
  return blob;
}

// Whether the blob name is in shard (a status query, links followed, as
// HasBlob's); a missing shard holds none.
base::Result<bool> Present(const base::fs::Root* shard, const std::string& name) {
  if (shard == nullptr) return false;
  struct stat st;
  if (::fstatat(shard->fd(), name.c_str(), &st, 0) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(base::fs::MakePathError("stat", shard->PathOf(name), errno));
}

// A file placed into the store: its blob, by name in its shard.
struct Source {
  const base::fs::Root* shard = nullptr;
  std::string name;
};

// Fills the staging directory: every payload file, then the manifest.
base::Error Fill(const base::fs::Root& staging, internal::Shards& shards, Bundle& bundle,
                 const manifest::Manifest& m, const std::string& bytes,
                 const VerifiedFiles* verified, Filled& out) {
  // Each payload directory, created and opened once ("." is payload/).
  std::unordered_map<std::string, base::fs::Root> dirs;
  std::unordered_map<std::string, Source> pending_of;  // digest to its new blob
  for (const manifest::File& f : m.Files) {
    // No write bit: store files are immutable, and in a system-wide store
    // no user may change a program that others run.
    const uint32_t mode = f.Mode & 0555;
    Source source = pending_of[f.Digest];
    if (source.shard == nullptr) {
      const std::string bundle_file = "payload/" + f.Path;
      const VerifiedFile* checked = Checked(verified, f, internal::Child(bundle.dir, bundle_file));
      base::Result<const base::fs::Root*> shard = shards.Of(f.Digest, /*create=*/false);
      if (!shard) return shard.error();
      const std::string name = internal::BlobName(f.Digest);
      base::Result<bool> cached = Present(*shard, name);
      if (!cached) return cached.error();
      // A cached blob that failed the caller's check gives way to the file.
      if (*cached && (checked == nullptr || !checked->ReplacesCached)) {
        source = {.shard = *shard, .name = name};
      } else {
        if (*shard == nullptr) shard = shards.Of(f.Digest, /*create=*/true);
        if (!shard) return shard.error();
        base::Result<internal::PendingBlob> blob =
            NewBlob(**shard, f, mode, bundle, bundle_file, checked != nullptr);
        if (!blob) return blob.error();
        blob->replace = *cached;
        source = {.shard = *shard, .name = blob->temp};
        pending_of[f.Digest] = source;
        out.contents.push_back(blob->shard->PathOf(blob->temp));
        out.blobs.push_back(std::move(*blob));
      }
    }
    // Directories of the payload get exactly 0755 whatever the mask.
    if (dirs.empty()) {
      if (base::Error err = internal::MkdirUnder(staging, "payload", 0755)) return err;
      base::Result<base::fs::Root> payload = staging.OpenDir("payload");
      if (!payload) return payload.error();
      dirs.emplace(".", std::move(*payload));
    }
    const std::string dir = base::path::Dir(f.Path);
    auto in = dirs.find(dir);
    if (in == dirs.end()) {
      const base::fs::Root& payload = dirs.at(".");
      if (base::Error err = internal::MkdirUnder(payload, dir, 0755)) return err;
      base::Result<base::fs::Root> opened = payload.OpenDir(dir);
      if (!opened) return opened.error();
      in = dirs.emplace(dir, std::move(*opened)).first;
    }
    const std::string name = base::path::Base(f.Path);
    base::Result<bool> copied =
        internal::PlaceFile(*source.shard, source.name, in->second, name, mode);
    if (!copied) return copied.error();
    if (*copied) out.contents.push_back(in->second.PathOf(name));
  }
  out.contents.push_back(staging.PathOf(manifest::kManifestFile));
  return WriteManifestFile(staging, bytes);
}

// dir and its ancestors up to and including top.
void AddAncestors(std::string dir, const std::string& top, std::vector<std::string>& out) {
  while (dir.size() > top.size() && dir.starts_with(top)) {
    out.push_back(dir);
    dir = base::path::Dir(dir);
  }
  out.push_back(top);
}

// The directories whose entries make the store directory rel (at dest)
// reachable: its own, those below it, and its ancestors up to the data home.
base::Result<std::vector<std::string>> EntryDirs(const std::string& data_home,
                                                 const base::fs::Root& store,
                                                 const std::string& rel, const std::string& dest) {
  std::vector<std::string> dirs;
  base::Error err = internal::WalkBelow(
      store, rel, [&](int, const std::string& path, const base::fs::DirEntry& e) {
        if (e.IsDir()) dirs.push_back(internal::Child(store.Path(), path));
        return base::Error();
      });
  if (err) return std::unexpected(err);
  AddAncestors(dest, data_home, dirs);
  return dirs;
}

// The second sync: the names of the store directory rel (at dest) and of
// the new blobs become durable.
base::Error SyncNames(const std::string& data_home, const std::string& cache_home,
                      const base::fs::Root& store, const std::string& rel, const std::string& dest,
                      const std::vector<internal::PendingBlob>& blobs) {
  base::Result<std::vector<std::string>> dirs = EntryDirs(data_home, store, rel, dest);
  if (!dirs) return dirs.error();
  std::set<std::string> shards;
  for (const internal::PendingBlob& b : blobs) shards.insert(b.shard->Path());
  for (const std::string& shard : shards) dirs->push_back(shard);
  if (!shards.empty()) AddAncestors(BlobsDir(cache_home), cache_home, *dirs);
  return CurrentSync().Names(*dirs);
}

// Every payload file below the staging directory, for the contents sync
// after the caller's own step may have replaced some.
base::Error AddPayloadFiles(const base::fs::Root& staging, std::vector<std::string>& out) {
  return internal::WalkBelow(staging, "payload",
                             [&](int, const std::string& path, const base::fs::DirEntry& e) {
                               if (e.IsRegular()) out.push_back(staging.PathOf(path));
                               return base::Error();
                             });
}

}  // namespace

base::Result<std::string> Materialize(const std::string& data_home, const std::string& cache_home,
                                      const manifest::Manifest& m, const std::string& bundle_dir,
                                      const MaterializeOptions& opts) {
  if (base::Error err = CheckManifestPaths(m)) return std::unexpected(err);
  // Everything below is reached beneath the roots of the store and of the
  // cache, so that no directory of either replaced by a link leads a write,
  // a chmod or a removal outside.
  const std::string rel = internal::StoreRel(m.Name, m.Version, m.Platform);
  const std::string dest = PackageStoreDir(data_home, m.Name, m.Version, m.Platform);
  base::Result<std::string> bytes = ManifestBytes(m, bundle_dir);
  if (!bytes) return std::unexpected(bytes.error());
  base::Result<base::fs::Root> store = internal::OpenBelow(data_home, kStoreDirName, true);
  if (!store) return std::unexpected(store.error());

  base::Result<Place> place = CheckPlace(*store, m, rel, dest);
  if (!place) return std::unexpected(place.error());
  if (*place == Place::kReuse) {
    if (base::Error err = Refresh(*store, rel, *bytes)) return std::unexpected(err);
    // Its contents were made durable before it got its place; its names
    // may not be yet, when the run that made it ended early.
    if (base::Error err = SyncNames(data_home, cache_home, *store, rel, dest, {})) {
      return std::unexpected(err);
    }
    return dest;
  }

  base::Result<base::fs::Root> cache = base::fs::Root::Create(cache_home, 0755);
  if (!cache) return std::unexpected(cache.error());
  const std::string parent = base::path::Dir(rel);
  (void)store->MkdirAll(parent, 0755);  // a failure shows in the next step
  base::Result<base::fs::Root> version = store->OpenDir(parent);
  if (!version) return std::unexpected(version.error());
  // Private to its owner in the user scope; readable by every user of
  // system-wide commands in the system scope.
  const mode_t dir_mode = SystemScope() ? 0755 : 0700;
  base::Result<base::fs::HeldDir> held =
      base::fs::HeldDir::Create(*version, kStoreStagingPrefix, dir_mode);
  if (!held) return std::unexpected(held.error());
  const std::string& name = held->Name();  // the staging directory's, in the version directory
  Filled filled;
  auto fail = [&](base::Error err) -> base::Result<std::string> {
    for (const internal::PendingBlob& b : filled.blobs) (void)b.shard->Remove(b.temp);
    (void)version->RemoveAll(name, /*open_up=*/true);
    return std::unexpected(err);
  };
  base::Result<base::fs::Root> staging = version->OpenDir(name);
  if (!staging) return fail(staging.error());
  Bundle bundle{.dir = bundle_dir};
  internal::Shards shards(*cache);
  if (base::Error err = Fill(*staging, shards, bundle, m, *bytes, opts.Verified, filled)) {
    return fail(err);
  }
  base::KillPoint("store:filled");
  if (opts.BeforeSeal) {
    opts.BeforeSeal(held->Path());
    if (base::Error err = AddPayloadFiles(*staging, filled.contents)) return fail(err);
  }
  // First sync: every new byte is on the disk before anything names it.
  if (base::Error err = CurrentSync().Contents(filled.contents)) return fail(err);
  for (const internal::PendingBlob& b : filled.blobs) {
    if (base::Error err = internal::NameBlob(b)) return fail(err);
  }
  if (base::Error err = internal::Seal(*version, name)) return fail(err);
  const std::string variant = base::path::Base(rel);
  if (*place == Place::kReplace) {
    // In one step, so that the store directory is never missing nor half
    // replaced.
    if (base::Error err = version->Exchange(name, variant)) return fail(err);
    // The old content, now under the staging name; should this fail or the
    // process end first, garbage collection removes it as a leftover.
    (void)version->RemoveAll(name, /*open_up=*/true);
  } else if (base::Error err = version->Rename(name, variant, /*no_replace=*/true)) {
    return fail(err);
  }
  // Second sync: the names, before the receipt that relies on them.
  if (base::Error err = SyncNames(data_home, cache_home, *store, rel, dest, filled.blobs)) {
    return std::unexpected(err);
  }
  return dest;
}

}  // namespace qob::store
