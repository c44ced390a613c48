// qob pull: a package into a plain directory, held against the trust
// policy before it appears there.

#include <sys/stat.h>

#include <cerrno>

#include "cmd/qob/commands.hpp"
#include "cmd/qob/helpers.hpp"
#include "core/base/fs.hpp"
#include "core/base/path.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/install/services.hpp"
#include "internal/store/home.hpp"

namespace qob::cmd::qob {

// The bundle is pulled into a private staging directory beside the output
// and renamed into place only after the trust gate admitted exactly the
// digest that was pulled: refused content never stands under the user's
// chosen name.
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
    if (!p) return cliutil::Coded(cliutil::ExitUsage, p.error());
    wanted = *p;
  }
  struct stat st {};
  if (::lstat(output.c_str(), &st) == 0) {
    return base::Errorf("output already exists: {}", output);
  }
  std::string parent = base::path::Dir(output);
  CreatedDirs parents;
  if (base::Error err = parents.Make(parent)) return err;
  base::Result<std::string> staging = base::fs::MkdirTemp(parent, ".qob-pull-gate-*");
  if (!staging) return staging.error();
  std::string bundle = *staging + "/bundle";
  base::Error err = [&]() -> base::Error {
    base::Result<install::Pulled> pulled =
        install::services().Pull(ctx, *ref, bundle, wanted, nullptr);
    if (!pulled) return ClassifyOCIError(pulled.error());
    base::Result<std::string> home = store::Home();
    if (!home) return home.error();
    if (base::Error gate = install::AdmitPulled(ctx, *home, *ref, *pulled, nullptr)) {
      return ClassifyOCIError(gate);
    }
    // The staging directory is private; the package directory is not.
    if (::chmod(bundle.c_str(), 0755) != 0) return base::fs::MakePathError("chmod", bundle, errno);
    if (base::Error moved = base::fs::RenameNoReplace(bundle, output)) {
      if (base::fs::IsExist(moved)) return base::Errorf("output already exists: {}", output);
      return moved;
    }
    PrintOut(Sanitize(fmt::format("pulled {}@{} to {}\n", pulled->Manifest.Name,
                                  pulled->Manifest.Version, output)));
    return {};
  }();
  (void)base::fs::RemoveAll(*staging);
  if (!err) parents.Keep();
  return err;
}

}  // namespace qob::cmd::qob
