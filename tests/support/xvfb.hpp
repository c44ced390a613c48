#pragma once

// A virtual X display for tests of real windows: Xvfb on a display number
// it picks itself (-displayfd), started once per test program. Start
// returns when the server has announced that it accepts clients.

#include <memory>
#include <string>

#include "core/base/error.hpp"
#include "core/base/exec.hpp"

namespace qob::tests::support {

class Xvfb {
 public:
  // Starts the server with one 24-bit screen of width x height.
  static base::Result<std::unique_ptr<Xvfb>> Start(int width = 1280, int height = 1024);
  ~Xvfb();

  // ":N", for DISPLAY.
  const std::string& display() const { return display_; }

 private:
  Xvfb() = default;
  base::exec::Process server_;
  std::string display_;
};

}  // namespace qob::tests::support
