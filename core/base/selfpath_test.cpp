/*
 * Covers both sources of SelfPath's answer: a start path holding a slash, and the system's link
 * for a bare name.
 */
#include "core/base/selfpath.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace qob::base {
namespace {

TEST(SelfPath, AStartPathIsMadeAbsoluteAgainstTheStartDirectory) {
  struct Case {
    std::string arg0, want;
  };
  // Doubled slashes, "." and ".." must be gone from the result: "../tools/qob" from /home/u climbs
  // to /home/tools/qob.
  for (const Case& c :
       {Case{"/opt/qob/bin/qob", "/opt/qob/bin/qob"},
        Case{"/opt//qob/./bin/../bin/qob", "/opt/qob/bin/qob"}, Case{"./qob", "/home/u/qob"},
        Case{"bin/qob-installer", "/home/u/bin/qob-installer"},
        Case{"../tools/qob", "/home/tools/qob"}}) {
    SCOPED_TRACE(c.arg0);
    Result<std::string> got = SelfPath(c.arg0, "/home/u");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(SelfPath, ABareNameIsTheRunningExecutable) {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  ASSERT_GT(n, 0);
  // A directory that must leave no trace in the result, since a bare name ignores it.
  Result<std::string> got = SelfPath("qob", "/elsewhere");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, std::string(buf, static_cast<size_t>(n)));
}

}  // namespace
}  // namespace qob::base
