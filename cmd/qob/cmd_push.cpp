// qob push, release and publish: build output to an OCI registry, then the
// signing and tagging epilogue.

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "cmd/qob/build_defaults.hpp"
#include "cmd/qob/commands.hpp"
#include "cmd/qob/helpers.hpp"
#include "cmd/qob/publish.hpp"
#include "cmd/qob/publish_attest.hpp"
#include "core/base/fs.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "internal/build/build.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/oci/reference.hpp"
#include "internal/ociclient/client.hpp"
#include "internal/ociclient/layout.hpp"
#include "internal/ociclient/push.hpp"
#include "internal/ociclient/release.hpp"
#include "internal/recipe/recipe.hpp"

namespace qob::cmd::qob {
namespace {

// Turns the push, release and publish command lines into registry uploads. Each command parses its
// options into a PublishFlags, resolves the reference, uploads, and hands the resulting digest to
// signTagAttest for signing, extra tags and attestations. A push with --descriptor-out stops short
// of that ending: it leaves an untagged variant in the repository and a descriptor file, which a
// later release reads back and joins under one reference. Publish does both halves in one run when
// its directory holds one build per platform, and it fills in missing arguments from the recipe
// through a single memoizedRecipeLoader.
constexpr std::string_view kManifestFile = "zorvik-package.json";

constexpr std::string_view kPushUsage =
    "usage: qob push [--descriptor-out file] [--tag tag]... [--attest TYPE=FILE]... [--no-sign] "
    "<reference> <bundle-dir> [-v|--verbose]";
constexpr std::string_view kReleaseUsage =
    "usage: qob release --descriptor file [--descriptor file]... [--tag tag]... [--attest "
    "TYPE=FILE[,platform=p]]... [--no-sign] <reference> [-v|--verbose]";
constexpr std::string_view kPublishUsage =
    "usage: qob publish [--file recipe] [--tag tag]... [--attest TYPE=FILE[,platform=p]]... "
    "[--no-sign] [reference] [build-output-dir] [-v|--verbose]";

// True for a file or a directory. Any stat failure counts as absent, so a path that cannot be
// reached because of its permissions reads as missing too.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The options all three commands share.
struct PublishFlags {
  // Registration ties the options to this object's members, and parsing fills them in later, so
  // the object must stay in place until ParseFlags has run. The verb goes into the help text of
  // --tag and nowhere else.
  explicit PublishFlags(base::flags::FlagSet& fs, const std::string& verb) {
    fs.Var(tags, "tag",
           "additional tag to apply to the same " + verb +
               ", e.g. also tag it \"latest\" (repeatable)");
    fs.BoolVar(no_sign, "no-sign", false,
               "skip auto-signing the pushed/tagged content with this repository's auto-sign key");
    fs.Var(attest, "attest",
           "attach FILE as a TYPE attestation after the push, signed like it: "
           "TYPE=FILE[,platform=os/arch] (repeatable; TYPE as for \"qob attest add\")");
    fs.BoolVar(verbose, "verbose", false,
               "print each blob/manifest as it is checked, uploaded, or skipped");
    // Both spellings write the same bool, so withVerboseProgress has one value to test.
    fs.BoolVar(verbose, "v", false, "shorthand for --verbose");
  }

  // Reads and checks the --attest values into pending, before any upload.
  base::Error prepareAttestations() {
    // The first two arguments are empty because push and release take attestations from the
    // command line alone; publish goes through publishAttestations, which is also given the
    // recipe. On an error pending keeps its old value.
    base::Result<std::vector<pendingAttestation>> p =
        qob::prepareAttestations({}, "", attest.values);
    if (!p) return p.error();
    pending = std::move(*p);
    return {};
  }

  // The result has to be the context handed to the upload calls, since the progress callback
  // travels inside it; passing the plain ctx would silence --verbose. The callback captures
  // nothing, so it does not depend on how long this object lives.
  base::Context withVerboseProgress(const base::Context& ctx) const {
    if (!verbose) return ctx;
    // Parallel transfers report from several threads: one write per line
    // to the descriptor itself, never through the buffered writer.
    return ociclient::WithProgress(ctx, [](std::string_view line) { PrintErrLineNow(line); });
  }

