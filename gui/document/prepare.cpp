/*
 * Rewrites references in a single scan that copies through what it does not change. Prepare runs
 * the tokenizer loop, where start tags go through rewriteTag and style text through rewriteCSS;
 * PrepareCSS enters rewriteCSS directly. Both reach the same helpers, which turn a reference into
 * an asset name, resolve it and return a local path or a data URL. Inlined stylesheets recurse
 * from cssRef through loadCSS back into rewriteCSS, with cssStack_ catching cycles. One preparer
 * serves one call, and its first error ends that call and discards the partial output.
 */
#include <fmt/ranges.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/base/base64/base64.hpp"
#include "core/base/json.hpp"
#include "core/base/quote.hpp"
#include "core/base/unicode.hpp"
#include "gui/assets/assets.hpp"
#include "gui/document/document.hpp"
#include "gui/document/tokenizer.hpp"

namespace qob::gui::document {
namespace {

using base::Errorf;

// Bytes from 0x80 up count, so a UTF-8 letter before "url(" also makes it part of a longer name.
// The unsigned parameter is needed for that comparison where char is signed.
bool isIdentChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c >= 0x80;
}

// True when the identifier at text[i] is not glued to one before it.
bool isIdentBoundary(std::string_view text, std::size_t i) {
  // In "myurl(x)" the byte before "url(" is "y", so no URL begins there; in ":url(x)" one does.
  return i == 0 || !isIdentChar(text[i - 1]);
}

// True when text at i begins with prefix in any letter case (prefix is
// lower-case).
bool hasFoldPrefix(std::string_view text, std::size_t i, std::string_view prefix) {
  // Needs i <= text.size(); a larger i would wrap the unsigned subtraction and let the loop read
  // past the end.
  if (text.size() - i < prefix.size()) return false;
  for (std::size_t k = 0; k < prefix.size(); ++k) {
    char c = text[i + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[k]) return false;
  }
  return true;
}

// A letter, then letters, digits, "+", "-" or ".", then ":".
bool hasScheme(std::string_view ref) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (ref.empty() || !letter(ref[0])) return false;
  for (std::size_t i = 1; i < ref.size(); ++i) {
    const char c = ref[i];
    if (c == ':') return true;
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// The end of the quoted string that begins at text[i]: after its closing
// quote, at a newline (not included) or at the end of the text.
std::size_t skipString(std::string_view text, std::size_t i) {
  const char quote = text[i++];
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\\') {
      // The escaped byte is skipped unseen, so an escaped quote or newline does not end the
      // string. A backslash in last place moves i past the end, which is why the final return
      // gives text.size() and not i.
      i += 2;
      continue;
    }
    if (c == '\n') return i;
    ++i;
    if (c == quote) return i;
  }
  return text.size();
}

// Removes one matching pair of quotes if there is one, then drops each escaping backslash and
// keeps the byte after it. The length check stops a lone quote from counting as both ends, and a
// backslash in last place is kept.
std::string unquoteCSS(std::string_view s) {
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
    s = s.substr(1, s.size() - 2);
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out += s[i];
  }
  return out;
}

// A newline becomes "\a" plus a space, because the space ends the hex escape: without it, a
// following "b" would be read as another hex digit.
std::string quoteCSS(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\a ";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

struct URLToken {
  std::string value;
  std::size_t end;  // after the closing ")"
};

// The URL token after "url(" at text[i], or nothing when it does not parse.
std::optional<URLToken> parseURLToken(std::string_view text, std::size_t i) {
  while (i < text.size() && isHTMLSpace(text[i])) ++i;
  if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
    const std::size_t end = skipString(text, i);
    std::string value = unquoteCSS(text.substr(i, end - i));
    i = end;
    while (i < text.size() && isHTMLSpace(text[i])) ++i;
    if (i >= text.size() || text[i] != ')') return std::nullopt;
    return URLToken{std::move(value), i + 1};
  }
  // The unquoted form ends at the first ")" that is not escaped. Escapes stay in the value, so
  // "assets:a\b.png" reaches the path check with its backslash and is refused there.
  const std::size_t start = i;
  while (i < text.size() && text[i] != ')') i += text[i] == '\\' ? 2 : 1;
  if (i >= text.size()) return std::nullopt;
  return URLToken{std::string(base::TrimSpace(text.substr(start, i - start))), i + 1};
}

