// Finding and reading the payload.

#include "gui/installer/payload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include "core/base/fs.hpp"
#include "core/base/path.hpp"
#include "core/base/selfpath.hpp"
#include "core/installerrecipe/rules.hpp"
#include "core/zip/zip.hpp"

namespace qob::gui::installer {
namespace {

constexpr std::string_view kMagic = "QOBINST1";
constexpr uint64_t kTrailerSize = 16;

// The archive of a payload, kept open for reading the qob program later.
struct openArchive {
  base::fs::UniqueFd fd;
  core::zip::Reader zip;
};

// A damaged payload: "installer: damaged or incomplete download: <what>".
base::Error damaged(std::string_view what) { return base::Errorf("{}: {}", ErrDamaged, what); }

// The content of entry; a failure names the entry.
base::Result<std::string> readEntry(const core::zip::Reader& zip, const core::zip::Entry& e) {
  base::Result<std::string> content = zip.Read(e);
  if (!content) {
    return std::unexpected(base::Errorf("{}: {}: {}", ErrDamaged, e.name, content.error()));
  }
  return content;
}

// The archive in fd's bytes [base, base + size): the recipe (and for the
// window the license and the icon) read now, the qob program when asked.
// An archive with two entries of a name that is read is refused.
base::Result<Payload> readZip(base::fs::UniqueFd fd, uint64_t base, uint64_t size, Parts parts) {
  // The defaults: 512 MiB an entry, 1 GiB for the whole payload.
  base::Result<core::zip::Reader> zip = core::zip::Reader::Open(fd.get(), base, size);
  if (!zip) return std::unexpected(base::Errorf("{}: {}", ErrDamaged, zip.error()));
  auto archive = std::make_shared<const openArchive>(std::move(fd), std::move(*zip));
  // Each entry that a run reads is there once: a start then reads at most
  // one recipe, one license and one icon, however many entries the archive
  // holds, and no later entry can stand in for what was judged first.
  std::set<std::string> seen;
  for (const core::zip::Entry& e : archive->zip.entries()) {
    const bool read = e.name == "recipe.json" || e.name == "license.txt" || e.name == "icon.png" ||
                      e.name == "qob" || e.name == "qob.exe";
    if (read && !seen.insert(e.name == "qob.exe" ? "qob" : e.name).second) {
      return std::unexpected(
          base::Errorf("installer: the payload holds {} more than once", e.name));
    }
  }
  Payload p;
  const core::zip::Entry* qob = nullptr;
  for (const core::zip::Entry& e : archive->zip.entries()) {
    if (e.name == "qob" || e.name == "qob.exe") {
      qob = &e;
      continue;
    }
    std::string* into = nullptr;
    if (e.name == "license.txt") into = &p.License;
    if (e.name == "icon.png") into = &p.Icon;
    if (e.name != "recipe.json" && (into == nullptr || parts != Parts::Window)) continue;
    // Refused before it is inflated: what a start reads stays small.
    if (base::Error err = core::installerrecipe::CheckEntrySize(e.name, e.size)) {
      return std::unexpected(base::Errorf("installer: {}", err));
    }
    base::Result<std::string> content = readEntry(archive->zip, e);
    if (!content) return std::unexpected(content.error());
    if (into != nullptr) {
      *into = std::move(*content);
    } else if (base::Error err = DecodeRecipe(*content, &p.Recipe)) {
      return std::unexpected(base::Errorf("installer: recipe: {}", err));
    }
  }
  if (base::Error err = p.Recipe.Validate()) return std::unexpected(err);
  if (qob == nullptr || qob->size == 0) {
    return std::unexpected(base::NewError("installer: the payload has no qob binary"));
  }
  p.ReadQob = [archive, qob] { return readEntry(archive->zip, *qob); };
  return p;
}

base::Result<uint64_t> sizeOf(int fd, const std::string& path) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::unexpected(base::fs::MakePathError("stat", path, errno));
  return static_cast<uint64_t>(st.st_size);
}

uint64_t le(const char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(p[i]);
  return v;
}

// Where the program itself ends in an ELF file of 64-bit little-endian
// form: past its section header table and each of its segments. 0 for any
// other file, whose end is not known.
uint64_t elfImageEnd(int fd) {
  char h[64];
  if (pread(fd, h, sizeof h, 0) != static_cast<ssize_t>(sizeof h) ||
      std::string_view(h, 6) != std::string_view("\x7f"
                                                 "ELF\x02\x01",
                                                 6)) {
    return 0;
  }
  const uint64_t phoff = le(h + 32, 8), shoff = le(h + 40, 8);
  const uint64_t phentsize = le(h + 54, 2), phnum = le(h + 56, 2);
  uint64_t end = shoff + le(h + 58, 2) * le(h + 60, 2);
  for (uint64_t i = 0; i < phnum && phentsize >= 40; ++i) {
    char ph[40];
    if (pread(fd, ph, sizeof ph, static_cast<off_t>(phoff + i * phentsize)) != sizeof ph) return 0;
    end = std::max(end, le(ph + 8, 8) + le(ph + 32, 8));
  }
  return end;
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

base::Result<Payload> ReadPayload(const std::string& path, Parts parts) {
  base::Result<base::fs::UniqueFd> fd = base::fs::OpenRead(path);
  if (!fd) return std::unexpected(fd.error());
  base::Result<uint64_t> size = sizeOf(fd->get(), path);
  if (!size) return std::unexpected(size.error());
  char trailer[kTrailerSize];
  ssize_t got = *size < kTrailerSize ? 0
                                     : pread(fd->get(), trailer, kTrailerSize,
                                             static_cast<off_t>(*size - kTrailerSize));
  if (got < 0) return std::unexpected(base::fs::MakePathError("read", path, errno));
  if (static_cast<uint64_t>(got) != kTrailerSize || std::string_view(trailer + 8, 8) != kMagic) {
    // A bare program ends with its own image; bytes after it are a payload
    // whose end, with its trailer, went missing.
    const uint64_t image = elfImageEnd(fd->get());
    if (image != 0 && *size > image) {
      return std::unexpected(damaged("the file ends before its payload does"));
    }
    return std::unexpected(ErrNoPayload);
  }
  const int64_t n = static_cast<int64_t>(le(trailer, 8));
  if (n <= 0 || static_cast<uint64_t>(n) > *size - kTrailerSize) {
    return std::unexpected(damaged("the payload's trailer is damaged"));
  }
  const uint64_t len = static_cast<uint64_t>(n);
  return readZip(std::move(*fd), *size - kTrailerSize - len, len, parts);
}

base::Result<Payload> ReadPayloadZip(const std::string& path, Parts parts) {
  base::Result<base::fs::UniqueFd> fd = base::fs::OpenRead(path);
  if (!fd) return std::unexpected(fd.error());
  base::Result<uint64_t> size = sizeOf(fd->get(), path);
  if (!size) return std::unexpected(size.error());
  return readZip(std::move(*fd), 0, *size, parts);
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

base::Result<Payload> payloadOf(const std::string& executable, Parts parts) {
  base::Result<Payload> own = ReadPayload(executable, parts);
  // A damaged payload of the program's own is reported, never passed over for another one.
  if (own || !base::Is(own.error(), ErrNoPayload)) return own;
  if (std::string bundled = bundledPayload(executable); !bundled.empty()) {
    return ReadPayloadZip(bundled, parts);
  }
  std::string beside = base::path::Join({base::path::Dir(executable), "payload.zip"});
  if (isRegular(beside)) return ReadPayloadZip(beside, parts);
  return own;
}

void SetArg0(std::string arg0) {
  startArg0() = std::move(arg0);
  // Fixes the start directory now, before anything can change the working directory.
  startDir();
}

base::Result<std::string> ExecutablePath() { return base::SelfPath(startArg0(), startDir()); }

base::Result<Payload> ReadOwnPayload(Parts parts) {
  base::Result<std::string> exe = ExecutablePath();
  if (!exe) return std::unexpected(exe.error());
  return payloadOf(*exe, parts);
}

}  // namespace qob::gui::installer
