#pragma once

// Terminal styling: a Style value (colours, bold, italic, underline,
// reverse video, padding, margins, borders, fixed and maximum sizes) renders text as a
// block of SGR-styled lines; blocks join side by side or top to bottom.
// Colours are "#RRGGBB" and come out as well as the colour profile allows.
//
// Sizes: Width and Height are the outer size of the block with border and
// padding, margins not included; text wider than the room inside is
// word-wrapped, and with Height set the block is cut or filled to exactly
// that many rows. MaxWidth and MaxHeight cut the finished block.
//
// The colour profile is process-wide: set it on the main thread before
// other threads render. Style values are immutable once built and may be
// shared between threads.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace qob::core::tui {

// How many colours the terminal shows.
enum class ColorProfile { kTrueColor, kANSI256, kANSI, kNoColor };

// The profile for an environment: NO_COLOR set or TERM "dumb" gives no
// colour, COLORTERM "truecolor" or "24bit" 24-bit colour, a TERM naming
// "256color" 256 colours, anything else 16.
ColorProfile DetectColorProfile(bool no_color, std::string_view colorterm, std::string_view term);
// The process-wide profile (true colour until set).
void SetColorProfile(ColorProfile profile);
ColorProfile CurrentColorProfile();

// The SGR parameters of a colour as foreground (background when bg) under
// profile; empty for an empty or malformed colour and without colour.
std::string ColorCodes(std::string_view hex, bool bg, ColorProfile profile);

enum class BorderKind { kNone, kNormal, kRounded };

class Style {
 public:
  Style Foreground(std::string hex) const;
  Style Background(std::string hex) const;
  Style Bold(bool on = true) const;
  Style Italic(bool on = true) const;
  Style Underline(bool on = true) const;
  // Reverse video: the terminal swaps the foreground and background.
  Style Reverse(bool on = true) const;
  // Padding and margins: top, right, bottom, left.
  Style Padding(int vertical, int horizontal) const;
  Style MarginRight(int cells) const;
  Style MarginBottom(int rows) const;
  Style Border(BorderKind kind) const;
  Style BorderForeground(std::string hex) const;
  Style Width(int cells) const;
  Style MaxWidth(int cells) const;
  Style Height(int rows) const;
  Style MaxHeight(int rows) const;

  // The sum of border, padding and margin on the left and right / top and
  // bottom.
  int HorizontalFrameSize() const;
  int VerticalFrameSize() const;

  int width() const { return width_; }
  int height() const { return height_; }

  // text rendered through the style (see the header comment).
  std::string Render(std::string_view text) const;

  friend bool operator==(const Style&, const Style&) = default;

 private:
  friend class Pen;
  // The escape that turns on this style's attributes and colours; empty
  // when there is nothing to turn on.
  std::string Prefix(bool with_fg, bool with_attrs) const;
  // Every line of text wrapped in the style's attributes and colours.
  std::string StyleLines(std::string_view text) const;
  // text wrapped in the style, or unchanged when the prefix is empty.
  std::string Styled(std::string_view text, const std::string& prefix) const;

  std::string fg_, bg_, border_fg_;  // "#RRGGBB" or empty (unset)
  bool bold_ = false, italic_ = false, underline_ = false, reverse_ = false;
  std::array<int, 4> padding_{};  // top, right, bottom, left
  std::array<int, 4> margin_{};
  BorderKind border_ = BorderKind::kNone;
  int width_ = 0, max_width_ = 0, height_ = 0, max_height_ = 0;  // 0: unset
};

// A style's colours and attributes turned into their escape once, to paint
// many short runs of plain text (no tab, carriage return or line feed)
// with exactly the bytes Render gives them: a renderer of long texts then
// does not rebuild the codes for every word. For styles without size,
// border, padding or margin.
class Pen {
 public:
  explicit Pen(const Style& style) : prefix_(style.Prefix(true, true)) {}
  // Appends text in the style to out.
  void Paint(std::string& out, std::string_view text) const;

 private:
  std::string prefix_;  // empty: the style sets nothing
};

// Position of shorter blocks when joining.
enum class Align { kTop, kCenter };

// Blocks side by side: every block padded with spaces to its widest line
// and, when shorter, with blank lines (below, or split around it when
// centred).
std::string JoinHorizontal(Align align, const std::vector<std::string>& blocks);
// Blocks top to bottom, left-aligned: every line padded with spaces to the
// widest line of all.
std::string JoinVertical(const std::vector<std::string>& blocks);

}  // namespace qob::core::tui
