#pragma once

// The terminal UI as the commands start it (cmd_tui.cpp): qob tui, qob
// browse and the interactive qob manual. Runs on the main thread; the UI
// owns the terminal until it returns.

#include <string>

#include "core/base/context.hpp"
#include "core/base/error.hpp"

namespace qob::cmd::qob {

// The terminal UI: title ("qob tui", "qob browse", "qob manual"), start
// view ("packages", "browse", "manual"), the resolved registry path to
// browse (may be empty) and the --theme value. Checks the theme, then that
// standard input and standard error are terminals (exit 2), runs the UI and
// prints the picked reference on standard output.
base::Error RunTUI(const base::Context& ctx, const std::string& title,
                   const std::string& start_view, const std::string& path,
                   const std::string& theme);
// The terminal UI's theme names joined by ", ", for help and error texts.
std::string TUIThemeList();

}  // namespace qob::cmd::qob
