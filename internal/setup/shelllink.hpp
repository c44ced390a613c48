#pragma once

// Windows shell link (.lnk) files in the published binary format, written
// from a fixed layout without asking any Windows service: a header, the
// target's ID list, a LinkInfo with the local base path, the non-empty
// strings (name, working directory, icon location) and the terminal block.
// All integers little-endian, all Unicode text UTF-16LE. Pure functions.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace qob::setup {

inline constexpr uint32_t lnkHasIDList = 1;
inline constexpr uint32_t lnkHasLinkInfo = 2;
inline constexpr uint32_t lnkHasName = 4;
inline constexpr uint32_t lnkHasWorkingDir = 16;
inline constexpr uint32_t lnkHasIconLocation = 64;
inline constexpr uint32_t lnkIsUnicode = 128;
inline constexpr uint32_t lnkHeaderSize = 76;
inline constexpr uint32_t lnkInfoHeaderSize = 36;
inline constexpr uint32_t lnkShowNormal = 1;
inline constexpr uint32_t lnkDriveFixed = 3;
inline constexpr uint32_t lnkVolumeIDAndLocalBasePath = 1;
inline constexpr uint16_t lnkAttrArchive = 32;
inline constexpr uint16_t lnkAttrDirectory = 16;
// The shell-link class identifier 00021401-0000-0000-C000-000000000046.
inline constexpr std::string_view lnkCLSID{
    "\x01\x14\x02\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46", 16};
// The root-folder item naming the Computer folder.
inline constexpr std::string_view lnkMyComputer{
    "\x1F\x50\xE0\x4F\xD0\x20\xEA\x3A\x69\x10\xA2\xD8\x08\x00\x2B\x30\x30\x9D", 18};

// The record of one shortcut.
struct shellLink {
  std::string Target{};       // absolute drive path, "C:\..."
  std::string WorkingDir{};   // empty means none
  std::string Description{};  // empty means none
  std::string IconPath{};     // empty means none
  int32_t IconIndex = 0;

  // The file's bytes. Fails with "shortcut target must be an absolute
  // Windows path (C:\...)", "shortcut string too long or with a NUL" (a
  // string over 32767 UTF-16 units or with U+0000) or "shortcut target path
  // too long" (an ID list over 65535 bytes).
  base::Result<std::string> encode() const;
};

// The LinkTargetIDList of target, its size field included: the computer
// item, the drive item and one item per path element (directories, then the
// file last).
std::string idList(std::string_view target);

// s in UTF-16LE and one zero code unit; invalid UTF-8 bytes become U+FFFD.
std::string utf16z(std::string_view s);

// Appends one StringData: a 16-bit count of UTF-16 units, then the units.
void stringData(std::string& buffer, std::string_view s);

}  // namespace qob::setup
