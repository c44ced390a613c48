// The image layout writer: layers read back by an independent tar reader,
// their reproducible bytes, verified blobs that never reach their final
// name when wrong, and the layout's two top files.

#include "internal/image/layout.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/fs.hpp"
#include "core/base/hash.hpp"
#include "core/base/json.hpp"
#include "internal/image/test_util.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::image {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LayerEntries;
using tests::support::ModeOf;
using tests::support::Names;
using tests::support::TempDir;

// A reader over text, in pieces of at most chunk bytes.
base::ReadFunc TextReader(std::string text, std::size_t chunk = 1 << 20) {
  // The remaining text sits behind a shared pointer, so copies of the returned reader go on from
  // one common position instead of each starting over.
  auto rest = std::make_shared<std::string>(std::move(text));
  return [rest, chunk](char* buf, std::size_t size) -> base::Result<std::size_t> {
    // With chunk 4 and the 11 bytes of "layer bytes", calls with a big enough buffer return 4, 4,
    // 3 and then 0; the zero is how the end of the text shows.
    const std::size_t n = std::min({size, chunk, rest->size()});
    std::copy_n(rest->data(), n, buf);
    rest->erase(0, n);
    return n;
  };
}

// Hashes and measures content, so the result fits it exactly. Tests that need a mismatch change
// the returned fields or stream other bytes against it.
oci::Descriptor DescriptorOf(std::string_view content) {
  return oci::DescriptorFor(kMediaTypeLayer, content);
}

class LayoutTest : public ::testing::Test {
 protected:
  std::string Blobs() const { return tmp_.Path("blobs/sha256"); }
  std::string BlobFile(const oci::Descriptor& d) const { return l_.blobPath(d.digest); }

  // Must stay declared before l_: members are constructed in declaration order, and the
  // initializer of l_ reads tmp_.path().
  TempDir tmp_;
  layout l_{tmp_.path()};
};

TEST_F(LayoutTest, LayerEntriesComeWithTheirParentsOnceAndFixedHeaders) {
  base::Result<layerWriter> w = l_.newLayer();
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_FALSE(w->bytes("/a/b/c", 0755, "run"));
  ASSERT_FALSE(w->bytes("/a/d", 0644, "data!"));
  ASSERT_FALSE(w->bytes("/a/b/e", 0600, ""));
  ASSERT_FALSE(w->symlink("/usr/local/bin/tool", "/a/b/c"));
  ASSERT_FALSE(w->dir("/a"));  // written already: nothing more
  base::Result<layerWriter::Closed> c = w->close();
  ASSERT_TRUE(c) << c.error().message();

  // Entries come in writing order, each missing parent just ahead of the first child that needs
  // it. "a/" is not repeated for /a/d, and the three "usr" directories appear only once the
  // symlink asks for them. The number before the last column is the size: 3 for "run", 5 for
  // "data!".
  EXPECT_THAT(LayerEntries(BlobFile(c->descriptor)),
              ElementsAre("a/ dir 755 0:0 : 0 0 -", "a/b/ dir 755 0:0 : 0 0 -",
                          "a/b/c file 755 0:0 : 0 3 -", "a/d file 644 0:0 : 0 5 -",
                          "a/b/e file 600 0:0 : 0 0 -", "usr/ dir 755 0:0 : 0 0 -",
                          "usr/local/ dir 755 0:0 : 0 0 -", "usr/local/bin/ dir 755 0:0 : 0 0 -",
                          "usr/local/bin/tool link 777 0:0 : 0 0 /a/b/c"));
  EXPECT_EQ(c->descriptor.media_type, kMediaTypeLayer);
  base::Result<std::string> blob = base::fs::ReadFile(BlobFile(c->descriptor));
  ASSERT_TRUE(blob);
  EXPECT_EQ(c->descriptor.digest, base::SHA256Digest(*blob));
  EXPECT_EQ(c->descriptor.size, static_cast<int64_t>(blob->size()));
  // The blob keeps the private mode of its temporary file, since a rename leaves the mode alone.
  EXPECT_EQ(ModeOf(BlobFile(c->descriptor)), 0600u);
  // substr(7) drops "sha256:", which leaves the file name. A single name in the directory also
  // means that no temporary file stayed behind.
  EXPECT_THAT(Names(Blobs()), ElementsAre(c->descriptor.digest.substr(7)));
}

