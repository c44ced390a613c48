// Manifests of many files: Unmarshal decodes the files as the text is read
// and Marshal writes them as they are made, with the results of the whole
// JSON value, in a fraction of its memory.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/fs.hpp"
#include "core/base/io.hpp"
#include "core/base/json.hpp"
#include "internal/manifest/manifest.hpp"
#include "tests/support/heap_peak.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::manifest {
namespace {

// A generic package of n files named as a built tree names them.
Manifest ManyFiles(int n) {
  Manifest m{.SchemaVersion = 2, .Name = "bench/many", .Version = "1.0.0", .Type = "generic"};
  m.Files.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    m.Files.push_back({.Path = fmt::format("share/many/d{}/f{}", i / 100, i),
                       .Digest = fmt::format("sha256:{:064x}", i),
                       .Size = i,
                       .Mode = 0644});
  }
  return m;
}

// What the decoder of the whole JSON value makes of text: the manifest, or
// the error's text.
std::string TreeDecoded(std::string_view text) {
  base::Result<base::json::Value> value = base::json::Parse(text);
  if (!value) return "error: " + value.error().message();
  Manifest m;
  if (base::Error err = FromJSON(*value, m)) return "error: " + err.message();
  base::Result<std::string> again = Marshal(m);
  return again ? *again : "error: " + again.error().message();
}

std::string StreamDecoded(std::string_view text) {
  base::Result<Manifest> m = Unmarshal(text);
  if (!m) return "error: " + m.error().message();
  base::Result<std::string> again = Marshal(*m);
  return again ? *again : "error: " + again.error().message();
}

// Every way the files member can be written, well or badly: the streamed
// decoder keeps the tree decoder's result and its first error, whatever
// else in the text is wrong before or after.
TEST(StreamedFiles, DecodeAsTheWholeValueDoes) {
  const std::string f1 = R"({"path":"a","digest":"sha256:1","size":1,"mode":420})";
  const std::string f2 = R"({"path":"b","digest":"sha256:2","size":2})";
  const std::string head = R"("schema_version":2,"name":"x","version":"1","type":"generic")";
  const std::string cases[] = {
      "{" + head + ",\"files\":[" + f1 + "," + f2 + "]}",
      "{" + head + ",\"files\":[]}",
      "{" + head + ",\"files\":null}",
      "{" + head + "}",
      "{" + head + ",\"files\":[null," + f1 + "]}",
      // Letter case, and a member named twice: the tree keeps the last
      // value of a name and prefers the exact name.
      "{" + head + ",\"Files\":[" + f1 + "]}",
      "{" + head + ",\"FILES\":[" + f1 + "],\"files\":[" + f2 + "]}",
      "{" + head + ",\"files\":[" + f2 + "],\"Files\":[" + f1 + "]}",
      "{" + head + ",\"Files\":[" + f2 + "],\"fILES\":[" + f1 + "]}",
      "{" + head + ",\"files\":[" + f1 + "],\"files\":[" + f2 + "]}",
      "{" + head + ",\"files\":[" + f1 + "],\"files\":null}",
      "{" + head + ",\"files\":\"x\",\"files\":[" + f2 + "]}",
      R"({"files":[{"path":"a","size":"1"}],"files":[)" + f2 + "]," + head + "}",
      // Files elsewhere than in the top-level object are no manifest's.
      "{" + head + ",\"project\":{\"files\":[" + f1 + "]},\"files\":[" + f2 + "]}",
      "[{" + head + ",\"files\":[" + f1 + "]}]",
      // Type errors: of the member, of an element, of a field, in order.
      "{" + head + ",\"files\":{\"path\":\"a\"}}",
      "{" + head + ",\"files\":\"a\"}",
      "{" + head + ",\"files\":[\"a\"]}",
      "{" + head + ",\"files\":[" + f1 + ",[1]]}",
      "{" + head + R"(,"files":[{"path":"a","size":"1"},{"path":2}]})",
      "{" + head + R"(,"files":[{"path":"a","size":1.5}]})",
      "{" + head + R"(,"files":[{"path":"a","mode":-1}]})",
      R"({"name":1,"files":[{"path":2}]})",
      R"({"files":[{"path":2}],"name":1})",
      R"({"files":[{"path":2}],"entrypoints":1})",
      // Syntax, depth and the text's own errors come before any type error.
      R"({"files":[{"path":2}],"name":)",
      R"({"files":[{"path":"a"},])",
      R"({"files":[{"path":"a"}]} x)",
      R"({"files":[{"path":"a","x":)" + std::string(70, '[') + std::string(70, ']') + "}]}",
      "{\"files\":[" + std::string(70, '[') + std::string(70, ']') + "]}",
      "\xEF\xBB\xBF{\"files\":[]}",
      "{\"files\":[{\"path\":\"\xFF\"}]}",
      "",
  };
  tests::support::TempDir tmp;
  for (const std::string& text : cases) {
    const std::string tree = TreeDecoded(text);
    EXPECT_EQ(StreamDecoded(text), tree) << text;
    // The file reader, which reads the text in pieces, fails alike.
    if (!tree.starts_with("error: ")) continue;
    tmp.Put("m.json", text);
    base::Result<Manifest> read = Read(tmp.Path("m.json"));
    ASSERT_FALSE(read) << text;
    EXPECT_EQ("error: " + read.error().message(),
              "error: parse package manifest: " + tree.substr(7))
        << text;
  }
  // The file system's errors come unchanged.
  base::Result<Manifest> dir = Read(tmp.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "read " + tmp.path() + ": is a directory");
  base::Result<Manifest> missing = Read(tmp.Path("none.json"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::fs::IsNotExist(missing.error())) << missing.error().message();
}

// Marshal, MarshalTo and the encoding of the whole value write the same
// bytes, with files and without.
TEST(StreamedFiles, WriteAsTheWholeValueDoes) {
  for (int n : {0, 1, 3, 1000}) {
    Manifest m = ManyFiles(n);
    m.Description = "<&> \xE2\x80\xA8";
    base::Result<std::string> whole = base::json::Encode(ToJSON(m));
    ASSERT_TRUE(whole) << whole.error().message();
    base::Result<std::string> text = Marshal(m);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, *whole + "\n") << n;
    base::StringWriter out;
    EXPECT_FALSE(MarshalTo(m, out));
    EXPECT_EQ(out.str(), *text) << n;
    EXPECT_EQ(StreamDecoded(*text), *text) << n;
  }
}

