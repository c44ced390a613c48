/*
 * Builds bundles in layers: TestManifest fills a record, WriteBundle writes the payload and
 * completes the record, and VerifiedBundle reads the outcome back from disk. Failures are noted
 * with EXPECT macros, so a helper carries on after one and still returns a manifest.
 */
#include "tests/support/bundle.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/hash.hpp"
#include "core/base/path.hpp"

namespace qob::tests::support {

manifest::Manifest TestManifest(const std::string& name, const std::string& version,
                                std::optional<platform::Platform> platform) {
  manifest::Manifest m;
  m.SchemaVersion = manifest::SchemaVersion;
  m.Name = name;
  m.Version = version;
  m.Type = "generic";
  m.Description = "test bundle";
  m.License = "MIT";
  m.Platform = std::move(platform);
  return m;
}

manifest::Manifest WriteBundle(const std::string& dir, manifest::Manifest m,
                               const std::vector<BundleFile>& files) {
  EXPECT_FALSE(base::fs::MkdirAll(dir + "/payload")) << dir;
  for (const BundleFile& f : files) {
    const std::string path = dir + "/payload/" + f.path;
    EXPECT_FALSE(base::fs::MkdirAll(base::path::Dir(path))) << path;
    // The chmod below gives the final mode, because the umask can take bits from a file's creation
    // mode but not from chmod.
    EXPECT_FALSE(base::fs::WriteFile(path, f.content, 0600)) << path;
    // The mask drops file type bits: 0100755 becomes 0755. The manifest entry keeps f.mode as
    // given.
    const mode_t mode = f.mode == 0 ? 0644 : f.mode & 07777;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    m.Files.push_back({.Path = f.path,
                       .Digest = base::SHA256Digest(f.content),
                       .Size = static_cast<int64_t>(f.content.size()),
                       .Mode = f.mode});
  }
  // Written last, once m lists each payload file.
  EXPECT_FALSE(m.Write(dir)) << dir;
  return m;
}

manifest::Manifest MakeBundle(const std::string& dir, const std::string& name,
                              const std::string& version, const std::vector<BundleFile>& files,
                              std::optional<platform::Platform> platform) {
  return WriteBundle(dir, TestManifest(name, version, std::move(platform)), files);
}

manifest::Manifest VerifiedBundle(const std::string& dir, const std::string& name,
                                  const std::string& version, const std::vector<BundleFile>& files,
                                  std::optional<platform::Platform> platform) {
  MakeBundle(dir, name, version, files, std::move(platform));
  base::Result<manifest::Manifest> m = manifest::VerifyBundle(dir);
  // The message is built only on failure, so error() is not called on a success.
  EXPECT_TRUE(m) << m.error().message();
  return m ? *m : manifest::Manifest{};
}

}  // namespace qob::tests::support
