/*
 * Checks the digest functions in two stages. Fixed SHA-256 and SHA-512 values first pin down the
 * one-shot helpers, which then serve as the reference for the streamed and file digests, so a
 * failure in the known values makes the later comparisons meaningless. The file tests write real
 * files into a temporary directory and also check the byte count and the error text.
 */
#include "core/base/hash.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::base {
namespace {

constexpr std::string_view kEmptySHA256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kAbcSHA256 =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr std::string_view kAbcSHA512 =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
    "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";

TEST(Hash, KnownDigests) {
  EXPECT_EQ(SHA256Hex(""), kEmptySHA256);
  EXPECT_EQ(SHA256Hex("abc"), kAbcSHA256);
  EXPECT_EQ(SHA512Hex("abc"), kAbcSHA512);
  EXPECT_EQ(SHA256Digest("abc"), "sha256:" + std::string(kAbcSHA256));
  // The explicit length 4 is needed because the literal starts with a NUL, which would otherwise
  // end it at once. Byte 0x0f must keep its leading zero, and 0xff must not be sign-extended
  // before the shift.
  EXPECT_EQ(HexEncode(std::string("\x00\x0f\xf0\xff", 4)), "000ff0ff");
}

TEST(Hash, StreamingEqualsOneShot) {
  std::string data(100000, '\0');
  // The i / 256 term shifts each run of 256 bytes by one (index 0 gives 0, index 256 gives 1), so
  // neighbouring runs differ.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 256);
  for (Hasher::Algorithm algorithm : {Hasher::Algorithm::kSHA256, Hasher::Algorithm::kSHA512}) {
    Hasher h(algorithm);
    // Uneven pieces, an empty one among them.
    for (size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 % 9973 + 1) {
      // The steps go 1, 4, 13, 40, 121 and never exceed 9973; substr cuts the last piece at the
      // end of data.
      h.Update(std::string_view(data).substr(at, step));
      h.Update("");
    }
    const std::string want =
        algorithm == Hasher::Algorithm::kSHA256 ? SHA256Hex(data) : SHA512Hex(data);
    // Moved after the updates, so the digest state must travel along.
    Hasher moved = std::move(h);
    const std::string raw = moved.Finish();
    EXPECT_EQ(HexEncode(raw), want);
    EXPECT_EQ(raw.size(), algorithm == Hasher::Algorithm::kSHA256 ? 32u : 64u);
  }
}

TEST(Hash, IsSHA256Digest) {
  const std::string hex(kAbcSHA256);
  struct Case {
    std::string text;
    bool ok;
  };
  // The "../" case swaps three digits for three characters: the length stays 71 and only the digit
  // check can reject it.
  const Case cases[] = {
      {"sha256:" + hex, true},
      {"sha256:" + std::string(64, '0'), true},
      {hex, false},                               // no algorithm
      {"sha256:" + hex.substr(1), false},         // 63 digits
      {"sha256:" + hex + "0", false},             // 65 digits
      {"SHA256:" + hex, false},                   // algorithm in upper case
      {"sha256:" + std::string(64, 'A'), false},  // upper-case hex
      {"sha256:" + std::string(63, 'a') + "g", false},
      {"sha512:" + hex, false},
      {"sha256:../" + hex.substr(3), false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSHA256Digest(c.text), c.ok) << c.text;
}

class DigestFileTest : public ::testing::Test {
 protected:
  tests::support::TempDir tmp_;
  // Initialised from tmp_, which must therefore stay declared first.
  const std::string& dir_ = tmp_.path();
};

TEST_F(DigestFileTest, DigestsAndCountsContent) {
  // Sizes around the read chunk so that partial and exact chunks both occur.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // 253 does not divide the chunk size, so the second chunk starts at 36, not 0, and swapped
  // chunks would change the digest.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 253);
  for (const std::string& content :
       {std::string(), std::string("abc"), big, big.substr(0, 1 << 20), big.substr(0, 256 << 10)}) {
    const std::string path = dir_ + "/f";
    ASSERT_FALSE(fs::WriteFile(path, content));
    Result<FileDigest> got = DigestFile(path);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->digest, SHA256Digest(content));
    EXPECT_EQ(got->size, static_cast<int64_t>(content.size()));
  }
}

TEST_F(DigestFileTest, ErrorsAreFileErrors) {
  Result<FileDigest> missing = DigestFile(dir_ + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/missing: no such file or directory");
  EXPECT_TRUE(fs::IsNotExist(missing.error()));

  // A directory opens for reading without error; the failure comes from the first read.
  Result<FileDigest> dir = DigestFile(dir_);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "read " + dir_ + ": is a directory");
}

}  // namespace
}  // namespace qob::base
