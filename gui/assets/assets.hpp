#pragma once

// Page assets: the files (stylesheets, scripts, images, fonts) a page in the
// installer window refers to. This header holds the rules every asset name
// must satisfy, the two reference forms a page names an asset by
// ("assets:<name>" and "/assets/<name>"), the joining of a relative
// reference with the asset that holds it, and MIME types from names and
// content. The Resolver that turns a name into bytes is in resolver.hpp.
//
// Plain functions without shared state; any thread may call them.

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.hpp"
#include "core/base/fs.hpp"

namespace qob::gui::assets {

// The cause wrapped by every refusal of the name rules.
inline const base::Error ErrInvalidPath = base::Sentinel("invalid asset path");

// The missing-file condition of asset trees; passes base::fs::IsNotExist.
inline const base::Error ErrNotExist =
    base::WithPayload("file does not exist", base::fs::PathError{"open", "", ENOENT});

// No error when path is a valid asset name: relative, slash-separated,
// canonical, without empty, "." or ".." segments, backslashes, colons or NUL
// bytes. Else "invalid asset path: <quoted path>: <reason>" wrapping
// ErrInvalidPath; the first broken rule gives the reason.
base::Error ValidatePath(std::string_view path);

// The reference cut before its first "?" or "#": (path part, suffix). The
// suffix is empty when there is neither.
std::pair<std::string_view, std::string_view> SplitRef(std::string_view ref);

// True when ref begins with "/assets/" or "assets:".
bool IsAssetRef(std::string_view ref);

// The asset name an "assets:" or "/assets/" reference denotes (query and
// fragment dropped), checked by ValidatePath.
base::Result<std::string> FromRef(std::string_view ref);

// The asset name that a relative reference found inside the asset named
// base denotes; refused when it leaves the asset root.
base::Result<std::string> Join(std::string_view base, std::string_view ref);

// The MIME type (with parameters) of an asset: from the extension of its
// name when the table knows it, else sniffed from the content. Fails only
// for a ".wasm" name whose data lacks the WebAssembly magic.
base::Result<std::string> DetectMIME(std::string_view name, std::string_view data);

// The MIME type without parameters: "text/css; charset=utf-8" gives
// "text/css".
std::string BaseMIME(std::string_view type);

// The type that content sniffing of an unknown HTTP response body finds
// (the web's MIME sniffing rules over at most the first 512 bytes);
// "application/octet-stream" when no rule matches, "text/plain;
// charset=utf-8" for empty data.
std::string SniffMIME(std::string_view data);

}  // namespace qob::gui::assets
