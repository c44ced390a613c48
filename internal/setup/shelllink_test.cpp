/*
 * Tests the shortcut writer at three levels: whole links against golden files, the item layout
 * inside idList, and the UTF-16 helpers on short inputs. The link tests also read single header
 * fields back through At32 and At16, so a failure points at the field and not just at differing
 * bytes. Refusals are tested on both sides of the size limits.
 */
#include "internal/setup/shelllink.hpp"

#include <gtest/gtest.h>

#include "internal/setup/testutil.hpp"

namespace qob::setup {
namespace {

// Each byte goes through uint8_t because a signed char would spread its sign bit over the higher
// bytes. The top byte is widened to uint32_t before the shift so that it does not land in the sign
// bit of an int.
uint32_t At32(const std::string& b, std::size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 |
         static_cast<uint8_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}
uint16_t At16(const std::string& b, std::size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

TEST(ShellLink, EncodesTheGoldenLinks) {
  const struct {
    shellLink link;
    std::string golden;
    std::size_t size;
    uint32_t flags;
    uint16_t id_list_size;
  } cases[] = {
      {{.Target = "C:\\a"}, "a.lnk", 218, 0x83, 65},
      {{.Target = "C:\\Apps\\tool.exe", .WorkingDir = "C:\\Apps", .Description = "A tool"},
       "tool.lnk",
       322,
       0x97,
       0},
      // Trailing backslashes add no element; an accented letter is "?" in
      // the 8-bit base path only.
      {{.Target = "C:\\Users\\r\u00e9n\\Apps\\",
        .WorkingDir = "C:\\Users",
        .Description = "Caf\u00e9",
        .IconPath = "C:\\Icons\\app.ico",
        .IconIndex = 2},
       "icon.lnk",
       376,
       0xD7,
       0},
  };
  // Size 218 for "C:\a" is 76 for the header, 67 for the ID list with its size field, 71 for
  // LinkInfo and 4 for the terminal block. Flags are at offset 20 and the icon index at 56. An
  // id_list_size of 0 means the field is not compared.
  for (const auto& c : cases) {
    auto got = c.link.encode();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, testing::Golden(c.golden)) << c.golden;
    EXPECT_EQ(got->size(), c.size) << c.golden;
    EXPECT_EQ(At32(*got, 20), c.flags) << c.golden;
    EXPECT_EQ(At32(*got, 56), static_cast<uint32_t>(c.link.IconIndex)) << c.golden;
    if (c.id_list_size != 0) {
      EXPECT_EQ(At16(*got, 76), c.id_list_size);
    }
  }
}

TEST(ShellLink, DirectoryAndFileItemsOfTheIDList) {
  std::string ids = idList("C:\\Apps\\tool.exe");
  // Size field, computer item (20), drive item (25), then Apps.
  std::size_t apps = 2 + 20 + 25;
  EXPECT_EQ(ids[apps + 2], '\x35');
  // Within an item the attributes follow two size bytes, the type byte and nine zero bytes, hence
  // offset 12.
  EXPECT_EQ(At16(ids, apps + 2 + 10), 0x10);
  std::size_t tool = apps + At16(ids, apps);
  EXPECT_EQ(ids[tool + 2], '\x36');
  EXPECT_EQ(At16(ids, tool + 2 + 10), 0x20);
  EXPECT_EQ(At16(ids, ids.size() - 2), 0);
}

// C:\a\a...\a with n+1 elements: 18 bytes of ID list each.
std::string ManyElements(int n) {
  std::string t = "C:\\";
  for (int i = 0; i < n; ++i) t += "a\\";
  return t + "a";
}

TEST(ShellLink, Refusals) {
  const std::string bad_target = "shortcut target must be an absolute Windows path (C:\\...)";
  const std::string bad_string = "shortcut string too long or with a NUL";
  const struct {
    shellLink link;
    std::string want;
  } cases[] = {
      {{.Target = "Apps\\tool.exe"}, bad_target},
      {{.Target = "C:"}, bad_target},
      {{.Target = "\\\\server\\share\\x"}, bad_target},
      {{.Target = "C:/a"}, bad_target},
      {{.Target = "C:\\a", .Description = std::string(32768, 'x')}, bad_string},
      {{.Target = std::string("C:\\a\0b", 6)}, bad_string},
      {{.Target = "C:\\a", .IconPath = std::string("i\0", 2)}, bad_string},
      {{.Target = "C:\\" + std::string(40000, 'x')}, bad_string},
      {{.Target = ManyElements(4000)}, "shortcut target path too long"},
  };
  // The 40000-character target fails the string check before its ID list is built.
  // ManyElements(4000) has only 8004 units and passes that check, but its 4001 items of 18 bytes
  // make 72018, over the list limit.
  for (const auto& c : cases) {
    auto got = c.link.encode();
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
  EXPECT_TRUE((shellLink{.Target = "C:\\a", .Description = std::string(32767, 'x')}.encode()));
  // 3001 items take 54018 bytes, which still fits.
  EXPECT_TRUE((shellLink{.Target = ManyElements(3000)}.encode()));
}

TEST(ShellLink, UTF16WithSurrogatesAndInvalidBytes) {
  EXPECT_EQ(utf16z("a\U0001F600\xff"), std::string("a\0\x3D\xD8\x00\xDE\xFD\xFF\0\0", 10));
  std::string b;
  stringData(b, "ab");
  // The count is 2 units although the text takes 4 bytes, and no zero unit follows.
  EXPECT_EQ(b, std::string("\x02\0a\0b\0", 6));
}

}  // namespace
}  // namespace qob::setup
