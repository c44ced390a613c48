// The recipe record's YAML form, its text services (RenderTemplate, EnvFor)
// and the reading entry points.

#include "internal/recipe/recipe.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "core/base/yaml.hpp"

namespace qob::manifest {

// The YAML form of the manifest records a recipe embeds. They are static so
// that they stay private to this file; argument-dependent lookup still finds
// them here.

namespace yaml = base::yaml;

// The string names the record type in strict-mode errors, as in "field rn not found in type
// recipe.Step". Each pair ties a YAML key to a member, and the parameter is a non-const reference
// because decoding fills the record through it.
static yaml::Record YAMLRecord(ServiceProbe& p) {
  return {"manifest.ServiceProbe", {{"http", p.HTTP}, {"tcp", p.TCP}}};
}

// Keys are part of the recipe file format. This record spells workingDir in camel case while the
// recipe's own records use workdir, and since ordinary decoding ignores unknown keys, a changed
// spelling here would drop the author's value without an error.
static yaml::Record YAMLRecord(ServiceSpec& s) {
  return {"manifest.ServiceSpec",
          {{"name", s.Name},
           {"description", s.Description},
           {"entrypoint", s.Entrypoint},
           {"args", s.Args},
           {"workingDir", s.WorkingDir},
           {"dirs", s.Dirs},
           {"readiness", s.Readiness},
           {"restart", s.Restart}}};
}

// Unlike the recipe's own platforms list, which rejects a bare "linux" as an invalid platform,
// platforms accepts one here. The service key nests ServiceSpec, which in turn nests ServiceProbe
// under readiness.
static yaml::Record YAMLRecord(Operation& op) {
  return {"manifest.Operation",
          {{"op", op.Op},
           {"source", op.Source},
           {"target", op.Target},
           {"platforms", op.Platforms},
           {"params", op.Params},
           {"service", op.Service}}};
}

static yaml::Record YAMLRecord(Project& p) {
  return {"manifest.Project",
          {{"title", p.Title},
           {"homepage", p.Homepage},
           {"source", p.Source},
           {"issues", p.Issues},
           {"discussions", p.Discussions},
           {"documentation", p.Documentation},
           {"security", p.Security},
           {"authors", p.Authors},
           {"logo", p.Logo}}};
}

static yaml::Record YAMLRecord(Site& s) {
  return {"manifest.Site", {{"program_version", s.ProgramVersion}, {"channel", s.Channel}}};
}

}  // namespace qob::manifest

