#include "core/base/yaml_quote.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/base/yaml.hpp"

namespace qob::base::yaml {
namespace {

// Every escape the quoter writes, and that each quoted text reads back as
// the text itself (invalid UTF-8 aside, which becomes U+FFFD).
TEST(DoubleQuoted, EscapesWhatAReaderWouldFoldOrStrip) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"l1\nl2\tx\ry", R"("l1\nl2\tx\ry")"},
      {std::string("nul\0esc\x1b", 8), R"("nul\x00esc\x1B")"},
      {"del\x7f", R"("del\x7F")"},
      {"c1\u0080\u009f", R"("c1\u0080\u009F")"},
      {"nel\u0085 nbsp\u00a0 bom\ufeff", R"("nel\u0085 nbsp\u00A0 bom\uFEFF")"},
      {"ls\u2028ps\u2029", R"("ls\u2028ps\u2029")"},
      {"unassigned\U000E0001", R"("unassigned\U000E0001")"},
      {"caf\u00e9 \u65e5 \U0001F600", "\"caf\u00e9 \u65e5 \U0001F600\""},
  };
  for (const auto& c : cases) {
    const std::string quoted = DoubleQuoted(c.in);
    EXPECT_EQ(quoted, c.want) << c.in;
    std::string back;
    EXPECT_FALSE(Unmarshal(quoted, back)) << quoted;
    EXPECT_EQ(back, c.in) << quoted;
  }
  EXPECT_EQ(DoubleQuoted("bad\xff"), R"("bad\uFFFD")");
}

}  // namespace
}  // namespace qob::base::yaml
