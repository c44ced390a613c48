#pragma once

// Golden-screen helpers of the terminal UI's tests: a model's frame drawn
// into a libvterm terminal of the model's window size, and the screen text
// compared with testdata/<name>.txt (QOB_UPDATE_GOLDEN=1 rewrites the
// file). With QOB_TUI_SCREENSHOTS=<dir> every compared screen is also kept
// with its colours as <dir>/<name>.ans, for scripts/screenshot.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "internal/tui/model.hpp"
#include "internal/tui/termtest/screen.hpp"

namespace qob::tui::screentest {

// A #RRGGBB colour as the emulator reports it (lower case).
inline std::string lowerHex(std::string hex) {
  for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return hex;
}

// The frame of m as a terminal of its window size shows it.
inline std::unique_ptr<termtest::Screen> show(const model& m) {
  auto s = termtest::Screen::Open(m.width, m.height);
  EXPECT_TRUE(s) << s.error().message();
  if (!s) return nullptr;
  std::string bytes = "\x1b[H";
  for (char c : render(m)) bytes += c == '\n' ? std::string("\r\n") : std::string(1, c);
  bytes += "\x1b[0m";
  // A whole frame may not fit the terminal's buffer: write while it reads.
  std::thread writer([fd = (*s)->fd(), &bytes] {
    for (std::size_t done = 0; done < bytes.size();) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  });
  EXPECT_TRUE((*s)->WaitFor([&](const termtest::Screen& sc) {
    return sc.Output().size() >= bytes.size() + std::count(bytes.begin(), bytes.end(), '\n');
  }));
  writer.join();
  (*s)->Drain();
  return std::move(*s);
}

// Keeps the screen with its colours as $QOB_TUI_SCREENSHOTS/<name>.ans
// when that variable is set.
inline void keepColours(const termtest::Screen& screen, const std::string& name) {
  if (const char* dir = std::getenv("QOB_TUI_SCREENSHOTS")) {
    std::ofstream(std::string(dir) + "/" + name + ".ans", std::ios::binary) << screen.Colours();
  }
}

// Compares the screen's text with testdata/<name>.txt (and keeps its
// colours).
inline void expectGolden(const termtest::Screen& screen, const std::string& name) {
  keepColours(screen, name);
  const std::string path = "testdata/" + name + ".txt";
  const std::string text = screen.Text() + "\n";
  if (std::getenv("QOB_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path << " is missing (QOB_UPDATE_GOLDEN=1 writes it)";
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(text, want.str()) << path;
}

}  // namespace qob::tui::screentest
