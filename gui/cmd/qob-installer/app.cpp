// The installer window application: routes, job task and window set-up.

#include "gui/cmd/qob-installer/app.hpp"

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <span>
#include <thread>

#include "core/base/base64/base64.hpp"
#include "core/base/json.hpp"
#include "core/installerrecipe/rules.hpp"
#include "gui/assets/resolver.hpp"
#include "gui/bridge/session.hpp"
#include "gui/document/document.hpp"
#include "gui/window/window.hpp"

namespace qob::gui::cmd {

// Shows an embedded setup page in a native window and answers its JSON requests by driving an
// installer engine. runWindow builds the page resolver, router, session and window in that order,
// runs the loop, then stops the job and takes the window down. A run request stores a new job
// record in current and hands it to a detached thread; the engine's events reach the record
// through ApplyEvent, and the page sees them when it asks for the job again. The mutex mu covers
// the record and the running flag, on which StopJobs waits, up to a deadline, for the task to
// return.
extern const std::pair<std::string_view, std::string_view> kWebFiles[];
// The array above is declared without a bound, so its length has to come separately; PageResolver
// needs both to form its span.
extern const std::size_t kWebFilesCount;

namespace {

namespace json = base::json;
using Answer = base::Result<std::optional<bridge::Response>>;

constexpr std::chrono::minutes kMaxRequestTime{30};
constexpr std::chrono::seconds kScreenshotWatchdog{30};
// 30 * 60 * 1000 ms, the same 30 minutes as kMaxRequestTime; change both together to keep the
// page's and the session's limits equal.
constexpr int64_t kPageTimeoutMs = 1800000;
// The document may load and run only what the app itself serves; the page
// script comes in as a document-start script, the icon as a data: image.
constexpr const char* kContentSecurityPolicy =
    "default-src zorvik://app; img-src zorvik://app data:; style-src zorvik://app "
    "'unsafe-inline'; frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";

Answer jsonOK(const base::json::Value& v) {
  base::Result<std::string> text = json::Encode(v, {.indent = false});
  if (!text) return std::unexpected(text.error());
  return bridge::JSONBytes(200, *text);
}

// If the message cannot be encoded, the body falls back to "{}", so the page still gets the status
// and a body that parses.
Answer jsonErr(int status, const std::string& message) {
  base::json::Value v = base::json::Value::object();
  v["error"] = message;
  return bridge::JSONBytes(status, json::Encode(v, {.indent = false}).value_or("{}"));
}

// Lets text that is already JSON nest as a value instead of being quoted as a string; a failure
// gives a default-constructed value.
base::json::Value raw(const std::string& text) {
  return json::Raw(text).value_or(base::json::Value());
}

// The window's custom-scheme writer as the router's native writer; the
// HTML document gets the content security policy.
class WindowNativeWriter final : public bridge::NativeWriter {
 public:
  explicit WindowNativeWriter(window::ResourceWriter& w) : w_(w) {}
  base::Error Write(std::string_view data) override {
    base::Result<size_t> n = w_.Write(data);
    return n ? base::Error() : n.error();
  }
  void Close(const base::Error& err) override { (void)w_.Close(err); }
  void Respond(int status, const bridge::HeaderMap& header) override {
    bridge::HeaderMap h = header;
    // Matches by prefix, so that "text/html; charset=utf-8" gets the policy too.
    if (bridge::GetHeader(h, "Content-Type").starts_with("text/html")) {
      bridge::SetHeader(h, "Content-Security-Policy", kContentSecurityPolicy);
    }
    w_.Respond(status, h);
  }

 private:
  window::ResourceWriter& w_;
};

// The window as the session's dispatcher.
class WindowDispatcher final : public bridge::Dispatcher {
 public:
  // Holds the window by reference only, so the session that uses this dispatcher has to be closed
  // before the window is destroyed.
  explicit WindowDispatcher(window::Window& w) : w_(w) {}
  void Dispatch(std::function<void()> fn) override { w_.Dispatch(std::move(fn)); }
  void Eval(const std::string& script) override { w_.Eval(script); }

