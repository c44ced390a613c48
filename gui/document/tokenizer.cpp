/*
 * Splits an HTML string into consecutive tokens in one forward pass and writes tags back out as
 * text. Next looks at the byte at pos_, gives tags to readTag and comments or doctypes to
 * markupEnd, and takes the rest as text; pos_ then moves to the end of the token, so the Raw
 * slices join up to the input. A start tag such as script leaves its name in rawTag_, which makes
 * the next call search for the matching end tag first. Attribute values are decoded by
 * UnescapeEntities when read and escaped by escapeInto when written.
 */
#include "gui/document/tokenizer.hpp"

#include <array>
#include <cstdint>

#include "core/base/strings.hpp"
#include "core/base/unicode.hpp"

namespace qob::gui::document {
namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Folds s but not prefix, so prefix must already be lower-case; the callers pass "<!doctype" and
// rawTag_, which is copied from a lower-cased tag name.
bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (base::LowerAscii(s[i]) != prefix[i]) return false;
  }
  return true;
}

// Elements whose content is raw text up to their end tag.
bool isRawTextElement(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kNames = {
      "iframe", "noembed", "noframes", "noscript", "plaintext",
      "script", "style",   "textarea", "title",    "xmp"};
  for (std::string_view n : kNames) {
    if (n == name) return true;
  }
  return false;
}

// True when a "<" at i opens markup rather than being text.
bool opensMarkup(std::string_view in, std::size_t i) {
  // A "<" as the last byte has nothing after it to open, so it counts as text.
  if (i + 1 >= in.size()) return false;
  const char c = in[i + 1];
  return isLetter(c) || c == '/' || c == '!' || c == '?';
}

// The name stands without "&" and ";" and is matched by exact case, so "&AMP;" is left undecoded.
struct NamedRef {
  std::string_view name;
  char32_t rune;
};

// The named character references decoded here: the markup-significant ones
// and the common typographic ones.
constexpr NamedRef kNamedRefs[] = {
    {"amp", U'&'},        {"lt", U'<'},          {"gt", U'>'},          {"quot", U'"'},
    {"apos", U'\''},      {"nbsp", U'\u00A0'},   {"copy", U'\u00A9'},   {"reg", U'\u00AE'},
    {"trade", U'\u2122'}, {"hellip", U'\u2026'}, {"mdash", U'\u2014'},  {"ndash", U'\u2013'},
    {"lsquo", U'\u2018'}, {"rsquo", U'\u2019'},  {"ldquo", U'\u201C'},  {"rdquo", U'\u201D'},
    {"laquo", U'\u00AB'}, {"raquo", U'\u00BB'},  {"middot", U'\u00B7'}, {"bull", U'\u2022'},
    {"times", U'\u00D7'}, {"divide", U'\u00F7'}, {"euro", U'\u20AC'},   {"sol", U'/'},
    {"colon", U':'},      {"period", U'.'},      {"bsol", U'\\'},       {"num", U'#'},
    {"quest", U'?'},      {"equals", U'='},      {"percnt", U'%'},
};

// Numeric references to the C1 range name the Windows-1252 characters.
constexpr char32_t kWindows1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

char32_t numericRune(uint32_t value) {
  // Must come before the validity check, as these values are valid code points themselves: &#150;
  // is 0x96, entry 22 of the table, and gives U+2013.
  if (value >= 0x80 && value <= 0x9F) return kWindows1252[value - 0x80];
  // Zero, surrogates and values past the last code point become the replacement character U+FFFD.
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0xFFFD;
  return value;
}

