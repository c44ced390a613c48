/*
 * Builds the macOS application bundle around the installer program and payload zip, and signs a
 * bundle ad hoc. MacApp checks the product name, clears any earlier bundle, then writes the
 * property list from InfoPlist and the other files through a root opened on the output directory.
 * AdhocSign is a separate step for the caller; it has to come after MacApp, because a signature
 * covers the bundle's contents.
 */
#include <fcntl.h>
#include <fmt/format.h>

#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "core/base/root.hpp"
#include "core/base/unicode.hpp"
#include "core/markup/markup.hpp"
#include "internal/installerkit/installerkit.hpp"

namespace qob::installerkit {
namespace {

// The bundle directory is built from the product name and removed first, so
// the name must stay one path element inside the output directory.
base::Error CheckBundleName(const std::string& product) {
  if (product.empty()) return base::Errorf("installerkit: product name must not be empty");
  // A name such as "../x" would move both the removal and the new bundle out of the output
  // directory.
  if (product.find_first_of("/\\") != std::string::npos) {
    return base::Errorf("installerkit: product name {} must not contain path separators",
                        base::Quote(product));
  }
  // System calls end a path at the first NUL, so the name used on disk would be shorter than the
  // one checked.
  if (product.find('\0') != std::string::npos) {
    return base::Errorf("installerkit: product name {} must not contain NUL", base::Quote(product));
  }
  if (product == "." || product == "..") {
    return base::Errorf("installerkit: product name {} is not a valid directory name",
                        base::Quote(product));
  }
  return {};
}

}  // namespace

std::string InfoPlist(const Recipe& recipe, bool with_icon) {
  // Escaped for XML only: "A & B" gives "A &amp; B Installer" here, while MacApp names the
  // directory with the raw product name.
  const std::string name = core::markup::EscapeXML(recipe.Product) + " Installer";
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n";
  // Values are inserted as they are, so text taken from the recipe must be escaped before it gets
  // here.
  auto entry = [&s](std::string_view key, std::string_view value) {
    s += fmt::format("\t<key>{}</key><string>{}</string>\n", key, value);
  };
  entry("CFBundleName", name);
  entry("CFBundleDisplayName", name);
  entry("CFBundleIdentifier", core::markup::EscapeXML(recipe.ID) + ".installer");
  // Must match the last element of kExecutableFile, or macOS finds no program to start.
  entry("CFBundleExecutable", "qob-installer");
  if (with_icon) entry("CFBundleIconFile", "AppIcon");
  entry("CFBundlePackageType", "APPL");
  entry("CFBundleShortVersionString", "1.0");
  // A boolean element, which entry cannot write since it wraps every value in a string element.
  s += "\t<key>NSHighResolutionCapable</key><true/>\n";
  entry("LSMinimumSystemVersion", "12.0");
  s += "</dict>\n</plist>\n";
  return s;
}

base::Result<std::string> MacApp(const std::string& dir, const Recipe& recipe,
                                 std::string_view program, std::string_view zip,
                                 std::string_view icon) {
  // Comes before the directory is created or the old bundle removed, so a refused name changes
  // nothing on disk.
  if (base::Error err = CheckBundleName(recipe.Product)) return std::unexpected(err);
  const std::string bundle = recipe.Product + std::string(kBundleSuffix);
  const std::string app = base::path::Join({dir, bundle});
  // dir is the caller's output directory; the bundle is made beneath it.
  base::Result<base::fs::Root> out = base::fs::Root::Create(dir, 0755);
  if (!out) return std::unexpected(out.error());
  // Without this, files of an earlier build would survive, for example its icon when the new
  // bundle has none.
  if (base::Error err = out->RemoveAll(bundle)) return std::unexpected(err);

  struct File {
    std::string_view rel;
    std::string_view data;
    mode_t mode;
  };
  // File holds only views, so the text needs a variable that outlives the loop. The same emptiness
  // test decides the icon line here and the icon file below, keeping the two in step.
  const std::string plist = InfoPlist(recipe, !icon.empty());
  std::vector<File> files = {
      {kInfoPlistFile, plist, 0644},
      {kPkgInfoFile, kPkgInfo, 0644},
      {kExecutableFile, program, 0755},
      {kPayloadFile, zip, 0644},
  };
  if (!icon.empty()) files.push_back({kIconFile, icon, 0644});
  for (const File& f : files) {
    const std::string rel = bundle + "/" + std::string(f.rel);
    if (base::Error err = out->MkdirAll(base::path::Dir(rel), 0755)) return std::unexpected(err);
    // The mode takes effect only when the file is created, which holds here because the old bundle
    // is gone.
    base::Result<base::fs::UniqueFd> fd = out->OpenFile(rel, O_WRONLY | O_CREAT | O_TRUNC, f.mode);
    if (!fd) return std::unexpected(fd.error());
    const std::string full = out->PathOf(rel);
    base::Error err = base::fs::WriteAll(fd->get(), f.data, full);
    // The descriptor is closed even after a failed write, whose error then wins; a close error
    // counts on its own because some write failures show up only there.
    if (base::Error closed = fd->Close(full); !err) err = closed;
    if (err) return std::unexpected(err);
  }
  return app;
}

base::Error SignRunner::RunTool(const base::Context& ctx, const std::string& path,
                                const std::vector<std::string>& args, std::string* output) {
  base::exec::Command cmd{.path = path, .args = args};
  cmd.env = base::exec::Environ();
  return base::exec::CombinedOutput(ctx, std::move(cmd), output);
}

base::Error AdhocSign(const base::Context& ctx, const std::string& path, const SignRunner& runner) {
  std::string output;
  // The lone "-" is codesign's identity for ad hoc signing.
  const std::vector<std::string> args = {"--force", "--sign", "-", "--timestamp=none", path};
  base::Error err = runner.run(ctx, std::string(kCodesignPath), args, &output);
  if (err) return base::Errorf("codesign: {}: {}", err, base::TrimSpace(output));
  return {};
}

}  // namespace qob::installerkit
