#pragma once

// The roots of the local package store: the process-wide store scope, the
// data, cache and state homes and the shared bin directory of application
// "qob", and the fixed directories inside them.
//
// Data home:  store/<name>/<version>/<variant>/   immutable store directories
//             packages/<name>/<version>/receipt.json
//             qob.lock, qob.lock.info, sources.json, credentials.json,
//             profiles/, pins.json, deployments/, current/, ...
// Cache home: blobs/sha256/<first two hex digits>/<64 hex digits>
//             updates.json, image-steps/
//
// The homes are resolved afresh on every call and never created here; the
// operations that write create what they need. The scope is set once by the
// command line before any other thread starts and only read afterwards.

#include <string>
#include <string_view>

#include "core/application.hpp"
#include "core/base/error.hpp"

namespace qob::store {

// Sets the process-wide store scope (initially the user scope).
void SetScope(core::Scope scope);

// True when the process-wide store scope is the system scope.
bool SystemScope();

// The store's application descriptor: name "qob", kind CLI, the process-wide
// scope.
core::Application Application();

// The data home, cache home, state home and shared bin directory of
// Application(), from the directory resolver; its errors are returned
// unchanged.
base::Result<std::string> Home();
base::Result<std::string> CacheHome();
base::Result<std::string> StateHome();
base::Result<std::string> BinDir();

// The fixed directories below their homes.
inline constexpr std::string_view kStoreDirName = "store";        // below the data home
inline constexpr std::string_view kPackagesDirName = "packages";  // below the data home
inline constexpr std::string_view kBlobsRel = "blobs/sha256";     // below the cache home

// Path joins; they touch no file.
std::string StoreDir(const std::string& data_home);     // <data home>/store
std::string PackagesDir(const std::string& data_home);  // <data home>/packages
std::string ProfilesDir(const std::string& data_home);  // <data home>/profiles
std::string BlobsDir(const std::string& cache_home);    // <cache home>/blobs/sha256

}  // namespace qob::store
