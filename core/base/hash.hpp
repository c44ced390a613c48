#pragma once

// Streaming SHA-256 and SHA-512 (OpenSSL EVP, hardware-accelerated where the
// processor has it) and the "sha256:<hex>" digest text of the package model.
// A Hasher is not thread-safe; use one per stream. A moved-from Hasher must
// not be used.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace qob::base {

class Hasher {
 public:
  enum class Algorithm { kSHA256, kSHA512 };
  explicit Hasher(Algorithm algorithm = Algorithm::kSHA256);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;

  void Update(std::string_view bytes);
  // The raw digest of everything written; the hasher must not be used after.
  std::string Finish();
  // Finish as lower-case hex.
  std::string FinishHex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;  // the EVP digest context
};

// Lower-case hex of bytes.
std::string HexEncode(std::string_view bytes);

// Lower-case hex SHA-256 / SHA-512 of bytes.
std::string SHA256Hex(std::string_view bytes);
std::string SHA512Hex(std::string_view bytes);

// "sha256:" + lower-case hex SHA-256 of bytes.
std::string SHA256Digest(std::string_view bytes);

// True when text is "sha256:" followed by exactly 64 lower-case hex digits:
// the only digest form that may become part of a file name.
bool IsSHA256Digest(std::string_view text);

struct FileDigest {
  std::string digest;  // "sha256:<64 hex>"
  int64_t size;        // bytes read
};

// Streams the file at path through SHA-256 in fixed-size chunks (never the
// whole file in memory). Open and read failures are the file system's
// errors (see fs.hpp): "open <path>: ...", "read <path>: is a directory".
Result<FileDigest> DigestFile(const std::string& path);

// The same for the file open as fd, read from its current offset to its end;
// path names it in a read error.
Result<FileDigest> DigestFd(int fd, const std::string& path);

}  // namespace qob::base
