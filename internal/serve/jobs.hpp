#pragma once

// The job queue of the web server. Every store-changing request runs as a
// job: submitted with the fingerprint of the plan the user reviewed and an
// idempotency key, recorded as a file in the jobs directory, and run by one
// worker thread in submission order. The worker takes the store lock,
// plans again (within kPlanTimeout) and executes only when the fresh
// plan's fingerprint equals the reviewed one. Each job keeps a text log
// read in chunks. Records survive a restart; what was unfinished is marked
// interrupted at the next open.
//
// Concurrency: every public member may be called from any thread. One
// mutex guards the maps, the queue and every job record; it is never held
// while the backend plans or executes. Jobs handed out are copies.

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/mutex.hpp"
#include "core/base/partial.hpp"
#include "core/base/root.hpp"
#include "core/base/thread_annotations.hpp"
#include "core/base/time.hpp"
#include "internal/pkgops/plan.hpp"
#include "internal/serve/backend.hpp"

namespace qob::serve {

inline constexpr std::size_t maxQueuedJobs = 20;
inline constexpr std::size_t maxKeptJobs = 200;
inline constexpr std::size_t maxLogChunk = 65536;
// How long the worker may plan again before a job fails unchanged.
inline constexpr std::chrono::seconds kPlanTimeout{120};

inline const base::Error ErrJobNotFound = base::Sentinel("no such job");
inline const base::Error ErrNotCancellable = base::Sentinel(
    "the job is already changing the store and cannot be stopped safely; wait for it to finish");
inline const base::Error ErrJobFinished = base::Sentinel("the job has already finished");
inline const base::Error ErrIdempotencyConflict =
    base::Sentinel("this request key was already used for a different request");
inline const base::Error ErrShuttingDown = base::Sentinel("qob serve is shutting down");
inline const base::Error ErrQueueFull =
    base::Sentinel("too many jobs are waiting; try again when some have finished");

// Where a job is: queued, waiting for the store lock, running, or ended
// (the last four).
enum class State { Queued, Waiting, Running, Succeeded, Failed, Cancelled, Interrupted };
// The text form in answers, job records and logs: "queued", "waiting",
// "running", "succeeded", "failed", "cancelled", "interrupted".
std::string_view Text(State state);
// The state of a text form; nullopt for any other text.
std::optional<State> ParseState(std::string_view text);
// True for succeeded, failed, cancelled and interrupted.
bool Terminal(State state);

struct Job {
  std::string ID{};
  pkgops::Request Request{};
  std::string Summary{};
  std::string ReviewedFingerprint{};
  std::string IdempotencyKey{};
  serve::State State = serve::State::Queued;
  base::Time CreatedAt{};
  base::Time StartedAt{};   // zero until running
  base::Time FinishedAt{};  // zero until ended
  std::string WaitingFor{};
  std::string Plan{};  // the plan used, as compact JSON; empty until planned again
  std::optional<pkgops::Result> Result{};
  std::string Error{};
  std::string ErrorKind{};
  bool Cancellable = false;  // queued or waiting; false in stored files
};

// A plan request read from its JSON form (the keys of pkgops::ToJSON).
base::Error FromJSON(const base::json::Value& value, pkgops::Request& out);

// A plan as answers and job records show it: pkgops::ToJSON with an
// absent change list written as [] (a plan with nothing to change has an
// empty list, never null). The fingerprint is the plan's own.
base::json::Value PlanJSON(const pkgops::Plan& plan);

base::json::Value ToJSON(const Job& job);
base::Error FromJSON(const base::json::Value& value, Job& out);

// The one-line description of a request.
std::string summarize(const pkgops::Request& request);

class Jobs {
 public:
  using FinishFunc = std::function<void(const Job&)>;
  struct Options {
    base::Clock clock{};
    std::chrono::nanoseconds plan_timeout = kPlanTimeout;
  };

  // Creates dir (0700), loads its records (marking unfinished ones
  // interrupted) and starts the worker. backend must outlive the queue;
  // log receives the server's own lines; on_finish (may be empty) runs on
  // a new thread with a copy of each job the queue ends.
  static base::Result<std::unique_ptr<Jobs>> Open(const std::string& dir, const Backend& backend,
                                                  std::function<void(const std::string&)> log,
                                                  FinishFunc on_finish, Options options);
  static base::Result<std::unique_ptr<Jobs>> Open(const std::string& dir, const Backend& backend,
                                                  std::function<void(const std::string&)> log,
                                                  FinishFunc on_finish) {
    return Open(dir, backend, std::move(log), std::move(on_finish), Options{});
  }
  // Shuts down, waiting for the worker and the finish callbacks to end.
  ~Jobs();
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;

