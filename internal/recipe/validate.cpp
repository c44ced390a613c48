// Recipe::Validate: every section rule in the fixed order, the first one
// broken reported.

#include <algorithm>
#include <set>
#include <tuple>

#include "core/base/quote.hpp"
#include "internal/recipe/glob.hpp"
#include "internal/recipe/platform_keys.hpp"
#include "internal/recipe/recipe.hpp"
#include "internal/recipe/rules.hpp"

namespace qob::recipe {

namespace {

// The two kinds of source have opposite rules: a glob target must be empty or end in a slash,
// while a single-file target must not end in one and must be unique.
base::Error ValidateFiles(const Recipe& r) {
  // Holds single-file targets only, so a glob target is not compared with them.
  std::set<std::string_view> targets;
  for (const FileSpec& f : r.Files) {
    if (f.Source.empty()) return base::NewError("file source must not be empty");
    if (IsGlobSource(f.Source)) {
      // An empty target is the payload root. Glob targets are directories
      // and may repeat.
      if (f.Target.empty()) continue;
      if (!f.Target.ends_with('/')) {
        return base::Errorf(
            "file {}: a glob or directory source needs a target directory ending in \"/\" (or "
            "\"\" for the payload root), got {}",
            base::Quote(f.Source), base::Quote(f.Target));
      }
      // The slash is cut off because ValidateRelativePath wants a clean path: share/ is checked as
      // share. A lone slash becomes the empty path and is refused.
      const std::string_view dir = std::string_view(f.Target).substr(0, f.Target.size() - 1);
      if (auto err = manifest::ValidateRelativePath(dir)) {
        return base::Errorf("invalid file target {}: {}", base::Quote(f.Target), err);
      }
      continue;
    }
    // Tested before ValidateRelativePath so that bin/ gets this message and not the general one
    // about clean paths.
    if (f.Target.ends_with('/')) {
      return base::Errorf("file {}: target {} must not end in \"/\" for a single-file source",
                          base::Quote(f.Source), base::Quote(f.Target));
    }
    if (auto err = manifest::ValidateRelativePath(f.Target)) {
      return base::Errorf("invalid file target {}: {}", base::Quote(f.Target), err);
    }
    if (!targets.insert(f.Target).second) {
      return base::Errorf("duplicate file target {}", base::Quote(f.Target));
    }
  }
  return {};
}

// The map is walked in name order, so of several bad entries the one that sorts first is reported.
// The path is checked for form only, not against Files.
base::Error ValidateEntrypoints(const std::map<std::string, std::string>& entrypoints) {
  for (const auto& [name, path] : entrypoints) {
    if (name.empty()) return base::NewError("entrypoint name must not be empty");
    if (auto err = manifest::ValidateRelativePath(path)) {
      return base::Errorf("invalid entrypoint {}: {}", base::Quote(name), err);
    }
  }
  return {};
}

// The variant may be empty and is part of the comparison, so linux/arm/v6 and linux/arm/v7 can
// stand together.
base::Error ValidatePlatforms(const Recipe& r) {
  std::set<std::tuple<std::string_view, std::string_view, std::string_view>> seen;
  for (const platform::Platform& p : r.Platforms) {
    if (p.OS.empty() || p.Arch.empty()) {
      return base::Errorf("invalid platform entry {}", base::Quote(p.String()));
    }
    if (!seen.emplace(p.OS, p.Arch, p.Variant).second) {
      return base::Errorf("duplicate platform {}", base::Quote(p.String()));
    }
  }
  return {};
}

// An operation without platforms skips the key checks. Op names are compared exactly, so copy is
// known and Copy is not.
base::Error ValidateOperations(const Recipe& r) {
  const PlatformKeys declared(r.Platforms);
  for (std::size_t i = 0; i < r.Install.Operations.size(); ++i) {
    const manifest::Operation& op = r.Install.Operations[i];
    if (std::ranges::find(ValidOperations, std::string_view(op.Op)) == ValidOperations.end()) {
      return base::Errorf("install operation {}: unknown op {}", i, base::Quote(op.Op));
    }
    for (const std::string& key : op.Platforms) {
      if (auto err = manifest::ValidatePlatformKey(key)) {
        return base::Errorf("install operation {}: {}", i, err);
      }
      if (!r.Platforms.empty() && !declared.MatchesAny(key)) {
        return base::Errorf(
            "install operation {}: platform {} matches none of the declared platforms ({})", i,
            base::Quote(key), platform::FormatList(r.Platforms));
      }
    }
  }
  return {};
}

}  // namespace

// Moving a check changes which message a recipe with several faults gets, and the tests pin that
// order.
base::Error Recipe::Validate() const {
  // Runs before the type is looked at, so a theme with a broken installer gets the installer's own
  // message first and not the one that a theme has none.
  if (Installer) {
    if (auto err = Installer->Validate()) return err;
  }
  // An image leaves the method here: after validateImage only the var rules are run, and the
  // checks further down are not reached.
  if (IsImage()) {
    if (auto err = validateImage(*this)) return err;
    return validateVars(*this);
  }
  if (auto err = manifest::ValidateIdentity(Name, Version, Type)) return err;
  if (auto err = validateNotImage(*this)) return err;
  if (Files.empty() && Build.Steps.empty()) {
    return base::NewError("recipe must declare at least one file or build step");
  }
  if (!Host.empty() && Type != "plugin") {
    return base::Errorf("host compatibility is only meaningful for type \"plugin\", got {}",
                        base::Quote(Type));
  }
  if (Project) {
    // With nullptr, a logo that is not among Files is accepted.
    if (auto err = Project->Validate(nullptr)) return err;
  }
  if (auto err = validateSite(*this)) return err;
  if (auto err = validateTheme(*this)) return err;
  if (auto err = ValidateFiles(*this)) return err;
  if (auto err = ValidateEntrypoints(Entrypoints)) return err;
  for (const std::string& dir : SharedDirs) {
    if (auto err = manifest::ValidateSharedDirName(dir)) return err;
  }
  for (const std::string& dep : Depends) {
    if (auto err = manifest::ValidatePackageName(dep)) {
      return base::Errorf("invalid depends entry: {}", err);
    }
    if (dep == Name) {
      return base::Errorf("depends entry {} must not be the package's own name", base::Quote(dep));
    }
  }
  // This table, and those of steps and vars, are matched against Platforms before
  // ValidatePlatforms has checked that list. Lookups work all the same, since a duplicate platform
  // adds nothing to the sets, and a bad key is reported before a bad platform.
  if (auto err = validatePlatformEnv(*this, "platform_env", PlatformEnv)) return err;
  if (auto err = validateSteps(*this)) return err;
  if (auto err = validateVars(*this)) return err;
  if (auto err = ValidatePlatforms(*this)) return err;
  if (auto err = validateAttestations(*this)) return err;
  return ValidateOperations(*this);
}

}  // namespace qob::recipe
