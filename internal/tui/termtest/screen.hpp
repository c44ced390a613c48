#pragma once

// An in-process terminal for tests: a pseudo-terminal whose far side is
// read into libvterm, so that a test sees the screen a user would see
// (text, colours, bold, the alternate screen, the cursor, the title) and
// types keys into it. Not thread-safe: one test thread drives it; the
// program under test uses the near side (fd()) from its own threads.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace qob::tui::termtest {

class Screen {
 public:
  // A terminal of cols by rows; errors from openpty.
  static base::Result<std::unique_ptr<Screen>> Open(int cols, int rows);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // The program's side of the terminal (its input and output).
  int fd() const { return slave_; }

  // Types bytes as keys.
  void Type(std::string_view bytes);
  // Reads what the program wrote until done holds (checked after every
  // read), at most timeout; true when it held.
  bool WaitFor(const std::function<bool(const Screen&)>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // WaitFor the text to appear anywhere on the screen.
  bool WaitForText(std::string_view text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads whatever is there to read now.
  void Drain();
  // Resizes the terminal (the program gets SIGWINCH from the caller).
  void Resize(int cols, int rows);

  // Row r of the screen as UTF-8 (trailing blanks kept as spaces).
  std::string Row(int r) const;
  // The whole screen, rows joined with line feeds.
  std::string Text() const;
  // "#rrggbb" of the foreground / background of a cell ("" for the
  // default colour); whether it is bold.
  std::string Fg(int row, int col) const;
  std::string Bg(int row, int col) const;
  bool Bold(int row, int col) const;
  bool Reverse(int row, int col) const;
  // The whole screen with its colours and attributes as SGR sequences, one
  // line a row (the form scripts/screenshot turns into a picture).
  std::string Colours() const;
  bool AltScreen() const { return altscreen_; }
  bool CursorVisible() const { return cursor_visible_; }
  const std::string& Title() const { return title_; }
  // Every byte the program wrote so far.
  const std::string& Output() const { return output_; }

  int cols() const { return cols_; }
  int rows() const { return rows_; }

  // libvterm's property callback; user is the Screen.
  static int SetTermPropThunk(int prop, void* val, void* user);

 private:
  Screen() = default;
  void Feed(std::string_view bytes);

  struct VT;  // libvterm's terminal and screen
  std::unique_ptr<VT> vt_;
  int master_ = -1, slave_ = -1;
  int cols_ = 0, rows_ = 0;
  bool altscreen_ = false, cursor_visible_ = true;
  std::string title_;
  std::string output_;
  std::string unfinished_;  // a character's first bytes, not yet given to libvterm
};

}  // namespace qob::tui::termtest
