#pragma once

// The installer's window: the setup page in a native window, the page's
// API (state, run, job, start, close, screenshot), the job record, and the
// background task that runs one job at a time on the engine.
//
// Threads: runWindow runs on the main thread, which runs the window's loop.
// Route handlers run on request threads of their own, the job on one more
// thread; mu guards the job reference and every field of the job record.

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/mutex.hpp"
#include "gui/assets/resolver.hpp"
#include "gui/bridge/router.hpp"
#include "gui/installer/engine.hpp"
#include "gui/installer/payload.hpp"
#include "gui/window/window.hpp"

namespace qob::gui::cmd {

// Where a job is: running, then done or ended by an error.
enum class JobState { Running, Done, Error };
// The text form the page reads: "running", "done", "error".
std::string_view Text(JobState state);

// One job as the page reads it.
struct job {
  std::string Kind{};  // "install", "update", "check" or "uninstall"
  JobState State = JobState::Running;
  std::string Step{};  // the last progress event's name; "start" at first
  std::string Message{};
  int64_t Bytes = 0;
  int64_t Total = 0;
  std::string Version{};
  // The version an "activate" event made active, "" when none did: a
  // failed update that got that far has changed the product.
  std::string Activated{};
  std::vector<std::string> Log{};  // one line per event other than "download"
  std::string Error{};
  // The exit status of the qob command whose failure ended the job; 0 when
  // the failure was not a child's (6: a trust or signature refusal).
  int Code = 0;
  std::optional<installer::Status> Status{};  // the answer of a "check" job
};

// The job's JSON text, keys in the record's order.
std::string JobJSON(const job& j);
// What one progress event changes in the record.
void ApplyEvent(job& j, const installer::Event& e);

// How long the program waits at exit for a job whose children are being
// stopped.
inline constexpr std::chrono::seconds kJobExitWait{15};

struct App {
  installer::Engine eng;
  installer::Payload payload;
  std::string mode = "install";  // "install", "update" or "uninstall"
  pid_t waitPID = 0;
  std::function<void()> quit;  // ends the window's loop; set once the window exists
  std::string page;            // --page
  std::string screenshot;      // --screenshot
  std::function<void()> screenshotReady;
  std::string exe;  // the running program's absolute path

  base::Mutex mu;
  std::shared_ptr<cmd::job> current QOB_GUARDED_BY(mu);  // the current or last job
  bool running QOB_GUARDED_BY(mu) = false;               // a job task has not returned yet
  base::CondVar ended;                                   // signalled when a job task returns
  // Done when the program is told to stop (a signal): the window then
  // quits as its close does.
  base::Context stopCtx;
  // The jobs' context: ends with stopCtx and when the window's loop ends,
  // so that a job's child does not outlive the window.
  base::Context jobCtx;
  base::CancelFunc EndJobs;

  explicit App(const base::Context& stop = base::Background());
  // Registers the six routes of the page API.
  base::Error routes(bridge::Router& r);
  // Ends the jobs' context and waits up to kJobExitWait for the job task.
  void StopJobs();

  base::Result<std::optional<bridge::Response>> state(const base::Context&, const bridge::Request&);
  base::Result<std::optional<bridge::Response>> runJob(const base::Context&,
                                                       const bridge::Request& req);
  base::Result<std::optional<bridge::Response>> jobState(const base::Context&,
                                                         const bridge::Request&);
  base::Result<std::optional<bridge::Response>> start(const base::Context& ctx,
                                                      const bridge::Request&);
  base::Result<std::optional<bridge::Response>> close(const base::Context&, const bridge::Request&);
  base::Result<std::optional<bridge::Response>> screenshotH(const base::Context&,
                                                            const bridge::Request&);

 private:
  void RunTask(std::shared_ptr<cmd::job> j, std::map<std::string, bool> options);
};

// The embedded setup page's resolver, its index.html checked by the
// document preparer; the caller closes it.
base::Result<std::shared_ptr<assets::Resolver>> PageResolver(const base::Context& ctx);

// Serves the window's custom-scheme requests through router; HTML answers
// carry the content security policy that allows only the app's origin.
window::ResourceHandler SchemeHandler(std::shared_ptr<bridge::Router> router);

// Opens the window on the setup page and runs its loop until it closes.
base::Error runWindow(App& app, bool debug);

}  // namespace qob::gui::cmd
