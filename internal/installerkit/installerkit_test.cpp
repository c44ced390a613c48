/*
 * Checks the recipe JSON, the payload zip and the Windows trailer byte by byte, and the copying of
 * an installer section into a recipe. Most recipes come from FullRecipe; zips are read back
 * through the ziptest helpers, and one is also given to standard readers. The trailer tests locate
 * the zip as an installer would, from the end of the file. The macOS bundle and its signing are
 * not exercised here.
 */
#include "internal/installerkit/installerkit.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/installerkit/zip_readback.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::installerkit {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The values are picked to show encoding: "&", "<" and ">" must come out escaped, and one option
// defaults to false so that a dropped false would be noticed. PublicKey stays empty, so no
// public_key is expected in the JSON.
Recipe FullRecipe() {
  return Recipe{
      .Product = "A & B",
      .ID = "com.example.ab",
      .Package = "reg.example.com/team/ab",
      .Channel = "stable",
      .Key = "0123456789ABCDEF",
      .Capabilities = {"net", "<fs>"},
      .Start = "ab",
      .Publisher = "Example <co>",
      .Accent = "#ff8800",
      .Options = {{.Key = "telemetry", .Label = "Send usage data", .Default = false},
                  {.Key = "desktop", .Label = "Desktop icon", .Default = true}},
  };
}

TEST(RecipeJSONTest, KeysInOrderHTMLEscapedAndDefaultFalseKept) {
  base::Result<std::string> text = RecipeJSON(FullRecipe());
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, R"({
  "product": "A \u0026 B",
  "id": "com.example.ab",
  "package": "reg.example.com/team/ab",
  "channel": "stable",
  "key": "0123456789ABCDEF",
  "capabilities": [
    "net",
    "\u003cfs\u003e"
  ],
  "start": "ab",
  "publisher": "Example \u003cco\u003e",
  "accent": "#ff8800",
  "options": [
    {
      "key": "telemetry",
      "label": "Send usage data",
      "default": false
    },
    {
      "key": "desktop",
      "label": "Desktop icon",
      "default": true
    }
  ]
})");
}

// The channel stays "" here because the "latest" default belongs to FromSpec; serialising a
// hand-made Recipe adds nothing.
TEST(RecipeJSONTest, EmptyOptionalFieldsAreLeftOutRequiredOnesKept) {
  base::Result<std::string> text = RecipeJSON(Recipe{.Product = "P", .Start = "p"});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({
  "product": "P",
  "id": "",
  "package": "",
  "channel": "",
  "key": "",
  "start": "p"
})");
}

TEST(FromSpecTest, CopiesTheSectionAndDefaultsTheChannel) {
  // License, Icon and MacIcon are set although Recipe has no field for them, and Channel is left
  // out to bring in the default.
  recipe::InstallerSpec installer{
      .Product = "My Product",
      .ID = "com.example.my",
      .Package = "reg.example.com/team/my",
      .Key = "0123456789abcdef",
      .Capabilities = {"net"},
      .Start = "my",
      .Publisher = "Example",
      .Accent = "#123456",
      .License = "LICENSE",
      .Icon = "icon.png",
      .MacIcon = "icon.icns",
      .Options = {{.Key = "opt", .Label = "Option", .Default = true}},
  };
  Recipe want{
      .Product = "My Product",
      .ID = "com.example.my",
      .Package = "reg.example.com/team/my",
      .Channel = "latest",
      .Key = "0123456789abcdef",
      .Capabilities = {"net"},
      .Start = "my",
      .Publisher = "Example",
      .Accent = "#123456",
      .Options = {{.Key = "opt", .Label = "Option", .Default = true}},
  };
  EXPECT_EQ(FromSpec(installer), want);

  // A channel given in the section must win over the default.
  installer.Channel = "beta";
  want.Channel = "beta";
  EXPECT_EQ(FromSpec(installer), want);
}

TEST(FileNameTest, BlanksBecomeDashes) {
  EXPECT_EQ(FileName("My Product"), "My-Product");
  // Each blank is replaced on its own: two in a row give two dashes and a trailing one is kept,
  // with no collapsing or trimming.
  EXPECT_EQ(FileName("A  B "), "A--B-");
  EXPECT_EQ(FileName("Tab\tStays"), "Tab\tStays");
  EXPECT_EQ(FileName("Plain"), "Plain");
}

