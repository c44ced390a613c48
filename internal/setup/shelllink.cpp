/*
 * Builds the bytes of a Windows shortcut by appending little-endian fields to one string. encode()
 * checks the record first, then writes the header, the ID list, the LinkInfo block and the
 * optional strings in that fixed order. UTF-8 input passes through Units, which both the length
 * check and the UTF-16 writers use, so the counted and the written units agree. The other
 * functions report no errors and rely on the checks in encode().
 */
#include "internal/setup/shelllink.hpp"

#include <vector>

#include "core/base/unicode.hpp"

namespace qob::setup {
namespace {

// Keeps the low 16 bits only, so callers must make sure that a size or count fits.
void Put16(std::string& b, uint32_t v) {
  b += static_cast<char>(v & 0xff);
  b += static_cast<char>((v >> 8) & 0xff);
}

void Put32(std::string& b, uint32_t v) {
  Put16(b, v & 0xffff);
  Put16(b, v >> 16);
}

// The UTF-16 code units of s.
std::vector<uint16_t> Units(std::string_view s) {
  std::vector<uint16_t> units;
  while (!s.empty()) {
    base::DecodedRune r = base::DecodeRune(s);
    s.remove_prefix(r.size);
    char32_t c = r.valid ? r.rune : 0xFFFD;
    // Characters above U+FFFF take two units. For U+1F600 the remainder is 0xF600, giving 0xD800 +
    // 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    if (c > 0xFFFF) {
      c -= 0x10000;
      units.push_back(static_cast<uint16_t>(0xD800 + (c >> 10)));
      units.push_back(static_cast<uint16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      units.push_back(static_cast<uint16_t>(c));
    }
  }
  return units;
}

std::string UTF16(std::string_view s) {
  std::string out;
  for (uint16_t u : Units(s)) Put16(out, u);
  return out;
}

// Target as 8-bit text: ASCII characters as they are, every other
// character (and every invalid byte) as "?", then a zero byte.
std::string Ansi(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    base::DecodedRune r = base::DecodeRune(s);
    s.remove_prefix(r.size);
    out += r.valid && r.rune <= 0x7f ? static_cast<char>(r.rune) : '?';
  }
  out += '\0';
  return out;
}

bool StringOK(std::string_view s) {
  std::vector<uint16_t> units = Units(s);
  // Counts UTF-16 units, not bytes or characters, so a surrogate pair uses two. The bound also
  // keeps the count within the 16 bits that stringData writes.
  if (units.size() > 32767) return false;
  for (uint16_t u : units) {
    if (u == 0) return false;
  }
  return true;
}

void PutItem(std::string& list, std::string_view item) {
  // The item's size includes its own two-byte size field.
  Put16(list, static_cast<uint32_t>(item.size() + 2));
  list += item;
}

std::string LinkInfo(std::string_view target) {
  const std::string ansi = Ansi(target);
  const std::string wide = utf16z(target);
  const uint32_t a = static_cast<uint32_t>(ansi.size());
  const uint32_t w = static_cast<uint32_t>(wide.size());
  std::string b;
  // The total is 53 bytes up to the base path, a for the 8-bit path, 1 for its empty suffix, w for
  // the wide path and 2 for the wide suffix. For "C:\a", a is 5 and w is 10: the suffix is at 58,
  // the wide path at 59, the wide suffix at 69, and the size is 71.
  Put32(b, 56 + a + w);
  Put32(b, lnkInfoHeaderSize);
  Put32(b, lnkVolumeIDAndLocalBasePath);
  Put32(b, 36);  // VolumeIDOffset
  Put32(b, 53);  // LocalBasePathOffset
  Put32(b, 0);   // CommonNetworkRelativeLinkOffset
  Put32(b, 53 + a);
  Put32(b, 54 + a);
  Put32(b, 54 + a + w);
  // VolumeID: size, fixed drive, serial 0, label offset, empty label.
  Put32(b, 17);
  Put32(b, lnkDriveFixed);
  Put32(b, 0);
  Put32(b, 16);
  b += '\0';
  b += ansi;
  b += '\0';  // CommonPathSuffix
  b += wide;
  Put16(b, 0);  // CommonPathSuffixUnicode
  return b;
}

}  // namespace

std::string utf16z(std::string_view s) {
  std::string out = UTF16(s);
  Put16(out, 0);
  return out;
}

void stringData(std::string& buffer, std::string_view s) {
  Put16(buffer, static_cast<uint32_t>(Units(s).size()));
  buffer += UTF16(s);
}

// Needs at least three bytes of target, since substr(3) throws on less; encode() checks this
// before calling.
std::string idList(std::string_view target) {
  std::string items;
  PutItem(items, lnkMyComputer);
  std::string drive = "\x2F";
  drive += target.substr(0, 3);
  drive.append(19, '\0');
  PutItem(items, drive);

  std::string_view rest = target.substr(3);
  while (!rest.empty() && rest.back() == '\\') rest.remove_suffix(1);
  std::vector<std::string_view> elements;
  for (std::size_t at; (at = rest.find('\\')) != std::string_view::npos;
       rest.remove_prefix(at + 1)) {
    elements.push_back(rest.substr(0, at));
  }
  // What is left after the last backslash is the final element, the one marked as a file below.
  elements.push_back(rest);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const bool last = i + 1 == elements.size();
    std::string item;
    item += last ? '\x36' : '\x35';
    item.append(9, '\0');  // a zero byte, then size and modification date and time
    Put16(item, last ? lnkAttrArchive : lnkAttrDirectory);
    item += utf16z(elements[i]);
    PutItem(items, item);
  }
  std::string list;
  // The two extra bytes count the TerminalID, not this size field, unlike the size in PutItem.
  Put16(list, static_cast<uint32_t>(items.size() + 2));
  list += items;
  Put16(list, 0);  // TerminalID
  return list;
}

base::Result<std::string> shellLink::encode() const {
  if (Target.size() < 3 || Target[1] != ':' || Target[2] != '\\') {
    return std::unexpected(
        base::NewError("shortcut target must be an absolute Windows path (C:\\...)"));
  }
  for (const std::string* s : {&Target, &WorkingDir, &Description, &IconPath}) {
    if (!StringOK(*s)) {
      return std::unexpected(base::NewError("shortcut string too long or with a NUL"));
    }
  }
  const std::string ids = idList(Target);
  // Checked after building: an element too long for its 16-bit item size also pushes the whole
  // list over this limit, so a cut-off size never reaches the output.
  if (ids.size() > 65535) return std::unexpected(base::NewError("shortcut target path too long"));

  uint32_t flags = lnkHasIDList | lnkHasLinkInfo | lnkIsUnicode;
  if (!Description.empty()) flags |= lnkHasName;
  if (!WorkingDir.empty()) flags |= lnkHasWorkingDir;
  if (!IconPath.empty()) flags |= lnkHasIconLocation;

  std::string b;
  Put32(b, lnkHeaderSize);
  b += lnkCLSID;
  Put32(b, flags);
  Put32(b, lnkAttrArchive);
  b.append(28, '\0');  // creation, access and write times, file size
  Put32(b, static_cast<uint32_t>(IconIndex));
  Put32(b, lnkShowNormal);
  b.append(12, '\0');  // hot key, reserved
  b += ids;
  b += LinkInfo(Target);
  // The order is fixed by the format, and a string is written exactly when its flag was set above;
  // a mismatch would make a reader take one string for another.
  for (const std::string* s : {&Description, &WorkingDir, &IconPath}) {
    if (!s->empty()) stringData(b, *s);
  }
  Put32(b, 0);  // TerminalBlock
  return b;
}

}  // namespace qob::setup
