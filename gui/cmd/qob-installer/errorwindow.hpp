#pragma once

// The small window in which a run that would have opened the setup window
// shows an error of its start (a damaged download, no product, a bad
// recipe), so that an installer opened by a double-click does not end
// without a word. The page is static: the error's text, what to do about
// it, and a Close button.
//
// Runs on the main thread, like the setup window.

#include <string>

#include "core/base/error.hpp"

namespace qob::gui::cmd {

// The error page: the headline for err's kind and its text, escaped.
std::string ErrorPage(const base::Error& err);

// Shows err until the user closes the window; with a screenshot path, the
// page is written there as a PNG once it has loaded and the window closes.
// Returns an error only when no window could be shown.
base::Error ShowErrorWindow(const base::Error& err, const std::string& screenshot);

// Whether there is a display to open windows on: on Linux, DISPLAY or
// WAYLAND_DISPLAY is set.
bool HaveDisplay();

}  // namespace qob::gui::cmd
