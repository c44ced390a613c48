#pragma once

// The starter of the desktop UI program qob-gui, shared by qob gui and the
// desktop modes of other commands.

#include <string>

#include "core/base/context.hpp"
#include "core/base/error.hpp"

namespace qob::cmd::qob {

// Starts qob-gui with "--qob <this program> --view <view>", one
// "--qob-arg=<a>" per global argument, "--theme <theme>" when set and the
// registry path when set, with this process's standard streams and
// environment, and waits for it. Its non-zero exit status becomes the exit
// code ("qob-gui exited with status N"; 255 after a signal). A theme that
// is not a desktop theme and a path beginning with "-" are refused with
// exit 2 before anything starts.
base::Error runGUI(const base::Context& ctx, const std::string& view, const std::string& path,
                   const std::string& theme);

// qob-gui next to the (link-resolved) running qob, else on PATH; else exit 3.
base::Result<std::string> findGUIBinary();

}  // namespace qob::cmd::qob
