#include "internal/tui/termtest/screen.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace qob::tui::termtest {
namespace {

// Writes all of bytes to the program's side of the terminal.
void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    ASSERT_GT(n, 0);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The pseudo-terminal hands the program's output over in reads of any
// length, so a character may arrive in two reads: the screen must still
// draw it as one character in one place. Every split point of characters
// of two, three and four bytes, after plain text as in a frame's row.
TEST(ScreenTest, CharacterSplitBetweenReadsIsDrawnWhole) {
  for (std::string_view ch : {"é", "─", "\uFFFD", "😀"}) {
    for (std::size_t cut = 1; cut < ch.size(); ++cut) {
      SCOPED_TRACE(std::string(ch) + " cut after byte " + std::to_string(cut));
      auto s = Screen::Open(20, 2);
      ASSERT_TRUE(s) << s.error().message();
      const std::string head = "ab" + std::string(ch.substr(0, cut));
      const std::string tail = std::string(ch.substr(cut)) + "cd";
      writeAll((*s)->fd(), head);
      // The screen has read the first part before the rest is written.
      ASSERT_TRUE((*s)->WaitFor([&](const Screen& sc) { return sc.Output() == head; }));
      writeAll((*s)->fd(), tail);
      ASSERT_TRUE((*s)->WaitFor(
          [&](const Screen& sc) { return sc.Output().size() == head.size() + tail.size(); }));
      EXPECT_EQ((*s)->Row(0),
                "ab" + std::string(ch) + "cd" + std::string(ch == "😀" ? 14 : 15, ' '));
    }
  }
}

}  // namespace
}  // namespace qob::tui::termtest
