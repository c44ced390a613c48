#pragma once

// The installer kit: everything a packed product installer carries. The
// payload zip holds the product recipe `recipe.json`, the command-line
// program and an optional licence text and icon; the Windows form is the
// installer program with that zip and a 16-byte trailer appended; the macOS
// form is an application bundle with the zip inside. The kit also signs a
// macOS bundle ad hoc and zips a directory reproducibly for distribution.
//
// Nothing is kept between calls; every function may run concurrently with
// the others, except that ZipDir reads the process's time zone (TZ).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "internal/recipe/recipe.hpp"

namespace qob::installerkit {

// Entry names of the payload zip.
inline constexpr std::string_view kRecipeEntry = "recipe.json";
inline constexpr std::string_view kLicenseEntry = "license.txt";
inline constexpr std::string_view kIconEntry = "icon.png";
// The two names the desktop installer accepts for the program entry.
inline constexpr std::string_view kQobEntry = "qob";
inline constexpr std::string_view kQobWindowsEntry = "qob.exe";

// The last 8 bytes of a packed Windows installer.
inline constexpr std::string_view kTrailerMagic = "QOBINST1";
// The length of the trailer: the payload length (u64, little-endian), then
// the magic.
inline constexpr size_t kTrailerSize = 16;

// The macOS bundle: its directory is the product name followed by this, and
// these are the files inside it.
inline constexpr std::string_view kBundleSuffix = " Installer.app";
inline constexpr std::string_view kInfoPlistFile = "Contents/Info.plist";
inline constexpr std::string_view kPkgInfoFile = "Contents/PkgInfo";
inline constexpr std::string_view kExecutableFile = "Contents/MacOS/qob-installer";
inline constexpr std::string_view kPayloadFile = "Contents/Resources/payload.zip";
inline constexpr std::string_view kIconFile = "Contents/Resources/AppIcon.icns";
inline constexpr std::string_view kPkgInfo = "APPL????";

// The macOS code-signing tool.
inline constexpr std::string_view kCodesignPath = "/usr/bin/codesign";

// The product description stored as recipe.json.
struct Recipe {
  std::string Product{};  // display name
  std::string ID{};       // bundle identifier stem on macOS, uninstall key on Windows
  std::string Package{};  // package name in its registry
  std::string Channel{};  // the tag the installer follows
  std::string Key{};      // key ID of the only signing key accepted
  std::vector<std::string> Capabilities{};
  std::string Start{};  // the entry point that starting the product runs
  std::string Publisher{};
  std::string Accent{};  // window accent colour
  std::vector<recipe::InstallerOption> Options{};
  // The publisher's minisign public key line (base64), whose key id is
  // Key; empty when the section names no key file.
  std::string PublicKey{};

  friend bool operator==(const Recipe&, const Recipe&) = default;
};

// The recipe of an installer section: its fields copied, the channel
// defaulted to "latest". Licence, icons and platforms are not part of it.
Recipe FromSpec(const recipe::InstallerSpec& installer);

// The JSON value of a recipe: keys in field order; capabilities, publisher,
// accent, options and public_key left out when empty.
base::json::Value ToJSON(const Recipe& recipe);

// The text of recipe.json: ToJSON indented by two blanks, HTML characters
// escaped, no trailing line feed.
base::Result<std::string> RecipeJSON(const Recipe& recipe);

// The product part of the distributable file names: every blank of the
// product name replaced by "-".
std::string FileName(std::string_view product);

// What the payload zip holds.
struct Payload {
  installerkit::Recipe Recipe{};
  std::string License{};  // licence text; may be empty
  std::string Icon{};     // PNG icon; may be empty
  std::string Qob{};      // the command-line program for the target platform
  std::string QobName{};  // its entry name: kQobEntry or kQobWindowsEntry

  // The payload zip: "recipe.json", the program, "license.txt", "icon.png",
  // in this order, each only when it has bytes; Deflate, no times, no modes,
  // no directories. A program entry name other than the two accepted ones
  // is refused.
  base::Result<std::string> Zip() const;
};

// The packed Windows installer: program, then zip, then the trailer (the
// zip's length as u64 little-endian and kTrailerMagic). Neither input is
// changed.
std::string Appended(std::string_view program, std::string_view zip);

// The bundle's Info.plist for recipe, with the icon line when with_icon.
std::string InfoPlist(const Recipe& recipe, bool with_icon);

// Builds the macOS application bundle "<product> Installer.app" in dir,
// replacing whatever was there, and returns its path. The product name must
// be usable as one path element (not empty, no "/", "\" or NUL, not "." or
// ".."); otherwise nothing is removed or written. icon (the macOS icon
// format) may be empty: then the bundle has no icon. A failure can leave a
// partial bundle.
base::Result<std::string> MacApp(const std::string& dir, const Recipe& recipe,
                                 std::string_view program, std::string_view zip,
                                 std::string_view icon);

// How AdhocSign runs the code-signing tool; tests put a fake in its place.
struct SignRunner {
  // Runs the program at path with args (after argv[0]), standard output and
  // standard error collected together into *output; returns the run's error.
  using Run = std::function<base::Error(const base::Context& ctx, const std::string& path,
                                        const std::vector<std::string>& args, std::string* output)>;
  // The default starts the program through base::exec with this process's
  // environment.
  Run run = RunTool;

  static base::Error RunTool(const base::Context& ctx, const std::string& path,
                             const std::vector<std::string>& args, std::string* output);
};

// Signs the bundle at path ad hoc (no identity, no timestamp) with
// "/usr/bin/codesign --force --sign - --timestamp=none <path>". A failure is
// "codesign: <run error>: <output, trimmed>".
base::Error AdhocSign(const base::Context& ctx, const std::string& path,
                      const SignRunner& runner = {});

// Zips dir into the file out (mode 0644 less the umask, created or
// truncated). Entry names start with dir's base name; dir comes first, then
// its contents depth-first in byte order of names, directories as "name/"
// entries without data, everything else Deflate-compressed with its
// st_mode (type and permission bits) as the entry's mode. Every entry has
// modification time 0 (the extended-timestamp field, and the DOS fields
// holding 1970-01-01 00:00:00 UTC in the local time zone), so the bytes
// depend only on names, modes, contents and the time zone. Symbolic links
// become entries holding their target; other special files are refused. A
// failure while walking or reading leaves out untouched.
base::Error ZipDir(const std::string& dir, const std::string& out);

}  // namespace qob::installerkit
