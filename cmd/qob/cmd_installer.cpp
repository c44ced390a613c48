// qob installer build: packed product installers from a recipe's installer
// section, one per platform.

#include <sys/stat.h>

#include "cmd/qob/commands.hpp"
#include "cmd/qob/helpers.hpp"
#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/held_dir.hpp"
#include "core/base/http.hpp"
#include "core/base/kill_point.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "core/base/root.hpp"
#include "core/base/strings.hpp"
#include "core/base/unicode.hpp"
#include "core/trust/keyid.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/install/services.hpp"
#include "internal/installerkit/installerkit.hpp"
#include "internal/oci/errors.hpp"
#include "internal/ociclient/describe.hpp"
#include "internal/recipe/recipe.hpp"
#include "internal/source/source.hpp"
#include "internal/store/home.hpp"
#include "internal/trust/signing.hpp"

namespace qob::cmd::qob {
namespace {

// Shown for flag errors, for stray arguments and for a missing or unknown subcommand.
constexpr std::string_view kInstallerUsage =
    "usage: qob installer build [--file Duzerazuvi] [--platform os/arch] [--output dir] "
    "[--from qob-reference] [--qob file --installer file] [--version v]";

// Holds the full contents of the two executables, not their paths, so they remain usable after the
// directory they were read from is gone.
struct Programs {
  std::string qob, installer;
};

// The two programs for one platform: the local files in development mode,
// else from the signed qob package, judged by the trust policy for exactly
// the digest that was pulled.
base::Result<Programs> installerBinaries(const base::Context& ctx, const platform::Platform& p,
                                         const std::string& from, const std::string& qob_file,
                                         const std::string& installer_file,
                                         const std::string& ending) {
  // Local files win over the package: from is then not resolved, and no pull or trust check takes
  // place. Looking at qob_file alone is enough, because installerBuild refuses one file without
  // the other.
  if (!qob_file.empty()) {
    Programs out;
    base::Result<std::string> qob = base::fs::ReadFile(qob_file);
    if (!qob) return std::unexpected(qob.error());
    base::Result<std::string> installer = base::fs::ReadFile(installer_file);
    if (!installer) return std::unexpected(installer.error());
    return Programs{std::move(*qob), std::move(*installer)};
  }
  // Held while the build runs; what a killed build left goes with the next.
  base::Result<base::fs::Root> temp_root =
      base::fs::Root::Open(base::exec::Getenv("TMPDIR").value_or("/tmp"));
  if (!temp_root) return std::unexpected(temp_root.error());
  // The directory must outlive the lambda below, which works in it through a pointer to its path.
  base::Result<base::fs::HeldDir> held =
      base::fs::HeldDir::Create(*temp_root, "qob-installer-build-");
  if (!held) return std::unexpected(held.error());
  const std::string* tmp = &held->Path();
  // A lambda, so that each early return inside it still comes back to the removal of the directory
  // that follows. Both programs are read into memory before then, so the result does not depend on
  // the directory. A failed removal is ignored, since it does not change that result.
  base::Result<Programs> out = [&]() -> base::Result<Programs> {
    base::Result<std::string> ref = ResolveReference(from);
    if (!ref) return std::unexpected(ref.error());
    // Pulls for the platform being built, which need not be the one this machine runs.
    base::Result<install::StagedPull> pulled =
        install::PullInto(ctx, *tmp, {.Ref = *ref, .Platform = p});
    if (!pulled) return std::unexpected(ClassifyOCIError(pulled.error()));
    base::KillPoint("installer:pulled");
    base::Result<std::string> home = store::Home();
    if (!home) return std::unexpected(home.error());
    // The pull is moved into the admission and no longer used on its own. The programs are read
    // only from the bundle that an admitted pull gives back, so the trust decision comes before
    // their first use.
    base::Result<install::AdmittedPull> admitted =
        install::AdmitPulled(ctx, *home, std::move(*pulled));
    if (!admitted) return std::unexpected(admitted.error());
    const std::string& bundle = admitted->Bundle();
    // The ending is ".exe" for Windows and empty otherwise: "payload/bin/qob.exe" against
    // "payload/bin/qob".
    base::Result<std::string> qob = base::fs::ReadFile(bundle + "/payload/bin/qob" + ending);
    if (!qob) return std::unexpected(qob.error());
    base::Result<std::string> installer =
        base::fs::ReadFile(bundle + "/payload/libexec/qob/qob-installer" + ending);
    // Handled apart from a missing qob, because the package can be sound and still not carry this
    // program; the message therefore names the package.
    if (!installer) {
      return std::unexpected(base::Errorf("{} has no qob-installer (a qob older than 0.23): {}",
                                          base::TrimSpace(from), installer.error()));
    }
    return Programs{std::move(*qob), std::move(*installer)};
  }();
  (void)temp_root->RemoveAll(held->Name());
  return out;
}

// A version that becomes part of file names: no separators, no "..", no
// controls or spaces, at most 128 characters.
base::Error checkFileVersion(const std::string& version) {
  // The length is counted in bytes. "1.2.3" passes; an empty version, "a/b", "1..2" and "1 2" are
  // refused. The cast to unsigned char matters where char is signed: without it, bytes from 0x80
  // up would be negative and count as control characters.
  bool bad = version.empty() || version.size() > 128 ||
             version.find_first_of("/\\ ") != std::string::npos ||
             version.find("..") != std::string::npos ||
             std::any_of(version.begin(), version.end(),
                         [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  if (!bad) return {};
  return base::Errorf("cannot use version {} in a file name (pass --version)",
                      base::Quote(version));
}

// The version in the file names: --version, else what package:channel
// resolves to.
base::Result<std::string> installerVersion(const base::Context& ctx,
                                           const recipe::InstallerSpec& spec,
                                           const std::string& flag) {
  // A version from the flag means that no registry is asked for one, so names can be chosen before
  // the package is published.
  std::string version = flag;
  if (version.empty()) {
    const std::string channel = spec.ChannelOrDefault();
    base::Result<ociclient::TagDetails> d =
        ociclient::Describe(ctx, spec.Package, channel, nullptr);
    if (!d) {
      return std::unexpected(base::Errorf("cannot resolve {}:{} to a version (pass --version): {}",
                                          spec.Package, channel, d.error().message()));
    }
    // The registry answered, but without a version for this tag. An empty string must not reach
    // the file names, so the user is asked for one.
    if (d->Version.empty()) {
      return std::unexpected(base::Errorf("cannot resolve {}:{} to a version (pass --version)",
                                          spec.Package, channel));
    }
    version = d->Version;
  }
  // Applies to both sources: a version reported by the registry becomes part of a file name just
  // like one typed by the user.
  if (base::Error err = checkFileVersion(version)) return std::unexpected(err);
  return version;
}

// The public key line of the section's key file, checked to carry the
// section's key id; empty when the section names none.
base::Result<std::string> publisherKey(const recipe::InstallerSpec& spec, const std::string& dir) {
  // An empty string is a success here, and installerBuild passes it on as an empty public key.
  if (spec.PublicKey.empty()) return std::string();
  // The path counts from the recipe's directory, not from the working directory, so the build
  // gives the same result wherever it is started.
  base::Result<std::string> text = base::fs::ReadFile(base::path::Join({dir, spec.PublicKey}));
  if (!text) return std::unexpected(base::Errorf("installer.public_key: {}", text.error()));
  base::Result<core::trust::PublicKey> key = core::trust::ParseKeyText(*text);
  if (!key) return std::unexpected(base::Errorf("installer.public_key: {}", key.error()));
  // The section names the key twice, by id and by file. A mismatch would put a key into the
  // installer that is not the one named, so it stops the build.
  if (!core::trust::ID(*key).Is(core::trust::KeyID(spec.Key))) {
    return std::unexpected(base::Errorf("installer.public_key: the key's id is {}, not the key {}",
                                        core::trust::ID(*key), spec.Key));
  }
  // Written anew from the parsed key, so only the key line goes on and not whatever else the
  // file's text held.
  return core::trust::KeyText(*key);
}

// Whether the check of the key could not ask the registry: the package is
// not pushed yet, or the registry cannot be reached. Any other failure (a
// refused login, a damaged signature) is one that every install would meet.
bool couldNotAsk(const base::Error& err) {
  // Each HTTP error kind except kOther counts as not having been able to ask. checkPackageKey
  // turns a true answer into a warning and a false one into a refused build.
  return base::Is(err, oci::ErrNotFound) ||
         base::http::KindOf(err) != base::http::ErrorKind::kOther;
}

// Whether the section's key signs what package:channel resolves to: an
// installer for a package its key does not sign is refused by every
// install. When the registry cannot be asked (a package not pushed yet, no
// network), says that it did not check and goes on; any other failure of
// the check refuses the build.
base::Error checkPackageKey(const base::Context& ctx, const recipe::InstallerSpec& spec) {
  // For the package "tools/app" and the channel "stable" this is "tools/app:stable", the same pair
  // that installerVersion looks up when no version is given.
  const std::string ref = spec.Package + ":" + spec.ChannelOrDefault();
  // The section's rules hold the channel to a tag: ref is short and plain.
  base::Result<std::string> resolved = ResolveReference(ref);
  // Without a default context this machine does not know the package's
  // registry: that is no reason to refuse the build either.
  if (!resolved && base::Is(resolved.error(), source::ErrNoDefaultSource)) {
    PrintErrLine(fmt::format("warning: did not check that key {} signs {}: {}", spec.Key, ref,
                             resolved.error()));
    return {};
  }
  // Other failures to resolve the reference are real mistakes and stop the build; only the missing
  // default context above is let through.
  if (!resolved) return resolved.error();
  base::Result<std::vector<core::trust::VerifiedSignature>> sigs =
      trust::Verify(ctx, *resolved, nullptr);
  // Real failures are sorted out first, so the next branch is left with just the case in which the
  // registry could not be asked.
  if (!sigs && !couldNotAsk(sigs.error())) {
    return base::Errorf("cannot check that installer.key {} signs {}: {}", spec.Key, ref,
                        ClassifyOCIError(sigs.error()));
  }
  if (!sigs) {
    PrintErrLine(fmt::format("warning: did not check that key {} signs {}: {}", spec.Key, ref,
                             ClassifyOCIError(sigs.error())));
    return {};
  }
  const core::trust::KeyID key(spec.Key);
  std::vector<std::string> signers;
  for (const core::trust::VerifiedSignature& vs : *sigs) {
    // A signature that is not valid neither satisfies the check nor appears among the signers in
    // the error text.
    if (!vs.Valid) continue;
    // One valid signature by the section's key is enough, whoever else has signed.
    if (vs.KeyID.Is(key)) return {};
    signers.push_back(vs.KeyID.str());
  }
  // Reached when the signatures were read but none is both valid and by this key. An empty signers
  // list means that no signature was valid at all, and the message tells the two cases apart.
  return base::Errorf(
      "installer.key {} does not sign {} ({}); sign it with that key or fix the key", spec.Key, ref,
      signers.empty() ? "it has no valid signature" : "signed by " + base::Join(signers, ", "));
}

// The contents of the optional files the section names; a field stays empty when the section does
// not name its file.
struct SectionFiles {
  std::string license, icon, mac_icon;
};

base::Result<SectionFiles> readSectionFiles(const recipe::InstallerSpec& spec,
                                            const std::string& dir) {
  SectionFiles files;
  // Each row joins the field's name for error messages with the path to read and the place for the
  // contents. The rows hold pointers, so the loop writes into files itself. The first row spells
  // out std::tuple because it gives the list its element type.
  for (auto [name, path, out] : {std::tuple{"license", &spec.License, &files.license},
                                 {"icon", &spec.Icon, &files.icon},
                                 {"mac_icon", &spec.MacIcon, &files.mac_icon}}) {
    // Not named is fine, but a named file that cannot be read is an error.
    if (path->empty()) continue;
    base::Result<std::string> data = base::fs::ReadFile(base::path::Join({dir, *path}));
    if (!data) return std::unexpected(base::Errorf("installer.{}: {}", name, data.error()));
    *out = std::move(*data);
  }
  return files;
}

// Writes the installer of one platform into the output directory.
base::Error writeInstaller(const base::Context& ctx, const platform::Platform& p,
                           const installerkit::Recipe& kit_recipe, const SectionFiles& files,
                           const Programs& programs, const base::fs::Root& output,
                           const std::string& version) {
  // Each platform gets the same kind of payload zip, with the recipe, the texts and qob itself;
  // the branches below differ in how they join it to the installer program. macOS gets an app
  // bundle that is zipped again, Windows one executable file.
  const bool windows = p.OS == "windows";
  // The macOS icon is not part of the payload; it is given to MacApp separately, for the bundle.
  installerkit::Payload payload{.Recipe = kit_recipe,
                                .License = files.license,
                                .Icon = files.icon,
                                .Qob = programs.qob,
                                .QobName = windows ? "qob.exe" : "qob"};
  base::Result<std::string> zip = payload.Zip();
  if (!zip) return zip.error();
  const std::string product = installerkit::FileName(kit_recipe.Product);
  // The bundle goes into a directory of its own, such as "darwin-arm64", so that the apps of two
  // architectures do not overwrite each other. The finished zip lies directly in the output
  // directory, with the platform in its name.
  if (p.OS == "darwin") {
    const std::string platform_dir = p.OS + "-" + p.Arch;
    if (base::Error err = output.MkdirAll(platform_dir, 0755)) return err;
    const std::string dir = output.PathOf(platform_dir);
    base::Result<std::string> bundle =
        installerkit::MacApp(dir, kit_recipe, programs.installer, *zip, files.mac_icon);
    if (!bundle) return bundle.error();
    // Comes before the zipping, so that the zip holds the bundle as signed. A failure is only a
    // warning, and the unsigned bundle is still packed.
    if (base::Error err = installerkit::AdhocSign(ctx, *bundle)) {
      PrintErrLine(fmt::format("warning: {}: {} -- build macOS installers on a Mac", *bundle, err));
    }
    const std::string out =
        output.PathOf(fmt::format("{}-Installer-{}-{}-{}.zip", product, version, p.OS, p.Arch));
    if (base::Error err = installerkit::ZipDir(*bundle, out)) return err;
    PrintLine(fmt::format("wrote {} ({})", out, *bundle));
    return {};
  }
  if (windows) {
    // For the product "Tool" and version 1.2.3 this is "Tool-Setup-1.2.3-windows-amd64.exe". The
    // zip is appended to the program's own bytes, so a single file holds both, and it is written
    // under a temporary name first so that a half-written installer does not appear under the
    // final one.
    const std::string name = fmt::format("{}-Setup-{}-{}-{}.exe", product, version, p.OS, p.Arch);
    // A build output: a crash costs a rebuild, not a flush of every write.
    if (base::Error err =
            output.WriteFileAtomic(name, installerkit::Appended(programs.installer, *zip),
                                   "." + name + ".tmp*", 0755, base::fs::Root::Flush::kNo)) {
      return err;
    }
    PrintLine(fmt::format("wrote {}", output.PathOf(name)));
    return {};
  }
  // Reached for each other system, after its programs were fetched and the payload was made;
  // nothing has been written for it.
  return base::Errorf("{}: qob-installer exists for macOS and Windows", p.String());
}

// Works from the local to the remote: flags, recipe and section files first, then the registry for
// version and key, and the output directory only after all of these. A mistake in the recipe thus
// costs no network access and leaves no empty directory.
base::Error installerBuild(const base::Context& ctx, const Args& args) {
  base::flags::FlagSet fs("installer build");
  std::string& file = fs.String("file", "Duzerazuvi", "the recipe with the installer: section");
  std::string& platform_flag =
      fs.String("platform", "", "build only this platform (default: installer.platforms)");
  std::string& output = fs.String("output", "dist/installer", "where the installers go");
  std::string& from =
      fs.String("from", std::string(BootstrapRegistry()) + "/zorvik/qob:latest",
                "the qob package to take qob and qob-installer from, per platform (signature "
                "checked)");
  std::string& qob_file =
      fs.String("qob", "", "development: a local qob binary (needs --platform and --installer)");
  std::string& installer_file = fs.String(
      "installer", "", "development: a local qob-installer binary (needs --platform and --qob)");
  std::string& version_flag = fs.String(
      "version", "",
      "the version in the file names (default: what installer.package:channel resolves to)");
  if (base::Error err = ParseFlags(fs, args, kInstallerUsage)) return err;
  if (fs.NArg() != 0) return UsageError(std::string(kInstallerUsage));
  // The first part is true when exactly one of the two files is given; the second when both are
  // given without a platform. Local programs are built for one system, so the platform they are
  // for has to be named.
  if (qob_file.empty() != installer_file.empty() || (!qob_file.empty() && platform_flag.empty())) {
    return UsageError("--qob and --installer go together, with --platform");
  }

  base::Result<recipe::Recipe> r = recipe::Load(file);
  if (!r) return r.error();
  if (!r->Installer) return base::Errorf("{} has no installer: section (docs/installer.md)", file);
  // A reference into r, which must therefore stay alive and unchanged until the build ends.
  const recipe::InstallerSpec& spec = *r->Installer;
  const std::string dir = base::path::Dir(file);
  base::Result<SectionFiles> files = readSectionFiles(spec, dir);
  if (!files) return files.error();
  base::Result<std::string> public_key = publisherKey(spec, dir);
  if (!public_key) return public_key.error();

  // The flag below replaces this list as a whole and does not filter it, so it can also name a
  // platform the section does not list.
  std::vector<platform::Platform> platforms = spec.PlatformsOrDefault();
  if (!platform_flag.empty()) {
    base::Result<platform::Platform> p = platform::Parse(platform_flag);
    if (!p) return cliutil::Coded(cliutil::Kind::kUsage, p.error());
    platforms = {*p};
  }
  // Resolved once, before the loop, so that the installers of all platforms carry the same version
  // in their names even if the channel moves during the build.
  base::Result<std::string> version = installerVersion(ctx, spec, version_flag);
  if (!version) return version.error();
  // Asked before anything is built, since an installer whose key does not sign the package would
  // be of no use.
  if (base::Error err = checkPackageKey(ctx, spec)) return err;
  base::Result<base::fs::Root> output_root = base::fs::Root::Create(output, 0755);
  if (!output_root) return output_root.error();

  // The key text is added by hand, because publisherKey reads it from a file and checks it; it is
  // empty when the section names none.
  installerkit::Recipe kit_recipe = installerkit::FromSpec(spec);
  kit_recipe.PublicKey = *public_key;
  // The programs are fetched separately for each platform. The first failure ends the build, and
  // the installers already written for earlier platforms stay in the output directory.
  for (const platform::Platform& p : platforms) {
    const std::string ending = p.OS == "windows" ? ".exe" : "";
    base::Result<Programs> programs =
        installerBinaries(ctx, p, from, qob_file, installer_file, ending);
    // The platform is put in front, because the same step runs once per platform and the error
    // alone would not tell which one failed.
    if (!programs) return base::Errorf("{}: {}", p.String(), programs.error());
    if (base::Error err =
            writeInstaller(ctx, p, kit_recipe, *files, *programs, *output_root, *version)) {
      return err;
    }
  }
  PrintLine("not code-signed: SmartScreen and Gatekeeper warn on first start (docs/installer.md)");
  return {};
}

}  // namespace

base::Error CmdInstaller(const base::Context& ctx, const Args& args) {
  // The emptiness test comes first, so args[0] is read only when it exists. With "build" removed,
  // the flag parser sees just the flags.
  if (args.empty() || args[0] != "build") return UsageError(std::string(kInstallerUsage));
  return installerBuild(ctx, Args(args.begin() + 1, args.end()));
}

}  // namespace qob::cmd::qob
