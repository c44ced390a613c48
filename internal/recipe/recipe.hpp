#pragma once

// The build recipe `Duzerazuvi`: the author's YAML description of what to
// build and how. This package holds its record, reads and validates it, checks
// it for editors (check.hpp), expands file globs (glob.hpp), reads the legacy
// flat JSON form `qob.json`, and offers the two text services every consumer
// of a recipe uses: placeholder rendering (RenderTemplate) and the
// per-platform environment list (EnvFor).
//
// Loading and validating read the one recipe file and nothing else and never
// run a program. Records are plain values; the package's tables and compiled
// patterns are fixed at start-up, so every function may run concurrently.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/time.hpp"
#include "core/base/yaml.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/platform/platform.hpp"

namespace qob::recipe {

// The conventional file name of a recipe and of its legacy form.
inline constexpr std::string_view kRecipeFile = "Duzerazuvi";
inline constexpr std::string_view kLegacyFile = "qob.json";

// The install operation names a recipe may use.
inline constexpr std::array<std::string_view, 8> ValidOperations = {
    "desktop-app", "vscode-extension",   "copy", "link", "template", "env",
    "service",     "plugin-registration"};

// The time limit of an image step without a valid timeout.
inline constexpr base::Duration DefaultStepTimeout = std::chrono::minutes(30);

// The platforms installers are built for when the section names none, in
// this order.
const std::vector<platform::Platform>& DefaultInstallerPlatforms();

// A per-platform environment table: platform key (os, os/arch or
// os/arch/variant) to environment entries.
using PlatformEnv = std::map<std::string, std::vector<std::string>>;

// Record members carry {} initialisers so that designated initialisers may
// name only some of them.

// One var: a value computed by running a program once per build; available
// to later vars, steps and files as {{.Vars.NAME}}.
struct VarSpec {
  std::string Name{};
  std::vector<std::string> Run{};  // argument vector; never run through a shell
  std::string Workdir{};           // relative to the recipe's directory
  std::vector<std::string> Env{};  // NAME or NAME=value
  recipe::PlatformEnv PlatformEnv{};

  friend bool operator==(const VarSpec&, const VarSpec&) = default;
};

// One build step.
struct Step {
  std::string Name{};              // optional; what needs refers to
  std::vector<std::string> Run{};  // argument vector; never run through a shell
  std::string Workdir{};           // relative to the recipe's directory
  std::vector<std::string> Env{};
  recipe::PlatformEnv PlatformEnv{};
  std::vector<std::string> Inputs{};   // carried, not acted upon
  std::vector<std::string> Outputs{};  // must exist after the step ran
  std::vector<std::string> Needs{};    // names of steps that run before this one

  friend bool operator==(const Step&, const Step&) = default;
};

// The build block.
struct BuildSpec {
  std::vector<Step> Steps{};

  // The steps in run order: dependency order through needs, otherwise
  // declaration order (Kahn's algorithm, lowest index first). Fails on a
  // duplicate name, an unknown or self need, or a cycle.
  base::Result<std::vector<Step>> OrderedSteps() const;

  friend bool operator==(const BuildSpec&, const BuildSpec&) = default;
};

// One entry of files.
struct FileSpec {
  std::string Source{};  // a path (relative to the recipe or absolute), a glob or dir/
  std::string Target{};  // payload path; a directory ending in "/" or "" for globs
  uint32_t Mode = 0;     // permission bits; 0 keeps each file's own mode

  friend bool operator==(const FileSpec&, const FileSpec&) = default;
};

// The install block: the manifest's operation records.
struct InstallSpec {
  std::vector<manifest::Operation> Operations{};

  friend bool operator==(const InstallSpec&, const InstallSpec&) = default;
};

// One file attached as an attestation when the package is published.
struct AttestationSpec {
  std::string Type{};      // a short predicate name or a URI
  std::string File{};      // relative to the recipe; may hold platform placeholders
  std::string Platform{};  // optional: the one platform whose manifest receives it

  // True when File holds {{.OS}}, {{.Arch}}, {{.Variant}} or {{.Ext}}: such
  // an entry is attached once per published platform.
  bool PerPlatform() const;

  friend bool operator==(const AttestationSpec&, const AttestationSpec&) = default;
};

// One product option of an installer. Its JSON form (ToJSON) has the keys
// key, label and default, default always written.
struct InstallerOption {
  std::string Key{};    // the option's name as the installer stores it
  std::string Label{};  // the text beside the option's check box
  bool Default = false;

