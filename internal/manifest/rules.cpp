// Single-field rules of the manifest: identity, payload paths, shared
// directory names, the project links and the site block.

#include <fmt/ranges.h>
#include <re2/re2.h>

#include <algorithm>

#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "core/base/unicode.hpp"
#include "core/tui/sanitize.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/manifest/url.hpp"

namespace qob::manifest {

namespace {

// ValidateIdentity compares a type with these exactly, so "Pkg" is refused. Its error message
// spells the names out by hand in another order, so a new type has to be added there as well.
constexpr std::array<std::string_view, 5> kPackageTypes = {"pkg", "site", "theme", "plugin",
                                                           "generic"};

// Checks a payload path under the project key: its form, and its membership
// in files when a file set is given.
base::Error ValidateProjectPath(std::string_view key, const std::string& value,
                                const FileSet* files) {
  // The reason ValidateRelativePath gives is dropped; the message shows the key and the value
  // instead.
  if (ValidateRelativePath(value)) {
    return base::Errorf("project.{}: want a payload path, got {}", key, base::Quote(value));
  }
  // Without a file set the check ends with the form, so a well-formed path to a file that does not
  // exist passes.
  if (files != nullptr && !files->contains(value)) {
    return base::Errorf("project.{}: {} is not in the package", key, base::Quote(value));
  }
  return {};
}

// Why value breaks the one-line rule; empty when it keeps it.
std::string_view OneLineFault(std::string_view value) {
  // A fault within the line is reported ahead of white space at its ends.
  if (std::string_view why = core::tui::LineFault(value); !why.empty()) return why;
  if (base::TrimSpace(value) != value) return "has white space at an end";
  return {};
}

}  // namespace

base::Error ValidateOneLine(std::string_view field, std::string_view value) {
  if (std::string_view why = OneLineFault(value); !why.empty()) {
    return base::Errorf("invalid {} {}: {}", field, base::Quote(value), why);
  }
  return {};
}

base::Error ValidatePackageName(std::string_view name) {
  // Compiled once, on the first call. The anchors make the partial match cover the whole name, and
  // the first class needs one character, so an empty name fails. The class admits dots, hence the
  // separate search for "..", which refuses "a..b".
  static const RE2 kName("^[a-z0-9][a-z0-9._/-]*$", RE2::Quiet);
  if (!RE2::PartialMatch(name, kName) || name.find("..") != std::string_view::npos) {
    return base::Errorf("invalid package name {}", base::Quote(name));
  }
  // The name becomes store and receipt paths, which path cleaning must
  // leave as they are.
  if (base::path::Clean(name) != name) {
    // Reached by names the pattern lets through, such as "a//b", "a/./b" or "a/".
    return base::Errorf("invalid package name {}: empty or \".\" path element", base::Quote(name));
  }
  return {};
}

base::Error ValidateVersion(std::string_view version) {
  // The version becomes one path element of the store and the receipts.
  if (base::TrimSpace(version).empty() || version.find_first_of("/\\") != std::string_view::npos ||
      version == "." || version == "..") {
    return base::Errorf("invalid version {}", base::Quote(version));
  }
  // Blanks inside are fine, as in "1.0 beta", but "1.0 " is refused here for its trailing blank.
  return ValidateOneLine("version", version);
}

base::Error ValidateIdentity(std::string_view name, std::string_view version,
                             std::string_view kind) {
  // The checks run in this order and the first failure is returned, so a bad name hides a bad
  // version or type.
  if (auto err = ValidatePackageName(name)) return err;
  if (auto err = ValidateVersion(version)) return err;
  if (std::ranges::find(kPackageTypes, kind) == kPackageTypes.end()) {
    return base::Errorf("invalid package type {} (want plugin, pkg, generic, site or theme)",
                        base::Quote(kind));
  }
  return {};
}

base::Error ValidateRelativePath(std::string_view path) {
  // Runs first, so a line fault is reported with its own reason and not as a malformed path.
  if (std::string_view why = OneLineFault(path); !why.empty())
    return base::NewError(std::string(why));
  // Clean alone is not enough: "/a", ".", ".." and "../x" are already clean, so each needs its own
  // test. The prefix tested is "../" with its slash, which lets a name such as "..a" pass.
  if (path.empty() || path.find('\\') != std::string_view::npos || path.starts_with('/') ||
      base::path::Clean(path) != path || path == "." || path == ".." || path.starts_with("../")) {
    return base::NewError("must be a clean relative slash-separated path");
  }
  return {};
}

base::Error ValidateCommandName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\") != std::string_view::npos) {
    return base::Errorf("invalid command name {}", base::Quote(name));
  }
  // A command called "-x" would read as an option on a command line.
  if (name.starts_with('-')) {
    return base::Errorf("invalid command name {}: begins with \"-\"", base::Quote(name));
  }
  return ValidateOneLine("command name", name);
}

base::Error ValidateSharedDirName(std::string_view name) {
  if (name.empty() || name.find_first_of("/\\") != std::string_view::npos || name == "." ||
      name == "..") {
    return base::Errorf("invalid shared directory name {}: must be a bare top-level directory name",
                        base::Quote(name));
  }
  if (auto err = ValidateOneLine("shared directory name", name)) return err;
  for (std::string_view reserved : ReservedTopLevelNames) {
    // Compares without regard to letter case, so "Store" is refused like "store". On a file system
    // that ignores case the two would be the same directory.
    if (base::EqualFold(name, reserved)) {
      return base::Errorf("shared directory name {} is reserved for qob's own bookkeeping",
                          base::Quote(name));
    }
  }
  return {};
}

base::Error Project::Validate(const FileSet* files) const {
  // The order of this table decides which bad link is reported when several are wrong.
  const std::pair<std::string_view, const std::string*> links[] = {
      {"homepage", &Homepage},
      {"source", &Source},
      {"issues", &Issues},
      {"discussions", &Discussions},
      {"documentation", &Documentation},
  };
  for (const auto& [key, value] : links) {
    // Links are optional, so an empty one is skipped.
    if (!value->empty() && !IsHTTPURL(*value)) {
      return base::Errorf("project.{}: want an http(s) URL, got {}", key, base::Quote(*value));
    }
  }
  if (!Logo.empty()) {
    if (auto err = ValidateProjectPath("logo", Logo, files)) return err;
  }
  if (!Security.empty() && !IsHTTPURL(Security)) {
    if (auto err = ValidateProjectPath("security", Security, files)) {
      return base::Errorf("{} (or an http(s) URL)", err);
    }
  }
  for (const std::string& author : Authors) {
    // A comma inside an entry is refused, so "A, B" has to be given as two authors.
    if (base::TrimSpace(author).empty() || author.find(',') != std::string::npos) {
      return base::Errorf("project.authors: {} (empty or with a comma)", base::Quote(author));
    }
  }
  return {};
}

base::Error Site::Validate() const {
  // Stricter than ValidateVersion about blanks: "1.0 beta" is a valid package version but not a
  // program version. An empty value passes, as the member is optional.
  if (ProgramVersion.find_first_of("/\\ ") != std::string::npos ||
      !OneLineFault(ProgramVersion).empty()) {
    return base::Errorf("site.program_version: invalid version {}", base::Quote(ProgramVersion));
  }
  if (!Channel.empty() &&
      std::ranges::find(SiteChannels, std::string_view(Channel)) == SiteChannels.end()) {
    // The choices are joined from SiteChannels itself, so the message follows when that list
    // changes.
    return base::Errorf("site.channel: want one of {}, got {}", fmt::join(SiteChannels, ", "),
                        base::Quote(Channel));
  }
  return {};
}

}  // namespace qob::manifest
