#pragma once

// The payload of a packed product installer: recipe.json, the qob program,
// license.txt and icon.png, read from a zip appended to the installer
// program (behind a 16-byte trailer), from the payload.zip of an app
// bundle's resources, or from a payload.zip beside the program.
//
// A run reads what it needs: the recipe always, the license and the icon
// for the window, and the qob program only when it is copied (Qob), so that
// starting the installer costs no inflating of its largest entry. Entries
// that no run uses are never inflated; the archive's structure is checked
// whole when it is opened.
//
// Plain functions without shared state; any thread may call them.

#include <functional>
#include <memory>
#include <string>

#include "core/base/error.hpp"
#include "gui/installer/recipe.hpp"

namespace qob::gui::installer {

// What the payload carries.
struct Payload {
  installer::Recipe Recipe{};
  std::string License{};  // empty unless read for the window
  std::string Icon{};     // empty unless read for the window
  // Reads the qob program's bytes (its CRC-32 checked) from the archive,
  // which stays open while a copy of the payload exists; empty for a
  // payload without a program.
  std::function<base::Result<std::string>()> ReadQob{};

  // The qob program's bytes; empty when there is none.
  base::Result<std::string> Qob() const { return ReadQob ? ReadQob() : std::string(); }
};

// What is read at start besides the recipe: the window shows the license
// and the icon, the runs without a window need neither.
enum class Parts { Window, RecipeOnly };

inline const base::Error ErrNoPayload = base::Sentinel(
    "installer: this executable carries no product (built without \"qob installer build\")");

// The kind of every error of a payload that was cut short or changed on its
// way: its trailer, its archive or an entry that it needs.
inline const base::Error ErrDamaged = base::Sentinel("installer: damaged or incomplete download");

// The payload appended to the file at path. An ELF program with bytes past
// its own image but no trailer was cut short: ErrDamaged, not ErrNoPayload.
base::Result<Payload> ReadPayload(const std::string& path, Parts parts = Parts::Window);
// The payload in the plain zip file at path.
base::Result<Payload> ReadPayloadZip(const std::string& path, Parts parts = Parts::Window);
// The payload of the running program (its own file, then its bundle's
// payload file, then payload.zip beside it).
base::Result<Payload> ReadOwnPayload(Parts parts = Parts::Window);
// That search for the executable at path; only ErrNoPayload of the
// program's own file lets it go on.
base::Result<Payload> payloadOf(const std::string& executable, Parts parts = Parts::Window);
// The app bundle's Contents/Resources/payload.zip for an executable in its
// Contents/MacOS, when that is a regular file; else empty.
std::string bundledPayload(const std::string& executable);
// True when path, links followed, is a regular file.
bool isRegular(const std::string& path);

// Records argv[0] of the process; called once by main before any other
// thread starts.
void SetArg0(std::string arg0);

// The path of the running program as it was started (argv[0] when it names
// a path), made absolute against the working directory (a leading "./"
// dropped), links not resolved; for a program found on PATH, the path the
// system reports.
base::Result<std::string> ExecutablePath();

}  // namespace qob::gui::installer
