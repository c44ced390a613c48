/*
 * Checks asset names, turns references into names and picks MIME types by extension or content.
 * FromRef and Join both end in ValidatePath, so a name they return has passed the same rules as
 * one checked directly. SplitRef cuts the query and fragment for FromRef, while Join takes its
 * reference whole. DetectMIME looks in a constant table and leaves absent or unknown extensions to
 * SniffMIME.
 */
#include "gui/assets/assets.hpp"

#include <map>

#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "core/base/unicode.hpp"

namespace qob::gui::assets {
namespace {

// ErrInvalidPath goes in as an error argument, not as text, so that base::Is still finds it in the
// result.
base::Error Refuse(std::string_view path, std::string_view reason) {
  return base::Errorf("{}: {}: {}", ErrInvalidPath, base::Quote(path), reason);
}

// The type of each extension the table knows, keyed by the lower-case
// extension with its dot.
const std::map<std::string, std::string, std::less<>>& mimeByExt() {
  // Built once on the first call, which the language makes thread-safe, and only read afterwards.
  static const std::map<std::string, std::string, std::less<>> table = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
  };
  return table;
}

// The magic that opens every WebAssembly binary module.
constexpr std::string_view wasmMagic("\0asm", 4);

}  // namespace

base::Error ValidatePath(std::string_view path) {
  if (path.empty()) return Refuse(path, "empty");
  if (path.find('\0') != std::string_view::npos) return Refuse(path, "NUL byte");
  if (path.find('\\') != std::string_view::npos) return Refuse(path, "backslash");
  if (path.front() == '/') return Refuse(path, "absolute");
  // Refuses "C:/a" and also "assets:x", so a reference cannot pass as a name. It runs before the
  // trailing slash check, hence "a:/" is reported for its colon.
  if (path.find(':') != std::string_view::npos) return Refuse(path, "drive letter or scheme");
  if (path.back() == '/') return Refuse(path, "directory");
  std::size_t start = 0;
  // After the last segment end is path.size(), so start becomes one more and the loop stops. In
  // "a//b" the second round starts at 2, finds the slash at 2 and gets an empty segment.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment.empty()) return Refuse(path, "empty segment");
    if (segment == "." || segment == "..") return Refuse(path, "dot segment");
    start = end + 1;
  }
  if (base::path::Clean(path) != path) return Refuse(path, "not canonical");
  return {};
}

// Both halves are views into ref and last only as long as its characters. The suffix keeps its
// mark: "a.css?v=1#x" is cut at 5 into "a.css" and "?v=1#x".
std::pair<std::string_view, std::string_view> SplitRef(std::string_view ref) {
  const std::size_t cut = ref.find_first_of("?#");
  if (cut == std::string_view::npos) return {ref, {}};
  return {ref.substr(0, cut), ref.substr(cut)};
}

bool IsAssetRef(std::string_view ref) {
  return ref.starts_with("/assets/") || ref.starts_with("assets:");
}

base::Result<std::string> FromRef(std::string_view ref) {
  std::string_view name = SplitRef(ref).first;
  if (name.starts_with("/assets/")) {
    // Only one prefix is taken off: "/assets/assets:x" leaves "assets:x", which ValidatePath then
    // refuses for its colon.
    name.remove_prefix(8);
  } else if (name.starts_with("assets:")) {
    name.remove_prefix(7);
  } else {
    return std::unexpected(
        base::Errorf("{}: {} is not an asset reference", ErrInvalidPath, base::Quote(ref)));
  }
  if (base::Error err = ValidatePath(name)) return std::unexpected(err);
  return std::string(name);
}

base::Result<std::string> Join(std::string_view base, std::string_view ref) {
  // The explicit length 2 keeps the NUL in the set; without it the view would end before that
  // byte.
  if (ref.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) {
    return std::unexpected(base::Errorf("{}: {}", ErrInvalidPath, base::Quote(ref)));
  }
  const std::size_t slash = base.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? "." : base.substr(0, slash);
  // A leading slash in ref stays below the folder: "css" and "/x.png" give "css//x.png", cleaned
  // to "css/x.png". A "?" or "#" is not cut here and would become part of the name.
  std::string joined = base::path::Clean(fmt::format("{}/{}", folder, ref));
  if (joined == "." || joined == ".." || joined.starts_with("../") || joined.starts_with("/")) {
    return std::unexpected(base::Errorf("{}: {} relative to {} leaves the asset root",
                                        ErrInvalidPath, base::Quote(ref), base::Quote(base)));
  }
  if (base::Error err = ValidatePath(joined)) return std::unexpected(err);
  return joined;
}

base::Result<std::string> DetectMIME(std::string_view name, std::string_view data) {
  const std::size_t dot = name.rfind('.');
  const std::size_t slash = name.rfind('/');
  std::string ext;
  // A dot before the last slash belongs to a folder: "dir.v1/README" has its dot at 3 and its
  // slash at 6, so it has no extension.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    ext = base::ToLower(name.substr(dot));
  }
  const auto& table = mimeByExt();
  const auto found = ext.empty() ? table.end() : table.find(ext);
  if (found == table.end()) return SniffMIME(data);
  if (ext == ".wasm" && !data.starts_with(wasmMagic)) {
    return std::unexpected(base::Errorf("{}: .wasm without WebAssembly magic bytes", name));
  }
  return found->second;
}

std::string BaseMIME(std::string_view type) {
  // Without a ";" find gives npos and substr keeps the whole type. Trimming comes after the cut,
  // to drop a space that stood before the ";".
  return std::string(base::TrimSpace(type.substr(0, type.find(';'))));
}

}  // namespace qob::gui::assets
