/*
 * Renders the web UI's pages and serves their appearance form and static files. Renderer::New
 * checks the templates once and keeps one set per page; each render then turns a PageHeader into
 * mustache data and joins it with that set. The visitor's mode and palette travel in cookies:
 * AppearanceHandler writes them, and ApplyAppearance reads them back into the PageHeader, which
 * must happen before rendering. Handlers share only constant tables and gzip copies that are made
 * once under a once_flag.
 */
#include "webui/layout.hpp"

#include <httplib.h>
#include <zlib.h>

#include <algorithm>
#include <kainjow/mustache.hpp>
#include <memory>
#include <mutex>

#include "core/base/unicode.hpp"
#include "core/base/url.hpp"
#include "core/markup/markup.hpp"
#include "webui/httpsec/url.hpp"

namespace qob::webui {
namespace internal {
// The arrays are declared without a length, so a loop over one must use the count declared with
// it.
extern const std::pair<std::string_view, std::string_view> kKitFiles[];
extern const std::size_t kKitFilesCount;
extern const std::pair<std::string_view, std::string_view> kBootstrapFiles[];
extern const std::size_t kBootstrapFilesCount;
}  // namespace internal

namespace {

namespace mustache = kainjow::mustache;

constexpr std::string_view kLayoutNames[] = {"base", "navbar", "sidebar", "footer"};
// The functions the layout templates call.
constexpr std::string_view kLayoutFuncs[] = {"buildInfo"};
constexpr int kCookieMaxAge = 31536000;  // 365 days

// An unknown path gives an empty view, just like an empty file. FindFile returns an optional where
// a caller must tell the two apart.
std::string_view KitFile(std::string_view path) {
  for (std::size_t i = 0; i < internal::kKitFilesCount; ++i) {
    if (internal::kKitFiles[i].first == path) return internal::kKitFiles[i].second;
  }
  return {};
}

std::optional<std::string_view> FindFile(const EmbeddedFiles& files, std::string_view path) {
  for (const auto& [name, content] : files) {
    if (name == path) return content;
  }
  return std::nullopt;
}

// The named templates of a page file: each begins at a line
// "{{! define NAME }}".
std::map<std::string, std::string, std::less<>> SplitPage(std::string_view text) {
  // The marker is itself a mustache comment. Text before the first marker belongs to no template
  // and is dropped, and a name defined twice keeps its last body. For example, "{{! define content
  // }}", a newline and "Hi" give the template "content" with the text "Hi".
  static constexpr std::string_view kOpen = "{{! define ";
  std::map<std::string, std::string, std::less<>> out;
  std::size_t at = text.find(kOpen);
  while (at != std::string_view::npos) {
    std::size_t close = text.find("}}", at);
    if (close == std::string_view::npos) break;
    std::string name(base::TrimSpace(text.substr(at + kOpen.size(), close - at - kOpen.size())));
    // The body starts on the line after the marker; whatever else stands on the marker's line is
    // skipped. A marker on the last line, with no newline, gives an empty body.
    std::size_t body = text.find('\n', close);
    body = body == std::string_view::npos ? text.size() : body + 1;
    std::size_t next = text.find(kOpen, body);
    out[name] =
        std::string(text.substr(body, next == std::string_view::npos ? text.npos : next - body));
    at = next;
  }
  return out;
}

// The parsed template is thrown away: this only makes a syntax error show when the Renderer is
// built instead of at the first request. ExecuteNamed parses the text again.
base::Error CheckTemplate(const std::string& name, const std::string& text) {
  mustache::mustache tmpl(text);
  if (!tmpl.is_valid()) return base::Errorf("template {}: {}", name, tmpl.error_message());
  return {};
}

// The page icon: a rounded square with the initial, as a percent-encoded
// SVG data URL (safe inside a quoted attribute).
std::string Favicon(std::string_view initial) {
  // Two layers of encoding are needed: the initial is escaped because it becomes SVG markup, then
  // the whole SVG is percent-encoded because it becomes a URL.
  std::string letter = EscapeHTML(initial);
  std::string svg =
      "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 100 100'>"
      "<rect width='100' height='100' rx='20' fill='#14171e'/>"
      "<text x='50' y='54' text-anchor='middle' dominant-baseline='middle' "
      "font-family='sans-serif' font-weight='bold' font-size='64' fill='#0b82b8'>" +
      letter + "</text></svg>";
  return "data:image/svg+xml," + base::PercentEncode(svg);
}

mustache::data Items(const std::vector<AppearanceItem>& items) {
  mustache::data list{mustache::data::type::list};
  for (const AppearanceItem& item : items) {
    mustache::data d;
    d.set("id", item.ID);
    d.set("label", item.Label);
    d.set("symbol", item.Symbol);
    // Text and not a boolean, so that a template can print it as an attribute value.
    d.set("pressed", item.Current ? "true" : "false");
    list.push_back(d);
  }
  return list;
}

// The key names are the contract with the templates. Mustache renders an unknown name as nothing,
// so a key renamed only here makes its text vanish without an error. The "has..." flags let a
// template open a section around an optional field.
mustache::data PageData(const PageHeader& h) {
  mustache::data d;
  auto flag = [&d](const char* name, bool on) { d.set(name, mustache::data(on)); };
  d.set("lang", h.Lang.empty() ? "en" : h.Lang);
  flag("hasTheme", !h.Theme.empty());
  d.set("theme", h.Theme);
  flag("hasPalette", !h.Palette.empty());
  d.set("palette", h.Palette);
  d.set("title", h.Title);
  flag("hasAppName", !h.AppName.empty());
  d.set("appName", h.AppName);
  d.set("favicon", Favicon(h.BrandInitial));
  d.set("basePath", h.BasePath);
  d.set("extraHead", h.ExtraHeadHTML);
  d.set("extraBody", h.ExtraBodyHTML);
  d.set("bodyAttrs", h.BodyAttrs);
  d.set("sidebarAttrs", h.SidebarAttrs);
  flag("hasFlash", !h.Flash.empty());
  d.set("flash", h.Flash);
  // Whatever is neither "ok" nor "info", an empty kind included, is shown as danger.
  d.set("flashClass", h.FlashKind == "ok" ? "success" : h.FlashKind == "info" ? "info" : "danger");
  d.set("navbarBeforeBrand", h.NavbarBeforeBrand);
  d.set("navbarLeftExtra", h.NavbarLeftExtra);
  d.set("navbarRightExtra", h.NavbarRightExtra);
  d.set("brand", h.Brand);
  flag("hasSubtitle", !h.Subtitle.empty());
  d.set("subtitle", h.Subtitle);
  flag("hasUsername", !h.Username.empty());
  d.set("username", h.Username);
  flag("hasLogout", !h.LogoutPath.empty());
  d.set("logoutPath", h.LogoutPath);
  flag("hasAppearance", !h.AppearancePath.empty());
  d.set("appearancePath", h.AppearancePath);
  d.set("appearanceBack", h.AppearanceBack);
  d.set("appearanceFormHTML", h.AppearanceFormHTML);
  // The menu is built only for pages that show it; without an AppearancePath its keys stay unset.
  if (!h.AppearancePath.empty()) {
    AppearanceMenuData menu = h.AppearanceMenu();
    d.set("themeHeading", menu.ThemeHeading);
    d.set("paletteHeading", menu.PaletteHeading);
    d.set("currentLabel", menu.Current.Label);
    d.set("currentSymbol", menu.Current.Symbol);
    d.set("themes", Items(menu.Themes));
    d.set("palettes", Items(menu.Palettes));
  }
  mustache::data nav{mustache::data::type::list};
  for (const NavItem& item : h.NavItems) {
    mustache::data n;
    n.set("label", item.Label);
    n.set("href", item.Href);
    n.set("active", mustache::data(item.ID == h.ActiveNav));
    nav.push_back(n);
  }
  d.set("navItems", nav);
  return d;
}

// The value goes into the header as it is, so callers must pass only checked text;
// AppearanceHandler passes IDs found in the choice tables. set_header adds to the response, so a
// theme and a palette set together give two Set-Cookie headers.
void SetAppearanceCookie(httplib::Response& res, std::string_view name, const std::string& value,
                         const std::string& path) {
  res.set_header("Set-Cookie", std::string(name) + "=" + value + "; Path=" + path + "; Max-Age=" +
                                   std::to_string(kCookieMaxAge) + "; HttpOnly; SameSite=Lax");
}

std::string ContentType(std::string_view name) {
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".svg")) return "image/svg+xml";
  if (name.ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

// Text files, which gzip makes several times smaller.
bool Compressible(std::string_view name) {
  // PNG data is already compressed, so another pass would cost time for little gain.
  return name.ends_with(".css") || name.ends_with(".js") || name.ends_with(".html") ||
         name.ends_with(".svg");
}

// Whether an Accept-Encoding value accepts gzip: it names gzip, or "*"
// without naming gzip, with a weight other than 0.
bool AcceptsGzip(std::string_view value) {
  // The optionals tell a coding that was not named from one that was refused. "gzip;q=0, *" sets
  // gzip to false and any to true, and the answer is false because an explicit gzip entry outranks
  // the wildcard. "br, *" leaves gzip unset, so the wildcard decides and the answer is true. An
  // empty value gives false.
  std::optional<bool> gzip, any;
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    std::size_t semi = item.find(';');
    std::string_view coding = base::TrimSpace(item.substr(0, semi));
    bool refused = false;
    if (semi != std::string_view::npos) {
      std::string_view param = base::TrimSpace(item.substr(semi + 1));
      // Requiring more than two characters guarantees one after the "=", which param[0] reads once
      // the prefix is removed. A weight such as 0.001 holds a digit other than 0 and so still
      // accepts.
      if (param.size() > 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        param.remove_prefix(2);
        // q=0, 0.0, 0.00, 0.000: refused.
        refused = param.find_first_not_of("0.") == std::string_view::npos && param[0] == '0';
      }
    }
    if (base::EqualFold(coding, "gzip")) gzip = !refused;
    if (coding == "*") any = !refused;
  }
  return gzip.value_or(any.value_or(false));
}

// The gzip stream of data; empty when zlib fails.
std::string Gzip(std::string_view data) {
  // Zeroed fields make zlib use its default allocator. In the call below, 15 is the largest window
  // and the added 16 asks for a gzip wrapper instead of a zlib one, as Content-Encoding "gzip"
  // requires.
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    return {};
  }
  // The bound must be asked for after deflateInit2, since it depends on the stream's settings and
  // wrapper.
  std::string out(deflateBound(&z, data.size()), '\0');
  // zlib declares its input pointer without const but only reads through it, so the embedded
  // constant bytes are not changed.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // The bound fits the whole stream, so one call ends it.
  bool done = deflate(&z, Z_FINISH) == Z_STREAM_END;
  // Cuts the buffer from the bound down to the bytes written; a longer body would carry trailing
  // NULs.
  out.resize(z.total_out);
  deflateEnd(&z);
  return done ? out : std::string();
}

