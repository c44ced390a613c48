/*
 * Turns the arguments of the manual command into one of four outputs: the topic list or a single
 * page, each as text or JSON. A topic is found by its slug, its page is then read from the file
 * tree by path, and the result goes to the caller's writer. Both JSON forms pass through
 * writeJSON, which makes them fit for a terminal.
 */
#include "core/manual/manual.hpp"

#include <errno.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "core/base/quote.hpp"
#include "core/base/unicode.hpp"

namespace qob::core::manual {
namespace {

base::json::Value TopicJSON(const Topic& t) {
  return {{"slug", t.Slug}, {"title", t.Title}, {"path", t.Path}};
}

base::Error WriteAndFlush(base::Writer& w, std::string_view text) {
  if (base::Error err = w.Write(text)) return err;
  return w.Flush();
}

}  // namespace

// The map's transparent comparison finds a string_view without building a string. The result is a
// copy, so it stays valid after the tree is gone.
base::Result<std::string> MapFS::ReadFile(std::string_view path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return std::unexpected(base::fs::MakePathError("open", path, ENOENT));
  return std::string(it->second);
}

base::Error writeJSON(base::Writer& w, const base::json::Value& value) {
  base::Result<std::string> text = base::json::Encode(value);
  if (!text) return text.error();
  // The encoder writes valid UTF-8 and ASCII outside strings, so every
  // DEL, C1 character and bidirectional control below is inside a string:
  // each is escaped as the encoder escapes C0 ones, so that the output
  // shown on a terminal neither drives it nor reorders what it shows.
  std::string out;
  out.reserve(text->size() + 1);
  const std::string_view all = *text;
  for (std::size_t i = 0; i < all.size();) {
    const base::DecodedRune r = base::DecodeRune(all.substr(i));
    const char32_t c = r.rune;
    const bool control = c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E ||
                         c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
                         (c >= 0x2066 && c <= 0x2069);
    if (control) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(c));
    } else {
      out.append(all.substr(i, r.size));
    }
    i += r.size;
  }
  out.push_back('\n');
  return WriteAndFlush(w, out);
}

std::optional<Topic> Manual::Lookup(std::string_view slug) const {
  for (const Topic& t : Topics) {
    if (t.Slug == slug) return t;
  }
  return std::nullopt;
}

// A manual without a file tree fails like one whose page is missing, so callers have one case to
// handle.
base::Result<std::string> Manual::Markdown(const Topic& topic) const {
  if (!FS) return std::unexpected(base::fs::MakePathError("open", topic.Path, ENOENT));
  return FS->ReadFile(topic.Path);
}

// Arguments are judged from left to right and the first help or unknown flag decides. Topics are
// counted after the loop, so a flag behind two topics still takes precedence over the complaint
// about their number.
base::Error Manual::Run(const std::vector<std::string>& args, base::Writer& w) const {
  bool json = false;
  std::vector<std::string> topics;
  for (const std::string& a : args) {
    if (a == "-h" || a == "-help" || a == "--help") {
      (void)WriteAndFlush(w, fmt::format("usage: {} manual [--json] [topic]\n", Name));
      return {};
    }
    if (a == "-json" || a == "--json") {
      json = true;
    } else if (a.starts_with("-")) {
      return base::Errorf("{} (unknown flag {})", ErrUsage, base::Quote(a));
    } else {
      topics.push_back(a);
    }
  }
  if (topics.size() > 1) return ErrUsage;
  if (topics.size() == 1) {
    std::optional<Topic> topic = Lookup(topics.front());
    if (!topic) {
      return base::Errorf("unknown manual topic {} (run \"{} manual\" for the list)",
                          base::Quote(topics.front()), Name);
    }
    base::Result<std::string> page = Markdown(*topic);
    if (!page) return page.error();
    if (json) {
      base::json::Value v = TopicJSON(*topic);
      v["markdown"] = *page;
      return writeJSON(w, v);
    }
    // Text output ends with a line feed, so an empty page prints one empty line; the JSON above
    // carries the page unchanged.
    if (page->empty() || page->back() != '\n') page->push_back('\n');
    return WriteAndFlush(w, *page);
  }
  if (json) {
    base::json::Value list = base::json::Value::array();
    for (const Topic& t : Topics) list.push_back(TopicJSON(t));
    return writeJSON(w, list);
  }
  std::string text = fmt::format("{} manual topics:\n", Name);
  // 28 is a minimum width: a longer slug is printed whole and moves its title to the right.
  for (const Topic& t : Topics) text += fmt::format("  {:<28} {}\n", t.Slug, t.Title);
  text += fmt::format("\nrun \"{} manual <topic>\" to read one\n", Name);
  (void)WriteAndFlush(w, text);
  return {};
}

}  // namespace qob::core::manual