// The expected header is built with an explicit length of 10 because it holds zero bytes, at which
// a plain C string would end.
TEST_F(LayoutTest, GzipMemberHasNoNameNoTimeAndAnUnknownSystem) {
  base::Result<layerWriter> w = l_.newLayer();
  ASSERT_TRUE(w);
  ASSERT_FALSE(w->bytes("/f", 0644, "x"));
  base::Result<layerWriter::Closed> c = w->close();
  ASSERT_TRUE(c);
  base::Result<std::string> blob = base::fs::ReadFile(BlobFile(c->descriptor));
  ASSERT_TRUE(blob);
  // magic, deflate, no flags (no name, comment, extra), mtime 0, xfl 0, os 255
  EXPECT_EQ(blob->substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
}

TEST_F(LayoutTest, EmptyLayerIsTheEndOfArchiveMarkerAlone) {
  base::Result<layerWriter> w = l_.newLayer();
  ASSERT_TRUE(w);
  base::Result<layerWriter::Closed> c = w->close();
  ASSERT_TRUE(c) << c.error().message();
  // A tar archive ends with two 512-byte blocks of zeros, hence 1024 bytes. The diff ID covers the
  // uncompressed stream, so the gzip framing has no part in it.
  EXPECT_EQ(c->diffID, base::SHA256Digest(std::string(1024, '\0')));
  EXPECT_THAT(LayerEntries(BlobFile(c->descriptor)), IsEmpty());
}

TEST_F(LayoutTest, SameEntriesGiveTheSameBlobInAnotherLayout) {
  // EXPECT_* is used here because the ASSERT_* macros return without a value on failure, which
  // does not compile in a lambda that returns one.
  auto write = [](const layout& l) {
    base::Result<layerWriter> w = l.newLayer();
    EXPECT_TRUE(w);
    EXPECT_FALSE(w->bytes("/var/lib/qob/store/tool/1.0/neutral/zorvik-package.json", 0644, "{}"));
    // The 300000 bytes arrive in pieces of at most 1000, so the content needs at least 300 reads.
    EXPECT_FALSE(w->file("/opt/big", 0644, 300000, TextReader(std::string(300000, 'z'), 1000)));
    base::Result<layerWriter::Closed> c = w->close();
    EXPECT_TRUE(c);
    return *c;
  };
  TempDir other;
  // The two layouts have different root directories; if a directory or temporary file name leaked
  // into the stream, the digests would differ.
  const layerWriter::Closed a = write(l_), b = write(layout(other.path()));
  EXPECT_EQ(a.descriptor, b.descriptor);
  EXPECT_EQ(a.diffID, b.diffID);
  EXPECT_EQ(tmp_.Read("blobs/sha256/" + a.descriptor.digest.substr(7)),
            other.Read("blobs/sha256/" + b.descriptor.digest.substr(7)));
}

TEST_F(LayoutTest, NamesBeyondTheUstarFieldsAreReadBackWhole) {
  // Without its leading slash this name is 99 bytes long and fits the 100-byte name field of a
  // ustar header.
  const std::string name100 = "/" + std::string(99, 'n');
  // 211 bytes without the slash: too long for the name field, but it can be cut at the inner slash
  // into a prefix of 120 (at most 155) and a name of 90 (at most 100).
  const std::string split = "/" + std::string(120, 'd') + "/" + std::string(90, 'f');
  // No cut helps here: the first part has 200 bytes against a prefix limit of 155, and the last
  // has 120 against a name limit of 100.
  const std::string longName = "/" + std::string(200, 'd') + "/" + std::string(120, 'f');
  // 151 bytes, more than the 100 that the link name field holds.
  const std::string longTarget = "/" + std::string(150, 't');
  struct Case {
    std::string path, target;
  };
  // An empty target marks a regular file, anything else a symlink. The entries with bytes above
  // 0x7f put UTF-8 text once in a name and once in a link target.
  const std::vector<Case> cases = {
      {name100, ""},          {split, ""},
      {longName, ""},         {"/share/caf\xc3\xa9", ""},
      {"/bin/l", longTarget}, {"/bin/u", "/\xc3\xbc"},
  };
  base::Result<layerWriter> w = l_.newLayer();
  ASSERT_TRUE(w);
  for (const Case& c : cases) {
    if (c.target.empty()) {
      ASSERT_FALSE(w->bytes(c.path, 0644, "x"));
    } else {
      ASSERT_FALSE(w->symlink(c.path, c.target));
    }
  }
  base::Result<layerWriter::Closed> closed = w->close();
  ASSERT_TRUE(closed);
  std::vector<std::string> got;
  for (const std::string& line : LayerEntries(BlobFile(closed->descriptor))) {
    // The writer adds parent directories by itself; they are left out so that the rest matches
    // cases one to one and in order.
    if (line.find(" dir ") == std::string::npos) got.push_back(line);
  }
  std::vector<std::string> want;
  for (const Case& c : cases) {
    // Entry names lose their leading slash in the archive, while link targets are kept exactly as
    // given.
    want.push_back(c.path.substr(1) + (c.target.empty() ? " file 644 0:0 : 0 1 -"
                                                        : " link 777 0:0 : 0 0 " + c.target));
  }
  EXPECT_EQ(got, want);
}

TEST_F(LayoutTest, UncleanPathsAreRefusedAndTheLayerLeavesNothing) {
  for (const std::string path : {"relative", "/", "/a/../b", "/a/./b", "/a//b", "/a/", "/..",
                                 "/usr/local/bin/.", "/var/lib/qob/store/../x"}) {
    SCOPED_TRACE(path);
    {
      // The inner scope matters: the writer is never closed, so its destructor has to remove the
      // temporary file before the directory is listed below.
      base::Result<layerWriter> w = l_.newLayer();
      ASSERT_TRUE(w);
      base::Error err = w->bytes(path, 0644, "x");
      EXPECT_THAT(err.message(), HasSubstr("invalid image path"));
      EXPECT_THAT(w->symlink(path, "/t").message(), HasSubstr("invalid image path"));
    }
    EXPECT_THAT(Names(Blobs()), IsEmpty());
  }
}

TEST_F(LayoutTest, FileSourcesMustHoldExactlyTheirSize) {
  {
    base::Result<layerWriter> w = l_.newLayer();
    ASSERT_TRUE(w);
    // The reader ends after 3 of the 5 announced bytes. The tar header already carries the size by
    // then, so the entry cannot be shortened afterwards.
    EXPECT_EQ(w->file("/short", 0644, 5, TextReader("abc")).message(),
              "/short: wrote 3 bytes, expected 5");
  }
  {
    base::Result<layerWriter> w = l_.newLayer();
    ASSERT_TRUE(w);
    // Two bytes fill the announced size, and the third is what raises the error; surplus content
    // is not silently cut off.
    EXPECT_EQ(w->file("/long", 0644, 2, TextReader("abc")).message(),
              "archive/tar: write too long");
  }
  EXPECT_THAT(Names(Blobs()), IsEmpty());
}

TEST_F(LayoutTest, ModesAreMaskedToPermissionBits) {
  base::Result<layerWriter> w = l_.newLayer();
  ASSERT_TRUE(w);
  // 04755 is the setuid bit plus 0755; masking with 0777 leaves 0755, so the bit does not reach
  // the image.
  ASSERT_FALSE(w->bytes("/suid", 04755, "x"));
  base::Result<layerWriter::Closed> c = w->close();
  ASSERT_TRUE(c);
  EXPECT_THAT(LayerEntries(BlobFile(c->descriptor)), ElementsAre("suid file 755 0:0 : 0 1 -"));
}

TEST_F(LayoutTest, VerifiedBlobsReachTheirNameOnlyWhenRight) {
  const std::string content = "layer bytes";
  const oci::Descriptor good = DescriptorOf(content);
  struct Case {
    std::string name;
    std::string stream;
    oci::Descriptor d;
    std::string want;
  };
  // Claims 12 bytes for an 11-byte text under the right digest, so only the size can be at fault.
  oci::Descriptor longer = good;
  longer.size += 1;
  oci::Descriptor other = DescriptorOf("other bytes");
  // The size is set to that of the streamed text so that this case can fail on the digest alone.
  other.size = good.size;
  // In the second case the digest is wrong too, yet the size message is wanted ("size 12, expected
  // 11"): the size is reported ahead of the digest.
  const std::vector<Case> cases = {
      {"one byte short", content, longer,
       fmt::format("size {}, expected {}", good.size, good.size + 1)},
      {"one byte too many", content + "!", good,
       fmt::format("size {}, expected {}", good.size + 1, good.size)},
      {"other content", content, other,
       fmt::format("digest {}, expected {}", good.digest, other.digest)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(l_.putVerified(TextReader(c.stream, 4), c.d).message(), c.want);
    EXPECT_THAT(Names(Blobs()), IsEmpty());
  }
  // The same layout accepts the right content after three failures, so a refused blob does not
  // block a later one.
  ASSERT_FALSE(l_.putVerified(TextReader(content, 4), good));
  EXPECT_EQ(tmp_.Read("blobs/sha256/" + good.digest.substr(7)), content);
  EXPECT_EQ(ModeOf(BlobFile(good)), 0600u);
}

TEST_F(LayoutTest, DigestsAreCheckedBeforeAnythingIsRead) {
  // Malformed digests and well-formed ones of another algorithm get different errors. "sha512:abc"
  // is too short for its algorithm and so counts as malformed, not as unsupported. The digest
  // becomes part of a file path, which is why one holding "../" has to be refused first.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sha512:" + std::string(128, 'a'), "unsupported digest algorithm sha512"},
      {"blake3:abc", "unsupported digest algorithm blake3"},
      {"sha256:ABC", "invalid digest"},
      {"sha512:abc", "invalid digest"},
      {"sha256:../../etc", "invalid digest"},
      {"nodigest", "invalid digest"},
  };
  for (const auto& [digest, want] : cases) {
    SCOPED_TRACE(digest);
    bool read = false;
    // Records any call at all, even one that would yield no bytes.
    base::ReadFunc reader = [&](char*, std::size_t) -> base::Result<std::size_t> {
      read = true;
      return 0;
    };
    EXPECT_THAT(l_.putVerified(reader, {.media_type = "x", .digest = digest, .size = 0}).message(),
                HasSubstr(want));
    EXPECT_FALSE(read);
  }
}

TEST_F(LayoutTest, AnExistingBlobConsumesTheStreamAndStaysUntouched) {
  const std::string content = "shared base layer";
  const oci::Descriptor d = DescriptorOf(content);
  ASSERT_FALSE(l_.putVerified(TextReader(content), d));
  const struct stat before = tests::support::Lstat(BlobFile(d));
  std::size_t consumed = 0;
  base::ReadFunc reader = TextReader(content, 3);
  // Wraps the reader to add up the bytes really handed out; failed reads add nothing.
  base::ReadFunc counting = [&](char* buf, std::size_t size) -> base::Result<std::size_t> {
    base::Result<std::size_t> n = reader(buf, size);
    if (n) consumed += *n;
    return n;
  };
  ASSERT_FALSE(l_.putVerified(counting, d));
  // The stream is drained although the blob is already there, so a caller sees its source read to
  // the end in both cases.
  EXPECT_EQ(consumed, content.size());
  const struct stat after = tests::support::Lstat(BlobFile(d));
  // A new file renamed over the blob would have another inode, and a rewrite in place would move
  // the modification time.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST_F(LayoutTest, ARestartedStreamDropsWhatCameBefore) {
  const std::string content = "the real bytes";
  const oci::Descriptor d = DescriptorOf(content);
  base::Error err = l_.putStream(
      [&](const oci::BlobSink& sink) -> base::Error {
        // The restart has to reset the running hash and byte count along with the file. Otherwise
        // the 7 bytes of "garbage" would count too, giving 21 instead of the 14 expected.
        if (base::Error e = sink.write("garbage")) return e;
        if (base::Error e = sink.restart()) return e;
        return sink.write(content);
      },
      d);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(tmp_.Read("blobs/sha256/" + d.digest.substr(7)), content);
}

TEST_F(LayoutTest, FinishNamesTheRootByTagAndFullName) {
  // The annotation given here must not show up in index.json: the two naming annotations replace
  // the map instead of joining it.
  const oci::Descriptor root{.media_type = std::string(oci::kMediaTypeImageIndex),
                             .digest = base::SHA256Digest("x"),
                             .size = 1,
                             .annotations = {{"dropped", "yes"}}};
  ASSERT_FALSE(l_.finish("zorvik-images/tool", "1.0.0", root));
  EXPECT_EQ(tmp_.Read("oci-layout"), R"({"imageLayoutVersion":"1.0.0"})");
  // The JSON text itself is 30 bytes long, so there is no room for a final newline.
  EXPECT_EQ(tmp_.Read("oci-layout").size(), 30u);
  // Doubled braces are fmt's escape for single ones; the lone {} takes the digest. The full name
  // gains "docker.io/", while the ref name is the bare tag.
  EXPECT_EQ(tmp_.Read("index.json"), fmt::format(R"({{
  "schemaVersion": 2,
  "mediaType": "application/vnd.oci.image.index.v1+json",
  "manifests": [
    {{
      "mediaType": "application/vnd.oci.image.index.v1+json",
      "digest": "{}",
      "size": 1,
      "annotations": {{
        "io.containerd.image.name": "docker.io/zorvik-images/tool:1.0.0",
        "org.opencontainers.image.ref.name": "1.0.0"
      }}
    }}
  ]
}}
)",
                                                 root.digest));
  EXPECT_EQ(ModeOf(tmp_.Path("index.json")) & 0600, 0600u);
}

