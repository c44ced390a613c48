/*
 * Checks the codec both ways against fixed pairs covering empty input, both padding lengths, no
 * padding and a NUL byte, then checks that malformed texts decode to nothing.
 */
#include "gui/base64/base64.hpp"

#include <gtest/gtest.h>

namespace qob::gui::base64 {
namespace {

TEST(Base64, RoundTripsAndRefusesWhatIsNotPaddedStandardBase64) {
  struct Case {
    std::string bytes, text;
  };
  const Case cases[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const Case& c : cases) {
    EXPECT_EQ(Encode(c.bytes), c.text);
    EXPECT_EQ(Decode(c.text), c.bytes);
  }
  // "Zg==Zg==" has a valid length but goes on after its padding.
  for (std::string_view bad : {"Zg", "Zg=", "Z===", "Zm9v!", "_-4A", "Zm9 v", "Zg==Zg=="}) {
    EXPECT_EQ(Decode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace qob::gui::base64
