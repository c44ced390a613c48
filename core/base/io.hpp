#pragma once

// Output sinks. Writer is what the output helpers write to: FdWriter for an
// open file or pipe, StandardStream for the process's standard output and
// standard error, StringWriter for texts in tests. A writer is not safe for
// concurrent use; give each thread its own.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/fs.hpp"

namespace qob::base {

// A source of bytes: copies up to size bytes into buf and returns how many,
// 0 at the end.
using ReadFunc = std::function<Result<std::size_t>(char* buf, std::size_t size)>;

class Writer {
 public:
  virtual ~Writer() = default;

  // Appends data; an error means some or all of it was not written.
  virtual Error Write(std::string_view data) = 0;
  // Delivers everything written so far to its destination.
  virtual Error Flush() = 0;
};

// A buffered writer over a file descriptor that it does not own. Errors
// read "write <name>: <reason>" (for example "write /dev/stdout: broken
// pipe") and are sticky: after the first one every call returns it. The
// destructor flushes what is left and drops any error; call Flush to see it.
//
// It is made over an open descriptor that someone owns, never over a bare
// number, so that no code writes to standard output or standard error past
// the output layers: those take StandardStream's writers.
class FdWriter : public Writer {
 public:
  // fd must stay open while the writer is in use; name is the path shown in
  // errors.
  FdWriter(const fs::UniqueFd& fd, std::string name) : FdWriter(fd.get(), std::move(name)) {}
  ~FdWriter() override;
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;

  Error Write(std::string_view data) override;
  Error Flush() override;

 private:
  friend class StandardStream;
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

  static constexpr std::size_t kBufferSize = 64 * 1024;

  // Writes data to the descriptor whole, retrying short writes and EINTR.
  Error WriteAll(std::string_view data);

  int fd_;              // the descriptor written to
  std::string name_;    // its name in error texts
  std::string buffer_;  // bytes not yet written
  Error err_;           // the first error; returned by every later call
};

// The process's standard output and standard error. Only the output layers
// take them (the programs' output libraries, the option parser's fallback):
// they clean what reaches a terminal. The built objects are checked for it
// (scripts/check-rules, rule "output").
class StandardStream {
 public:
  // Buffered writers of descriptors 1 and 2, made on first use and flushed
  // at exit.
  static FdWriter& Stdout();
  static FdWriter& Stderr();
  // Writes data to standard error at once, unbuffered, past any writer.
  static Error WriteStderrNow(std::string_view data);
  // Points descriptor 1 at standard error and returns a writer of what was
  // standard output, for a command whose machine-read lines must not mix
  // with what other code prints; null when the descriptors cannot be moved.
  static FdWriter* MoveStdoutAside();
};

// A writer that appends to a text it holds. Never fails.
class StringWriter : public Writer {
 public:
  Error Write(std::string_view data) override {
    text_.append(data);
    return {};
  }
  Error Flush() override { return {}; }

  // Everything written so far.
  const std::string& str() const { return text_; }

 private:
  std::string text_;  // everything written
};

}  // namespace qob::base
