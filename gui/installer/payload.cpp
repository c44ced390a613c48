// Finding and reading the payload.

#include "gui/installer/payload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "core/base/fs.hpp"
#include "core/base/path.hpp"
#include "core/base/selfpath.hpp"
#include "core/zip/zip.hpp"

namespace qob::gui::installer {
namespace {

constexpr std::string_view kMagic = "QOBINST1";
constexpr uint64_t kTrailerSize = 16;

base::Result<Payload> readZip(int fd, uint64_t base, uint64_t size) {
  // The defaults: 512 MiB an entry, 1 GiB for the whole payload.
  base::Result<core::zip::Reader> zip = core::zip::Reader::Open(fd, base, size);
  if (!zip) return std::unexpected(base::Errorf("installer: payload: {}", zip.error()));
  Payload p;
  for (const core::zip::Entry& e : zip->entries()) {
    base::Result<std::string> content = zip->Read(e);
    if (!content) {
      return std::unexpected(base::Errorf("installer: payload {}: {}", e.name, content.error()));
    }
    if (e.name == "recipe.json") {
      if (base::Error err = DecodeRecipe(*content, &p.Recipe)) {
        return std::unexpected(base::Errorf("installer: recipe: {}", err));
      }
    } else if (e.name == "license.txt") {
      p.License = std::move(*content);
    } else if (e.name == "icon.png") {
      p.Icon = std::move(*content);
    } else if (e.name == "qob" || e.name == "qob.exe") {
      p.Qob = std::move(*content);
    }
  }
  if (base::Error err = p.Recipe.Validate()) return std::unexpected(err);
  if (p.Qob.empty())
    return std::unexpected(base::NewError("installer: the payload has no qob binary"));
  return p;
}

base::Result<uint64_t> sizeOf(int fd, const std::string& path) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::unexpected(base::fs::MakePathError("stat", path, errno));
  return static_cast<uint64_t>(st.st_size);
}

std::string& startArg0() {
  static std::string arg0;
  return arg0;
}

// The working directory when the program started.
const std::string& startDir() {
  static const std::string dir = [] {
    char cwd[4096];
    return getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string("/");
  }();
  return dir;
}

}  // namespace

base::Result<Payload> ReadPayload(const std::string& path) {
  base::Result<base::fs::UniqueFd> fd = base::fs::Open(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  base::Result<uint64_t> size = sizeOf(fd->get(), path);
  if (!size) return std::unexpected(size.error());
  if (*size < kTrailerSize) return std::unexpected(ErrNoPayload);
  char trailer[kTrailerSize];
  ssize_t got = pread(fd->get(), trailer, kTrailerSize, static_cast<off_t>(*size - kTrailerSize));
  if (got < 0) return std::unexpected(base::fs::MakePathError("read", path, errno));
  if (static_cast<uint64_t>(got) != kTrailerSize) return std::unexpected(ErrNoPayload);
  if (std::string_view(trailer + 8, 8) != kMagic) return std::unexpected(ErrNoPayload);
  uint64_t raw = 0;
  for (int i = 7; i >= 0; --i) raw = raw << 8 | static_cast<uint8_t>(trailer[i]);
  const int64_t n = static_cast<int64_t>(raw);
  if (n <= 0 || static_cast<uint64_t>(n) > *size - kTrailerSize) {
    return std::unexpected(base::NewError("installer: damaged payload"));
  }
  const uint64_t len = static_cast<uint64_t>(n);
  return readZip(fd->get(), *size - kTrailerSize - len, len);
}

base::Result<Payload> ReadPayloadZip(const std::string& path) {
  base::Result<base::fs::UniqueFd> fd = base::fs::Open(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  base::Result<uint64_t> size = sizeOf(fd->get(), path);
  if (!size) return std::unexpected(size.error());
  return readZip(fd->get(), 0, *size);
}

bool isRegular(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string bundledPayload(const std::string& executable) {
  std::string path = base::path::Clean(
      base::path::Join({base::path::Dir(executable), "..", "Resources", "payload.zip"}));
  return isRegular(path) ? path : "";
}

base::Result<Payload> payloadOf(const std::string& executable) {
  base::Result<Payload> own = ReadPayload(executable);
  if (own || !base::Is(own.error(), ErrNoPayload)) return own;
  if (std::string bundled = bundledPayload(executable); !bundled.empty()) {
    return ReadPayloadZip(bundled);
  }
  std::string beside = base::path::Join({base::path::Dir(executable), "payload.zip"});
  if (isRegular(beside)) return ReadPayloadZip(beside);
  return own;
}

void SetArg0(std::string arg0) {
  startArg0() = std::move(arg0);
  startDir();
}

base::Result<std::string> ExecutablePath() { return base::SelfPath(startArg0(), startDir()); }

base::Result<Payload> ReadOwnPayload() {
  base::Result<std::string> exe = ExecutablePath();
  if (!exe) return std::unexpected(exe.error());
  return payloadOf(*exe);
}

}  // namespace qob::gui::installer
