#pragma once

// The key decoder of the terminal: turns the bytes that a terminal sends
// for key presses (UTF-8 text, control bytes, CSI and SS3 sequences,
// bracketed paste) into keys with the names the UI compares. Pure: the
// caller feeds bytes as they arrive and tells when the input went quiet,
// so that a lone Esc can be told from the start of a sequence and from a
// key pressed with Alt.

#include <string>
#include <string_view>
#include <vector>

namespace qob::tui::term {

// One key press, or one pasted text.
struct Key {
  // The keystroke's name: "runes" for typed text, else "enter", "esc",
  // "tab", "shift+tab", "backspace", "delete", "up", "down", "left",
  // "right", "shift+up", "shift+down", "home", "end", "pgup", "pgdown",
  // "insert", "space", "f1".."f12", "ctrl+a".."ctrl+z", or "unknown".
  std::string Type;
  std::string Text;    // the typed or pasted text (runes only; " " for space)
  bool Paste = false;  // Text came in one bracketed paste
  bool Alt = false;    // pressed with Alt (Esc and the key in one read)

  // The name the UI compares: the text when it is printable and not a
  // single space, else the keystroke name; "alt+" before it with Alt.
  std::string Name() const;

  friend bool operator==(const Key&, const Key&) = default;
};

// Decodes a stream of terminal input.
class KeyDecoder {
 public:
  // Appends bytes and returns every key that is complete. An Esc, or an
  // unfinished sequence, waits for more bytes or for Flush; Esc with a key
  // right behind it in the same bytes is that key with Alt (an Esc that
  // ended the bytes before is Esc).
  std::vector<Key> Feed(std::string_view bytes);
  // The input went quiet: what is pending becomes keys (a lone Esc is
  // "esc"; an unfinished sequence is dropped as "unknown"; an unfinished
  // paste waits on).
  std::vector<Key> Flush();
  // Whether bytes are waiting for more input.
  bool Pending() const { return !buf_.empty(); }

 private:
  // Decodes one key from the front of buf_; false when more bytes are
  // needed (or buf_ is empty).
  bool DecodeOne(std::vector<Key>& out, bool final);

  std::string buf_;        // bytes not yet decoded
  bool in_paste_ = false;  // inside ESC [200~ ... ESC [201~
  std::string paste_;      // the paste so far
};

}  // namespace qob::tui::term
