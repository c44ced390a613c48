/*
 * Checks how an installer payload is found, framed and read: a zip appended to a program and
 * closed by a 16-byte trailer, a payload.zip beside the program, or one in the Resources folder
 * next to the program's own. The tests build archives in memory with zipOf, frame them with
 * trailer, write them through the fixture's put, and compare exact error texts from the readers.
 * Two error kinds steer the search: after ErrNoPayload payloadOf looks in the other places, while
 * ErrDamaged ends it. Archives are mostly built from one valid recipe, so a failing case fails for
 * the one thing it changes.
 */
#include "gui/installer/payload.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "internal/installerkit/installerkit.hpp"
#include "internal/installerkit/zip_writer.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::gui::installer {
namespace {

// Passes Recipe::Validate as it stands. Its last character must stay the closing brace, because
// the test with many entries cuts that off to append another key.
constexpr std::string_view kRecipe =
    R"({"product":"Acme Tool","id":"dev.acme.tool","package":"acme/tool","channel":"latest",)"
    R"("key":"1122334455667788","start":"tool"})";

// A zip of the entries, in order, Deflate-compressed.
std::string zipOf(const std::vector<std::pair<std::string, std::string>>& entries,
                  bool deflate = true) {
  // The sink writes through the address of out, and the archive is complete only after Finish has
  // added the zip's directory, so out is returned last.
  std::string out;
  installerkit::StringZipSink sink(&out);
  installerkit::ZipWriter w(sink);
  for (const auto& [name, data] : entries) {
    // An error converts to true, so EXPECT_FALSE expects success. Repeated names must go in as
    // given: the duplicate cases need both copies in the archive.
    EXPECT_FALSE(w.Add({.name = name, .deflate = deflate}, data));
  }
  EXPECT_FALSE(w.Finish());
  return out;
}

// Expected when the magic is right but the length before it is zero, has its top bit set, or is
// more than the bytes that precede the trailer.
constexpr const char* kBadTrailer =
    "installer: damaged or incomplete download: the payload's trailer is damaged";

// Eight length bytes, lowest first, then the eight-byte magic. For n = 300 (0x012C) the bytes are
// 2C 01 and six zeros; the cast keeps the low byte of each shift.
std::string trailer(uint64_t n) {
  std::string t;
  for (int i = 0; i < 8; ++i) t.push_back(static_cast<char>(n >> (8 * i)));
  return t + "QOBINST1";
}

// GoogleTest builds a new fixture for each test, so files put by one test are not seen by another.
// Within a test, putting the same name again replaces the content, which the loops over cases rely
// on.
class PayloadTest : public ::testing::Test {
 protected:
  std::string put(std::string_view name, std::string_view data) { return tmp.Put(name, data); }
  tests::support::TempDir tmp;
};

TEST_F(PayloadTest, ReadsBothFormsOfTheKitsOutput) {
  installerkit::Payload kit{.License = "MIT\n", .Icon = "PNG", .Qob = "#!qob", .QobName = "qob"};
  kit.Recipe = {.Product = "Acme Tool",
                .ID = "dev.acme.tool",
                .Package = "acme/tool",
                .Channel = "latest",
                .Key = "1122334455667788",
                .Start = "tool",
                .Options = {{.Key = "docs", .Label = "Docs", .Default = true}}};
  base::Result<std::string> zip = kit.Zip();
  ASSERT_TRUE(zip);
  // One archive goes through both routes, so any difference between the appended and the plain
  // form shows up as a failed expectation below.
  for (const std::string& path : {put("setup.exe", installerkit::Appended("PROGRAM BYTES", *zip)),
                                  put("payload.zip", *zip)}) {
    // The file name picks the reader here in the test: ReadPayload expects a trailer at the end of
    // the file, ReadPayloadZip takes the whole file as the archive.
    base::Result<Payload> p = path.ends_with(".exe") ? ReadPayload(path) : ReadPayloadZip(path);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->Recipe.Product, "Acme Tool");
    EXPECT_EQ(p->Recipe.Options,
              (std::vector<Option>{{.Key = "docs", .Label = "Docs", .Default = true}}));
    EXPECT_EQ(p->License, "MIT\n");
    EXPECT_EQ(p->Icon, "PNG");
    // A failed read turns into "?", which can never equal the expected bytes, so an error fails
    // the check instead of being dereferenced.
    EXPECT_EQ(p->Qob().value_or("?"), "#!qob");
  }
}