// A file's gzip copy, made once.
class GzipCopy {
 public:
  // Only the first call's data is compressed and later arguments are ignored, so one object must
  // stay with one file. Threads that arrive during the first call wait for it. A failure is kept
  // too, as an empty copy that is not tried again. The view is valid as long as this object lives.
  std::string_view Of(std::string_view data) {
    std::call_once(once_, [&] { copy_ = Gzip(data); });
    return copy_;
  }

 private:
  // A once_flag can be neither copied nor moved, so a vector of these objects has to be created at
  // its final size.
  std::once_flag once_;
  std::string copy_;
};

}  // namespace

std::string EscapeHTML(std::string_view text) { return core::markup::EscapeHTML(text); }

// The table is built on first use, which C++ makes thread-safe, and lives until the program ends,
// so callers may keep the reference. The IDs are the values stored in the cookie, so renaming one
// makes visitors' stored choice unknown; the order is that of the menu.
const std::vector<Choice>& Themes() {
  static const std::vector<Choice> kThemes = {
      {"system", "System", "System", "\u25D0"},
      {"light", "Light", "Hell", "\u2600"},
      {"dark", "Dark", "Dunkel", "\u263E"},
  };
  return kThemes;
}

const std::vector<Choice>& Palettes() {
  static const std::vector<Choice> kPalettes = {
      {"default", "Zorvik", "Zorvik", ""},
      {"graphite", "Graphite", "Graphit", ""},
      {"contrast", "High contrast", "Hoher Kontrast", ""},
  };
  return kPalettes;
}