namespace qob::recipe {

namespace yaml = base::yaml;

// Static, like the manifest records above.

static yaml::Record YAMLRecord(VarSpec& v) {
  return {"recipe.VarSpec",
          {{"name", v.Name},
           {"run", v.Run},
           {"workdir", v.Workdir},
           {"env", v.Env},
           {"platform_env", v.PlatformEnv}}};
}

// Even inputs, which is carried but not acted upon, needs its entry: strict decoding reports any
// key that a record does not list.
static yaml::Record YAMLRecord(Step& s) {
  return {"recipe.Step",
          {{"name", s.Name},
           {"run", s.Run},
           {"workdir", s.Workdir},
           {"env", s.Env},
           {"platform_env", s.PlatformEnv},
           {"inputs", s.Inputs},
           {"outputs", s.Outputs},
           {"needs", s.Needs}}};
}

static yaml::Record YAMLRecord(BuildSpec& b) { return {"recipe.BuildSpec", {{"steps", b.Steps}}}; }

// The mode follows YAML integer notation: 0755 with its leading zero is read as octal (493), while
// 420 is decimal and equals octal 0644.
static yaml::Record YAMLRecord(FileSpec& f) {
  return {"recipe.FileSpec", {{"source", f.Source}, {"target", f.Target}, {"mode", f.Mode}}};
}

static yaml::Record YAMLRecord(InstallSpec& i) {
  return {"recipe.InstallSpec", {{"operations", i.Operations}}};
}

static yaml::Record YAMLRecord(AttestationSpec& a) {
  return {"recipe.AttestationSpec", {{"type", a.Type}, {"file", a.File}, {"platform", a.Platform}}};
}

static yaml::Record YAMLRecord(InstallerOption& o) {
  return {"recipe.InstallerOption", {{"key", o.Key}, {"label", o.Label}, {"default", o.Default}}};
}

static yaml::Record YAMLRecord(InstallerSpec& s) {
  return {"recipe.InstallerSpec",
          {{"product", s.Product},
           {"id", s.ID},
           {"package", s.Package},
           {"channel", s.Channel},
           {"key", s.Key},
           {"capabilities", s.Capabilities},
           {"start", s.Start},
           {"publisher", s.Publisher},
           {"accent", s.Accent},
           {"license", s.License},
           {"icon", s.Icon},
           {"mac_icon", s.MacIcon},
           {"public_key", s.PublicKey},
           {"options", s.Options},
           {"platforms", s.Platforms}}};
}

static yaml::Record YAMLRecord(ImagePackage& p) {
  return {"recipe.ImagePackage", {{"recipe", p.Recipe}, {"ref", p.Ref}}};
}

// Binding makes no choice between source, url and oci. A document that names two of them fills
// both members, so the exactly-one rule has to be checked after decoding.
static yaml::Record YAMLRecord(StepInput& in) {
  return {"recipe.StepInput",
          {{"source", in.Source},
           {"url", in.URL},
           {"sha256", in.SHA256},
           {"oci", in.OCI},
           {"name", in.Name},
           {"exclude", in.Exclude}}};
}

// The timeout is bound as plain text, so a malformed duration does not fail here; EffectiveTimeout
// later falls back to DefaultStepTimeout.
static yaml::Record YAMLRecord(ImageStep& s) {
  return {"recipe.ImageStep",
          {{"name", s.Name},
           {"run", s.Run},
           {"env", s.Env},
           {"user", s.User},
           {"workdir", s.Workdir},
           {"network", s.Network},
           {"rerun", s.Rerun},
           {"timeout", s.Timeout},
           {"memory", s.Memory},
           {"cpus", s.Cpus},
           {"inputs", s.Inputs}}};
}

static yaml::Record YAMLRecord(ImageConfig& c) {
  return {"recipe.ImageConfig",
          {{"entrypoint", c.Entrypoint},
           {"cmd", c.Cmd},
           {"env", c.Env},
           {"workdir", c.Workdir},
           {"user", c.User},
           {"expose", c.Expose},
           {"volumes", c.Volumes},
           {"labels", c.Labels},
           {"stop_signal", c.StopSignal},
           {"services", c.Services},
           {"steps", c.Steps}}};
}

// A new Recipe member also needs an entry here. Without it the ordinary mode skips the key
// silently and leaves the member at its default, and strict mode reports the key as unknown.
static yaml::Record YAMLRecord(Recipe& r) {
  return {"recipe.Recipe",
          {{"name", r.Name},
           {"version", r.Version},
           {"type", r.Type},
           {"description", r.Description},
           {"license", r.License},
           {"tags", r.Tags},
           {"host", r.Host},
           {"capabilities", r.Capabilities},
           {"platforms", r.Platforms},
           {"vars", r.Vars},
           {"env", r.Env},
           {"platform_env", r.PlatformEnv},
           {"build", r.Build},
           {"files", r.Files},
           {"entrypoints", r.Entrypoints},
           {"shared_dirs", r.SharedDirs},
           {"depends", r.Depends},
           {"install", r.Install},
           {"attestations", r.Attestations},
           {"installer", r.Installer},
           {"project", r.Project},
           {"site", r.Site},
           {"from", r.From},
           {"packages", r.Packages},
           {"image", r.Image}}};
}

namespace {

// RenderTemplate pairs these with their values by index, so the order here and the order of its
// table must change together. PerPlatform searches for the same four.
constexpr std::array<std::string_view, 4> kPlatformPlaceholders = {"{{.OS}}", "{{.Arch}}",
                                                                   "{{.Variant}}", "{{.Ext}}"};

}  // namespace

// The list is a function-local static: it is built once on the first call, even when threads race
// to it, and the returned reference stays valid for callers that keep it.
const std::vector<platform::Platform>& DefaultInstallerPlatforms() {
  static const std::vector<platform::Platform> kPlatforms = {
      {.OS = "darwin", .Arch = "arm64", .Variant = ""},
      {.OS = "darwin", .Arch = "amd64", .Variant = ""},
      {.OS = "windows", .Arch = "amd64", .Variant = ""},
  };
  return kPlatforms;
}

// This is a plain substring search for the exact spellings. "{{.Vars.X}}.json" gives false,
// because a var has the same value for every platform of a build.
bool AttestationSpec::PerPlatform() const {
  for (std::string_view p : kPlatformPlaceholders) {
    if (File.find(p) != std::string::npos) return true;
  }
  return false;
}

bool Recipe::IsImage() const { return Type == "image"; }

// An empty From gives "" too, so a caller that must tell "scratch" from an unset base has to look
// at From itself.
std::string Recipe::BaseImage() const { return From == "scratch" ? std::string() : From; }

std::string RenderTemplate(std::string_view value, const platform::Platform& p, const Vars& vars) {
  const std::string ext = p.OS == "windows" ? ".exe" : "";
  // The table holds views into p, ext and the constants, which is why ext is a named local that
  // outlives the loop. For the empty platform each view is empty.
  const std::array<std::pair<std::string_view, std::string_view>, 4> fixed = {{
      {kPlatformPlaceholders[0], p.OS},
      {kPlatformPlaceholders[1], p.Arch},
      {kPlatformPlaceholders[2], p.Variant},
      {kPlatformPlaceholders[3], ext},
  }};
  constexpr std::string_view kVarsPrefix = "{{.Vars.";

  std::string out;
  out.reserve(value.size());
  std::size_t i = 0;
  while (i < value.size()) {
    const std::size_t open = value.find("{{", i);
    // Leaving the loop here keeps i at the start of the unread tail, which the append after the
    // loop copies.
    if (open == std::string_view::npos) break;
    out.append(value.substr(i, open - i));
    const std::string_view rest = value.substr(open);
    std::string_view placeholder;
    std::string_view replacement;
    for (const auto& [ph, rep] : fixed) {
      if (rest.starts_with(ph)) {
        placeholder = ph;
        replacement = rep;
        break;
      }
    }
    if (placeholder.empty() && rest.starts_with(kVarsPrefix)) {
      for (const auto& [name, var_value] : vars) {
        const std::string_view after = rest.substr(kVarsPrefix.size());
        // The closing braces must follow the name directly, so a var V does not match
        // "{{.Vars.VERSION}}". The second substr cannot throw, as it runs only once after is known
        // to start with name.
        if (after.starts_with(name) && after.substr(name.size()).starts_with("}}")) {
          // The 2 counts the closing braces: for VERSION the length is 8 + 7 + 2 = 17.
          placeholder = rest.substr(0, kVarsPrefix.size() + name.size() + 2);
          replacement = var_value;
          break;
        }
      }
    }
    // The test is on placeholder, not replacement, because a matched placeholder may well have an
    // empty value, such as {{.Variant}} without a variant.
    if (placeholder.empty()) {
      // No listed placeholder here: keep one brace and look again after it.
      out.push_back('{');
      // Moving on by one brace rather than two matters for "{{{.OS}}}": the first brace is kept,
      // the match starts at index 1, and linux gives "{linux}".
      i = open + 1;
      continue;
    }
    out.append(replacement);
    // Skipping the placeholder in value, not in out, is what keeps inserted text from being
    // scanned again.
    i = open + placeholder.size();
  }
  if (i < value.size()) out.append(value.substr(i));
  return out;
}

std::vector<std::string> EnvFor(const std::vector<std::string>& env, const PlatformEnv& platformEnv,
                                const platform::Platform& p) {
  if (platformEnv.empty() || p.Empty()) return env;
  std::vector<std::string> keys;
  // Keys go from most to least specific because the first entry of a name wins for consumers. For
  // linux/arm/v7 they are "linux/arm/v7", "linux/arm" and "linux".
  if (!p.Variant.empty()) keys.push_back(p.OS + "/" + p.Arch + "/" + p.Variant);
  keys.push_back(p.OS + "/" + p.Arch);
  keys.push_back(p.OS);
  std::vector<std::string> out;
  for (const std::string& key : keys) {
    auto it = platformEnv.find(key);
    if (it != platformEnv.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  }
  // The plain list comes last, so a platform entry overrides a plain one of the same name.
  // Duplicates are kept.
  out.insert(out.end(), env.begin(), env.end());
  return out;
}

base::Result<Recipe> Parse(std::string_view data, bool strict) {
  Recipe r;
  // An Error converts to true when it is set. On failure the partly filled r is dropped and only
  // the error is returned.
  if (base::Error err = yaml::Unmarshal(data, r, {.strict = strict})) {
    return std::unexpected(err);
  }
  return r;
}

base::Result<Recipe> Decode(const yaml::Node* document, bool strict) {
  Recipe r;
  if (document == nullptr) return r;
  if (base::Error err = yaml::Decode(*document, r, {.strict = strict})) {
    return std::unexpected(err);
  }
  return r;
}

base::Result<Recipe> Read(const std::string& path) {
  base::Result<std::string> data = base::fs::ReadFile(path);
  if (!data) return std::unexpected(data.error());
  // Decoding is not strict here, so a misspelled key such as platfroms is ignored and its section
  // stays empty.
  base::Result<Recipe> r = Parse(*data);
  if (!r) return std::unexpected(base::Errorf("parse recipe: {}", r.error()));
  // Validation runs only on a decoded recipe, and its error gets no "parse recipe: " prefix, which
  // keeps broken rules distinct from malformed input.
  if (base::Error err = r->Validate()) return std::unexpected(err);
  return r;
}

base::Result<Recipe> Load(const std::string& path) {
  // Only the suffix decides, not the content: YAML text in qob.json fails as legacy JSON, while
  // qob.JSON is read as YAML.
  if (path.ends_with(".json")) return LoadLegacy(path);
  return Read(path);
}

// The keys appear in the output in the order they are assigned here, so reordering these lines
// changes the dumped text.
base::json::Value ToJSON(const InstallerOption& option) {
  base::json::Value out = base::json::Value::object();
  out["key"] = option.Key;
  out["label"] = option.Label;
  out["default"] = option.Default;
  return out;
}

// A null value passes the type check as an object does. Members are filled one after another, so
// when a later field fails, out may already hold the earlier ones.
base::Error FromJSON(const base::json::Value& value, InstallerOption& out) {
  if (!value.is_object() && !value.is_null()) {
    return base::json::TypeError(value, "InstallerOption");
  }
  if (auto err = base::json::Field(value, "key", out.Key)) return err;
  if (auto err = base::json::Field(value, "label", out.Label)) return err;
  return base::json::Field(value, "default", out.Default);
}

}  // namespace qob::recipe
