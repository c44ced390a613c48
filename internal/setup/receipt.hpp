#pragma once

// Setup receipts: the record of exactly what install operations wrote, one
// JSON file per package at <home>/setup/<package name>.json (a name with
// slashes gives subdirectories). The planner compares against them; the
// applier rewrites them after each package it applied; removals delete
// exactly what they list.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/time.hpp"

namespace qob::setup {

// One file written: absolute path, "sha256:..." digest of the bytes, and
// the permission bits (420 for 0644).
struct AppliedFile {
  std::string Path{};
  std::string Digest{};
  uint32_t Mode = 0;

  friend bool operator==(const AppliedFile&, const AppliedFile&) = default;
};

// The VS Code extension installed: the declared id and the VSIX version.
struct AppliedExtension {
  std::string ID{};
  std::string Version{};

  friend bool operator==(const AppliedExtension&, const AppliedExtension&) = default;
};

// One applied operation. Files is null (absent) for VS Code extensions.
struct AppliedOp {
  std::string Op{};
  std::string Key{};
  std::string Label{};
  std::string Root{};  // the directory its files belong under
  std::optional<std::vector<AppliedFile>> Files{};
  std::optional<AppliedExtension> Extension{};

  friend bool operator==(const AppliedOp&, const AppliedOp&) = default;
};

// The receipt of one package.
struct Receipt {
  std::string Name{};
  std::string Version{};
  std::vector<AppliedOp> Operations{};
  base::Time AppliedAt{};  // UTC

  friend bool operator==(const Receipt&, const Receipt&) = default;
};

// Whether the recorded file is still what qob setup wrote there: nothing
// stands at its path, or a regular file (not a link) of its digest. Only
// such a file is removed; any other is someone else's now.
bool asWritten(const AppliedFile& f);

// The operation of r recorded under key; null when r has none.
const AppliedOp* findOp(const Receipt& r, std::string_view key);

// <home>/setup.
std::string receiptsDir(std::string_view home);

// setup/<name>.json, the receipt below the data home, or an error for a
// name that would leave setup (empty, absolute, or with an empty, "." or
// ".." element).
base::Result<std::string> receiptRel(std::string_view name);

// <home>/setup/<name>.json (<home>/ and receiptRel).
base::Result<std::string> receiptPath(std::string_view home, std::string_view name);

// The receipt's file text: JSON indented by two spaces, a final newline.
std::string EncodeReceipt(const Receipt& r);

// Every receipt under <home>/setup, sorted by name; a missing directory
// gives none. Files whose names begin with "." are not read.
base::Result<std::vector<Receipt>> ListReceipts(std::string_view home);

// Replaces the receipt file atomically (mode 0600), or deletes it when the
// receipt has no operations and prunes the directories that left empty
// below <home>/setup; either beneath the data home, never through a link
// inside it.
base::Error writeReceipt(std::string_view home, const Receipt& r);

// True when path is absolute, clean and strictly below root, which itself
// is absolute, clean and not "/". Recorded paths are checked with it before
// anything is moved or deleted.
bool insideRoot(std::string_view path, std::string_view root);

// Deletes dir and its parents while they are empty directories strictly
// below root, beneath root without following a link
// (base::fs::Root::RemoveEmptyDirs); root itself is never deleted.
void pruneEmptyDirs(std::string dir, std::string_view root);

}  // namespace qob::setup
