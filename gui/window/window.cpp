// The window layer and its native backend over the host interface.

#include "gui/window/window.hpp"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>
#include <variant>

#include "core/base/json.hpp"
#include "core/base/mutex.hpp"
#include "core/base/path.hpp"
#include "core/base/root.hpp"
#include "gui/window/host.h"

namespace qob::gui::window {
namespace {

#ifdef __APPLE__
constexpr const char* kBackendName = "cocoa/WKWebView";
constexpr const char* kViewName = "WKWebView";
#else
constexpr const char* kBackendName = "gtk/WebKitGTK";
constexpr const char* kViewName = "WebKitWebView";
#endif

// Hands the page's value to the program as its JSON text; the returned
// promise is already resolved.
constexpr const char* kPostScript =
    "window.__zorvik_post=function(m){window.webkit.messageHandlers.zorvik.postMessage("
    "JSON.stringify(m));return Promise.resolve();};";

class nativeBackend;

// The process-wide table behind the host's integer handles: backends, and
// functions waiting to run on the main thread.
class handleTable {
 public:
  using Entry = std::variant<std::shared_ptr<nativeBackend>, std::function<void()>>;

  uintptr_t add(Entry e) {
    base::MutexLock lock(mu_);
    uintptr_t h = ++next_;
    entries_.emplace(h, std::move(e));
    return h;
  }
  void remove(uintptr_t h) {
    base::MutexLock lock(mu_);
    entries_.erase(h);
  }
  // The backend under h; a handle of another kind is a programming error.
  std::shared_ptr<nativeBackend> backend(uintptr_t h) {
    base::MutexLock lock(mu_);
    auto it = entries_.find(h);
    if (it == entries_.end()) return nullptr;
    auto* b = std::get_if<std::shared_ptr<nativeBackend>>(&it->second);
    if (b == nullptr) fatal(h);
    return *b;
  }
  // Takes the function under h out of the table.
  std::function<void()> takeFunc(uintptr_t h) {
    base::MutexLock lock(mu_);
    auto it = entries_.find(h);
    if (it == entries_.end()) return nullptr;
    auto* fn = std::get_if<std::function<void()>>(&it->second);
    if (fn == nullptr) fatal(h);
    std::function<void()> out = std::move(*fn);
    entries_.erase(it);
    return out;
  }

 private:
  [[noreturn]] static void fatal(uintptr_t h) {
    std::fprintf(stderr, "window: handle %ju resolved to an object of the wrong kind\n",
                 static_cast<uintmax_t>(h));
    std::abort();
  }
  base::Mutex mu_;
  uintptr_t next_ QOB_GUARDED_BY(mu_) = 0;
  std::map<uintptr_t, Entry> entries_ QOB_GUARDED_BY(mu_);
};

handleTable& handles() {
  static handleTable* table = new handleTable;  // lives as long as the process
  return *table;
}

// The cancel functions of the running custom-scheme tasks by id.
class taskTable {
 public:
  void add(int64_t id, base::CancelFunc cancel) {
    base::MutexLock lock(mu_);
    tasks_[id] = std::move(cancel);
  }
  // Removes the task and cancels its context, outside the lock.
  void cancel(int64_t id) {
    base::CancelFunc fn;
    {
      base::MutexLock lock(mu_);
      auto it = tasks_.find(id);
      if (it == tasks_.end()) return;
      fn = std::move(it->second);
      tasks_.erase(it);
    }
    if (fn) fn();
  }
  void cancelAll() {
    std::map<int64_t, base::CancelFunc> all;
    {
      base::MutexLock lock(mu_);
      all.swap(tasks_);
    }
    for (auto& [id, fn] : all) fn();
  }

 private:
  base::Mutex mu_;
  std::map<int64_t, base::CancelFunc> tasks_ QOB_GUARDED_BY(mu_);
};

// "content-type" -> "Content-Type".
std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z' && upper) c = static_cast<char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z' && !upper) c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// The host's header text (a JSON object of texts) as a Header; text that
// does not decode gives none.
Header decodeHeader(const char* text) {
  Header out;
  base::Result<base::json::Value> v = base::json::Parse(text == nullptr ? "" : text);
  if (!v || !v->is_object()) return out;
  for (const auto& [name, value] : v->items()) {
    if (value.is_string()) out[canonicalHeaderKey(name)] = {value.get<std::string>()};
  }
  return out;
}

// The first value of each header that has one, as a JSON object.
std::string encodeHeader(const Header& header) {
  base::json::Value obj = base::json::Value::object();
  for (const auto& [name, values] : header) {
    if (!values.empty()) obj[name] = values.front();
  }
  return base::json::Encode(obj, {.indent = false}).value_or("{}");
}

// Writes a snapshot's PNG to path, whole or not at all: a new file in the
// folder the caller named, renamed over path (a link there is replaced,
// never written through).
base::Error writeSnapshot(const std::string& path, std::string_view png) {
  base::Result<base::fs::Root> dir = base::fs::Root::Open(base::path::Dir(path));
  if (!dir) return dir.error();
  const std::string name = base::path::Base(path);
  return dir->WriteFileAtomic(name, png, "." + name + ".tmp*", 0644);
}

class nativeBackend final : public backend, public snapshotter {
 public:
  explicit nativeBackend(Options opt) : opt_(std::move(opt)) {}

