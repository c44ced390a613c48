#pragma once

// Package-internal pieces of package operations, shared by its files and
// reached by its tests: the fixed notes planners attach, sealing a plan,
// adding blockers, writing step lines and the host platform. Not for other
// packages.

#include <fmt/format.h>

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/io.hpp"
#include "core/base/strings.hpp"
#include "internal/pkgops/plan.hpp"
#include "internal/platform/platform.hpp"

namespace qob::pkgops::internal {

// The notes of install planning, apply planning and setup planning.
inline constexpr std::array<std::string_view, 3> installNotes = {
    "qob installs exactly this package: it resolves no dependencies (a package's \"depends\" is "
    "informational).",
    "The commands it links into bin/ are listed in the package manifest, which is read during the "
    "download.",
    "Digest and local trust policy are verified during the installation; a rejection stops it "
    "before anything is written to the store.",
};
inline constexpr std::array<std::string_view, 3> applyNotes = {
    "qob installs and deploys exactly the listed packages: it resolves no dependencies.",
    "A floating tag (latest, ...) is resolved now; the version it names is what gets installed or "
    "deployed.",
    "Digest and local trust policy are verified during each download; a rejection stops the apply "
    "at that entry.",
};
inline constexpr std::array<std::string_view, 3> setupNotes = {
    "Only kinds qob itself implements are performed (desktop-app): files written from qob's own "
    "templates, nothing the package runs.",
    "The signatures of the installed packages were checked while planning; the job checks them "
    "again, under the store lock, before it applies anything.",
    "Every written file is recorded in a receipt; a package whose operations fail is rolled back.",
};

// The note of a plan with trust: what a grant adds.
inline constexpr std::string_view grantNote =
    "Each grant adds an ordinary trust rule (qob trust policy allow): from then on the package's "
    "namespace is curated, and installing it needs a signature by that key -- the key TOFU "
    "pinning already accepted for its repository, never another one.";

// Appends notes to the plan's notes.
template <size_t N>
void addNotes(Plan& plan, const std::array<std::string_view, N>& notes) {
  plan.Notes.insert(plan.Notes.end(), notes.begin(), notes.end());
}

// Appends c to the plan's changes (making the list when there is none).
void addChange(Plan& plan, Change c);

// Sets the plan's fingerprint; every planner calls it last.
void seal(Plan& plan);

// Appends a blocker with the formatted message.
template <class... Args>
void block(Plan& plan, int code, fmt::format_string<Args...> format, Args&&... args) {
  plan.Blockers.push_back({code, fmt::format(format, std::forward<Args>(args)...)});
}

// The texts joined with ", ".
inline std::string joinComma(const std::vector<std::string>& texts) {
  return base::JoinComma(texts);
}

// Writes the formatted text and a line feed to out; write errors of the
// output are not the plan's and are ignored.
template <class... Args>
void line(base::Writer& out, fmt::format_string<Args...> format, Args&&... args) {
  (void)out.Write(fmt::format(format, std::forward<Args>(args)...) + "\n");
}

// Whether a tag's listed platforms offer a build for want: some entry
// parses and matches it.
bool offersPlatform(const std::vector<std::string>& listed, const platform::Platform& want);

}  // namespace qob::pkgops::internal
