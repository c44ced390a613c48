// qob pull: a package into a plain directory, held against the trust
// policy before it appears there.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "cmd/qob/commands.hpp"
#include "cmd/qob/helpers.hpp"
#include "core/base/fs.hpp"
#include "core/base/held_dir.hpp"
#include "core/base/kill_point.hpp"
#include "core/base/path.hpp"
#include "core/base/root.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/install/services.hpp"
#include "internal/store/home.hpp"

namespace qob::cmd::qob {

namespace {

// Copies the bundle tree at from to the new directory to beneath dest:
// directories 0755, files with their modes.
base::Error copyTree(const std::string& from, const base::fs::Root& dest, const std::string& to) {
  if (base::Error err = dest.MkdirAll(to, 0755)) return err;
  return base::fs::Walk(from, [&](const std::string& rel, const base::fs::DirEntry& e) {
    if (rel.empty()) return base::Error();
    const std::string src = from + "/" + rel;
    const std::string dst = to + "/" + rel;
    if (e.IsDir()) return dest.MkdirAll(dst, 0755);
    struct stat st {};
    if (!e.IsRegular() || ::lstat(src.c_str(), &st) != 0) {
      return base::Errorf("{} is no regular file", src);
    }
    base::Result<base::fs::UniqueFd> in = base::fs::OpenRead(src, O_NOFOLLOW);
    if (!in) return in.error();
    base::Result<base::fs::UniqueFd> out = dest.OpenFile(dst, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!out) return out.error();
    const std::string shown = dest.PathOf(dst);
    if (base::Error err = base::fs::CopyContent(in->get(), src, out->get(), shown)) return err;
    if (::fchmod(out->get(), st.st_mode & 07777) != 0) {
      return base::fs::MakePathError("chmod", shown, errno);
    }
    return out->Close(shown);
  });
}

// The name prefix of the copies that pulls assemble beside their output.
constexpr std::string_view kCopyPrefix = ".qob-pull-";

// Moves the admitted bundle, bundle_name beneath staging, to name beneath
// parent, which must not hold it yet: one rename, or, when the cache home
// lies on another mount than the output, a copy assembled beside the
// output under a hidden temporary name and renamed into place, so that the
// output appears complete or not at all. The copy is held while it is made
// (base/held_dir.hpp); one that a killed pull left is removed by the next
// pull into the same directory.
base::Error moveBundle(const base::fs::Root& staging, const std::string& bundle_name,
                       const base::fs::Root& parent, const std::string& name) {
  base::Error moved = parent.Rename(staging, bundle_name, name, /*no_replace=*/true);
  const base::fs::LinkError* link = base::As<base::fs::LinkError>(moved);
  if (!moved || link == nullptr || link->errno_value != EXDEV) return moved;
  // One that cannot be removed (another user's) is no reason to fail.
  base::Result<base::fs::HeldDir> temp = base::fs::HeldDir::Create(parent, kCopyPrefix);
  if (!temp) return temp.error();
  const std::string copy = temp->Name() + "/bundle";
  base::Error err = copyTree(staging.PathOf(bundle_name), parent, copy);
  base::KillPoint("pull:copied");
  if (!err) err = parent.Rename(copy, name, /*no_replace=*/true);
  (void)parent.RemoveAll(temp->Name());
  return err;
}

}  // namespace

// The bundle is pulled into a staging directory under the cache home, held
// while the pull runs (an interrupted pull's is removed by the next
// install, pull or cache prune), and moved to the output only after the
// trust gate admitted exactly the digest that was pulled: refused content
// never stands under the user's chosen name, and nothing is staged in the
// working directory. Layers go through the blob cache as they arrive, so a
// pull that was cut short fetches again only what it had not received.
base::Error CmdPull(const base::Context& ctx, const Args& args) {
  base::flags::FlagSet fs("pull");
  std::string& output = fs.String("output", "", "output directory");
  std::string& platform_text =
      fs.String("platform", "",
                "select a platform from a multi-platform index (default: auto-detect the host)");
  const std::string usage = "usage: qob pull [--output dir] [--platform os/arch] <reference>";
  if (base::Error err = ParseFlags(fs, args, usage)) return err;
  if (fs.NArg() != 1) {
    return UsageError(usage);
  }
  base::Result<std::string> ref = ResolveReference(fs.Args()[0]);
  if (!ref) return ref.error();
  output = output.empty() ? "package" : OutputPath(output);
  platform::Platform wanted;
  if (!platform_text.empty()) {
    base::Result<platform::Platform> p = platform::Parse(platform_text);
    if (!p) return cliutil::Coded(cliutil::Kind::kUsage, p.error());
    wanted = *p;
  }
  struct stat st {};
  if (::lstat(output.c_str(), &st) == 0) {
    return base::Errorf("output already exists: {}", output);
  }
  base::Result<std::string> home = store::Home();
  if (!home) return home.error();
  base::Result<std::string> cache_home = store::CacheHome();
  if (!cache_home) return cache_home.error();
  CreatedDirs parents;
  if (base::Error err = parents.Make(base::path::Dir(output))) return err;
  base::Result<install::StagedPull> staged =
      install::PullStaged(ctx, *cache_home, "pull-", {.Ref = *ref, .Platform = wanted}, {});
  if (!staged) return ClassifyOCIError(staged.error());
  base::Result<install::AdmittedPull> admitted =
      install::AdmitPulled(ctx, *home, std::move(*staged));
  if (!admitted) return ClassifyOCIError(admitted.error());
  const std::string& bundle = admitted->Bundle();
  const install::Pulled& pulled = admitted->Pulled();
  // The staging directory is private; the package directory is not.
  base::Result<base::fs::Root> staging = base::fs::Root::Open(base::path::Dir(bundle));
  if (!staging) return staging.error();
  if (base::Error err = staging->Chmod(base::path::Base(bundle), 0755)) return err;
  base::Result<base::fs::Root> parent = base::fs::Root::Open(base::path::Dir(output));
  if (!parent) return parent.error();
  if (base::Error moved =
          moveBundle(*staging, base::path::Base(bundle), *parent, base::path::Base(output))) {
    if (base::fs::IsExist(moved)) return base::Errorf("output already exists: {}", output);
    return moved;
  }
  parents.Keep();
  PrintLine(
      fmt::format("pulled {}@{} to {}", pulled.Manifest.Name, pulled.Manifest.Version, output));
  return {};
}

}  // namespace qob::cmd::qob