TEST_F(PayloadTest, Trailers) {
  const std::string zip = zipOf({{"recipe.json", std::string(kRecipe)}, {"qob", "x"}});
  struct Case {
    std::string name, content, want;
  };
  const std::string none = ErrNoPayload.message();
  // Without the full 16 bytes or the magic there is no payload; with the magic, a bad length is
  // damage. In "too-long" one byte precedes the archive, so zip.size() + 1 bytes are there and the
  // trailer claims one more. "exact" starts the archive at byte 0. "window" puts a zip
  // end-of-directory signature before the archive, which must not confuse the reader. "not-zip"
  // has a length that fits, so the error comes from the zip reader.
  const Case cases[] = {
      {"short", "QOBINST1", none},
      {"empty", "", none},
      {"no-magic", "PROGRAM" + zip + trailer(zip.size()).substr(0, 8) + "QOBINST2", none},
      {"zero", "PROGRAM" + zip + trailer(0), kBadTrailer},
      {"top-bit", "PROGRAM" + zip + trailer(uint64_t{1} << 63 | 5), kBadTrailer},
      {"too-long", "P" + zip + trailer(zip.size() + 2), kBadTrailer},
      {"exact", zip + trailer(zip.size()), ""},
      {"window", "PK\x05\x06 not the archive" + zip + trailer(zip.size()), ""},
      {"not-zip", "PROGRAM" + std::string(40, 'z') + trailer(40),
       "installer: damaged or incomplete download: zip: not a valid zip file"},
  };
  for (const Case& c : cases) {
    base::Result<Payload> p = ReadPayload(put(c.name, c.content));
    // An empty want means the read must succeed.
    EXPECT_EQ(p ? "" : p.error().message(), c.want) << c.name;
  }
  // The kind of error is checked as well as its text, since callers branch on it. A file that does
  // not exist keeps its not-exist error and is not reported as lacking a payload.
  EXPECT_TRUE(base::Is(ReadPayload(put("s", "x")).error(), ErrNoPayload));
  EXPECT_TRUE(base::fs::IsNotExist(ReadPayload(tmp.Path("missing")).error()));
}

