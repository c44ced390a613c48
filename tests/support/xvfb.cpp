/*
 * Runs a private X server for tests and turns its screen into PNG files. Start launches the server
 * with its standard output on a pipe and blocks until a display number arrives there, which
 * becomes the DISPLAY value. The server keeps its screen in a file under a temporary directory,
 * and Screenshot reads that file directly, with no X client involved. The destructor stops the
 * server, then deletes the directory.
 */
#include "tests/support/xvfb.hpp"

#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "tests/support/make_temp_dir.hpp"

namespace qob::tests::support {

base::Result<std::unique_ptr<Xvfb>> Xvfb::Start(int width, int height) {
  base::Result<std::string> path = base::exec::LookPath("Xvfb");
  if (!path) return std::unexpected(path.error());
  int fds[2];
  if (::pipe(fds) != 0) return std::unexpected(base::Errorf("pipe: {}", std::strerror(errno)));
  base::fs::UniqueFd read_end(fds[0]);
  base::fs::UniqueFd write_end(fds[1]);
  std::unique_ptr<Xvfb> x(new Xvfb);
  base::Result<std::string> fbdir = qob::tests::support::MakeTempDir("", "qob-xvfb-");
  if (!fbdir) return std::unexpected(fbdir.error());
  // Handing the directory to x at once lets the destructor remove it when a later step fails.
  x->fbdir_ = *fbdir;
  // Descriptor 1 is the child's standard output, so -displayfd 1 sends the display number into the
  // pipe.
  base::Result<base::exec::Process> p = base::exec::Process::Start(
      base::Background(),
      {.path = *path,
       .args = {"-displayfd", "1", "-screen", "0", fmt::format("{}x{}x24", width, height),
                "-nolisten", "tcp", "-noreset", "-fbdir", x->fbdir_},
       .env = base::exec::Environ(),
       .stdout_to = base::exec::Output::Fd(write_end.get())});
  if (!p) return std::unexpected(p.error());
  // The parent's write end is closed next; while it stayed open, the read loop would never see end
  // of file if the server exited without announcing a display.
  x->server_ = std::move(*p);
  ::close(write_end.release());
  // The server writes its display number and a line feed once it is ready.
  std::string number;
  char c;
  while (::read(read_end.get(), &c, 1) == 1 && c != '\n') number += c;
  if (number.empty()) return std::unexpected(base::NewError("Xvfb did not announce a display"));
  x->display_ = ":" + number;
  return x;
}

// Waiting comes before the removal, so the server has exited by the time its screen file goes.
Xvfb::~Xvfb() {
  server_.Signal(SIGTERM);
  (void)server_.Wait();
  (void)base::fs::RemoveAll(fbdir_);
}

namespace {

// Each byte passes through uint8_t because a signed char of 0x80 or more would set the higher bits
// too. Bytes 00 00 05 00 give 1280. The caller checks that four bytes exist at the offset.
uint32_t bigEndian32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3]));
}

void putBigEndian32(std::string& out, uint32_t v) {
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>((v >> shift) & 0xff);
}

// The length counts the data alone, while the checksum covers type and data, hence the joined
// body.
void pngChunk(std::string& out, std::string_view type, std::string_view data) {
  putBigEndian32(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type) + std::string(data);
  out += body;
  putBigEndian32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                  static_cast<uInt>(body.size()))));
}

}  // namespace

base::Error Xvfb::Screenshot(const std::string& path, ScreenArea area) const {
  base::Result<std::string> xwd = base::fs::ReadFile(fbdir_ + "/Xvfb_screen0");
  if (!xwd) return xwd.error();
  // The XWD header: 25 big-endian 32-bit fields, then the window name and
  // the colour table; then the pixels, 32 bits each in the server's order.
  const std::string_view b = *xwd;
  if (b.size() < 100) return base::NewError("screen image too short");
  const uint32_t header = bigEndian32(b, 0), width = bigEndian32(b, 16),
                 height = bigEndian32(b, 20), lsb_first = bigEndian32(b, 28) == 0,
                 bpp = bigEndian32(b, 44), stride = bigEndian32(b, 48), colors = bigEndian32(b, 76);
  // A colour table entry takes 12 bytes: a 160-byte header with 256 colours puts the pixels at 160
  // + 3072 = 3232.
  const size_t pixels = header + 12 * static_cast<size_t>(colors);
  if (bpp != 32 || !lsb_first || b.size() < pixels + static_cast<size_t>(stride) * height) {
    return base::NewError("screen image not in the expected format");
  }
  if (area.width == 0) area = {0, 0, static_cast<int>(width), static_cast<int>(height)};
  if (area.x < 0 || area.y < 0 || area.x + area.width > static_cast<int>(width) ||
      area.y + area.height > static_cast<int>(height)) {
    return base::NewError("area outside the screen");
  }
  std::string rows;
  for (int y = area.y; y < area.y + area.height; ++y) {
    rows += '\0';  // no filter
    for (int x = area.x; x < area.x + area.width; ++x) {
      // Rows are stride bytes apart, which may exceed width * 4. With stride 5120, x 10 and y 2
      // lie 10280 bytes past the first pixel.
      const size_t at = pixels + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4;
      rows += {b[at + 2], b[at + 1], b[at]};  // blue, green, red in memory
    }
  }
  uLongf size = compressBound(static_cast<uLong>(rows.size()));
  std::string packed(size, '\0');
  if (compress(reinterpret_cast<Bytef*>(packed.data()), &size,
               reinterpret_cast<const Bytef*>(rows.data()),
               static_cast<uLong>(rows.size())) != Z_OK) {
    return base::NewError("compressing the screen image failed");
  }
  // compress has replaced size, at first the worst-case bound, with the length really used.
  packed.resize(size);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  putBigEndian32(ihdr, static_cast<uint32_t>(area.width));
  putBigEndian32(ihdr, static_cast<uint32_t>(area.height));
  // The explicit length keeps the zero bytes, at which a plain literal would end.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
  pngChunk(png, "IHDR", ihdr);
  pngChunk(png, "IDAT", packed);
  pngChunk(png, "IEND", "");
  return base::fs::WriteFileAtomic(path, png, 0644);
}

}  // namespace qob::tests::support
