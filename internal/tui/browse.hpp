#pragma once

// The browse view: one level of a registry's repository namespace at a
// time (namespaces, repositories and the tags of the repository at the
// path), with a details panel filled in by background describes.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/tui/kit.hpp"
#include "internal/ociclient/describe.hpp"
#include "internal/ociclient/search.hpp"
#include "internal/ociclient/tags.hpp"
#include "internal/tui/term/program.hpp"

namespace qob::tui {

struct model;
struct browseMsg;
struct describeMsg;
struct repoDescribeMsg;

enum itemKind : int {
  kindNamespace = 0,
  kindRepository = 1,
  kindRepoNamespace = 2,  // a repository with repositories below it
  kindTag = 3,
};
// "namespace", "repository", "repository+namespace", "tag".
std::string label(itemKind k);
// The 6-character row marker.
std::string marker(itemKind k);

struct item {
  std::string name{};  // a path segment or a tag
  itemKind kind = kindNamespace;
};

// The most describes the background prefetch keeps in flight.
inline constexpr int prefetchLimit = 4;
// The most describes in flight at once, on demand and prefetch together:
// holding a key over thousands of tags never starts more. At the cap the
// row under the cursor waits and is the first asked for when an answer
// frees a place. Describes run as secondary commands, so that no number of
// them holds up a listing or a load the user asked for.
inline constexpr int describeCap = 8;
// The most describes kept for the rows of one level (the rows nearest the
// cursor, in the prefetch's order, keep theirs); the prefetch looks no
// further ahead than half of it, so that it never asks for what it drops.
inline constexpr int detailsPerLevel = 256;
// The most cells of a registry field kept (a line of the widest panel and
// more), of a description (pages of the panel for J and K), and the most
// entries of a list field.
inline constexpr int fieldCells = 256;
inline constexpr int descriptionCells = 8192;
inline constexpr std::size_t listEntries = 64;

// One describe in flight: its task (model::tasks), owned by the level.
struct pendingDescribe {
  uint64_t id = 0;      // the task's number, which its answer carries
  std::string level{};  // the path it was asked for at
};
// The listing in flight: its task, owned by the level.
struct pendingListing {
  uint64_t id = 0;  // the task's number, which its answer carries
  std::string path{};
};

struct browseState {
  std::string host{};  // the registry part of path
  std::string path{};  // the level shown; empty when no registry was given
  std::vector<item> items{};
  core::tui::ListState list{};
  bool loading = false;
  base::Error loadErr{};
  std::map<std::string, ociclient::BrowseResult> listings{};
  // The describes' answers by tag key, their text cleaned and cut to the
  // limits above when filed, so that a frame draws them as they are.
  std::map<std::string, ociclient::TagDetails> details{};
  std::map<std::string, base::Error> detailErr{};    // cleaned and cut likewise
  std::map<std::string, pendingDescribe> pending{};  // tag key, or "repo:" + repository key
  // A describe cancelled to make room for the row under the cursor, until
  // its answer says that its worker is free again (0 for none): one at a
  // time, so that a held key cancels no more than the registry answers.
  uint64_t preempted = 0;
  std::optional<pendingListing> listing{};
  std::map<std::string, ociclient::RepositoryDetails> repoDetails{};  // by repository key, cleaned
  std::map<std::string, base::Error> repoErr{};
  bool showRefs = false;
  std::vector<std::string> allTags{};
  int hiddenRefs = 0;
  std::string focusOnLoad{};
  // The description of the entry under the cursor wrapped to the details
  // panel, by entry key, width and theme.
  struct wrapped {
    std::string key{};
    int width = 0;
    std::string theme{};
    std::vector<std::string> lines{};
  };
  mutable wrapped description{};
  // How far the details of the entry detailFor (its tag or repository
  // key) are scrolled; another entry's start at the top.
  std::string detailFor{};
  int detailScroll = 0;

  struct itemCounts {
    int namespaces = 0, repositories = 0, tags = 0;
  };

  void rebuild(std::string_view filter);
  void setItems(const ociclient::BrowseResult& listing, std::string_view filter);
  // The item at the cursor, or null.
  const item* current() const;
  itemCounts counts() const;
  std::string tagRef(std::string_view tag) const;    // path + ":" + tag
  std::string repoRef(std::string_view name) const;  // path + "/" + name
};

browseState newBrowseState(std::string_view path);

// Shows the level path, the cursor to land on focus.
term::Cmd navigate(model& m, const std::string& path, const std::string& focus);
// The listing command of path, or none without a Browse function; the
// listing of another level still in flight is cancelled.
term::Cmd loadCmd(model& m, const std::string& path);
term::Cmd handleBrowse(model& m, const browseMsg& msg);
// Files a describe answer (its text cleaned and cut, the level's
// describes kept within detailsPerLevel) and returns the next prefetch.
term::Cmd handleDescribe(model& m, const describeMsg& msg);
term::Cmd handleRepoDescribe(model& m, const repoDescribeMsg& msg);
// The describe of the item under the cursor, or none. When the describes
// in flight are at the cap, the oldest one is cancelled for it: the row
// the user looks at goes first.
term::Cmd maybeDescribe(model& m);
term::Cmd prefetchCmd(model& m);
// J and K: scrolls the details panel by delta lines, within its length.
term::Cmd scrollDetails(model& m, int delta);

std::string renderBrowse(const model& m, int width, const core::tui::Styles& st);
std::string renderBrowseDetails(const model& m, int width, const core::tui::Styles& st);

// A size for people: "" for 0 or less, "<n> B" below 1 KiB, else
// "%.1f %ciB (%d bytes)" in the largest unit that leaves at least 1.
std::string humanBytes(int64_t n);

}  // namespace qob::tui
