#include "gui/installer/payload.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/fs.hpp"
#include "internal/installerkit/installerkit.hpp"
#include "internal/installerkit/zip_writer.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::gui::installer {
namespace {

constexpr std::string_view kRecipe =
    R"({"product":"Acme Tool","id":"dev.acme.tool","package":"acme/tool","channel":"latest",)"
    R"("key":"1122334455667788","start":"tool"})";

// A zip of the entries, in order, Deflate-compressed.
std::string zipOf(const std::vector<std::pair<std::string, std::string>>& entries,
                  bool deflate = true) {
  std::string out;
  installerkit::StringZipSink sink(&out);
  installerkit::ZipWriter w(sink);
  for (const auto& [name, data] : entries) {
    EXPECT_FALSE(w.Add({.name = name, .deflate = deflate}, data));
  }
  EXPECT_FALSE(w.Finish());
  return out;
}

std::string trailer(uint64_t n) {
  std::string t;
  for (int i = 0; i < 8; ++i) t.push_back(static_cast<char>(n >> (8 * i)));
  return t + "QOBINST1";
}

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
  for (const std::string& path : {put("setup.exe", installerkit::Appended("PROGRAM BYTES", *zip)),
                                  put("payload.zip", *zip)}) {
    base::Result<Payload> p = path.ends_with(".exe") ? ReadPayload(path) : ReadPayloadZip(path);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->Recipe.Product, "Acme Tool");
    EXPECT_EQ(p->Recipe.Options,
              (std::vector<Option>{{.Key = "docs", .Label = "Docs", .Default = true}}));
    EXPECT_EQ(p->License, "MIT\n");
    EXPECT_EQ(p->Icon, "PNG");
    EXPECT_EQ(p->Qob, "#!qob");
  }
}

TEST_F(PayloadTest, Trailers) {
  const std::string zip = zipOf({{"recipe.json", std::string(kRecipe)}, {"qob", "x"}});
  struct Case {
    std::string name, content, want;
  };
  const std::string none = ErrNoPayload.message();
  const Case cases[] = {
      {"short", "QOBINST1", none},
      {"empty", "", none},
      {"no-magic", "PROGRAM" + zip + trailer(zip.size()).substr(0, 8) + "QOBINST2", none},
      {"zero", "PROGRAM" + zip + trailer(0), "installer: damaged payload"},
      {"top-bit", "PROGRAM" + zip + trailer(uint64_t{1} << 63 | 5), "installer: damaged payload"},
      {"too-long", "P" + zip + trailer(zip.size() + 2), "installer: damaged payload"},
      {"exact", zip + trailer(zip.size()), ""},
      {"window", "PK\x05\x06 not the archive" + zip + trailer(zip.size()), ""},
      {"not-zip", "PROGRAM" + std::string(40, 'z') + trailer(40),
       "installer: payload: zip: not a valid zip file"},
  };
  for (const Case& c : cases) {
    base::Result<Payload> p = ReadPayload(put(c.name, c.content));
    EXPECT_EQ(p ? "" : p.error().message(), c.want) << c.name;
  }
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
      {"second-merges",
       {{"recipe.json", recipe}, {"recipe.json", R"({"id":"x_y"})"}, {"qob", "x"}},
       "installer: id \"x_y\" must be letters, digits, '.' and '-'"},
  };
  for (const Case& c : cases) {
    for (bool deflate : {true, false}) {
      base::Result<Payload> p = ReadPayloadZip(put(c.name, zipOf(c.entries, deflate)));
      std::string got = p ? "" : p.error().message();
      EXPECT_EQ(got.substr(0, c.want.empty() ? std::string::npos : c.want.size()), c.want)
          << c.name << ": " << got;
    }
  }
}

// Offsets in a zip written by zipOf with one entry: the central record
// follows the local header and data.
size_t centralRecord(const std::string& zip) { return zip.rfind(std::string("PK\x01\x02", 4)); }

TEST_F(PayloadTest, DamagedEntriesFailWithTheirName) {
  std::string noise;
  for (uint32_t x = 1; noise.size() < 100000;) {
    x = x * 1103515245 + 12345;
    noise.push_back(static_cast<char>(x >> 16));
  }
  std::string zip = zipOf({{"recipe.json", std::string(kRecipe)}, {"junk", noise}});
  // A byte in the middle of the junk entry's data.
  std::string corrupt = zip;
  corrupt[zip.find("junk") + 4 + 50000] ^= 0x55;
  base::Result<Payload> p = ReadPayloadZip(put("corrupt.zip", corrupt));
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().message().starts_with("installer: payload junk: zip: "))
      << p.error().message();

  // A stored entry whose bytes changed fails its CRC-32.
  std::string stored = zipOf({{"recipe.json", std::string(kRecipe)}, {"qob", "abcdef"}}, false);
  stored[stored.find("abcdef")] = 'X';
  p = ReadPayloadZip(put("stored.zip", stored));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "installer: payload qob: zip: checksum error");
}

