// Whole-manifest validation and the verification of a bundle directory.

#include <filesystem>
#include <limits>

#include "core/base/quote.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/manifest/verify_known.hpp"

namespace qob::manifest {

namespace {

// The limits and messages of the two platform-neutral web package types.
struct ContentRules {
  std::string_view kind;       // "site" or "theme"
  std::string_view root_file;  // the file that must be at the payload root
  size_t max_files;
  int64_t max_file_size;
  int64_t max_total_size;
};

constexpr ContentRules kSiteRules = {"site", "hovask-site.json", SiteMaxFiles, SiteMaxFileSize,
                                     SiteMaxTotalSize};
constexpr ContentRules kThemeRules = {"theme", "theme.yaml", ThemeMaxFiles, ThemeMaxFileSize,
                                      ThemeMaxTotalSize};

base::Error ValidateContent(const Manifest& m, const FileSet& files, const ContentRules& rules) {
  if (m.Platform) {
    return base::Errorf("a {} is platform-neutral: it must not have a platform", rules.kind);
  }
  if (!m.Entrypoints.empty() || !m.SharedDirs.empty() || !m.Operations.empty() || !m.Host.empty() ||
      !m.Capabilities.empty()) {
    return base::Errorf(
        "a {} has no entrypoints, shared_dirs, install operations, host or capabilities",
        rules.kind);
  }
  if (!files.contains(std::string(rules.root_file))) {
    return base::Errorf("a {} needs {} at its payload root", rules.kind, rules.root_file);
  }
  if (m.Files.size() > rules.max_files) {
    return base::Errorf("a {} has at most {} files, this one {}", rules.kind, rules.max_files,
                        m.Files.size());
  }
  if (rules.kind == "site" && m.Site) {
    if (auto err = m.Site->Validate()) return err;
  }
  // Sizes are non-negative here (the per-file rule refuses others); the total
  // saturates instead of overflowing, which still exceeds every limit.
  int64_t total = 0;
  for (const File& f : m.Files) {
    if (f.Size > rules.max_file_size) {
      return base::Errorf("{} file {}: {} bytes, at most {}", rules.kind, base::Quote(f.Path),
                          f.Size, rules.max_file_size);
    }
    if (__builtin_add_overflow(total, f.Size, &total)) {
      total = std::numeric_limits<int64_t>::max();
    }
  }
  if (total > rules.max_total_size) {
    return base::Errorf("a {} has at most {} bytes, this one {}", rules.kind, rules.max_total_size,
                        total);
  }
  return {};
}

}  // namespace

base::Error Manifest::Validate() const {
  if (SchemaVersion != manifest::SchemaVersion) {
    return base::Errorf("unsupported schema version {} (want {})", SchemaVersion,
                        manifest::SchemaVersion);
  }
  if (auto err = ValidateIdentity(Name, Version, Type)) return err;
  if (Files.empty()) return base::NewError("package contains no files");
  // Printed in rows and lines: one line each (the description is free text,
  // shown only through the output cleaners).
  if (!License.empty()) {
    if (auto err = ValidateOneLine("license", License)) return err;
  }
  if (!Host.empty()) {
    if (auto err = ValidateOneLine("host", Host)) return err;
  }
  for (const std::string& tag : Tags) {
    if (auto err = ValidateOneLine("tag", tag)) return err;
  }
  for (const std::string& capability : Capabilities) {
    if (auto err = ValidateOneLine("capability", capability)) return err;
  }

  FileSet files;
  files.reserve(Files.size());
  for (const File& f : Files) {
    if (auto err = ValidateRelativePath(f.Path)) {
      return base::Errorf("invalid package path {}: {}", base::Quote(f.Path), err);
    }
    if (!files.insert(f.Path).second) {
      return base::Errorf("duplicate package path {}", base::Quote(f.Path));
    }
    if (!f.Digest.starts_with("sha256:") || f.Digest.size() != 71) {
      return base::Errorf("invalid digest for {}", base::Quote(f.Path));
    }
    if (f.Size < 0) return base::Errorf("invalid size {} for {}", f.Size, base::Quote(f.Path));
  }

  for (const auto& [name, target] : Entrypoints) {
    if (name.empty()) return base::NewError("entrypoint name must not be empty");
    if (auto err = ValidateCommandName(name)) return base::Errorf("entrypoint: {}", err);
    if (!files.contains(target)) {
      return base::Errorf("entrypoint {} refers to missing file {}", base::Quote(name),
                          base::Quote(target));
    }
  }
  for (const std::string& dir : SharedDirs) {
    if (auto err = ValidateSharedDirName(dir)) return err;
  }
  for (const std::string& dep : Depends) {
    if (auto err = ValidatePackageName(dep)) return base::Errorf("invalid depends entry: {}", err);
  }
  if (auto err = ValidateOperations(*this, files)) return err;
  if (Project) {
    if (auto err = Project->Validate(&files)) return err;
  }
  if (Site && Type != "site") {
    return base::Errorf("site is only meaningful for type {}, got {}", base::Quote("site"),
                        base::Quote(Type));
  }
  if (Type == "site") return ValidateContent(*this, files, kSiteRules);
  if (Type == "theme") return ValidateContent(*this, files, kThemeRules);
  return {};
}

base::Result<base::FileDigest> DigestFile(const std::string& path) {
  return base::DigestFile(path);
}

base::Result<Manifest> VerifyBundle(const std::string& dir) { return VerifyBundle(dir, {}); }

base::Result<Manifest> VerifyBundle(const std::string& dir,
                                    const std::map<std::string, base::FileDigest>& known) {
  const std::filesystem::path root(dir);
  auto m = Read((root / kManifestFile).string());
  if (!m) return m;
  for (const File& f : m->Files) {
    auto it = known.find(f.Path);
    auto got = it != known.end() ? base::Result<base::FileDigest>(it->second)
                                 : DigestFile((root / "payload" / f.Path).string());
    if (!got) return std::unexpected(base::Errorf("verify {}: {}", f.Path, got.error()));
    if (got->digest != f.Digest || got->size != f.Size) {
      return std::unexpected(base::Errorf("integrity check failed for {}", f.Path));
    }
  }
  return m;
}

}  // namespace qob::manifest