// Cookie and form values pass through here before they are used, so a visitor can only select an
// ID of the fixed table and can't put other text into a page or a Set-Cookie header.
bool known(const std::vector<Choice>& table, std::string_view id) {
  for (const Choice& c : table) {
    if (c.ID == id) return true;
  }
  return false;
}

std::vector<std::string> RequestCookies(const httplib::Request& req, std::string_view name) {
  std::vector<std::string> values;
  // A request may carry several Cookie headers, and each may hold several pairs, hence the two
  // loops.
  auto range = req.headers.equal_range("Cookie");
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view rest = it->second;
    while (!rest.empty()) {
      std::size_t semi = rest.find(';');
      std::string_view pair = base::TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      std::size_t eq = pair.find('=');
      // The split is at the first "=", so a value may contain more of them. A piece without "=" is
      // no pair and is skipped.
      if (eq == std::string_view::npos || base::TrimSpace(pair.substr(0, eq)) != name) continue;
      std::string_view value = base::TrimSpace(pair.substr(eq + 1));
      // The length check keeps a value that is a single quote from counting as both the opening
      // and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      values.emplace_back(value);
    }
  }
  return values;
}

std::optional<std::string> RequestCookie(const httplib::Request& req, std::string_view name) {
  std::vector<std::string> values = RequestCookies(req, name);
  if (values.empty()) return std::nullopt;
  return std::move(values.front());
}

