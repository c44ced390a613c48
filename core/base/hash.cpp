#include "core/base/hash.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/base/fs.hpp"

namespace qob::base {
namespace {

// The read size of DigestFile. 256 KiB and 1 MiB hash a cached file equally
// fast (within 1%, bench/hash_bench.cpp), 64 KiB and 4 MiB a little slower;
// the smaller buffer stays in the L2 cache when several files are hashed at
// once.
constexpr size_t kDigestChunk = 256 << 10;

const EVP_MD* MdOf(Hasher::Algorithm algorithm) {
  return algorithm == Hasher::Algorithm::kSHA512 ? EVP_sha512() : EVP_sha256();
}

// The digest primitives fail only when memory runs out; there is no sane
// way to go on then.
void Check(int ok) {
  if (ok != 1) std::abort();
}

}  // namespace

struct Hasher::Ctx {
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> md;
};

Hasher::Hasher(Algorithm algorithm) : ctx_(std::make_unique<Ctx>()) {
  ctx_->md.reset(EVP_MD_CTX_new());
  if (!ctx_->md) std::abort();
  Check(EVP_DigestInit_ex(ctx_->md.get(), MdOf(algorithm), nullptr));
}

Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::Update(std::string_view bytes) {
  Check(EVP_DigestUpdate(ctx_->md.get(), bytes.data(), bytes.size()));
}

std::string Hasher::Finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  Check(EVP_DigestFinal_ex(ctx_->md.get(), out, &size));
  return std::string(reinterpret_cast<const char*>(out), size);
}

std::string Hasher::FinishHex() { return HexEncode(Finish()); }

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0xF];
  }
  return out;
}

std::string SHA256Hex(std::string_view bytes) {
  Hasher h(Hasher::Algorithm::kSHA256);
  h.Update(bytes);
  return h.FinishHex();
}

std::string SHA512Hex(std::string_view bytes) {
  Hasher h(Hasher::Algorithm::kSHA512);
  h.Update(bytes);
  return h.FinishHex();
}

std::string SHA256Digest(std::string_view bytes) { return "sha256:" + SHA256Hex(bytes); }

bool IsSHA256Digest(std::string_view text) {
  constexpr std::string_view kPrefix = "sha256:";
  if (text.size() != kPrefix.size() + 64 || !text.starts_with(kPrefix)) return false;
  for (char c : text.substr(kPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<FileDigest> DigestFile(const std::string& path) {
  Result<fs::UniqueFd> fd = fs::OpenRead(path);
  if (!fd) return std::unexpected(fd.error());
  return DigestFd(fd->get(), path);
}

Result<FileDigest> DigestFd(int fd, const std::string& path) {
  // Only a hint: a failure changes nothing.
  (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  const auto buffer = std::make_unique_for_overwrite<char[]>(kDigestChunk);
  Hasher hasher;
  int64_t size = 0;
  while (true) {
    const ssize_t n = ::read(fd, buffer.get(), kDigestChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fs::MakePathError("read", path, errno));
    }
    if (n == 0) break;
    hasher.Update(std::string_view(buffer.get(), static_cast<size_t>(n)));
    size += n;
  }
  return FileDigest{"sha256:" + hasher.FinishHex(), size};
}

}  // namespace qob::base
