// The start-up error window.

#include "gui/cmd/qob-installer/errorwindow.hpp"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <utility>

#include "core/markup/markup.hpp"
#include "core/tui/sanitize.hpp"
#include "gui/installer/payload.hpp"
#include "gui/window/window.hpp"

namespace qob::gui::cmd {
namespace {

// No script runs in the page: its Close link and the stylesheet it loads
// last are requests that the program answers itself.
constexpr const char* kErrorPolicy =
    "default-src 'none'; style-src 'unsafe-inline' zorvik://app; base-uri 'none'";

// Serves the page at "/", and calls onClose for "/close" (the Close form)
// and onLoaded for "/loaded.css" (requested once the page's text is laid
// out).
class errorPage final {
 public:
  errorPage(std::string html, std::function<void()> onClose, std::function<void()> onLoaded)
      : html_(std::move(html)), onClose_(std::move(onClose)), onLoaded_(std::move(onLoaded)) {}
  // Each branch falls through to w.Close, so the request for "/close" is ended too, although it
  // gets no status or body.
  void operator()(const base::Context&, const window::ResourceRequest& req,
                  window::ResourceWriter& w) const {
    // Cuts the base off by its length alone, without comparing it. The min keeps substr from
    // throwing on a URL shorter than the base: that gives an empty path, which ends in the 404
    // below. The base followed by "/close?" becomes "/close?" and then "/close".
    std::string path = req.URL.substr(std::min(req.URL.size(), kBase.size()));
    // The Close form asks for "/close?".
    path = path.substr(0, path.find('?'));
    if (path == "/close") {
      onClose_();
    } else if (path == "/loaded.css") {
      // The empty stylesheet is answered before the callback runs; the request serves only as the
      // signal that the page has loaded.
      w.Respond(200, {{"Content-Type", {"text/css"}}});
      onLoaded_();
    } else if (path == "/") {
      // The policy's default-src does not govern form submissions, so the Close form still works
      // under 'none'.
      w.Respond(200, {{"Content-Type", {"text/html; charset=utf-8"}},
                      {"Content-Security-Policy", {kErrorPolicy}}});
      (void)w.Write(html_);
    } else {
      w.Respond(404, {});
    }
    (void)w.Close({});
  }

 private:
  static constexpr std::string_view kBase = window::kBaseURL;
  std::string html_;
  std::function<void()> onClose_, onLoaded_;
};

}  // namespace

// The message is sanitized first and escaped second: an escape character is replaced, then "<img"
// becomes "&lt;img". The stylesheet link must stay last in the body, since its request triggers
// the screenshot.
std::string ErrorPage(const base::Error& err) {
  // Matches a wrapped error as well: "{}: zip: checksum error" built around ErrDamaged gets the
  // damaged headline, while ErrNoPayload gets the other.
  const bool damaged = base::Is(err, installer::ErrDamaged);
  const std::string headline = damaged ? "This installer is damaged or an incomplete download"
                                       : "This installer cannot start";
  const std::string advice = damaged
                                 ? "Download it again from its publisher and start the new copy."
                                 : "Ask its publisher for a working installer.";
  // The Close button submits a form: the page runs no script.
  return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" +
         core::markup::EscapeHTML(headline) +
         "</title><style>"
         "body{font:15px system-ui,sans-serif;margin:0;color:#222;background:#fff}"
         "main{margin:28px}"
         "h1{font-size:19px;margin:0 0 12px;color:#b3261e}"
         "p{margin:0 0 14px}"
         "code{display:block;white-space:pre-wrap;overflow-wrap:anywhere;background:#f3f3f3;"
         "padding:10px;border-radius:4px;font:13px monospace;margin:0 0 14px}"
         "form{text-align:right}"
         "button{padding:6px 22px;border:1px solid #767676;border-radius:4px;"
         "color:#222;background:#f6f6f6;font:inherit}"
         "button:focus{outline:2px solid #0b6a96;outline-offset:2px}"
         "</style></head><body><main><h1>" +
         core::markup::EscapeHTML(headline) + "</h1><p>" + core::markup::EscapeHTML(advice) +
         "</p><code>" + core::markup::EscapeHTML(core::tui::Sanitize(err.message(), "?")) +
         "</code><form action=\"/close\" method=\"get\"><button type=\"submit\" "
         "autofocus>Close</button></form></main>"
         "<link rel=\"stylesheet\" href=\"/loaded.css\"></body></html>";
}

// The callbacks hold references to the locals here, which works because Run blocks until one of
// them calls Terminate.
base::Error ShowErrorWindow(const base::Error& err, const std::string& screenshot) {
  // Set once the window exists; the page cannot ask for anything before.
  window::Window* shown = nullptr;
  // Keeps the snapshot's result until Run has returned, so a failed screenshot reaches the caller.
  base::Error snapshot_err;
  auto close = [&] { shown->Terminate(); };
  auto loaded = [&] {
    if (screenshot.empty()) return;
    // Goes through Dispatch so that the snapshot is not started from inside the request handler,
    // which still has to close its response.
    shown->Dispatch([&] {
      shown->Snapshot(screenshot, [&](const base::Error& e) {
        snapshot_err = e;
        // Terminates only in the snapshot's callback; ending the loop right after the Snapshot
        // call could lose the picture.
        shown->Terminate();
      });
    });
  };
  base::Result<std::unique_ptr<window::Window>> w = window::Window::New({
      .Title = "Setup",
      .Width = 560,
      .Height = 300,
      .Resource = errorPage(ErrorPage(err), close, loaded),
  });
  if (!w) return w.error();
  // Must come before Navigate, whose requests lead to callbacks that dereference this pointer.
  shown = w->get();
  shown->Navigate(shown->BaseURL() + "/");
  shown->Run();
  shown->Destroy();
  return snapshot_err;
}

bool HaveDisplay() {
#if defined(__APPLE__)
  return true;
#else
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    // A variable set to the empty string counts as unset: an empty DISPLAY with
    // WAYLAND_DISPLAY=wayland-0 gives true, both empty give false.
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
#endif
}

}  // namespace qob::gui::cmd
