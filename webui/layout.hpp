#pragma once

// The web UI layout kit: the shared chrome of a server-rendered page
// (navigation bar, sidebar, flash banner, footer), the visitor's two-axis
// appearance (mode and palette) kept in cookies, the form handler that
// stores it, a renderer that joins the layout templates with an
// application's page templates, and the handler of the kit's static files
// (Bootstrap 5.3.3 and the kit's style sheet). It knows nothing of
// packages or registries.
//
// Templates are logic-less (mustache): "{{x}}" is HTML-escaped; only the
// trusted HTML and trusted attribute fields of PageHeader are inserted as
// they are, so the application builds them from safe pieces.
//
// Concurrency: the choice tables and embedded files are constant; a
// Renderer is read-only after construction and may render from any number
// of threads at once; PageHeader values are per request.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "webui/httpsec/httpsec.hpp"

namespace qob::webui {

// One entry of a fixed choice table.
struct Choice {
  std::string ID{};
  std::string Label{};    // English
  std::string LabelDE{};  // German
  std::string Symbol{};   // may be empty
};

// The mode axis (default "dark") and the colour axis (default "default").
const std::vector<Choice>& Themes();
const std::vector<Choice>& Palettes();

// Whether id is one of the table's IDs (exact, case-sensitive).
bool known(const std::vector<Choice>& table, std::string_view id);

// The appearance cookies.
inline constexpr std::string_view kThemeCookie = "tq_theme";
inline constexpr std::string_view kPaletteCookie = "tq_palette";

struct NavItem {
  std::string ID{};
  std::string Label{};
  std::string Href{};  // below the base path, beginning with "/"
};

struct AppearanceItem {
  std::string ID{};
  std::string Label{};
  std::string Symbol{};
  bool Current = false;
};

struct AppearanceMenuData {
  AppearanceItem Current{};  // the current mode's item
  std::string ThemeHeading{};
  std::string PaletteHeading{};
  std::vector<AppearanceItem> Themes{};
  std::vector<AppearanceItem> Palettes{};
};

// The data every page receives. Text fields are escaped by the templates;
// the fields marked trusted are inserted unescaped.
struct PageHeader {
  std::string Title{};
  std::string AppName{};
  std::string Lang{};                // "en" when empty; "de..." gives a German menu
  std::string Theme{};               // data-theme, omitted when empty
  std::string Palette{};             // data-palette, omitted when empty
  std::string AppearancePath{};      // the menu is shown only when set
  std::string AppearanceBack{};      // set by ApplyAppearance
  std::string AppearanceFormHTML{};  // trusted HTML: extra hidden fields
  std::string Brand{};
  std::string BrandInitial{};
  std::string Subtitle{};
  std::string BasePath{};  // without a trailing "/" ("" at the root)
  std::vector<NavItem> NavItems{};
  std::string ActiveNav{};
  std::string Flash{};
  std::string FlashKind{};  // "ok", "info" or "error"
  std::string Username{};
  std::string LogoutPath{};
  std::string NavbarBeforeBrand{};  // trusted HTML
  std::string NavbarLeftExtra{};    // trusted HTML
  std::string NavbarRightExtra{};   // trusted HTML
  std::string ExtraHeadHTML{};      // trusted HTML
  std::string ExtraBodyHTML{};      // trusted HTML
  std::string BodyAttrs{};          // trusted attribute(s), with a leading blank
  std::string SidebarAttrs{};       // trusted attribute(s), with a leading blank

  // Takes Theme and Palette from known cookie values and sets
  // AppearanceBack to the request's path below BasePath with its query,
  // without flash parameters.
  void ApplyAppearance(const httplib::Request& req);
  // The appearance menu in the page's language.
  AppearanceMenuData AppearanceMenu() const;
  // Flash and FlashKind from the query parameters "flash" and "flashKind".
  void ApplyFlash(const httplib::Request& req);
};

// target without its "flash" and "flashKind" query parameters (the query
// then re-encoded sorted); unchanged when it has neither.
std::string WithoutFlash(std::string_view target);

// text with &, <, >, " and ' as character references, for markup an
// application builds itself (the trusted fields).
std::string EscapeHTML(std::string_view text);

// The values of every cookie of that name, in the order the request sends
// them. A browser sends several when pages of other paths or ports set
// their own (cookies ignore ports), the most specific path first.
std::vector<std::string> RequestCookies(const httplib::Request& req, std::string_view name);

// The value of the first cookie of that name, or nothing.
std::optional<std::string> RequestCookie(const httplib::Request& req, std::string_view name);

// Embedded files: (path, content) pairs.
using EmbeddedFiles = std::vector<std::pair<std::string_view, std::string_view>>;

// Template functions by name; each gives a text that the templates escape.
using FuncMap = std::map<std::string, std::function<std::string()>>;

class Renderer {
 public:
  // One template set per page name: the kit's layout templates and the
  // page file page_dir + "/" + name + suffix of files. A page file holds
  // named templates, each starting at a line "{{! define NAME }}" and
  // running to the next one. funcs must define every function the layout
  // calls ("buildInfo"). Errors: "layout: parsing shared layout templates:
  // %w", "layout: parsing page %q: %w".
  static base::Result<Renderer> New(const EmbeddedFiles& files, std::string_view page_dir,
                                    const std::vector<std::string>& pages, std::string_view suffix,
                                    FuncMap funcs);

  // Renders the named template of page with data into out; "layout:
  // unknown page %q", and an error when page lacks a template the layout
  // needs ("content") or template_name.
  base::Error ExecuteNamed(std::string& out, std::string_view page, std::string_view template_name,
                           const PageHeader& data) const;
  // ExecuteNamed with the template "base".
  base::Error Page(std::string& out, std::string_view page, const PageHeader& data) const;

 private:
  using Templates = std::map<std::string, std::string, std::less<>>;
  std::map<std::string, Templates, std::less<>> pages_;  // page name -> template name -> text
  FuncMap funcs_;
};

// The appearance form handler: POST with "theme" and/or "palette" sets the
// cookies (path CookiePath(base_path)) and answers 303 to base_path +
// SafeNext(back); 405 for other methods, 400 "unknown theme or palette".
httpsec::Handler AppearanceHandler(std::string base_path);

// Serves files by exact name after removing prefix from the request path;
// 404 "404 page not found" for every other path. Nothing is read from disk.
httpsec::Handler FileServer(EmbeddedFiles files, std::string prefix);

// FileServer over the kit's static files: "bootstrap.min.css",
// "bootstrap.bundle.min.js" and "style.css".
httpsec::Handler StaticHandler(std::string prefix);

// The kit's static files (for tests and checks).
const EmbeddedFiles& StaticFiles();

}  // namespace qob::webui
