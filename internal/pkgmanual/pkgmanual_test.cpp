#include "internal/pkgmanual/pkgmanual.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.hpp"

namespace qob::pkgmanual {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using tests::support::TempDir;

// Limits for programs that answer: time enough for any machine.
const Limits kPatient{std::chrono::minutes(1), 64 * 1024};
// Limits for the program that hangs, so that it is given up quickly.
const Limits kFast{std::chrono::milliseconds(500), 64 * 1024};

// An installed acme/editor in a temporary store, with shipped pages.
struct Installed {
  TempDir store;
  Package pkg;

  // program: the testdata directory of the package's program, or "" for none.
  explicit Installed(const std::string& program) {
    pkg.Name = "acme/editor";
    pkg.StorePath = store.path();
    pkg.Manifest.Entrypoints = {{"editor", "bin/editor"}};
    if (!program.empty()) {
      pkg.BinDir = std::filesystem::absolute("testdata/" + program).string();
    }
    Ship("share/doc/editor/guide/intro.md", "Some words.\n\n# Intro Guide #\n\n## Later\n");
    Ship("share/doc/editor/README.md", "# Editor Guide #\n\nWelcome.\n");
    Ship("share/doc/editor/notes.MD", "## Only a second level\n");
    Ship("share/doc/editor/skip.markdown", "# Not a page\n");
    Ship("share/doc/other/x.md", "# Other package\n");
    pkg.Manifest.Files.push_back({"share/doc/editor/missing.md", "", 0, 0});
  }
  void Ship(const std::string& path, const std::string& text) {
    store.Put("payload/" + path, text);
    pkg.Manifest.Files.push_back({path, "", static_cast<int64_t>(text.size()), 0644});
  }
};

std::vector<std::string> Slugs(const std::vector<Topic>& topics) {
  std::vector<std::string> out;
  for (const Topic& t : topics) out.push_back(t.Slug + "=" + t.Title);
  return out;
}

TEST(Command, WhichProgramIsAsked) {
  Installed in("json");
  EXPECT_EQ(command(in.pkg), in.pkg.BinDir + "/editor");

  // No bin directory: the entry point under the payload, existing or not.
  in.pkg.BinDir.clear();
  EXPECT_EQ(command(in.pkg), in.store.path() + "/payload/bin/editor");

  // The only entry point, whatever its name.
  in.pkg.Manifest.Entrypoints = {{"ed", "bin/ed"}};
  EXPECT_EQ(command(in.pkg), in.store.path() + "/payload/bin/ed");

  // Two entry points, neither named after the package: no program.
  in.pkg.Manifest.Entrypoints = {{"ed", "bin/ed"}, {"edit", "bin/edit"}};
  EXPECT_EQ(command(in.pkg), "");

  // A bin directory holding only name.cmd.
  TempDir bin;
  bin.Put("editor.cmd", "");
  in.pkg.Manifest.Entrypoints = {{"editor", "bin/editor"}, {"x", "bin/x"}};
  in.pkg.BinDir = bin.path();
  EXPECT_EQ(command(in.pkg), bin.path() + "/editor.cmd");

  EXPECT_EQ(baseName(Package{"acme/tools/editor/", "", "", {}}), "editor");
  EXPECT_EQ(baseName(Package{}), ".");
}

TEST(List, FromTheProgramsJSON) {
  Installed in("json");
  base::Result<std::vector<Topic>> got = List(base::Background(), in.pkg, kPatient);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_THAT(*got, ElementsAre(Topic{"intro", "Introduction", "docs/intro.md", "ignored"},
                                Topic{"usage", "Usage", "", ""}, Topic{"empty", "Empty", "", ""}));
}

TEST(List, FromTheProgramsListing) {
  Installed in("listing");
  base::Result<std::vector<Topic>> got = List(base::Background(), in.pkg, kPatient);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_THAT(Slugs(*got),
              ElementsAre("intro=Introduction", "tabs=Tabs Between", "eight-blanks=Eight Blanks"));
}

TEST(List, EmptyJSONListAsksAgainWithoutJSON) {
  Installed in("empty-json");
  base::Result<std::vector<Topic>> got = List(base::Background(), in.pkg, kPatient);
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(Slugs(*got), ElementsAre("guide=The Guide"));
}

TEST(List, UnusableProgramsFallBackToShippedPages) {
  // A missing program, one that fails, one that hangs, one that says too
  // much: each gives way to the shipped pages.
  for (const char* program : {"", "fail", "slow", "big", "blank", "chatty"}) {
    SCOPED_TRACE(program);
    Installed in(program);
    // The hanging one sleeps far longer than the test may take.
    const Limits& limits = std::string_view(program) == "slow" ? kFast : kPatient;
    base::Result<std::vector<Topic>> got = List(base::Background(), in.pkg, limits);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_THAT(Slugs(*got), ElementsAre("README=Editor Guide", "guide/intro=Intro Guide",
                                         "missing=missing.md", "notes=notes.MD"));
  }
}

TEST(List, NoManualAtAll) {
  Installed in("");
  in.pkg.Manifest.Files.clear();
  base::Result<std::vector<Topic>> got = List(base::Background(), in.pkg, kPatient);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "acme/editor: no manual (its program has no \"manual --json\", and nothing is under "
            "share/doc/editor/)");
  EXPECT_TRUE(base::Is(got.error(), ErrNoManual));
}

