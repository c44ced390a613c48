#pragma once

// A virtual X display for tests of real windows: Xvfb on a display number
// it picks itself (-displayfd), started once per test program. Start
// returns when the server has announced that it accepts clients. The
// screen lives in a file (-fbdir), so that a test can save what it shows.

#include <memory>
#include <string>

#include "core/base/error.hpp"
#include "core/base/exec.hpp"

namespace qob::tests::support {

// A rectangle of the screen.
struct ScreenArea {
  int x = 0, y = 0, width = 0, height = 0;  // width 0: the whole screen
};

class Xvfb {
 public:
  // Starts the server with one 24-bit screen of width x height.
  static base::Result<std::unique_ptr<Xvfb>> Start(int width = 1280, int height = 1024);
  ~Xvfb();

  // ":N", for DISPLAY.
  const std::string& display() const { return display_; }

  // Writes what the screen shows in area as a PNG file at path.
  base::Error Screenshot(const std::string& path, ScreenArea area = {}) const;

 private:
  Xvfb() = default;
  std::string fbdir_;  // holds Xvfb_screen0, the screen as an XWD image
  base::exec::Process server_;
  std::string display_;
};

}  // namespace qob::tests::support