// "data:", the type without spaces, ";base64," and the bytes.
std::string dataURL(std::string_view mime, std::string_view bytes) {
  std::string type;
  for (char c : mime) {
    if (c != ' ') type += c;
  }
  return fmt::format("data:{};base64,{}", type, base::base64::Encode(bytes));
}

// The base type of an asset from its name alone (an unknown extension
// sniffs as plain text; a refused name has none).
std::string mimeOf(std::string_view name) {
  // Empty content is passed because callers choose between stylesheet and plain asset before the
  // asset is loaded; loadCSS checks the resolved type afterwards.
  base::Result<std::string> type = assets::DetectMIME(name, "");
  return type ? assets::BaseMIME(*type) : std::string();
}

// The tags whose attribute holds a URL.
bool urlAttr(std::string_view tag, std::string_view attr) {
  auto in = [&](std::initializer_list<std::string_view> tags) {
    for (std::string_view t : tags) {
      if (t == tag) return true;
    }
    return false;
  };
  if (attr == "src") {
    return in({"img", "audio", "embed", "input", "track", "video", "iframe", "script", "source"});
  }
  if (attr == "data") return tag == "object";
  if (attr == "href") return in({"link", "image", "use"});
  if (attr == "poster") return tag == "video";
  if (attr == "xlink:href") return in({"image", "use"});
  return false;
}

template <class T>
using Res = base::Result<T>;

// Holds the state of one call. The context and the resolver are kept by reference and must outlive
// it, while entry_ is a copy. An empty base or holder stands for the document itself.
class preparer {
 public:
  preparer(const base::Context& ctx, const assets::Resolver& res, std::string_view entry, bool link)
      : ctx_(ctx), res_(res), entry_(entry), link_(link) {}

  Res<std::string> prepare(std::string_view doc, int64_t limit);
  Res<std::string> rewriteCSS(std::string_view text, std::string_view base);
  std::vector<Replacement> take() { return std::move(repl_); }

 private:
  Res<bool> rewriteTag(Token& tok);
  Res<std::optional<std::string>> rewriteSrcset(std::string_view value);
  Res<std::string> stylesheetURL(std::string_view ref);
  Res<std::string> refDataURL(std::string_view ref);
  Res<std::string> assetDataURL(std::string_view name, std::string_view holder);
  Res<assets::Resource> resolve(std::string_view name, std::string_view holder);
  base::Error fail(std::string_view holder, std::string_view ref, const base::Error& err) const;
  Res<std::string> cssRef(std::string_view ref, std::string_view base, bool import);
  Res<std::string> loadCSS(const std::string& name);
  // The view may point into cssStack_, so it must not be used after a push or pop.
  std::string_view current() const { return cssStack_.empty() ? entry_ : cssStack_.back(); }

  const base::Context& ctx_;
  const assets::Resolver& res_;
  std::string entry_;                  // the document or stylesheet being prepared
  bool link_;                          // link mode instead of inline mode
  std::vector<std::string> cssStack_;  // stylesheets being inlined, innermost last
  std::vector<Replacement> repl_;      // the replacements made so far
};

Res<std::string> preparer::prepare(std::string_view doc, int64_t limit) {
  std::string out;
  Tokenizer tokens(doc);
  Token tok;
  bool in_style = false;
  while (tokens.Next(tok)) {
    switch (tok.Type) {
      case TokenType::StartTag:
      case TokenType::SelfClosingTag: {
        Res<bool> changed = rewriteTag(tok);
        if (!changed) return std::unexpected(changed.error());
        out += *changed ? SerializeTag(tok) : std::string(tok.Raw);
        in_style = tok.Type == TokenType::StartTag && tok.Name == "style";
        break;
      }
      case TokenType::Text:
        if (in_style) {
          Res<std::string> css = rewriteCSS(tok.Raw, "");
          if (!css) return std::unexpected(css.error());
          // Unescaping can create an end tag that the input did not have, as when "<\/style" in a
          // quoted URL loses its backslash. HTML ends the element there whatever the CSS quotes
          // say, so the rest would turn into markup. The search is in lower case because tag names
          // ignore case.
          if (base::ToLower(*css).find("</style") != std::string::npos) {
            return std::unexpected(Errorf("rewritten <style> would contain </style"));
          }
          out += *css;
        } else {
          out += tok.Raw;
        }
        break;
      case TokenType::EndTag:
        out += tok.Raw;
        in_style = false;
        break;
      default:
        out += tok.Raw;
    }
    // Checked after each token, so an oversized document stops early; exactly limit bytes still
    // pass.
    if (static_cast<int64_t>(out.size()) > limit) {
      return std::unexpected(Errorf(
          "prepared document exceeds {} bytes; load large assets via fetch instead of inlining",
          limit));
    }
  }
  return out;
}

