#include "internal/tui/term/keys.hpp"

#include <map>

#include "core/base/unicode.hpp"

namespace qob::tui::term {
namespace {

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

Key Named(std::string type) { return Key{.Type = std::move(type)}; }

// The name of a complete CSI sequence (without ESC [).
std::string CSIName(std::string_view seq) {
  static const std::map<std::string_view, std::string_view> kNames = {
      {"A", "up"},
      {"B", "down"},
      {"C", "right"},
      {"D", "left"},
      {"H", "home"},
      {"F", "end"},
      {"Z", "shift+tab"},
      {"1;2A", "shift+up"},
      {"1;2B", "shift+down"},
      {"1;2C", "shift+right"},
      {"1;2D", "shift+left"},
      {"1~", "home"},
      {"2~", "insert"},
      {"3~", "delete"},
      {"4~", "end"},
      {"5~", "pgup"},
      {"6~", "pgdown"},
      {"7~", "home"},
      {"8~", "end"},
      {"11~", "f1"},
      {"12~", "f2"},
      {"13~", "f3"},
      {"14~", "f4"},
      {"15~", "f5"},
      {"17~", "f6"},
      {"18~", "f7"},
      {"19~", "f8"},
      {"20~", "f9"},
      {"21~", "f10"},
      {"23~", "f11"},
      {"24~", "f12"},
      {"1;2Q", "f14"},
      {"[A", "f1"},
      {"[B", "f2"},
  };
  auto it = kNames.find(seq);
  return it == kNames.end() ? "unknown" : std::string(it->second);
}

std::string SS3Name(char c) {
  switch (c) {
    case 'A':
      return "up";
    case 'B':
      return "down";
    case 'C':
      return "right";
    case 'D':
      return "left";
    case 'H':
      return "home";
    case 'F':
      return "end";
    case 'P':
      return "f1";
    case 'Q':
      return "f2";
    case 'R':
      return "f3";
    case 'S':
      return "f4";
    default:
      return "unknown";
  }
}

}  // namespace

std::string Key::Name() const {
  const std::string& name = Type == "runes" && !Text.empty() && Text != " " ? Text : Type;
  return Alt ? "alt+" + name : name;
}

std::vector<Key> KeyDecoder::Feed(std::string_view bytes) {
  std::vector<Key> out;
  // An Esc that ended an earlier read and is not the start of a sequence
  // is Esc: only Esc and a key in one read are the key with Alt.
  const bool lone_esc = buf_ == "\x1b" && !in_paste_;
  buf_.append(bytes);
  if (lone_esc && buf_.size() > 1 && buf_[1] != '[' && buf_[1] != 'O') {
    buf_.erase(0, 1);
    out.push_back(Named("esc"));
  }
  while (DecodeOne(out, false)) {
  }
  return out;
}

std::vector<Key> KeyDecoder::Flush() {
  std::vector<Key> out;
  while (DecodeOne(out, true)) {
  }
  return out;
}

bool KeyDecoder::DecodeOne(std::vector<Key>& out, bool final) {
  if (buf_.empty()) return false;
  if (in_paste_) {
    std::size_t end = buf_.find(kPasteEnd);
    if (end == std::string::npos) {
      // Keep a possible start of the terminator for the next read.
      std::size_t keep = std::min(buf_.size(), kPasteEnd.size() - 1);
      paste_.append(buf_, 0, buf_.size() - keep);
      buf_.erase(0, buf_.size() - keep);
      return false;
    }
    paste_.append(buf_, 0, end);
    buf_.erase(0, end + kPasteEnd.size());
    in_paste_ = false;
    std::string text;
    text.swap(paste_);
    out.push_back(Key{.Type = "runes", .Text = std::move(text), .Paste = true});
    return true;
  }
  const unsigned char c = static_cast<unsigned char>(buf_[0]);
  if (c == 0x1b) {
    if (buf_.size() == 1) {
      if (!final) return false;
      buf_.clear();
      out.push_back(Named("esc"));
      return true;
    }
    if (buf_.starts_with(kPasteStart)) {
      buf_.erase(0, kPasteStart.size());
      in_paste_ = true;
      return true;
    }
    if (buf_[1] == '[') {
      // Parameters and intermediates, then a final byte; "ESC [ [" starts
      // the Linux console's function keys, one letter after it.
      std::size_t i = 2;
      if (i < buf_.size() && buf_[i] == '[')
        i += 1;
      else {
        while (i < buf_.size() && static_cast<unsigned char>(buf_[i]) >= 0x20 &&
               static_cast<unsigned char>(buf_[i]) <= 0x3f) {
          ++i;
        }
      }
      if (i >= buf_.size()) {
        if (!final) return false;
        buf_.clear();
        out.push_back(Named("unknown"));
        return true;
      }
      std::string name = CSIName(std::string_view(buf_).substr(2, i - 1));
      buf_.erase(0, i + 1);
      out.push_back(Named(name));
      return true;
    }
    if (buf_[1] == 'O') {
      if (buf_.size() < 3) {
        if (!final) return false;
        buf_.clear();
        out.push_back(Named("unknown"));
        return true;
      }
      std::string name = SS3Name(buf_[2]);
      buf_.erase(0, 3);
      out.push_back(Named(name));
      return true;
    }
    // Esc pressed twice: the first stands alone, the second may start a sequence.
    if (buf_[1] == '\x1b') {
      buf_.erase(0, 1);
      out.push_back(Named("esc"));
      return true;
    }
    // Esc and a key in one read: the key with Alt.
    KeyDecoder rest;
    rest.buf_ = buf_.substr(1);
    std::vector<Key> keys;
    if (!rest.DecodeOne(keys, final)) return false;
    buf_.erase(0, buf_.size() - rest.buf_.size());
    for (Key& k : keys) {
      k.Alt = true;
      out.push_back(std::move(k));
    }
    return true;
  }
  if (c == '\r' || c == '\n') {
    buf_.erase(0, 1);
    out.push_back(Named("enter"));
    return true;
  }
  if (c == '\t') {
    buf_.erase(0, 1);
    out.push_back(Named("tab"));
    return true;
  }
  // Most terminals send DEL for Backspace, some Ctrl+H.
  if (c == 0x7f || c == 0x08) {
    buf_.erase(0, 1);
    out.push_back(Named("backspace"));
    return true;
  }
  // After Enter, Tab and Backspace, which share their bytes with Ctrl+M, Ctrl+J, Ctrl+I, Ctrl+H.
  if (c >= 0x01 && c <= 0x1a) {
    buf_.erase(0, 1);
    out.push_back(Named(std::string("ctrl+") + static_cast<char>('a' + c - 1)));
    return true;
  }
  if (c < 0x20) {
    buf_.erase(0, 1);
    out.push_back(Named("unknown"));
    return true;
  }
  if (c == ' ') {
    buf_.erase(0, 1);
    out.push_back(Key{.Type = "space", .Text = " "});
    return true;
  }
  base::DecodedRune r = base::DecodeRune(buf_);
  if (!r.valid && !final) {
    // An incomplete UTF-8 sequence at the end of what arrived waits.
    std::size_t need = c >= 0xf5 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 1;
    if (buf_.size() < need) return false;
  }
  std::string text = r.valid ? buf_.substr(0, r.size) : std::string("\xEF\xBF\xBD");
  buf_.erase(0, r.size);
  out.push_back(Key{.Type = "runes", .Text = std::move(text)});
  return true;
}

}  // namespace qob::tui::term
