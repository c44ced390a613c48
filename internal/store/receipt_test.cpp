/*
 * Checks receipts against real temporary directories: the exact bytes and mode written, what is
 * read back, the errors for unusable names and broken files, the refusal of nested receipt
 * directories, and the two listings. Tests that touch the disk make their own TempDir and use it
 * or a path below it as the data home, so none depends on another's files. WriteNestedReceipts
 * lays out one tree that both listing tests use, and the per-name reader is checked by comparing
 * it with the full listing.
 */
#include "internal/store/receipt.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::store {
namespace {

using tests::support::TempDir;

const std::string kDigest = "sha256:" + std::string(64, 'd');

// Sets every optional field, with a three-part platform, entrypoints out of sorted order and half
// a second in the time, so each of these conversions is exercised. StorePath stays empty, since it
// is only computed on reading.
Receipt Sample() {
  return Receipt{.Name = "acme/tool",
                 .Version = "1.2.0",
                 .Type = "pkg",
                 .Platform = platform::Platform{.OS = "linux", .Arch = "arm", .Variant = "v7"},
                 .Reference = "registry.example/acme/tool:1.2.0",
                 .Digest = kDigest,
                 .Entrypoints = {{"tool", "bin/tool"}, {"a", "bin/a"}},
                 .InstalledAt = base::Time::Date(2026, 1, 2, 3, 4, 5, 500000000)};
}

TEST(ReceiptTest, WriteThenReadGivesItBackWithItsStorePath) {
  TempDir dir;
  const Receipt r = Sample();
  ASSERT_FALSE(WriteReceipt(dir.path(), r));

  const std::string file = dir.Path("packages/acme/tool/1.2.0/receipt.json");
  // The bytes are compared whole, which fixes key order, indentation, the sorted entrypoints (a
  // before tool) and the final newline; a test that only parsed the file would miss a change in
  // these.
  EXPECT_EQ(dir.Read("packages/acme/tool/1.2.0/receipt.json"),
            "{\n"
            "  \"name\": \"acme/tool\",\n"
            "  \"version\": \"1.2.0\",\n"
            "  \"type\": \"pkg\",\n"
            "  \"platform\": {\n"
            "    \"os\": \"linux\",\n"
            "    \"arch\": \"arm\",\n"
            "    \"variant\": \"v7\"\n"
            "  },\n"
            "  \"reference\": \"registry.example/acme/tool:1.2.0\",\n"
            "  \"digest\": \"" +
                kDigest +
                "\",\n"
                "  \"entrypoints\": {\n"
                "    \"a\": \"bin/a\",\n"
                "    \"tool\": \"bin/tool\"\n"
                "  },\n"
                "  \"installed_at\": \"2026-01-02T03:04:05.5Z\"\n"
                "}\n");
  EXPECT_EQ(tests::support::ModeOf(file), 0600u);
  // The temporary file must be gone: the rename leaves receipt.json alone in the directory.
  EXPECT_EQ(tests::support::Names(dir.Path("packages/acme/tool/1.2.0")),
            std::vector<std::string>{"receipt.json"});

  base::Result<Receipt> got = ReadReceipt(dir.path(), "acme/tool", "1.2.0");
  ASSERT_TRUE(got) << got.error().message();
  // Reading fills in StorePath, the one field in which the result may differ from what was
  // written.
  Receipt want = r;
  want.StorePath = dir.Path("store/acme/tool/1.2.0/linux-arm-v7");
  EXPECT_EQ(*got, want);
  EXPECT_EQ(got->StorePath, PackageStoreDir(dir.path(), "acme/tool", "1.2.0", r.Platform));
}

TEST(ReceiptTest, EmptyOptionalFieldsAreLeftOut) {
  TempDir dir;
  // Platform, Digest and Entrypoints are unset, so their keys must be missing from the file
  // instead of appearing as null or empty values.
  ASSERT_FALSE(WriteReceipt(dir.path(), {.Name = "hello",
                                         .Version = "1.0.0",
                                         .Type = "generic",
                                         .Reference = "hello:1.0.0",
                                         .InstalledAt = base::Time::Date(2026, 1, 2, 3, 4, 5)}));
  EXPECT_EQ(dir.Read("packages/hello/1.0.0/receipt.json"),
            "{\n"
            "  \"name\": \"hello\",\n"
            "  \"version\": \"1.0.0\",\n"
            "  \"type\": \"generic\",\n"
            "  \"reference\": \"hello:1.0.0\",\n"
            "  \"installed_at\": \"2026-01-02T03:04:05Z\"\n"
            "}\n");
  EXPECT_EQ(ReadReceipt(dir.path(), "hello", "1.0.0")->StorePath,
            dir.Path("store/hello/1.0.0/neutral"));
}

TEST(ReceiptTest, StorePathComesFromTheStoredIdentity) {
  TempDir dir;
  // The file sits under hello 1.0.0 but records other 2.0. It also has an upper-case key, an
  // unknown key and a time with an offset, which the decoder must all accept.
  dir.Put(
      "packages/hello/1.0.0/receipt.json",
      R"({"NAME":"other","version":"2.0","type":"pkg","platform":{"os":"darwin","arch":"arm64"},)"
      R"("reference":"r","installed_at":"2026-01-02T04:04:05+01:00","extra":1})");
  base::Result<Receipt> r = ReadReceipt(dir.path(), "hello", "1.0.0");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Name, "other");
  EXPECT_EQ(r->StorePath, dir.Path("store/other/2.0/darwin-arm64"));
  // 04:04:05 at +01:00 is 03:04:05 in UTC.
  EXPECT_EQ(r->InstalledAt, base::Time::Date(2026, 1, 2, 3, 4, 5));
}

