#include "gui/cmd/qob-installer/errorwindow.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gui/installer/payload.hpp"

namespace qob::gui::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The error's text comes from the payload (its entries' names): it shows
// as text, never as markup, and says what kind of fault it is.
TEST(ErrorPageTest, ShowsTheErrorAsText) {
  const base::Error damaged = base::Errorf(
      "{}: <img src=x onerror=alert(1)>\x1b[2J: zip: checksum error", installer::ErrDamaged);
  const std::string page = ErrorPage(damaged);
  EXPECT_THAT(page, HasSubstr("This installer is damaged or an incomplete download"));
  EXPECT_THAT(page, HasSubstr("Download it again"));
  EXPECT_THAT(page, HasSubstr("&lt;img src=x onerror=alert(1)&gt;"));
  EXPECT_THAT(page, Not(HasSubstr("<img")));
  EXPECT_THAT(page, Not(HasSubstr("\x1b")));

  const std::string other = ErrorPage(installer::ErrNoPayload);
  EXPECT_THAT(other, HasSubstr("This installer cannot start"));
  EXPECT_THAT(other, HasSubstr("built without &quot;qob installer build&quot;"));
}

}  // namespace
}  // namespace qob::gui::cmd