// The heap that reading and writing a manifest of many files takes, per
// file, counted block by block: the same figure on any machine, however
// busy. A 100,000-file package is to stay under 64 MiB in all, with the
// program's own 12 MiB about 540 bytes a file, of which its record takes
// some 230: decoding may add little to the record (the whole JSON value
// added some 450 a file), reading the file (never held whole) and
// validating it a little more, and writing nearly nothing. Measured on
// 10,000 files, as bytes a file: 100,000 would take long under the
// sanitizers.
TEST(StreamedFiles, ManyFilesCostTheirRecordsOnly) {
  if (!tests::support::HeapPeak::Supported())
    GTEST_SKIP() << "the heap is counted in sanitizer builds";
  constexpr int kFiles = 10000;
  const Manifest m = ManyFiles(kFiles);
  base::Result<std::string> text = Marshal(m);
  ASSERT_TRUE(text);

  std::size_t decode_peak = 0;
  std::size_t record = 0;
  {
    tests::support::HeapPeak heap;
    base::Result<Manifest> decoded = Unmarshal(*text);
    ASSERT_TRUE(decoded);
    decode_peak = heap.Peak();
    record = heap.Now();
    EXPECT_EQ(*decoded, m);
  }
  // The file reader holds neither the text nor its tree; it also validates.
  tests::support::TempDir tmp;
  const std::string path = tmp.Put("zorvik-package.json", *text);
  std::size_t read_peak = 0;
  {
    tests::support::HeapPeak heap;
    base::Result<Manifest> read = Read(path);
    ASSERT_TRUE(read) << read.error().message();
    read_peak = heap.Peak();
  }
  std::size_t write_peak = 0;
  {
    tests::support::HeapPeak heap;
    struct Counting : base::Writer {
      base::Error Write(std::string_view data) override {
        bytes += data.size();
        return {};
      }
      base::Error Flush() override { return {}; }
      std::size_t bytes = 0;
    } out;
    ASSERT_FALSE(MarshalTo(m, out));
    write_peak = heap.Peak();
    EXPECT_EQ(out.bytes, text->size());
  }
  std::printf(
      "%d files, a %zu-byte text: decoding peaks at %zu bytes a file, keeps %zu a file; "
      "reading the file peaks at %zu a file; writing peaks at %zu bytes in all\n",
      kFiles, text->size(), decode_peak / kFiles, record / kFiles, read_peak / kFiles, write_peak);
  EXPECT_LT(decode_peak / kFiles, 400u);
  EXPECT_LT(read_peak / kFiles, 450u);
  EXPECT_LT(write_peak, std::size_t{1} << 20);
}

}  // namespace
}  // namespace qob::manifest