Res<bool> preparer::rewriteTag(Token& tok) {
  std::string rel;
  for (const Attribute& a : tok.Attrs) {
    // Collected in a pass of its own since rel may come after href. The added spaces make the
    // later search match whole words: "Stylesheet preload" becomes " stylesheet preload ", which
    // contains " stylesheet ".
    if (a.Key == "rel") rel = fmt::format(" {} ", base::ToLower(a.Val));
  }
  bool changed = false;
  for (Attribute& a : tok.Attrs) {
    if (a.Key == "style") {
      Res<std::string> css = rewriteCSS(a.Val, "");
      if (!css) return std::unexpected(css.error());
      if (*css != a.Val) {
        a.Val = std::move(*css);
        changed = true;
      }
      continue;
    }
    if (a.Key == "srcset" && (tok.Name == "img" || tok.Name == "source")) {
      Res<std::optional<std::string>> set = rewriteSrcset(a.Val);
      if (!set) return std::unexpected(set.error());
      if (*set) {
        a.Val = std::move(**set);
        changed = true;
      }
      continue;
    }
    const std::string_view value = base::TrimSpace(a.Val);
    if (!assets::IsAssetRef(value) || !urlAttr(tok.Name, a.Key)) continue;
    // In inline mode this forces the type check of loadCSS: a stylesheet link to img/logo.png
    // fails with "expected text/css" instead of being inlined as an image.
    const bool stylesheet =
        tok.Name == "link" && a.Key == "href" && rel.find(" stylesheet ") != std::string::npos;
    Res<std::string> url = stylesheet ? stylesheetURL(value) : refDataURL(value);
    if (!url) return std::unexpected(url.error());
    a.Val = std::move(*url);
    changed = true;
  }
  return changed;
}