// Decodes the reference at text[i] == '&' into out; returns the bytes it
// used, or 0 when there is no reference there.
std::size_t decodeRef(std::string_view text, std::size_t i, std::string& out) {
  std::size_t j = i + 1;
  if (j < text.size() && text[j] == '#') {
    ++j;
    const bool hex = j < text.size() && (text[j] == 'x' || text[j] == 'X');
    if (hex) ++j;
    const std::size_t digits = j;
    uint32_t value = 0;
    for (; j < text.size(); ++j) {
      const char c = base::LowerAscii(text[j]);
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      if (d < 0) break;
      // Capping at 0x110000, one past the last code point, keeps long digit runs from wrapping:
      // the largest next step, 0x110000 * 16 + 15, still fits 32 bits, and numericRune turns the
      // capped value into U+FFFD.
      value = std::min<uint32_t>(value * (hex ? 16 : 10) + d, 0x110000);
    }
    // Without digits, as in "&#;" or "&#x", nothing is decoded and the caller copies the "&" as it
    // stands.
    if (j == digits) return 0;
    // The ";" is optional after a numeric reference, while a named one below needs it.
    if (j < text.size() && text[j] == ';') ++j;
    base::AppendRune(out, numericRune(value));
    return j - i;
  }
  const std::size_t semi = text.find(';', j);
  if (semi == std::string_view::npos) return 0;
  const std::string_view name = text.substr(j, semi - j);
  for (const NamedRef& ref : kNamedRefs) {
    if (ref.name == name) {
      base::AppendRune(out, ref.rune);
      return semi + 1 - i;
    }
  }
  return 0;
}

// Writes s for use between double quotes, with references that decodeRef turns back into the same
// characters. The carriage return is escaped because HTML parsers turn a raw one into a line feed.
void escapeInto(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        out += c;
    }
  }
}

}  // namespace

