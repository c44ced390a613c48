#pragma once

// The one way the qob program writes to its standard output and standard
// error. Text reaches either stream cleaned: every control character but
// tab and line feed, every bidirectional override or isolate and every byte
// that is not UTF-8 shows as "?"; a line or a table cell shows tab, line
// feed and carriage return as "?" as well, so that text from a registry or
// a package can neither drive the terminal nor forge a line or a row. JSON
// goes out as the encoder wrote it (it escapes every control itself).
//
// A failed write is remembered (the streams' errors are sticky) and
// FinishOutput turns it into the command's failure. Single-threaded, like
// the command, except PrintErrLineNow.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/io.hpp"
#include "core/base/json.hpp"

namespace qob::cmd::qob {

// A writer of cleaned text over another writer: each write is cleaned (tab
// and line feed kept) and flushed at once, so that it keeps its place among
// the output of child processes such as hooks. A character split across two
// writes is cleaned whole; Flush shows an unfinished one as broken. to must
// outlive the writer.
class TextWriter : public base::Writer {
 public:
  explicit TextWriter(base::Writer& to) : to_(to) {}
  base::Error Write(std::string_view data) override;
  base::Error Flush() override;

 private:
  base::Writer& to_;     // the destination
  std::string pending_;  // the start of a character that the next write ends
};

// Standard output and standard error as TextWriters. The streams
// themselves are reached only through this layer.
base::Writer& Stdout();
base::Writer& Stderr();

// Writes text, lines that the program composed, cleaned, on standard
// output or standard error. Text from outside belongs in a PrintLine or a
// table cell, where a line feed cannot start a line of its own.
void PrintOut(std::string_view text);
void PrintErr(std::string_view text);

// Writes line as one line (OneLine) and a line end.
void PrintLine(std::string_view line);
void PrintErrLine(std::string_view line);

// PrintErrLine written by one write to the descriptor, bypassing the
// buffer: for lines reported from several threads at once. Safe on any
// thread.
void PrintErrLineNow(std::string_view line);

// Writes "warning: <text>" and a line end on standard error (a warning may
// go on over several lines of its own).
void Warn(std::string_view text);

// text as one line: the cleaning above with tab, line feed and carriage
// return shown as "?" as well.
std::string OneLine(std::string_view text);

// text as one line (OneLine) and its line end: a line of a text that
// PrintOut writes.
std::string AsLine(std::string_view text);

// Writes value on standard output as JSON indented by two spaces and a
// line end.
base::Error PrintJSON(const base::json::Value& value);

// Has write put a JSON document as Encode writes it (every control escaped)
// with its line end on standard output, as it writes it: for a document
// written in pieces, never built as one value (a manifest of many files).
base::Error PrintJSONWith(const std::function<base::Error(base::Writer& out)>& write);

// Writes an aligned table with the header on standard output; every cell
// is one line (OneLine) of at most 1024 bytes, the rest cut as "…".
base::Error PrintTable(const std::vector<std::string>& header,
                       const std::vector<std::vector<std::string>>& rows);

// Moves the process's standard output onto its standard error (where
// Stdout writes from now on) and returns a writer over the original
// standard output for JSON lines only (the encoder escapes every control);
// nullptr when the descriptors cannot be moved. Kept for the rest of the
// process; call once.
base::Writer* MoveStdoutAsideForJSONLines();

// The end of every run: delivers what both streams hold and returns code,
// or 1 in place of a success when a write to either stream failed (a
// failed standard output is reported as "error: write /dev/stdout: ...").
int FinishOutput(int code);

}  // namespace qob::cmd::qob
