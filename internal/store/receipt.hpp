#pragma once

// Install receipts, the records that say which package versions are
// installed, one per name and version at
// packages/<name>/<version>/receipt.json in the data home, and the paths of
// store directories, store/<name>/<version>/<variant>/. Everything else in
// the system lists and reads receipts through ListInstalled and ReadReceipt.
//
// Names may hold "/", so the trees of two packages could nest (a@b and a/b@c
// share packages/a/b). WriteReceipt refuses a receipt directory that lies
// inside another receipt's directory or holds other receipts' directories,
// and Materialize does the same for store directories, so removing one
// package's directory never takes another's with it.
//
// Changes are made under the store lock held by the caller; readers may run
// without it, since every file is replaced by one rename.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/time.hpp"
#include "internal/platform/platform.hpp"

namespace qob::store {

// The install record of one package version. JSON keys in field order:
// name, version, type, platform (left out when absent), reference, digest
// and entrypoints (left out when empty), installed_at. StorePath is never
// written: it is computed from name, version and platform on every read.
struct Receipt {
  std::string Name{};
  std::string Version{};
  std::string Type{};
  std::optional<platform::Platform> Platform{};  // absent for a platform-neutral package
  std::string Reference{};                       // the reference installed from
  std::string Digest{};                          // what the reference resolved to
  std::map<std::string, std::string> Entrypoints{};
  base::Time InstalledAt{};  // UTC
  std::string StorePath{};   // filled on read

  friend bool operator==(const Receipt&, const Receipt&) = default;
};

// The JSON value of a receipt (without StorePath) and its lenient decoding
// (keys matched without regard to case, unknown keys ignored).
base::json::Value ToJSON(const Receipt& r);
base::Error FromJSON(const base::json::Value& value, Receipt& out);

// "neutral" for no platform or one without OS and architecture; else the
// platform's text form with every "/" turned into "-" (linux-arm-v7).
std::string VariantDir(const std::optional<platform::Platform>& platform);

// <data home>/store/<name>/<version>/<variant>; a join, no file is touched.
std::string PackageStoreDir(const std::string& data_home, const std::string& name,
                            const std::string& version,
                            const std::optional<platform::Platform>& platform);

// <data home>/packages/<name>/<version>; a join, no file is touched.
std::string ReceiptDir(const std::string& data_home, const std::string& name,
                       const std::string& version);

namespace internal {

// The same places below their roots: <name>/<version>/<variant> below the
// store directory, packages/<name>/<version> below the data home.
std::string StoreRel(const std::string& name, const std::string& version,
                     const std::optional<platform::Platform>& platform);
std::string ReceiptRel(const std::string& name, const std::string& version);

}  // namespace internal

// The receipt of name and version with StorePath set from the receipt's own
// name, version and platform. A name or version that cannot be a path, a
// read or decode error (a missing file gives the not-found error) and a
// stored identity that cannot be a path are returned as errors.
base::Result<Receipt> ReadReceipt(const std::string& data_home, const std::string& name,
                                  const std::string& version);

// Writes r (two-space indentation, final newline, mode 0600) to its receipt
// file through a temporary ".receipt-*.json" file and one rename, creating
// the directory (0755). Refuses a name or version that cannot be a path and
// a receipt directory that would nest with another receipt's (empty
// directories below it do not count).
base::Error WriteReceipt(const std::string& data_home, const Receipt& r);

// Every receipt.json under <data home>/packages at any depth, sorted by
// Name, then Version, as byte strings. No packages directory gives an empty
// list; a receipt removed while the listing runs is left out; any other
// failure ends the listing and is returned.
base::Result<std::vector<Receipt>> ListInstalled(const std::string& data_home);

// The receipts of every installed version of name: what ListInstalled
// gives for that name, read from packages/<name>/ alone, so that its cost
// does not grow with the rest of the store. Sorted by Version as byte
// strings; a name that cannot be a path is refused; a receipt there that
// records another name is not one of name's.
base::Result<std::vector<Receipt>> ListVersions(const std::string& data_home,
                                                const std::string& name);

}  // namespace qob::store
