#pragma once

// One native window that shows a web page. The page loads from the custom
// URL scheme "zorvik", whose requests the program serves itself; it posts
// text messages to the program; the program evaluates script in it; and any
// thread can have a function run on the main thread.
//
// Window is platform-neutral: it keeps the alive flag and the count of
// dropped dispatches and forwards to a backend. The native backend drives a
// window host through the flat interface of host.h.
//
// Threads: New, Init, Navigate, Run and Destroy run on the main thread;
// Eval and Snapshot in functions dispatched there. Dispatch and Terminate
// may be called from any thread. Custom-scheme handlers run on a thread of
// their own each.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/mutex.hpp"

namespace qob::gui::window {

// Canonical header name to its values.
using Header = std::map<std::string, std::vector<std::string>>;

// One request of the custom URL scheme.
struct ResourceRequest {
  std::string Method{};
  std::string URL{};        // absolute
  window::Header Header{};  // canonical names, one value each
  std::string Body{};       // empty when the request has none
};

// The answer to one custom-scheme request. Respond sends the head once (a
// second call does nothing); Write sends body bytes, after a 200 head when
// none was sent; Close ends the answer once: with no error a task that sent
// nothing answers 204, with an error and no head the request fails.
class ResourceWriter {
 public:
  virtual ~ResourceWriter() = default;
  virtual base::Error Close(const base::Error& err) = 0;
  virtual void Respond(int status, const Header& header) = 0;
  virtual base::Result<size_t> Write(std::string_view data) = 0;
};

// Serves one custom-scheme request; ctx ends when the web view stops the
// request, when the window is destroyed, and after the handler returned.
using ResourceHandler =
    std::function<void(const base::Context& ctx, const ResourceRequest& req, ResourceWriter& w)>;

struct Options {
  std::string Title{};
  int Width = 0, Height = 0;                            // content size; width 0 gives 1100 x 820
  bool Debug = false;                                   // developer tools
  std::string DataPath{};                               // kept; unused
  std::function<void(const std::string&)> OnMessage{};  // every text the page posts
  ResourceHandler Resource{};                           // without it no scheme is registered
};

inline constexpr int kDefaultWidth = 1100;
inline constexpr int kDefaultHeight = 820;
inline constexpr const char* kScheme = "zorvik";
inline constexpr const char* kBaseURL = "zorvik://app";
inline constexpr const char* kMessageHandler = "zorvik";

// What a Window forwards to; implementations run every operation but
// Dispatch and Terminate on the main thread.
class backend {
 public:
  virtual ~backend() = default;
  virtual void Destroy() = 0;
  virtual void Dispatch(std::function<void()> fn) = 0;
  virtual void Eval(const std::string& script) = 0;
  virtual void Init(const std::string& script) = 0;
  virtual void Navigate(const std::string& url) = 0;
  virtual void Run() = 0;
  virtual void Terminate() = 0;
};

using SnapshotDone = std::function<void(const base::Error&)>;

// The optional capability of a backend to write a PNG of the page.
class snapshotter {
 public:
  virtual ~snapshotter() = default;
  virtual void Snapshot(const std::string& path, SnapshotDone done) = 0;
};

// The error kind of an unavailable window feature: "window: " and the text.
base::Error errUnavailable(const std::string& text);

class Window {
 public:
  // Makes the window and its native backend.
  static base::Result<std::unique_ptr<Window>> New(Options opt);
  // A window over the given backend (tests use fake backends).
  Window(std::shared_ptr<window::backend> b, std::string name, std::string base);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Adds a script run at the start of every main-frame document.
  void Init(const std::string& script);
  void Navigate(const std::string& url);
  // Runs the event loop on the calling (main) thread until it is stopped.
  void Run();
  // Runs fn later on the main thread, once, if the window is still alive
  // then; a dispatch after Destroy is counted as dropped. Never blocks.
  void Dispatch(std::function<void()> fn);
  // Evaluates script in the page, fire and forget, while alive.
  void Eval(const std::string& script);
  // Stops the event loop, through Dispatch.
  void Terminate();
  // Closes the window and releases the host; idempotent.
  void Destroy();
  // Writes a PNG of the page's visible content to path and calls done with
  // the outcome; done is called at once when the backend cannot do it.
  void Snapshot(const std::string& path, SnapshotDone done);

  const std::string& Backend() const { return name_; }
  const std::string& BaseURL() const { return base_; }
  int DroppedDispatches() const;

 private:
  // Shared with the dispatched wrappers, which may run after the Window is
  // gone.
  struct state {
    base::Mutex mu;
    bool alive QOB_GUARDED_BY(mu) = true;
    int dropped QOB_GUARDED_BY(mu) = 0;
  };
  std::shared_ptr<state> st_;
  std::shared_ptr<window::backend> b_;
  std::string name_;
  std::string base_;
};

}  // namespace qob::gui::window
