/*
 * Checks how raw terminal bytes turn into named keys, both when a sequence arrives whole and when
 * it is cut between reads. Each test feeds a KeyDecoder and compares the names of the keys it
 * returns. The decoder carries unfinished bytes from one Feed to the next, so the order of calls
 * within a test matters. Flush stands for the input going quiet and settles what is still held.
 */
#include "internal/tui/term/keys.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qob::tui::term {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

std::vector<std::string> Names(const std::vector<Key>& keys) {
  std::vector<std::string> out;
  for (const Key& k : keys) out.push_back(k.Name());
  return out;
}

TEST(KeyDecoderTest, NamesOfSequences) {
  struct Case {
    std::string bytes;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"jk/qG", {"j", "k", "/", "q", "G"}},
      {"é✓", {"é", "✓"}},
      {" ", {"space"}},
      {"\r\n\t\x7f\x08", {"enter", "enter", "tab", "backspace", "backspace"}},
      {"\x03\x01", {"ctrl+c", "ctrl+a"}},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {"up", "down", "right", "left"}},
      {"\x1bOA\x1bOB\x1bOH\x1bOF\x1bOQ", {"up", "down", "home", "end", "f2"}},
      {"\x1b[H\x1b[F\x1b[1~\x1b[4~\x1b[7~\x1b[8~", {"home", "end", "home", "end", "home", "end"}},
      {"\x1b[5~\x1b[6~\x1b[3~", {"pgup", "pgdown", "delete"}},
      {"\x1b[12~\x1b[Z", {"f2", "shift+tab"}},
      {"\x1b[1;2A\x1b[1;2B", {"shift+up", "shift+down"}},
      {"\x1b[1;5A", {"unknown"}},
      {"\x1bq\x1bj\x1b\r\x1b\x7f\x1bé", {"alt+q", "alt+j", "alt+enter", "alt+backspace", "alt+é"}},
      {"\x1b\x1b[A", {"esc", "up"}},
  };
  for (const Case& c : cases) {
    // A new decoder for each case, so bytes held back by one cannot change the next.
    KeyDecoder d;
    EXPECT_THAT(Names(d.Feed(c.bytes)), ElementsAreArray(c.names))
        << testing::PrintToString(c.bytes);
    EXPECT_FALSE(d.Pending());
  }
}

TEST(KeyDecoderTest, LoneEscWaitsForQuiet) {
  KeyDecoder d;
  EXPECT_THAT(d.Feed("\x1b"), IsEmpty());
  EXPECT_TRUE(d.Pending());
  EXPECT_THAT(Names(d.Feed("[A")), ElementsAre("up"));
  EXPECT_THAT(d.Feed("\x1b"), IsEmpty());
  EXPECT_THAT(Names(d.Flush()), ElementsAre("esc"));
  EXPECT_FALSE(d.Pending());
  // Esc, then a key in the next read before the wait ended: Esc and the key.
  EXPECT_THAT(d.Feed("\x1b"), IsEmpty());
  // Split over two reads this is two keys, while the same kind of pair in one read, such as Esc
  // and j above, is alt+j.
  EXPECT_THAT(Names(d.Feed("l")), ElementsAre("esc", "l"));
  // An unfinished sequence is dropped when the input goes quiet.
  EXPECT_THAT(d.Feed("\x1b[1;"), IsEmpty());
  EXPECT_THAT(Names(d.Flush()), ElementsAre("unknown"));
}

// Esc and the first byte of a longer key: the key's rest is waited for.
TEST(KeyDecoderTest, AltWaitsForTheRestOfItsKey) {
  KeyDecoder d;
  EXPECT_THAT(d.Feed("\x1b\xe2\x9c"), IsEmpty());
  EXPECT_THAT(Names(d.Feed("\x93")), ElementsAre("alt+✓"));
  EXPECT_FALSE(d.Pending());
}

TEST(KeyDecoderTest, SplitUTF8WaitsForItsRest) {
  KeyDecoder d;
  EXPECT_THAT(d.Feed("\xe2\x9c"), IsEmpty());
  EXPECT_THAT(Names(d.Feed("\x93")), ElementsAre("✓"));
  // 0xff can't begin any UTF-8 character, so there is nothing to wait for: U+FFFD comes out at
  // once.
  EXPECT_THAT(Names(d.Feed("\xff")), ElementsAre("\xEF\xBF\xBD"));
}

TEST(KeyDecoderTest, BracketedPasteIsOneKey) {
  KeyDecoder d;
  EXPECT_THAT(d.Feed("\x1b[200~hello q"), IsEmpty());
  // The end marker, Esc [201~, is cut after "20": its first half must be held, not added to the
  // pasted text.
  EXPECT_THAT(d.Feed(" wor\x1b[20"), IsEmpty());
  std::vector<Key> keys = d.Feed("1~j");
  // Stops the test here on a wrong count, as the lines below index into keys.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], (Key{.Type = "runes", .Text = "hello q wor", .Paste = true}));
  EXPECT_EQ(keys[1].Name(), "j");
}

}  // namespace
}  // namespace qob::tui::term
