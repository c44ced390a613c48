/*
 * Edits one line of text held as code points, with cursor_ as an index from 0 to the text's
 * length. Typed, pasted and preset text all pass through Insert, which applies the control filter
 * and the limit. Update turns keys into edits or cursor moves, and View works out the visible part
 * anew from the cursor on each call, so no scroll position is stored.
 */
#include "internal/tui/textinput.hpp"

#include <algorithm>

#include "core/base/unicode.hpp"
#include "core/tui/ansi.hpp"

namespace qob::tui {

namespace {

std::u32string Decode(std::string_view text) {
  std::u32string out;
  while (!text.empty()) {
    base::DecodedRune r = base::DecodeRune(text);
    out.push_back(r.rune);
    text.remove_prefix(r.size);
  }
  return out;
}

std::string Encode(std::u32string_view runes) {
  std::string out;
  for (char32_t r : runes) base::AppendRune(out, r);
  return out;
}

// The cursor cell: reverse video on and off, without a full reset, so the
// colours of the surrounding style stay.
std::string Reverse(std::string_view cell) { return "\x1b[7m" + std::string(cell) + "\x1b[27m"; }

// Covers C0, DEL and C1. Kept in the text, such a character would reach the terminal through View
// and could act as a command there.
bool Control(char32_t r) { return r < 0x20 || r == 0x7f || (r >= 0x80 && r < 0xa0); }

}  // namespace

std::string textInput::Value() const { return Encode(text_); }

void textInput::SetValue(std::string_view text) {
  text_.clear();
  cursor_ = 0;
  Insert(Decode(text));
}

// Inserts at the cursor and moves it past each code point. Dropped controls do not count towards
// the limit. With CharLimit 5, pasting "xyz" after the "a" of "abc" gives "axybc" with the cursor
// at 3.
void textInput::Insert(std::u32string_view runes) {
  for (char32_t r : runes) {
    if (Control(r)) continue;
    if (CharLimit > 0 && text_.size() >= static_cast<size_t>(CharLimit)) break;
    text_.insert(text_.begin() + static_cast<std::ptrdiff_t>(cursor_), r);
    ++cursor_;
  }
}

void textInput::Update(const term::Key& key) {
  if (!focused_ || key.Alt) return;  // no Alt key edits the text
  const std::string& t = key.Type;
  if (t == "runes" || t == "space") {
    Insert(Decode(key.Text));
  } else if (t == "backspace") {
    // The cursor steps back first, so the code point before it is the one erased.
    if (cursor_ > 0) text_.erase(--cursor_, 1);
  } else if (t == "delete") {
    if (cursor_ < text_.size()) text_.erase(cursor_, 1);
  } else if (t == "left") {
    if (cursor_ > 0) --cursor_;
  } else if (t == "right") {
    if (cursor_ < text_.size()) ++cursor_;
  } else if (t == "home" || t == "ctrl+a") {
    cursor_ = 0;
  } else if (t == "end" || t == "ctrl+e") {
    cursor_ = text_.size();
  } else if (t == "ctrl+u") {
    text_.erase(0, cursor_);
    cursor_ = 0;
  } else if (t == "ctrl+k") {
    // At the end of the text this erases nothing, as an index equal to the length is allowed.
    text_.erase(cursor_);
  }
}

std::string textInput::View(const core::tui::Style& style,
                            const core::tui::Style& placeholder_style) const {
  if (text_.empty()) {
    if (!focused_) return placeholder_style.Render(Placeholder);
    std::u32string ph = Decode(Placeholder);
    // The cursor sits on the placeholder's first character, or on a space when there is no
    // placeholder.
    std::string first = ph.empty() ? " " : Encode(ph.substr(0, 1));
    return Reverse(first) + placeholder_style.Render(Encode(ph.size() > 1 ? ph.substr(1) : U""));
  }
  // The window of cells that holds the cursor: scrolled so that the
  // cursor (one cell past the text at its end) stays inside Width.
  size_t start = 0;
  if (Width > 0) {
    int cells = 1;  // the cursor cell at the end
    size_t i = cursor_;
    // Walks left from the cursor while the cells fit. With Width 10 and the cursor after 20
    // one-cell characters, nine fit beside the cursor cell and start is 11.
    while (i > 0 && cells + core::tui::RuneWidth(text_[i - 1]) <= Width) {
      cells += core::tui::RuneWidth(text_[--i]);
    }
    start = i;
  }
  std::u32string_view all(text_);
  std::string before = Encode(all.substr(start, cursor_ - start));
  std::string out = style.Render(before);
  if (focused_) {
    std::string under = cursor_ < text_.size() ? Encode(all.substr(cursor_, 1)) : " ";
    out += Reverse(under);
    if (cursor_ + 1 < text_.size()) out += style.Render(Encode(all.substr(cursor_ + 1)));
  } else {
    out += style.Render(Encode(all.substr(cursor_)));
  }
  // The walk above limits only the text left of the cursor; what runs past Width on the right is
  // cut here.
  return Width > 0 ? core::tui::TruncateWidth(out, Width) : out;
}

}  // namespace qob::tui
