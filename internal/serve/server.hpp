#pragma once

// The web server of "qob serve": its settings (Config) and their
// normalisation, the server that joins the store backend, the access token
// and sessions, the job queue, the update-check cache and the page
// renderer (New), the handler chain every request passes (security
// headers, host gate, base-path gate, cross-origin guard, router), and Run,
// which listens, serves until its context ends and stops in order.
//
// Concurrency: a Server is read-only after New apart from the parts that
// guard themselves (sessions, job queue, update cache); each connection is
// served on a thread of its own (connections.hpp).

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/fs.hpp"
#include "core/base/mutex.hpp"
#include "core/base/thread_annotations.hpp"
#include "core/base/time.hpp"
#include "internal/serve/auth.hpp"
#include "internal/serve/backend.hpp"
#include "internal/serve/jobs.hpp"
#include "webui/layout.hpp"

namespace httplib {
class Server;
}  // namespace httplib

namespace qob::serve {

class Shutter;

inline constexpr std::chrono::seconds queryTimeout{30};
inline constexpr std::chrono::seconds updateCheckTimeout{120};

struct Config {
  std::string Listen{};    // "host:port"; empty: 127.0.0.1:7470
  std::string BasePath{};  // empty: "/"; normalised to begin and end with "/"
  std::string PublicURL{};
  std::vector<std::string> AllowedHosts{};
  std::string TLSCert{}, TLSKey{};
  bool InsecureHTTP = false;
  std::string StateDir{};  // required
  std::string Scope{};     // "user" or "system", for display
  std::string Version{};
  std::string BuildInfo{};                      // footer text; Version when empty
  std::chrono::nanoseconds ShutdownTimeout{0};  // zero or less: 120 s