  // Creates the host; the backend stays registered under handle_ for the
  // life of the process once this succeeded.
  static base::Result<std::shared_ptr<nativeBackend>> create(Options opt) {
    auto b = std::make_shared<nativeBackend>(std::move(opt));
    b->handle_ = handles().add(b);
    const std::string scheme = b->opt_.Resource ? kScheme : "";
    qb_host* h = qb_create(b->handle_, b->opt_.Title.c_str(), b->opt_.Width, b->opt_.Height,
                           b->opt_.Debug ? 1 : 0, scheme.c_str());
    if (h == nullptr) {
      handles().remove(b->handle_);
      return std::unexpected(errUnavailable(fmt::format("{} could not be created", kViewName)));
    }
    {
      base::WriterLock lock(b->mu_);
      b->h_ = h;
    }
    b->Init(kPostScript);
    return b;
  }

  void Destroy() override {
    tasks_.cancelAll();
    qb_host* h;
    {
      base::WriterLock lock(mu_);
      h = h_;
      h_ = nullptr;
    }
    if (h != nullptr) qb_destroy(h);
  }
  void Dispatch(std::function<void()> fn) override { qb_dispatch(handles().add(std::move(fn))); }
  void Eval(const std::string& script) override {
    with([&](qb_host* h) { qb_eval(h, script.c_str()); });
  }
  void Init(const std::string& script) override {
    with([&](qb_host* h) { qb_add_script(h, script.c_str()); });
  }
  void Navigate(const std::string& url) override {
    with([&](qb_host* h) { qb_navigate(h, url.c_str()); });
  }
  void Run() override { qb_run(); }
  void Terminate() override { qb_stop(); }
  void Snapshot(const std::string& path, SnapshotDone done) override {
    {
      base::WriterLock lock(mu_);
      snap_done_ = std::move(done);
      snap_path_ = path;
    }
    with([&](qb_host* h) { qb_snapshot(h); });
  }

  // Calls fn with the host under the read lock; false once destroyed, so no
  // call reaches the host after Destroy took it.
  template <class F>
  bool with(F&& fn) {
    base::ReaderLock lock(mu_);
    if (h_ == nullptr) return false;
    fn(h_);
    return true;
  }

  void snapshotDone(const char* error, std::string_view png) {
    SnapshotDone done;
    std::string path;
    {
      base::WriterLock lock(mu_);
      done.swap(snap_done_);
      path.swap(snap_path_);
    }
    if (!done) return;
    if (error != nullptr) {
      done(errUnavailable(fmt::format("snapshot: {}", error)));
    } else if (base::Error err = writeSnapshot(path, png)) {
      done(errUnavailable(fmt::format("snapshot: {}", err)));
    } else {
      done(base::Error());
    }
  }
  void message(const char* text) {
    if (!opt_.OnMessage || !with([](qb_host*) {})) return;
    opt_.OnMessage(text == nullptr ? "" : text);
  }
  void schemeStart(int64_t id, const char* method, const char* url, const char* headers,
                   const void* body, int32_t length);
  void schemeStop(int64_t id) { tasks_.cancel(id); }

 private:
  // read: host calls; write: Destroy and snap_done_
  base::SharedMutex mu_;
  qb_host* h_ QOB_GUARDED_BY(mu_) = nullptr;  // null once destroyed
  uintptr_t handle_ = 0;
  Options opt_;
  taskTable tasks_;
  SnapshotDone snap_done_ QOB_GUARDED_BY(mu_);  // the snapshot in progress
  std::string snap_path_ QOB_GUARDED_BY(mu_);   // and the file it goes to
};

// One custom-scheme request of a nativeBackend.
class nativeTask final : public ResourceWriter {
 public:
  nativeTask(std::shared_ptr<nativeBackend> b, int64_t id, std::string url)
      : b_(std::move(b)), id_(id), url_(std::move(url)) {}

  void Respond(int status, const Header& header) override {
    base::MutexLock lock(mu_);
    if (responded_ || done_) return;
    responded_ = true;
    const std::string text = encodeHeader(header);
    b_->with([&](qb_host* h) { qb_task_respond(h, id_, status, text.c_str(), url_.c_str()); });
  }

  base::Result<size_t> Write(std::string_view data) override {
    bool responded;
    {
      base::MutexLock lock(mu_);
      if (done_) return std::unexpected(base::ErrCanceled);
      responded = responded_;
    }
    // Respond takes the lock itself.
    if (!responded) Respond(200, {});
    base::MutexLock lock(mu_);
    if (!data.empty()) {
      bool sent = b_->with([&](qb_host* h) {
        qb_task_data(h, id_, data.data(), static_cast<int32_t>(data.size()));
      });
      if (!sent) return std::unexpected(base::ErrCanceled);
    }
    return data.size();
  }