  StringList tags;
  StringList attest;
  bool no_sign = false;
  bool verbose = false;
  std::vector<pendingAttestation> pending;  // attached after the upload
};

// For printed lines: Platform may be unset, and that case gets a word of its own instead of a
// dereference.
std::string platformOf(const ociclient::Variant& v) {
  return v.Platform ? v.Platform->String() : "platform-neutral";
}

// The image an image layout names, pushed and tagged under ref, then the
// epilogue; verb ("pushed", "published") opens the printed line.
base::Error pushImageLayout(const base::Context& ctx, const std::string& verb,
                            const std::string& ref, const std::string& dir,
                            const PublishFlags& flags) {
  // The layout must name one image index before anything is uploaded.
  base::Result<std::vector<ociclient::Variant>> platforms = ociclient::LayoutPlatforms(dir);
  if (!platforms) return platforms.error();
  // An attestation that does not fit the layout's platforms ends the command here, ahead of
  // PushLayout, so nothing has been uploaded yet.
  if (base::Error err = checkAttestationPlatforms(flags.pending, *platforms)) return err;
  base::Result<std::string> image = ociclient::LayoutTag(dir);
  if (!image) return image.error();
  base::Result<oci::Descriptor> pushed = ociclient::PushLayout(ctx, ref, dir, *image, nullptr);
  if (!pushed) return pushed.error();
  PrintLine(fmt::format("{} image {} ({}) to {}", verb, *image, pushed->digest, ref));
  // The digest is the one PushLayout returned, not the result of looking ref up again, so a tag
  // moved by somebody else in the meantime does not change what the epilogue works on.
  return signTagAttest(ctx, ref, pushed->digest, flags.no_sign, flags.tags.values, flags.pending);
}

// The one platform image of an image layout pushed untagged into
// repository and described in descriptor_out, for a later release. A
// layout of several platforms is refused once they are uploaded.
base::Error pushLayoutVariant(const base::Context& ctx, const std::string& repository,
                              const std::string& dir, const std::string& descriptor_out) {
  base::Result<std::vector<ociclient::Variant>> variants =
      ociclient::PushLayoutVariants(ctx, repository, dir, nullptr);
  if (!variants) return variants.error();
  // The count is known once PushLayoutVariants returns, which is after the upload. Zero is refused
  // as well as two or more, and that is what makes front() below valid. No descriptor file is
  // written in either case.
  if (variants->size() != 1) {
    return cliutil::Codedf(cliutil::Kind::kUsage,
                           "image layout {} holds {} platforms; --descriptor-out takes one (build "
                           "it with --platform os/arch)",
                           dir, variants->size());
  }
  const ociclient::Variant& v = variants->front();
  // Written after the upload has succeeded, so a push that failed earlier leaves no new descriptor
  // for a release to pick up.
  if (base::Error err = ociclient::WriteVariant(descriptor_out, v)) return err;
  PrintLine(fmt::format("pushed image {} ({}) as {}", repository, platformOf(v), v.Digest));
  return {};
}

// The repository ("registry/repository") that ref pushes to. Without a
// "/" the usage error "reference %q must include a repository" followed by
// hint; any other reference that does not parse is a usage error with the
// reader's reason.
base::Result<std::string> pushRepository(const std::string& ref, std::string_view hint) {
  base::Result<oci::Reference> parsed = oci::ParseReference(ref);
  if (parsed) return parsed->RepositoryName();
  // With a slash present the missing repository is not the likely cause, so the parser's own
  // reason is passed on. The hint belongs to the other case, where the caller can say what its
  // reference needs.
  if (ref.find('/') != std::string::npos) {
    return std::unexpected(cliutil::Coded(cliutil::Kind::kUsage, parsed.error()));
  }
  return std::unexpected(cliutil::Codedf(
      cliutil::Kind::kUsage, "reference {} must include a repository{}", base::Quote(ref), hint));
}

// The recipe of one publish run, read and version-resolved at most once.
class memoizedRecipeLoader {
 public:
  // Nothing is read here. An empty path means that the default recipe is searched for on the first
  // call.
  memoizedRecipeLoader(const base::Context& ctx, std::string path)
      : ctx_(ctx), path_(std::move(path)) {}

  // A failure is remembered like a success, so a broken recipe is not read again and each caller
  // sees the same error. Callers get a copy and may change it. Because one result serves the whole
  // run, the tag chosen in publishReference and the directory chosen in publishDir come from the
  // same version.
  base::Result<recipe::Recipe> operator()() {
    if (!loaded_) {
      loaded_ = true;
      result_ = load();
    }
    return result_;
  }