TEST_F(LayoutTest, ImageConfigurationsAreCompactInTheOCIOrder) {
  ociclient::ImageConfig c;
  c.Created = "2025-01-31T08:00:00Z";
  c.Architecture = "arm";
  c.OS = "linux";
  c.Variant = "v7";
  // The repeated "8080/tcp" must collapse into one member, and "53/udp" sorts ahead of it as text.
  c.Config.ExposedPorts = {"8080/tcp", "53/udp", "8080/tcp"};
  c.Config.Env = {"A=<&>"};
  c.Config.Entrypoint = std::vector<std::string>{"/bin/x"};
  // Set but empty, which the encoding treats like unset: no "Cmd" appears in the expected text.
  c.Config.Cmd = std::vector<std::string>{};
  c.Config.Labels = {{"b", "2"}, {"a", "1"}};
  c.RootFS.Type = "layers";
  c.History = {
      {.Created = "2025-01-31T08:00:00Z", .CreatedBy = "qob store a@1", .Comment = "qob build"}};
  base::Result<oci::Descriptor> d = l_.putJSON(oci::kMediaTypeImageConfig, ToJSON(c));
  ASSERT_TRUE(d) << d.error().message();
  const std::string want =
      R"({"created":"2025-01-31T08:00:00Z","architecture":"arm","os":"linux","variant":"v7",)"
      R"("config":{"ExposedPorts":{"53/udp":{},"8080/tcp":{}},"Env":["A=\u003c\u0026\u003e"],)"
      R"("Entrypoint":["/bin/x"],"Labels":{"a":"1","b":"2"}},"rootfs":{"type":"layers",)"
      R"("diff_ids":[]},"history":[{"created":"2025-01-31T08:00:00Z","created_by":"qob store )"
      R"(a@1","comment":"qob build"}]})";
  EXPECT_EQ(tmp_.Read("blobs/sha256/" + d->digest.substr(7)), want);
  EXPECT_EQ(*d, oci::DescriptorFor(oci::kMediaTypeImageConfig, want));

  ociclient::ImageConfig empty;
  // Architecture, os, config and rootfs stay even when empty, and diff_ids is an empty array
  // rather than null; created, variant and history disappear.
  EXPECT_EQ(*base::json::Encode(ToJSON(empty), {.indent = false}),
            R"({"architecture":"","os":"","config":{},"rootfs":{"type":"","diff_ids":[]}})");
}

}  // namespace
}  // namespace qob::image