TEST(Read, FromTheProgram) {
  Installed json("json");
  base::Result<Topic> got = Read(base::Background(), json.pkg, "intro", kPatient);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, (Topic{"intro", "Introduction", "docs/intro.md", "# Introduction\n"}));
  // An empty markdown in JSON: asked again in text, for a topic the
  // program lists.
  got = Read(base::Background(), json.pkg, "empty", kPatient);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (Topic{"empty", "empty", "", "# Empty, as text\n"}));

  Installed listing("listing");
  got = Read(base::Background(), listing.pkg, "intro", kPatient);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (Topic{"intro", "intro", "", "# Introduction\n\nThe text form.\n"}));
}

// The shipped page of a slug is the page, also when the program prints
// something for any argument; its plain output is no page of a topic it
// does not list.
TEST(Read, FromShippedPages) {
  for (const char* program : {"", "blank", "fail", "chatty"}) {
    SCOPED_TRACE(program);
    Installed in(program);
    base::Result<Topic> got = Read(base::Background(), in.pkg, "guide/intro", kPatient);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, (Topic{"guide/intro", "Intro Guide", "guide/intro.md",
                           "Some words.\n\n# Intro Guide #\n\n## Later\n"}));
    base::Result<Topic> other = Read(base::Background(), in.pkg, "usage", kPatient);
    ASSERT_FALSE(other.has_value()) << other->Markdown;
    EXPECT_EQ(other.error().message(), "acme/editor: unknown manual topic \"usage\"");
  }
  Installed in("");
  base::Result<Topic> missing = Read(base::Background(), in.pkg, "missing", kPatient);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(), HasSubstr("no such file or directory"));

  base::Result<Topic> unknown = Read(base::Background(), in.pkg, "Guide/Intro", kPatient);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "acme/editor: unknown manual topic \"Guide/Intro\"");
}

