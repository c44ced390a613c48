#pragma once

// Materialisation: a verified bundle becomes an immutable store directory,
// <data home>/store/<name>/<version>/<variant>/ holding payload/ and
// zorvik-package.json, with every payload file passed through the blob
// cache so that identical files are stored once. The directory is filled
// under a temporary ".store-*" name beside it and comes into being by one
// rename, complete or not at all.
//
// The caller holds the store lock.

#include <functional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/store/verified.hpp"

namespace qob::store {

// The name prefix of the staging directory of a store directory, beside
// it. Each is held by its materialisation (base/held_dir.hpp); one that
// nobody holds was left by a killed run, and the next materialisation into
// the same version directory, or garbage collection, removes it.
inline constexpr std::string_view kStoreStagingPrefix = ".store-";

struct MaterializeOptions {
  // Bundle files the caller checked against their digests (the pull does as
  // it streams them): one that is unchanged since is not read again, and a
  // missing blob is made of the file itself, by a hard link where the file
  // systems allow (the bundle's file then takes the blob's read-only mode).
  const VerifiedFiles* Verified = nullptr;
  // Runs on a new store directory once it is filled, before it becomes
  // read-only and takes its place (the macOS re-signer replaces files
  // there). It must replace a file by a new one, never write through it:
  // store files share their inodes with the blob cache.
  std::function<void(const std::string& dir)> BeforeSeal{};
};

// Materialises the bundle at bundle_dir, described by m, into data_home
// through the blob cache of cache_home and returns the store directory.
//
// A store directory that exists is reused only when its manifest lists
// exactly m's files (paths, digests and modes, in order): its payload is
// left alone and only its manifest is refreshed (replaced when the bytes to
// store differ). Anything else standing there (the files of another build
// under this name and version, a directory without a readable manifest
// left by an interrupted run, an empty tree) is replaced: the new store
// directory is filled beside it and exchanged with it in one rename, so
// that the directory a receipt names always holds the files its manifest
// lists. For a new store directory each listed file is
// cached (read from bundle_dir/payload only when its blob is missing and
// the caller did not check it, and then checked against its digest) and
// linked or copied into place with its manifest mode & 0555 (no write,
// set-ID or sticky bit); once filled, the store directory loses every write
// bit: its payload directories are 0555, the manifest file 0444, the store
// directory itself 0500 (0555 in the system scope, so that system-wide
// commands work for every user).
//
// Everything the store directory holds is on the disk when it returns
// (durable.hpp), so the receipt written next never names lost files.
//
// Refused before anything is written: a name, version, path or digest that
// cannot become a path, and a store directory that would lie inside another
// package's or hold other packages' store directories (a directory below
// it with a manifest; empty directories do not count). Errors of the cache
// ("digest mismatch: want %s, got %s") and of the file system are returned
// unchanged; the staging directory is removed on every way out.
base::Result<std::string> Materialize(const std::string& data_home, const std::string& cache_home,
                                      const manifest::Manifest& m, const std::string& bundle_dir,
                                      const MaterializeOptions& opts = {});

}  // namespace qob::store