TEST(PayloadZipTest, EntriesInOrderOnlyWhenTheyHaveBytes) {
  struct Case {
    const char* what;
    Payload payload;
    std::vector<std::string> names;
  };
  const Recipe r = FullRecipe();
  // The "no program" case also leaves QobName empty, which passes because the name is checked only
  // when the program has bytes.
  const Case cases[] = {
      {"program only", {.Recipe = r, .Qob = "ELF...", .QobName = "qob"}, {"recipe.json", "qob"}},
      {"everything, Windows",
       {.Recipe = r, .License = "MIT", .Icon = "\x89PNG", .Qob = "MZ...", .QobName = "qob.exe"},
       {"recipe.json", "qob.exe", "license.txt", "icon.png"}},
      {"icon without licence",
       {.Recipe = r, .Icon = "\x89PNG", .Qob = "ELF", .QobName = "qob"},
       {"recipe.json", "qob", "icon.png"}},
      {"no program", {.Recipe = r, .License = "MIT"}, {"recipe.json", "license.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::Result<std::string> zip = c.payload.Zip();
    ASSERT_TRUE(zip) << zip.error().message();
    std::vector<ziptest::Entry> entries = ziptest::ReadZip(*zip);
    ASSERT_THAT(ziptest::Names(entries), ElementsAreArray(c.names));
    for (const ziptest::Entry& e : entries) {
      SCOPED_TRACE(e.name);
      // Method 8 is Deflate in the zip format; it is expected even for entries of a few bytes,
      // where compression gains nothing.
      EXPECT_EQ(e.method, 8);
      EXPECT_EQ(e.dos_time, 0);
      EXPECT_EQ(e.dos_date, 0);
      EXPECT_EQ(e.extra, "");
      EXPECT_EQ(e.local_extra, "");
      EXPECT_EQ(e.external, 0u);
      // The high byte of "version made by" names the host system, where 3 would mean Unix. With 0
      // here and no external attributes, readers find no permission bits.
      EXPECT_EQ(e.made_by >> 8, 0) << "no Unix mode";
      // One branch is a string from a temporary result and the others are payload members, so the
      // whole expression yields a copy, which the reference keeps alive for this iteration.
      const std::string& want = e.name == "recipe.json"   ? *RecipeJSON(r)
                                : e.name == "license.txt" ? c.payload.License
                                : e.name == "icon.png"    ? c.payload.Icon
                                                          : c.payload.Qob;
      EXPECT_EQ(e.data, want);
    }
    // A second run over the same payload must give identical bytes, so nothing like a clock may
    // leak into the zip.
    EXPECT_EQ(*c.payload.Zip(), *zip) << "same payload, other bytes";
  }
}

TEST(PayloadZipTest, PassesStandardReaders) {
  // The program is longer than Deflate's 32 KiB window, unlike the tiny inputs above. The icon's
  // signature is built with an explicit length of 8.
  Payload p{.Recipe = FullRecipe(),
            .License = "Permission is hereby granted\n",
            .Icon = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(5000, '\x01'),
            .Qob = std::string(100000, 'q'),
            .QobName = "qob"};
  base::Result<std::string> zip = p.Zip();
  ASSERT_TRUE(zip);
  tests::support::TempDir tmp;
  const std::string path = tmp.Put("payload.zip", *zip);
  ziptest::ExpectReadersAccept(path);
  EXPECT_THAT(ziptest::PythonListedNames(path),
              ElementsAre("recipe.json", "qob", "license.txt", "icon.png"));
}

TEST(PayloadZipTest, RefusesProgramNamesTheInstallerWouldNotFind) {
  // An empty name, another name, a path and a different case are all refused, since the comparison
  // is exact. Qob needs bytes here, or the check would be skipped.
  for (const char* name : {"", "qob-installer", "bin/qob", "QOB"}) {
    SCOPED_TRACE(name);
    Payload p{.Recipe = FullRecipe(), .Qob = "ELF", .QobName = name};
    base::Result<std::string> zip = p.Zip();
    ASSERT_FALSE(zip);
    EXPECT_EQ(zip.error().message(), fmt::format("installerkit: program entry name \"{}\" must "
                                                 "be \"qob\" or \"qob.exe\"",
                                                 name));
  }
}

TEST(AppendedTest, TrailerBytesAreExact) {
  const std::string program(100, 'x');
  const std::string zip(50, 'z');
  const std::string out = Appended(program, zip);
  // 100 program bytes, 50 zip bytes and the 16-byte trailer make 166.
  ASSERT_EQ(out.size(), 166u);
  EXPECT_EQ(out.substr(0, 100), program);
  EXPECT_EQ(out.substr(100, 50), zip);
  // The length 50 is 0x32 in the first byte. The explicit size of 16 is needed because the literal
  // would otherwise end at its first NUL.
  EXPECT_EQ(out.substr(150), std::string("\x32\0\0\0\0\0\0\0QOBINST1", 16));
}

TEST(AppendedTest, LengthIsLittleEndianAndTheZipIsFoundFromTheEnd) {
  // The size 21 counts the embedded NUL: 12 characters before it and 8 after.
  const std::string program("#!MZ program\0with NUL", 21);
  // 0x10203 is 66051, whose three low bytes all differ, so a wrong byte order cannot pass
  // unnoticed.
  const std::string zip(0x10203, '\xab');
  const std::string out = Appended(program, zip);
  ASSERT_EQ(out.size(), program.size() + zip.size() + kTrailerSize);
  EXPECT_EQ(out.substr(out.size() - 16), std::string("\x03\x02\x01\0\0\0\0\0QOBINST1", 16));
  // As a reader finds it: magic last, the length before it, the zip before that.
  uint64_t n = 0;
  // Starts at the most significant byte, offset 7, and shifts each lower byte in, undoing the
  // little-endian layout.
  for (int i = 7; i >= 0; --i) n = n << 8 | static_cast<uint8_t>(out[out.size() - 16 + i]);
  EXPECT_EQ(n, zip.size());
  // Compared inside EXPECT_TRUE so that a failure does not print 66051 bytes.
  EXPECT_TRUE(out.substr(out.size() - 16 - n, n) == zip);

  // With both inputs empty only the trailer is left, holding length 0.
  EXPECT_EQ(Appended("", ""), std::string("\0\0\0\0\0\0\0\0QOBINST1", 16));
}

TEST(AppendedTest, AppendedPayloadStillReadsAsAZipSection) {
  base::Result<std::string> zip =
      Payload{.Recipe = FullRecipe(), .Qob = "ELF", .QobName = "qob"}.Zip();
  ASSERT_TRUE(zip);
  // The zip begins at 4096, right after the program, and is cut out by its exact size so that the
  // trailer is not part of it.
  const std::string out = Appended(std::string(4096, '\x7f'), *zip);
  const std::string section = out.substr(4096, zip->size());
  // Offsets inside the zip count from its own first byte.
  EXPECT_THAT(ziptest::Names(ziptest::ReadZip(section)), ElementsAre("recipe.json", "qob"));
}

}  // namespace
}  // namespace qob::installerkit
