/*
 * Joins and splits paths purely as text, choosing between slash and backslash rules by a platform
 * name, by a flag or by the separators found in the directory itself. Both joins trim each
 * element, skip what is left empty and put one separator between the rest. applyRootRebase ties
 * the two halves together: it cuts a path into segments by the path's family, then joins them
 * below the new root in the root's family. No state is kept between calls.
 */
#include "core/paths/join.hpp"

namespace qob::core::paths {
namespace internal {
namespace {

// The result is a view into s, so it lives no longer than the text behind s; text made of c alone
// gives an empty view.
std::string_view Trim(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string unixJoin(const std::vector<std::string_view>& elements) {
  std::string out;
  bool any = false;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    std::string_view piece = Trim(elements[i], '/');
    if (piece.empty()) continue;
    if (any) {
      out += '/';
    } else if (i == 0 && elements[0].starts_with('/')) {
      // The leading slash comes from the first element only: {"", "/a"} gives "a".
      out += '/';
    }
    out += piece;
    any = true;
  }
  // A first element of slashes alone still makes the result absolute.
  if (!elements.empty() && elements[0].starts_with('/') && !out.starts_with('/')) {
    // {"/", "a"} reaches this point as "a" and becomes "/a".
    out.insert(out.begin(), '/');
  }
  return out;
}

std::string windowsJoin(const std::vector<std::string_view>& elements) {
  if (elements.empty()) return "";
  std::string out;
  bool any = false;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    std::string_view element = elements[i];
    if (i == 0 && element.starts_with("\\\\")) {
      out = "\\\\";
      element.remove_prefix(2);
    }
    std::string_view piece = Trim(element, '\\');
    if (piece.empty()) continue;
    // The test is on any rather than on out, which may already hold the UNC prefix: "\\srv" and
    // "a" give "\\srv\a", with no third backslash after the prefix.
    if (any) out += '\\';
    out += piece;
    any = true;
  }
  return out;
}

bool isWindowsPath(std::string_view path) {
  return path.find('\\') != std::string_view::npos && path.find('/') == std::string_view::npos;
}

WindowsRoot splitWindowsRoot(std::string_view path) {
  if (path.starts_with("\\\\")) {
    // At most three pieces: server, share and everything after them.
    std::string_view rest = path.substr(2);
    std::vector<std::string_view> pieces;
    while (pieces.size() < 2) {
      std::size_t sep = rest.find('\\');
      if (sep == std::string_view::npos) break;
      pieces.push_back(rest.substr(0, sep));
      rest.remove_prefix(sep + 1);
    }
    pieces.push_back(rest);
    // \\srv without a share is one piece and counts as no root; \\srv\share\a\b gives the root
    // \\srv\share and the rest a\b.
    if (pieces.size() < 2) return {};
    WindowsRoot r;
    r.root = "\\\\" + std::string(pieces[0]) + "\\" + std::string(pieces[1]);
    if (pieces.size() == 3) r.rest = pieces[2];
    r.found = true;
    return r;
  }
  if (path.size() >= 2 && path[1] == ':') {
    std::string_view rest = path.substr(2);
    if (rest.starts_with('\\')) rest.remove_prefix(1);
    return {std::string(path.substr(0, 2)), std::string(rest), true};
  }
  return {};
}

std::vector<std::string> splitNonEmpty(std::string_view text, char separator) {
  std::vector<std::string> out;
  while (!text.empty()) {
    std::size_t sep = text.find(separator);
    std::string_view piece = text.substr(0, sep);
    if (!piece.empty()) out.emplace_back(piece);
    if (sep == std::string_view::npos) break;
    text.remove_prefix(sep + 1);
  }
  return out;
}

std::vector<std::string> pathSegments(std::string_view path, bool windows) {
  if (!windows) return splitNonEmpty(path, '/');
  WindowsRoot r = splitWindowsRoot(path);
  return splitNonEmpty(r.found ? std::string_view(r.rest) : path, '\\');
}

std::string applyRootRebase(std::string_view root, std::string_view path, bool windows) {
  if (root.empty()) return std::string(path);
  std::vector<std::string> segments = pathSegments(path, windows);
  // These views point into segments, which therefore has to stay alive and unchanged until the
  // join is done.
  std::vector<std::string_view> elements;
  elements.reserve(segments.size() + 1);
  elements.push_back(root);
  for (const std::string& s : segments) elements.push_back(s);
  // The path C:\a\b with the windows flag set, put under /tmp/x, gives /tmp/x/a/b.
  return isWindowsPath(root) ? windowsJoin(elements) : unixJoin(elements);
}

}  // namespace internal

std::string JoinFamily(std::string_view platform, const std::vector<std::string_view>& elements) {
  return platform == "windows" ? internal::windowsJoin(elements) : internal::unixJoin(elements);
}

std::string JoinDirFile(std::string_view dir, std::string_view name) {
  return internal::isWindowsPath(dir) ? internal::windowsJoin({dir, name})
                                      : internal::unixJoin({dir, name});
}

std::string JoinDirFileFamily(std::string_view platform, std::string_view dir,
                              std::string_view name) {
  if (dir.find_first_of("/\\") != std::string_view::npos) return JoinDirFile(dir, name);
  return JoinFamily(platform, {dir, name});
}

}  // namespace qob::core::paths