// A missing or unknown cookie leaves Theme and Palette as they were, so defaults the application
// set beforehand stay in force. BasePath must already be set, because the return path is computed
// from it.
void PageHeader::ApplyAppearance(const httplib::Request& req) {
  if (auto theme = RequestCookie(req, kThemeCookie); theme && known(Themes(), *theme)) {
    Theme = *theme;
  }
  if (auto palette = RequestCookie(req, kPaletteCookie); palette && known(Palettes(), *palette)) {
    Palette = *palette;
  }
  std::string_view path = req.path;
  // The index is in range: the path starts with BasePath and is not equal to it, so it is longer.
  // Asking for "/" there keeps "/uix" from being cut under a base of "/ui".
  if (!BasePath.empty() &&
      (path == BasePath || (path.starts_with(BasePath) && path[BasePath.size()] == '/'))) {
    path.remove_prefix(BasePath.size());
  }
  // AppearanceHandler puts the base path back, so it is left out here: "/ui/jobs?x=1" under "/ui"
  // gives "/jobs?x=1", and "/ui" alone gives "/".
  std::string back = path.empty() ? "/" : std::string(path);
  if (std::size_t q = req.target.find('?'); q != std::string::npos && q + 1 < req.target.size()) {
    back += req.target.substr(q);
  }
  // Without this, changing the theme would return to a URL that shows an old message again.
  AppearanceBack = WithoutFlash(back);
}

AppearanceMenuData PageHeader::AppearanceMenu() const {
  bool german = Lang.starts_with("de");
  auto items = [german](const std::vector<Choice>& table, const std::string& current) {
    std::vector<AppearanceItem> out;
    for (const Choice& c : table) {
      out.push_back({c.ID, german ? c.LabelDE : c.Label, c.Symbol, c.ID == current});
    }
    return out;
  };
  AppearanceMenuData menu;
  // An empty Theme marks "dark" as current in the menu, although the field itself stays empty.
  menu.Themes = items(Themes(), Theme.empty() ? "dark" : Theme);
  menu.Palettes = items(Palettes(), Palette.empty() ? "default" : Palette);
  menu.ThemeHeading = german ? "Modus" : "Theme";
  menu.PaletteHeading = german ? "Farben" : "Palette";
  // When Theme holds an ID outside the table no item matches, and Current keeps its blank label
  // and symbol.
  for (const AppearanceItem& item : menu.Themes) {
    if (item.Current) menu.Current = item;
  }
  return menu;
}

// Both fields are overwritten, so a message set earlier is lost even when the request has none.
// "flash=Saved" without a kind, or with an unknown one, becomes an error.
void PageHeader::ApplyFlash(const httplib::Request& req) {
  Flash = req.has_param("flash") ? req.get_param_value("flash") : "";
  if (Flash.empty()) {
    FlashKind.clear();
    return;
  }
  std::string kind = req.get_param_value("flashKind");
  FlashKind = kind == "ok" || kind == "info" ? kind : "error";
}

std::string WithoutFlash(std::string_view target) {
  auto t = httpsec::SplitTarget(target);
  if (!t || !t->HasQuery || t->RawQuery.empty()) return std::string(target);
  httpsec::Query query = httpsec::ParseQuery(t->RawQuery);
  std::erase_if(query, [](const auto& p) { return p.first == "flash" || p.first == "flashKind"; });
  // Equal counts mean nothing was removed, and the target is returned exactly as written instead
  // of sorted and re-encoded. With "/jobs?b=2&flash=Saved&a=1" three pairs become two, and the
  // result is "/jobs?a=1&b=2".
  if (query.size() == httpsec::ParseQuery(t->RawQuery).size()) return std::string(target);
  // The raw path keeps its escapes; the decoded one could contain a "?" or "#" that would change
  // the meaning of the joined target.
  std::string out = t->RawPath;
  std::string encoded = httpsec::EncodeQuery(std::move(query));
  if (!encoded.empty()) out += "?" + encoded;
  if (t->HasFragment) out += "#" + t->Fragment;
  return out;
}

