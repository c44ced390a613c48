/*
 * Keeps the selection of a filtered list, turns a named theme into styles, and paints, cuts and
 * wraps text to a width in terminal cells. Rebuild and Move change the cursor but leave Scroll
 * alone, so ClampScroll has to follow them before rows are drawn; Index then maps the cursor back
 * to the full list. A theme name is normalised, picks its palette in ThemeByName, and
 * Theme::Styles turns that palette into the roles KeyValue renders with. The text functions split
 * a block into lines, treat each line by itself and join them again where a block is returned.
 */
#include "core/tui/kit.hpp"

#include <algorithm>

#include "core/base/strings.hpp"
#include "core/base/unicode.hpp"
#include "core/tui/ansi.hpp"

namespace qob::core::tui {

// The cursor keeps its position, not its item: with Cursor 2, a filter that now passes 0, 4 and 6
// selects item 6.
void ListState::Rebuild(int n, const std::function<bool(int)>& match) {
  Filtered.clear();
  for (int i = 0; i < n; ++i) {
    if (match(i)) Filtered.push_back(i);
  }
  const int size = static_cast<int>(Filtered.size());
  if (Cursor >= size) Cursor = std::max(size - 1, 0);
}

void ListState::Move(int delta) {
  // Summed in long long because Cursor plus a large delta could overflow an int. The upper bound
  // is applied first: in an empty list last is -1, and the outer max then brings the cursor back
  // to 0.
  const long long moved = static_cast<long long>(Cursor) + delta;
  const long long last = static_cast<long long>(Filtered.size()) - 1;
  Cursor = static_cast<int>(std::max(std::min(moved, last), 0LL));
}

// Moves the window no further than needed; rows must be at least 1. With 10 rows, Cursor 25 and
// Scroll 0, Scroll becomes 16 and the cursor sits on the last visible row.
void ListState::ClampScroll(int rows) {
  if (Cursor < Scroll) Scroll = Cursor;
  if (Cursor >= Scroll + rows) Scroll = Cursor - rows + 1;
  if (Scroll < 0) Scroll = 0;
}

int ListState::Index() const {
  // An empty list has Cursor 0 but no entry to read, so the upper bound matters as much as the
  // sign.
  if (Cursor < 0 || Cursor >= static_cast<int>(Filtered.size())) return -1;
  return Filtered[static_cast<std::size_t>(Cursor)];
}

std::string NormalizeThemeName(std::string_view name) {
  for (std::string_view t : ThemeNames) {
    if (t == name) return std::string(t);
  }
  return "slate";
}

bool ValidTheme(std::string_view name) {
  return name.empty() || std::find(ThemeNames.begin(), ThemeNames.end(), name) != ThemeNames.end();
}

std::string NextThemeName(std::string_view name) {
  std::string current = NormalizeThemeName(name);
  // A normalised name is in ThemeNames, so find cannot return end and the increment is valid. This
  // holds only while the fallback "slate" stays in the array.
  auto it = std::find(ThemeNames.begin(), ThemeNames.end(), current);
  ++it;
  return std::string(it == ThemeNames.end() ? ThemeNames.front() : *it);
}

// The palettes are positional: each list must follow the field order of Theme, from Name and
// Background to Success and Warning. A name added to ThemeNames without a branch here would get
// the slate palette.
Theme ThemeByName(std::string_view name) {
  std::string normal = NormalizeThemeName(name);
  if (normal == "dialog") {
    return {"dialog",  "#1B2D70", "#3552A5", "#2E4A95", "#AFC6FF", "#F6F8FF", "#D9E2FF",
            "#EDF3FF", "#12307A", "#FFF2A8", "#1B2450", "#C2FFD1", "#FFE08A"};
  }
  if (normal == "midnight") {
    return {"midnight", "#0B1020", "#102341", "#17315A", "#4C89C8", "#EAF6FF", "#B6CEE4",
            "#FFD166",  "#12233C", "#64C7FF", "#0C1D33", "#95E6B0", "#FFC857"};
  }
  return {"slate",   "#1D1F24", "#2A2A2E", "#343840", "#6F7683", "#F2F3F5", "#C5CAD3",
          "#BDC7D8", "#1D232F", "#E7EDF7", "#20242B", "#B5E48C", "#FFD27D"};
}

Styles Theme::Styles() const {
  const Theme& t = *this;
  const Style s;
  // One cell of border and one of padding on each side make a frame of 4 rows and 4 columns,
  // shared by both panel roles.
  const Style rounded =
      s.Border(BorderKind::kRounded).BorderForeground(t.PanelBorder).Padding(1, 1);
  // Without colour the selected row would only be bold: it is shown in
  // reverse video instead.
  const bool no_color = CurrentColorProfile() == ColorProfile::kNoColor;
  // The tui:: is needed because inside Theme the name Styles means this method. Designated
  // initialisers must keep the order in which the struct declares its fields.
  return tui::Styles{
      .Root = s.Background(t.Background).Foreground(t.Text).Padding(1, 2),
      .Header = s.Background(t.Accent).Foreground(t.AccentText).Bold().Padding(0, 1),
      .HeaderTitle = s.Background(t.Accent).Foreground(t.AccentText).Bold().MarginRight(2),
      .HeaderMeta = s.Background(t.Accent).Foreground(t.AccentText),
      .Info = s.Background(t.PanelAlt).Foreground(t.Muted).Padding(0, 1),
      .Panel = rounded.Background(t.Panel).Foreground(t.Text),
      .PanelAlt = rounded.Background(t.PanelAlt).Foreground(t.Text),
      .PanelTitle = s.Foreground(t.Accent).Bold().MarginBottom(1),
      .ListItem = s.Foreground(t.Text).Padding(0, 1),
      .ListEnabled = s.Foreground(t.Success).Padding(0, 1),
      .ListSelected = s.Background(t.Selected)
                          .Foreground(t.SelectedText)
                          .Bold()
                          .Reverse(no_color)
                          .Padding(0, 1),
      .Search = s.Background(t.Panel)
                    .Foreground(t.Text)
                    .Border(BorderKind::kNormal)
                    .BorderForeground(t.PanelBorder)
                    .Padding(0, 1),
      .SearchLabel = s.Foreground(t.Accent).Bold(),
      .SearchInput = s.Foreground(t.Text),
      .Footer = s.Background(t.PanelAlt).Foreground(t.Muted).Padding(0, 1),
      .Key = s.Foreground(t.Accent).Bold(),
      .Value = s.Foreground(t.Text),
      .Text = s.Foreground(t.Text),
      .Subtle = s.Foreground(t.Muted).Bold(),
      .Warning = s.Foreground(t.Warning).Bold(),
      .Empty = s.Foreground(t.Muted).Italic(),
  };
}

std::string Paint(std::string_view block, std::string_view fg, std::string_view bg, int width) {
  // A sample letter is rendered to learn the escape that switches the colours on: it is what
  // stands before the "x". Without colour it is empty, and the lines are only filled.
  std::string x = Style().Foreground(std::string(fg)).Background(std::string(bg)).Render("x");
  std::string prefix = x.substr(0, x.find('x'));
  std::vector<std::string> lines = SplitLines(block);
  for (std::string& line : lines) {
    if (!prefix.empty()) {
      // Both spellings of the reset become one first, so that a single replacement restores the
      // colours after either.
      line = base::ReplaceAll(line, "\x1b[0m", "\x1b[m");
      line = base::ReplaceAll(line, "\x1b[m", "\x1b[m" + prefix);
    }
    int w = StringWidth(line);
    // The fill goes in before the closing reset, so the spaces take the background too.
    if (w < width) line.append(static_cast<std::size_t>(width - w), ' ');
    if (!prefix.empty()) line = prefix + line + "\x1b[m";
  }
  return JoinLines(lines);
}

Style Outer(const Style& style, int width, int height) {
  Style s = style.Width(width).MaxWidth(width);
  // With a height of 0 or less, style keeps whatever height settings it came with.
  if (height > 0) s = s.Height(height).MaxHeight(height);
  return s;
}

std::string Truncate(std::string_view text, int width) {
  if (width <= 0) return "";
  if (StringWidth(text) <= width) return std::string(text);
  // Three cells are set aside for the dots. Ten wide characters at width 8 leave 5 cells: two of
  // them take 4, a third would need 6, so the result is 7 cells wide.
  const int keep = width > 3 ? width - 3 : width;
  std::size_t bytes = 0;
  // Steps by single characters and does not recognise escape sequences, so cut plain text first
  // and style the result, as KeyValue does.
  for (int used = 0; bytes < text.size();) {
    base::DecodedRune r = base::DecodeRune(text.substr(bytes));
    if (used + RuneWidth(r.rune) > keep) break;
    used += RuneWidth(r.rune);
    bytes += r.size;
  }
  std::string out(text.substr(0, bytes));
  if (width > 3) out += "...";
  return out;
}

std::string TruncateBlock(std::string_view text, int width) {
  std::vector<std::string> lines = SplitLines(text);
  for (std::string& line : lines) line = Truncate(line, width);
  return JoinLines(lines);
}

std::vector<std::string> WrapStyled(std::string_view text, int width, const Style& style) {
  if (base::TrimSpace(text).empty()) return {style.Render("")};
  // Wrapping with a plain style pads every line to width; style is then applied line by line, so
  // each one carries its own escapes.
  std::vector<std::string> lines = SplitLines(Style().Width(width).Render(text));
  for (std::string& line : lines) line = style.Render(line);
  return lines;
}

std::function<std::string(std::string_view, std::string_view)> KeyValue(const Styles& styles,
                                                                        int width) {
  // Key and Value are captured by copy, so the returned function does not depend on the lifetime
  // of styles.
  return [key_style = styles.Key, value_style = styles.Value, width](std::string_view key,
                                                                     std::string_view value) {
    std::string label = std::string(key) + ": ";
    std::string line = key_style.Render(label);
    // The label is never cut. One wider than width makes room negative, and the line then holds
    // the label alone.
    int room = width - StringWidth(label);
    if (room > 0) line += value_style.Render(Truncate(value, room));
    return line;
  };
}

std::string FirstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!t.empty()) return std::string(t);
  }
  return "";
}

}  // namespace qob::core::tui