// Returns nothing when no candidate names an asset, so that the attribute keeps its original text.
Res<std::optional<std::string>> preparer::rewriteSrcset(std::string_view value) {
  std::vector<std::string> candidates;
  bool rebuilt = false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = value.find(',', start);
    // For the last candidate comma is npos and the length is huge; substr cuts it to the end of
    // the value.
    const std::string_view candidate = value.substr(start, comma - start);
    std::vector<std::string> fields;
    for (std::size_t i = 0; i < candidate.size();) {
      while (i < candidate.size() && isHTMLSpace(candidate[i])) ++i;
      const std::size_t field_start = i;
      while (i < candidate.size() && !isHTMLSpace(candidate[i])) ++i;
      if (i > field_start) fields.emplace_back(candidate.substr(field_start, i - field_start));
    }
    if (!fields.empty() && assets::IsAssetRef(fields[0])) {
      Res<std::string> url = refDataURL(fields[0]);
      if (!url) return std::unexpected(url.error());
      fields[0] = std::move(*url);
      candidates.push_back(fmt::format("{}", fmt::join(fields, " ")));
      rebuilt = true;
    } else {
      candidates.emplace_back(candidate);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (!rebuilt) return std::nullopt;
  // From "assets:img/logo.png 1x,b.png  2x" the first candidate is rebuilt from its fields, the
  // second keeps its two inner spaces, and the comma gains a space.
  return fmt::format("{}", fmt::join(candidates, ", "));
}

Res<std::string> preparer::stylesheetURL(std::string_view ref) {
  Res<std::string> name = assets::FromRef(ref);
  if (!name) return std::unexpected(fail(entry_, ref, name.error()));
  // Link mode needs only the path and does not scan the stylesheet's content, so an import cycle
  // is no error there.
  if (link_) return assetDataURL(*name, entry_);
  Res<std::string> css = loadCSS(*name);
  if (!css) return std::unexpected(css.error());
  // Recorded after loadCSS, so the assets inside the stylesheet come first. Size counts the
  // rewritten text before Base64: "body{background:url(img/a.png)}" grows from 31 to 58 bytes when
  // a 9-byte PNG image takes the place of its reference.
  repl_.push_back({.Ref = std::string(ref),
                   .Asset = *name,
                   .MIME = "text/css",
                   .Size = static_cast<int64_t>(css->size()),
                   .In = entry_});
  return dataURL("text/css;charset=utf-8", *css);
}

Res<std::string> preparer::refDataURL(std::string_view ref) {
  Res<std::string> name = assets::FromRef(ref);
  if (!name) return std::unexpected(fail(entry_, ref, name.error()));
  // A stylesheet must not be encoded like a plain asset: inside a data URL its relative references
  // would have no folder to resolve against.
  if (mimeOf(*name) == "text/css") return stylesheetURL(ref);
  return assetDataURL(*name, entry_);
}

// Link mode resolves too, so a missing asset is an error there as well and the record gets its
// type and size; only the returned text differs.
Res<std::string> preparer::assetDataURL(std::string_view name, std::string_view holder) {
  // CSS inside the document has an empty base, so its assets are recorded under the entry.
  if (holder.empty()) holder = entry_;
  Res<assets::Resource> r = resolve(name, holder);
  if (!r) return std::unexpected(r.error());
  repl_.push_back({.Ref = std::string(name),
                   .Asset = std::string(name),
                   .Source = r->Source,
                   .MIME = r->MIME,
                   .Size = static_cast<int64_t>(r->Bytes.size()),
                   .In = std::string(holder)});
  if (link_) return fmt::format("/assets/{}", name);
  return dataURL(r->MIME, r->Bytes);
}

Res<assets::Resource> preparer::resolve(std::string_view name, std::string_view holder) {
  Res<assets::Resource> r = res_.Resolve(ctx_, name);
  // The holder is named only for nested stylesheets, since Prepare and PrepareCSS add the entry
  // themselves.
  if (!r && holder != entry_) return std::unexpected(Errorf("{}: {}", holder, r.error()));
  return r;
}

base::Error preparer::fail(std::string_view holder, std::string_view ref,
                           const base::Error& err) const {
  if (holder.empty() || holder == entry_) {
    return Errorf("reference {}: {}", base::Quote(ref), err);
  }
  return Errorf("{}: reference {}: {}", holder, base::Quote(ref), err);
}

// Each branch copies or replaces a piece and moves i behind it. The order matters: comments,
// strings and escapes are consumed before the tests for "url(" and "@import", so references inside
// them stay. If nothing is rewritten, the result equals text.
Res<std::string> preparer::rewriteCSS(std::string_view text, std::string_view base) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const std::size_t close = text.find("*/", i + 2);
      const std::size_t end = close == std::string_view::npos ? text.size() : close + 2;
      out += text.substr(i, end - i);
      i = end;
    } else if (c == '"' || c == '\'') {
      const std::size_t end = skipString(text, i);
      out += text.substr(i, end - i);
      i = end;
    } else if (c == '\\') {
      const std::size_t end = std::min(i + 2, text.size());
      out += text.substr(i, end - i);
      i = end;
    } else if (hasFoldPrefix(text, i, "url(") && isIdentBoundary(text, i)) {
      std::optional<URLToken> tok = parseURLToken(text, i + 4);
      if (!tok) {
        // Only one byte is copied, so the scan goes on right behind it and can still find later
        // references.
        out += c;
        ++i;
        continue;
      }
      Res<std::string> url = cssRef(tok->value, base, false);
      if (!url) return std::unexpected(url.error());
      // Equality means that cssRef left the reference alone, so the source bytes are copied with
      // their quotes and spaces. Both sides are trimmed, or mere padding would look like a change.
      if (*url == base::TrimSpace(tok->value)) {
        out += text.substr(i, tok->end - i);
      } else {
        out += fmt::format("url({})", quoteCSS(*url));
      }
      i = tok->end;
    } else if (hasFoldPrefix(text, i, "@import") && i + 7 < text.size() &&
               !isIdentChar(text[i + 7])) {
      std::size_t j = i + 7;
      while (j < text.size() && isHTMLSpace(text[j])) ++j;
      std::string ref;
      // Zero means that no reference was found; a real end lies behind "@import" and is never 0.
      std::size_t end = 0;
      if (j < text.size() && (text[j] == '"' || text[j] == '\'')) {
        end = skipString(text, j);
        ref = unquoteCSS(text.substr(j, end - j));
      } else if (hasFoldPrefix(text, j, "url(")) {
        if (std::optional<URLToken> tok = parseURLToken(text, j + 4)) {
          ref = std::move(tok->value);
          end = tok->end;
        }
      }
      if (end == 0) {
        out += text.substr(i, j - i);
        i = j;
        continue;
      }
      Res<std::string> url = cssRef(ref, base, true);
      if (!url) return std::unexpected(url.error());
      if (*url == base::TrimSpace(ref)) {
        out += text.substr(i, end - i);
      } else {
        out += fmt::format("@import url({})", quoteCSS(*url));
      }
      i = end;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

Res<std::string> preparer::cssRef(std::string_view raw, std::string_view base, bool import) {
  const std::string_view ref = base::TrimSpace(raw);
  if (ref.empty() || ref.starts_with("#") || ref.starts_with("data:")) return std::string(ref);
  std::string name;
  // Must come before the test for "/" below, or "/assets/" references would be left as absolute
  // paths. It needs no base, so it also works in style elements.
  if (assets::IsAssetRef(ref)) {
    Res<std::string> n = assets::FromRef(ref);
    if (!n) return std::unexpected(fail(base, ref, n.error()));
    name = std::move(*n);
  } else {
    if (hasScheme(ref) || ref.starts_with("//") || ref.starts_with("/") || base.empty()) {
      return std::string(ref);
    }
    // With base css/site.css, "../img/a.png?v=1" loses its query and becomes img/a.png.
    Res<std::string> n = assets::Join(base, assets::SplitRef(ref).first);
    if (!n) return std::unexpected(fail(base, ref, n.error()));
    if (link_) {
      // Resolved only for its error: the text does not change, so nothing is recorded.
      Res<assets::Resource> r = resolve(*n, base);
      if (!r) return std::unexpected(r.error());
      return std::string(ref);
    }
    name = std::move(*n);
  }
  // An import has to be a stylesheet whatever its name suggests, so it goes to loadCSS, which
  // fails on another type.
  if (!link_ && (import || mimeOf(name) == "text/css")) {
    Res<std::string> css = loadCSS(name);
    if (!css) return std::unexpected(css.error());
    return dataURL("text/css;charset=utf-8", *css);
  }
  return assetDataURL(name, base);
}

Res<std::string> preparer::loadCSS(const std::string& name) {
  // The stack holds only the stylesheets still being rewritten, so importing one twice in a row is
  // allowed. With css/one.css and css/two.css open, a reference back to css/one.css fails and the
  // message shows the whole chain.
  if (std::find(cssStack_.begin(), cssStack_.end(), name) != cssStack_.end()) {
    return std::unexpected(
        Errorf("css @import cycle: {} -> {}", fmt::join(cssStack_, " -> "), name));
  }
  // Must run before the push, so that current() names the importing stylesheet, or the entry at
  // the top level, as the holder.
  Res<assets::Resource> r = resolve(name, current());
  if (!r) return std::unexpected(r.error());
  if (assets::BaseMIME(r->MIME) != "text/css") {
    return std::unexpected(Errorf("{}: expected text/css, got {}", name, r->MIME));
  }
  // Push and pop enclose the recursion. An error is held in css until after the pop, so the stack
  // is restored on failure too.
  cssStack_.push_back(name);
  Res<std::string> css = rewriteCSS(r->Bytes, name);
  cssStack_.pop_back();
  return css;
}

}  // namespace

