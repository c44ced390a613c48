#include "internal/tui/document.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/base/unicode.hpp"
#include "core/tui/sanitize.hpp"
#include "internal/tui/browse.hpp"
#include "internal/tui/lines.hpp"
#include "internal/tui/markdown.hpp"
#include "internal/tui/model.hpp"

namespace qob::tui {
namespace {

namespace kit = core::tui;

const ManualTopic* currentTopic(const manualState& man) {
  int index = man.list.Index();
  if (index < 0 || index >= static_cast<int>(man.topics.size())) return nullptr;
  return &man.topics[index];
}

// The rows of a page and the largest scroll of the current document.
int pageHeight(const model& m) { return visibleRows(m); }

int maxScroll(const model& m) {
  int lines = static_cast<int>(manualLines(m, manualDocWidth(m)).size());
  return std::max(0, lines - pageHeight(m));
}

void scrollTo(model& m, int scroll) { m.man.scroll = std::clamp(scroll, 0, maxScroll(m)); }

void openDocs(model& m, std::string source, std::string label,
              std::function<std::string(std::string_view)> cmdFor,
              std::function<base::Result<std::string>(const base::Context&, std::string_view)> read,
              std::vector<ManualTopic> topics) {
  manualState& man = m.man;
  if (m.view != viewManual) man.prev = m.view;
  man.pkg = std::move(source);
  man.label = std::move(label);
  man.cmdFor = std::move(cmdFor);
  man.read = std::move(read);
  man.topics = std::move(topics);
  man.pkgContent.clear();
  man.pkgErr.clear();
  man.loading.clear();
  man.list.Cursor = 0;
  man.list.Scroll = 0;
  man.scroll = 0;
  m.view = viewManual;
  ClearFilter(m);
  rebuildFilter(m);
}

}  // namespace

void manualState::rebuild(std::string_view filter) {
  const std::string needle = base::ToLower(base::TrimSpace(filter));
  list.Rebuild(static_cast<int>(topics.size()), [&](int i) {
    return needle.empty() ||
           base::ToLower(topics[i].Title + " " + topics[i].Slug).find(needle) != std::string::npos;
  });
}

void openPackageManual(model& m, const std::string& name, std::vector<ManualTopic> topics) {
  std::function<base::Result<std::string>(const base::Context&, std::string_view)> read;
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
  m.status = "Manual of " + name + ". " + defaultStatus(m);
}

void openAttestations(model& m, const std::string& ref, std::vector<ManualTopic> topics) {
  const std::size_t count = topics.size();
  openDocs(
      m, "attest:" + ref, "Attestations: " + ref,
      [ref](std::string_view slug) { return "qob attest show " + ref + " " + std::string(slug); },
      [fn = m.opts.Actions.AttestationContent, ref](
          const base::Context& ctx, std::string_view digest) -> base::Result<std::string> {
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
    if (!man.pkg.empty()) {
      man.pkg.clear();
      man.label.clear();
      man.cmdFor = nullptr;
      man.read = nullptr;
      man.topics = m.opts.Manual;
    }
  } else {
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
  const std::string slug = topic->Slug;
  if (man.loading.contains(slug) || man.pkgContent.contains(slug) || man.pkgErr.contains(slug)) {
    return nullptr;
  }
  man.loading[slug] = true;
  return LimitedCmd(
      m, [read = man.read, source = man.pkg, slug](const base::Context& ctx) -> term::Msg {
        base::Result<std::string> text = read(ctx, slug);
        if (!text) return manualContentMsg{.pkg = source, .slug = slug, .err = text.error()};
        return manualContentMsg{.pkg = source, .slug = slug, .content = std::move(*text)};
      });
}

std::pair<term::Cmd, bool> manualKey(model& m, const std::string& key) {
  manualState& man = m.man;
  const int page = std::max(pageHeight(m) - 1, 1);
  if (key == "j" || key == "down" || key == "k" || key == "up") {
    const ManualTopic* before = currentTopic(man);
    man.list.Move(key == "j" || key == "down" ? 1 : -1);
    if (currentTopic(man) != before) man.scroll = 0;
    clampScroll(m);
    return {manualFetchCmd(m), true};
  }
  if (key == "g" || key == "home") {
    scrollTo(m, 0);
  } else if (key == "G" || key == "end") {
    scrollTo(m, maxScroll(m));
  } else if (key == "b" || key == "pgup") {
    scrollTo(m, man.scroll - page);
  } else if (key == "f" || key == "space" || key == " " || key == "pgdown") {
    scrollTo(m, man.scroll + page);
  } else if (key == "J" || key == "shift+down") {
    scrollTo(m, man.scroll + 1);
  } else if (key == "K" || key == "shift+up") {
    scrollTo(m, man.scroll - 1);
  } else if (key == "M" || key == "tab" || key == "shift+tab" ||
             (key == "esc" && m.filter.Value().empty())) {
    toggleManual(m);
    return {maybeDescribe(m), true};
  } else {
    return {nullptr, false};
  }
  return {nullptr, true};
}

const std::vector<std::string>& manualLines(const model& m, int width) {
  const manualState& man = m.man;
  static const std::vector<std::string> none;
  const ManualTopic* topic = currentTopic(man);
  if (!topic || (man.pkg.empty() && !m.opts.ManualContent)) return none;
  const std::string key = fmt::format("{}|{}@{}@{}", man.pkg, topic->Slug, width, m.themeName);
  if (auto cached = man.cache.find(key); cached != man.cache.end()) return cached->second;
  std::string text;
  if (!man.pkg.empty()) {
    if (auto content = man.pkgContent.find(topic->Slug); content != man.pkgContent.end()) {
      text = content->second;
    } else if (auto err = man.pkgErr.find(topic->Slug); err != man.pkgErr.end()) {
      man.placeholder = {"Could not read this topic: " + kit::SafeLine(err->second.message())};
      return man.placeholder;
    } else {
      man.placeholder = {"Loading..."};
      return man.placeholder;
    }
  } else {
    auto [content, found] = m.opts.ManualContent(topic->Slug);
    if (!found) {
      man.placeholder = {"(topic not found)"};
      return man.placeholder;
    }
    text = std::move(content);
  }
  return man.cache[key] = renderMarkdown(kit::SafeBlock(text), width, newMDStyles(m.theme));
}

int manualListWidth(int content_width) { return std::max(content_width * 3 / 10, 24); }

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
  const std::string command =
      man.pkg.empty() ? "qob manual " + topic->Slug : man.cmdFor(topic->Slug);
  const std::string title = kit::SafeLine(topic->Title + "  (" + command + ")");
  std::vector<std::string> lines = {st.PanelTitle.Render(kit::Truncate(title, width))};
  const std::vector<std::string>& doc = manualLines(m, width);
  const int page = pageHeight(m);
  const int count = static_cast<int>(doc.size());
  const int first = std::clamp(man.scroll, 0, std::max(0, count - page));
  for (int i = first; i < std::min(count, first + page); ++i) lines.push_back(doc[i]);
  return kit::JoinVertical(lines);
}

std::string manualInfo(const model& m) {
  const manualState& man = m.man;
  const ManualTopic* topic = currentTopic(man);
  if (!topic) return fmt::format("Manual: {} topics", man.topics.size());
  const int count = static_cast<int>(manualLines(m, manualDocWidth(m)).size());
  const int page = pageHeight(m);
  const int first = std::clamp(man.scroll, 0, std::max(0, count - page));
  return fmt::format("Manual: {}  Lines {}-{} of {}", kit::SafeLine(topic->Title),
                     std::min(first + 1, count), std::min(first + page, count), count);
}

}  // namespace qob::tui