  base::Error Close(const base::Error& err) override {
    bool responded;
    {
      base::MutexLock lock(mu_);
      if (done_) return {};
      responded = responded_;
    }
    if (!responded && !err) Respond(204, {});
    base::MutexLock lock(mu_);
    done_ = true;
    const std::string text = err ? err.message() : "";
    b_->with([&](qb_host* h) { qb_task_finish(h, id_, err ? text.c_str() : nullptr); });
    return {};
  }

 private:
  std::shared_ptr<nativeBackend> b_;
  int64_t id_;
  std::string url_;
  base::Mutex mu_;
  bool responded_ QOB_GUARDED_BY(mu_) = false;  // the head was sent
  bool done_ QOB_GUARDED_BY(mu_) = false;       // the task was finished
};

void nativeBackend::schemeStart(int64_t id, const char* method, const char* url,
                                const char* headers, const void* body, int32_t length) {
  ResourceRequest req{.Method = method == nullptr ? "" : method,
                      .URL = url == nullptr ? "" : url,
                      .Header = decodeHeader(headers)};
  if (length > 0) req.Body.assign(static_cast<const char*>(body), static_cast<size_t>(length));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  tasks_.add(id, cancel);
  auto self = handles().backend(handle_);
  std::thread([self, id, req = std::move(req), ctx, cancel] {
    nativeTask task(self, id, req.URL);
    if (self->opt_.Resource) self->opt_.Resource(ctx, req, task);
    // Ends a task the handler left open (a second close does nothing);
    // this task's Close does not fail.
    (void)task.Close({});
    self->tasks_.cancel(id);
    cancel();
  }).detach();
}

std::shared_ptr<nativeBackend> backendOf(uintptr_t handle) { return handles().backend(handle); }

}  // namespace

base::Error errUnavailable(const std::string& text) { return base::Errorf("window: {}", text); }

base::Result<std::unique_ptr<Window>> Window::New(Options opt) {
  if (opt.Width == 0) {
    opt.Width = kDefaultWidth;
    opt.Height = kDefaultHeight;
  }
  base::Result<std::shared_ptr<nativeBackend>> b = nativeBackend::create(std::move(opt));
  if (!b) return std::unexpected(b.error());
  return std::make_unique<Window>(std::move(*b), kBackendName, kBaseURL);
}

Window::Window(std::shared_ptr<window::backend> b, std::string name, std::string base)
    : st_(std::make_shared<state>()),
      b_(std::move(b)),
      name_(std::move(name)),
      base_(std::move(base)) {}

Window::~Window() { Destroy(); }

void Window::Init(const std::string& script) { b_->Init(script); }
void Window::Navigate(const std::string& url) { b_->Navigate(url); }
void Window::Run() { b_->Run(); }

void Window::Dispatch(std::function<void()> fn) {
  base::MutexLock lock(st_->mu);
  if (!st_->alive) {
    st_->dropped++;
    return;
  }
  b_->Dispatch([st = st_, fn = std::move(fn)] {
    bool alive;
    {
      base::MutexLock lock(st->mu);
      alive = st->alive;
    }
    if (alive) fn();
  });
}

void Window::Eval(const std::string& script) {
  {
    base::MutexLock lock(st_->mu);
    if (!st_->alive) return;
  }
  b_->Eval(script);
}

void Window::Terminate() {
  Dispatch([this] { b_->Terminate(); });
}

void Window::Destroy() {
  {
    base::MutexLock lock(st_->mu);
    if (!st_->alive) return;
    st_->alive = false;
  }
  b_->Destroy();
}

void Window::Snapshot(const std::string& path, SnapshotDone done) {
  auto* s = dynamic_cast<snapshotter*>(b_.get());
  if (s == nullptr) {
    done(errUnavailable(fmt::format("snapshot not supported by {}", name_)));
    return;
  }
  s->Snapshot(path, std::move(done));
}

int Window::DroppedDispatches() const {
  base::MutexLock lock(st_->mu);
  return st_->dropped;
}

}  // namespace qob::gui::window

// The host's callbacks.
extern "C" {

void qbGoDispatch(uintptr_t fn) {
  std::function<void()> f = qob::gui::window::handles().takeFunc(fn);
  if (f) f();
}

void qbGoMessage(uintptr_t handle, const char* message) {
  if (auto b = qob::gui::window::backendOf(handle)) b->message(message);
}

void qbGoSnapshotDone(uintptr_t handle, const char* error, const void* data, int32_t length) {
  if (auto b = qob::gui::window::backendOf(handle)) {
    b->snapshotDone(error, error != nullptr ? std::string_view()
                                            : std::string_view(static_cast<const char*>(data),
                                                               static_cast<size_t>(length)));
  }
}

void qbGoClosed(uintptr_t) {}

void qbGoSchemeStart(uintptr_t handle, int64_t id, const char* method, const char* url,
                     const char* headers, const void* body, int32_t length) {
  if (auto b = qob::gui::window::backendOf(handle)) {
    b->schemeStart(id, method, url, headers, body, length);
  }
}

void qbGoSchemeStop(uintptr_t handle, int64_t id) {
  if (auto b = qob::gui::window::backendOf(handle)) b->schemeStop(id);
}
}