TEST_F(PayloadTest, Entries) {
  const std::string recipe(kRecipe);
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string want;
  };
  // A recipe that is absent, or stored under another spelling or folder, leaves the fields empty,
  // so the complaint is about product "". "bad-recipe-first" lacks the program too and shows that
  // the recipe is judged before the program is missed. An empty qob counts as none. The duplicate
  // rule covers only the names that are read, which is why a/recipe.json may repeat.
  const Case cases[] = {
      {"no-recipe",
       {{"qob", "x"}},
       "installer: product \"\" must be 1-64 letters, digits, spaces or ._+-"},
      {"no-qob", {{"recipe.json", recipe}}, "installer: the payload has no qob binary"},
      {"empty-qob",
       {{"recipe.json", recipe}, {"qob", ""}},
       "installer: the payload has no qob binary"},
      {"bad-recipe-first",
       {{"recipe.json", R"({"product":""})"}},
       "installer: product \"\" must be 1-64 letters, digits, spaces or ._+-"},
      {"windows", {{"recipe.json", recipe}, {"qob.exe", "x"}}, ""},
      {"capital",
       {{"Recipe.json", recipe}, {"qob", "x"}},
       "installer: product \"\" must be 1-64 letters, digits, spaces or ._+-"},
      {"folder",
       {{"a/recipe.json", recipe}, {"qob", "x"}},
       "installer: product \"\" must be 1-64 letters, digits, spaces or ._+-"},
      {"malformed", {{"recipe.json", "{"}, {"qob", "x"}}, "installer: recipe: json: "},
      // Every entry a run reads is there once, a program under either name.
      {"two recipes",
       {{"recipe.json", recipe}, {"recipe.json", R"({"id":"x_y"})"}, {"qob", "x"}},
       "installer: the payload holds recipe.json more than once"},
      {"two licenses",
       {{"recipe.json", recipe}, {"license.txt", "a"}, {"qob", "x"}, {"license.txt", "b"}},
       "installer: the payload holds license.txt more than once"},
      {"two icons",
       {{"icon.png", "a"}, {"recipe.json", recipe}, {"icon.png", "b"}, {"qob", "x"}},
       "installer: the payload holds icon.png more than once"},
      {"two programs",
       {{"recipe.json", recipe}, {"qob", "x"}, {"qob", "y"}},
       "installer: the payload holds qob more than once"},
      {"both program names",
       {{"recipe.json", recipe}, {"qob", "x"}, {"qob.exe", "y"}},
       "installer: the payload holds qob.exe more than once"},
      {"other names repeat freely",
       {{"recipe.json", recipe}, {"qob", "x"}, {"a/recipe.json", ""}, {"a/recipe.json", ""}},
       ""},
  };
  for (const Case& c : cases) {
    // Deflated and stored entries must give the same outcome. The second pass overwrites the file
    // of the first.
    for (bool deflate : {true, false}) {
      base::Result<Payload> p = ReadPayloadZip(put(c.name, zipOf(c.entries, deflate)));
      std::string got = p ? "" : p.error().message();
      // A want is compared as a prefix, so "malformed" need not spell out the JSON library's text.
      // An empty want compares the whole message instead: a prefix of length 0 would match any
      // error and hide it.
      EXPECT_EQ(got.substr(0, c.want.empty() ? std::string::npos : c.want.size()), c.want)
          << c.name << ": " << got;
    }
  }
}

// A payload of 16,000 recipe entries of just under the cap each: the start
// refuses it at the second, without inflating the rest.
TEST_F(PayloadTest, ManyEntriesOfOneNameAreRefusedAtOnce) {
  // Drops the closing brace so that a long publisher can be added. Recipe::Validate does not pass
  // the publisher to the rules, so its length breaks none.
  std::string big(std::string(kRecipe).substr(0, kRecipe.size() - 1));
  // The added text is 14 bytes of key and quotes, the filler, and 2 closing bytes. With the 20
  // taken off, the total is 65,536 - 20 + 16 = 65,532 bytes, four short of 64 KiB.
  big += R"(,"publisher":")" + std::string(64 * 1024 - big.size() - 20, 'p') + R"("})";
  // Inflating all of them would produce about 1 GB, which is what the time limit below is meant to
  // catch.
  std::vector<std::pair<std::string, std::string>> entries(16000, {"recipe.json", big});
  entries.emplace_back("qob", "x");
  const std::string path = put("many.zip", zipOf(entries));
  // Taken after the archive is built and written, so only the read is timed.
  const auto start = std::chrono::steady_clock::now();
  base::Result<Payload> p = ReadPayloadZip(path, Parts::Window);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "installer: the payload holds recipe.json more than once");
  EXPECT_LT(took, std::chrono::seconds(2));
}