  // The settings with defaults filled in and checked; the first problem
  // is the error.
  base::Result<Config> normalized() const;
};

// The embedded page files whose path begins with dir, dir removed.
webui::EmbeddedFiles WebFiles(std::string_view dir);

// "localhost" in any case, or a loopback IP address (brackets allowed).
bool IsLoopback(std::string_view host);

// The last successful update check and what followed it.
struct UpdatesSnapshot {
  std::optional<serve::Updates> Updates{};
  base::Time CheckedAt{};
  std::string Error{};
  bool Stale = false;
};

class Server {
 public:
  // Normalises config, takes the state directory (refused while another
  // server holds it), makes sure the access token exists ("access token:
  // %w"), builds the renderer, the sessions and the job queue ("job
  // history: %w"). log receives the server's own lines.
  static base::Result<std::unique_ptr<Server>> New(std::shared_ptr<const Backend> backend,
                                                   std::function<void(const std::string&)> log,
                                                   Config config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The handler chain.
  webui::httpsec::Handler Handler();
  // Listens, serves until ctx ends (or serving fails), then stops HTTP
  // (at most 5 s for requests in flight) and the job queue (at most
  // ShutdownTimeout). Success after a stop by ctx.
  base::Error Run(const base::Context& ctx);

  const Config& config() const { return config_; }

 private:
  Server(std::shared_ptr<const Backend> backend, std::function<void(const std::string&)> log,
         Config config);

  // The steps of Run.
  // The HTTP (or, with a certificate, HTTPS) server and how it binds
  // (the port bound, or negative).
  struct Listener {
    std::unique_ptr<httplib::Server> http;
    std::function<int(const std::string& host, int port)> bind;
  };
  base::Result<Listener> newListener(Shutter& shutter);
  // Sends every request through Handler() and the HTTP library's own
  // refusals through the same error form and headers.
  void handleAll(httplib::Server& http);
  // Binds the listen address and logs where the server listens.
  base::Error bindAndAnnounce(const Listener& listener);
  // Stops taking requests and ends those still in flight after 5 s.
  void stopServing(httplib::Server& http, Shutter& shutter);
  // Shuts the job queue down, waiting up to ShutdownTimeout for the
  // running job.
  void stopJobs();

  struct Route;
  // The route table of the API and the page, in matching order.
  static const std::vector<Route>& routes();
  // The router over routes(); builds the page's handlers.
  webui::httpsec::Handler router();
  webui::httpsec::Handler handleIndex();

  // The route handlers; those of a pattern with a group take its path
  // value.
  using Req = const httplib::Request&;
  using Res = httplib::Response&;
  void handleHealth(Req req, Res res);
  void handleSession(Req req, Res res);
  void handleLogin(Req req, Res res);
  void handleLogout(Req req, Res res);
  void handlePackages(Req req, Res res);
  void handleUpdates(Req req, Res res);
  void handleRegistries(Req req, Res res);
  void handleSearch(Req req, Res res);
  void handleBrowse(Req req, Res res);
  void handleRepository(Req req, Res res);
  void handleTag(Req req, Res res);
  void handleAttestations(Req req, Res res);
  void handleAttestation(Req req, Res res);
  void handleTrust(Req req, Res res);
  void handleStatus(Req req, Res res);
  void handleManual(Req req, Res res);
  void handleManualTopic(Req req, Res res, const std::string& slug);
  void handlePlan(Req req, Res res);
  void handleJobs(Req req, Res res);
  void handleSubmit(Req req, Res res);
  void handleJob(Req req, Res res, const std::string& id);
  void handleJobLog(Req req, Res res, const std::string& id);
  void handleCancel(Req req, Res res, const std::string& id);
  void handleNoSuchJob(Req req, Res res);
  void handlePage(Req req, Res res);
  void handleAppearance(Req req, Res res);
  void handleStatic(Req req, Res res);
  void handleKitStatic(Req req, Res res);

  // A context for one backend call of a request, ending after limit or
  // when serving gives up; cancel must be called after the call.
  base::Context limited(std::chrono::seconds limit, base::CancelFunc& cancel) const;
  // What the session routes show of the server.
  auth::Facts facts() const;
  // The reference whose attestations the query names (ref, and subject
  // when given: a sha256 digest).
  base::Result<std::string> attestationTarget(Req req) const;
  // The security headers of every answer.
  webui::httpsec::HeaderOptions headerOptions() const;

  // The answer of GET /api/packages: the one kept while the backend's
  // store stamp is unchanged, else a fresh read (kept when the stamp did
  // not change while it ran).
  base::Result<std::shared_ptr<const std::string>> packagesAnswer();

  // The update-check cache.
  UpdatesSnapshot snapshot() QOB_EXCLUDES(updates_mu_);
  void invalidate() QOB_EXCLUDES(updates_mu_);
  void refresh(const base::Context& ctx) QOB_EXCLUDES(updates_mu_);

  // This server's hold on its state directory; released last.
  base::fs::UniqueFd state_lock_;  // the open lock file, locked
  const Config config_;
  const std::shared_ptr<const Backend> backend_;
  const std::function<void(const std::string&)> log_;
  std::unique_ptr<auth> auth_;
  std::optional<webui::Renderer> renderer_;
  std::unique_ptr<Jobs> jobs_;
  // The handlers of the page and its files, built once by router().
  webui::httpsec::Handler page_, appearance_, static_files_, kit_static_;

  base::Mutex updates_mu_;
  base::CondVar updates_cv_;  // a check ended
  UpdatesSnapshot updates_ QOB_GUARDED_BY(updates_mu_);
  bool in_flight_ QOB_GUARDED_BY(updates_mu_) = false;

  base::Mutex packages_mu_;
  std::string packages_stamp_ QOB_GUARDED_BY(packages_mu_);  // empty: nothing kept
  std::shared_ptr<const std::string> packages_answer_ QOB_GUARDED_BY(packages_mu_);

  // Backend calls of requests derive from this; it ends when stopping
  // gives up waiting for them.
  base::Context serving_ctx_;
  base::CancelFunc end_serving_;
  std::atomic<int> in_flight_requests_{0};
};

}  // namespace qob::serve
