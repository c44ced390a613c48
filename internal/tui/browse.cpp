#include "internal/tui/browse.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/base/http.hpp"
#include "core/base/strings.hpp"
#include "core/base/unicode.hpp"
#include "core/tui/sanitize.hpp"
#include "internal/oci/reference.hpp"
#include "internal/tui/keys.hpp"
#include "internal/tui/lines.hpp"
#include "internal/tui/menus.hpp"
#include "internal/tui/model.hpp"

namespace qob::tui {
namespace {

namespace kit = core::tui;

// An entry of a listing that is one plain segment of a repository path.
// Anything else (a "/" or "..", upper case, controls) would change what the
// paths and references built from it name, so it is left out of the level.
bool validEntry(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos &&
         !oci::ValidateRepository(name);
}

template <typename Map>
void erasePrefixed(Map& map, const std::string& prefix) {
  std::erase_if(map, [&](const auto& entry) { return entry.first.starts_with(prefix); });
}

// The status line while the listing of path loads.
std::string loadingNote(const std::string& path) { return "Loading " + path + " ..."; }

// Marks pending_key in flight at the current level and returns call as a
// secondary command, a task of the level (leaving it cancels the task)
// under the time limit; call gets the task's number.
term::Cmd describeCmd(model& m, const std::string& pending_key,
                      std::function<term::Msg(const base::Context&, uint64_t)> call) {
  const taskSet::started task = m.tasks.start("describe " + pending_key, levelOwner(m.br.path));
  m.br.pending[pending_key] = {.id = task.id, .level = m.br.path};
  return term::Secondary(
      LimitedCmd(m, task, [id = task.id, call = std::move(call)](const base::Context& limited) {
        return call(limited, id);
      }));
}

// Takes the answer of request id for pending_key out of pending; false
// for the answer of a request that was cancelled (another may be in
// flight for the key by now).
bool answered(model& m, const std::string& pending_key, uint64_t id) {
  browseState& br = m.br;
  if (id == br.preempted) br.preempted = 0;  // its worker is free
  auto p = br.pending.find(pending_key);
  if (p == br.pending.end() || p->second.id != id || !m.tasks.finish(id)) return false;
  br.pending.erase(p);
  return true;
}

// Forgets the describes asked for at other levels than the one shown:
// their tasks end with the level (the owners' rule), and the level shown
// needs the places.
void forgetOtherLevels(browseState& br) {
  std::erase_if(br.pending, [&](auto& entry) { return entry.second.level != br.path; });
}

// The describe command of a tag of the current level; none without
// Describe or when the tag is described, failed or asked for already.
term::Cmd maybeDescribeTag(model& m, const std::string& tag) {
  browseState& br = m.br;
  if (!m.opts.Describe) return nullptr;
  std::string key = br.tagRef(tag);
  if (br.details.contains(key) || br.detailErr.contains(key) || br.pending.contains(key)) {
    return nullptr;
  }
  return describeCmd(m, key,
                     [fn = m.opts.Describe, repo = br.path, tag, key](const base::Context& ctx,
                                                                      uint64_t id) -> term::Msg {
                       base::Result<ociclient::TagDetails> d = fn(ctx, repo, tag);
                       if (!d) return describeMsg{.key = key, .id = id, .err = d.error()};
                       return describeMsg{.key = key, .id = id, .details = std::move(*d)};
                     });
}

// The describe command of a repository (by its repository key); none
// without DescribeRepo or when it is described, failed or asked for.
term::Cmd maybeDescribeRepo(model& m, const std::string& key) {
  browseState& br = m.br;
  if (!m.opts.DescribeRepo) return nullptr;
  std::string pending_key = "repo:" + key;
  if (br.repoDetails.contains(key) || br.repoErr.contains(key) ||
      br.pending.contains(pending_key)) {
    return nullptr;
  }
  return describeCmd(
      m, pending_key,
      [fn = m.opts.DescribeRepo, key](const base::Context& ctx, uint64_t id) -> term::Msg {
        base::Result<ociclient::RepositoryDetails> d = fn(ctx, key);
        if (!d) return repoDescribeMsg{.key = key, .id = id, .err = d.error()};
        return repoDescribeMsg{.key = key, .id = id, .details = std::move(*d)};
      });
}

// The describe of one item: tags by tag, repositories of either kind by
// repository key, namespaces not at all.
term::Cmd describeItem(model& m, const item& it) {
  if (it.kind == kindTag) return maybeDescribeTag(m, it.name);
  if (it.kind == kindNamespace) return nullptr;
  return maybeDescribeRepo(m, m.br.repoRef(it.name));
}

// Whether an item's describe is wanted: not for a namespace, nor without
// its function, nor when the item is described, failed or asked for.
bool needsDescribe(const model& m, const item& it) {
  const browseState& br = m.br;
  if (it.kind == kindNamespace) return false;
  if (it.kind == kindTag) {
    const std::string key = br.tagRef(it.name);
    return m.opts.Describe && !br.details.contains(key) && !br.detailErr.contains(key) &&
           !br.pending.contains(key);
  }
  const std::string key = br.repoRef(it.name);
  return m.opts.DescribeRepo && !br.repoDetails.contains(key) && !br.repoErr.contains(key) &&
         !br.pending.contains("repo:" + key);
}

// Cancels the oldest describe in flight to make room for another.
void preemptOldest(model& m) {
  browseState& br = m.br;
  auto oldest = std::min_element(br.pending.begin(), br.pending.end(),
                                 [](auto& a, auto& b) { return a.second.id < b.second.id; });
  if (oldest == br.pending.end()) return;
  m.tasks.cancel(oldest->second.id);
  br.preempted = oldest->second.id;
  br.pending.erase(oldest);
}

// Registry text as the panels show it: one line, cleaned, at most cells
// wide. Only a head of it is read, enough for the cells.
std::string shownField(std::string_view text, int cells) {
  return kit::Truncate(kit::SafeLine(text.substr(0, static_cast<std::size_t>(cells) * 4 + 16)),
                       cells);
}

void shownList(std::vector<std::string>& list) {
  if (list.size() > listEntries) {
    list.resize(listEntries);
    list.back() = "\u2026";
  }
  for (std::string& entry : list) entry = shownField(entry, fieldCells);
}

// Cleans and cuts every text field of a describe's answer, once, where it
// is filed.
void shownDetails(ociclient::TagDetails& d) {
  for (std::string* field :
       {&d.Tag, &d.Digest, &d.MediaType, &d.Name, &d.Version, &d.Type, &d.License, &d.Created}) {
    *field = shownField(*field, fieldCells);
  }
  d.Description = shownField(d.Description, descriptionCells);
  shownList(d.Platforms);
  shownList(d.Tags);
}

base::Error shownError(const base::Error& err) {
  return base::Errorf("{}", shownField(err.message(), fieldCells * 4));
}

// The entries of map at the level path: its keys are path + sep + a name
// without sep, and sit together in the map's order.
template <typename Map>
int countAtLevel(const Map& map, const std::string& path, char sep) {
  const std::string prefix = path + sep;
  int n = 0;
  for (auto it = map.lower_bound(prefix); it != map.end() && it->first.starts_with(prefix); ++it) {
    n += it->first.find(sep, prefix.size()) == std::string::npos ? 1 : 0;
  }
  return n;
}

// Keeps the describes of the level shown within detailsPerLevel: past it,
// the rows nearest the cursor in the prefetch's order keep theirs down to
// three quarters of it (so that the rows are counted again only after a
// quarter more answers), and the others' are dropped.
void boundDetails(browseState& br) {
  if (static_cast<int>(br.items.size()) <= detailsPerLevel) return;
  if (countAtLevel(br.details, br.path, ':') + countAtLevel(br.repoDetails, br.path, '/') <=
      detailsPerLevel) {
    return;
  }
  const int n = static_cast<int>(br.items.size());
  const int start = std::max(br.list.Index(), 0);
  int kept = 0;
  for (int i = 0; i < n; ++i) {
    const item& it = br.items[(start + i) % n];
    const bool tag = it.kind == kindTag;
    const std::string key = tag ? br.tagRef(it.name) : br.repoRef(it.name);
    const bool described = tag ? br.details.contains(key) : br.repoDetails.contains(key);
    if (!described) continue;
    if (kept < detailsPerLevel * 3 / 4) {
      ++kept;
    } else if (tag) {
      br.details.erase(key);
      br.detailErr.erase(key);
    } else {
      br.repoDetails.erase(key);
      br.repoErr.erase(key);
    }
  }
}

// The describe of the row under the cursor first, then the prefetch.
term::Cmd describeAndPrefetch(model& m) { return term::Batch({maybeDescribe(m), prefetchCmd(m)}); }

std::string errorText(const base::Error& err) { return kit::SafeLine(err.message()); }

// The registry could not be reached at all (no such host, nothing
// listening, no answer in time): a fact about the registry, not about the
// level asked for.
bool unreachable(const base::Error& err) {
  using base::http::ErrorKind;
  const ErrorKind kind = base::http::KindOf(err);
  return kind == ErrorKind::kDNS || kind == ErrorKind::kConnectionRefused ||
         kind == ErrorKind::kTimeout || base::Is(err, base::ErrDeadlineExceeded);
}

// What a failed listing of the level shown says, in the list panel and the
// status line.
std::string listingFailure(const browseState& br) {
  if (unreachable(br.loadErr)) return br.host + " is unreachable: " + br.loadErr.message();
  return "Browse failed: " + br.loadErr.message();
}

std::string shownName(const item& it) {
  bool below = it.kind == kindNamespace || it.kind == kindRepoNamespace;
  return it.name + (below ? "/" : "");
}

// More cells than any row shows of a repository's description.
constexpr int kRowDescription = 1000;

std::pair<std::string, kit::Style> browseRow(const model& m, const kit::Styles& st, int index) {
  const browseState& br = m.br;
  const item& it = br.items[index];
  if (it.kind == kindTag && ociclient::IsReferrerTag(it.name)) {
    std::string name = it.name.size() > 19 ? it.name.substr(0, 19) + "\u2026" : it.name;
    return {"[sig]  " + name, st.Subtle.Padding(0, 1)};  // padded like the other rows
  }
  std::string text = marker(it.kind) + " " + shownName(it);
  if (it.kind == kindRepository || it.kind == kindRepoNamespace) {
    auto d = br.repoDetails.find(br.repoRef(it.name));
    if (d != br.repoDetails.end() && !d->second.Description.empty()) {
      // The description was cleaned when it was filed; the row shows its
      // head only, so a long one costs a frame nothing.
      text += "  \u2014 " + kit::Truncate(std::string_view(d->second.Description).substr(0, 2048),
                                          kRowDescription);
    }
    return {text, st.ListItem};
  }
  if (it.kind == kindTag) {
    auto d = br.details.find(br.tagRef(it.name));
    if (d != br.details.end()) {
      if (!d->second.Version.empty() && d->second.Version != it.name) {
        text += "  \u2192 " + d->second.Version;  // cleaned when filed
      }
      if (d->second.Signature == ociclient::SignatureState::kValid) text += "  \u2713 signed";
      if (d->second.Signature == ociclient::SignatureState::kInvalid) {
        text += "  \u2717 invalid signature";
      }
    }
    return {text, st.ListEnabled};
  }
  return {text, st.ListItem};
}

// A description wrapped to the details panel, once for the entry, width
// and theme shown: a long one would be wrapped again on every frame.
const std::vector<std::string>& wrappedDescription(const model& m, const std::string& key,
                                                   const std::string& description, int width,
                                                   const kit::Styles& st) {
  browseState::wrapped& w = m.br.description;
  if (w.key != key || w.width != width || w.theme != m.themeName) {
    w = {.key = key,
         .width = width,
         .theme = m.themeName,
         .lines = kit::WrapStyled(description, width, st.Text)};
  }
  return w.lines;
}

std::vector<std::string> tagDetailLines(const model& m, const item& it, int width,
                                        const kit::Styles& st) {
  const browseState& br = m.br;
  std::string key = br.tagRef(it.name);
  std::vector<std::string> lines = {st.PanelTitle.Render(kit::Truncate(it.name, width))};
  append(lines, kit::WrapStyled("Reference: " + key, width, st.Value));
  std::string type;
  if (auto e = br.detailErr.find(key); e != br.detailErr.end()) {
    lines.push_back("");
    append(lines, kit::WrapStyled("Describe failed: " + errorText(e->second), width, st.Warning));
  } else if (auto f = br.details.find(key); f != br.details.end()) {
    const ociclient::TagDetails& d = f->second;
    type = d.Type;
    lines.push_back("");
    auto kv = kit::KeyValue(st, width);
    const std::pair<std::string_view, std::string> fields[] = {
        {"Type", d.Type},
        {"Name", d.Name},
        {"Version", d.Version},
        {"License", d.License},
        {"Tags", base::JoinComma(d.Tags)},
        {"Media", d.MediaType},
        {"Platforms", base::JoinComma(d.Platforms)},
        {"Size", humanBytes(d.PayloadBytes)},
        {"Created", d.Created},
        {"Signed", ociclient::IsReferrerTag(it.name)
                       ? ""
                       : std::string(ociclient::SignedWord(d.Signature, "no"))},
    };
    // Each field was cleaned and cut when it was filed.
    for (const auto& [name, value] : fields) {
      if (!value.empty()) lines.push_back(kv(name, value));
    }
    // After the fields, so that a long description pushes none of them
    // out of the panel.
    if (!d.Description.empty()) {
      lines.push_back("");
      append(lines, wrappedDescription(m, key, d.Description, width, st));
    }
    lines.push_back("");
    append(lines, kit::WrapStyled("Digest", width, st.Subtle));
    append(lines, kit::WrapStyled(d.Digest, width, st.Text));
  } else {
    lines.push_back("");
    append(lines, kit::WrapStyled("Fetching metadata...", width, st.Empty));
  }
  lines.push_back("");
  append(lines,
         kit::WrapStyled(type == "image" ? "Container image (docker/podman). Enter: print reference"
                                         : "Enter: install / pull / print reference",
                         width, st.Subtle));
  return lines;
}

// The repository part of the details panel.
std::vector<std::string> repoDetailLines(const model& m, const std::string& key, int width,
                                         const kit::Styles& st) {
  const browseState& br = m.br;
  std::vector<std::string> lines;
  if (auto e = br.repoErr.find(key); e != br.repoErr.end()) {
    lines.push_back("");
    append(lines, kit::WrapStyled("Describe failed: " + errorText(e->second), width, st.Warning));
    return lines;
  }
  auto f = br.repoDetails.find(key);
  if (f == br.repoDetails.end()) {
    if (m.opts.DescribeRepo) {
      lines.push_back("");
      append(lines, kit::WrapStyled("Fetching package info...", width, st.Empty));
    }
    return lines;
  }
  const ociclient::RepositoryDetails& d = f->second;
  lines.push_back("");
  std::string latest = d.Version;
  if (!d.Tag.empty() && d.Tag != d.Version) {
    latest = d.Version + " (" + d.Tag + ")";
    latest.erase(0, latest.find_first_not_of(' '));
  }
  auto kv = kit::KeyValue(st, width);
  const std::pair<std::string_view, std::string> fields[] = {
      {"Name", d.Name},
      {"Type", d.Type},
      {"Latest", latest},
      {"License", d.License},
      {"Labels", base::JoinComma(d.Tags)},
      {"Platforms", base::JoinComma(d.Platforms)},
      {"Updated", d.Created},
      {"Tags", std::to_string(d.TagCount)},
  };
  for (const auto& [name, value] : fields) {
    if (!value.empty()) lines.push_back(kv(name, value));  // cleaned when filed
  }
  // Last, so that a long description pushes no field out of the panel.
  if (!d.Description.empty()) {
    lines.push_back("");
    append(lines, wrappedDescription(m, key, d.Description, width, st));
  }
  return lines;
}

}  // namespace

std::string label(itemKind k) {
  switch (k) {
    case kindNamespace:
      return "namespace";
    case kindRepository:
      return "repository";
    case kindRepoNamespace:
      return "repository+namespace";
    case kindTag:
      return "tag";
  }
  return "";
}

std::string marker(itemKind k) {
  switch (k) {
    case kindNamespace:
      return "[ns]  ";
    case kindRepository:
      return "[repo]";
    case kindRepoNamespace:
      return "[r+ns]";
    case kindTag:
      return "[tag] ";
  }
  return "";
}

void browseState::rebuild(std::string_view filter) {
  const std::string needle = base::ToLower(base::TrimSpace(filter));
  list.Rebuild(static_cast<int>(items.size()), [&](int i) {
    return needle.empty() || base::ToLower(items[i].name).find(needle) != std::string::npos;
  });
}

void browseState::setItems(const ociclient::BrowseResult& listing, std::string_view filter) {
  items.clear();
  for (const ociclient::BrowseEntry& e : listing.Entries) {
    if (!validEntry(e.Name)) continue;
    itemKind kind = !e.IsRepository ? kindNamespace
                    : e.HasChildren ? kindRepoNamespace
                                    : kindRepository;
    items.push_back({e.Name, kind});
  }
  allTags.clear();
  for (const std::string& tag : listing.Tags.value_or(std::vector<std::string>{})) {
    if (ociclient::ValidTag(tag)) allTags.push_back(tag);
  }
  ociclient::SplitTagsResult split = ociclient::SplitReferrerTags(allTags);
  std::vector<std::string> tags = showRefs ? allTags : split.versions;
  hiddenRefs = showRefs ? 0 : static_cast<int>(split.referrers.size());
  std::ranges::sort(tags);
  for (std::string& tag : tags) items.push_back({std::move(tag), kindTag});
  list.Cursor = 0;
  list.Scroll = 0;
  rebuild(filter);
  if (focusOnLoad.empty()) return;
  for (std::size_t pos = 0; pos < list.Filtered.size(); ++pos) {
    const item& it = items[list.Filtered[pos]];
    if (it.name == focusOnLoad && it.kind != kindTag) {
      list.Cursor = static_cast<int>(pos);
      break;
    }
  }
  focusOnLoad.clear();
}

const item* browseState::current() const {
  int index = list.Index();
  if (index < 0 || index >= static_cast<int>(items.size())) return nullptr;
  return &items[index];
}

browseState::itemCounts browseState::counts() const {
  itemCounts c;
  for (const item& it : items) {
    if (it.kind == kindNamespace) ++c.namespaces;
    if (it.kind == kindRepository || it.kind == kindRepoNamespace) ++c.repositories;
    if (it.kind == kindTag) ++c.tags;
  }
  return c;
}

std::string browseState::tagRef(std::string_view tag) const {
  return path + ":" + std::string(tag);
}

std::string browseState::repoRef(std::string_view name) const {
  return path + "/" + std::string(name);
}

browseState newBrowseState(std::string_view path) {
  browseState b;
  while (path.ends_with('/')) path.remove_suffix(1);
  b.path = std::string(path);
  b.host = b.path.substr(0, b.path.find('/'));
  b.loading = !b.path.empty();
  return b;
}

term::Cmd navigate(model& m, const std::string& path, const std::string& focus) {
  browseState& br = m.br;
  m.view = viewBrowse;
  if (br.host.empty()) br.host = path.substr(0, path.find('/'));
  br.path = path;
  br.focusOnLoad = focus;
  br.loadErr = {};
  forgetOtherLevels(br);
  // The listing of another level ends with it (the owners' rule).
  if (br.listing && br.listing->path != path) br.listing.reset();
  ClearFilter(m);
  if (auto cached = br.listings.find(path); cached != br.listings.end()) {
    br.loading = false;
    br.setItems(cached->second, "");
    clampScroll(m);
    m.status = "Browsing " + path;
    return describeAndPrefetch(m);
  }
  br.loading = true;
  br.items.clear();
  br.rebuild("");
  m.status = loadingNote(path);
  return loadCmd(m, path);
}

term::Cmd loadCmd(model& m, const std::string& path) {
  browseState& br = m.br;
  if (!m.opts.Browse) return nullptr;
  // The level's task: a newer listing replaces it, leaving the level
  // cancels it.
  const taskSet::started task = m.tasks.start("listing", levelOwner(path));
  const uint64_t id = task.id;
  br.listing = pendingListing{.id = id, .path = path};
  return LimitedCmd(m, task,
                    [fn = m.opts.Browse, path, id](const base::Context& limited) -> term::Msg {
                      base::Result<ociclient::BrowseResult> r = fn(limited, path);
                      if (!r) return browseMsg{.path = path, .id = id, .err = r.error()};
                      return browseMsg{.path = path, .id = id, .result = std::move(*r)};
                    });
}

term::Cmd handleBrowse(model& m, const browseMsg& msg) {
  browseState& br = m.br;
  // Only the answer of the listing in flight counts: one for a level left,
  // or cancelled by a newer request, is dropped.
  if (!br.listing || br.listing->id != msg.id || msg.path != br.path) return nullptr;
  if (!m.tasks.finish(msg.id)) return nullptr;
  br.listing.reset();
  br.loading = false;
  br.loadErr = msg.err;
  if (msg.err) {
    br.items.clear();
    br.rebuild("");
    // Reported where it happened: a listing started for the browse view
    // (the default context's, at start) says nothing about another view.
    if (m.view == viewBrowse) m.status = listingFailure(br);  // the footer sanitises it
    return nullptr;
  }
  br.listings[msg.path] = msg.result;
  // The level is listed: its loading note no longer holds (a note that
  // something else put there since stays).
  if (m.status == loadingNote(msg.path)) m.status = "Browsing " + msg.path;
  br.setItems(msg.result, m.filter.Value());
  clampScroll(m);
  return describeAndPrefetch(m);
}

// An answer is filed whoever asked for it; the failure of a cancelled
// request says nothing about its entry, which is asked for again when
// wanted.
term::Cmd handleDescribe(model& m, const describeMsg& msg) {
  browseState& br = m.br;
  const bool current = answered(m, msg.key, msg.id);
  if (!msg.err) {
    shownDetails(br.details[msg.key] = msg.details);
    boundDetails(br);
  } else if (current) {
    br.detailErr[msg.key] = shownError(msg.err);
  }
  return describeAndPrefetch(m);
}

term::Cmd handleRepoDescribe(model& m, const repoDescribeMsg& msg) {
  browseState& br = m.br;
  const bool current = answered(m, "repo:" + msg.key, msg.id);
  if (!msg.err) {
    ociclient::RepositoryDetails& d = br.repoDetails[msg.key] = msg.details;
    shownDetails(d);
    d.Repository = shownField(d.Repository, fieldCells);
    boundDetails(br);
  } else if (current) {
    br.repoErr[msg.key] = shownError(msg.err);
  }
  return describeAndPrefetch(m);
}

term::Cmd maybeDescribe(model& m) {
  if (m.view != viewBrowse || !m.opts.Describe) return nullptr;
  const item* it = m.br.current();
  if (!it) return nullptr;
  if (static_cast<int>(m.br.pending.size()) >= describeCap) {
    // At the cap the oldest describe (a row left, or a prefetch) gives way,
    // one at a time; while one is being cancelled the row waits, and the
    // cancelled one's answer asks for it again.
    if (!needsDescribe(m, *it) || m.br.preempted != 0) return nullptr;
    preemptOldest(m);
  }
  return describeItem(m, *it);
}

term::Cmd prefetchCmd(model& m) {
  browseState& br = m.br;
  if (m.view != viewBrowse || br.loading || br.items.empty()) return nullptr;
  const int n = static_cast<int>(br.items.size());
  const int start = std::max(br.list.Index(), 0);
  std::vector<term::Cmd> cmds;
  const int ahead = std::min(n, detailsPerLevel / 2);
  for (int i = 0; i < ahead && static_cast<int>(br.pending.size()) < prefetchLimit; ++i) {
    const item& it = br.items[(start + i) % n];
    if (it.kind == kindTag && ociclient::IsReferrerTag(it.name)) continue;
    if (term::Cmd cmd = describeItem(m, it)) cmds.push_back(std::move(cmd));
  }
  return term::Batch(std::move(cmds));
}

namespace {

term::Cmd openLevelBelow(model& m, const std::string& key) {
  browseState& br = m.br;
  const item* it = br.current();
  if (!it || br.loading) return nullptr;
  if (it->kind != kindTag) return navigate(m, br.path + "/" + it->name, "");
  if (key == "enter") openTagMenu(m, it->name);
  return nullptr;
}

term::Cmd browseUpOneLevel(model& m, const std::string&) {
  browseState& br = m.br;
  if (br.path.empty() || br.path == br.host) {
    m.status = "Already at the registry root.";
    return nullptr;
  }
  std::size_t slash = br.path.rfind('/');
  std::string parent = br.path.substr(0, slash);
  std::string focus = br.path.substr(slash + 1);
  return navigate(m, parent, focus);
}

term::Cmd reloadBrowseLevel(model& m, const std::string&) {
  browseState& br = m.br;
  if (br.path.empty()) return nullptr;
  const item* it = br.current();
  std::string focus = it ? it->name : "";
  br.listings.erase(br.path);
  erasePrefixed(br.details, br.path + ":");
  erasePrefixed(br.detailErr, br.path + ":");
  erasePrefixed(br.repoDetails, br.path + "/");
  erasePrefixed(br.repoErr, br.path + "/");
  return navigate(m, br.path, focus);
}

term::Cmd toggleReferrerTags(model& m, const std::string&) {
  browseState& br = m.br;
  const item* it = br.current();
  br.showRefs = !br.showRefs;
  m.status = br.showRefs ? "Showing signature/referrer tags (sha256-...)."
                         : "Signature/referrer tags hidden.";
  auto cached = br.listings.find(br.path);
  if (cached != br.listings.end() && !br.loading) {
    std::string name = it ? it->name : "";
    br.setItems(cached->second, m.filter.Value());
    for (std::size_t pos = 0; pos < br.list.Filtered.size(); ++pos) {
      if (br.items[br.list.Filtered[pos]].name == name) {
        br.list.Cursor = static_cast<int>(pos);
        break;
      }
    }
    clampScroll(m);
  }
  return maybeDescribe(m);
}

}  // namespace

const keyTable& browseKeys() {
  static const keyTable kKeys = {
      {.keys = {"enter", "right", "l"},
       .help = "Enter, →, l: open the level below; Enter on a tag: its actions",
       .hint = "Enter/→ open",
       .place = hintPlace::kLead,
       .run = openLevelBelow},
      {.keys = {"backspace", "left", "h"},
       .help = "Backspace, ←, h: up one level",
       .hint = "Backspace/← up",
       .run = browseUpOneLevel},
      // The second meaning of Enter (above), as a hint of its own.
      {.hint = "Enter on tag: actions"},
      {.keys = {"r"}, .help = "r: reload the level", .hint = "r reload", .run = reloadBrowseLevel},
      {.keys = {"J", "shift+down", "K", "shift+up"},
       .help = "J/K: scroll the details",
       .run =
           [](model& m, const std::string& key) {
             return scrollDetails(m, key == "J" || key == "shift+down" ? 1 : -1);
           }},
      {.keys = {"s"},
       .help = "s: show or hide signature and referrer tags",
       .hint = "s signatures",
       .run = toggleReferrerTags},
  };
  return kKeys;
}

std::string renderBrowse(const model& m, int width, const kit::Styles& st) {
  const browseState& br = m.br;
  std::vector<std::string> lines = {
      st.PanelTitle.Render(kit::Truncate(kit::FirstNonEmpty({br.path, "Browse"}), width))};
  if (br.path.empty()) {
    append(lines, kit::WrapStyled("No registry selected. Start with \"qob tui <registry>\", set a "
                                  "default context (\"qob registry use\"), or pick \"Browse\" on "
                                  "a package.",
                                  width, st.Empty));
  } else if (br.loading) {
    append(lines, kit::WrapStyled("Loading...", width, st.Empty));
  } else if (br.loadErr) {
    append(lines, kit::WrapStyled(kit::SafeLine(listingFailure(br)), width, st.Warning));
    append(lines, kit::WrapStyled("r tries again; R picks another registry.", width, st.Subtle));
  } else if (br.items.empty()) {
    append(lines, kit::WrapStyled("Nothing here.", width, st.Empty));
  } else if (br.list.Filtered.empty()) {
    append(lines, kit::WrapStyled("No entries match the current filter.", width, st.Empty));
  } else {
    append(lines,
           renderRows(m, br.list, width, st, [&](int index) { return browseRow(m, st, index); }));
  }
  return kit::JoinVertical(lines);
}

namespace {

// The details of the item under the cursor, every line.
std::vector<std::string> detailLines(const model& m, const item& it, int width,
                                     const kit::Styles& st) {
  const browseState& br = m.br;
  if (it.kind == kindTag) return tagDetailLines(m, it, width, st);
  std::vector<std::string> lines = {st.PanelTitle.Render(kit::Truncate(it.name, width))};
  lines.push_back(kit::KeyValue(st, width)("Kind", label(it.kind)));
  append(lines, kit::WrapStyled("Path: " + br.repoRef(it.name), width, st.Value));
  if (it.kind != kindNamespace) append(lines, repoDetailLines(m, br.repoRef(it.name), width, st));
  lines.push_back("");
  append(lines, kit::WrapStyled("Enter or \u2192 opens it.", width, st.Subtle));
  return lines;
}

// The rows between the title and the markers of a scrolled details panel,
// as the keys overlay counts them.
int detailRoom(int height) { return std::max(height - 4, 1); }

// The largest scroll of the details of the item under the cursor.
int detailScrollLimit(const model& m, const item& it) {
  const panelSize size = detailsSize(m);
  const kit::Styles st = m.theme.Styles();
  const int lines = static_cast<int>(detailLines(m, it, size.width, st).size());
  if (lines < size.height) return 0;
  return lines - 1 - detailRoom(size.height);
}

}  // namespace

term::Cmd scrollDetails(model& m, int delta) {
  browseState& br = m.br;
  const item* it = br.current();
  if (!it) return nullptr;
  const std::string key = it->kind == kindTag ? br.tagRef(it->name) : br.repoRef(it->name);
  if (br.detailFor != key) {
    br.detailFor = key;  // another entry's details start at the top
    br.detailScroll = 0;
  }
  br.detailScroll = std::clamp(br.detailScroll + delta, 0, detailScrollLimit(m, *it));
  return nullptr;
}

std::string renderBrowseDetails(const model& m, int width, const kit::Styles& st) {
  const browseState& br = m.br;
  const item* it = br.current();
  if (!it) return st.Empty.Width(width).Render("Select an entry to see details.");
  std::vector<std::string> lines = detailLines(m, *it, width, st);
  const int height = detailsSize(m).height;
  if (static_cast<int>(lines.size()) < height) return kit::JoinVertical(lines);
  // Longer than the panel: the title stays, the rest scrolls with J and K
  // between markers that say so.
  const std::string key = it->kind == kindTag ? br.tagRef(it->name) : br.repoRef(it->name);
  const int room = detailRoom(height);
  const int last = static_cast<int>(lines.size()) - 1 - room;
  const int from = br.detailFor == key ? std::clamp(br.detailScroll, 0, last) : 0;
  std::vector<std::string> shown = {lines.front()};
  shown.push_back(from > 0 ? st.Subtle.Render("\u2191 more above (K)") : "");
  for (int i = 1 + from; i < 1 + from + room; ++i) shown.push_back(lines[static_cast<size_t>(i)]);
  if (from < last) shown.push_back(st.Subtle.Render("\u2193 more below (J)"));
  return kit::JoinVertical(shown);
}

std::string humanBytes(int64_t n) {
  if (n <= 0) return "";
  if (n < 1024) return fmt::format("{} B", n);
  int count = 0;
  for (int64_t q = n / 1024; q >= 1024 && count < 5; q /= 1024) ++count;
  double value = static_cast<double>(n);
  for (int i = 0; i <= count; ++i) value /= 1024;
  return fmt::format("{:.1f} {}iB ({} bytes)", value, "KMGTPE"[count], n);
}

}  // namespace qob::tui
