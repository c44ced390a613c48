#pragma once

// The document preparer: rewrites the asset references of an HTML document
// or a stylesheet before the web view gets it, in one of two modes.
//
// - Link mode: every asset reference ("assets:<name>", "/assets/<name>") is
//   checked (the asset must resolve) and becomes the local path
//   "/assets/<name>"; relative references inside stylesheets are checked and
//   left as written.
// - Inline mode: every referenced asset becomes a data: URL with Base64
//   content; stylesheets are rewritten recursively first, so that one
//   self-contained document results.
//
// Bytes outside rewritten tags and style texts are copied exactly: a
// document without asset references comes out byte for byte unchanged.
// Calls share nothing but the resolver, so they may run on several threads
// at once.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "gui/assets/resolver.hpp"

namespace qob::gui::document {

// The byte limit of a prepared document in inline mode by default (1.5 MiB).
inline constexpr int64_t DefaultMaxOutput = 1572864;
// The fixed byte limit of a prepared document in link mode (1 GiB).
inline constexpr int64_t kLinkMaxOutput = 1073741824;

struct Options {
  int64_t MaxOutput = 0;  // inline mode's limit; 0 means DefaultMaxOutput
  bool Link = false;      // link mode instead of inline mode
};

// One rewritten asset reference.
struct Replacement {
  std::string Ref{};     // the reference (the asset name for plain assets)
  std::string Asset{};   // the asset name
  std::string Source{};  // the source that supplied it, or empty
  std::string MIME{};
  int64_t Size = 0;  // bytes
  std::string In{};  // the asset or document that holds the reference
};

// The record as JSON: keys "ref", "asset", "source", "mime", "size", "in",
// all always written.
base::json::Value ToJSON(const Replacement& r);

struct Result {
  std::string HTML{};
  std::vector<Replacement> Replacements{};  // in the order they were made
};

// The HTML document doc, named entry, prepared. Every error reads
// "prepare <entry>: ..." and keeps the resolver's conditions (invalid
// asset path, file does not exist) reachable. res must outlive the call.
base::Result<Result> Prepare(const base::Context& ctx, const assets::Resolver& res,
                             std::string_view entry, std::string_view doc, const Options& opt);

// The stylesheet css, named name, prepared: relative references resolve
// against its own folder. Only Link of opt counts; no output limit applies.
base::Result<std::string> PrepareCSS(const base::Context& ctx, const assets::Resolver& res,
                                     std::string_view name, std::string_view css,
                                     const Options& opt);

}  // namespace qob::gui::document
