/*
 * Feeds literal byte strings to both escapers and compares the whole output, so an extra or
 * missing byte fails as well as a wrong reference. Hex escapes are used where the exact UTF-8
 * bytes matter.
 */
#include "core/markup/markup.hpp"

#include <gtest/gtest.h>

namespace qob::core::markup {
namespace {

TEST(Markup, EscapeHTML) {
  EXPECT_EQ(EscapeHTML("A&B <x> \"q\" 'a'"), "A&amp;B &lt;x&gt; &quot;q&quot; &apos;a&apos;");
  EXPECT_EQ(EscapeHTML("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(EscapeHTML(""), "");
}

// Everything that would make a property list malformed or change its
// meaning.
TEST(Markup, EscapeXML) {
  struct Case {
    std::string in, want;
  };
  const std::string fffd = "\xef\xbf\xbd";
  // The NUL case gives its length, 5, because a string built from the bare literal would end at
  // the zero byte. The surrogate's three bytes are replaced one by one, hence three U+FFFD.
  const Case cases[] = {
      {"A&B <x> \"q\" 'a'", "A&amp;B &lt;x&gt; &quot;q&quot; &apos;a&apos;"},
      {"tab\tlf\ncr\r", "tab\tlf\ncr\r"},
      {std::string("nul\0x", 5), "nul" + fffd + "x"},
      {"bell\a esc\x1b del\x7f", "bell" + fffd + " esc" + fffd + " del\x7f"},
      {"bad \xff byte", "bad " + fffd + " byte"},
      {"cut \xc3", "cut " + fffd},
      {"surrogate \xed\xa0\x80", "surrogate " + fffd + fffd + fffd},
      {"nonchar \xef\xbf\xbe \xef\xbf\xbf", "nonchar " + fffd + " " + fffd},
      {"caf\xc3\xa9 \xf0\x9f\x99\x82", "caf\xc3\xa9 \xf0\x9f\x99\x82"},
      {"</string><key>x", "&lt;/string&gt;&lt;key&gt;x"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeXML(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qob::core::markup
