#pragma once

// A program's manual as a value, and the manual command over it: list the
// topics, print one topic, as text or JSON. Every program of the product
// family can offer the same command with its own pages; its output is also
// the protocol through which the manuals of installed packages are read.
//
// A Manual is immutable once built and may be shared between threads when
// its file tree may.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/io.hpp"
#include "core/base/json.hpp"

namespace qob::core::manual {

// One topic. JSON keys: slug, title, path.
struct Topic {
  std::string Slug;   // short name; how the topic is asked for
  std::string Title;  // human title
  std::string Path;   // the page's path inside the manual's file tree
  friend bool operator==(const Topic&, const Topic&) = default;
};

// A read-only tree of files by slash-separated path.
class FS {
 public:
  virtual ~FS() = default;
  // The whole file; a missing one fails as "open <path>: no such file or
  // directory" (base::fs::IsNotExist holds).
  virtual base::Result<std::string> ReadFile(std::string_view path) const = 0;
};

// Files held in memory as views: the bytes must outlive the tree (pages
// compiled into the executable, literals in tests).
class MapFS final : public FS {
 public:
  explicit MapFS(std::map<std::string, std::string_view, std::less<>> files)
      : files_(std::move(files)) {}
  base::Result<std::string> ReadFile(std::string_view path) const override;

 private:
  std::map<std::string, std::string_view, std::less<>> files_;  // path to content
};

// The error of a wrong invocation; the unknown-flag error wraps it.
inline const base::Error ErrUsage = base::Sentinel("usage: manual [--json] [topic]");

struct Manual {
  std::string Name;                      // the program name used in messages
  std::shared_ptr<const manual::FS> FS;  // holds the pages
  std::vector<Topic> Topics;             // in display order

  // The manual command: "-h"/"-help"/"--help" print the usage at once;
  // "--json"/"-json" choose JSON; other "-..." arguments fail with
  // "<ErrUsage> (unknown flag "-x")"; more than one topic fails with
  // ErrUsage; an unknown topic fails with
  // "unknown manual topic "t" (run "<Name> manual" for the list)". Without
  // a topic the topics are listed. Writes only to w; prints no error.
  base::Error Run(const std::vector<std::string>& args, base::Writer& w) const;

  // The first topic whose slug equals slug exactly.
  std::optional<Topic> Lookup(std::string_view slug) const;

  // The text of the topic's page.
  base::Result<std::string> Markdown(const Topic& topic) const;
};

// The value as JSON indented by two spaces and a line feed, the C1
// control characters (U+0080 to U+009F) escaped as \u0080 to \u009f like
// the C0 ones: a page is shown on terminals, which act on both.
base::Error writeJSON(base::Writer& w, const base::json::Value& value);

}  // namespace qob::core::manual