// A page over the page limit is refused with an error that names it, from
// the shipped files and from the program alike; listing never reads a
// shipped file beyond the limit, and only regular files are read.
TEST(Read, PagesOverThePageLimitAreRefused) {
  Limits small = kPatient;
  small.PageLimit = 64;
  Installed in("");
  in.Ship("share/doc/editor/big.md", "# Big\n" + std::string(small.PageLimit, 'x'));
  in.Ship("share/doc/editor/edge.md", "# Edge\n" + std::string(small.PageLimit - 7, 'x'));
  // A sparse file of 256 MiB: reading it whole would take that much memory.
  {
    const std::string huge = in.store.path() + "/payload/share/doc/editor/huge.md";
    std::filesystem::create_directories(std::filesystem::path(huge).parent_path());
    std::ofstream(huge).close();
    std::filesystem::resize_file(huge, 256u << 20);
    in.pkg.Manifest.Files.push_back({"share/doc/editor/huge.md", "", 256 << 20, 0644});
  }
  const std::string fifo = in.store.path() + "/payload/share/doc/editor/fifo.md";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  in.pkg.Manifest.Files.push_back({"share/doc/editor/fifo.md", "", 0, 0644});

  struct Case {
    std::string slug, error;  // error empty: the page is read
  };
  const Case cases[] = {
      {"edge", ""},
      {"big", "acme/editor: manual page too large: share/doc/editor/big.md is over 64 bytes"},
      {"huge", "acme/editor: manual page too large: share/doc/editor/huge.md is over 64 bytes"},
      {"fifo", "not a regular file"},
  };
  for (const Case& c : cases) {
    base::Result<Topic> got = Read(base::Background(), in.pkg, c.slug, small);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.slug << ": " << got.error().message();
      EXPECT_EQ(got->Markdown.size(), small.PageLimit) << c.slug;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.slug;
    EXPECT_THAT(got.error().message(), HasSubstr(c.error)) << c.slug;
    EXPECT_EQ(base::Is(got.error(), ErrPageTooLarge), c.slug != "fifo") << c.slug;
  }
  base::Result<std::vector<Topic>> listed = List(base::Background(), in.pkg, small);
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  EXPECT_THAT(Slugs(*listed),
              testing::IsSupersetOf({"edge=Edge", "big=big.md", "huge=huge.md", "fifo=fifo.md"}));

  // The program's answer is held to the same limit.
  Installed json("json");
  small.PageLimit = 8;
  base::Result<Topic> answered = Read(base::Background(), json.pkg, "intro", small);
  ASSERT_FALSE(answered.has_value());
  EXPECT_EQ(answered.error().message(),
            "acme/editor: manual page too large: topic intro is over 8 bytes");
  EXPECT_EQ(Limits{}.PageLimit, 1u << 20);
}

TEST(Output, TheProgramSeesOnlyAllowedVariables) {
  ASSERT_EQ(::setenv("QOB_TEST_REGISTRY_TOKEN", "s3cret-token", 1), 0);
  ASSERT_EQ(::setenv("ZORVIK_PASSWORD", "hunter2", 1), 0);
  Installed in("env");
  base::Result<Topic> got = Read(base::Background(), in.pkg, "env", kPatient);
  ::unsetenv("QOB_TEST_REGISTRY_TOKEN");
  ::unsetenv("ZORVIK_PASSWORD");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_THAT(got->Markdown, HasSubstr("PATH="));
  EXPECT_THAT(got->Markdown, Not(HasSubstr("s3cret-token")));
  EXPECT_THAT(got->Markdown, Not(HasSubstr("hunter2")));
}

TEST(Output, LimitsAndFailures) {
  const std::string dir = std::filesystem::absolute("testdata").string();
  base::Result<std::string> big = output(base::Background(), dir + "/big/editor", {}, kPatient);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "manual output too large");

  base::Result<std::string> slow = output(base::Background(), dir + "/slow/editor", {}, kFast);
  EXPECT_FALSE(slow.has_value());

  base::Result<std::string> fail = output(base::Background(), dir + "/fail/editor", {}, kPatient);
  ASSERT_FALSE(fail.has_value());
  EXPECT_EQ(fail.error().message(), "exit status 3");

  // The default limits.
  EXPECT_EQ(Limits{}.RunTimeout, std::chrono::seconds(15));
  EXPECT_EQ(Limits{}.OutputLimit, 16777216u);
}

TEST(ParseListing, WhatCountsAsATopicLine) {
  EXPECT_THAT(Slugs(parseListing("  a.b/c_d-e  Title  with  blanks \r\n"
                                 "\t\tx\t\tTabbed\n"
                                 " -bad  Dash first\n"
                                 "  a-slug-of-exactly-28-chars-- Title\n")),
              ElementsAre("a.b/c_d-e=Title  with  blanks", "x=Tabbed"));
  EXPECT_TRUE(parseListing("").empty());
}

}  // namespace
}  // namespace qob::pkgmanual
