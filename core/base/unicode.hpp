#pragma once

// Unicode helpers over UTF-8 texts. Invalid UTF-8 bytes count as one rune
// each (U+FFFD) and are kept as they are where a text is returned.

#include <cstddef>
#include <string>
#include <string_view>

namespace qob::base {

// The text without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view text);

// The text with every rune mapped to lower / upper case (simple mappings).
std::string ToLower(std::string_view text);
std::string ToUpper(std::string_view text);

// True when the texts are equal under simple Unicode case folding.
bool EqualFold(std::string_view a, std::string_view b);

// The text's case-folding key: two texts have the same key exactly when
// EqualFold holds for them (invalid bytes become U+FFFD), so a set of keys
// finds texts that are equal under folding.
std::string FoldCase(std::string_view text);

// True when the rune is printable: categories L, M, N, P, S or U+0020.
bool IsPrint(char32_t rune);

// Decodes the rune at the front of text: its value (U+FFFD for an invalid
// byte) and its length in bytes (1 for an invalid byte; 0 only for empty text).
struct DecodedRune {
  char32_t rune;
  std::size_t size;
  bool valid;
};
DecodedRune DecodeRune(std::string_view text);

// Appends the UTF-8 encoding of rune.
void AppendRune(std::string& out, char32_t rune);

// The number of runes of text.
std::size_t RuneCount(std::string_view text);

// The width of text in terminal cells (East Asian wide runes count two,
// combining and zero-width runes none).
std::size_t DisplayWidth(std::string_view text);

}  // namespace qob::base
