#pragma once

// The terminal UI kit: the shared look of the product family's terminal
// tools. Three named colour themes, the 21 style roles derived from a
// theme, the cursor state of a filtered list, and the functions that paint,
// size, cut and wrap blocks of styled text. Everything here is a pure
// function of its arguments (ListState's methods of the state they are
// called on); nothing is cached.

#include <array>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/tui/style.hpp"

namespace qob::core::tui {

// The cursor state of one filtered list; the owner keeps the items. A zero
// value is an empty list with cursor and scroll 0.
struct ListState {
  std::vector<int> Filtered{};  // indexes into the full list that pass the filter, in order
  int Cursor = 0;               // position within Filtered
  int Scroll = 0;               // position within Filtered of the first row shown

  // Refills Filtered with every index below n that match accepts, then
  // moves a cursor at or past the end to the last position (0 when empty).
  void Rebuild(int n, const std::function<bool(int)>& match);
  // Moves the cursor by delta, clamped to the list.
  void Move(int delta);
  // Scrolls so that the cursor lies within rows visible rows.
  void ClampScroll(int rows);
  // The full-list index of the selected row; -1 when none.
  int Index() const;
};

struct Styles;

// A named palette; every colour "#RRGGBB".
struct Theme {
  std::string Name;
  std::string Background, Panel, PanelAlt, PanelBorder, Text, Muted, Accent, AccentText, Selected,
      SelectedText, Success, Warning;

  // The 21 style roles of this theme, built afresh on every call (under
  // the colour profile of the moment: without colour the selected row is
  // in reverse video).
  tui::Styles Styles() const;
};

// The theme names in cycling order; "slate" is the default.
inline const std::array<std::string_view, 3> ThemeNames = {"slate", "dialog", "midnight"};

// name when it is exactly one of ThemeNames, else "slate".
std::string NormalizeThemeName(std::string_view name);
// True for the empty name and for exactly one of ThemeNames.
bool ValidTheme(std::string_view name);
// The theme after name (normalised first) in ThemeNames, wrapping.
std::string NextThemeName(std::string_view name);
// The palette of the normalised name.
Theme ThemeByName(std::string_view name);

// The 21 style roles of a theme (Theme::Styles).
struct Styles {
  Style Root, Header, HeaderTitle, HeaderMeta, Info, Panel, PanelAlt, PanelTitle, ListItem,
      ListEnabled, ListSelected, Search, SearchLabel, SearchInput, Footer, Key, Value, Text, Subtle,
      Warning, Empty;
};

// block made one solid area of fg on bg, width columns wide: the colours
// come back after every reset inside a line and short lines are filled
// with spaces (long ones are kept). block must hold no outside text that
// was not sanitised.
std::string Paint(std::string_view block, std::string_view fg, std::string_view bg, int width);
// style with width and maximum width set to width and, when height > 0,
// height and maximum height set to height.
Style Outer(const Style& style, int width, int height);
// text cut to width cells of the terminal (wide characters take two),
// ending in "..." when width > 3.
std::string Truncate(std::string_view text, int width);
// Truncate applied to every line of text.
std::string TruncateBlock(std::string_view text, int width);
// text word-wrapped at width, each line rendered in style; one rendered
// empty line for a text of only white space.
std::vector<std::string> WrapStyled(std::string_view text, int width, const Style& style);
// A line maker for detail panels: "key: " in Key, then the value cut to the
// rest of width in Value (left out when nothing of it fits).
std::function<std::string(std::string_view, std::string_view)> KeyValue(const Styles& styles,
                                                                        int width);
// The first non-empty text, or "".
std::string FirstNonEmpty(std::initializer_list<std::string_view> texts);

}  // namespace qob::core::tui