base::Result<Renderer> Renderer::New(const EmbeddedFiles& files, std::string_view page_dir,
                                     const std::vector<std::string>& pages, std::string_view suffix,
                                     FuncMap funcs) {
  Templates layout;
  for (std::string_view name : kLayoutNames) {
    std::string text(KitFile(fmt::format("templates/layout/{}.html.tmpl", name)));
    if (base::Error err = CheckTemplate(std::string(name), text)) {
      return std::unexpected(base::Errorf("layout: parsing shared layout templates: {}", err));
    }
    layout[std::string(name)] = std::move(text);
  }
  // A missing function would render as nothing, so it is reported here, before a page can be
  // served without its text.
  for (std::string_view func : kLayoutFuncs) {
    if (!funcs.contains(std::string(func))) {
      return std::unexpected(base::Errorf(
          "layout: parsing shared layout templates: function \"{}\" not defined", func));
    }
  }
  Renderer r;
  for (const std::string& page : pages) {
    std::string path = fmt::format("{}/{}{}", page_dir, page, suffix);
    auto text = FindFile(files, path);
    if (!text) {
      return std::unexpected(
          base::Errorf("layout: parsing page \"{}\": open {}: file does not exist", page, path));
    }
    // Each page starts from its own copy of the layout, so a page that defines "footer" replaces
    // the shared one for itself alone.
    Templates set = layout;
    for (auto& [name, body] : SplitPage(*text)) {
      if (base::Error err = CheckTemplate(name, body)) {
        return std::unexpected(base::Errorf("layout: parsing page \"{}\": {}", page, err));
      }
      set[name] = std::move(body);
    }
    r.pages_[page] = std::move(set);
  }
  r.funcs_ = std::move(funcs);
  return r;
}

base::Error Renderer::ExecuteNamed(std::string& out, std::string_view page,
                                   std::string_view template_name, const PageHeader& data) const {
  auto set = pages_.find(page);
  if (set == pages_.end()) return base::Errorf("layout: unknown page \"{}\"", page);
  // A missing partial renders as nothing; a page without its content is a
  // failure, not an empty page.
  for (std::string_view needed : {std::string_view("content"), template_name}) {
    if (!set->second.contains(needed)) {
      return base::Errorf("layout: page \"{}\": no template \"{}\"", page, needed);
    }
  }
  // Functions and templates are set after the page fields in one shared set of names, so a
  // template or function named like a field takes its place.
  mustache::data d = PageData(data);
  // Each function runs on every render, whether or not the template uses it, and must allow
  // concurrent calls if pages are rendered in parallel.
  for (const auto& [name, fn] : funcs_) d.set(name, fn());
  for (const auto& [name, text] : set->second) {
    // The partial holds a reference into pages_, which stays unchanged during this const call, so
    // no text is copied until a template asks for it.
    d.set(name, mustache::partial([&text = text] { return text; }));
  }
  // Parsing into a local object keeps concurrent renders apart: they share only the constant text.
  mustache::mustache tmpl(set->second.find(template_name)->second);
  // Validity is tested after rendering because rendering itself can fail. By then out has been
  // overwritten, so its content counts only when no error is returned.
  out = tmpl.render(d);
  if (!tmpl.is_valid())
    return base::Errorf("layout: rendering page \"{}\": {}", page, tmpl.error_message());
  return {};
}

base::Error Renderer::Page(std::string& out, std::string_view page, const PageHeader& data) const {
  return ExecuteNamed(out, page, "base", data);
}

