// qob build: recipes into bundles, one per platform, and the recipe check.

#include <sys/stat.h>

#include <iostream>
#include <iterator>
#include <optional>

#include "cmd/qob/build_defaults.hpp"
#include "cmd/qob/commands.hpp"
#include "cmd/qob/helpers.hpp"
#include "core/base/fs.hpp"
#include "core/base/path.hpp"
#include "internal/build/build.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/image/build.hpp"
#include "internal/image/steps.hpp"
#include "internal/image/vm_runner.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/recipe/check.hpp"
#include "internal/recipe/recipe.hpp"
#include "internal/store/home.hpp"

namespace qob::cmd::qob {
namespace {

// Turns a recipe into bundles or an image layout, or only checks it. CmdBuild parses the flags
// and, with --check, hands over to checkRecipe and stops. Otherwise it loads the recipe, settles
// the platform list through resolvePlatforms, picks the output path, creates the parent
// directories and calls buildTo. That chooses between an image layout, one directory per platform
// and a single bundle. The created parent directories are marked as kept only after a build
// without error.
constexpr std::string_view kBuildUsage =
    "usage: qob build [--file recipe] [--output dir] [--platform os/arch]... [--no-cache] "
    "[-v|--verbose] | qob build --check [--json] [--file recipe|-]";

// Uses lstat, so a symbolic link counts as existing even when its target is gone. A failure of
// another kind, such as a parent directory that may not be searched, also reads as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The stream buffer iterator takes standard input byte for byte, whitespace included, up to its
// end. Reaching the end is no error, so only bad() is tested, and empty input gives an empty
// string.
base::Result<std::string> readAll(const std::string& path) {
  if (path != "-") return base::fs::ReadFile(path);
  std::string data(std::istreambuf_iterator<char>(std::cin), {});
  if (std::cin.bad()) return std::unexpected(base::NewError("read /dev/stdin: input error"));
  return data;
}

// An invalid recipe yields both the printed report and an error, so the command fails after its
// findings are out. An empty path means the default recipe in the working directory.
base::Error checkRecipe(std::string path, bool json) {
  if (path.empty()) {
    base::Result<std::string> found = defaultRecipePath();
    if (!found) return found.error();
    path = *found;
  }
  base::Result<std::string> data = readAll(path);
  if (!data) return data.error();
  // The legacy form has its own loader, which takes the path and not the data. No report is
  // printed on this branch: the returned error is the whole outcome.
  if (path.ends_with(".json")) {
    base::Result<recipe::Recipe> legacy = recipe::LoadLegacy(path);
    return legacy ? base::Error() : legacy.error();
  }
  recipe::CheckResult result = recipe::Check(*data);
  std::string name = path == "-" ? "<stdin>" : path;
  PrintOut(json ? recipe::FormatCheckJSON(result) : recipe::FormatCheckText(result, name));
  if (!result.Valid) return base::Errorf("{}: recipe is not valid", name);
  return {};
}

// The result may be empty: with no --platform and a recipe that declares none, buildTo gets an
// empty list and falls back on a default Platform. The word "all" is special only as the sole
// value; next to others it goes to platform::Parse like the rest. Order and repeats are kept, so
// the same platform given twice makes a list of two.
base::Result<std::vector<platform::Platform>> resolvePlatforms(
    const std::vector<std::string>& values, const recipe::Recipe& r) {
  if (values.empty()) return r.Platforms;
  if (values.size() == 1 && values[0] == "all") {
    if (r.Platforms.empty()) {
      return std::unexpected(
          base::NewError("--platform all requires the recipe to declare platforms"));
    }
    return r.Platforms;
  }
  std::vector<platform::Platform> out;
  for (const std::string& v : values) {
    base::Result<platform::Platform> p = platform::Parse(v);
    if (!p) return std::unexpected(cliutil::Coded(cliutil::Kind::kUsage, p.error()));
    out.push_back(*p);
  }
  return out;
}

// The options hold the addresses of the shared output streams and do not own them.
build::Options builderOptions(const std::string& recipe_dir, const platform::Platform& p,
                              const std::string& output, bool verbose) {
  return build::Options{.RecipeDir = recipe_dir,
                        .Platform = p,
                        .OutputDir = output,
                        .Stdout = &Stdout(),
                        .Stderr = &Stderr(),
                        .Verbose = verbose};
}

// Builds every platform into its own directory under output, skipping
// those already built.
base::Error buildPlatforms(const base::Context& ctx, const recipe::Recipe& r,
                           const std::string& recipe_dir, const std::string& output,
                           const std::vector<platform::Platform>& platforms, bool verbose) {
  for (const platform::Platform& p : platforms) {
    // A platform printed as linux/amd64 with output dist gets dist/linux-amd64.
    std::string dir = base::path::Join({output, variantDirName(p)});
    // A directory that is already there is verified as a bundle but not compared with r, so the
    // name and version in the skip message are those found on disk.
    if (!exists(dir)) {
      base::Result<manifest::Manifest> m =
          build::Build(ctx, r, builderOptions(recipe_dir, p, dir, verbose));
      // The first failure ends the loop, and the platforms after it are not tried.
      if (!m) return base::Errorf("build {}: {}", p.String(), m.error());
      PrintLine(fmt::format("built {}@{} for {} in {}", m->Name, m->Version, p.String(), dir));
      continue;
    }
    base::Result<manifest::Manifest> m = manifest::VerifyBundle(dir);
    if (!m) {
      return base::Errorf(
          "{} already exists but is not a valid bundle: {} (remove it, or build to a different "
          "--output, to force a rebuild)",
          dir, m.error());
    }
    PrintLine(fmt::format("{}@{} for {} already built in {}, skipping", m->Name, m->Version,
                          p.String(), dir));
  }
  return {};
}

// Builds an image recipe into an image layout at output.
base::Error buildImage(const base::Context& ctx, const recipe::Recipe& r,
                       const std::string& recipe_dir, const std::string& output,
                       const std::vector<platform::Platform>& platforms, bool verbose,
                       bool no_cache) {
  image::Options o{
      .RecipeDir = recipe_dir,
      .Platforms = platforms,
      .OutputDir = output,
      .ResolveRef = [](std::string_view ref) { return ResolveReference(std::string(ref)); },
      .Stdout = &Stdout(),
      .Stderr = &Stderr(),
      .Verbose = verbose,
      .NoCache = no_cache};
  // Declared outside the block below because o.Steps points into it: the runner has to live until
  // image::Build returns.
  std::optional<image::VelundRunner> runner;
  if (!r.Image.Steps.empty()) {
    base::Result<std::string> cache_home = store::CacheHome();
    if (!cache_home) return cache_home.error();
    // The cache commands measure and prune this same root, so layers, downloads and the runner's
    // storage all have to stay below it.
    const std::string root = image::StepCacheRoot(*cache_home);
    o.StepCacheDir = root + "/layers";
    o.DownloadDir = root + "/downloads";
    // When no velund is found, o.Steps keeps its default and no error is raised here; the build
    // goes on to image::Build without a runner.
    if (std::string velund = image::FindVelund(); !velund.empty()) {
      runner.emplace(velund, root + "/velund");
      o.Steps = &*runner;
    }
  }
  base::Result<image::Result> res = image::Build(ctx, r, o);
  if (!res) return res.error();
  PrintLine(fmt::format("built image {}:{} ({}) for {} in {}", res->Name, res->Version, res->Digest,
                        platform::FormatList(res->Platforms), output));
  return {};
}

// Builds r into output: an image layout, a directory per platform, or one
// bundle.
base::Error buildTo(const base::Context& ctx, const recipe::Recipe& r,
                    const std::string& recipe_dir, const std::string& output,
                    const std::vector<platform::Platform>& wanted, bool verbose, bool no_cache) {
  // Tested before the platform count: an image recipe passes all its platforms to one build and
  // gets one layout at output, however many there are.
  if (r.IsImage()) return buildImage(ctx, r, recipe_dir, output, wanted, verbose, no_cache);
  // One platform, or none, is written straight into output with no subdirectory for the platform.
  // This test has to agree with per_platform in CmdBuild, which decides which directory is created
  // beforehand.
  if (wanted.size() > 1) return buildPlatforms(ctx, r, recipe_dir, output, wanted, verbose);
  platform::Platform p = wanted.empty() ? platform::Platform{} : wanted.front();
  base::Result<manifest::Manifest> m =
      build::Build(ctx, r, builderOptions(recipe_dir, p, output, verbose));
  if (!m) return m.error();
  PrintLine(fmt::format("built {}@{} in {}", m->Name, m->Version, output));
  return {};
}

}  // namespace

// Replaces every slash, so that the name is a single path component: linux/arm/v7 becomes
// linux-arm-v7.
std::string variantDirName(const platform::Platform& p) {
  std::string name = p.String();
  std::replace(name.begin(), name.end(), '/', '-');
  return name;
}

std::string defaultBuildOutputDir(const std::string& name, const std::string& version) {
  return build::DefaultOutputDir("", name, version);
}

base::Result<std::string> defaultRecipePath() {
  // The order is the precedence: when both files are in the working directory, qob.json is not
  // looked at.
  for (const char* name : {"Duzerazuvi", "qob.json"}) {
    if (exists(name)) return std::string(name);
  }
  return std::unexpected(base::NewError("no Duzerazuvi or qob.json found; run qob init first"));
}

base::Error CmdBuild(const base::Context& ctx, const Args& args) {
  base::flags::FlagSet fs("build");
  // The flag references get their values from ParseFlags, so none of them may be read before it
  // has run.
  std::string& file =
      fs.String("file", "", "recipe file (default: Duzerazuvi, falling back to legacy qob.json)");
  std::string& output = fs.String(
      "output", "", "bundle directory (or parent directory when building multiple platforms)");
  StringList platforms;
  fs.Var(platforms, "platform",
         "target platform os/arch[/variant] (repeatable), restricting the build to just this "
         "platform; default (and explicit \"all\"): every platform the recipe declares");
  bool& verbose =
      fs.Bool("verbose", false, "announce each build step and packaged file as it runs");
  // Both spellings write the same variable, so the code below tests only verbose.
  fs.BoolVar(verbose, "v", false, "shorthand for --verbose");
  bool& check = fs.Bool("check", false,
                        "only check the recipe (parse, validate, unknown fields, unknown "
                        "placeholders) and build nothing; --file - reads it from stdin");
  bool& json = fs.Bool("json", false, "machine-readable output (with --check)");
  bool& no_cache = fs.Bool(
      "no-cache", false,
      "run every image step (image.steps) instead of reusing its layer from an earlier build");
  if (base::Error err = ParseFlags(fs, args, kBuildUsage)) return err;
  if (fs.NArg() != 0) return UsageError(std::string(kBuildUsage));
  if (check) return checkRecipe(file, json);
  // Comes after the --check branch, where both are allowed. A build needs a real path, since the
  // recipe directory is derived from it.
  if (json || file == "-") return UsageError("--json and --file - need --check");

  std::string path = file;
  if (path.empty()) {
    base::Result<std::string> found = defaultRecipePath();
    // A missing default recipe is coded as a usage error here, while checkRecipe returns the same
    // error as it is.
    if (!found) return cliutil::Coded(cliutil::Kind::kUsage, found.error());
    path = *found;
  }
  base::Result<recipe::Recipe> r = recipe::Load(path);
  if (!r) return r.error();
  base::Result<std::vector<platform::Platform>> wanted = resolvePlatforms(platforms.values, *r);
  if (!wanted) return wanted.error();

  std::string recipe_dir = base::path::Dir(path);
  // The version is resolved here only to name the default directory, so with --output given this
  // step cannot fail the build.
  if (output.empty()) {
    base::Result<std::string> version = build::ResolveVersion(ctx, recipe_dir, *r);
    if (!version) return base::Errorf("resolve version: {}", version.error());
    output = defaultBuildOutputDir(r->Name, *version);
  }
  output = OutputPath(output);
  const bool per_platform = !r->IsImage() && wanted->size() > 1;
  CreatedDirs parents;
  // With two platforms and --output out/dist, out/dist itself is created to hold the two bundles.
  // With one platform, or an image, only out is created and dist is left to the builder.
  if (base::Error err = parents.Make(per_platform ? output : base::path::Dir(output))) return err;
  base::Error err = buildTo(ctx, *r, recipe_dir, output, *wanted, verbose, no_cache);
  if (!err) parents.Keep();
  return err;
}

}  // namespace qob::cmd::qob
