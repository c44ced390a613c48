/*
 * Small writes gather in a 64 KiB buffer, which WriteAll drains when the next write would not fit,
 * on Flush or at destruction. The first failure stays in err_, which Write and Flush check before
 * touching the buffer. Each standard stream is a function-local static, so its callers share one
 * buffer.
 */
#include "core/base/io.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/base/fs.hpp"

namespace qob::base {

FdWriter::~FdWriter() { (void)Flush(); }

Error FdWriter::Write(std::string_view data) {
  if (err_) return err_;
  if (buffer_.size() + data.size() <= kBufferSize) {
    buffer_.append(data);
    return {};
  }
  // Older bytes go first to keep the order: with 65,000 buffered, 1,000 more would pass 65,536.
  if (Error err = Flush()) return err;
  // A large write goes out directly rather than through a copy.
  if (data.size() >= kBufferSize) return WriteAll(data);
  buffer_.append(data);
  return {};
}

Error FdWriter::Flush() {
  if (err_) return err_;
  Error err = WriteAll(buffer_);
  // Cleared on failure too, since err_ blocks any retry.
  buffer_.clear();
  return err;
}

Error FdWriter::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err_ = fs::MakePathError("write", name_, errno);
      return err_;
    }
    if (n == 0) {  // no progress and no errno: give up rather than spin
      err_ = fs::MakePathError("write", name_, EIO);
      return err_;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

FdWriter& StandardStream::Stdout() {
  static FdWriter out(STDOUT_FILENO, "/dev/stdout");
  return out;
}

FdWriter& StandardStream::Stderr() {
  static FdWriter err(STDERR_FILENO, "/dev/stderr");
  return err;
}

Error StandardStream::WriteStderrNow(std::string_view data) {
  return fs::WriteAll(STDERR_FILENO, data, "/dev/stderr");
}

// Flushing first sends text already buffered to the original output, not to standard error.
FdWriter* StandardStream::MoveStdoutAside() {
  (void)Stdout().Flush();
  static const fs::UniqueFd original(::dup(STDOUT_FILENO));
  if (!original || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return nullptr;
  // Built after original, so destroyed before it: the last flush still finds the descriptor open.
  static FdWriter lines(original, "/dev/stdout");
  return &lines;
}

}  // namespace qob::base