// The recipe is read at start, the license and the icon for the window
// only, the qob program when it is asked for, and an entry of another name
// never: damage in an entry shows when, and only if, that entry is read.
TEST_F(PayloadTest, ReadsOnlyWhatTheRunNeeds) {
  const std::string recipe(kRecipe);
  // The first byte of an entry's stored data, changed.
  auto damage = [](std::string zip, std::string_view data) {
    // Works only on stored entries, where the data stands in the archive as plain text; data must
    // occur in it. Flipping bit 0x20 turns "J" into "j" or "{" into "[", while the recorded
    // checksum stays, so reading the entry fails. The archive is passed by value, leaving the
    // shared one intact for the next case.
    zip[zip.find(data)] ^= 0x20;
    return zip;
  };
  // Deflate is off so that damage can find each text.
  const std::string zip = zipOf({{"recipe.json", recipe},
                                 {"license.txt", "LICENSE TEXT"},
                                 {"junk", "JUNK DATA"},
                                 {"qob", "QOB PROGRAM"}},
                                false);
  struct Case {
    std::string name, zip;
    Parts parts;
    std::string start, qob;  // the errors of the start and of Qob()
  };
  const std::string kDamaged = "installer: damaged or incomplete download: ";
  // The damaged recipe is reported as a checksum error, not a JSON one: the bytes are verified
  // before they are parsed. That case's empty qob text is not looked at, as the loop moves on when
  // the start fails.
  const Case cases[] = {
      {"whole", zip, Parts::Window, "", ""},
      {"junk damaged", damage(zip, "JUNK DATA"), Parts::Window, "", ""},
      {"qob damaged", damage(zip, "QOB PROGRAM"), Parts::Window, "",
       kDamaged + "qob: zip: checksum error"},
      {"license damaged, window", damage(zip, "LICENSE TEXT"), Parts::Window,
       kDamaged + "license.txt: zip: checksum error", ""},
      {"license damaged, no window", damage(zip, "LICENSE TEXT"), Parts::RecipeOnly, "", ""},
      {"recipe damaged", damage(zip, "{\"product\""), Parts::RecipeOnly,
       kDamaged + "recipe.json: zip: checksum error", ""},
  };
  for (const Case& c : cases) {
    base::Result<Payload> p = ReadPayloadZip(put(c.name, c.zip), c.parts);
    // An ASSERT, because the lines after it rely on the start having gone as the case says.
    ASSERT_EQ(p ? "" : p.error().message(), c.start) << c.name;
    if (!p) {
      EXPECT_TRUE(base::Is(p.error(), ErrDamaged)) << c.name;
      continue;
    }
    EXPECT_EQ(p->License, c.parts == Parts::Window ? "LICENSE TEXT" : "") << c.name;
    base::Result<std::string> qob = p->Qob();
    EXPECT_EQ(qob ? "" : qob.error().message(), c.qob) << c.name;
    if (qob) {
      EXPECT_EQ(*qob, "QOB PROGRAM") << c.name;
    } else {
      EXPECT_TRUE(base::Is(qob.error(), ErrDamaged)) << c.name;
    }
  }
}

// The first bytes of a 64-bit little-endian ELF program whose image ends
// at byte 128: its header, and a section header table of one entry there.
std::string elfProgram() {
  std::string h(128, '\0');
  // The literal is split after \x7f because E and F are hex digits and would otherwise be read as
  // part of the escape. The bytes 02 and 01 mark 64-bit and little-endian.
  h.replace(0, 6,
            std::string("\x7f"
                        "ELF\x02\x01",
                        6));
  // The image ends at offset + entry size * entries = 64 + 64 * 1 = 128, the size of the string.
  // The fields are wider than a byte but little-endian, so setting the lowest byte is enough.
  h[40] = 64;  // e_shoff
  h[58] = 64;  // e_shentsize
  h[60] = 1;   // e_shnum
  return h;
}