  // The job of key, an unfinished job with an identical request, or a new
  // queued one (created true). request is validated and key non-empty. A
  // key answered with another key's job is kept for that job, so that a
  // retry under it gets the same job (while the server runs).
  struct Submitted {
    serve::Job Job;
    bool Created = false;
  };
  base::Result<Submitted> Submit(const pkgops::Request& request, const std::string& fingerprint,
                                 const std::string& key);
  // All kept jobs, newest first.
  std::vector<Job> List() const;
  base::Result<Job> Get(const std::string& id) const;
  // Ends a queued job, asks a waiting one to stop waiting (the copy still
  // says waiting); ErrNotCancellable or ErrJobFinished otherwise (with the
  // copy in the returned pair).
  base::Partial<Job> Cancel(const std::string& id);
  // Up to maxLogChunk bytes of the log from offset (negative: 0), never
  // ending inside a UTF-8 sequence, and the offset after them.
  struct Chunk {
    std::string Text;
    int64_t Offset = 0;
  };
  base::Result<Chunk> ReadLog(const std::string& id, int64_t offset) const;
  // Ends queued jobs as interrupted, stops waits, and waits for the worker
  // to end until ctx does ("a job is still running: %w").
  base::Error Shutdown(const base::Context& ctx);

 private:
  enum class WaitCause { None, Cancelled, Shutdown };
  Jobs(base::fs::Root root, const Backend& backend, std::function<void(const std::string&)> log,
       FinishFunc on_finish, Options options);

  base::Error load();

  // The worker: takes the queued jobs one at a time, oldest first.
  void run();
  // A job taken from the queue and now waiting for the store lock; its
  // wait ends with wait_ctx.
  struct Next {
    std::string id;
    base::Context wait_ctx;
    base::CancelFunc cancel;
  };
  // Waits for the next queued job and marks it waiting; nullopt once the
  // worker is to end (which it records).
  std::optional<Next> takeNext() QOB_EXCLUDES(mu_);
  // How a job ended.
  struct Outcome {
    serve::State State = serve::State::Succeeded;
    std::string Kind, Message;
  };
  // Runs one job to its end: a run-time fault anywhere inside ends it as
  // failed, kind "internal", and the queue goes on.
  void runJob(const Next& next) QOB_EXCLUDES(mu_);
  // Takes the store lock, plans again, compares and runs the steps; sets
  // release once the store lock is held (the caller releases it after
  // recording the end).
  Outcome work(const Next& next, ReleaseFunc& release) QOB_EXCLUDES(mu_);
  // Waits for the store lock and marks the job running; the job's end when
  // the wait ends without it (cancelled, stopped or refused).
  std::expected<ReleaseFunc, Outcome> takeStoreLock(const Next& next) QOB_EXCLUDES(mu_);
  // Plans the job's request again (within the plan timeout) and records the
  // plan; the job's end when planning fails or the plan is not the
  // reviewed one.
  std::expected<pkgops::Plan, Outcome> planAgainAndCompare(const std::string& id) QOB_EXCLUDES(mu_);
  // Executes the plan's steps into the job's log.
  Outcome runSteps(const std::string& id, const pkgops::Plan& plan) QOB_EXCLUDES(mu_);
  // Runs step: its outcome, or the "internal" failure when a run-time
  // fault escapes it.
  static Outcome guarded(const std::function<Outcome()>& step);
  // Records the end of the job the worker ran.
  void recordEnd(const std::string& id, const Outcome& outcome) QOB_EXCLUDES(mu_);
  void finishLocked(Job& job, const Outcome& outcome) QOB_REQUIRES(mu_);
  void saveLocked(const Job& job) QOB_REQUIRES(mu_);
  void appendLog(const std::string& id, std::string_view text) const;
  // Drops the oldest ended jobs beyond maxKeptJobs, never keep_id.
  void pruneHistoryLocked(const std::string& keep_id = "") QOB_REQUIRES(mu_);
  Job copyLocked(const Job& job) const QOB_REQUIRES(mu_);
  // The names of a job's record and log in the jobs directory.
  static std::string recordName(const std::string& id);
  static std::string logName(const std::string& id);

  const base::fs::Root root_;  // the jobs directory
  const Backend& backend_;
  const std::function<void(const std::string&)> log_;
  const FinishFunc on_finish_;
  const Options options_;

  mutable base::Mutex mu_;
  base::CondVar wake_;                                   // a submission, or the stop
  std::map<std::string, Job> jobs_ QOB_GUARDED_BY(mu_);  // by identity
  // What each idempotency key was answered with: the job's identity and
  // the fingerprint submitted under the key (for a key that joined another
  // key's job, that may differ from the job's).
  struct KeyUse {
    std::string id, fingerprint;
  };
  std::map<std::string, KeyUse> by_key_ QOB_GUARDED_BY(mu_);
  std::vector<std::string> queue_ QOB_GUARDED_BY(mu_);  // queued identities, oldest first
  struct Wait {
    base::CancelFunc cancel;
    WaitCause cause = WaitCause::None;
  };
  // The job waiting for the store lock.
  std::map<std::string, Wait> waits_ QOB_GUARDED_BY(mu_);
  bool closed_ QOB_GUARDED_BY(mu_) = false;
  bool stopping_ QOB_GUARDED_BY(mu_) = false;  // the worker is to end when idle
  bool done_ QOB_GUARDED_BY(mu_) = false;      // the worker has ended
  int finishing_ QOB_GUARDED_BY(mu_) = 0;      // finish callbacks still running
  base::CondVar done_cv_;                      // the worker or a finish callback ended
  std::thread worker_;
};

}  // namespace qob::serve