 private:
  base::Result<recipe::Recipe> load() {
    std::string path = path_;
    if (path.empty()) {
      base::Result<std::string> found = defaultRecipePath();
      if (!found) return std::unexpected(found.error());
      path = *found;
    }
    base::Result<recipe::Recipe> r = recipe::Load(path);
    if (!r) return r;
    // Resolved against the directory of the recipe, not the working directory, since --file may
    // point elsewhere. The resolved value then replaces the Version that was read, so callers
    // never see the unresolved one.
    base::Result<std::string> version = build::ResolveVersion(ctx_, base::path::Dir(path), *r);
    if (!version) return std::unexpected(base::Errorf("resolve version: {}", version.error()));
    r->Version = *version;
    return r;
  }

  base::Context ctx_;
  std::string path_;
  // Kept apart from result_, which cannot itself tell "not tried yet" from a finished load.
  bool loaded_ = false;
  base::Result<recipe::Recipe> result_;
};

// Takes one of three routes once the options are checked. With --descriptor-out a variant goes up
// untagged and is described in a file; otherwise an image layout goes through pushImageLayout, and
// any other directory is pushed as a single bundle. The last two end in signTagAttest, the first
// does not.
base::Error CmdPushVariant(const base::Context& ctx, const Args& args) {
  base::flags::FlagSet fs("push");
  PublishFlags flags(fs, "push");
  std::string& descriptor_out = fs.String(
      "descriptor-out", "",
      "write the pushed variant's digest here instead of tagging the reference; use with a "
      "separate 'qob release' step for multi-platform builds");
  if (base::Error err = ParseFlags(fs, args, kPushUsage)) return err;
  if (fs.NArg() != 2) return UsageError(std::string(kPushUsage));
  // The descriptor route returns before signTagAttest, so tags, and likewise the attestations
  // tested next, would be dropped without a word. Both combinations are refused before any file is
  // read or uploaded.
  if (!descriptor_out.empty() && !flags.tags.values.empty()) {
    return UsageError(
        "--tag has no effect with --descriptor-out; tag the reference in the later 'qob release' "
        "step instead");
  }
  if (!descriptor_out.empty() && !flags.attest.values.empty()) {
    return UsageError(
        "--attest has no effect with --descriptor-out; attach them in the later 'qob release' "
        "step instead");
  }
  if (base::Error err = flags.prepareAttestations()) return err;
  base::Context pctx = flags.withVerboseProgress(ctx);
  base::Result<std::string> ref = ResolveReference(fs.Args()[0]);
  if (!ref) return ref.error();
  const std::string& dir = fs.Args()[1];
  const bool layout = ociclient::IsLayout(dir);

  if (!descriptor_out.empty()) {
    // This route needs just the repository: a reference such as host/team/tool:1.2 uploads to
    // host/team/tool, and the tag is left for the release to set.
    base::Result<std::string> repository =
        pushRepository(*ref, " (a tag is optional with --descriptor-out)");
    if (!repository) return repository.error();
    if (layout) return pushLayoutVariant(pctx, *repository, dir, descriptor_out);
    base::Result<ociclient::PushedVariant> pushed =
        ociclient::PushVariant(pctx, *repository, dir, nullptr);
    if (!pushed) return pushed.error();
    if (base::Error err = ociclient::WriteVariant(descriptor_out, pushed->Variant)) return err;
    PrintLine(fmt::format("pushed {}@{} ({}) as {}", pushed->Manifest.Name,
                          pushed->Manifest.Version, platformOf(pushed->Variant),
                          pushed->Variant.Digest));
    return {};
  }
  if (layout) return pushImageLayout(pctx, "pushed", *ref, dir, flags);
  // A single bundle has no list of platforms to compare with, so nullopt is passed, where the
  // layout and release routes pass the variants they hold.
  if (base::Error err = checkAttestationPlatforms(flags.pending, std::nullopt)) return err;
  std::string digest;
  // Push reports the digest through its last argument; it is read below only after the result has
  // been checked.
  base::Result<manifest::Manifest> m = ociclient::Push(pctx, *ref, dir, nullptr, &digest);
  if (!m) return m.error();
  PrintLine(fmt::format("pushed {}@{} to {}", m->Name, m->Version, *ref));
  return signTagAttest(pctx, *ref, digest, flags.no_sign, flags.tags.values, flags.pending);
}

// Joins variants that earlier pushes uploaded. Each descriptor file is read and the attestations
// are checked before Release is called, so one unreadable file ends the command with the reference
// not yet released.
base::Error CmdRelease(const base::Context& ctx, const Args& args) {
  base::flags::FlagSet fs("release");
  PublishFlags flags(fs, "release");
  StringList descriptors;
  fs.Var(descriptors, "descriptor",
         "a variant descriptor file written by 'qob push --descriptor-out' (repeatable)");
  if (base::Error err = ParseFlags(fs, args, kReleaseUsage)) return err;
  if (fs.NArg() != 1 || descriptors.values.empty()) return UsageError(std::string(kReleaseUsage));
  if (base::Error err = flags.prepareAttestations()) return err;
  base::Context pctx = flags.withVerboseProgress(ctx);
  base::Result<std::string> ref = ResolveReference(fs.Args()[0]);
  if (!ref) return ref.error();
  std::vector<ociclient::Variant> variants;
  // The variants keep the order of the command line, and a path given twice is read twice. The
  // path is put into the error because several files may have been named.
  for (const std::string& path : descriptors.values) {
    base::Result<ociclient::Variant> v = ociclient::ReadVariant(path);
    if (!v) return base::Errorf("read {}: {}", path, v.error());
    variants.push_back(std::move(*v));
  }
  if (base::Error err = checkAttestationPlatforms(flags.pending, variants)) return err;
  std::string digest;
  if (base::Error err = ociclient::Release(pctx, *ref, variants, nullptr, &digest)) return err;
  PrintLine(fmt::format("released {} ({} variant(s))", *ref, variants.size()));
  return signTagAttest(pctx, *ref, digest, flags.no_sign, flags.tags.values, flags.pending);
}

// Refuses a multi-platform directory that lacks a platform the recipe
// declares; a recipe that does not load only warns.
base::Error checkPlatformsComplete(memoizedRecipeLoader& loader, const std::string& dir,
                                   const std::vector<base::fs::DirEntry>& entries) {
  base::Result<recipe::Recipe> r = loader();
  if (!r) {
    Warn(fmt::format("could not load the recipe to verify every declared platform was built ({})",
                     r.error()));
    return {};
  }
  // A recipe that declares no platforms gives nothing to compare with, so whatever has been built
  // is accepted.
  if (r->Platforms.empty()) return {};
  std::vector<platform::Platform> built;
  for (const base::fs::DirEntry& e : entries) {
    std::string path = base::path::Join({dir, e.name, kManifestFile});
    // The same test as in publishPlatforms, so the check and the upload look at the same
    // subdirectories. Change both together, or a build could be counted here and then left out of
    // the release.
    if (!e.IsDir() || !exists(path)) continue;
    base::Result<manifest::Manifest> m = manifest::Read(path);
    if (!m) return base::Errorf("read {}: {}", path, m.error());
    // The manifest decides which platform a build is for, not the directory name. A
    // platform-neutral build stands for none of the declared ones.
    if (m->Platform) built.push_back(*m->Platform);
  }
  std::vector<platform::Platform> missing;
  for (const platform::Platform& p : r->Platforms) {
    // With linux/amd64 and linux/arm64 declared and only linux/amd64 built, missing becomes
    // linux/arm64 and the publish is refused. A build for a platform that the recipe does not
    // declare is no error.
    if (std::find(built.begin(), built.end(), p) == built.end()) missing.push_back(p);
  }
  if (missing.empty()) return {};
  return cliutil::Codedf(
      cliutil::Kind::kUsage,
      "refusing to publish an incomplete multi-platform release: missing {} under {} (run \"qob "
      "build --platform all\" first -- it now skips platforms already built)",
      platform::FormatList(missing), dir);
}

// Pushes each platform subdirectory of dir as an untagged variant, then releases them together
// under ref. A failure between two pushes leaves the earlier variants in the repository but does
// not reach Release, so ref is not pointed at a partial set.
base::Error publishPlatforms(const base::Context& ctx, memoizedRecipeLoader& loader,
                             const std::string& ref, const std::string& dir,
                             const PublishFlags& flags) {
  base::Result<std::vector<base::fs::DirEntry>> entries = base::fs::ReadDir(dir);
  if (!entries) return entries.error();
  // Has to come before the loop, which starts uploading at once; the listing is shared so that
  // both work from one view of the directory.
  if (base::Error err = checkPlatformsComplete(loader, dir, *entries)) return err;
  base::Result<std::string> repository = pushRepository(ref, "");
  if (!repository) return repository.error();
  std::vector<ociclient::Variant> variants;
  for (const base::fs::DirEntry& e : *entries) {
    std::string sub = base::path::Join({dir, e.name});
    if (!e.IsDir() || !exists(base::path::Join({sub, kManifestFile}))) continue;
    base::Result<ociclient::PushedVariant> pushed =
        ociclient::PushVariant(ctx, *repository, sub, nullptr);
    if (!pushed) return base::Errorf("push {}: {}", e.name, pushed.error());
    PrintLine(fmt::format("pushed {}@{} ({})", pushed->Manifest.Name, pushed->Manifest.Version,
                          platformOf(pushed->Variant)));
    variants.push_back(pushed->Variant);
  }
  // The completeness check lets an empty directory through when the recipe is unreadable or
  // declares no platforms; this test keeps Release from being called without variants.
  if (variants.empty()) {
    return base::Errorf("no platform build directories with {} found under {}", kManifestFile, dir);
  }
  // The variants come from the pushes above, so this check cannot run before them. It still
  // precedes Release, so a mismatch leaves ref unreleased.
  if (base::Error err = checkAttestationPlatforms(flags.pending, variants)) return err;
  std::string digest;
  if (base::Error err = ociclient::Release(ctx, ref, variants, nullptr, &digest)) return err;
  PrintLine(fmt::format("released {} ({} platform(s))", ref, variants.size()));
  return signTagAttest(ctx, ref, digest, flags.no_sign, flags.tags.values, flags.pending);
}

// Works out the full reference, tag included. With no arguments, a recipe named team/tool at
// version 1.2.0 starts as team/tool, is resolved by ResolveReference, and then gets ":1.2.0"
// appended. An argument with its own tag or digest passes through without the recipe being loaded
// here.
base::Result<std::string> publishReference(memoizedRecipeLoader& loader, const Args& positional) {
  std::string arg;
  if (!positional.empty()) {
    arg = positional[0];
  } else {
    base::Result<recipe::Recipe> r = loader();
    if (!r) {
      return std::unexpected(cliutil::Codedf(
          cliutil::Kind::kUsage,
          "no reference given, and the default couldn't be read from a recipe: {} (pass a "
          "reference explicitly)",
          r.error()));
    }
    // A bare recipe name does not say which namespace to publish into, so the user has to give a
    // reference instead.
    if (r->Name.find('/') == std::string::npos) {
      return std::unexpected(cliutil::Codedf(
          cliutil::Kind::kUsage,
          "no reference given, and recipe name {} has no namespace (expected \"namespace/name\"); "
          "pass a reference explicitly",
          base::Quote(r->Name)));
    }
    arg = r->Name;
  }
  base::Result<std::string> ref = ResolveReference(arg);
  if (!ref) return ref;
  // A reference that names neither a tag nor a digest takes the recipe's
  // version; one that does not parse is refused by the push itself.
  if (base::Result<oci::Reference> parsed = oci::ParseReference(*ref);
      parsed && parsed->reference.empty()) {
    // Here the recipe supplies the version alone. If the name came from it too, this call returns
    // the remembered copy.
    base::Result<recipe::Recipe> r = loader();
    if (!r) {
      return std::unexpected(cliutil::Codedf(
          cliutil::Kind::kUsage,
          "reference {} has no tag, and the default couldn't be read from a recipe: {} (pass an "
          "explicit :tag instead)",
          base::Quote(*ref), r.error()));
    }
    *ref += ":" + r->Version;
  }
  return ref;
}

// Advice, not a check: an unreadable recipe, an empty name or a reference that does not parse
// returns silently, and a mismatch warns without stopping the publish.
void warnIfNameMismatch(memoizedRecipeLoader& loader, const std::string& ref) {
  base::Result<recipe::Recipe> r = loader();
  base::Result<oci::Reference> parsed = oci::ParseReference(ref);
  if (!r || r->Name.empty() || !parsed) return;
  const std::string repository = parsed->RepositoryName();
  // The slash in front makes whole path segments match. For the name team/tool, host/team/tool is
  // accepted, while host/myteam/tool draws the warning.
  if (repository == r->Name || repository.ends_with("/" + r->Name)) return;
  Warn(fmt::format(
      "publishing to {}, but the recipe here declares name {} -- double check this is the "
      "repository you meant (wrong directory, or a stale copy-paste?)",
      base::Quote(repository), base::Quote(r->Name)));
}

// A single argument is taken as the reference, so a directory can be given only as the second one.
// CmdPublish has already refused more than two.
base::Result<std::string> publishDir(memoizedRecipeLoader& loader, const Args& positional) {
  if (positional.size() == 2) return positional[1];
  base::Result<recipe::Recipe> r = loader();
  if (!r) {
    return std::unexpected(cliutil::Codedf(
        cliutil::Kind::kUsage,
        "no build-output-dir given, and the default couldn't be read from a recipe: {} (pass the "
        "directory explicitly)",
        r.error()));
  }
  std::string dir = defaultBuildOutputDir(r->Name, r->Version);
  // Tested for the default directory, where the likely cause is a build that was never run; a
  // directory given by the user is returned as it is and left to the steps that read it.
  if (!exists(dir)) {
    return std::unexpected(cliutil::Codedf(
        cliutil::Kind::kUsage,
        "no build output found at {} (the default for {}@{}); run \"qob build\" first or pass "
        "build-output-dir explicitly",
        dir, r->Name, r->Version));
  }
  return dir;
}

// Settles the reference, then the directory, then the attestations, which need the directory. What
// the directory holds picks the route, tested in this order: an image layout, a single bundle with
// its manifest at the top, and otherwise one subdirectory per platform.
base::Error CmdPublish(const base::Context& ctx, const Args& args) {
  base::flags::FlagSet fs("publish");
  PublishFlags flags(fs, "publish");
  std::string& file = fs.String("file", "",
                                "recipe file to default a missing reference, :tag, or "
                                "build-output-dir from (default: Duzerazuvi, falling back to "
                                "legacy qob.json)");
  if (base::Error err = ParseFlags(fs, args, kPublishUsage)) return err;
  if (fs.NArg() > 2) return UsageError(std::string(kPublishUsage));
  base::Context pctx = flags.withVerboseProgress(ctx);
  memoizedRecipeLoader loader(pctx, file);

  base::Result<std::string> ref = publishReference(loader, fs.Args());
  if (!ref) return ref.error();
  warnIfNameMismatch(loader, *ref);
  base::Result<std::string> dir = publishDir(loader, fs.Args());
  if (!dir) return dir.error();
  // The lambda refers to the loader instead of copying it, so the recipe is still loaded once for
  // the whole run. The result goes into flags.pending, which stays empty up to here because
  // publish does not call prepareAttestations.
  base::Result<std::vector<pendingAttestation>> pending =
      publishAttestations([&loader] { return loader(); }, file, flags.attest.values, *dir);
  if (!pending) return pending.error();
  flags.pending = std::move(*pending);
  if (ociclient::IsLayout(*dir)) return pushImageLayout(pctx, "published", *ref, *dir, flags);

  if (exists(base::path::Join({*dir, kManifestFile}))) {
    if (base::Error err = checkAttestationPlatforms(flags.pending, std::nullopt)) return err;
    std::string digest;
    base::Result<manifest::Manifest> m = ociclient::Push(pctx, *ref, *dir, nullptr, &digest);
    if (!m) return m.error();
    PrintLine(fmt::format("published {}@{} to {}", m->Name, m->Version, *ref));
    return signTagAttest(pctx, *ref, digest, flags.no_sign, flags.tags.values, flags.pending);
  }
  return publishPlatforms(pctx, loader, *ref, *dir, flags);
}

}  // namespace

// Tests for release and publish and treats any other word as push, so a new command word needs its
// own line here.
base::Error CmdPush(const base::Context& ctx, const std::string& word, const Args& args) {
  if (word == "release") return CmdRelease(ctx, args);
  if (word == "publish") return CmdPublish(ctx, args);
  return CmdPushVariant(ctx, args);
}

}  // namespace qob::cmd::qob
