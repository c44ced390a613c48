/*
 * Opens a pseudo-terminal pair and keeps both ends: what a program writes to the slave end is read
 * from the master, passed through Feed into libvterm, and read back cell by cell as text, colours
 * and attributes. Type sends bytes the other way, into the master. Nothing is read in the
 * background, so the queries show the state as of the last read made by WaitFor or Drain.
 * Properties such as the title arrive through a libvterm callback while Feed runs.
 */
#include "internal/tui/termtest/screen.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vterm.h>

#include <cerrno>
#include <cstring>

#include "core/base/unicode.hpp"

namespace qob::tui::termtest {

// Owns the libvterm terminal; vterm_free releases its screen too, so screen is never freed
// separately. The callbacks table lives here because libvterm keeps a pointer to it and does not
// copy it.
struct Screen::VT {
  VTerm* vt = nullptr;
  VTermScreen* screen = nullptr;
  VTermScreenCallbacks callbacks{};
  ~VT() {
    if (vt) vterm_free(vt);
  }
};

namespace {

int OnTermProp(VTermProp prop, VTermValue* val, void* user) {
  return Screen::SetTermPropThunk(static_cast<int>(prop), val, user);
}

// The length of the unfinished UTF-8 sequence at the end of bytes: its
// lead byte and the continuation bytes read so far; 0 when bytes end on a
// whole character or on bytes that start no sequence.
std::size_t UnfinishedTail(std::string_view bytes) {
  // Three bytes back are enough, since the longest sequence has four bytes. For "ab" followed by
  // E2 94, 94 is a continuation byte and E2 at back 2 needs 3, so 2 is returned.
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: the lead is further back
    // C0, C1 and F5 upwards start no valid sequence and get 0, so they are passed on at once and
    // not held back for bytes that would never complete them.
    const std::size_t need = c >= 0xC2 && c <= 0xDF   ? 2
                             : c >= 0xE0 && c <= 0xEF ? 3
                             : c >= 0xF0 && c <= 0xF4 ? 4
                                                      : 0;
    return need > back ? back : 0;
  }
  return 0;
}

}  // namespace

