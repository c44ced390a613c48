#pragma once

// qob's own manual: the 21 topics, their Markdown pages compiled into the
// executable (README.md and docs/<slug>.md of the source tree, embedded by
// the build; nothing is read from the source tree at run time), and the
// manual built from them.
//
// Everything here is immutable and built on first use; safe from any
// thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/manual/manual.hpp"

namespace qob::qobmanual {

// One topic of qob's manual.
struct ManualTopic {
  std::string Slug;
  std::string Title;
  std::string path;  // the page's file in the embedded tree
};

// The topics in display order: readme (README.md) first, then
// docs/<slug>.md for the others.
const std::vector<ManualTopic>& ManualTopics();

// The embedded pages as a read-only file tree (exactly the 21 pages).
const core::manual::FS& manualFS();

// qob's manual: name "qob", the embedded pages, ManualTopics() in order.
const core::manual::Manual& CoreManual();

// The embedded page of a topic, or nothing for an unknown slug.
std::optional<std::string_view> Manual(std::string_view slug);

}  // namespace qob::qobmanual
