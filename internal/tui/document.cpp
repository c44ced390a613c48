/*
 * Shows a list of topics and the rendered Markdown of the one under the cursor, either from the
 * program's own manual, looked up on the spot, or from another source read by background tasks. An
 * empty man.pkg selects the own manual. For another source, openDocs resets the state,
 * manualFetchCmd starts the read and handleContent files its answer. The text becomes lines in a
 * shared cache: cheap pages are rendered in place, costly ones by a task that ends in
 * handleRendered. Drawing takes a const model, yet may fill the mutable cache and placeholder.
 */
#include "internal/tui/document.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/base/memory.hpp"
#include "core/base/unicode.hpp"
#include "core/tui/sanitize.hpp"
#include "internal/tui/browse.hpp"
#include "internal/tui/keys.hpp"
#include "internal/tui/lines.hpp"
#include "internal/tui/markdown.hpp"
#include "internal/tui/model.hpp"

namespace qob::tui {
namespace {

namespace kit = core::tui;

const ManualTopic* currentTopic(const manualState& man) {
  // The index counts in man.topics, not in the filtered rows. A filter that matches nothing leaves
  // no current topic, so callers must test for null. The pointer dangles once man.topics is
  // replaced.
  int index = man.list.Index();
  if (index < 0 || index >= static_cast<int>(man.topics.size())) return nullptr;
  return &man.topics[index];
}

// The rows of a page and the largest scroll of the current document.
int pageHeight(const model& m) { return visibleRows(m); }

int maxScroll(const model& m) {
  // Counting needs the rendered document, so this may render and cache the topic as a side effect.
  // 81 lines on a page of 15 give 66; a document shorter than the page gives 0.
  int lines = static_cast<int>(manualLines(m, manualDocWidth(m)).size());
  return std::max(0, lines - pageHeight(m));
}

void scrollTo(model& m, int scroll) { m.man.scroll = std::clamp(scroll, 0, maxScroll(m)); }

// The cache's view of a width: the source, the width and the theme.
std::string cacheView(const model& m, int width) {
  return fmt::format("{}@{}@{}", m.man.pkg, width, m.themeName);
}

// Holds all that cacheView holds plus the slug, as in "tool|usage@62@slate". A rendering input
// added to one must be added to the other, or stale lines would be shown.
std::string cacheKey(const model& m, const ManualTopic& topic, int width) {
  return fmt::format("{}|{}@{}@{}", m.man.pkg, topic.Slug, width, m.themeName);
}

// A topic's read belongs to the topic of its source, wherever it is shown.
taskOwner topicOwner(const model& m, const std::string& slug) {
  return {.place = "topic:" + m.man.pkg + "|" + slug};
}

// A rendering belongs to its topic, width and theme in the document view.
taskOwner renderOwner(const std::string& key) {
  return {.view = viewManual, .place = "render:" + key};
}

// The man parameter is const, but its cache is mutable, so drawing code can store here too.
const std::vector<std::string>& cacheStore(const manualState& man, const std::string& view,
                                           const std::string& key, std::vector<std::string> lines) {
  // Another source, width or theme empties the whole cache before the new lines go in, so older
  // renderings do not pile up during a resize.
  if (man.cacheView != view) {
    const bool dropped = !man.cache.empty();
    man.cache.clear();
    man.cacheView = view;
    // A large page's renderings are made on the worker threads, and each
    // worker's arena would otherwise keep the memory of the last one it
    // made after it is dropped: eight renderings' worth for a page drawn
    // at many widths.
    if (dropped) base::ReleaseFreedMemory();
  }
  // The reference points into a map node: adding other topics leaves it valid, emptying the cache
  // does not.
  return man.cache[key] = std::move(lines);
}

// The Markdown of topic, held in owned when it is made for the call; null
// when there is none, with the placeholder line to show in its place.
const std::string* topicMarkdown(const model& m, const ManualTopic& topic, std::string& owned) {
  // The result points either into man.pkgContent or at owned, so the caller must keep owned alive
  // while it uses the text.
  const manualState& man = m.man;
  if (!man.pkg.empty()) {
    if (auto content = man.pkgContent.find(topic.Slug); content != man.pkgContent.end()) {
      return &content->second;
    }
    // A topic with neither text nor error counts as loading, whether or not its read has started.
    if (auto err = man.pkgErr.find(topic.Slug); err != man.pkgErr.end()) {
      man.placeholder = {"Could not read this topic: " + kit::SafeLine(err->second.message())};
    } else {
      man.placeholder = {"Loading..."};
    }
    return nullptr;
  }
  // Callers check that ManualContent is set before they come here; calling an empty std::function
  // throws.
  auto [content, found] = m.opts.ManualContent(topic.Slug);
  if (!found) {
    man.placeholder = {"(topic not found)"};
    return nullptr;
  }
  owned = std::move(content);
  return &owned;
}

void openDocs(model& m, std::string source, std::string label,
              std::function<std::string(std::string_view)> cmdFor,
              std::function<base::Result<std::string>(const base::Context&, std::string_view)> read,
              std::vector<ManualTopic> topics) {
  manualState& man = m.man;
  // Opening a second source from within the document view keeps the earlier prev, so that going
  // back does not lead to the document view itself.
  if (m.view != viewManual) man.prev = m.view;
  man.pkg = std::move(source);
  man.label = std::move(label);
  man.cmdFor = std::move(cmdFor);
  man.read = std::move(read);
  man.topics = std::move(topics);
  // Texts and errors are keyed by slug alone; kept over a change of source, one package's "usage"
  // would be shown as another's.
  man.pkgContent.clear();
  man.pkgErr.clear();
  man.loading.clear();  // their tasks end with the topics left
  // The source's texts are read anew, so its renderings are made anew.
  man.cache.clear();
  man.list.Cursor = 0;
  man.list.Scroll = 0;
  man.scroll = 0;
  m.view = viewManual;
  // Comes after the new topics are in place, because the list's rows are chosen from them.
  ClearFilter(m);
  rebuildFilter(m);
}

}  // namespace

// Keeps the topics whose title and slug, joined by a space, contain the trimmed filter in any
// case: " US " becomes "us" and keeps "Usage". A blank filter keeps them all.
void manualState::rebuild(std::string_view filter) {
  const std::string needle = base::ToLower(base::TrimSpace(filter));
  list.Rebuild(static_cast<int>(topics.size()), [&](int i) {
    return needle.empty() ||
           base::ToLower(topics[i].Title + " " + topics[i].Slug).find(needle) != std::string::npos;
  });
}

void openPackageManual(model& m, const std::string& name, std::vector<ManualTopic> topics) {
  std::function<base::Result<std::string>(const base::Context&, std::string_view)> read;
  // Without the action, read stays empty, which manualFetchCmd tests before it starts a task. The
  // closure copies fn and name because it runs after this call has returned.
  if (auto fn = m.opts.Actions.PackageManualContent) {
    read = [fn, name](const base::Context& ctx, std::string_view slug) {
      return fn(ctx, name, slug);
    };
  }
  openDocs(
      m, name, "Manual: " + name,
      [name](std::string_view slug) {
        return "qob manual --package " + name + " " + std::string(slug);
      },
      std::move(read), std::move(topics));
  // Set after openDocs has switched the view, so that defaultStatus describes the document view.
  m.status = "Manual of " + name + ". " + defaultStatus(m);
}

void openAttestations(model& m, const std::string& ref, std::vector<ManualTopic> topics) {
  // Counted first, since topics is moved away in the next call.
  const std::size_t count = topics.size();
  // The "attest:" prefix keeps a reference apart from a package of the same name in the cache keys
  // and task owners.
  openDocs(
      m, "attest:" + ref, "Attestations: " + ref,
      [ref](std::string_view slug) { return "qob attest show " + ref + " " + std::string(slug); },
      [fn = m.opts.Actions.AttestationContent, ref](
          const base::Context& ctx, std::string_view digest) -> base::Result<std::string> {
        // The wrapper is set even when the action is not, so a missing action is filed as the
        // topic's error and shown in its place.
        if (!fn) return std::unexpected(base::NewError("not available"));
        return fn(ctx, ref, digest);
      },
      std::move(topics));
  m.status = fmt::format("{} attestation(s) on {}. {}", count, ref, defaultStatus(m));
}

void toggleManual(model& m) {
  manualState& man = m.man;
  if (m.view == viewManual) {
    m.view = man.prev;
    // Leaving another source puts the own manual back at once, so the next opening starts from it.
    // The list's cursor is not reset here, unlike in openDocs.
    if (!man.pkg.empty()) {
      man.loading.clear();  // their tasks end with the topics left
      man.pkg.clear();
      man.label.clear();
      man.cmdFor = nullptr;
      man.read = nullptr;
      man.topics = m.opts.Manual;
    }
  } else {
    // Tested for opening alone: a package's manual can still be left when the own manual has no
    // topics.
    if (!man.enabled) return;
    man.prev = m.view;
    m.view = viewManual;
  }
  ClearFilter(m);
  rebuildFilter(m);
  m.status = defaultStatus(m);
}

term::Cmd manualFetchCmd(model& m) {
  manualState& man = m.man;
  const ManualTopic* topic = currentTopic(man);
  if (!topic || man.pkg.empty() || !man.read) return nullptr;
  // Copied, because the task and its answer may outlive the topics that the pointer leads into.
  const std::string slug = topic->Slug;
  // The reads of the topics left were cancelled with them (the owners'
  // rule): only the one of this topic may still be in flight.
  std::erase_if(man.loading, [&](const auto& read) { return !m.tasks.running(read.second.id); });
  // A filed error counts as an answer, so a failed topic is not read again until its source is
  // opened anew. A cancelled read files nothing and can be started again.
  if (man.loading.contains(slug) || man.pkgContent.contains(slug) || man.pkgErr.contains(slug)) {
    return nullptr;
  }
  const taskSet::started task = m.tasks.start("read " + slug, topicOwner(m, slug));
  const uint64_t id = task.id;
  man.loading[slug] = {.id = id};
  // The command captures copies and not the model, which may show another source by the time it
  // runs. The answer carries source, slug and id for handleContent to check.
  return LimitedCmd(
      m, task,
      [read = man.read, source = man.pkg, slug, id](const base::Context& limited) -> term::Msg {
        base::Result<std::string> text = read(limited, slug);
        if (!text) {
          return manualContentMsg{.pkg = source, .slug = slug, .id = id, .err = text.error()};
        }
        return manualContentMsg{.pkg = source, .slug = slug, .id = id, .content = std::move(*text)};
      });
}

void handleContent(model& m, const manualContentMsg& msg) {
  manualState& man = m.man;
  // The id tells two reads of one slug apart: if read 4 was cancelled and read 7 started, the late
  // answer 4 finds 7 here and is dropped without ending read 7.
  auto read = man.loading.find(msg.slug);
  // The answer of a cancelled read says nothing about the topic, which is
  // read again when it is shown.
  if (read == man.loading.end() || read->second.id != msg.id || !m.tasks.finish(msg.id)) return;
  man.loading.erase(read);
  // Checked because the maps below are keyed by slug without the source.
  if (msg.pkg != man.pkg) return;
  if (msg.err) {
    man.pkgErr[msg.slug] = msg.err;
  } else {
    man.pkgContent[msg.slug] = msg.content;
  }
}

std::vector<taskOwner> manualOwners(const model& m) {
  const ManualTopic* topic = currentTopic(m.man);
  if (!topic) return {};
  std::vector<taskOwner> owners = {topicOwner(m, topic->Slug)};
  // The key must be built as in manualRenderCmd, or a rendering still wanted would not be listed
  // among the owners.
  if (m.view == viewManual && m.width > 0) {
    owners.push_back(renderOwner(cacheKey(m, *topic, manualDocWidth(m))));
  }
  return owners;
}

// manualLines and manualRenderCmd both decide by this test. If they differed, a page could wait
// for a rendering that is not started.
bool rendersOffLoop(std::string_view text, int width) {
  return renderCost(text, width) >= kRenderOffLoop;
}

term::Cmd manualRenderCmd(model& m) {
  manualState& man = m.man;
  // The topic is null while the view is hidden or has no size; the key then stays empty, which
  // below means nothing to render.
  const ManualTopic* topic = m.view == viewManual && m.width > 0 ? currentTopic(man) : nullptr;
  const int width = manualDocWidth(m);
  const bool readable = topic && (!man.pkg.empty() || m.opts.ManualContent);
  const std::string key = readable ? cacheKey(m, *topic, width) : "";
  // A rendering no longer wanted was cancelled with its key (the owners'
  // rule).
  if (man.rendering && man.rendering->key == key && m.tasks.running(man.rendering->id)) {
    return nullptr;
  }
  // A record that gets here is stale. Dropping it makes handleRendered ignore a late answer.
  man.rendering.reset();
  if (key.empty() || man.cache.contains(key)) return nullptr;
  std::string owned;
  const std::string* text = topicMarkdown(m, *topic, owned);
  if (!text) return nullptr;
  if (!rendersOffLoop(*text, width)) {
    // Quick enough for the loop: ready for the next frame.
    cacheStore(man, cacheView(m, width), key,
               renderMarkdown(kit::SafeBlock(*text), width, newMDStyles(m.theme)));
    return nullptr;
  }
  const taskSet::started task = m.tasks.start("render", renderOwner(key));
  const uint64_t id = task.id;
  // The view is kept with the key, so the answer is filed under the width and theme it was made
  // for.
  man.rendering = manualState::pendingRender{.id = id, .key = key, .view = cacheView(m, width)};
  // Copies the text itself: the pointer leads into pkgContent or the local owned, and either may
  // be gone when the command runs.
  return [ctx = task.ctx, id, width, text = *text, st = newMDStyles(m.theme)]() -> term::Msg {
    // Turns the context's cancellation into a stop token for the renderer. It is declared before
    // the registration, whose callback refers to it, and so is destroyed after it.
    std::stop_source stop;
    base::Context::Registration cancelled = ctx.OnCancel([&stop] { stop.request_stop(); });
    std::vector<std::string> lines =
        renderMarkdown(kit::SafeBlock(text), width, st, stop.get_token());
    return manualRenderedMsg{.id = id, .lines = std::move(lines), .stopped = stop.stop_requested()};
  };
}

void handleRendered(model& m, const manualRenderedMsg& msg) {
  manualState& man = m.man;
  // A stopped rendering may be cut short, so its lines are not cached.
  if (!man.rendering || man.rendering->id != msg.id || msg.stopped) return;
  if (!m.tasks.finish(msg.id)) return;
  // Must come before the reset, as the view and key are read from the record.
  cacheStore(man, man.rendering->view, man.rendering->key, std::move(msg.lines));
  man.rendering.reset();
}

namespace {

// The page less one line, as a page key moves.
int manualPageStep(const model& m) { return std::max(pageHeight(m) - 1, 1); }

term::Cmd manualScrolledTo(model& m, int to) {
  scrollTo(m, to);
  return nullptr;
}

term::Cmd pickManualTopic(model& m, const std::string& key) {
  manualState& man = m.man;
  // Moving the cursor leaves man.topics untouched, so comparing addresses shows whether the topic
  // changed. At the end of the list it stays the same and the scroll is kept.
  const ManualTopic* before = currentTopic(man);
  man.list.Move(key == "j" || key == "down" ? 1 : -1);
  if (currentTopic(man) != before) man.scroll = 0;
  clampScroll(m);
  return manualFetchCmd(m);
}

term::Cmd leaveManualKey(model& m, const std::string&) {
  toggleManual(m);
  return maybeDescribe(m);
}

}  // namespace

const keyTable& manualKeys() {
  static const keyTable kKeys = {
      {.keys = {"j", "down", "k", "up"},
       .help = "j/k: pick a topic",
       .hint = "j/k topic",
       .place = hintPlace::kLead,
       .run = pickManualTopic},
      {.keys = {"f", "space", " ", "pgdown"},
       .help = "Space, PgDn: page down; b, PgUp: page up",
       .hint = "Space/PgDn page",
       .place = hintPlace::kLead,
       .run =
           [](model& m, const std::string&) {
             // May overshoot, as scrollTo clamps: with 81 lines and 15 a page, 60 + 14 = 74
             // becomes 66.
             return manualScrolledTo(m, m.man.scroll + manualPageStep(m));
           }},
      {.keys = {"b", "pgup"},
       .hint = "b/PgUp back",
       .run =
           [](model& m, const std::string&) {
             return manualScrolledTo(m, m.man.scroll - manualPageStep(m));
           }},
      {.keys = {"J", "shift+down", "K", "shift+up"},
       .help = "J/K: scroll a line",
       .hint = "J/K line",
       .run =
           [](model& m, const std::string& key) {
             return manualScrolledTo(m,
                                     m.man.scroll + (key == "J" || key == "shift+down" ? 1 : -1));
           }},
      {.keys = {"g", "home", "G", "end"},
       .help = "g/G: start, end of the page",
       .hint = "g/G start/end",
       .run =
           [](model& m, const std::string& key) {
             return manualScrolledTo(m, key == "g" || key == "home" ? 0 : maxScroll(m));
           }},
      {.keys = {"M", "tab", "shift+tab"},
       .help = "Esc, M: back",
       .hint = "Esc/M back",
       .run = leaveManualKey},
      // Esc with a filter typed clears it (the shared Esc) first.
      {.keys = {"esc"},
       .applies = [](const model& m) { return m.filter.Value().empty(); },
       .run = leaveManualKey},
  };
  return kKeys;
}

// Rendering at another width than the cache holds empties the cache, so callers that alternate
// between widths would render again at each call.
const std::vector<std::string>& manualLines(const model& m, int width) {
  const manualState& man = m.man;
  static const std::vector<std::string> none;
  const ManualTopic* topic = currentTopic(man);
  if (!topic || (man.pkg.empty() && !m.opts.ManualContent)) return none;
  const std::string key = cacheKey(m, *topic, width);
  if (auto cached = man.cache.find(key); cached != man.cache.end()) return cached->second;
  std::string owned;
  const std::string* text = topicMarkdown(m, *topic, owned);
  // The placeholder is one shared vector that the next topic without text overwrites.
  if (!text) return man.placeholder;
  if (rendersOffLoop(*text, width)) {
    // Rendered in the background (manualRenderCmd): the keys stay quick.
    man.placeholder = {"Rendering..."};
    return man.placeholder;
  }
  return cacheStore(man, cacheView(m, width), key,
                    renderMarkdown(kit::SafeBlock(*text), width, newMDStyles(m.theme)));
}

// Three tenths of the content, rounded down, but at least 24 columns: 95 gives 28, while 60 gives
// 18 and is raised to 24.
int manualListWidth(int content_width) { return std::max(content_width * 3 / 10, 24); }

// What remains beside the list, less the panel's frame and one column. With a frame of 4, a
// content of 95 leaves 95 - 28 - 4 - 1 = 62.
int manualDocWidth(const model& m) {
  const int content = ContentWidth(m);
  kit::Styles st = m.theme.Styles();
  return content - manualListWidth(content) - st.PanelAlt.HorizontalFrameSize() - 1;
}

std::string renderManualTopics(const model& m, int width, const kit::Styles& st) {
  const manualState& man = m.man;
  const std::string title = man.pkg.empty() ? "Manual" : kit::SafeLine(man.label);
  std::vector<std::string> lines = {st.PanelTitle.Render(kit::Truncate(title, width))};
  if (man.list.Filtered.empty()) {
    append(lines, kit::WrapStyled("No topics match the filter.", width, st.Empty));
  } else {
    append(lines,
           renderRows(m, man.list, width, st, [&](int index) -> std::pair<std::string, kit::Style> {
             return {kit::SafeLine(man.topics[index].Title), st.ListItem};
           }));
  }
  return kit::JoinVertical(lines);
}

std::string renderManualDoc(const model& m, int width, const kit::Styles& st) {
  const manualState& man = m.man;
  const ManualTopic* topic = currentTopic(man);
  if (!topic) return st.Empty.Width(width).Render("Select a topic.");
  // cmdFor is set by openDocs together with pkg and cleared with it, so it is called just for a
  // source other than the own manual.
  const std::string command =
      man.pkg.empty() ? "qob manual " + topic->Slug : man.cmdFor(topic->Slug);
  const std::string title = kit::SafeLine(topic->Title + "  (" + command + ")");
  std::vector<std::string> lines = {st.PanelTitle.Render(kit::Truncate(title, width))};
  const std::vector<std::string>& doc = manualLines(m, width);
  const int page = pageHeight(m);
  const int count = static_cast<int>(doc.size());
  // The stored scroll can lie past the end once a resize shortens the document, and m is const
  // here, so a local copy is clamped: 20 lines, 15 a page and scroll 40 start at 5.
  const int first = std::clamp(man.scroll, 0, std::max(0, count - page));
  for (int i = first; i < std::min(count, first + page); ++i) lines.push_back(doc[i]);
  return kit::JoinVertical(lines);
}

std::string manualInfo(const model& m) {
  const manualState& man = m.man;
  const ManualTopic* topic = currentTopic(man);
  // Counts all topics of the source, including those the filter hides.
  if (!topic) return fmt::format("Manual: {} topics", man.topics.size());
  const int count = static_cast<int>(manualLines(m, manualDocWidth(m)).size());
  const int page = pageHeight(m);
  const int first = std::clamp(man.scroll, 0, std::max(0, count - page));
  // The minimums keep the range within the document: 81 lines scrolled to 66 read "67-81 of 81",
  // and an empty document reads "0-0 of 0".
  return fmt::format("Manual: {}  Lines {}-{} of {}", kit::SafeLine(topic->Title),
                     std::min(first + 1, count), std::min(first + page, count), count);
}

}  // namespace qob::tui