base::Result<std::unique_ptr<Screen>> Screen::Open(int cols, int rows) {
  std::unique_ptr<Screen> s(new Screen());
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  // On failure the destructor of s cleans up, and it skips descriptors that are still -1.
  if (::openpty(&s->master_, &s->slave_, nullptr, nullptr, &ws) != 0) {
    return std::unexpected(base::Errorf("openpty: {}", std::strerror(errno)));
  }
  ::fcntl(s->master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(s->slave_, F_SETFD, FD_CLOEXEC);
  s->cols_ = cols;
  s->rows_ = rows;
  s->vt_ = std::make_unique<VT>();
  s->vt_->vt = vterm_new(rows, cols);
  vterm_set_utf8(s->vt_->vt, 1);
  s->vt_->screen = vterm_obtain_screen(s->vt_->vt);
  // Without the second buffer libvterm refuses the switch to the alternate screen, and altscreen_
  // would never become true.
  vterm_screen_enable_altscreen(s->vt_->screen, 1);
  s->vt_->callbacks.settermprop = OnTermProp;
  // The Screen's own address is registered as user. It stays valid when the unique_ptr is
  // returned, because the object itself does not move.
  vterm_screen_set_callbacks(s->vt_->screen, &s->vt_->callbacks, s.get());
  // Comes after the callbacks are set, so the properties that the reset reports already reach this
  // Screen.
  vterm_screen_reset(s->vt_->screen, 1);
  return s;
}

Screen::~Screen() {
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
}

int Screen::SetTermPropThunk(int prop, void* val, void* user) {
  Screen* s = static_cast<Screen*>(user);
  VTermValue* v = static_cast<VTermValue*>(val);
  switch (static_cast<VTermProp>(prop)) {
    case VTERM_PROP_ALTSCREEN:
      s->altscreen_ = v->boolean;
      break;
    case VTERM_PROP_CURSORVISIBLE:
      s->cursor_visible_ = v->boolean;
      break;
    case VTERM_PROP_TITLE:
      // Copied into title_, because libvterm's string need not outlive the callback.
      s->title_ = v->string != nullptr ? v->string : "";
      break;
    default:
      break;
  }
  return 1;
}

// A short write leaves the rest for the next turn of the loop. An interrupted call is retried; any
// other error ends the call with the rest unsent.
void Screen::Type(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n <= 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// output_ takes each byte at once, so Output() can be up to three bytes ahead of what the screen
// has drawn.
void Screen::Feed(std::string_view bytes) {
  output_.append(bytes);
  // libvterm draws a character whose bytes come in two writes as one or
  // more U+FFFD, which shifts the rest of the row: it gets whole
  // characters only, and an unfinished one waits for the next read.
  unfinished_.append(bytes);
  // With "ab" and E2 pending, 3 - 1 = 2 bytes are drawn and E2 stays. When 94 80 "cd" follows, all
  // five bytes are whole and go in together.
  const std::size_t whole = unfinished_.size() - UnfinishedTail(unfinished_);
  vterm_input_write(vt_->vt, unfinished_.data(), whole);
  unfinished_.erase(0, whole);
}

// A poll timeout of 0 makes this return as soon as nothing is waiting, so the blocking read is
// reached only when poll reports something.
void Screen::Drain() {
  char buf[65536];
  while (true) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return;
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return;
    Feed(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

// The condition is tested before the first read and before the deadline, so a screen that already
// satisfies it returns true even with a zero timeout.
bool Screen::WaitFor(const std::function<bool(const Screen&)>& done,
                     std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (true) {
    if (done(*this)) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{master_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the condition and the remaining
    // time decide.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n > 0) Feed(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

// The search runs over Text(), so words that wrap onto the next row have a line feed between them
// and do not match as one string.
bool Screen::WaitForText(std::string_view text, std::chrono::milliseconds timeout) {
  return WaitFor([text](const Screen& s) { return s.Text().find(text) != std::string::npos; },
                 timeout);
}

void Screen::Resize(int cols, int rows) {
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  ::ioctl(master_, TIOCSWINSZ, &ws);
  // libvterm's size and cols_ and rows_ must change together, since Row, Text and Colours use the
  // latter as their loop bounds.
  vterm_set_size(vt_->vt, rows, cols);
  cols_ = cols;
  rows_ = rows;
}

// A wide character takes two columns but is added once, so string positions are not columns. On 20
// columns, "ab", a wide emoji and "cd" fill 6 cells, and 14 spaces follow.
std::string Screen::Row(int r) const {
  std::string out;
  for (int c = 0; c < cols_; ++c) {
    VTermScreenCell cell{};
    vterm_screen_get_cell(vt_->screen, VTermPos{r, c}, &cell);
    // libvterm marks the right half of a wide character with 0xFFFFFFFF.
    if (cell.width == 0 || cell.chars[0] == static_cast<uint32_t>(-1)) continue;
    // A cell with nothing drawn in it becomes a space, which keeps later text in its column.
    if (cell.chars[0] == 0) {
      out.push_back(' ');
      continue;
    }
    // One cell can hold a base character and its combining marks; the list ends at a zero or at
    // the full array.
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
      base::AppendRune(out, cell.chars[i]);
    }
  }
  return out;
}

std::string Screen::Text() const {
  std::string out;
  for (int r = 0; r < rows_; ++r) {
    if (r > 0) out.push_back('\n');
    out += Row(r);
  }
  return out;
}

namespace {

// The default check must come first, because the conversion clears the default marks. Palette
// colours come out as their RGB values; color is a copy, so the cell is unchanged.
std::string Hex(const VTermScreen* screen, VTermColor color) {
  if (VTERM_COLOR_IS_DEFAULT_FG(&color) || VTERM_COLOR_IS_DEFAULT_BG(&color)) return "";
  vterm_screen_convert_color_to_rgb(screen, &color);
  return fmt::format("#{:02x}{:02x}{:02x}", color.rgb.red, color.rgb.green, color.rgb.blue);
}

}  // namespace

std::string Screen::Fg(int row, int col) const {
  VTermScreenCell cell{};
  vterm_screen_get_cell(vt_->screen, VTermPos{row, col}, &cell);
  return Hex(vt_->screen, cell.fg);
}

std::string Screen::Bg(int row, int col) const {
  VTermScreenCell cell{};
  vterm_screen_get_cell(vt_->screen, VTermPos{row, col}, &cell);
  return Hex(vt_->screen, cell.bg);
}

bool Screen::Bold(int row, int col) const {
  VTermScreenCell cell{};
  vterm_screen_get_cell(vt_->screen, VTermPos{row, col}, &cell);
  return cell.attrs.bold != 0;
}

// Fg and Bg are not swapped for a reversed cell; they give the colours as set.
bool Screen::Reverse(int row, int col) const {
  VTermScreenCell cell{};
  vterm_screen_get_cell(vt_->screen, VTermPos{row, col}, &cell);
  return cell.attrs.reverse != 0;
}

std::string Screen::Colours() const {
  std::string out;
  for (int r = 0; r < rows_; ++r) {
    std::string last;
    for (int c = 0; c < cols_; ++c) {
      VTermScreenCell cell{};
      vterm_screen_get_cell(vt_->screen, VTermPos{r, c}, &cell);
      if (cell.width == 0 || cell.chars[0] == static_cast<uint32_t>(-1)) continue;
      // Starting from 0 makes each sequence state the full style, so nothing carries over from the
      // cell before.
      std::string sgr = "0";
      if (cell.attrs.bold) sgr += ";1";
      if (cell.attrs.italic) sgr += ";3";
      if (cell.attrs.reverse) sgr += ";7";
      // 38 selects the foreground and 48 the background: "#ff8000" as foreground adds
      // ";38;2;255;128;0". A default colour adds nothing, as the leading 0 already restores it.
      for (auto [hex, code] : {std::pair{Fg(r, c), 38}, std::pair{Bg(r, c), 48}}) {
        if (hex.empty()) continue;
        sgr += fmt::format(";{};2;{};{};{}", code, std::stoi(hex.substr(1, 2), nullptr, 16),
                           std::stoi(hex.substr(3, 2), nullptr, 16),
                           std::stoi(hex.substr(5, 2), nullptr, 16));
      }
      if (sgr != last) out += "\x1b[" + sgr + "m";
      last = sgr;
      if (cell.chars[0] == 0) {
        out.push_back(' ');
        continue;
      }
      for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
        base::AppendRune(out, cell.chars[i]);
      }
    }
    // The reset at the end of the row matches last starting empty on the next one, so each line
    // can be shown alone.
    out += "\x1b[0m\n";
  }
  return out;
}

}  // namespace qob::tui::termtest