  friend bool operator==(const InstallerOption&, const InstallerOption&) = default;
};

// The installer section: settings of the product installers built from the
// recipe's published package.
struct InstallerSpec {
  std::string Product{};  // display name, also in the installers' file names
  std::string ID{};       // letters, digits, "." and "-"
  std::string Package{};  // registry/namespace/name without a tag
  std::string Channel{};  // the tag to install and follow; empty means latest
  std::string Key{};      // publisher key id, 16 hex digits
  std::vector<std::string> Capabilities{};
  std::string Start{};  // the entrypoint that starting the product runs
  std::string Publisher{};
  std::string Accent{};
  std::string License{};  // paths relative to the recipe's directory
  std::string Icon{};
  std::string MacIcon{};
  std::string PublicKey{};  // the publisher's minisign public key file
  std::vector<InstallerOption> Options{};
  std::vector<platform::Platform> Platforms{};  // empty: DefaultInstallerPlatforms

  // The first broken rule of the section, or none.
  base::Error Validate() const;
  // Channel, or "latest" when it is empty.
  std::string ChannelOrDefault() const;
  // Platforms, or DefaultInstallerPlatforms when empty. The reference lives
  // as long as this section (or for ever, for the defaults).
  const std::vector<platform::Platform>& PlatformsOrDefault() const;

  friend bool operator==(const InstallerSpec&, const InstallerSpec&) = default;
};

// One package an image is built from: exactly one of the two is set.
struct ImagePackage {
  std::string Recipe{};  // another recipe file, relative to this recipe's directory
  std::string Ref{};     // a published reference with an exact version tag or a digest

  friend bool operator==(const ImagePackage&, const ImagePackage&) = default;
};

// One input of an image step: exactly one of Source, URL and OCI is set.
struct StepInput {
  std::string Source{};                // a file or directory inside the recipe's directory
  std::string URL{};                   // an http or https download
  std::string SHA256{};                // the download's digest, required with URL and only with it
  std::string OCI{};                   // a package reference with an exact version tag or a digest
  std::string Name{};                  // the name inside the step's inputs directory
  std::vector<std::string> Exclude{};  // patterns left out of a source directory

  // The name the input is placed under, or "" when no plain name can be had.
  std::string EffectiveName() const;

  friend bool operator==(const StepInput&, const StepInput&) = default;
};

// One image step: run in the VM tool, one layer each.
struct ImageStep {
  std::string Name{};
  std::vector<std::string> Run{};
  std::vector<std::string> Env{};  // NAME=value
  std::string User{};
  std::string Workdir{};  // absolute, in the guest
  bool Network = false;
  std::string Rerun{};    // always or if-changed
  std::string Timeout{};  // a duration text such as 10m
  std::string Memory{};   // 512M, 2G, ...
  int Cpus = 0;           // 0 leaves the VM tool's default
  std::vector<StepInput> Inputs{};

  // Rerun when set; otherwise "always" with Network, else "if-changed".
  std::string EffectiveRerun() const;
  // Timeout when it reads as a duration above zero, else DefaultStepTimeout.
  base::Duration EffectiveTimeout() const;

  friend bool operator==(const ImageStep&, const ImageStep&) = default;
};

// The image block of an image recipe; every key optional.
struct ImageConfig {
  std::vector<std::string> Entrypoint{};
  std::vector<std::string> Cmd{};
  std::vector<std::string> Env{};  // NAME=value
  std::string Workdir{};
  std::string User{};
  std::vector<std::string> Expose{};  // port or port/protocol
  std::vector<std::string> Volumes{};
  std::map<std::string, std::string> Labels{};
  std::string StopSignal{};
  std::vector<std::string> Services{};
  std::vector<ImageStep> Steps{};

  // True when no key of the block has a value.
  bool empty() const;