httpsec::Handler AppearanceHandler(std::string base_path) {
  return [base_path = std::move(base_path)](const httplib::Request& req, httplib::Response& res) {
    if (req.method != "POST") {
      res.set_header("Allow", "POST");
      res.status = 405;
      res.set_content("method not allowed\n", "text/plain; charset=utf-8");
      return;
    }
    // Form values: the body of a form POST, else the query.
    httpsec::Query form = httpsec::ParseQuery(req.body);
    // The first pair of that name in the body wins, even when its value is empty; the request's
    // parameters are asked only when the body lacks the name.
    auto value = [&](std::string_view name) {
      for (const auto& [n, v] : form) {
        if (n == name) return v;
      }
      return req.get_param_value(std::string(name).c_str());
    };
    std::string theme = value("theme");
    std::string palette = value("palette");
    // Either value may be left out, but not both. Both are checked before the first cookie is set,
    // so a known theme sent with an unknown palette changes nothing.
    if ((theme.empty() && palette.empty()) || (!theme.empty() && !known(Themes(), theme)) ||
        (!palette.empty() && !known(Palettes(), palette))) {
      res.status = 400;
      res.set_content("unknown theme or palette\n", "text/plain; charset=utf-8");
      return;
    }
    std::string cookie_path = httpsec::CookiePath(base_path);
    if (!theme.empty()) SetAppearanceCookie(res, kThemeCookie, theme, cookie_path);
    if (!palette.empty()) SetAppearanceCookie(res, kPaletteCookie, palette, cookie_path);
    // The return path is relative to the base, so it is checked against an empty base and prefixed
    // afterwards. Under "/ui", "/jobs" leads to "/ui/jobs" and "//evil.example/" to "/ui/". Status
    // 303 makes the browser fetch the page with GET, so a reload does not send the form again.
    res.set_redirect(base_path + httpsec::SafeNext(value("back"), "", {}), 303);
  };
}

httpsec::Handler FileServer(EmbeddedFiles files, std::string prefix) {
  // One gzip copy per file, made by the first request that accepts it and
  // shared by every later one.
  auto gzipped = std::make_shared<std::vector<GzipCopy>>(files.size());
  // std::function needs a copyable handler and GzipCopy is not copyable, so the copies are held
  // through a shared_ptr, which also lets copies of the handler use the same ones.
  return [files = std::move(files), prefix = std::move(prefix), gzipped](
             const httplib::Request& req, httplib::Response& res) {
    std::string_view name = req.path;
    // A path outside the prefix becomes an empty name, which is answered with 404 like the bare
    // prefix itself.
    if (!prefix.empty()) {
      if (!name.starts_with(prefix))
        name = {};
      else
        name.remove_prefix(prefix.size());
    }
    auto found = name.empty() ? files.end()
                              : std::find_if(files.begin(), files.end(),
                                             [&](const auto& file) { return file.first == name; });
    if (found == files.end()) {
      res.status = 404;
      res.set_content("404 page not found\n", "text/plain; charset=utf-8");
      return;
    }
    res.status = 200;
    std::string_view body = found->second;
    if (Compressible(name)) {
      // Set for the uncompressed answer as well, so that a cache between server and browser keeps
      // the two forms apart.
      res.set_header("Vary", "Accept-Encoding");
      if (AcceptsGzip(req.get_header_value("Accept-Encoding"))) {
        // The file's position selects its copy, which relies on files and gzipped having the same
        // length and order.
        std::string_view gz = (*gzipped)[static_cast<std::size_t>(found - files.begin())].Of(body);
        // An empty copy means zlib failed, and one that is no smaller gains nothing; both cases
        // send the plain bytes without Content-Encoding.
        if (!gz.empty() && gz.size() < body.size()) {
          res.set_header("Content-Encoding", "gzip");
          body = gz;
        }
      }
    }
    // Sent from the embedded bytes (or the shared gzip copy) a piece at a
    // time, so that a client that reads slowly holds no copy of the file.
    res.set_content_provider(
        body.size(), ContentType(name).c_str(),
        [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          // httplib calls the provider again with a higher offset until the whole body is sent:
          // 40000 bytes go out as 16384, 16384 and 7232. The captured view owns nothing, so the
          // embedded bytes and the handler's gzip copies must outlive the response.
          constexpr std::size_t kPiece = 16 * 1024;
          return sink.write(body.data() + offset, std::min(length, kPiece));
        });
  };
}

const EmbeddedFiles& StaticFiles() {
  static const EmbeddedFiles kFiles = [] {
    EmbeddedFiles files;
    for (std::size_t i = 0; i < internal::kBootstrapFilesCount; ++i) {
      files.push_back(internal::kBootstrapFiles[i]);
    }
    // The style sheet comes from the kit's own table and is published without the "static/" part
    // of its path there.
    files.emplace_back("style.css", KitFile("static/style.css"));
    return files;
  }();
  return kFiles;
}

httpsec::Handler StaticHandler(std::string prefix) {
  // The list is copied but its entries are views, so the file contents are not. Each handler made
  // here has its own set of gzip copies.
  return FileServer(StaticFiles(), std::move(prefix));
}

}  // namespace qob::webui
