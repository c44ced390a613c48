#pragma once

// The document view: the program's manual, a package's manual or a
// reference's attestations, a topic list beside the rendered Markdown.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/tui/kit.hpp"
#include "internal/tui/tasks.hpp"
#include "internal/tui/term/program.hpp"
#include "internal/tui/tui.hpp"

namespace qob::tui {

struct model;
enum viewKind : int;

struct manualState {
  bool enabled = false;  // the own manual has topics
  std::string pkg{};     // "" own manual, a package name, or "attest:" + reference
  std::string label{};
  std::function<std::string(std::string_view slug)> cmdFor{};
  std::function<base::Result<std::string>(const base::Context&, std::string_view slug)> read{};
  std::map<std::string, std::string> pkgContent{};
  std::map<std::string, base::Error> pkgErr{};
  // The reads in flight by slug: the task's number, which its answer
  // carries (the task is the topic's: leaving the topic cancels it).
  struct pendingRead {
    uint64_t id = 0;
  };
  std::map<std::string, pendingRead> loading{};
  std::vector<ManualTopic> topics{};
  core::tui::ListState list{};
  int scroll = 0;
  viewKind prev{};
  // Rendered topics by "source|slug@width@theme", of one source, width and
  // theme (cacheView) at a time: a resize or a theme drops the others, so
  // that the cache holds at most one rendering of each topic.
  mutable std::map<std::string, std::vector<std::string>> cache{};
  mutable std::string cacheView{};
  // The rendering of the current topic in flight, for pages too long to
  // render between two frames: its task, owned by its cache key in the
  // document view (another topic, width or theme, or another view, cancels
  // it).
  struct pendingRender {
    uint64_t id = 0;
    std::string key{}, view{};
  };
  std::optional<pendingRender> rendering{};
  // The single uncached line shown in place of a topic (loading, failed,
  // not found).
  mutable std::vector<std::string> placeholder{};

  void rebuild(std::string_view filter);
};

void openPackageManual(model& m, const std::string& name, std::vector<ManualTopic> topics);
void openAttestations(model& m, const std::string& ref, std::vector<ManualTopic> topics);
// Opens the own manual, or goes back from the document view.
void toggleManual(model& m);
// The background read of the current topic, or none. A read of another
// topic of the source still in flight is cancelled: the topic shown goes
// first.
term::Cmd manualFetchCmd(model& m);
// Pages whose rendering costs at least this much (renderCost: about
// 64 KiB of prose at the panel's width) are rendered off the loop.
inline constexpr std::size_t kRenderOffLoop = 128u << 10;
// Whether the page text at width is rendered off the loop: by the cost of
// its rendering, so that a small page of many table cells goes there too.
bool rendersOffLoop(std::string_view text, int width);
// After every message: the background rendering of the long page the
// document view shows, or none when it is rendered, in flight, short
// (manualLines renders it at once) or not shown; a rendering no longer
// wanted is cancelled.
term::Cmd manualRenderCmd(model& m);
struct manualRenderedMsg;
struct manualContentMsg;
// The answers of a read and of a rendering; those of cancelled ones are
// dropped.
void handleContent(model& m, const manualContentMsg& msg);
void handleRendered(model& m, const manualRenderedMsg& msg);

std::string renderManualTopics(const model& m, int width, const core::tui::Styles& st);
std::string renderManualDoc(const model& m, int width, const core::tui::Styles& st);
std::string manualInfo(const model& m);

// The owners of the document's tasks that the user is at: the current
// topic's, and its rendering's while the document view shows it.
std::vector<taskOwner> manualOwners(const model& m);
// The current topic rendered at width (cached by source, topic, width and
// theme; the placeholder lines are not cached). Valid until the next call.
const std::vector<std::string>& manualLines(const model& m, int width);
// The inner width of the document panel, and of the topic list for a
// content width.
int manualDocWidth(const model& m);
int manualListWidth(int content_width);

}  // namespace qob::tui
