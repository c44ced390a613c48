#pragma once

// The manual of an installed package, found in one of two places: the
// package's own program, asked through the manual command protocol
// ("manual --json", "manual", "manual --json <topic>", "manual <topic>"),
// or the Markdown files the package ships under share/doc/<short name>/ in
// its payload.
//
// Nothing is installed or changed and nothing is cached: every call runs
// the program again, one run at a time, with a fixed argument vector, an
// allow-listed environment (no credentials or tokens of qob's own), no
// input, a time limit and a limit on its output. A failed or unusable
// answer is never reported; the next source is tried.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/time.hpp"
#include "internal/manifest/manifest.hpp"

namespace qob::pkgmanual {

// An installed package version.
struct Package {
  std::string Name;       // acme/editor
  std::string StorePath;  // its store directory; the files lie under "payload"
  std::string BinDir;     // the managed bin directory; empty when unknown
  manifest::Manifest Manifest;
};

// One topic. JSON keys: slug, title, path (omitted when empty), markdown
// (omitted when empty).
struct Topic {
  std::string Slug;
  std::string Title;
  std::string Path;
  std::string Markdown;
  friend bool operator==(const Topic&, const Topic&) = default;
};

// The failure of List when there is no manual at all.
inline const base::Error ErrNoManual = base::Sentinel("no manual");

// The failure of Read for a page over the page limit; the error names the
// page.
inline const base::Error ErrPageTooLarge = base::Sentinel("manual page too large");

// The limits of one run of the package's program, and of one page: a
// page, shipped or answered, is refused over PageLimit bytes, and a
// shipped file is never read beyond it.
inline constexpr base::Duration runTimeout = std::chrono::seconds(15);
inline constexpr std::size_t kOutputLimit = 16u << 20;
inline constexpr std::size_t kPageLimit = 1u << 20;
struct Limits {
  base::Duration RunTimeout = runTimeout;
  std::size_t OutputLimit = kOutputLimit;  // bytes of standard output
  std::size_t PageLimit = kPageLimit;      // bytes of one page's Markdown
};

// The variables of qob's environment that the package's program sees.
const std::vector<std::string>& AllowedEnvironment();

// The topics, without their texts: the program's JSON list, else its text
// listing, else the shipped Markdown files; else
// "<name>: no manual (its program has no "manual --json", and nothing is
// under share/doc/<short>/)" wrapping ErrNoManual.
base::Result<std::vector<Topic>> List(const base::Context& ctx, const Package& pkg,
                                      const Limits& limits = {});

// One topic with its text: the program's JSON answer, else the shipped file
// of that slug, else, for a topic the program lists itself, its text
// answer; else "<name>: unknown manual topic "<slug>"". A page over the
// page limit fails with "<name>: manual page too large: <page> is over
// <limit>" (wrapping ErrPageTooLarge), <page> the shipped file's path or
// "topic <slug>".
base::Result<Topic> Read(const base::Context& ctx, const Package& pkg, std::string_view slug,
                         const Limits& limits = {});

// The parts, for tests and callers that need them.
//
// The last element of the package name ("." for an empty name).
std::string baseName(const Package& pkg);
// The program to ask: the entry point named after the package, else the
// only one; found in BinDir (name, name.exe, name.cmd) when one of those
// exists, else under the store's payload. Empty: no program.
std::string command(const Package& pkg);
// One run of the program (see the header comment); its standard output.
base::Result<std::string> output(const base::Context& ctx, const std::string& program,
                                 const std::vector<std::string>& args, const Limits& limits = {});
// The topics of a manual listing ("  <slug>  <title>" lines).
std::vector<Topic> parseListing(std::string_view text);
// The shipped Markdown files: README first, then by path; titles from
// their first level-1 heading (a file over the page limit keeps its path
// as title).
std::vector<Topic> docs(const Package& pkg, const Limits& limits = {});

}  // namespace qob::pkgmanual
