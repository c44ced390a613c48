#pragma once

// The one cleaner of outside text (registry names, annotations, error
// texts of servers and helpers, package manuals): whatever could drive a
// terminal (control characters, escape sequences, direction overrides,
// broken UTF-8) is replaced before the text is printed or drawn. The
// command line replaces with "?", the terminal UI with U+FFFD. Pure
// functions, safe on any thread.

#include <string>
#include <string_view>

namespace qob::core::tui {

// The replacement character the terminal UI draws.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// text with replacement in place of every C0 control other than tab and
// line feed, DEL, every C1 control, the line and paragraph separators
// (U+2028, U+2029), the bidirectional embedding, override and isolate
// characters (U+202A..U+202E, U+2066..U+2069) and marks (U+200E, U+200F,
// U+061C), the zero-width characters (U+200B..U+200D, U+2060, U+FEFF) and
// every byte that is not part of valid UTF-8 (one replacement per byte).
std::string Sanitize(std::string_view text, std::string_view replacement);

// Outside text drawn as one line of the frame: Sanitize with U+FFFD, line
// feed replaced as well, every tab as four spaces.
std::string SafeLine(std::string_view text);

// Why value is not one line of plain text: "is not valid UTF-8", "holds a
// control character" (C0, DEL, C1, the separators; line breaks among them),
// "holds a direction override" (the direction characters Sanitize
// replaces) or "holds an invisible character" (the zero-width ones); empty
// when it is. The one-line rule of the fields that refuse such text where it enters.
std::string_view LineFault(std::string_view value);

// text as one line for the command line: every character Sanitize
// replaces, and tab, line feed and carriage return as well, becomes
// replacement, so that a cell or a line holds no control and never breaks.
std::string OneLine(std::string_view text, std::string_view replacement);

// OneLine, cut to at most max_bytes on a character boundary with "…"
// (U+2026) in place of the rest.
std::string CappedLine(std::string_view text, std::string_view replacement, std::size_t max_bytes);

// Outside text that is kept to be shown but never refused (the error texts
// of servers): CappedLine with U+FFFD.
std::string EnteredLine(std::string_view text, std::size_t max_bytes);

// A line of a terminal UI frame as it may reach the terminal: the style
// sequences the frame's renderer writes (CSI parameters followed by "m")
// pass, every other control (and what an escape introduces, other than a
// style sequence) is U+FFFD, tabs are four spaces, the rest as Sanitize.
// The last net under every frame: a text that reached a frame uncleaned can
// at most change colours, never move the cursor, retitle or clear.
std::string FrameLine(std::string_view line);

// Outside text drawn as several lines (manual and attestation Markdown): a
// byte order mark at the start is dropped, CR LF becomes LF, line feeds
// stay, every tab becomes four spaces, the rest as Sanitize with U+FFFD.
std::string SafeBlock(std::string_view text);

}  // namespace qob::core::tui
