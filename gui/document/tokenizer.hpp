#pragma once

// A small HTML tokenizer for rewriting documents without reformatting them:
// it splits HTML into tokens (text, start, end and self-closing tags,
// comments, doctypes) and keeps the raw bytes of each, so that untouched
// tokens are copied exactly. Tag names and attribute keys come lower-cased,
// attribute values with their character references decoded. The content of
// a raw-text element (style, script, textarea, title, ...) is one text
// token up to its end tag. Never fails: malformed input ends as text.
//
// A Tokenizer reads one document and is used by one thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qob::gui::document {

struct Attribute {
  std::string Key{};  // lower-cased
  std::string Val{};  // character references decoded
};

enum class TokenType { Text, StartTag, EndTag, SelfClosingTag, Comment, Doctype };

struct Token {
  TokenType Type = TokenType::Text;
  std::string_view Raw{};  // the token's bytes in the input
  std::string Name{};      // tag name, lower-cased (tags only)
  std::vector<Attribute> Attrs{};
};

class Tokenizer {
 public:
  // input must outlive the tokenizer and its tokens.
  explicit Tokenizer(std::string_view input) : in_(input) {}

  // The next token into tok; false at the end of the input.
  bool Next(Token& tok);

 private:
  bool readTag(Token& tok, bool end);
  std::size_t markupEnd(std::size_t from, Token& tok);
  std::size_t rawTextEnd() const;

  std::string_view in_;
  std::size_t pos_ = 0;
  std::string rawTag_;  // the element whose raw text comes next; empty otherwise
};

// The tag in its standard form: "<name", each attribute as ` key="value"`
// with the value escaped, then "/>" for a self-closing tag, else ">".
std::string SerializeTag(const Token& tok);

// The text with character references (&amp;, &#39;, &#x27;, ...) decoded.
std::string UnescapeEntities(std::string_view text);

// HTML's ASCII whitespace: space, tab, line feed, form feed, carriage return.
inline bool isHTMLSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

}  // namespace qob::gui::document
