// The legacy flat JSON project file qob.json: reading, checking and the
// upgrade to a recipe.

#include <nlohmann/json.hpp>

#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "core/base/quote.hpp"
#include "internal/recipe/recipe.hpp"

namespace qob::recipe {

namespace json = base::json;

namespace {

// Stops at the first field that fails, which can leave out partly filled; the caller drops it in
// that case.
base::Error DecodeFile(const base::json::Value& value, LegacyFile& out) {
  if (auto err = json::CheckRecord(value, "LegacyFile")) return err;
  if (auto err = json::Field(value, "source", out.Source)) return err;
  if (auto err = json::Field(value, "target", out.Target)) return err;
  return json::Field(value, "mode", out.Mode);
}

// Fields are read in a fixed order, so with several bad ones the earliest in this order is
// reported.
base::Error DecodeProject(const base::json::Value& value, LegacyProject& out) {
  if (auto err = json::CheckRecord(value, "LegacyProject")) return err;
  if (auto err = json::Field(value, "name", out.Name)) return err;
  if (auto err = json::Field(value, "version", out.Version)) return err;
  if (auto err = json::Field(value, "type", out.Type)) return err;
  if (auto err = json::Field(value, "description", out.Description)) return err;
  if (auto err = json::Field(value, "license", out.License)) return err;
  // The list is built in a local vector and moved into out only once every element has decoded, so
  // a bad element leaves out.Files as it was.
  if (auto err = json::Field(value, "files", [&](const base::json::Value& files) {
        std::vector<LegacyFile> decoded;
        if (auto err = json::Elements(files, [&](const base::json::Value& element) {
              // A fresh object for each element keeps values of the one before from showing
              // through.
              LegacyFile f;
              if (auto err = DecodeFile(element, f)) return err;
              decoded.push_back(std::move(f));
              // A default-made Error means success. It is spelled out so that both returns of the
              // lambda have the same type.
              return base::Error{};
            })) {
          return err;
        }
        out.Files = std::move(decoded);
        return base::Error{};
      })) {
    return err;
  }
  return json::Field(value, "entrypoints", out.Entrypoints);
}

}  // namespace

// Returns a project only after its own checks pass. A read error is handed on unwrapped, so
// callers can still test it for a missing file.
base::Result<LegacyProject> ReadLegacy(const std::string& path) {
  base::Result<std::string> data = base::fs::ReadFile(path);
  if (!data) return std::unexpected(data.error());
  LegacyProject project;
  base::Result<base::json::Value> value = json::Parse(*data);
  // Syntax errors and decoding errors are joined here so that both get the same prefix below.
  base::Error err = value ? DecodeProject(*value, project) : value.error();
  if (err) return std::unexpected(base::Errorf("parse legacy project manifest: {}", err));

  if (auto err = manifest::ValidateIdentity(project.Name, project.Version, project.Type)) {
    return std::unexpected(err);
  }
  if (project.Files.empty()) {
    return std::unexpected(base::NewError("legacy project must contain at least one file"));
  }
  for (const LegacyFile& f : project.Files) {
    // A source only has to be non-empty and may be absolute, whereas a target must be a clean
    // relative path.
    if (f.Source.empty()) return std::unexpected(base::NewError("file source must not be empty"));
    if (auto err = manifest::ValidateRelativePath(f.Target)) {
      return std::unexpected(
          base::Errorf("invalid file target {}: {}", base::Quote(f.Target), err));
    }
  }
  for (const auto& [name, target] : project.Entrypoints) {
    if (name.empty()) return std::unexpected(base::NewError("entrypoint name must not be empty"));
    if (auto err = manifest::ValidateRelativePath(target)) {
      return std::unexpected(base::Errorf("invalid entrypoint {}: {}", base::Quote(name), err));
    }
  }
  return project;
}

// Copies without checking; the result still has to go through Validate, as LoadLegacy does.
Recipe Upgrade(const LegacyProject& project) {
  Recipe r;
  r.Name = project.Name;
  r.Version = project.Version;
  r.Type = project.Type;
  r.Description = project.Description;
  r.License = project.License;
  r.Files.reserve(project.Files.size());
  for (const LegacyFile& f : project.Files) {
    r.Files.push_back({.Source = f.Source, .Target = f.Target, .Mode = f.Mode});
  }
  r.Entrypoints = project.Entrypoints;
  return r;
}

// Two stages can refuse a file: ReadLegacy judges the old format, then Validate applies the recipe
// rules, which catch duplicate targets, for example.
base::Result<Recipe> LoadLegacy(const std::string& path) {
  base::Result<LegacyProject> project = ReadLegacy(path);
  if (!project) return std::unexpected(project.error());
  Recipe r = Upgrade(*project);
  if (auto err = r.Validate()) return std::unexpected(err);
  return r;
}

}  // namespace qob::recipe