TEST(ReceiptTest, ReadErrors) {
  TempDir dir;
  base::Result<Receipt> missing = ReadReceipt(dir.path(), "hello", "1.0.0");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::fs::IsNotExist(missing.error()));

  // The prefix shows which stage failed: the JSON parser or a field's type, the time, or the
  // identity check in DecodeReceipt, which begins its message with the word receipt.
  const struct {
    const char* content;
    const char* want_prefix;
  } cases[] = {
      {"{", "json: "},
      {R"({"name":1})", "json: cannot unmarshal number into field name of type string"},
      {R"({"name":"hello","version":"1","installed_at":"yesterday"})", "parsing time"},
      // A recorded identity that cannot be a path never becomes a store path.
      {R"({"name":"../../etc","version":"1"})", "receipt "},
      {R"({"name":"a//b","version":"1"})", "receipt "},
      {R"({"name":"hello","version":".."})", "receipt "},
  };
  for (const auto& c : cases) {
    dir.Put("packages/hello/1.0.0/receipt.json", c.content);
    base::Result<Receipt> r = ReadReceipt(dir.path(), "hello", "1.0.0");
    ASSERT_FALSE(r) << c.content;
    EXPECT_TRUE(r.error().message().starts_with(c.want_prefix)) << r.error().message();
    // The listing decodes the same file, so a single broken receipt makes it fail as a whole.
    EXPECT_FALSE(ListInstalled(dir.path())) << c.content;
  }
}

