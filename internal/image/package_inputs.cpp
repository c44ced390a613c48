/*
 * Turns one package input of an image build into a bundle directory and its manifest. A reference
 * is pulled into a directory of its own and passes the trust gate before its content is used. A
 * recipe is loaded, its version and output directory are worked out, and the bundle is either
 * reused from there or built. Both build cases end in the same helper, which differs only in where
 * it is told to write. Errors go back to the caller at once, and no path falls back to another
 * source.
 */
#include "internal/image/package_inputs.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/base/fs.hpp"
#include "core/base/held_dir.hpp"
#include "core/base/path.hpp"
#include "internal/build/build.hpp"
#include "internal/image/builder.hpp"
#include "internal/install/services.hpp"
#include "internal/store/home.hpp"
#include "internal/store/receipt.hpp"

namespace qob::image {

// A changeable version can stand for different content from one build to the next, so a bundle
// found under it proves nothing. "1.2.0-dirty" and "dev" count; "dev-1" does not, since "dev" must
// match whole.
bool changeableVersion(std::string_view version) {
  return version.ends_with("-dirty") || version == "dev";
}

namespace {

// The data home whose trust policy judges pulled packages.
base::Result<std::string> trustHome(const Options& o) {
  // An explicit setting wins; the default home is looked up only without one, so its errors cannot
  // arise when the option is set.
  if (!o.TrustHome.empty()) return o.TrustHome;
  return store::Home();
}

}  // namespace

// A non-empty reference decides the case, and recipePath is then ignored. In both cases the result
// names a directory that must still exist when its files are read.
base::Result<input> builder::resolve(const base::Context& ctx, const std::string& recipePath,
                                     const std::string& reference, const Platform& p) {
  if (!reference.empty()) {
    // Template variables are filled in before the ResolveRef hook runs, so the hook sees the
    // finished text. Its answer replaces ref for the log, the pull and the returned input alike.
    std::string ref = recipe::RenderTemplate(reference, p, vars);
    if (opts.ResolveRef) {
      base::Result<std::string> resolved = opts.ResolveRef(ref);
      if (!resolved) return std::unexpected(resolved.error());
      ref = *resolved;
    }
    base::Result<std::string> dir = base::fs::HeldDir::CreateInside(pullsDir, "pkg-");
    if (!dir) return std::unexpected(dir.error());
    logf(fmt::format("-> package {} (pull)", ref));
    base::Result<install::StagedPull> pulled =
        install::PullInto(ctx, *dir, {.Ref = ref, .Platform = p});
    if (!pulled) return std::unexpected(base::Errorf("pull {}: {}", ref, pulled.error()));
    // The trust gate judges exactly the content pulled, as an install does.
    base::Result<std::string> home = trustHome(opts);
    if (!home) return std::unexpected(home.error());
    // The pulled value is moved into the gate and must not be used afterwards; manifest, bundle
    // path and digest are all taken from what was admitted.
    base::Result<install::AdmittedPull> admitted =
        install::AdmitPulled(ctx, *home, std::move(*pulled));
    if (!admitted) return std::unexpected(admitted.error());
    return input{.m = admitted->Pulled().Manifest,
                 .bundleDir = admitted->Bundle(),
                 .reference = ref,
                 .digest = admitted->Pulled().Digest};
  }

  const std::string path =
      base::path::Join({recipeDir, recipe::RenderTemplate(recipePath, p, vars)});
  base::Result<recipe::Recipe> pkg = recipe::Load(path);
  if (!pkg) return std::unexpected(pkg.error());
  if (pkg->IsImage()) return std::unexpected(base::Errorf("{} is itself an image recipe", path));
  const std::string pkgDir = base::path::Dir(path);
  base::Result<std::string> version = build::ResolveVersion(ctx, pkgDir, *pkg);
  if (!version)
    return std::unexpected(base::Errorf("{}: resolve version: {}", path, version.error()));

  // Stays empty for a recipe that declares no platforms; the build is then platform-neutral and
  // the platform check on reuse is skipped.
  Platform target;
  std::string outputDir = build::DefaultOutputDir(pkgDir, pkg->Name, *version);
  if (!pkg->Platforms.empty()) {
    const bool declared =
        std::find(pkg->Platforms.begin(), pkg->Platforms.end(), p) != pkg->Platforms.end();
    if (!declared) {
      return std::unexpected(base::Errorf("{} does not build for {} (it declares {})", path,
                                          p.String(), qob::platform::FormatList(pkg->Platforms)));
    }
    target = p;
    // With several declared platforms each gets its own subdirectory, or the build for one would
    // be found and refused when another is wanted. A single platform uses the plain directory.
    if (pkg->Platforms.size() > 1) outputDir += "/" + store::VariantDir(p);
  }
  const std::string pkgReference = pkg->Name + ":" + *version;

  // This has to come before the look at outputDir, or a leftover bundle of a changeable version
  // would be reused. The build goes to a fresh directory under pullsDir instead.
  if (changeableVersion(*version)) {
    base::Result<std::string> dir = base::fs::HeldDir::CreateInside(pullsDir, "build-");
    if (!dir) return std::unexpected(dir.error());
    logf(fmt::format("-> package {}@{} (build {}; a {} version is never reused)", pkg->Name,
                     *version, path, *version));
    return buildPackage(ctx, path, *dir + "/bundle", pkgReference, *pkg, target);
  }
  struct stat st;
  // lstat does not follow links, so even a dangling symlink counts as present. Only ENOENT leads
  // to a build; any other error, such as a denied permission, stops here.
  if (::lstat(outputDir.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(base::fs::MakePathError("lstat", outputDir, errno));
    logf(fmt::format("-> package {}@{} (build {})", pkg->Name, *version, path));
    return buildPackage(ctx, path, outputDir, pkgReference, *pkg, target);
  }
  // An existing directory is reused only if it verifies as a bundle. A broken one is reported, not
  // deleted or overwritten, and removing it is left to the user.
  base::Result<manifest::Manifest> m = manifest::VerifyBundle(outputDir);
  if (!m) {
    return std::unexpected(base::Errorf(
        "{} exists but is not a valid bundle: {} (remove it to rebuild)", outputDir, m.error()));
  }
  // A neutral bundle fails this too: one without a platform does not satisfy a recipe that now
  // declares some.
  if (!target.OS.empty() && (!m->Platform || *m->Platform != target)) {
    const std::string held = m->Platform ? m->Platform->String() : "no platform (platform-neutral)";
    return std::unexpected(base::Errorf("{} holds a build for {}, not {} (remove it to rebuild)",
                                        outputDir, held, target.String()));
  }
  logf(fmt::format("-> package {}@{} (reusing {})", m->Name, m->Version, outputDir));
  return input{.m = std::move(*m), .bundleDir = outputDir, .reference = pkgReference};
}

// Builds pkg for target into outputDir and passes reference through unchanged. The recipe is
// already loaded, so recipePath serves only to find its directory and to name it in errors.
base::Result<input> builder::buildPackage(const base::Context& ctx, const std::string& recipePath,
                                          const std::string& outputDir,
                                          const std::string& reference, const recipe::Recipe& pkg,
                                          const Platform& target) {
  base::Result<manifest::Manifest> m = build::Build(ctx, pkg,
                                                    {.RecipeDir = base::path::Dir(recipePath),
                                                     .Platform = target,
                                                     .OutputDir = outputDir,
                                                     .Stdout = opts.Stdout,
                                                     .Stderr = opts.Stderr,
                                                     .Verbose = opts.Verbose});
  if (!m) return std::unexpected(base::Errorf("build {}: {}", recipePath, m.error()));
  return input{.m = std::move(*m), .bundleDir = outputDir, .reference = reference};
}

}  // namespace qob::image
