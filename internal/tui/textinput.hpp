#pragma once

// A single-line text input: the filter field and the fields of the input
// forms. It holds its text as code points with a cursor, takes typed and
// pasted text, Backspace, Delete and cursor keys, and draws itself within
// a width, scrolled so that the cursor stays in sight. Not thread-safe: it
// lives in the model.

#include <string>
#include <string_view>

#include "core/tui/style.hpp"
#include "internal/tui/term/keys.hpp"

namespace qob::tui {

class textInput {
 public:
  std::string Placeholder{};  // shown in the Muted-like placeholder style when empty
  int CharLimit = 0;          // most code points; 0 for no limit
  int Width = 0;              // cells drawn; 0 for as wide as the text

  // The text as UTF-8.
  std::string Value() const;
  // Replaces the text (cut to the limit); the cursor goes to its end.
  void SetValue(std::string_view text);
  void Focus() { focused_ = true; }
  void Blur() { focused_ = false; }
  bool Focused() const { return focused_; }
  void CursorEnd() { cursor_ = text_.size(); }

  // Edits with one key while focused: text (line feeds and controls
  // dropped), "backspace", "delete", "left", "right", "home"/"ctrl+a",
  // "end"/"ctrl+e", "ctrl+u" (to the start), "ctrl+k" (to the end).
  // Other keys and an unfocused field change nothing.
  void Update(const term::Key& key);

  // The field drawn in style (the placeholder in placeholder_style when
  // empty); while focused the cell under the cursor is in reverse video.
  // The text must be safe to draw (it is what the user typed).
  std::string View(const core::tui::Style& style, const core::tui::Style& placeholder_style) const;

 private:
  void Insert(std::u32string_view runes);

  std::u32string text_{};
  size_t cursor_ = 0;  // position within text_
  bool focused_ = false;
};

}  // namespace qob::tui
