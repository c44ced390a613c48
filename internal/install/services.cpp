/*
 * Takes a package from a reference to an admitted bundle. PullStaged opens a staging directory,
 * lets PullInto pull into its "bundle" subdirectory and compares the result with what was planned;
 * AdmitPulled then pins the reference to the pulled digest and asks the gate. The pull, the gate
 * and the warning output are looked up at call time in one shared Services value, so a replacement
 * takes effect on the next call. Errors return early, and the directory is released by whichever
 * object holds it then.
 */
#include "internal/install/services.hpp"

#include <utility>

#include "core/base/hash.hpp"
#include "core/base/quote.hpp"
#include "internal/ociclient/pull.hpp"
#include "internal/trust/signing.hpp"

namespace qob::install {

namespace {

Services& Current() {
  // Built on the first call, so code that runs during static initialization can use it too.
  static Services s;
  return s;
}

// Catches just empty text and blanks (space, tab, CR, LF), as in "host/a b". PinnedReference needs
// this first because RepositoryOf returns plain text and has no way to report an error.
base::Error CheckReferenceText(const std::string& ref) {
  if (ref.empty() || ref.find_first_of(" \t\r\n") != std::string::npos) {
    return base::Errorf("parse reference: invalid reference format: {}", base::Quote(ref));
  }
  return {};
}

}  // namespace

base::Result<Pulled> Services::RegistryPull(const base::Context& ctx, const PullArgs& args) {
  Pulled pulled;
  // The manifest is the return value, while the digest and the verified files are written through
  // pointers into pulled, which must therefore outlive the call.
  base::Result<manifest::Manifest> m = ociclient::Pull(ctx, args.Ref, args.OutputDir,
                                                       {.Platform = args.Platform,
                                                        .ResolvedDigest = &pulled.Digest,
                                                        .LocalBlobs = args.CacheHome,
                                                        .Verified = &pulled.Verified},
                                                       args.Credential);
  if (!m) return std::unexpected(m.error());
  pulled.Manifest = std::move(*m);
  return pulled;
}

base::Result<std::string> Services::RegistryReference(const std::string& ref) {
  return ociclient::ResolvedReference(ref);
}

base::Error Services::TrustGate(const base::Context& ctx, const std::string& home,
                                const std::string& ref, const std::string& name,
                                const std::string& type, const CredentialFunc& credential,
                                const std::string& moved_from) {
  return trust::Enforce(ctx, home, ref, name, type, credential, moved_from);
}

// Replaces the whole value: a field left unset in s gets its default, not its previous setting, so
// SetServices({}) restores the defaults.
void SetServices(Services s) { Current() = std::move(s); }

const Services& services() { return Current(); }

base::Result<std::string> PinnedReference(const std::string& ref, const std::string& digest) {
  if (base::Error err = CheckReferenceText(ref)) return std::unexpected(err);
  if (!base::IsSHA256Digest(digest)) {
    return std::unexpected(base::Errorf("pull {}: the pulled content has no valid digest ({})", ref,
                                        base::Quote(digest)));
  }
  // A digest already in ref is replaced too: "host/app:1@sha256:dd..." pulled as "sha256:cc..."
  // gives "host/app@sha256:cc...".
  return RepositoryOf(ref) + "@" + digest;
}

base::Result<StagedPull> PullInto(const base::Context& ctx, const std::string& dir, PullArgs args) {
  StagedPull out;
  out.bundle_ = dir + "/bundle";
  // The reference and the credential are kept with the result, so that AdmitPulled judges with the
  // same ones the pull used.
  out.ref_ = args.Ref;
  out.credential_ = args.Credential;
  args.OutputDir = out.bundle_;
  base::Result<Pulled> pulled = services().Pull(ctx, args);
  if (!pulled) return std::unexpected(pulled.error());
  out.pulled_ = std::move(*pulled);
  return out;
}

base::Result<StagedPull> PullStaged(const base::Context& ctx, const std::string& cache_home,
                                    std::string_view prefix, PullArgs args, const Expected& want) {
  base::Result<store::Staging> staging = store::NewStaging(cache_home, prefix);
  if (!staging) return std::unexpected(staging.error());
  args.CacheHome = cache_home;
  base::Result<StagedPull> out = PullInto(ctx, staging->Path(), std::move(args));
  if (!out) return out;
  // The staging directory still belongs to the local variable here, so a failed pull or a mismatch
  // drops it on return.
  if (base::Error err = CheckExpected(out->ref_, out->pulled_, want)) {
    return std::unexpected(err);
  }
  // From here the result owns the directory; without this move it would go at the end of this
  // function and bundle_ would name nothing.
  out->staging_ = std::move(*staging);
  return out;
}

base::Result<AdmittedPull> AdmitPulled(const base::Context& ctx, const std::string& home,
                                       StagedPull staged, const std::string& moved_from) {
  // Refers into staged, so it must not be used after the move in the last line.
  const Pulled& pulled = staged.pulled_;
  base::Result<std::string> pinned = PinnedReference(staged.ref_, pulled.Digest);
  if (!pinned) return std::unexpected(pinned.error());
  if (base::Error err = services().Enforce(ctx, home, *pinned, pulled.Manifest.Name,
                                           pulled.Manifest.Type, staged.credential_, moved_from)) {
    return std::unexpected(err);
  }
  return AdmittedPull(std::move(staged));
}

base::Error CheckExpected(const std::string& ref, const Pulled& pulled, const Expected& want) {
  if (!want.Digest.empty() && pulled.Digest != want.Digest) {
    return base::Errorf("{} names {} now, not the reviewed {} (plan again)", ref, pulled.Digest,
                        want.Digest);
  }
  if (!want.Name.empty() && pulled.Manifest.Name != want.Name) {
    return base::Errorf("{} holds the package {}, not the planned {}; nothing installed", ref,
                        pulled.Manifest.Name, want.Name);
  }
  if (!want.Version.empty() && pulled.Manifest.Version != want.Version) {
    return base::Errorf("{} holds {}@{} now, not the reviewed version {} (plan again)", ref,
                        pulled.Manifest.Name, pulled.Manifest.Version, want.Version);
  }
  return {};
}

void Warn(const std::string& text) {
  const std::string line = "warning: " + text + "\n";
  // The writer is borrowed, so it must live as long as it is set. Write and flush errors are
  // dropped, since a failed warning should not fail the command.
  if (base::Writer* w = services().Stderr) {
    (void)w->Write(line);
    (void)w->Flush();
    return;
  }
  base::FdWriter& err = base::StandardStream::Stderr();
  (void)err.Write(line);
  (void)err.Flush();
}

}  // namespace qob::install
