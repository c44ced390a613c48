/*
 * Finds a package's manual topics and pages by asking the package's own program first and falling
 * back to the Markdown files in its payload. List picks the program with command, runs it through
 * output and decodes the answer as JSON or as a text listing; docs supplies the shipped pages when
 * that yields no topics. Read goes through the sources in another order: the JSON answer, then the
 * shipped page, then plain output for a topic the program lists. Failed runs and undecodable
 * answers move the search on, while an oversized page ends it with an error.
 */
#include "internal/pkgmanual/pkgmanual.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "core/base/unicode.hpp"

namespace qob::pkgmanual {
namespace {

// The slug must start with a letter or digit, so " -bad  Dash first" is no topic. Two blanks or
// more end the slug, and a tab counts as one blank. The lazy title keeps its inner blanks while
// the tail drops trailing ones, a carriage return included.
const RE2& ListingLine() {
  static const RE2 kListingLine(R"(^\s{1,8}([A-Za-z0-9][A-Za-z0-9._/-]*)\s{2,}(\S.*?)\s*$)",
                                RE2::Quiet);
  return kListingLine;
}

// With (?m) the heading may stand on a later line than the first. A blank must follow the single
// #, so "## Later" does not match, and closing marks are dropped: "# Intro Guide #" gives "Intro
// Guide".
const RE2& Heading() {
  static const RE2 kHeading(R"((?m)^#\s+(.+?)\s*#*\s*$)", RE2::Quiet);
  return kHeading;
}

// For acme/editor this is "share/doc/editor/". The final slash keeps a sibling such as
// "share/doc/editor2/" from matching the prefix test in docs, which also cuts paths by this
// length.
std::string DocDir(const Package& pkg) { return "share/doc/" + baseName(pkg) + "/"; }

std::string PayloadFile(const Package& pkg, std::string_view rel) {
  return base::path::Join({pkg.StorePath, "payload", rel});
}

// "1 MiB" for whole MiB, else the bytes.
std::string LimitText(std::size_t limit) {
  // A limit of 1048576 gives "1 MiB", while 1572864 is no whole number of MiB and is printed in
  // bytes.
  if (limit % (1u << 20) == 0) return fmt::format("{} MiB", limit >> 20);
  return fmt::format("{} bytes", limit);
}

// Formatting the sentinel into the error lets base::Is still recognise it. ReadPage and Read share
// this helper, so shipped and answered pages fail with the same wording.
base::Error PageTooLarge(const Package& pkg, std::string_view page, const Limits& limits) {
  return base::Errorf("{}: {}: {} is over {}", pkg.Name, ErrPageTooLarge, page,
                      LimitText(limits.PageLimit));
}

// A shipped page file, read to at most the page limit: a larger file fails
// without being read further. Only regular files are read (a FIFO or a
// device in a payload would block or never end).
base::Result<std::string> ReadPage(const Package& pkg, std::string_view rel, const Limits& limits) {
  const std::string path = PayloadFile(pkg, rel);
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the file type
  // can be checked.
  base::Result<base::fs::UniqueFd> fd = base::fs::OpenRead(path, O_NONBLOCK);
  if (!fd) return std::unexpected(fd.error());
  struct stat st;
  // The type is taken from the open descriptor, so it belongs to the very file that is read, even
  // if the path is replaced meanwhile.
  if (::fstat(fd->get(), &st) != 0)
    return std::unexpected(base::fs::MakePathError("read", path, errno));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(base::Errorf("read {}: not a regular file", path));
  // The one byte above the limit tells a page of exactly the limit from a larger one. With a limit
  // of 64 the buffer has 65 bytes: a 64-byte file reaches its end with room left, a longer one
  // fills the buffer and fails.
  std::string text(std::min<std::size_t>(limits.PageLimit + 1, 1u << 16), '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == text.size()) {
      if (used > limits.PageLimit) return std::unexpected(PageTooLarge(pkg, rel, limits));
      // Growth doubles up to PageLimit + 1. A full buffer within the limit is still below that
      // cap, so it always grows here and read never gets a zero length; a result of 0 therefore
      // means end of file.
      text.resize(std::min(text.size() * 2, limits.PageLimit + 1));
    }
    const ssize_t n = ::read(fd->get(), text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::fs::MakePathError("read", path, errno));
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  text.resize(used);
  return text;
}

// stat follows symbolic links, so a dangling link counts as absent, as does a path that cannot be
// examined.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Stops at the first field that fails, which can leave t partly filled; callers drop the topic
// when an error comes back.
base::Error TopicFromJSON(const base::json::Value& v, Topic& t) {
  if (!v.is_object()) return base::json::TypeError(v, "pkgmanual.Topic");
  for (auto [key, field] : {std::pair<const char*, std::string*>{"slug", &t.Slug},
                            {"title", &t.Title},
                            {"path", &t.Path},
                            {"markdown", &t.Markdown}}) {
    if (base::Error err = base::json::Field(v, key, *field)) return err;
  }
  return {};
}

// The program's JSON topic list, when it decodes and has a topic.
std::optional<std::vector<Topic>> JSONList(std::string_view text) {
  base::Result<base::json::Value> v = base::json::Parse(text);
  // An empty array counts as no answer, so that ProgramTopics goes on to ask for the text listing.
  if (!v || !v->is_array() || v->empty()) return std::nullopt;
  std::vector<Topic> topics;
  for (const base::json::Value& item : *v) {
    Topic t;
    // One bad item discards the whole list rather than showing a partial manual.
    if (TopicFromJSON(item, t)) return std::nullopt;
    topics.push_back(std::move(t));
  }
  return topics;
}

}  // namespace

const std::vector<std::string>& AllowedEnvironment() {
  static const std::vector<std::string> kNames{"PATH",   "HOME",     "TMPDIR",      "LANG",
                                               "LC_ALL", "LC_CTYPE", "LC_MESSAGES", "TZ"};
  return kNames;
}

std::string baseName(const Package& pkg) { return base::path::Base(pkg.Name); }

std::string command(const Package& pkg) {
  const std::string short_name = baseName(pkg);
  const auto& eps = pkg.Manifest.Entrypoints;
  std::string name;
  // An entry point named after the package wins even among several. Without it a single entry
  // point is taken whatever its name, and with none or several the choice is open, so no program
  // is asked.
  if (eps.contains(short_name)) {
    name = short_name;
  } else if (eps.size() == 1) {
    name = eps.begin()->first;
  } else {
    return "";
  }
  if (!pkg.BinDir.empty()) {
    for (const char* suffix : {"", ".exe", ".cmd"}) {
      const std::string candidate = base::path::Join({pkg.BinDir, name + suffix});
      if (Exists(candidate)) return candidate;
    }
  }
  // Returned without checking that the file exists; a missing program shows up as a failed run,
  // which callers treat as no answer.
  return PayloadFile(pkg, eps.at(name));
}

base::Result<std::string> output(const base::Context& ctx, const std::string& program,
                                 const std::vector<std::string>& args, const Limits& limits) {
  auto [run_ctx, cancel] = base::WithTimeout(ctx, limits.RunTimeout);
  std::string out;
  base::exec::Command cmd{.path = program, .args = args};
  cmd.env = base::exec::FromParent(AllowedEnvironment());
  cmd.stdin_from = base::exec::Input::Null();
  cmd.stdout_to = base::exec::Output::Capture(&out, limits.OutputLimit);
  cmd.stderr_to = base::exec::Output::Discard();
  // A background child of the program must not hold the run past its end.
  cmd.wait_delay = std::chrono::seconds(1);
  base::Error err = base::exec::Run(run_ctx, cmd);
  cancel();
  // Tested before the general failure, so that an overlong answer gets its own message.
  if (base::Is(err, base::exec::ErrOutputLimit)) {
    return std::unexpected(base::Errorf("manual output too large"));
  }
  // A failed run drops whatever was captured, so text printed before a non-zero exit never counts
  // as an answer.
  if (err) return std::unexpected(err);
  return out;
}

std::vector<Topic> parseListing(std::string_view text) {
  std::vector<Topic> topics;
  for (;;) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    std::string slug, title;
    if (RE2::FullMatch(line, ListingLine(), &slug, &title)) {
      topics.push_back({slug, title, "", ""});
    }
    // The test comes after the match, so a last line without a newline is still parsed.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return topics;
}

std::vector<Topic> docs(const Package& pkg, const Limits& limits) {
  const std::string dir = DocDir(pkg);
  std::vector<Topic> topics;
  for (const manifest::File& f : pkg.Manifest.Files) {
    if (!f.Path.starts_with(dir)) continue;
    const std::string rel = f.Path.substr(dir.size());
    const std::string ext = base::path::Ext(rel);
    if (base::ToLower(ext) != ".md") continue;
    // "guide/intro.md" gives the slug "guide/intro". The path stays relative to the doc directory,
    // and Read puts DocDir back in front. It also serves as the title until a heading is found.
    Topic t{rel.substr(0, rel.size() - ext.size()), rel, rel, ""};
    base::Result<std::string> text = ReadPage(pkg, f.Path, limits);
    std::string title;
    // A page that cannot be read stays in the list under its path; Read reports the reason when
    // that page is asked for.
    if (text && RE2::PartialMatch(*text, Heading(), &title)) t.Title = title;
    topics.push_back(std::move(t));
  }
  std::stable_sort(topics.begin(), topics.end(), [](const Topic& a, const Topic& b) {
    const bool ra = base::EqualFold(a.Slug, "README");
    const bool rb = base::EqualFold(b.Slug, "README");
    // Slugs include their directory, so just a top-level README, in any letter case, moves to the
    // front; "guide/README" sorts by path.
    if (ra != rb) return ra;
    return a.Path < b.Path;
  });
  return topics;
}

namespace {

// The topics the program lists: its JSON list, else its text listing;
// nothing when it gives neither.
std::optional<std::vector<Topic>> ProgramTopics(const base::Context& ctx,
                                                const std::string& program, const Limits& limits) {
  // Each run has its own time limit, so a program that hangs both times costs about twice
  // RunTimeout.
  if (base::Result<std::string> out = output(ctx, program, {"manual", "--json"}, limits)) {
    if (std::optional<std::vector<Topic>> topics = JSONList(*out)) return topics;
  }
  if (base::Result<std::string> out = output(ctx, program, {"manual"}, limits)) {
    std::vector<Topic> topics = parseListing(*out);
    if (!topics.empty()) return topics;
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::vector<Topic>> List(const base::Context& ctx, const Package& pkg,
                                      const Limits& limits) {
  const std::string program = command(pkg);
  if (!program.empty()) {
    if (std::optional<std::vector<Topic>> topics = ProgramTopics(ctx, program, limits)) {
      return *topics;
    }
  }
  std::vector<Topic> shipped = docs(pkg, limits);
  if (!shipped.empty()) return shipped;
  return std::unexpected(
      base::Errorf("{}: {} (its program has no \"manual --json\", and nothing is under {})",
                   pkg.Name, ErrNoManual, DocDir(pkg)));
}

base::Result<Topic> Read(const base::Context& ctx, const Package& pkg, std::string_view slug,
                         const Limits& limits) {
  const std::string program = command(pkg);
  const std::string topic_arg(slug);
  // The program's answer is held to the same page limit as a shipped file.
  auto checked = [&](Topic t) -> base::Result<Topic> {
    if (t.Markdown.size() > limits.PageLimit) {
      return std::unexpected(PageTooLarge(pkg, "topic " + topic_arg, limits));
    }
    return t;
  };
  if (!program.empty()) {
    if (base::Result<std::string> out =
            output(ctx, program, {"manual", "--json", topic_arg}, limits)) {
      Topic t;
      base::Result<base::json::Value> v = base::json::Parse(*out);
      // An answer without Markdown falls through to the next sources. One with text is final: if
      // it is over the limit, Read fails instead of trying the shipped page.
      if (v && !TopicFromJSON(*v, t) && !t.Markdown.empty()) return checked(std::move(t));
    }
  }
  for (Topic& t : docs(pkg, limits)) {
    // Slugs compare exactly, so "Guide/Intro" does not find "guide/intro".
    if (t.Slug != slug) continue;
    base::Result<std::string> text = ReadPage(pkg, DocDir(pkg) + t.Path, limits);
    // Once a shipped page has the slug, a failed read ends the search, and the program's plain
    // output is not tried.
    if (!text) return std::unexpected(text.error());
    t.Markdown = std::move(*text);
    return t;
  }
  // A program's plain output is a page only for a topic it lists itself: a
  // program that prints something for any argument (its usual output) has
  // no manual page of every name.
  if (!program.empty()) {
    std::optional<std::vector<Topic>> listed = ProgramTopics(ctx, program, limits);
    if (listed && std::ranges::any_of(*listed, [&](const Topic& t) { return t.Slug == slug; })) {
      if (base::Result<std::string> out = output(ctx, program, {"manual", topic_arg}, limits)) {
        // Output of nothing but blanks is no page. Other text is returned untrimmed, with the slug
        // standing in for the title.
        if (!base::TrimSpace(*out).empty()) return checked(Topic{topic_arg, topic_arg, "", *out});
      }
    }
  }
  return std::unexpected(base::Errorf("{}: unknown manual topic {}", pkg.Name, base::Quote(slug)));
}

}  // namespace qob::pkgmanual