TEST(ReceiptTest, NamesAndVersionsThatCannotBePathsAreRefused) {
  TempDir dir;
  // The wanted texts are complete messages. The version with a NUL is built with an explicit
  // length, because a plain literal would end at the NUL.
  const struct {
    std::string name, version, want;
  } cases[] = {
      {"../x", "1", "invalid package name \"../x\""},
      {"Acme", "1", "invalid package name \"Acme\""},
      {"a//b", "1", "invalid package name \"a//b\": empty or \".\" path element"},
      {"a/", "1", "invalid package name \"a/\": empty or \".\" path element"},
      {"a/./b", "1", "invalid package name \"a/./b\": empty or \".\" path element"},
      {"a/.", "1", "invalid package name \"a/.\": empty or \".\" path element"},
      {"a", "..", "invalid version \"..\""},
      {"a", "1/2", "invalid version \"1/2\""},
      {"a", " ", "invalid version \" \""},
      {"a", std::string("1\0x", 3), "invalid version \"1\\x00x\": holds a control character"},
      {"a", "1\n2", "invalid version \"1\\n2\": holds a control character"},
      {"a", " 1", "invalid version \" 1\": has white space at an end"},
  };
  for (const auto& c : cases) {
    base::Error w = WriteReceipt(dir.path(), {.Name = c.name, .Version = c.version});
    EXPECT_EQ(w.message(), c.want);
    // Reading and writing share CheckIdentity, so the message must be the same for both.
    base::Result<Receipt> r = ReadReceipt(dir.path(), c.name, c.version);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_TRUE(tests::support::Names(dir.path()).empty());
}

// a@b and a/b@c would share packages/a/b; removing one would remove the
// other's receipt too.
TEST(ReceiptTest, ReceiptDirectoriesNeverNest) {
  TempDir dir;
  // Takes packages/a/b as a receipt directory, which is also where the versions of a/b would go.
  ASSERT_FALSE(WriteReceipt(dir.path(), {.Name = "a", .Version = "b"}));
  base::Error inner = WriteReceipt(dir.path(), {.Name = "a/b", .Version = "c"});
  EXPECT_EQ(inner.message(), "a/b@c: receipt directory " + dir.Path("packages/a/b/c") +
                                 " lies inside the receipt directory " + dir.Path("packages/a/b") +
                                 " of another package");

  TempDir other;
  // The opposite order: the longer name is there first, so the walk below packages/a/b finds
  // c/receipt.json.
  ASSERT_FALSE(WriteReceipt(other.path(), {.Name = "a/b", .Version = "c"}));
  base::Error outer = WriteReceipt(other.path(), {.Name = "a", .Version = "b"});
  EXPECT_EQ(outer.message(), "a@b: receipt directory " + other.Path("packages/a/b") +
                                 " holds the receipts of other packages");
  // Once the longer name is removed, the empty directory it leaves is free.
  ASSERT_FALSE(base::fs::RemoveAll(ReceiptDir(other.path(), "a/b", "c")));
  // packages/a/b still exists but holds no receipt, and only receipts count as a conflict.
  EXPECT_FALSE(WriteReceipt(other.path(), {.Name = "a", .Version = "b"}));
  // Rewriting a receipt is fine.
  EXPECT_FALSE(WriteReceipt(other.path(), {.Name = "a", .Version = "b", .Type = "pkg"}));
  EXPECT_EQ(ReadReceipt(other.path(), "a", "b")->Type, "pkg");
}

TEST(ListInstalledTest, NoPackagesDirectoryIsAnEmptyList) {
  TempDir dir;
  // The data home itself is missing here, not just its packages directory.
  base::Result<std::vector<Receipt>> list = ListInstalled(dir.Path("nothing/here"));
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_TRUE(list->empty());
}

// Receipts of nested names (acme's versions beside acme/tool's directory)
// and, in zeta's directories, leftovers of an interrupted write and a file
// that is no receipt.
void WriteNestedReceipts(const TempDir& dir) {
  // With 1.9.0 and 1.10.0 the byte order and the numeric order differ, so a listing shows which
  // one it uses.
  for (const auto& [name, version] :
       std::vector<std::pair<std::string, std::string>>{{"zeta", "1.0.0"},
                                                        {"acme/tool", "1.9.0"},
                                                        {"acme/tool", "1.10.0"},
                                                        {"acme", "2.0.0"},
                                                        {"acme/tool/extra", "0.1"}}) {
    ASSERT_FALSE(WriteReceipt(dir.path(), {.Name = name, .Version = version}));
  }
  // Neither file is named receipt.json. The first is not valid JSON, so a listing that decoded it
  // would fail.
  dir.Put("packages/zeta/1.0.0/.receipt-123.json", "{");
  dir.Put("packages/zeta/notes.txt", "x");
}

TEST(ListInstalledTest, EveryReceiptSortedByNameThenVersionBytes) {
  TempDir dir;
  WriteNestedReceipts(dir);  // leftovers and other files are not receipts

  base::Result<std::vector<Receipt>> list = ListInstalled(dir.path());
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> got;
  for (const Receipt& r : *list) {
    got.push_back(r.Name + "@" + r.Version);
    EXPECT_EQ(r.StorePath, PackageStoreDir(dir.path(), r.Name, r.Version, std::nullopt));
  }
  // 1.10.0 precedes 1.9.0 since the character 1 is less than 9, and acme precedes the names it
  // begins.
  EXPECT_EQ(got, (std::vector<std::string>{"acme@2.0.0", "acme/tool@1.10.0", "acme/tool@1.9.0",
                                           "acme/tool/extra@0.1", "zeta@1.0.0"}));
}

// The per-name reader gives exactly what the whole listing gives for each
// name, in nested trees too (acme's versions beside acme/tool's
// directory), and nothing for a name with no directory.
TEST(ListVersionsTest, ThePackagesOwnEntriesOfTheWholeListing) {
  TempDir dir;
  WriteNestedReceipts(dir);
  // A receipt that records another name than its directory's is left out.
  ASSERT_FALSE(WriteReceipt(dir.path(), {.Name = "other", .Version = "3.0"}));
  // WriteReceipt derives the directory from the name, so the mismatch is made by moving the file
  // afterwards.
  ASSERT_FALSE(base::fs::MkdirAll(dir.Path("packages/zeta/3.0")));
  ASSERT_EQ(::rename(dir.Path("packages/other/3.0/receipt.json").c_str(),
                     dir.Path("packages/zeta/3.0/receipt.json").c_str()),
            0);

  base::Result<std::vector<Receipt>> all = ListInstalled(dir.path());
  ASSERT_TRUE(all) << all.error().message();
  // absent and acme/none have no directory; other has one whose 3.0 has lost its receipt. All
  // three must give an empty list.
  for (const std::string name :
       {"zeta", "acme", "acme/tool", "acme/tool/extra", "other", "absent", "acme/none"}) {
    SCOPED_TRACE(name);
    std::vector<Receipt> want;
    for (const Receipt& r : *all) {
      if (r.Name == name &&
          tests::support::Exists(ReceiptDir(dir.path(), name, r.Version) + "/receipt.json")) {
        want.push_back(r);
      }
    }
    base::Result<std::vector<Receipt>> got = ListVersions(dir.path(), name);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want);
  }
  // An invalid name is an error, unlike an unknown one, which gives an empty list.
  EXPECT_FALSE(ListVersions(dir.path(), "../escape"));
}

TEST(VariantDirTest, NeutralOrThePlatformWithDashes) {
  using P = platform::Platform;
  EXPECT_EQ(VariantDir(std::nullopt), "neutral");
  EXPECT_EQ(VariantDir(P{}), "neutral");
  // A variant alone does not make a platform directory: without OS and architecture the result is
  // still neutral.
  EXPECT_EQ(VariantDir(P{.Variant = "v7"}), "neutral");
  EXPECT_EQ(VariantDir(P{.OS = "linux", .Arch = "amd64"}), "linux-amd64");
  EXPECT_EQ(VariantDir(P{.OS = "linux", .Arch = "arm", .Variant = "v7"}), "linux-arm-v7");
  EXPECT_EQ(PackageStoreDir("/d", "acme/tool", "1.0", P{.OS = "darwin", .Arch = "arm64"}),
            "/d/store/acme/tool/1.0/darwin-arm64");
  EXPECT_EQ(ReceiptDir("/d", "acme/tool", "1.0"), "/d/packages/acme/tool/1.0");
}

}  // namespace
}  // namespace qob::store