base::json::Value ToJSON(const Replacement& r) {
  return base::json::Value{{"ref", r.Ref},   {"asset", r.Asset}, {"source", r.Source},
                           {"mime", r.MIME}, {"size", r.Size},   {"in", r.In}};
}

base::Result<Result> Prepare(const base::Context& ctx, const assets::Resolver& res,
                             std::string_view entry, std::string_view doc, const Options& opt) {
  preparer p(ctx, res, entry, opt.Link);
  const int64_t limit =
      opt.Link ? kLinkMaxOutput : (opt.MaxOutput == 0 ? DefaultMaxOutput : opt.MaxOutput);
  Res<std::string> html = p.prepare(doc, limit);
  if (!html) return std::unexpected(Errorf("prepare {}: {}", entry, html.error()));
  return Result{.HTML = std::move(*html), .Replacements = p.take()};
}

base::Result<std::string> PrepareCSS(const base::Context& ctx, const assets::Resolver& res,
                                     std::string_view name, std::string_view css,
                                     const Options& opt) {
  preparer p(ctx, res, name, opt.Link);
  // The name is both entry and base: relative references resolve in its folder, and errors do not
  // name the stylesheet twice. The collected replacements are dropped with p.
  Res<std::string> out = p.rewriteCSS(css, name);
  if (!out) return std::unexpected(Errorf("prepare {}: {}", name, out.error()));
  return out;
}

}  // namespace qob::gui::document
