// The frame: header, info line, the two panels, the search bar and the
// footer, rebuilt from the theme's styles on every call.

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "core/base/strings.hpp"
#include "core/base/unicode.hpp"
#include "core/tui/ansi.hpp"
#include "core/tui/sanitize.hpp"
#include "internal/tui/keys.hpp"
#include "internal/tui/lines.hpp"
#include "internal/tui/model.hpp"

namespace qob::tui {

namespace {

namespace kit = core::tui;

// The rows around the panels (header, info line, search bar, footer), the
// least height of the panels, and the least content width.
constexpr int kFrameRows = 7;
constexpr int kMinMainHeight = 8;
// Compared with the width inside the root frame; render adds the frame back to get the smallest
// window width.
constexpr int kMinContentWidth = 40;

// The status line: the view's hint is cut to one row like the key hints;
// any other message (an error, an action's result) is wrapped to the
// footer's width so that it can be read whole, on at most the rows the
// panels can give up above their least height, its last row cut when
// that is not enough.
std::vector<std::string> statusRows(const model& m, const kit::Styles& st, int width) {
  // The default status stays at one row, so a long hint never takes height from the panels.
  if (m.status == defaultStatus(m)) return {kit::Truncate(kit::SafeLine(m.status), width)};
  std::vector<std::string> rows = kit::WordWrap(kit::SafeLine(m.status), width);
  const int spare = m.height - st.Root.VerticalFrameSize() - kFrameRows - kMinMainHeight;
  // The first status row is already part of kFrameRows, hence the added one. With a height of 20
  // and no root frame, spare is 20 - 7 - 8 = 5 and room is 6; at room 1 the message still gets its
  // usual row.
  const size_t room = static_cast<size_t>(std::max(spare, 0)) + 1;
  if (rows.size() > room) {
    // The rows that do not fit are joined to the last one kept before it is cut, so that row is
    // filled as far as the width allows instead of ending at a wrap point.
    std::string rest = rows[room - 1];
    for (size_t i = room; i < rows.size(); ++i) rest += " " + rows[i];
    rows.resize(room);
    rows.back() = kit::Truncate(rest, width);
  }
  for (std::string& row : rows) row = kit::Truncate(row, width);
  return rows;
}

int footerWidth(const model& m, const kit::Styles& st) {
  return m.width - st.Root.HorizontalFrameSize() - st.Footer.HorizontalFrameSize();
}

// Every status row beyond the first is taken from the panels. In the example of height 20 a
// six-row message leaves 20 - 7 - 5 = 8 rows, just the minimum, so the frame keeps its total
// height. This holds only while footerWidth equals the width render passes to renderFooter, since
// both wrap the same message.
int mainHeight(const model& m, const kit::Styles& st) {
  const int extra_status = static_cast<int>(statusRows(m, st, footerWidth(m, st)).size()) - 1;
  return std::max(kMinMainHeight,
                  m.height - st.Root.VerticalFrameSize() - kFrameRows - extra_status);
}

int leftWidth(const model& m, int content) {
  // Integer arithmetic: a content width of 100 gives the manual's topics 30 columns and the other
  // lists 55. Below 80 the manual's share would drop under 24, so the floor takes over.
  if (m.view == viewManual) return std::max(24, content * 3 / 10);
  return content * 11 / 20;
}

std::string viewTabs(const model& m) {
  switch (m.view) {
    case viewManual:
      return "[manual]";
    case viewRegistries:
      return "[registries]";
    case viewPackages:
    case viewBrowse:
      break;
  }
  // Without the packages view there is nothing to switch between, so the name stands without
  // brackets; otherwise the brackets mark the current one of the pair.
  if (!m.pk.enabled) return "browse";
  return m.view == viewPackages ? "[packages] browse" : "packages [browse]";
}

std::string renderHeader(const model& m, int content, const kit::Styles& st) {
  const int inner = content - st.Header.HorizontalFrameSize();
  std::string title = st.HeaderTitle.Render(m.opts.Title);
  std::string meta = "Theme: " + m.themeName + "  |  View: " + viewTabs(m);
  if (m.view == viewBrowse && !m.br.path.empty()) meta += "  |  Path: " + kit::SafeLine(m.br.path);
  // The title keeps its full width and the meta text gets what is left, or nothing at all when the
  // title already fills the row.
  const int room = inner - kit::BlockWidth(title);
  meta = room > 0 ? kit::Truncate(meta, room) : "";
  std::string row = kit::JoinHorizontal(kit::Align::kTop, {title, st.HeaderMeta.Render(meta)});
  row = kit::Paint(row, m.theme.AccentText, m.theme.Accent, inner);
  return kit::Outer(st.Header, content, 0).Render(row);
}

// The list and the details of the view shown; an open form, else an open
// menu, takes the details' place.
std::pair<std::string, std::string> panels(const model& m, int list_w, int details_w, int details_h,
                                           const kit::Styles& st) {
  std::pair<std::string, std::string> out;
  switch (m.view) {
    case viewPackages:
      out = {renderPackages(m, list_w, st), renderPackageDetails(m, details_w, st)};
      break;
    case viewBrowse:
      out = {renderBrowse(m, list_w, st), renderBrowseDetails(m, details_w, st)};
      break;
    case viewRegistries:
      out = {renderRegistries(m, list_w, st), renderRegistryDetails(m, details_w, st)};
      break;
    case viewManual:
      out = {renderManualTopics(m, list_w, st), renderManualDoc(m, details_w, st)};
      break;
  }
  // The form wins over the keys overlay, and the overlay over the menu. footerHints tests them in
  // the same order, so the hints belong to what is drawn; change both together.
  if (m.form) {
    out.second = renderForm(m, details_w, st);
  } else if (m.help) {
    out.second = renderHelp(m, details_w, details_h, st);
  } else if (m.menu) {
    out.second = renderMenu(m, details_w, details_h, st);
  }
  return out;
}

std::string renderBody(const model& m, int content, const kit::Styles& st) {
  const int height = mainHeight(m, st);
  const int left = leftWidth(m, content);
  const int list_w = left - st.Panel.HorizontalFrameSize();
  // detailsSize works from the same left width and main height as this method, so the text is laid
  // out for exactly the inside of the right panel drawn below.
  const panelSize details_size = detailsSize(m);
  const int details_w = details_size.width;
  auto [list, details] = panels(m, list_w, details_w, details_size.height, st);
  std::string lp = kit::Outer(st.Panel, left, height)
                       .Render(kit::Paint(list, m.theme.Text, m.theme.Panel, list_w));
  std::string dp = kit::Outer(st.PanelAlt, content - left - 1, height)
                       .Render(kit::Paint(details, m.theme.Text, m.theme.PanelAlt, details_w));
  // One blank column separates the panels, which is why the right one is a column narrower: for a
  // content width of 100 that is 55 + 1 + 44.
  return kit::JoinHorizontal(kit::Align::kTop, {lp, " ", dp});
}

// The key hints: those of the open form, menu or keys overlay, else the
// view's keys (keys.hpp).
std::vector<std::string> footerHints(const model& m) {
  if (m.form) return {"Tab/↓ next field", "Enter confirm", "Esc cancel"};
  if (m.help) return {"j/k scroll", "Esc close"};
  if (m.menu) return {"j/k or arrows move", "Enter run", "Esc cancel"};
  return keyHints(m);
}

}  // namespace

std::vector<std::string> keyHelp(const model& m) { return keyHelpLines(m); }

namespace {

// Scrolling counts these wrapped rows, not bindings, so a narrower panel makes the overlay longer.
std::vector<std::string> helpBody(const model& m, int width, const kit::Styles& st) {
  std::vector<std::string> body;
  for (const std::string& line : keyHelp(m)) append(body, kit::WrapStyled(line, width, st.Text));
  return body;
}

// The rows of the keys overlay that show its lines: the title with its
// margin and the two markers take theirs.
int helpRoom(int height) { return std::max(height - 4, 1); }

}  // namespace

// The largest useful scroll offset: 30 wrapped rows in a panel 20 high, which shows 16, give 14.
// It is 0 when everything fits. The panel size must be worked out as in detailsSize, or the limit
// and the drawn overlay would disagree.
int helpScrollLimit(const model& m) {
  const kit::Styles st = m.theme.Styles();
  const int content = ContentWidth(m);
  const int details_w = content - leftWidth(m, content) - st.PanelAlt.HorizontalFrameSize() - 1;
  const int details_h = mainHeight(m, st) - st.PanelAlt.VerticalFrameSize();
  // Unlike render, this method does not turn away tiny windows, so the width can be zero or
  // negative here and is raised to 1.
  const int lines = static_cast<int>(helpBody(m, std::max(details_w, 1), st).size());
  return std::max(lines - helpRoom(details_h), 0);
}

std::string renderHelp(const model& m, int width, int height, const kit::Styles& st) {
  std::vector<std::string> body = helpBody(m, width, st);
  const int room = helpRoom(height);
  const int last = std::max(static_cast<int>(body.size()) - room, 0);
  // The stored offset may be too large after a resize or a change of the listed keys, so it is
  // clamped for drawing only; 20 becomes 14 with 30 rows and room for 16.
  const int from = std::clamp(m.help.value_or(0), 0, last);
  // One line, as helpRoom counts it, however narrow the panel.
  std::vector<std::string> lines = {
      st.PanelTitle.Render(kit::Truncate("Keys of this view", width))};
  // An empty line holds the marker's place at the top, so the rows below do not shift when
  // scrolling starts.
  lines.push_back(from > 0 ? st.Subtle.Render("↑ more above") : "");
  for (int i = from; i < std::min(from + room, static_cast<int>(body.size())); ++i) {
    lines.push_back(body[static_cast<size_t>(i)]);
  }
  if (from < last) lines.push_back(st.Subtle.Render("↓ more below"));
  return kit::JoinVertical(lines);
}

int ContentWidth(const model& m) { return m.width - m.theme.Styles().Root.HorizontalFrameSize(); }

// Follows mainHeight, so a status message that wraps to more rows leaves fewer list rows. The
// result is at least 1 even when the window is too small to draw.
int visibleRows(const model& m) {
  kit::Styles st = m.theme.Styles();
  return std::max(1, mainHeight(m, st) - st.Panel.VerticalFrameSize() - 2);
}

panelSize detailsSize(const model& m) {
  const kit::Styles st = m.theme.Styles();
  const int content = ContentWidth(m);
  return {content - leftWidth(m, content) - st.PanelAlt.HorizontalFrameSize() - 1,
          mainHeight(m, st) - st.PanelAlt.VerticalFrameSize()};
}

std::string infoText(const model& m) {
  switch (m.view) {
    case viewManual:
      return manualInfo(m);
    case viewRegistries: {
      // Counts over all registry contexts, whatever the filter hides; only the Visible figure
      // follows the filter.
      const auto logged = std::count_if(m.rg.regs.begin(), m.rg.regs.end(),
                                        [](const Registry& r) { return !r.User.empty(); });
      std::string s = fmt::format("Registries: {}  Logged in: {}  Visible: {}", m.rg.regs.size(),
                                  logged, m.rg.list.Filtered.size());
      if (m.rg.loading) s += "  (checking logins...)";
      return s;
    }
    case viewBrowse: {
      // While a path loads, the message replaces the counts.
      if (m.br.loading) return "Loading " + kit::SafeLine(m.br.path) + " ...";
      browseState::itemCounts c = m.br.counts();
      std::string s = fmt::format("Namespaces: {}  Repositories: {}  Tags: {}  Visible: {}",
                                  c.namespaces, c.repositories, c.tags, m.br.list.Filtered.size());
      if (!m.br.showRefs && m.br.hiddenRefs > 0) {
        s += fmt::format("  (+{} signature tags hidden, s shows)", m.br.hiddenRefs);
      }
      return s;
    }
    case viewPackages:
      break;
  }
  size_t versions = 0;
  for (const Package& p : m.pk.pkgs) versions += p.Versions.size();
  std::string s = fmt::format("Packages: {}  Versions: {}  Visible: {}", m.pk.pkgs.size(), versions,
                              m.pk.list.Filtered.size());
  // A running check is reported first, even if an earlier one has finished. A failed check shows
  // no number, since a count would look like a real result.
  if (m.pk.outdatedLoading) {
    s += "  Outdated: checking...";
  } else if (m.pk.outdatedChecked && m.pk.outdatedErr) {
    s += "  Outdated: check failed";
  } else if (m.pk.outdatedChecked) {
    s += fmt::format("  Outdated: {}", m.pk.outdatedCount());
    // Never a bare count when some packages went unasked: it would read
    // as "the rest are up to date".
    if (m.pk.uncheckedCount() > 0) s += fmt::format(" ({} not checked)", m.pk.uncheckedCount());
  }
  if (m.pk.setupLoading) {
    s += "  Setup: checking...";
  } else if (m.pk.setupPending > 0) {
    s += fmt::format("  Setup: {} pending (S)", m.pk.setupPending);
  }
  return s;
}

// Filtered holds the values handed to row, while Scroll and Cursor are positions within Filtered.
// With Scroll 5, three visible rows and seven entries, positions 5 and 6 are drawn and the loop
// stops at 7, so the result can be shorter than the panel.
std::vector<std::string> renderRows(const model& m, const kit::ListState& list, int width,
                                    const kit::Styles& st, const RowFunc& row) {
  std::vector<std::string> lines;
  const int rows = visibleRows(m);
  for (int r = 0; r < rows; ++r) {
    const int pos = list.Scroll + r;
    if (pos < 0 || pos >= static_cast<int>(list.Filtered.size())) break;
    auto [text, style] = row(list.Filtered[static_cast<size_t>(pos)]);
    // The selection replaces the row's own style instead of adding to it.
    if (pos == list.Cursor) style = st.ListSelected;
    lines.push_back(style.Width(width).Render(kit::Truncate(text, width - 2)));
  }
  return lines;
}

std::string renderSearch(const model& m, int width, const kit::Styles& st) {
  const std::string label = m.filtering ? "Search (active)" : "Search";
  // Label, one space and input together fill the width: at 60 columns the input gets 53 beside
  // "Search" and 44 beside "Search (active)". It never goes below 8.
  const int input_w = std::max(8, width - kit::StringWidth(label) - 1);
  // Works on a copy, because the model is const and the narrower width is meant for this frame
  // only.
  textInput field = m.filter;
  field.Width = std::min(field.Width, input_w);
  std::string input =
      st.SearchInput.Width(input_w).MaxWidth(input_w).Render(field.View(st.SearchInput, st.Empty));
  return kit::JoinHorizontal(kit::Align::kCenter, {st.SearchLabel.Render(label), " ", input});
}

std::string renderFooter(const model& m, int width) {
  // The hints are joined before the cut, so in a narrow window the last ones go first; the order
  // keyHints gives them decides which stay visible.
  return kit::JoinLines(statusRows(m, m.theme.Styles(), width)) + "\n" +
         kit::TruncateBlock(base::Join(footerHints(m), "  •  "), width);
}

std::string render(const model& m) {
  // No size is known until the model has been given one, so nothing can be laid out yet.
  if (m.width == 0 || m.height == 0) return "Loading " + m.opts.Title + "...";
  const kit::Styles st = m.theme.Styles();
  const int content = m.width - st.Root.HorizontalFrameSize();
  // The smallest window draws every part whole: the panels at their least
  // height, the search bar and both footer lines.
  const int min_width = kMinContentWidth + st.Root.HorizontalFrameSize();
  const int min_height = kMinMainHeight + kFrameRows + st.Root.VerticalFrameSize();
  // The layout below relies on this check: from here on the panels have at least 8 rows and the
  // content at least 40 columns. Without a root frame the smallest window is 40x15.
  if (m.width < min_width || m.height < min_height) {
    return kit::Outer(st.Root, m.width, m.height)
        .Render(fmt::format("Terminal too small for {}.\n\nPlease enlarge the window to at least "
                            "{}x{}.",
                            m.opts.Title, min_width, min_height));
  }
  std::string header = renderHeader(m, content, st);
  const int info_w = content - st.Info.HorizontalFrameSize();
  std::string info =
      kit::Outer(st.Info, content, 0).Render(info_w > 0 ? kit::Truncate(infoText(m), info_w) : "");
  const int search_w = content - st.Search.HorizontalFrameSize();
  std::string search =
      kit::Outer(st.Search, content, 0)
          .Render(kit::Paint(renderSearch(m, search_w, st), m.theme.Text, m.theme.Panel, search_w));
  const int footer_w = content - st.Footer.HorizontalFrameSize();
  std::string footer =
      kit::Outer(st.Footer, content, 0)
          .Render(kit::Paint(renderFooter(m, footer_w), m.theme.Muted, m.theme.PanelAlt, footer_w));
  // The body gives up as many rows as the footer gains from a long status, so the stacked parts
  // keep to the window's height.
  std::string all = kit::JoinVertical({header, info, renderBody(m, content, st), search, footer});
  return kit::Outer(st.Root, m.width, m.height)
      .Render(kit::Paint(all, m.theme.Text, m.theme.Background, content));
}

}  // namespace qob::tui
