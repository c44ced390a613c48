/*
 * Pins down how path text is joined, split and rebased in the Unix and the Windows style. The
 * tables pair inputs with expected texts and print the input on a mismatch, so a failing row can
 * be found. The earlier tests fix the two separator styles and how one is chosen, by platform name
 * or by the look of a directory. The later ones cover taking a Windows root off, cutting a path
 * into segments, and rebasing, which needs both.
 */
#include "core/paths/join.hpp"

#include <gtest/gtest.h>

namespace qob::core::paths {
namespace {

using internal::applyRootRebase;
using internal::pathSegments;
using internal::splitWindowsRoot;
using internal::unixJoin;
using internal::windowsJoin;

using Elements = std::vector<std::string_view>;

// Slashes at the ends of an element are trimmed and an element left empty adds no separator, so
// {"a", "", "/", "b"} gives "a/b". Leading slashes of the first element shrink to one: "//srv" and
// "x" give "/srv/x".
TEST(Join, Unix) {
  const std::pair<Elements, std::string> cases[] = {
      {{}, ""},
      {{"/", "a"}, "/a"},
      {{"/"}, "/"},
      {{"///"}, "/"},
      {{"", "/x"}, "x"},  // only the first element makes the result absolute
      {{"a/", "/b/"}, "a/b"},
      {{"//srv", "x"}, "/srv/x"},
      {{"/home/u", ".config", "qob"}, "/home/u/.config/qob"},
      {{"a//b", "c"}, "a//b/c"},  // inner slashes survive
      {{"a", "", "/", "b"}, "a/b"},
      {{".", "..", "x"}, "./../x"},  // nothing is cleaned
      {{"C:\\x", "y"}, "C:\\x/y"},   // backslashes are ordinary characters
  };
  for (const auto& [elements, want] : cases) {
    EXPECT_EQ(unixJoin(elements), want) << ::testing::PrintToString(elements);
  }
}

// A double backslash that opens the first element is kept, as it introduces a share name. Other
// backslashes at an element's ends go, which is why "C:\" alone comes back as "C:".
TEST(Join, Windows) {
  const std::pair<Elements, std::string> cases[] = {
      {{}, ""},
      {{"\\\\srv\\share", "x"}, "\\\\srv\\share\\x"},
      {{"C:\\"}, "C:"},
      {{"C:\\", "x"}, "C:\\x"},
      {{"C:/x/", "y"}, "C:/x/\\y"},  // forward slashes are not separators
      {{"a", "\\\\\\", "b"}, "a\\b"},
      {{"\\temp", "x"}, "temp\\x"},  // a single leading backslash goes
      {{"D:\\Local\\", "qob"}, "D:\\Local\\qob"},
      {{"", "x"}, "x"},
      {{"\\\\"}, "\\\\"},
  };
  for (const auto& [elements, want] : cases) {
    EXPECT_EQ(windowsJoin(elements), want) << ::testing::PrintToString(elements);
  }
}

TEST(Join, FamilyAndDirectoryStyle) {
  EXPECT_EQ(JoinFamily("windows", {"C:\\a", "b"}), "C:\\a\\b");
  EXPECT_EQ(JoinFamily("linux", {"/a", "b"}), "/a/b");
  EXPECT_EQ(JoinFamily("Windows", {"a", "b"}), "a/b");  // exact name only

  // JoinDirFile gets no platform, so the separator has to come from the directory text itself.
  const std::pair<std::string, std::string> dirs[] = {
      {"C:\\cfg", "C:\\cfg\\zorvik.yaml"},
      {"C:/cfg", "C:/cfg/zorvik.yaml"},
      {"/etc/zorvik", "/etc/zorvik/zorvik.yaml"},
      {"/etc/zorvik/", "/etc/zorvik/zorvik.yaml"},
      {"C:\\mixed/dir", "C:\\mixed/dir/zorvik.yaml"},  // a "/" makes it Unix style
      {"", "zorvik.yaml"},
      {"./cfg", "./cfg/zorvik.yaml"},  // not cleaned
  };
  for (const auto& [dir, want] : dirs) EXPECT_EQ(JoinDirFile(dir, "zorvik.yaml"), want) << dir;

  // "." and "cfg" contain no separator or drive to judge by, so here the platform name decides.
  EXPECT_EQ(JoinDirFileFamily("windows", ".", "zorvik.yaml"), ".\\zorvik.yaml");
  EXPECT_EQ(JoinDirFileFamily("linux", ".", "zorvik.yaml"), "./zorvik.yaml");
  EXPECT_EQ(JoinDirFileFamily("darwin", "cfg", "zorvik.yaml"), "cfg/zorvik.yaml");
  // A directory showing its style keeps it, whatever the platform.
  EXPECT_EQ(JoinDirFileFamily("windows", "/etc/zorvik", "f"), "/etc/zorvik/f");
  EXPECT_EQ(JoinDirFileFamily("linux", "C:\\cfg", "f"), "C:\\cfg\\f");
}

TEST(Join, SplitWindowsRoot) {
  struct Case {
    std::string path, root, rest;
    bool found;
  };
  // When found is false, root and rest are both empty, so a caller that needs the text must fall
  // back on the original path.
  const Case cases[] = {
      {"\\\\srv", "", "", false},  // a server without a share
      {"\\\\srv\\share", "\\\\srv\\share", "", true},
      {"\\\\srv\\share\\a\\b", "\\\\srv\\share", "a\\b", true},
      {"C:", "C:", "", true},
      {"C:\\x\\y", "C:", "x\\y", true},
      {"C:\\\\x", "C:", "\\x", true},  // at most one backslash goes
      {"C:x", "C:", "x", true},
      {"1:\\x", "1:", "x", true},  // any first character
      {"\\x\\y", "", "", false},
      {"x", "", "", false},
      {"", "", "", false},
  };
  for (const Case& c : cases) {
    internal::WindowsRoot r = splitWindowsRoot(c.path);
    EXPECT_EQ(r.root, c.root) << c.path;
    EXPECT_EQ(r.rest, c.rest) << c.path;
    EXPECT_EQ(r.found, c.found) << c.path;
  }
}

// The flag selects the separator. Doubled and trailing separators give no empty segments, and in
// Windows mode a drive or share root is dropped before the cut.
TEST(Join, Segments) {
  using Segments = std::vector<std::string>;
  EXPECT_EQ(pathSegments("/home//u/", false), (Segments{"home", "u"}));
  EXPECT_EQ(pathSegments("C:\\Users\\\\u\\", true), (Segments{"Users", "u"}));
  EXPECT_EQ(pathSegments("\\\\srv\\share\\a\\b", true), (Segments{"a", "b"}));
  EXPECT_EQ(pathSegments("\\\\srv", true), (Segments{"srv"}));  // no root found
  EXPECT_EQ(pathSegments("/a/b", true), (Segments{"/a/b"}));    // not a separator there
  EXPECT_EQ(pathSegments("", false), Segments{});
}

TEST(Join, RootRebase) {
  struct Case {
    std::string root, path;
    bool windows;
    std::string want;
  };
  // The flag tells how path is cut up, while the separator of the result follows the root. With
  // "/tmp/r" the Windows path loses "C:" and its segments are joined by slashes; with "D:\port"
  // the same path keeps backslashes. An empty root returns the path untouched.
  const Case cases[] = {
      {"", "/home/u/.config/qob", false, "/home/u/.config/qob"},
      {"", "C:\\x", true, "C:\\x"},
      {"/tmp/r", "/home/u/.config/qob", false, "/tmp/r/home/u/.config/qob"},
      {"/tmp/r", "C:\\Users\\u\\AppData\\Roaming\\qob", true, "/tmp/r/Users/u/AppData/Roaming/qob"},
      {"D:\\port", "C:\\Users\\u\\AppData\\Roaming\\qob", true,
       "D:\\port\\Users\\u\\AppData\\Roaming\\qob"},
      {"D:\\port", "\\\\srv\\share\\a\\b", true, "D:\\port\\a\\b"},
      {"r", "/etc/qob", false, "r/etc/qob"},  // a relative root stays relative
      {"/tmp/r", "rel/dir", false, "/tmp/r/rel/dir"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(applyRootRebase(c.root, c.path, c.windows), c.want) << c.root << " " << c.path;
  }
}

}  // namespace
}  // namespace qob::core::paths