// A download cut short loses the trailer at the file's end: an ELF
// program with bytes past its own image is a damaged installer, not a
// bare one, and it takes no payload.zip lying beside it.
TEST_F(PayloadTest, ACutDownloadIsDamaged) {
  const std::string zip = zipOf({{"recipe.json", std::string(kRecipe)}, {"qob", "own"}});
  const std::string whole = elfProgram() + zip + trailer(zip.size());
  // The two archives differ only in the program's bytes, so what Qob returns tells which payload
  // was used.
  put("dl/payload.zip", zipOf({{"recipe.json", std::string(kRecipe)}, {"qob", "beside"}}));
  const std::string kCut =
      "installer: damaged or incomplete download: the file ends before its payload does";
  struct Case {
    std::string name, content, want;
  };
  // want is empty for the program's own payload, "beside" for the neighbour, or else the error
  // text. Byte 129 is already one past the 128-byte image, so a single leftover byte counts as a
  // cut. In the last case no ELF header tells where the program ends, so the extra bytes cannot be
  // recognised and the search goes on.
  const Case cases[] = {
      {"whole", whole, ""},
      {"bare program", elfProgram(), "beside"},
      {"cut in the trailer", whole.substr(0, whole.size() - 3), kCut},
      {"cut in the archive", whole.substr(0, 128 + zip.size() / 2), kCut},
      {"one byte past the program", whole.substr(0, 129), kCut},
      {"magic changed", whole.substr(0, whole.size() - 1) + "2", kCut},
      {"not an ELF program", "PROGRAM" + zip, "beside"},
  };
  for (const Case& c : cases) {
    // Each case rewrites the same path, so the payload.zip in that folder is a candidate every
    // time.
    const std::string exe = put("dl/qob-installer", c.content);
    base::Result<Payload> p = payloadOf(exe);
    if (p) {
      EXPECT_EQ(p->Qob().value_or("?"), c.want == "" ? "own" : c.want) << c.name;
    } else {
      EXPECT_EQ(p.error().message(), c.want) << c.name;
      EXPECT_TRUE(base::Is(p.error(), ErrDamaged)) << c.name;
    }
  }
  // A real program ends with its image: this test program is a bare one.
  EXPECT_TRUE(base::Is(ReadPayload("/proc/self/exe").error(), ErrNoPayload));
}

TEST_F(PayloadTest, SearchOrderOfTheRunningProgram) {
  const std::string good = zipOf({{"recipe.json", std::string(kRecipe)}, {"qob", "beside"}});
  std::string bundled = zipOf({{"recipe.json", std::string(kRecipe)}, {"qob", "bundled"}});
  // No trailer and no ELF header: the program itself offers nothing, and the search depends on the
  // files around it.
  const std::string exe = put("App.app/Contents/MacOS/qob-installer", "PROGRAM");
  EXPECT_TRUE(base::Is(payloadOf(exe).error(), ErrNoPayload));
  put("App.app/Contents/MacOS/payload.zip", good);
  EXPECT_EQ(payloadOf(exe)->Qob().value_or("?"), "beside");
  // Both files exist from here on, so the result shows that Resources is preferred to the
  // program's own folder.
  put("App.app/Contents/Resources/payload.zip", bundled);
  EXPECT_EQ(bundledPayload(exe), tmp.Path("App.app/Contents/Resources/payload.zip"));
  EXPECT_EQ(payloadOf(exe)->Qob().value_or("?"), "bundled");
  // A damaged trailer of the program itself ends the search.
  put("App.app/Contents/MacOS/qob-installer", "PROGRAM" + trailer(0));
  // Two good payload.zip files are still in place, yet neither is used.
  EXPECT_EQ(payloadOf(exe).error().message(), kBadTrailer);
  // A directory is not a payload file.
  const std::string other = put("Other/MacOS/qob-installer", "PROGRAM");
  ASSERT_FALSE(base::fs::MkdirAll(tmp.Path("Other/Resources/payload.zip")));
  // An empty path stands for no bundled payload.
  EXPECT_EQ(bundledPayload(other), "");
  EXPECT_FALSE(isRegular(tmp.Path("Other/Resources/payload.zip")));
}

}  // namespace
}  // namespace qob::gui::installer
