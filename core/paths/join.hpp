#pragma once

// Text-only joining and splitting of paths in two families, so that the
// directory resolver can compute Windows paths on Unix and the reverse: the
// Unix family (separator "/") and the Windows family (separator backslash,
// drive letters, UNC shares). Nothing here touches the file system, cleans
// "." or "..", or changes letter case. Pure functions, safe from any thread.

#include <string>
#include <string_view>
#include <vector>

namespace qob::core::paths {

// windowsJoin of the elements when platform is exactly "windows", else
// unixJoin.
std::string JoinFamily(std::string_view platform, const std::vector<std::string_view>& elements);

// A file name joined to a directory in the directory's own style: the
// Windows join when the directory holds a backslash and no "/", else the
// Unix join. An empty directory gives the bare name.
std::string JoinDirFile(std::string_view dir, std::string_view name);

// As JoinDirFile when the directory holds "/" or a backslash; otherwise (a
// bare name such as ".") joined in the platform's family, so "." and "f"
// give "./f", or ".\f" on "windows".
std::string JoinDirFileFamily(std::string_view platform, std::string_view dir,
                              std::string_view name);

// The building blocks, shared by the resolver's rules.
namespace internal {

// Each element stripped of leading and trailing "/", empty ones skipped,
// joined by single slashes; absolute exactly when the first element begins
// with "/". Slashes inside an element survive.
std::string unixJoin(const std::vector<std::string_view>& elements);

// Each element stripped of leading and trailing backslashes (a leading
// "\\" of the first element is kept as the UNC prefix), empty ones skipped,
// joined by single backslashes. Forward slashes are ordinary characters, so
// "C:\" alone gives "C:".
std::string windowsJoin(const std::vector<std::string_view>& elements);

// True when the path holds a backslash and no "/".
bool isWindowsPath(std::string_view path);

// The root of a Windows path: "\\srv\share" of a UNC path (rest: what
// follows the share) or the first two characters when the second is ":"
// (rest: the remainder without one leading backslash).
struct WindowsRoot {
  std::string root;
  std::string rest;
  bool found = false;
};
WindowsRoot splitWindowsRoot(std::string_view path);

// The non-empty pieces of text between separators, in order.
std::vector<std::string> splitNonEmpty(std::string_view text, char separator);

// The segments of a path without its root: for the Windows family the rest
// after the Windows root split at backslashes, else the path split at "/";
// empty pieces dropped.
std::vector<std::string> pathSegments(std::string_view path, bool windows);

// The path's segments (of the family the flag names) put under root and
// joined in the root's own family; an empty root returns path unchanged.
std::string applyRootRebase(std::string_view root, std::string_view path, bool windows);

}  // namespace internal
}  // namespace qob::core::paths