 private:
  window::Window& w_;
};

void PrintErr(const std::string& text) {
  std::fprintf(stderr, "qob-installer: %s\n", text.c_str());
}

}  // namespace

std::string_view Text(JobState state) {
  switch (state) {
    case JobState::Running:
      return "running";
    case JobState::Done:
      return "done";
    case JobState::Error:
      return "error";
  }
  // Reached only by a value outside the enum; a state added there needs its own case, or the page
  // reads it as an error.
  return "error";
}

// For a record that a task may still be changing, the caller holds mu. Kind, state, step, bytes,
// total and log are written even when empty or zero; the other keys appear only when they have
// something to say.
std::string JobJSON(const job& j) {
  base::json::Value v = base::json::Value::object();
  v["kind"] = j.Kind;
  v["state"] = std::string(Text(j.State));
  v["step"] = j.Step;
  json::PutIfNotEmpty(v, "message", j.Message);
  v["bytes"] = j.Bytes;
  v["total"] = j.Total;
  json::PutIfNotEmpty(v, "version", j.Version);
  json::PutIfNotEmpty(v, "activated", j.Activated);
  v["log"] = j.Log;
  json::PutIfNotEmpty(v, "error", j.Error);
  if (j.Code > 0) v["code"] = j.Code;
  if (j.Status) v["status"] = raw(installer::StatusJSON(*j.Status));
  return json::Encode(v, {.indent = false}).value_or("");
}

void ApplyEvent(job& j, const installer::Event& e) {
  j.Step = e.Event;
  // A total of 0 means that the event names no size, so the last known total stays for the page's
  // progress display.
  if (e.Total > 0) j.Total = e.Total;
  if (e.Event == "download") {
    j.Bytes = e.Bytes;
    // Download events leave before the message and log are touched: they can come in large numbers
    // and would bury the other steps.
    return;
  }
  if (!e.Version.empty()) j.Version = e.Version;
  // Kept apart from Version, which a later event may overwrite, so that the record still tells
  // what was activated.
  if (e.Event == "activate" && !e.Version.empty()) j.Activated = e.Version;
  // Assigned even when empty, so a step without a message does not show the text of the step
  // before it.
  j.Message = e.Message;
  j.Log.push_back(e.Message.empty() ? e.Event : e.Event + ": " + e.Message);
}

App::App(const base::Context& stop) : stopCtx(stop) {
  // Derived from stop: cancelling stop ends the jobs too, while EndJobs ends the jobs and leaves
  // stop alone.
  std::tie(jobCtx, EndJobs) = base::WithCancel(stop);
}

base::Error App::routes(bridge::Router& r) {
  using Handler = Answer (App::*)(const base::Context&, const bridge::Request&);
  const std::vector<std::tuple<const char*, const char*, Handler>> table = {
      {"GET", "/api/state", &App::state},  {"POST", "/api/run", &App::runJob},
      {"GET", "/api/job", &App::jobState}, {"POST", "/api/start", &App::start},
      {"POST", "/api/close", &App::close}, {"POST", "/api/screenshot", &App::screenshotH},
  };
  for (const auto& [method, path, h] : table) {
    // The bound handler keeps a plain this, so the App must outlive the router's use of its
    // routes.
    auto bound = [this, h](const base::Context& ctx, const bridge::Request& req) {
      return (this->*h)(ctx, req);
    };
    if (base::Error err = r.Handle(method, path, bound)) return err;
  }
  return {};
}

Answer App::state(const base::Context&, const bridge::Request&) {
  installer::Settings settings;
  bool found = false;
  const bool damaged = installer::IsDamagedSettings(eng.ReadSettings(&settings, &found));
  const installer::Recipe& rc = payload.Recipe;
  base::json::Value v = base::json::Value::object();
  v["mode"] = mode;
  v["product"] = rc.Product;
  v["publisher"] = rc.Publisher;
  // An accent that the page could not show legibly (a payload built before
  // the build checked it) gives way to the default one.
  namespace rules = core::installerrecipe;
  // CheckAccent returns an error for a colour it refuses, so a true result selects the default:
  // "red" becomes kDefaultAccent, while "#2563eb" passes through.
  const std::string accent = rules::CheckAccent(rc.Accent, rules::Wording::kPayload)
                                 ? std::string(rules::kDefaultAccent)
                                 : rc.Accent;
  v["accent"] = accent;
  v["on_accent"] = rules::OnAccent(accent);
  if (rc.Options.empty()) {
    v["options"] = nullptr;
  } else {
    base::json::Value list = base::json::Value::array();
    for (const installer::Option& o : rc.Options) {
      base::json::Value item = base::json::Value::object();
      item["key"] = o.Key;
      item["label"] = o.Label;
      item["default"] = o.Default;
      list.push_back(item);
    }
    v["options"] = list;
  }
  v["license"] = payload.License;
  // The image travels inside the JSON as a data: URL, which the policy's img-src allows; no icon
  // gives "" rather than a URL with no data.
  v["icon"] =
      payload.Icon.empty() ? "" : "data:image/png;base64," + base::base64::Encode(payload.Icon);
  v["root"] = eng.Root;
  v["installed"] = found;
  v["damaged"] = damaged;
  // The root belongs to another product: the page shows why and offers
  // nothing that would fail.
  if (base::Error err = eng.Claim(); err && !installer::IsDamagedSettings(err)) {
    // Damaged settings are not a refusal; they are reported by the damaged key instead.
    v["refused"] = err.message();
  }
  v["settings"] = raw(installer::SettingsJSON(settings));
  v["screenshot"] = !screenshot.empty();
  v["page"] = page;
  return jsonOK(v);
}

Answer App::runJob(const base::Context&, const bridge::Request& req) {
  base::Result<base::json::Value> body = json::Parse(req.Body);
  std::string kind;
  std::map<std::string, bool> options;
  // Fills the outer options map as it goes. Its error makes json::Field fail, so one value that is
  // not a boolean turns down the whole request.
  auto decodeOptions = [&](const base::json::Value& o) -> base::Error {
    if (!o.is_object()) return json::TypeError(o, "object");
    for (const auto& [key, on] : o.items()) {
      if (!on.is_boolean()) return json::TypeError(on, "bool");
      options[key] = on.get<bool>();
    }
    return {};
  };
  // The order matters: *body is read only after the parse is known to have succeeded. Text such as
  // [1] parses but stops at the object test.
  if (!body || !body->is_object() || json::Field(*body, "kind", kind) ||
      json::Field(*body, "options", decodeOptions)) {
    return jsonErr(400, "invalid JSON");
  }
  // RunTask treats any kind it does not name as an uninstall, so this list must stay in step with
  // its branches; a new kind added only here would remove the product.
  if (kind != "check" && kind != "update" && kind != "install" && kind != "uninstall") {
    return jsonErr(400, "unknown action");
  }
  std::shared_ptr<job> j;
  {
    base::MutexLock lock(mu);
    // The test and the replacement below share one lock, so two requests arriving together cannot
    // both start a job.
    if (current && current->State == JobState::Running) return jsonErr(409, "already running");
    j = std::make_shared<job>(job{.Kind = kind, .State = JobState::Running, .Step = "start"});
    current = j;
    running = true;
  }
  // The thread shares ownership of the record, but not of the App. Since running was set before
  // the thread starts, StopJobs waits even for a task that has not begun.
  std::thread([this, j, options = std::move(options)] { RunTask(j, options); }).detach();
  base::json::Value v = base::json::Value::object();
  v["started"] = true;
  return jsonOK(v);
}

void App::RunTask(std::shared_ptr<job> j, std::map<std::string, bool> options) {
  // The callback takes mu, so the engine calls that receive it must be made without holding mu.
  installer::Report report = [&](const installer::Event& e) {
    base::MutexLock lock(mu);
    ApplyEvent(*j, e);
  };
  base::Error err;
  // Kind can be read without the lock because it is set before the thread starts and not changed
  // afterwards.
  if (j->Kind == "check") {
    base::Result<installer::Status> st = eng.Check(jobCtx);
    base::MutexLock lock(mu);
    // A failed check still stores an empty status, so the page finds the status key next to the
    // error.
    j->Status = st.value_or(installer::Status{});
    if (!st) err = st.error();
  } else if (j->Kind == "update") {
    std::string version;
    base::Result<installer::Settings> s = eng.Update(
        jobCtx, waitPID, report, {.Installer = exe, .ReadQob = [this] { return payload.Qob(); }});
    if (s) {
      version = s->Version;
    } else {
      err = s.error();
      installer::Settings read;
      bool found = false;
      // After a failed update the version is read back from the settings, so the job shows what is
      // recorded now rather than what an event announced. If that read fails too, the version is
      // left empty.
      if (!eng.ReadSettings(&read, &found)) version = read.Version;
    }
    base::MutexLock lock(mu);
    j->Version = version;
  } else if (j->Kind == "install") {
    // The payload is read before the engine is called; if that fails, its error ends the job and
    // Install never runs.
    base::Result<std::string> qob = payload.Qob();
    base::Result<installer::Settings> s =
        qob ? eng.Install(jobCtx, {.Options = std::move(options), .Installer = exe, .Qob = *qob},
                          report)
            : std::unexpected(qob.error());
    if (!s) err = s.error();
  } else {
    err = eng.Uninstall(jobCtx, report, [this] { return payload.Qob(); });
  }
  base::MutexLock lock(mu);
  // State, error, code and running change under one lock, so jobState cannot report a failed job
  // before its error text is there.
  j->State = err ? JobState::Error : JobState::Done;
  if (err) {
    j->Error = err.message();
    // A negative code is raised to 0, which JobJSON leaves out.
    j->Code = std::max(0, installer::ChildExitCode(err));
  }
  running = false;
  // Notified with mu still held, so a waiter cannot see running as false and let the App go while
  // ended is still in use.
  ended.NotifyAll();
}

void App::StopJobs() {
  // Cancelling comes before the wait, since a job with a long-running child might otherwise use up
  // the whole wait.
  EndJobs();
  base::MutexLock lock(mu);
  // Fixed once before the loop, so early wake-ups do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + kJobExitWait;
  while (running) {
    if (!ended.WaitUntil(mu, deadline)) break;
  }
}

Answer App::jobState(const base::Context&, const bridge::Request&) {
  base::MutexLock lock(mu);
  if (!current) return bridge::JSONBytes(200, "{\"state\":\"idle\"}");
  // The text is built under the lock, so it shows one moment of the job and not half of an event.
  return bridge::JSONBytes(200, JobJSON(*current));
}

Answer App::start(const base::Context& ctx, const bridge::Request&) {
  if (base::Error err = eng.Start(ctx)) return jsonErr(502, err.message());
  base::json::Value v = base::json::Value::object();
  v["started"] = true;
  return jsonOK(v);
}

Answer App::close(const base::Context&, const bridge::Request&) {
  // The hook is empty until runWindow sets it; the answer is the same either way.
  if (quit) quit();
  base::json::Value v = base::json::Value::object();
  v["ok"] = true;
  return jsonOK(v);
}

Answer App::screenshotH(const base::Context&, const bridge::Request&) {
  // The answer does not wait for the picture: the hook only queues the work on the window's loop.
  if (screenshotReady) screenshotReady();
  base::json::Value v = base::json::Value::object();
  v["ok"] = true;
  return jsonOK(v);
}

namespace {

// Stops the loop after a while unless cancelled first.
class watchdog {
 public:
  watchdog(std::chrono::seconds after, std::function<void()> fire)
      : thread_([this, after, fire = std::move(fire)] {
          base::MutexLock lock(mu_);
          const auto deadline = std::chrono::steady_clock::now() + after;
          while (!stopped_) {
            if (!cv_.WaitUntil(mu_, deadline)) break;
          }
          // Tested again because the loop ends on both a stop and a timeout. fire runs with mu_
          // held, so it must not destroy this watchdog.
          if (!stopped_) fire();
        }) {}
  ~watchdog() {
    {
      base::MutexLock lock(mu_);
      stopped_ = true;
    }
    cv_.NotifyAll();
    thread_.join();
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool stopped_ QOB_GUARDED_BY(mu_) = false;
  // Declared last so that the mutex, condition and flag exist before the thread starts using them.
  std::thread thread_;
};

}  // namespace

base::Result<std::shared_ptr<assets::Resolver>> PageResolver(const base::Context& ctx) {
  std::vector<std::unique_ptr<assets::Source>> sources;
  sources.push_back(assets::NewFSSource("embed", std::make_shared<assets::EmbeddedTree>(
                                                     std::span(kWebFiles, kWebFilesCount), "web")));
  std::shared_ptr<assets::Resolver> res = assets::NewResolver(std::move(sources));
  base::Result<assets::Resource> index = res->Resolve(ctx, "index.html");
  base::Error err = index ? base::Error() : index.error();
  if (!err) {
    // Only success matters here; the prepared document is dropped, so a broken page fails before a
    // window opens.
    base::Result<document::Result> prepared =
        document::Prepare(ctx, *res, "index.html", index->Bytes, {.Link = true});
    if (!prepared) err = prepared.error();
  }
  if (err) {
    (void)res->Close();
    return std::unexpected(err);
  }
  return res;
}

window::ResourceHandler SchemeHandler(std::shared_ptr<bridge::Router> router) {
  // The captured shared pointer keeps the router alive for as long as the window holds this
  // handler.
  return [router](const base::Context& c, const window::ResourceRequest& r,
                  window::ResourceWriter& w) {
    WindowNativeWriter nw(w);
    router->ServeNative(c, window::kBaseURL, r.Method, r.URL, r.Header, r.Body, nw);
  };
}

base::Error runWindow(App& app, bool debug) {
  const base::Context ctx = base::Background();
  base::Result<std::shared_ptr<assets::Resolver>> res = PageResolver(ctx);
  if (!res) return res.error();
  // Declared before the router and session, so it is destroyed after them and the resolver is
  // closed last.
  struct closeResolver {
    std::shared_ptr<assets::Resolver> r;
    ~closeResolver() { (void)r->Close(); }
  } closer{*res};

  auto router = std::make_shared<bridge::Router>(*res);
  router->SetDocument("index.html", true);
  if (base::Error err = app.routes(*router)) return err;
  std::unique_ptr<bridge::Session> session =
      bridge::NewSession(router, {.MaxTimeout = kMaxRequestTime,
                                  .Logf = [](const std::string& m) { PrintErr(m); },
                                  .OnPageLog =
                                      [debug](const std::string& level, const std::string& m) {
                                        if (level != "log" || debug)
                                          PrintErr(fmt::format("page {}: {}", level, m));
                                      }});

  // The session must exist before the window, whose OnMessage posts to it, yet it needs the window
  // to dispatch; Attach below closes that circle.
  base::Result<std::unique_ptr<window::Window>> made = window::Window::New({
      .Title = app.payload.Recipe.Product + (app.mode == "update" ? " Update" : " Setup"),
      .Width = 640,
      .Height = 480,
      .Debug = debug,
      .OnMessage = [s = session.get()](const std::string& m) { s->Post(m); },
      .Resource = SchemeHandler(router),
  });
  if (!made) {
    (void)session->Close();
    return made.error();
  }
  window::Window& w = **made;
  const std::string origin = w.BaseURL();
  session->Attach(std::make_shared<WindowDispatcher>(w));
  app.quit = [&w] { w.Terminate(); };
  // Terminate only dispatches, so it may run on the thread that saw the
  // signal.
  base::Context::Registration on_stop = app.stopCtx.OnCancel([&w] { w.Terminate(); });

  base::Error snapshot_err;
  std::optional<watchdog> guard;
  if (!app.screenshot.empty()) {
    app.screenshotReady = [&w, &app, &snapshot_err] {
      // The hook is called on a request thread, so the snapshot is dispatched to the window's
      // loop. The loop ends only once the snapshot's result is stored.
      w.Dispatch([&w, &app, &snapshot_err] {
        w.Snapshot(app.screenshot, [&w, &snapshot_err](const base::Error& e) {
          snapshot_err = e;
          w.Terminate();
        });
      });
    };
    guard.emplace(kScreenshotWatchdog, [&w] { w.Terminate(); });
  }

  // Has to precede Navigate, so that the bridge script is in place when the page's document
  // starts.
  w.Init(bridge::InitScript({.external = "reject",
                             .transport = "native",
                             .origin = origin,
                             .defaultTimeoutMs = kPageTimeoutMs,
                             .forwardConsole = true}));
  w.Navigate(origin + "/");
  w.Run();

  // The stop hook and the watchdog go first, because both call Terminate on the window that
  // Destroy ends below.
  on_stop.Stop();
  guard.reset();
  app.StopJobs();
  base::Error close_err = session->Close();
  w.Destroy();
  if (snapshot_err) return snapshot_err;
  return close_err;
}

}  // namespace qob::gui::cmd
