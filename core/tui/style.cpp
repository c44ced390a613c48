/*
 * Renders text into lines of terminal escape sequences and arranges such blocks side by side or
 * stacked. A setter returns a changed copy, and Render applies the settings in a fixed order:
 * wrap, cut to height, pad, border, margins, final cut. Prefix builds the opening escape from the
 * settings and the process-wide profile, with ColorCodes reducing a hex colour to what that
 * profile allows; Styled then puts the escape and a reset around a piece of text. The profile is
 * read at render time, so SetColorProfile has to come before the rendering it should affect.
 */
#include "core/tui/style.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <ranges>

#include "core/tui/ansi.hpp"

namespace qob::core::tui {
namespace {

// Loaded anew by each Prefix call, and Render can make three of them (text, spaces, border), so a
// change during a render could mix profiles within one block.
std::atomic<ColorProfile> g_profile{ColorProfile::kTrueColor};

struct RGB {
  int r, g, b;
};

// Accepts just "#" and six hex digits in either case. The length test comes first, so hex[0] is
// not read from an empty string. "#1D1F24" gives 1 * 16 + 13 = 29, then 31 and 36.
std::optional<RGB> ParseHex(std::string_view hex) {
  if (hex.size() != 7 || hex[0] != '#') return std::nullopt;
  int v[6];
  for (int i = 0; i < 6; ++i) {
    char c = hex[1 + i];
    if (c >= '0' && c <= '9') {
      v[i] = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v[i] = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v[i] = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
  }
  return RGB{v[0] * 16 + v[1], v[2] * 16 + v[3], v[4] * 16 + v[5]};
}

int Distance(RGB a, RGB b) {
  return (a.r - b.r) * (a.r - b.r) + (a.g - b.g) * (a.g - b.g) + (a.b - b.b) * (a.b - b.b);
}

// The hue of a colour that is not grey (hi and lo its largest and smallest
// channel) as the nearest of six sectors: red, yellow, green, cyan, blue,
// magenta.
int HueSector(RGB c, int hi, int lo) {
  const double chroma = hi - lo;
  double h;  // in sixths of the circle
  if (hi == c.r) {
    h = (c.g - c.b) / chroma;
  } else if (hi == c.g) {
    h = (c.b - c.r) / chroma + 2;
  } else {
    h = (c.r - c.g) / chroma + 4;
  }
  // h can be as low as -1 when red is largest and blue exceeds green; adding 6 keeps the result
  // from being negative, since it indexes kHues. For #FFC0E0, (192 - 224) / 63 is about -0.51, or
  // 5.49 after the shift, which rounds to 5, magenta.
  return static_cast<int>(std::lround(h + 6)) % 6;
}

// The nearest of the xterm 256-colour palette's cube and grey ramp.
int Nearest256(RGB c) {
  static constexpr int kLevels[6] = {0, 95, 135, 175, 215, 255};
  auto level = [](int v) {
    int best = 0;
    for (int i = 1; i < 6; ++i) {
      if (std::abs(kLevels[i] - v) < std::abs(kLevels[best] - v)) best = i;
    }
    return best;
  };
  int ri = level(c.r), gi = level(c.g), bi = level(c.b);
  RGB cube{kLevels[ri], kLevels[gi], kLevels[bi]};
  // The ramp runs from 8 to 238 in steps of 10; adding 5 before dividing rounds to the nearest
  // step, and the clamp handles averages beyond the ramp. #808080 averages 128, so (128 - 8 + 5) /
  // 10 = 12 and the grey is 128, an exact match, giving entry 244.
  int grey_index = std::clamp((((c.r + c.g + c.b) / 3) - 8 + 5) / 10, 0, 23);
  int grey = 8 + 10 * grey_index;
  if (Distance(c, {grey, grey, grey}) < Distance(c, cube)) return 232 + grey_index;
  return 16 + 36 * ri + 6 * gi + bi;
}

// The nearest of the 16 standard colours (xterm's values). By distance
// alone a light pastel is nearest to a grey whatever its hue, so that
// pastel green and pastel yellow would both be white: a light colour whose
// channels spread by at least 48 of 255 takes the nearer of the two
// standard colours of its hue instead. Dark colours keep their grey, so
// that dark backgrounds and dark text stay dark.
int Nearest16(RGB c) {
  static constexpr RGB kColors[16] = {
      {0, 0, 0},     {205, 0, 0},     {0, 205, 0},     {205, 205, 0},  {0, 0, 238}, {205, 0, 205},
      {0, 205, 205}, {229, 229, 229}, {127, 127, 127}, {255, 0, 0},    {0, 255, 0}, {255, 255, 0},
      {92, 92, 255}, {255, 0, 255},   {0, 255, 255},   {255, 255, 255}};
  // The normal and bright colour of each hue, 60 degrees apart from red.
  static constexpr int kHues[6][2] = {{1, 9}, {3, 11}, {2, 10}, {6, 14}, {4, 12}, {5, 13}};
  const auto nearest = [&](auto&& candidates) {
    int best = -1;
    for (int i : candidates) {
      if (best < 0 || Distance(c, kColors[i]) < Distance(c, kColors[best])) best = i;
    }
    return best;
  };
  const int best = nearest(std::views::iota(0, 16));
  const bool grey = best == 0 || best == 7 || best == 8 || best == 15;
  const int hi = std::max({c.r, c.g, c.b}), lo = std::min({c.r, c.g, c.b});
  // #C5CAD3 spreads by 14 and #1B2D70 peaks at 112, so they stay white and black. Past this line
  // hi - lo is at least 48, so HueSector does not divide by zero.
  if (!grey || hi - lo < 48 || hi < 128) return best;
  // #B5E48C lands in the green sector; (0, 205, 0) is at squared distance 52890 and (0, 255, 0) at
  // 53090, so normal green wins.
  return nearest(kHues[HueSector(c, hi, lo)]);
}

// Negative counts become zero; converted to size_t unclamped they would ask for an enormous
// string.
std::string Spaces(int n) { return std::string(static_cast<std::size_t>(std::max(n, 0)), ' '); }

}  // namespace

ColorProfile DetectColorProfile(bool no_color, std::string_view colorterm, std::string_view term) {
  if (no_color || term == "dumb") return ColorProfile::kNoColor;
  if (colorterm == "truecolor" || colorterm == "24bit") return ColorProfile::kTrueColor;
  if (term.find("256color") != std::string_view::npos) return ColorProfile::kANSI256;
  return ColorProfile::kANSI;
}

void SetColorProfile(ColorProfile profile) { g_profile.store(profile); }
ColorProfile CurrentColorProfile() { return g_profile.load(); }

std::string ColorCodes(std::string_view hex, bool bg, ColorProfile profile) {
  std::optional<RGB> c = ParseHex(hex);
  if (!c) return "";
  switch (profile) {
    case ColorProfile::kTrueColor:
      return fmt::format("{};2;{};{};{}", bg ? 48 : 38, c->r, c->g, c->b);
    case ColorProfile::kANSI256:
      return fmt::format("{};5;{}", bg ? 48 : 38, Nearest256(*c));
    case ColorProfile::kANSI: {
      int n = Nearest16(*c);
      // Colours 0 to 7 use codes 30 to 37 and 8 to 15 use 90 to 97, with 10 added for a
      // background: bright red, 9, is 91 as text and 101 as background.
      return std::to_string((n < 8 ? 30 + n : 90 + n - 8) + (bg ? 10 : 0));
    }
    case ColorProfile::kNoColor:
      return "";
  }
  return "";
}

// Like the other setters, works on a copy, so a base style can be varied without changing it. The
// colour is stored unchecked; a malformed one yields no code when ColorCodes parses it.
Style Style::Foreground(std::string hex) const {
  Style s = *this;
  s.fg_ = std::move(hex);
  return s;
}
Style Style::Background(std::string hex) const {
  Style s = *this;
  s.bg_ = std::move(hex);
  return s;
}
Style Style::Bold(bool on) const {
  Style s = *this;
  s.bold_ = on;
  return s;
}
Style Style::Italic(bool on) const {
  Style s = *this;
  s.italic_ = on;
  return s;
}
Style Style::Underline(bool on) const {
  Style s = *this;
  s.underline_ = on;
  return s;
}
Style Style::Reverse(bool on) const {
  Style s = *this;
  s.reverse_ = on;
  return s;
}
Style Style::Padding(int vertical, int horizontal) const {
  Style s = *this;
  s.padding_ = {vertical, horizontal, vertical, horizontal};
  return s;
}
Style Style::MarginRight(int cells) const {
  Style s = *this;
  s.margin_[1] = cells;
  return s;
}
Style Style::MarginBottom(int rows) const {
  Style s = *this;
  s.margin_[2] = rows;
  return s;
}
Style Style::Border(BorderKind kind) const {
  Style s = *this;
  s.border_ = kind;
  return s;
}
Style Style::BorderForeground(std::string hex) const {
  Style s = *this;
  s.border_fg_ = std::move(hex);
  return s;
}
Style Style::Width(int cells) const {
  Style s = *this;
  s.width_ = cells;
  return s;
}
Style Style::MaxWidth(int cells) const {
  Style s = *this;
  s.max_width_ = cells;
  return s;
}
Style Style::Height(int rows) const {
  Style s = *this;
  s.height_ = rows;
  return s;
}
Style Style::MaxHeight(int rows) const {
  Style s = *this;
  s.max_height_ = rows;
  return s;
}

// Includes margins, whereas Width does not, so the text room within a Width is smaller by border
// and padding alone.
int Style::HorizontalFrameSize() const {
  return (border_ == BorderKind::kNone ? 0 : 2) + padding_[1] + padding_[3] + margin_[1] +
         margin_[3];
}

int Style::VerticalFrameSize() const {
  return (border_ == BorderKind::kNone ? 0 : 2) + padding_[0] + padding_[2] + margin_[0] +
         margin_[2];
}

std::string Style::Prefix(bool with_fg, bool with_attrs) const {
  ColorProfile profile = CurrentColorProfile();
  std::string codes;
  // Skipping empty codes matters: a stray separator would leave an empty parameter, which
  // terminals read as 0, a full reset.
  auto add = [&codes](std::string_view code) {
    if (code.empty()) return;
    if (!codes.empty()) codes.push_back(';');
    codes.append(code);
  };
  if (with_attrs) {
    if (bold_) add("1");
    if (italic_) add("3");
    if (underline_) add("4");
  }
  if (reverse_) add("7");  // like a background: padding and fill too
  if (with_fg) add(ColorCodes(fg_, false, profile));
  add(ColorCodes(bg_, true, profile));
  return codes.empty() ? "" : "\x1b[" + codes + "m";
}

std::string Style::Styled(std::string_view text, const std::string& prefix) const {
  if (prefix.empty() || text.empty()) return std::string(text);
  return prefix + std::string(text) + "\x1b[0m";
}

// Writes the same bytes as Style::Styled, but straight into out. prefix_ was fixed when the pen
// was built, so a later SetColorProfile does not reach it.
void Pen::Paint(std::string& out, std::string_view text) const {
  if (prefix_.empty() || text.empty()) {
    out.append(text);
    return;
  }
  out.append(prefix_).append(text).append("\x1b[0m");
}

std::string Style::StyleLines(std::string_view text) const {
  const std::string prefix = Prefix(true, true);
  if (prefix.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  // Each line gets its own escape and reset, so styling does not run across a line break. At the
  // last line nl is npos and substr takes the rest; a trailing newline is kept, and empty lines
  // get no escape.
  while (true) {
    std::size_t nl = text.find('\n');
    out += Styled(text.substr(0, nl), prefix);
    if (nl == std::string_view::npos) return out;
    out.push_back('\n');
    text.remove_prefix(nl + 1);
  }
}

std::string Style::Render(std::string_view input) const {
  std::string text;
  text.reserve(input.size());
  for (char c : input) {
    // A tab becomes four spaces wherever it stands, not a jump to the next tab stop.
    if (c == '\t') {
      text.append("    ");
    } else if (c != '\r') {
      text.push_back(c);
    }
  }
  if (border_ == BorderKind::kNone && padding_ == std::array<int, 4>{} &&
      margin_ == std::array<int, 4>{} && width_ == 0 && height_ == 0 && max_width_ == 0 &&
      max_height_ == 0) {
    return StyleLines(text);
  }
  const int border = border_ == BorderKind::kNone ? 0 : 1;
  const int pad_h = padding_[1] + padding_[3];
  const int pad_v = padding_[0] + padding_[2];
  std::vector<std::string> lines;
  for (const std::string& line : SplitLines(text)) {
    if (width_ > 0) {
      for (std::string& piece : WordWrap(line, width_ - 2 * border - pad_h)) {
        lines.push_back(std::move(piece));
      }
    } else {
      lines.push_back(line);
    }
  }
  if (height_ > 0) {
    // Cutting the text here, before padding and border are added, keeps the bottom edge in place.
    // The max matters because a negative room cast to size_t would be huge and cut nothing.
    std::size_t room = static_cast<std::size_t>(std::max(height_ - 2 * border - pad_v, 0));
    if (lines.size() > room) lines.resize(room);
  }
  int inner = 0;
  for (const std::string& line : lines) inner = std::max(inner, StringWidth(line));
  if (width_ > 0) inner = std::max(inner, width_ - 2 * border - pad_h);

  const std::string text_prefix = Prefix(true, true);
  // Background and reverse video alone: bold, italic, underline and the text colour are left off
  // the padding, so an underline stops where the line's text does.
  const std::string space_prefix = Prefix(false, false);
  auto blank = [&](int cells) { return Styled(Spaces(cells), space_prefix); };
  std::vector<std::string> block;
  for (int i = 0; i < padding_[0]; ++i) block.push_back(blank(inner + pad_h));
  for (const std::string& line : lines) {
    block.push_back(blank(padding_[3]) + Styled(line, text_prefix) +
                    blank(inner - StringWidth(line) + padding_[1]));
  }
  for (int i = 0; i < padding_[2]; ++i) block.push_back(blank(inner + pad_h));
  if (height_ > 0) {
    while (static_cast<int>(block.size()) < height_ - 2 * border) {
      block.push_back(blank(inner + pad_h));
    }
  }

  if (border) {
    const bool rounded = border_ == BorderKind::kRounded;
    // A fresh style with just the border colour, so the block's background and reverse video do
    // not reach the edge.
    const std::string edge_prefix = Style().Foreground(border_fg_).Prefix(true, false);
    std::string bar;
    for (int i = 0; i < inner + pad_h; ++i) bar += "─";
    std::string top = Styled((rounded ? "╭" : "┌") + bar + (rounded ? "╮" : "┐"), edge_prefix);
    std::string bottom = Styled((rounded ? "╰" : "└") + bar + (rounded ? "╯" : "┘"), edge_prefix);
    std::string side = Styled("│", edge_prefix);
    for (std::string& line : block) line = side + line + side;
    block.insert(block.begin(), top);
    block.push_back(bottom);
  }

  if (margin_ != std::array<int, 4>{}) {
    int full = inner + pad_h + 2 * border + margin_[1] + margin_[3];
    for (std::string& line : block) line = Spaces(margin_[3]) + line + Spaces(margin_[1]);
    block.insert(block.begin(), static_cast<std::size_t>(margin_[0]), Spaces(full));
    block.insert(block.end(), static_cast<std::size_t>(margin_[2]), Spaces(full));
  }
  // Both cuts come last and count border and margins, so a tight limit removes the right or bottom
  // edge.
  if (max_width_ > 0) {
    for (std::string& line : block) line = TruncateWidth(line, max_width_);
  }
  if (max_height_ > 0 && static_cast<int>(block.size()) > max_height_) {
    block.resize(static_cast<std::size_t>(max_height_));
  }
  return JoinLines(block);
}

std::string JoinHorizontal(Align align, const std::vector<std::string>& blocks) {
  std::vector<std::vector<std::string>> split;
  std::size_t rows = 0;
  for (const std::string& b : blocks) {
    split.push_back(SplitLines(b));
    rows = std::max(rows, split.back().size());
  }
  std::vector<std::string> out(rows);
  for (std::vector<std::string>& lines : split) {
    int widest = 0;
    for (const std::string& l : lines) widest = std::max(widest, StringWidth(l));
    std::size_t missing = rows - lines.size();
    // An odd remainder goes below: 3 missing rows give 1 above and 2 below.
    std::size_t above = align == Align::kCenter ? missing / 2 : 0;
    for (std::size_t r = 0; r < rows; ++r) {
      if (r < above || r >= above + lines.size()) {
        // Blank rows are as wide as the block; otherwise the blocks to its right would shift left
        // on these rows.
        out[r] += Spaces(widest);
      } else {
        const std::string& l = lines[r - above];
        out[r] += l + Spaces(widest - StringWidth(l));
      }
    }
  }
  return JoinLines(out);
}

std::string JoinVertical(const std::vector<std::string>& blocks) {
  std::vector<std::string> lines;
  for (const std::string& b : blocks) {
    for (std::string& l : SplitLines(b)) lines.push_back(std::move(l));
  }
  int widest = 0;
  for (const std::string& l : lines) widest = std::max(widest, StringWidth(l));
  for (std::string& l : lines) l += Spaces(widest - StringWidth(l));
  return JoinLines(lines);
}

}  // namespace qob::core::tui
