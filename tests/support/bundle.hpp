#pragma once

// Package bundles written on disk for tests: payload/<path> for every file
// and zorvik-package.json (written by manifest::Write).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/manifest/manifest.hpp"
#include "internal/platform/platform.hpp"

namespace qob::tests::support {

struct BundleFile {
  std::string path;
  std::string content;
  uint32_t mode = 0644;  // recorded in the manifest; 0 is written to disk as 0644
};

// A manifest of name@version: the current schema version, type "generic",
// description "test bundle", licence "MIT", the platform, no files.
manifest::Manifest TestManifest(const std::string& name, const std::string& version,
                                std::optional<platform::Platform> platform = std::nullopt);

// Writes files under dir/payload with their modes, adds them to m (digest,
// size, mode) and writes m at dir; returns m. A failure fails the test.
manifest::Manifest WriteBundle(const std::string& dir, manifest::Manifest m,
                               const std::vector<BundleFile>& files);

// WriteBundle of TestManifest(name, version, platform).
manifest::Manifest MakeBundle(const std::string& dir, const std::string& name,
                              const std::string& version, const std::vector<BundleFile>& files,
                              std::optional<platform::Platform> platform = std::nullopt);

// MakeBundle, then the manifest as manifest::VerifyBundle reads it back; a
// failure fails the test and gives an empty manifest.
manifest::Manifest VerifiedBundle(const std::string& dir, const std::string& name,
                                  const std::string& version, const std::vector<BundleFile>& files,
                                  std::optional<platform::Platform> platform = std::nullopt);

}  // namespace qob::tests::support
