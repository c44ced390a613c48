#pragma once

// The process entry of qob-installer: its flags, the product (the payload,
// or a recipe file during development), and the branches: --check, --skip,
// a headless run with JSON progress lines on standard output, or the window.
//
// Runs on the main thread, one step after the other.

#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/io.hpp"
#include "gui/installer/payload.hpp"

namespace qob::gui::cmd {

// Everything the program does for the arguments after its name; out and
// err are standard output and standard error.
base::Error run(const std::vector<std::string>& args, base::Writer& out, base::Writer& err);

// The product: the running program's payload when recipe is empty, else the
// recipe file (with a license.txt beside it) and the qob file at qob, read
// when it is copied. parts says what is read at start.
base::Result<installer::Payload> loadPayload(const std::string& recipe, const std::string& qob,
                                             installer::Parts parts);

}  // namespace qob::gui::cmd
