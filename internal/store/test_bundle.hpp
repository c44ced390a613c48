#pragma once

// Test fixtures of package store: bundles built on disk and small file
// queries. Only the tests include this.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/fs.hpp"
#include "core/base/hash.hpp"
#include "core/base/path.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/platform/platform.hpp"

namespace qob::store::fixture {

struct BundleFile {
  std::string path;
  std::string content;
  uint32_t mode = 0644;
};

// Writes a bundle of name@version at dir: payload/<path> for every file and
// zorvik-package.json (written by manifest::Write), and returns the
// manifest it holds.
inline manifest::Manifest MakeBundle(const std::string& dir, const std::string& name,
                                     const std::string& version,
                                     const std::vector<BundleFile>& files,
                                     std::optional<platform::Platform> platform = std::nullopt) {
  manifest::Manifest m;
  m.SchemaVersion = manifest::SchemaVersion;
  m.Name = name;
  m.Version = version;
  m.Type = "generic";
  m.Description = "test bundle";
  m.Platform = std::move(platform);
  EXPECT_FALSE(base::fs::MkdirAll(dir)) << dir;
  for (const BundleFile& f : files) {
    const std::string path = dir + "/payload/" + f.path;
    EXPECT_FALSE(base::fs::MkdirAll(base::path::Dir(path))) << path;
    EXPECT_FALSE(base::fs::WriteFile(path, f.content, 0600)) << path;
    EXPECT_EQ(::chmod(path.c_str(), f.mode & 07777), 0) << path;
    m.Files.push_back({.Path = f.path,
                       .Digest = base::SHA256Digest(f.content),
                       .Size = static_cast<int64_t>(f.content.size()),
                       .Mode = f.mode});
  }
  EXPECT_FALSE(m.Write(dir)) << dir;
  return m;
}

// MakeBundle, then the manifest as VerifyBundle reads it back.
inline manifest::Manifest VerifiedBundle(
    const std::string& dir, const std::string& name, const std::string& version,
    const std::vector<BundleFile>& files,
    std::optional<platform::Platform> platform = std::nullopt) {
  MakeBundle(dir, name, version, files, std::move(platform));
  base::Result<manifest::Manifest> m = manifest::VerifyBundle(dir);
  EXPECT_TRUE(m) << m.error().message();
  return m ? *m : manifest::Manifest{};
}

// lstat of path; a failure fails the test and gives a zeroed record.
inline struct stat Lstat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

inline mode_t ModeOf(const std::string& path) { return Lstat(path).st_mode & 07777; }

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

inline bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa = Lstat(a), sb = Lstat(b);
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The names in dir, sorted; empty when it cannot be read.
inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  base::Result<std::vector<base::fs::DirEntry>> entries = base::fs::ReadDir(dir);
  if (entries) {
    for (const auto& e : *entries) names.push_back(e.name);
  }
  return names;
}

}  // namespace qob::store::fixture