// Decodes in a single pass and does not look at its own output again: "&amp;lt;" becomes "&lt;",
// not "<". An "&" that starts no known reference is copied, and the scan goes on with the byte
// after it.
std::string UnescapeEntities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '&') {
      if (std::size_t used = decodeRef(text, i, out)) {
        i += used;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

bool Tokenizer::Next(Token& tok) {
  tok = Token{};
  if (pos_ >= in_.size()) return false;
  if (!rawTag_.empty()) {
    const std::size_t end = rawTextEnd();
    // Cleared before the end tag is read, so the raw-text search runs once per element. With empty
    // content, as in "<style></style>", no text token is made and the end tag is read in this same
    // call.
    rawTag_.clear();
    if (end > pos_) {
      tok.Raw = in_.substr(pos_, end - pos_);
      pos_ = end;
      return true;
    }
  }
  if (in_[pos_] == '<' && opensMarkup(in_, pos_)) {
    const char c = in_[pos_ + 1];
    const bool end_tag = c == '/' && pos_ + 2 < in_.size() && isLetter(in_[pos_ + 2]);
    if (isLetter(c) || end_tag) {
      if (readTag(tok, end_tag)) return true;
      // The input ends inside the tag: the rest is text.
      tok = Token{.Raw = in_.substr(pos_)};
      pos_ = in_.size();
      return true;
    }
    // Leaves out a lone "</" at the end of the input, which falls through to text; "</>" has a
    // third byte and becomes a comment.
    if (c != '/' || pos_ + 2 < in_.size()) {
      const std::size_t end = markupEnd(pos_, tok);
      tok.Raw = in_.substr(pos_, end - pos_);
      pos_ = end;
      return true;
    }
  }
  // Text up to the next "<" that opens markup; an unfinished tag is text.
  std::size_t end = pos_ + 1;
  while (end < in_.size() && !(in_[end] == '<' && opensMarkup(in_, end))) ++end;
  tok.Type = TokenType::Text;
  tok.Raw = in_.substr(pos_, end - pos_);
  pos_ = end;
  return true;
}

// A comment, doctype or bogus comment starting at from ("<!", "<?" or "</"
// not followed by a letter); its end, with tok's type set.
std::size_t Tokenizer::markupEnd(std::size_t from, Token& tok) {
  const std::string_view rest = in_.substr(from);
  tok.Type = TokenType::Comment;
  if (rest.starts_with("<!--")) {
    // These two short forms are complete, empty comments. Without the checks, the search from
    // offset 4 would miss their ">" and run on to a later "-->".
    if (rest.starts_with("<!-->")) return from + 5;
    if (rest.starts_with("<!--->")) return from + 6;
    const std::size_t close = rest.find("-->", 4);
    return close == std::string_view::npos ? in_.size() : from + close + 3;
  }
  if (startsWithFold(rest, "<!doctype")) tok.Type = TokenType::Doctype;
  const std::size_t close = rest.find('>', 2);
  return close == std::string_view::npos ? in_.size() : from + close + 1;
}

// Finds where the text of the rawTag_ element ends: the offset of the "<" of its end tag, which
// the next call reads as a tag, or the end of the input. An element named plaintext has no end tag
// that counts.
std::size_t Tokenizer::rawTextEnd() const {
  if (rawTag_ == "plaintext") return in_.size();
  for (std::size_t at = in_.find("</", pos_); at != std::string_view::npos;
       at = in_.find("</", at + 1)) {
    const std::size_t after = at + 2 + rawTag_.size();
    if (!startsWithFold(in_.substr(at + 2), rawTag_)) continue;
    // The name must end here, so "</scripts>" does not close a script. Reading in_[after] is in
    // bounds because the prefix match has shown that the whole name fits.
    if (after >= in_.size() || isHTMLSpace(in_[after]) || in_[after] == '/' || in_[after] == '>') {
      return at;
    }
  }
  return in_.size();
}

// Reads the tag at pos_ into tok; false when the input ends inside it.
bool Tokenizer::readTag(Token& tok, bool end) {
  std::size_t i = pos_ + (end ? 2 : 1);
  const std::size_t name_start = i;
  while (i < in_.size() && !isHTMLSpace(in_[i]) && in_[i] != '/' && in_[i] != '>') ++i;
  tok.Name = base::LowerAscii(in_.substr(name_start, i - name_start));
  bool slash = false;  // a "/" directly before the closing ">"
  for (;;) {
    while (i < in_.size() && (isHTMLSpace(in_[i]) || in_[i] == '/')) {
      // A space after the "/" resets this, so "<br/>" is self-closing but "<br/ >" is a start tag.
      slash = in_[i] == '/';
      ++i;
    }
    if (i >= in_.size()) return false;
    if (in_[i] == '>') break;
    slash = false;
    // The key: a leading "=" belongs to it.
    const std::size_t key_start = i++;
    while (i < in_.size() && !isHTMLSpace(in_[i]) && in_[i] != '/' && in_[i] != '>' &&
           in_[i] != '=') {
      ++i;
    }
    Attribute attr{.Key = base::LowerAscii(in_.substr(key_start, i - key_start))};
    // j looks ahead past spaces for a "=", while i stays at the end of the key. In "<a b c>" no
    // "=" follows b, so its value stays empty and c is read as the next key.
    std::size_t j = i;
    while (j < in_.size() && isHTMLSpace(in_[j])) ++j;
    if (j < in_.size() && in_[j] == '=') {
      ++j;
      while (j < in_.size() && isHTMLSpace(in_[j])) ++j;
      if (j >= in_.size()) return false;
      std::size_t val_start = j, val_end;
      if (in_[j] == '"' || in_[j] == '\'') {
        const std::size_t close = in_.find(in_[j], j + 1);
        // An unclosed quote makes the whole tag fail, and Next returns the rest of the input as
        // text.
        if (close == std::string_view::npos) return false;
        val_start = j + 1;
        val_end = close;
        i = close + 1;
      } else {
        while (j < in_.size() && !isHTMLSpace(in_[j]) && in_[j] != '>') ++j;
        val_end = j;
        i = j;
      }
      // Decoded after the bounds are found in the raw bytes, so a &quot; inside the value cannot
      // close it.
      attr.Val = UnescapeEntities(in_.substr(val_start, val_end - val_start));
    }
    tok.Attrs.push_back(std::move(attr));
  }
  ++i;  // the ">"
  tok.Raw = in_.substr(pos_, i - pos_);
  // Moved only once the tag is complete; after a failure Next still needs the old position to take
  // the rest as text.
  pos_ = i;
  if (end) {
    tok.Type = TokenType::EndTag;
    // Attributes on an end tag are parsed to find its real ">", which may follow a quoted one, and
    // then dropped.
    tok.Attrs.clear();
  } else if (slash) {
    tok.Type = TokenType::SelfClosingTag;
  } else {
    tok.Type = TokenType::StartTag;
    if (isRawTextElement(tok.Name)) rawTag_ = tok.Name;
  }
  return true;
}

// Built from Name and Attrs alone, without Raw, so changes to the attributes show up. An attribute
// without a value comes out as hidden="".
std::string SerializeTag(const Token& tok) {
  std::string out = "<" + tok.Name;
  for (const Attribute& a : tok.Attrs) {
    out += ' ';
    out += a.Key;
    out += "=\"";
    escapeInto(out, a.Val);
    out += '"';
  }
  out += tok.Type == TokenType::SelfClosingTag ? "/>" : ">";
  return out;
}

}  // namespace qob::gui::document
