#pragma once

// The payload of a packed product installer: recipe.json, the qob program,
// license.txt and icon.png, read from a zip appended to the installer
// program (behind a 16-byte trailer), from the payload.zip of an app
// bundle's resources, or from a payload.zip beside the program.
//
// Plain functions without shared state; any thread may call them.

#include <string>

#include "core/base/error.hpp"
#include "gui/installer/recipe.hpp"

namespace qob::gui::installer {

// What the payload carries; whole copies of the entries.
struct Payload {
  installer::Recipe Recipe{};
  std::string License{};
  std::string Icon{};
  std::string Qob{};
};

inline const base::Error ErrNoPayload = base::Sentinel(
    "installer: this executable carries no product (built without \"qob installer build\")");

// The payload appended to the file at path.
base::Result<Payload> ReadPayload(const std::string& path);
// The payload in the plain zip file at path.
base::Result<Payload> ReadPayloadZip(const std::string& path);
// The payload of the running program (its own file, then its bundle's
// payload file, then payload.zip beside it).
base::Result<Payload> ReadOwnPayload();
// That search for the executable at path.
base::Result<Payload> payloadOf(const std::string& executable);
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