  friend bool operator==(const ImageConfig&, const ImageConfig&) = default;
};

// The whole recipe file. Decoding fills what is written and ignores unknown
// keys; Validate decides what is required.
struct Recipe {
  std::string Name{};
  std::string Version{};  // may hold {{.Vars.NAME}}, rendered once per build
  std::string Type{};     // plugin, pkg, generic, site, theme or image
  std::string Description{};
  std::string License{};
  std::vector<std::string> Tags{};
  std::string Host{};  // plugin host compatibility
  std::vector<std::string> Capabilities{};
  std::vector<platform::Platform> Platforms{};  // empty: platform-neutral
  std::vector<VarSpec> Vars{};
  std::vector<std::string> Env{};
  recipe::PlatformEnv PlatformEnv{};
  BuildSpec Build{};
  std::vector<FileSpec> Files{};
  std::map<std::string, std::string> Entrypoints{};  // command name to payload path
  std::vector<std::string> SharedDirs{};
  std::vector<std::string> Depends{};
  InstallSpec Install{};
  std::vector<AttestationSpec> Attestations{};
  std::optional<InstallerSpec> Installer{};
  std::optional<manifest::Project> Project{};
  std::optional<manifest::Site> Site{};
  std::string From{};  // image recipes: base image, or "scratch"
  std::vector<ImagePackage> Packages{};
  ImageConfig Image{};

  // The first broken rule, in the fixed validation order, or none. Reads no
  // file and runs nothing.
  base::Error Validate() const;
  // True when Type is exactly "image".
  bool IsImage() const;
  // From, except that "scratch" gives "".
  std::string BaseImage() const;

  friend bool operator==(const Recipe&, const Recipe&) = default;
};

// One file of the legacy form.
struct LegacyFile {
  std::string Source{};
  std::string Target{};
  uint32_t Mode = 0;

  friend bool operator==(const LegacyFile&, const LegacyFile&) = default;
};

// The legacy flat JSON project file `qob.json`.
struct LegacyProject {
  std::string Name{};
  std::string Version{};
  std::string Type{};
  std::string Description{};
  std::string License{};
  std::vector<LegacyFile> Files{};
  std::map<std::string, std::string> Entrypoints{};

  friend bool operator==(const LegacyProject&, const LegacyProject&) = default;
};

// The vars of a build: var name to value.
using Vars = std::map<std::string, std::string>;

// value with {{.OS}}, {{.Arch}}, {{.Variant}}, {{.Ext}} (".exe" for windows)
// and {{.Vars.NAME}} replaced in one left-to-right pass; replaced text is not
// scanned again, and anything else stays as written. For the empty platform
// the four fixed placeholders become "".
std::string RenderTemplate(std::string_view value, const platform::Platform& p, const Vars& vars);

// The environment list for p: the entries of platformEnv under p's
// os/arch/variant (when p has a variant), os/arch and os keys, in that order,
// then env. env alone when the table is empty or p is the empty platform.
// Consumers let the first entry of a name win.
std::vector<std::string> EnvFor(const std::vector<std::string>& env, const PlatformEnv& platformEnv,
                                const platform::Platform& p);

// Decodes recipe bytes as YAML into a zero Recipe without validating (unknown
// keys ignored, or reported as type errors when strict). The error is the YAML
// reader's.
base::Result<Recipe> Parse(std::string_view data, bool strict = false);
// The same over a parsed tree (its document node, or null for no document,
// which gives the zero Recipe).
base::Result<Recipe> Decode(const base::yaml::Node* document, bool strict = false);

// Reads the YAML recipe at path and validates it. A read error is returned
// unchanged, a decoding error as "parse recipe: %w", a rule's error unchanged.
base::Result<Recipe> Read(const std::string& path);

// The entry point for any recipe path: one ending in ".json" (case-sensitive)
// goes to LoadLegacy, any other to Read.
base::Result<Recipe> Load(const std::string& path);

// Reads and checks a legacy project file. A read error is returned unchanged,
// a decoding error as "parse legacy project manifest: %w".
base::Result<LegacyProject> ReadLegacy(const std::string& path);

// The equivalent recipe: identity, description, license, files and
// entrypoints; every other key empty.
Recipe Upgrade(const LegacyProject& project);

// ReadLegacy, Upgrade, then Validate of the result.
base::Result<Recipe> LoadLegacy(const std::string& path);

// JSON form of an installer option: {"key", "label", "default"}.
base::json::Value ToJSON(const InstallerOption& option);
// Decodes that form: keys matched without regard to case, unknown keys
// ignored, a wrong JSON type an error.
base::Error FromJSON(const base::json::Value& value, InstallerOption& out);

}  // namespace qob::recipe
