/*
 * Holds the table of manual topics and joins it with the pages compiled into the executable. The
 * table decides order, titles and file paths; the pages are found by path, either through a file
 * tree that the core manual reads or by a direct search of the embedded array. The shared objects
 * are function-local statics, built once on first use and constant afterwards.
 */
#include "qobmanual/qobmanual.hpp"

#include <cstddef>
#include <map>
#include <memory>
#include <utility>

namespace qob::qobmanual {
namespace internal {
// The pages, compiled in by qob_embed (cmake/embed.cmake).
extern const std::pair<std::string_view, std::string_view> kManualFiles[];
extern const std::size_t kManualFilesCount;
}  // namespace internal

namespace {

// The map copies the file names but only views the page texts, which live in the embedded array
// for the whole run.
std::shared_ptr<const core::manual::MapFS> EmbeddedFS() {
  static const std::shared_ptr<const core::manual::MapFS> kFS = [] {
    std::map<std::string, std::string_view, std::less<>> files;
    for (std::size_t i = 0; i < internal::kManualFilesCount; ++i) {
      files.emplace(std::string(internal::kManualFiles[i].first), internal::kManualFiles[i].second);
    }
    return std::make_shared<const core::manual::MapFS>(std::move(files));
  }();
  return kFS;
}

}  // namespace

const std::vector<ManualTopic>& ManualTopics() {
  static const std::vector<ManualTopic> kTopics = [] {
    const std::pair<const char*, const char*> rows[] = {
        {"readme", "Overview"},
        {"architecture", "Architecture"},
        {"package-format", "Package Format"},
        {"build-recipes", "Build Recipes"},
        {"multi-platform", "Multi-Architecture Packages"},
        {"install-store-and-profiles", "Store, Profiles & Installation"},
        {"container-images", "Container Images"},
        {"artifacts-and-deployment", "Artifact & Data Packages"},
        {"plan-files", "Plan Files (qob plan)"},
        {"setup", "Install Operations (qob setup)"},
        {"installer", "Installer and Updater (qob-installer, concept)"},
        {"qelm-integration", "QELM Integration"},
        {"lockfiles-and-resolution", "Lockfiles & Resolution"},
        {"security-and-trust", "Security & Trust"},
        {"attestations", "Attestations (SBOMs, Provenance, Scans)"},
        {"registry-compatibility", "Registry Compatibility"},
        {"tolvarn-administration", "tolvarn Administration"},
        {"configuration", "Configuration"},
        {"tui", "Interactive Terminal UI"},
        {"gui", "Desktop UI"},
        {"serve", "Web UI and API (qob serve)"},
    };
    std::vector<ManualTopic> topics;
    for (const auto& [slug, title] : rows) {
      const std::string s = slug;
      // The path follows from the slug: setup gives docs/setup.md, and readme alone maps to
      // README.md at the top.
      topics.push_back({s, title, s == "readme" ? "README.md" : "docs/" + s + ".md"});
    }
    return topics;
  }();
  return kTopics;
}

// The reference stays valid because the static pointer inside EmbeddedFS keeps the tree alive.
const core::manual::FS& manualFS() { return *EmbeddedFS(); }

const core::manual::Manual& CoreManual() {
  static const core::manual::Manual kManual = [] {
    core::manual::Manual m{"qob", EmbeddedFS(), {}};
    for (const ManualTopic& t : ManualTopics()) m.Topics.push_back({t.Slug, t.Title, t.path});
    return m;
  }();
  return kManual;
}

// Looks the slug up in the table first and then its path among the pages, so a file name is not
// accepted as a slug. A topic whose page is not embedded gives nothing, like an unknown slug. The
// returned view points into static data and needs no owner.
std::optional<std::string_view> Manual(std::string_view slug) {
  for (std::size_t i = 0; i < ManualTopics().size(); ++i) {
    const ManualTopic& t = ManualTopics()[i];
    if (t.Slug != slug) continue;
    for (std::size_t j = 0; j < internal::kManualFilesCount; ++j) {
      if (internal::kManualFiles[j].first == t.path) return internal::kManualFiles[j].second;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace qob::qobmanual