uint32_t get32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
  return v;
}
void put32(std::string& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// A Deflate entry larger than one read of compressed input, read whole, and
// the same entry with its declared sizes off by a little.
TEST_F(PayloadTest, DeflateStreamMustMatchTheDeclaredSizes) {
  std::string qob;
  for (uint32_t x = 3; qob.size() < (size_t{5} << 20);) {
    x = x * 1103515245 + 12345;
    qob.push_back(static_cast<char>(x >> 16));
    qob.append(x % 7, 'q');
  }
  const std::string zip = zipOf({{"recipe.json", std::string(kRecipe)}, {"qob", qob}});
  const size_t central = centralRecord(zip);
  ASSERT_GT(get32(zip, central + 20), uint32_t{2} << 20);  // several reads of input
  struct Case {
    std::string name;
    size_t field;  // offset in the central record: 20 compressed, 24 size
    int64_t delta;
    std::string want;
  };
  const Case cases[] = {
      {"exact", 24, 0, ""},
      {"stream-longer-than-declared", 24, -1, "installer: payload qob: zip: checksum error"},
      {"stream-shorter-than-declared", 24, 1, "installer: payload qob: zip: checksum error"},
      {"compressed-cut", 20, -4096, "installer: payload qob: zip: corrupt deflate data"},
  };
  for (const Case& c : cases) {
    std::string damaged = zip;
    put32(damaged, central + c.field,
          static_cast<uint32_t>(get32(zip, central + c.field) + c.delta));
    base::Result<Payload> p = ReadPayload(put(c.name, "P" + damaged + trailer(damaged.size())));
    EXPECT_EQ(p ? "" : p.error().message(), c.want) << c.name;
    if (p) {
      EXPECT_EQ(p->Qob, qob) << c.name;
    }
  }
}

TEST_F(PayloadTest, EntryClaimingMoreThan512MiBIsRefusedBeforeAllocating) {
  std::string zip = zipOf({{"recipe.json", std::string(kRecipe)}, {"qob", "x"}});
  // The uncompressed size of the last central record: 2 GiB.
  const size_t at = centralRecord(zip) + 24;
  zip[at] = 0;
  zip[at + 1] = 0;
  zip[at + 2] = 0;
  zip[at + 3] = static_cast<char>(0x80);
  base::Result<Payload> p = ReadPayload(put("big.exe", "P" + zip + trailer(zip.size())));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "installer: payload qob: zip: entry larger than 512 MiB");
}

// One Deflate stream under many central records would be inflated for each
// of them on every start, and declared sizes could add up to far more than
// memory: both are refused before any entry is read.
TEST_F(PayloadTest, SharedStreamsAndHugeTotalsAreRefused) {
  const std::string zip = zipOf(
      {{"recipe.json", std::string(kRecipe)}, {"qob", "x"}, {"junk", std::string(1 << 20, 'j')}});
  const size_t central = centralRecord(zip);  // the last one, of junk
  const size_t end = zip.rfind(std::string("PK\x05\x06", 4));
  const std::string record = zip.substr(central, end - central);
  auto withRecords = [&](int n, uint32_t declared) {
    std::string z = zip.substr(0, central);
    for (int i = 0; i < n; ++i) {
      std::string r = record;
      if (declared != 0) put32(r, 24, declared);
      z += r;
    }
    std::string tail = zip.substr(end);
    const uint32_t records = get32(zip, end + 8) & 0xffff;  // entries on this disk
    const uint32_t count = records - 1 + static_cast<uint32_t>(n);
    tail[8] = tail[10] = static_cast<char>(count);
    tail[9] = tail[11] = static_cast<char>(count >> 8);
    put32(tail, 12, get32(zip, end + 12) + static_cast<uint32_t>((n - 1) * record.size()));
    return z + tail;
  };
  struct Case {
    std::string name, zip, want;
  };
  const Case cases[] = {
      {"one record", withRecords(1, 0), ""},
      {"24 records, one stream", withRecords(24, 0), "installer: payload: zip: entries overlap"},
      {"1.2 GiB declared", withRecords(3, 400u << 20),
       "installer: payload: zip: archive larger than 1024 MiB"},
  };
  for (const Case& c : cases) {
    base::Result<Payload> p = ReadPayloadZip(put(c.name, c.zip));
    EXPECT_EQ(p ? "" : p.error().message(), c.want) << c.name;
  }
}

TEST_F(PayloadTest, SearchOrderOfTheRunningProgram) {
  const std::string good = zipOf({{"recipe.json", std::string(kRecipe)}, {"qob", "beside"}});
  std::string bundled = zipOf({{"recipe.json", std::string(kRecipe)}, {"qob", "bundled"}});
  const std::string exe = put("App.app/Contents/MacOS/qob-installer", "PROGRAM");
  EXPECT_TRUE(base::Is(payloadOf(exe).error(), ErrNoPayload));
  put("App.app/Contents/MacOS/payload.zip", good);
  EXPECT_EQ(payloadOf(exe)->Qob, "beside");
  put("App.app/Contents/Resources/payload.zip", bundled);
  EXPECT_EQ(bundledPayload(exe), tmp.Path("App.app/Contents/Resources/payload.zip"));
  EXPECT_EQ(payloadOf(exe)->Qob, "bundled");
  // A damaged trailer of the program itself ends the search.
  put("App.app/Contents/MacOS/qob-installer", "PROGRAM" + trailer(0));
  EXPECT_EQ(payloadOf(exe).error().message(), "installer: damaged payload");
  // A directory is not a payload file.
  const std::string other = put("Other/MacOS/qob-installer", "PROGRAM");
  ASSERT_FALSE(base::fs::MkdirAll(tmp.Path("Other/Resources/payload.zip")));
  EXPECT_EQ(bundledPayload(other), "");
  EXPECT_FALSE(isRegular(tmp.Path("Other/Resources/payload.zip")));
}

}  // namespace
}  // namespace qob::gui::installer
