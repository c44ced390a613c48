#pragma once

// Desktop application entries of desktop-app operations: an application
// bundle on macOS, a desktop entry on Linux and the BSDs, a Start Menu
// shortcut on Windows. Rendering is a pure function of the host, the
// package and the operation; it writes nothing and runs nothing of the
// package. RefreshDesktop tells macOS Launch Services about a written
// bundle through a replaceable runner.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/setup/model.hpp"

namespace qob::setup {

inline constexpr std::string_view appIDPrefix = "dev.zorvik.pkg.";
inline constexpr std::string_view lsregisterPath =
    "/System/Library/Frameworks/CoreServices.framework/Frameworks/LaunchServices.framework/"
    "Support/lsregister";

// The renderer of desktop-app operations. The icon is read first ("read
// icon: ..." on every host); then darwin gives the bundle, linux and the
// BSDs the desktop entry, windows the shortcut, and any other OS
// errUnsupportedHost.
base::Result<Rendered> renderDesktopApp(const Host& host, const Package& pkg,
                                        const manifest::Operation& op);

// dev.zorvik.pkg. and the package name with "/" as "." and every run of
// other characters than ASCII letters, digits, "." and "-" as one "-",
// outer "." and "-" removed.
std::string defaultAppID(std::string_view package);

// The display name of an entry on host: name, or for a product's private
// qob "name (product)" unless name is the product's. Product names hold no
// parentheses, so no two products' names meet.
std::string productAppName(const Host& host, std::string_view name);

// The identifier of an entry on host: id, or for a product's private qob
// id, "." and the product in defaultAppID's characters.
std::string productAppID(const Host& host, std::string_view id);

// XML character escaping; characters XML does not allow and invalid UTF-8
// become U+FFFD.
std::string xmlText(std::string_view s);

// The bundle's Info.plist.
std::string infoPlist(std::string_view name, std::string_view id, bool has_icon);

// The bundle's launcher script: it starts target, or, when target is no
// longer executable, shows an alert naming the reinstall command and exits
// with status 1. It never looks a command of the same name up elsewhere.
std::string macLauncher(std::string_view name, std::string_view package, std::string_view target);

// s in single quotes for a POSIX shell.
std::string shQuote(std::string_view s);

// The desktop entry text; comment and icon lines only when non-empty.
std::string desktopEntry(std::string_view name, std::string_view comment, std::string_view target,
                         std::string_view icon);

// A desktop entry string value: backslash doubled, line feed and carriage
// return as a blank.
std::string desktopValue(std::string_view s);

// s as one quoted argument of an Exec value, ready to be written: inside
// double quotes, backslash, double quote, backquote and dollar are escaped
// with a backslash; then the value's own escapes (backslash, line feed,
// carriage return, tab) are applied and "%" is doubled, so no character of
// s is read as a field code or splits the argument.
std::string desktopExecQuote(std::string_view s);

// The Start Menu shortcut: one .lnk file below
// <AppData or ProgramData>\Microsoft\Windows\Start Menu\Programs.
// The root desktop-app operations write below on host: the applications
// directory (macOS), the data directory (Linux, BSD), the Start Menu's
// programs (Windows); empty where they are not supported or have none.
std::string desktopRoot(const Host& host);

base::Result<Rendered> renderStartMenuShortcut(const Host& host, const Package& pkg,
                                               const manifest::Operation& op);

// The elements with "/" as "\", outer "\" removed, empty ones dropped,
// joined by "\".
std::string winJoin(const std::vector<std::string_view>& elements);

// Runs a registration tool with an argument vector; its outcome is ignored.
using DesktopRunner =
    std::function<void(const std::string& tool, const std::vector<std::string>& args)>;

// The runner RefreshDesktop uses; the default runs the tool as a child
// process (no shell) and waits for it. Tests replace it before use.
DesktopRunner& desktopRunner();

// For a path ending in ".app": the Launch Services tool with "-f" and the
// path. Any other path does nothing. Never reports anything.
void RefreshDesktop(const std::string& path);

}  // namespace qob::setup
