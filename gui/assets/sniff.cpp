// Content sniffing of an unknown HTTP response body, after the web's MIME
// sniffing rules: scriptable types first (HTML, XML, PDF), then PostScript,
// byte order marks, images, audio and video, fonts and archives, and last
// the test for binary bytes that tells plain text from octet streams.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "gui/assets/assets.hpp"

namespace qob::gui::assets {
namespace {

constexpr std::size_t kSniffLen = 512;

bool isWhitespace(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

// A byte pattern matched under a mask at the start of the data, optionally
// after leading white space.
struct MaskedPattern {
  std::string_view pattern;
  std::string_view mask;
  bool skipWhitespace;
  std::string_view type;
};

bool matchMasked(std::string_view data, const MaskedPattern& p) {
  std::size_t at = 0;
  if (p.skipWhitespace) {
    while (at < data.size() && isWhitespace(data[at])) ++at;
  }
  if (data.size() - at < p.pattern.size()) return false;
  for (std::size_t i = 0; i < p.pattern.size(); ++i) {
    if ((data[at + i] & p.mask[i]) != p.pattern[i]) return false;
  }
  return true;
}

// An HTML opening that counts only when a tag-terminating byte (space or
// ">") follows it; letters match in either case. Leading white space is
// skipped.
bool matchHTML(std::string_view data, std::string_view tag) {
  std::size_t at = 0;
  while (at < data.size() && isWhitespace(data[at])) ++at;
  if (data.size() - at < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char c = data[at + i];
    if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
    if (c != static_cast<unsigned char>(tag[i])) return false;
  }
  const char term = data[at + tag.size()];
  return term == ' ' || term == '>';
}

using namespace std::string_view_literals;

constexpr std::array kHTMLTags = {
    "<!DOCTYPE HTML"sv,
    "<HTML"sv,
    "<HEAD"sv,
    "<SCRIPT"sv,
    "<IFRAME"sv,
    "<H1"sv,
    "<DIV"sv,
    "<FONT"sv,
    "<TABLE"sv,
    "<A"sv,
    "<STYLE"sv,
    "<TITLE"sv,
    "<B"sv,
    "<BODY"sv,
    "<BR"sv,
    "<P"sv,
    "<!--"sv,
};

constexpr std::string_view kFF8 = "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv;

// The signatures in the order they are tried.
constexpr MaskedPattern kPatterns[] = {
    {"<?xml"sv, kFF8.substr(0, 5), true, "text/xml; charset=utf-8"},
    {"%PDF-"sv, kFF8.substr(0, 5), false, "application/pdf"},
    {"%!PS-Adobe-"sv, kFF8.substr(0, 11), false, "application/postscript"},
    {"\xFE\xFF"sv, kFF8.substr(0, 2), false, "text/plain; charset=utf-16be"},
    {"\xFF\xFE"sv, kFF8.substr(0, 2), false, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF"sv, kFF8.substr(0, 3), false, "text/plain; charset=utf-8"},
    // Images.
    {"\x00\x00\x01\x00"sv, kFF8.substr(0, 4), false, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, kFF8.substr(0, 4), false, "image/x-icon"},
    {"BM"sv, kFF8.substr(0, 2), false, "image/bmp"},
    {"GIF87a"sv, kFF8.substr(0, 6), false, "image/gif"},
    {"GIF89a"sv, kFF8.substr(0, 6), false, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     false, "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, kFF8.substr(0, 8), false, "image/png"},
    {"\xFF\xD8\xFF"sv, kFF8.substr(0, 3), false, "image/jpeg"},
    // Audio and video.
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"},
    {"ID3"sv, kFF8.substr(0, 3), false, "audio/mpeg"},
    {"OggS\x00"sv, kFF8.substr(0, 5), false, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, kFF8.substr(0, 8), false, "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
     "audio/wave"},
    // Fonts.
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     false, "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, kFF8.substr(0, 4), false, "font/ttf"},
    {"OTTO"sv, kFF8.substr(0, 4), false, "font/otf"},
    {"ttcf"sv, kFF8.substr(0, 4), false, "font/collection"},
    {"wOFF"sv, kFF8.substr(0, 4), false, "font/woff"},
    {"wOF2"sv, kFF8.substr(0, 4), false, "font/woff2"},
    // Archives.
    {"\x1F\x8B\x08"sv, kFF8.substr(0, 3), false, "application/x-gzip"},
    {"PK\x03\x04"sv, kFF8.substr(0, 4), false, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, kFF8.substr(0, 7), false, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, kFF8.substr(0, 8), false, "application/x-rar-compressed"},
    {"\x00"
     "asm"sv,
     kFF8.substr(0, 4), false, "application/wasm"},
};

uint32_t bigEndian32(std::string_view data, std::size_t at) {
  return (uint32_t{static_cast<unsigned char>(data[at])} << 24) |
         (uint32_t{static_cast<unsigned char>(data[at + 1])} << 16) |
         (uint32_t{static_cast<unsigned char>(data[at + 2])} << 8) |
         uint32_t{static_cast<unsigned char>(data[at + 3])};
}

// The MP4 signature: an "ftyp" box whose major or a compatible brand
// begins with "mp4".
bool isMP4(std::string_view data) {
  if (data.size() < 12) return false;
  const uint32_t boxSize = bigEndian32(data, 0);
  if (boxSize % 4 != 0 || data.size() < boxSize) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (std::size_t at = 8; at + 3 <= boxSize; at += 4) {
    if (at == 12) continue;  // the minor version
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// The WebM signature: an EBML header holding the DocType element "webm".
bool isWebM(std::string_view data) {
  if (data.size() < 4 || data.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) return false;
  for (std::size_t at = 4; at + 2 <= data.size() && at < 38; ++at) {
    if (data.substr(at, 2) != "\x42\x82"sv) continue;
    // A variable-size integer follows: its length is the count of leading
    // zero bits of its first byte plus one.
    std::size_t next = at + 2;
    if (next >= data.size()) return false;
    const unsigned char first = data[next];
    std::size_t len = 1;
    while (len <= 8 && (first & (0x80 >> (len - 1))) == 0) ++len;
    next += len;
    return next + 4 <= data.size() && data.substr(next, 4) == "webm";
  }
  return false;
}

bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string SniffMIME(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  if (data.empty()) return "text/plain; charset=utf-8";
  for (std::string_view tag : kHTMLTags) {
    if (matchHTML(data, tag)) return "text/html; charset=utf-8";
  }
  for (const MaskedPattern& p : kPatterns) {
    if (matchMasked(data, p)) return std::string(p.type);
  }
  if (isMP4(data)) return "video/mp4";
  if (isWebM(data)) return "video/webm";
  for (unsigned char c : data) {
    if (isBinaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace qob::gui::assets
