/*
 * Cleans text for the terminal and delivers it to the process's two output streams. Ordinary text
 * passes through one long-lived TextWriter per stream, which holds back an unfinished UTF-8
 * character until the next write or flush. JSON and tables go to the raw stream instead, so they
 * flush the TextWriter first to keep the output in order. FinishOutput has to come last, since it
 * delivers what is still held and can turn an exit code of 0 into 1.
 */
#include "cmd/qob/output.hpp"

#include "core/base/unicode.hpp"
#include "core/tui/sanitize.hpp"
#include "internal/cliutil/output.hpp"

namespace qob::cmd::qob {
namespace {

constexpr std::string_view kShown = "?";
// The most bytes of a table cell: a registry's megabyte of description is
// cut, not drawn.
constexpr std::size_t kMaxCell = 1024;

base::FdWriter& rawStdout() { return base::StandardStream::Stdout(); }

base::FdWriter& rawStderr() { return base::StandardStream::Stderr(); }

// The length of the start of a UTF-8 sequence that text ends with, when
// the rest of that sequence may still come; 0 otherwise.
std::size_t unfinishedTail(std::string_view text) {
  // Three bytes back are enough, as the longest sequence has four and an unfinished one lacks at
  // least one of them.
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const unsigned char c = static_cast<unsigned char>(text[text.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    // The lead byte tells the full length. For text ending in E2 82, E2 is found at back 2 and
    // needs 3 bytes, so 2 are held back; a final "a" needs 1 and holds back nothing.
    const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? back : 0;
  }
  // A complete four-byte character ends up here too, because its last three bytes are all
  // continuation bytes.
  return 0;
}

}  // namespace

base::Error TextWriter::Write(std::string_view data) {
  std::string text = pending_ + std::string(data);
  const std::size_t tail = unfinishedTail(text);
  // The tail is saved before text is cut, and it is at most three bytes long. If E2 82 ends one
  // write and AC starts the next, the character goes out whole with the second.
  pending_ = text.substr(text.size() - tail);
  text.resize(text.size() - tail);
  if (base::Error err = to_.Write(core::tui::Sanitize(text, kShown))) return err;
  return to_.Flush();
}

base::Error TextWriter::Flush() {
  // What is still pending will never be finished: it is broken UTF-8.
  std::string rest = std::move(pending_);
  // A moved-from string has no guaranteed value; clearing it keeps these bytes from showing up
  // again in the next write.
  pending_.clear();
  if (base::Error err = to_.Write(core::tui::Sanitize(rest, kShown))) return err;
  return to_.Flush();
}

base::Writer& Stdout() {
  static TextWriter out(rawStdout());
  return out;
}

base::Writer& Stderr() {
  static TextWriter err(rawStderr());
  return err;
}

void PrintOut(std::string_view text) { (void)Stdout().Write(text); }

void PrintErr(std::string_view text) { (void)Stderr().Write(text); }

void PrintLine(std::string_view line) { PrintOut(AsLine(line)); }

void PrintErrLine(std::string_view line) { PrintErr(AsLine(line)); }

void PrintErrLineNow(std::string_view line) {
  (void)base::StandardStream::WriteStderrNow(OneLine(line) + "\n");
}

void Warn(std::string_view text) { PrintErr("warning: " + std::string(text) + "\n"); }

std::string OneLine(std::string_view text) { return core::tui::OneLine(text, kShown); }

std::string AsLine(std::string_view text) { return OneLine(text) + "\n"; }

base::Error PrintJSON(const base::json::Value& value) {
  // Bytes held back by the TextWriter must go out before the JSON, which bypasses it.
  if (base::Error err = Stdout().Flush()) return err;
  return cliutil::JSON(rawStdout(), value);
}

base::Error PrintJSONWith(const std::function<base::Error(base::Writer& out)>& write) {
  if (base::Error err = Stdout().Flush()) return err;
  if (base::Error err = write(rawStdout())) return err;
  return rawStdout().Flush();
}

base::Error PrintTable(const std::vector<std::string>& header,
                       const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::vector<std::string>> cells = rows;
  for (auto& row : cells) {
    // cliutil::Table writes to the raw stream, past the TextWriter, so cells are cleaned here, in
    // a copy. The header is cleaned as well but not capped.
    for (std::string& cell : row) cell = core::tui::CappedLine(cell, kShown, kMaxCell);
  }
  std::vector<std::string> head = header;
  for (std::string& cell : head) cell = OneLine(cell);
  if (base::Error err = Stdout().Flush()) return err;
  return cliutil::Table(rawStdout(), head, cells);
}

// The flush comes before the move, so that held text still lands on the original standard output.
base::Writer* MoveStdoutAsideForJSONLines() {
  (void)Stdout().Flush();
  return base::StandardStream::MoveStdoutAside();
}

int FinishOutput(int code) {
  base::Error out = Stdout().Flush();
  base::Error err = Stderr().Flush();
  // A code other than 0 is kept as it is: a run that ends with 3 returns 3 even if a stream
  // failed. A failure of standard error alone changes the code without a message.
  if (out && code == 0) PrintErrLine("error: " + out.message());
  if ((out || err) && code == 0) return 1;
  return code;
}

}  // namespace qob::cmd::qob
