/*
 * Keeps a lasting queue of package operations and carries them out one at a time. Submit stores a
 * job under mu_ and wakes the worker, which moves through takeNext, runJob and work: take the
 * store lock, plan again, compare, run the steps. Each stage hands back either what the next one
 * needs or an Outcome, and finishLocked turns that Outcome into the job's end, for the worker as
 * well as for Cancel and Shutdown. Changes of state go to a JSON record, which load reads at the
 * next Open, and to a text log that ReadLog serves.
 */
#include "internal/serve/jobs.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "core/base/random.hpp"
#include "core/base/strings.hpp"
#include "internal/serve/kinds.hpp"

namespace qob::serve {
namespace {

// Used for a cancel in the queue and for one during the wait for the store lock. Both come before
// Execute is called, which is what makes the second half of the sentence true.
constexpr std::string_view kNothingChanged = "Cancelled before it started; nothing was changed.";
constexpr std::string_view kStoppedBefore =
    "qob serve stopped before this job started; nothing was changed.";
constexpr std::string_view kStoppedWhile =
    "qob serve stopped while this job was running. Some of its steps may have been applied: "
    "check the package list and the log, then review the plan again if needed.";
// The page's hint says what to do; this says what happened.
constexpr std::string_view kPlanChanged =
    "The situation changed since the plan was reviewed (another operation or a new release).";

// Must accept exactly what NewID produces: eight digits, T, six digits, a dash and eight lowercase
// hex digits. If the two drift apart, load skips the records of existing jobs without a message.
const RE2& IDPattern() {
  static const RE2 kID("^[0-9]{8}T[0-9]{6}-[0-9a-f]{8}$");
  return kID;
}

std::string NewID(const base::Time& now) {
  // The UTC time comes first and is zero-padded, so the text order of identities is their time
  // order to the second: 03:04:05 gives T030405, which sorts before T030406. List and
  // pruneHistoryLocked rely on this through the order of jobs_. Within one second the random part
  // decides the order.
  base::Time t = now.UTC();
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}-{}", t.Year(), t.Month(), t.Day(),
                     t.Hour(), t.Minute(), t.Second(), base::RandomHex(4));
}

// Counts the steps that took effect. Skipped is left out on purpose: a result with 3 skipped and
// nothing else gives 0, so runSteps does not claim that earlier steps were applied.
int Done(const pkgops::Result& r) {
  return r.Installed + r.Upgraded + r.Removed + r.Applied + r.Granted;
}

// The length of text without an incomplete UTF-8 sequence at its end.
std::size_t CompleteUTF8(std::string_view text) {
  // For "a" followed by the bytes E2 82, n is 3. The byte 82 is a continuation, then E2 at back 2
  // needs 3 bytes, so the result is 3 - 2 = 1 and only "a" is kept. With the third byte present,
  // back equals need and the whole text stays.
  std::size_t n = text.size();
  // A sequence is at most 4 bytes: look back over up to 3 continuation
  // bytes for its lead byte.
  for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
    auto c = static_cast<unsigned char>(text[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    // A byte that cannot lead a sequence counts as complete in itself, so invalid text is passed
    // on and not held back.
    std::size_t need = c < 0x80             ? 1
                       : (c & 0xE0) == 0xC0 ? 2
                       : (c & 0xF0) == 0xE0 ? 3
                       : (c & 0xF8) == 0xF0 ? 4
                                            : 1;
    return back < need ? n - back : n;
  }
  // Reached for empty text or when the last four bytes are all continuation bytes. Nothing is cut
  // then, as no lead byte shows where a sequence began.
  return n;
}

// The failure of a job whose fresh plan differs from the reviewed one
// while some of its packages could not be checked: the difference may be
// nothing but the registry's failure, so that failure is what the job
// reports (which registry, why, and a kind as the failure classifies),
// not a changed situation. The kind is that of the causes when they all
// agree, else "error". Gives the kind and the message.
std::pair<std::string, std::string> UncheckedFailure(const pkgops::Plan& plan) {
  // Called only with a non-empty Unchecked. With one entry the message names the package once, in
  // the place of "what", so its part holds just the reason; with several, "what" is a count such
  // as "3 packages" and each part carries its own name.
  std::vector<std::string> parts;
  std::string kind;
  for (const std::string& entry : plan.Unchecked) {
    auto cause = plan.UncheckedCauses.find(entry);
    // An entry may have no cause, or one that holds no error; both get the general wording and the
    // kind "error".
    const bool known = cause != plan.UncheckedCauses.end() && cause->second;
    const std::string why = known ? cause->second.message() : "registry unreachable";
    parts.push_back(plan.Unchecked.size() == 1 ? why : entry + " (" + why + ")");
    const std::string k = known ? errorKind(pkgops::ClassifyError(cause->second)) : "error";
    // The first cause sets the kind and a later one that differs turns it into "error". That value
    // sticks: after "error", a specific kind differs again and gives "error" once more.
    kind = kind.empty() || kind == k ? k : "error";
  }
  const std::string what = plan.Unchecked.size() == 1
                               ? plan.Unchecked.front()
                               : fmt::format("{} packages", plan.Unchecked.size());
  return {kind,
          fmt::format("Could not check {} for updates: {}. Nothing was changed; review the plan "
                      "again once the registry answers.",
                      what, base::Join(parts, "; "))};
}

}  // namespace

// The exception stops here and becomes an ordinary Outcome. Without this it would leave the
// worker's thread function, which ends the whole process.
Jobs::Outcome Jobs::guarded(const std::function<Outcome()>& step) {
  try {
    return step();
  } catch (const std::exception& e) {
    return {State::Failed, "internal", fmt::format("internal error: {}", e.what())};
  } catch (...) {
    return {State::Failed, "internal", "internal error: unknown fault"};
  }
}

namespace {

// Text and ParseState both search this one table, so a state written to a record reads back as the
// same state. A new State needs a row here: without it Text gives "unknown", which load takes as
// queued.
constexpr std::pair<State, std::string_view> kStateTexts[] = {
    {State::Queued, "queued"},           {State::Waiting, "waiting"},
    {State::Running, "running"},         {State::Succeeded, "succeeded"},
    {State::Failed, "failed"},           {State::Cancelled, "cancelled"},
    {State::Interrupted, "interrupted"},
};

}  // namespace

std::string_view Text(State state) {
  for (auto [s, text] : kStateTexts) {
    if (s == state) return text;
  }
  return "unknown";
}

std::optional<State> ParseState(std::string_view text) {
  for (auto [s, t] : kStateTexts) {
    if (t == text) return s;
  }
  return std::nullopt;
}

// Decides which jobs may be pruned, which ones a new submission can join and which ones load marks
// as interrupted. A new final state must be added here as well.
bool Terminal(State s) {
  return s == State::Succeeded || s == State::Failed || s == State::Cancelled ||
         s == State::Interrupted;
}

// Built once, at submission, and kept in the record; it also names the job to other holders of the
// store lock. An upgrade of "foo" with Prune and Trust gives "upgrade foo, prune, setup --trust".
std::string summarize(const pkgops::Request& r) {
  std::string s;
  if (r.Kind == "install") {
    s = "install " + r.Reference;
    if (!r.Platform.empty()) s += " (" + r.Platform + ")";
    if (r.Trust) s += ", setup --trust";
  } else if (r.Kind == "upgrade") {
    s = r.Name.empty() ? "upgrade all" : "upgrade " + r.Name;
    if (r.Prune) s += ", prune";
    if (r.Trust) s += ", setup --trust";
  } else if (r.Kind == "setup") {
    s = "setup apply";
    if (!r.Name.empty()) s += " " + r.Name;
    if (r.Force) s += ", force";
    // Trust is put in front here, and last, so that it covers the finished text: name "foo" with
    // Force and Trust gives "grant & setup apply foo, force".
    if (r.Trust) s = "grant & " + s;
  } else {
    s = r.Kind;
  }
  return s;
}

// Stops at the first field that fails to read. The fields before it are already written to r by
// then, so a caller must not use r after an error.
base::Error FromJSON(const base::json::Value& v, pkgops::Request& r) {
  if (base::Error err = base::json::CheckRecord(v, "Request")) return err;
  for (auto [key, field] : {std::pair{"kind", &r.Kind},
                            {"reference", &r.Reference},
                            {"platform", &r.Platform},
                            {"name", &r.Name},
                            {"file", &r.File}}) {
    if (base::Error err = base::json::Field(v, key, *field)) return err;
  }
  for (auto [key, field] : {std::pair{"prune", &r.Prune},
                            {"force", &r.Force},
                            {"trust", &r.Trust},
                            {"keep", &r.Keep}}) {
    if (base::Error err = base::json::Field(v, key, *field)) return err;
  }
  return {};
}

base::json::Value PlanJSON(const pkgops::Plan& plan) {
  base::json::Value out = pkgops::ToJSON(plan);
  // Indexing a non-const JSON object inserts null for a missing key, so this one test covers both
  // an absent list and a null one.
  if (out["changes"].is_null()) out["changes"] = base::json::Value::array();
  return out;
}

namespace {

// The plan as the job keeps it: compact JSON by the project's encoder,
// which writes invalid UTF-8 from a registry as U+FFFD instead of failing.
std::string PlanText(const base::json::Value& plan) {
  auto text = base::json::Encode(plan, {.escape_html = false, .indent = false});
  // A plan that cannot be encoded becomes an empty text, which ToJSON treats as "no plan yet" and
  // leaves out.
  return text ? *text : std::string();
}

}  // namespace

// Serves as the form of the stored record, so a key renamed here must be renamed in FromJSON too,
// or old and new records lose the field. Times that are zero are left out, and FromJSON leaves
// them zero when it reads the record back.
base::json::Value ToJSON(const Job& j) {
  base::json::Value out = {{"id", j.ID},
                           {"request", pkgops::ToJSON(j.Request)},
                           {"summary", j.Summary},
                           {"reviewed_fingerprint", j.ReviewedFingerprint},
                           {"idempotency_key", j.IdempotencyKey},
                           {"state", Text(j.State)},
                           {"created_at", base::FormatRFC3339Nano(j.CreatedAt.UTC())}};
  if (!j.StartedAt.IsZero()) out["started_at"] = base::FormatRFC3339Nano(j.StartedAt.UTC());
  if (!j.FinishedAt.IsZero()) out["finished_at"] = base::FormatRFC3339Nano(j.FinishedAt.UTC());
  base::json::PutIfNotEmpty(out, "waiting_for", j.WaitingFor);
  if (!j.Plan.empty()) {
    // Records written before plans carried [] for no changes hold null.
    if (auto plan = base::json::Parse(j.Plan)) {
      if (plan->is_object() && plan->contains("changes") && (*plan)["changes"].is_null()) {
        (*plan)["changes"] = base::json::Value::array();
      }
      out["plan"] = std::move(*plan);
    }
  }
  if (j.Result) out["result"] = pkgops::ToJSON(*j.Result);
  base::json::PutIfNotEmpty(out, "error", j.Error);
  base::json::PutIfNotEmpty(out, "error_kind", j.ErrorKind);
  out["cancellable"] = j.Cancellable;
  return out;
}

// The inverse of ToJSON, except for "cancellable", which is not read: copyLocked works it out from
// the state whenever a job is handed out.
base::Error FromJSON(const base::json::Value& v, Job& j) {
  if (!v.is_object()) return base::json::TypeError(v, "Job");
  for (auto [key, field] : {std::pair{"id", &j.ID},
                            {"summary", &j.Summary},
                            {"reviewed_fingerprint", &j.ReviewedFingerprint},
                            {"idempotency_key", &j.IdempotencyKey},
                            {"waiting_for", &j.WaitingFor},
                            {"error", &j.Error},
                            {"error_kind", &j.ErrorKind}}) {
    if (base::Error err = base::json::Field(v, key, *field)) return err;
  }
  std::string state;
  if (base::Error err = base::json::Field(v, "state", state)) return err;
  // A record without a known state is taken as never started: the next
  // open marks it interrupted, as it does a queued one.
  j.State = ParseState(state).value_or(State::Queued);
  for (auto [key, field] : {std::pair{"created_at", &j.CreatedAt},
                            {"started_at", &j.StartedAt},
                            {"finished_at", &j.FinishedAt}}) {
    std::string text;
    if (base::Error err = base::json::Field(v, key, text)) return err;
    // An empty time leaves the field at zero, which stands for "not started" or "not ended". A
    // non-empty text that is no RFC 3339 time fails the whole record.
    if (text.empty()) continue;
    auto t = base::ParseRFC3339(text);
    if (!t) return t.error();
    *field = *t;
  }
  if (base::Error err = base::json::Field(
          v, "request", [&j](const base::json::Value& r) { return FromJSON(r, j.Request); })) {
    return err;
  }
  if (const base::json::Value* plan = base::json::Member(v, "plan");
      plan != nullptr && !plan->is_null()) {
    j.Plan = PlanText(*plan);
  }
  // The counters are gathered in a local and assigned only after all six were read, so j.Result is
  // not left half filled by a bad counter.
  return base::json::Field(v, "result", [&j](const base::json::Value& r) {
    pkgops::Result result;
    for (auto [key, field] : {std::pair{"installed", &result.Installed},
                              {"upgraded", &result.Upgraded},
                              {"removed", &result.Removed},
                              {"skipped", &result.Skipped},
                              {"applied", &result.Applied},
                              {"granted", &result.Granted}}) {
      if (base::Error err = base::json::Field(r, key, *field)) return err;
    }
    j.Result = result;
    return base::Error{};
  });
}

Jobs::Jobs(base::fs::Root root, const Backend& backend, std::function<void(const std::string&)> log,
           FinishFunc on_finish, Options options)
    : root_(std::move(root)),
      backend_(backend),
      log_(std::move(log)),
      on_finish_(std::move(on_finish)),
      options_(std::move(options)) {}

// The order matters: load fills the maps and settles unfinished jobs before the worker exists, so
// the worker meets only jobs submitted afterwards. The thread keeps the plain address of the
// object, which stays the same when the unique_ptr is moved to the caller.
base::Result<std::unique_ptr<Jobs>> Jobs::Open(const std::string& dir, const Backend& backend,
                                               std::function<void(const std::string&)> log,
                                               FinishFunc on_finish, Options options) {
  base::Result<base::fs::Root> root = base::fs::Root::Create(dir, 0700);
  if (!root) return std::unexpected(root.error());
  // Records and logs are read and written under it: a link would take them
  // elsewhere.
  struct stat st {};
  // lstat looks at the name itself, where stat would follow a link and report the directory behind
  // it.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(base::Errorf("{} is not a directory", dir));
  }
  std::unique_ptr<Jobs> jobs(new Jobs(std::move(*root), backend, std::move(log),
                                      std::move(on_finish), std::move(options)));
  if (base::Error err = jobs->load()) return std::unexpected(err);
  jobs->worker_ = std::thread([j = jobs.get()] { j->run(); });
  return jobs;
}

// The background context has no deadline, so destruction lasts as long as the job that is running.
Jobs::~Jobs() {
  (void)Shutdown(base::Background());
  // done_ is set shortly before the thread returns, so the join is still needed after Shutdown. It
  // also comes before the wait for finishing_: once the worker is gone, no further callback can be
  // started by it.
  if (worker_.joinable()) worker_.join();
  // The finish callbacks may refer to what the owner destroys next.
  base::MutexLock lock(mu_);
  while (finishing_ != 0) done_cv_.Wait(mu_);
}

std::string Jobs::recordName(const std::string& id) { return id + ".json"; }
std::string Jobs::logName(const std::string& id) { return id + ".log"; }

// Does not put unfinished jobs back in the queue; they end as interrupted and need a new
// submission. It bypasses finishLocked, so on_finish_ is not called for them.
base::Error Jobs::load() {
  auto entries = base::fs::ReadDir(root_.Path());
  if (!entries) return entries.error();
  base::MutexLock lock(mu_);
  for (const base::fs::DirEntry& e : *entries) {
    if (!e.name.ends_with(".json")) continue;
    std::string id = e.name.substr(0, e.name.size() - 5);
    // Skips JSON files that do not carry a job identity as their name, so they are neither read
    // nor reported.
    if (!RE2::FullMatch(id, IDPattern())) continue;
    // O_NOFOLLOW makes the open fail if the record is a link. A record that cannot be read fails
    // the whole load, while one that reads but does not parse is only logged and passed over.
    auto text = base::fs::ReadFile(root_.PathOf(recordName(id)), O_NOFOLLOW);
    if (!text) return text.error();
    Job job;
    auto value = base::json::Parse(*text);
    // The identity inside must match the file name, because later saves and removals derive the
    // file name from it and would otherwise touch another file.
    if (!value || FromJSON(*value, job) || job.ID != id) {
      log_(fmt::format("qob serve: ignoring unreadable job record {}\n", e.name));
      continue;
    }
    if (!Terminal(job.State)) {
      // Only a running job may have changed the store before the stop.
      std::string message(job.State == State::Running ? kStoppedWhile : kStoppedBefore);
      // The message above depends on the old state, so it has to be chosen before this line
      // overwrites it.
      job.State = State::Interrupted;
      job.FinishedAt = options_.clock.Now().UTC();
      job.WaitingFor.clear();
      job.ErrorKind = "interrupted";
      job.Error = message;
      appendLog(id, "== " + message);
      saveLocked(job);
    }
    // Lets a retry after a restart find its job again. Only the job's own key is in the record;
    // keys that joined it later are not. This must stay before the move below, which empties job.
    if (!job.IdempotencyKey.empty()) by_key_[job.IdempotencyKey] = {id, job.ReviewedFingerprint};
    jobs_[id] = std::move(job);
  }
  pruneHistoryLocked();
  return {};
}

// Cancellable is set only on the copy. The entry in jobs_ keeps its default, so the flag cannot
// fall behind the state.
Job Jobs::copyLocked(const Job& job) const {
  Job copy = job;
  copy.Cancellable = job.State == State::Queued || job.State == State::Waiting;
  return copy;
}

// A failed write is only logged: the job goes on in memory and the file keeps its previous
// content. Because mu_ is held, records are written in the order in which the states changed.
void Jobs::saveLocked(const Job& job) {
  // Whether a job can be cancelled is told live; a record read after a
  // restart must not claim it.
  Job stored = job;
  stored.Cancellable = false;
  auto text = base::json::Encode(ToJSON(stored));
  base::Error err = text ? root_.WriteFileAtomic(recordName(job.ID), *text + "\n",
                                                 "." + recordName(job.ID) + ".tmp*", 0600)
                         : text.error();
  if (err) log_(fmt::format("qob serve: saving job {}: {}\n", job.ID, err));
}

// Opens the file anew for each call and does not take mu_, so it can be called both with the mutex
// held and from the step output of runSteps. Text without a final newline gets one, so the next
// entry starts on its own line.
void Jobs::appendLog(const std::string& id, std::string_view text) const {
  std::string line(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  auto fd = root_.OpenFile(logName(id), O_WRONLY | O_CREAT | O_APPEND, 0600);
  base::Error err =
      fd ? base::fs::WriteAll(fd->get(), line, root_.PathOf(logName(id))) : fd.error();
  if (err) log_(fmt::format("qob serve: job {} log: {}\n", id, err));
}

void Jobs::pruneHistoryLocked(const std::string& keep_id) {
  if (jobs_.size() <= maxKeptJobs) return;
  std::vector<std::string> ended;
  for (const auto& [id, job] : jobs_) {
    if (Terminal(job.State) && id != keep_id)
      ended.push_back(id);  // the map keeps them in ascending order
  }
  // Only ended jobs can go, so the total may stay above the limit: with 203 jobs of which 2 have
  // ended, the excess is min(3, 2) = 2 and 201 remain.
  std::size_t excess = std::min(jobs_.size() - maxKeptJobs, ended.size());
  for (std::size_t i = 0; i < excess; ++i) {
    const std::string& id = ended[i];
    // A job can be known under several keys, since others may have joined it. All of them must go
    // with it, or Submit would look up a key whose job is gone and jobs_.at would throw.
    std::erase_if(by_key_, [&id](const auto& entry) { return entry.second.id == id; });
    jobs_.erase(id);
    (void)root_.Remove(recordName(id));
    (void)root_.Remove(logName(id));
  }
}

// The checks run from the most specific to the least: the key, then an identical unfinished
// request, then room in the queue. A retry or a second click is therefore still answered when the
// queue is full.
base::Result<Jobs::Submitted> Jobs::Submit(const pkgops::Request& request,
                                           const std::string& fingerprint, const std::string& key) {
  base::MutexLock lock(mu_);
  if (closed_) return std::unexpected(ErrShuttingDown);
  if (auto known = by_key_.find(key); known != by_key_.end()) {
    const Job& job = jobs_.at(known->second.id);
    // The fingerprint is compared with the one sent under this key, not with the job's own,
    // because a key that joined a job may have come with a different one.
    if (job.Request == request && known->second.fingerprint == fingerprint) {
      return Submitted{copyLocked(job), false};
    }
    return std::unexpected(ErrIdempotencyConflict);
  }
  // A second click (or tab) on the same change joins the job already on its
  // way instead of queueing it twice.
  for (const auto& [id, job] : jobs_) {
    if (!Terminal(job.State) && job.Request == request) {
      // The joined job keeps the fingerprint it was created with, and the worker compares the
      // fresh plan with that one. The fingerprint given here serves only to recognise a retry of
      // this key.
      by_key_[key] = {id, fingerprint};
      return Submitted{copyLocked(job), false};
    }
  }
  // Counts just the jobs still in the queue; the one the worker has taken is no longer in it. With
  // 20 queued and one running, the next new request is refused.
  if (queue_.size() >= maxQueuedJobs) return std::unexpected(ErrQueueFull);
  base::Time now = options_.clock.Now().UTC();
  std::string id = NewID(now);
  // Identities name files: two submissions in one second must differ.
  while (jobs_.contains(id)) id = NewID(now);
  Job job{.ID = id,
          .Request = request,
          .Summary = summarize(request),
          .ReviewedFingerprint = fingerprint,
          .IdempotencyKey = key,
          .State = State::Queued,
          .CreatedAt = now};
  // The map, the key and the queue are filled under one lock, so the worker cannot see an identity
  // in queue_ that jobs_ lacks.
  jobs_[id] = job;
  by_key_[key] = {id, fingerprint};
  queue_.push_back(id);
  saveLocked(job);
  appendLog(id, "== queued: " + job.Summary);
  pruneHistoryLocked();
  wake_.NotifyOne();
  return Submitted{copyLocked(job), true};
}

std::vector<Job> Jobs::List() const {
  base::MutexLock lock(mu_);
  std::vector<Job> out;
  // Walks the map backwards, as its keys ascend with the time of submission.
  for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) out.push_back(copyLocked(it->second));
  return out;
}

base::Result<Job> Jobs::Get(const std::string& id) const {
  base::MutexLock lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::unexpected(ErrJobNotFound);
  return copyLocked(it->second);
}

base::Partial<Job> Jobs::Cancel(const std::string& id) {
  base::MutexLock lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return {Job{}, ErrJobNotFound};
  Job& job = it->second;
  // The identity leaves queue_ under the same lock that ends the job, so the worker cannot pick it
  // up afterwards.
  if (job.State == State::Queued) {
    std::erase(queue_, id);
    finishLocked(job, {State::Cancelled, "cancelled", std::string(kNothingChanged)});
    return {copyLocked(job), {}};
  }
  // Only asks for the end and returns at once. After the wait has ended without the lock, the job
  // still says waiting for a moment but has no entry in waits_; a cancel then changes nothing and
  // the end already on its way stands.
  if (job.State == State::Waiting) {
    // The worker ends the job when its wait for the store lock returns; the
    // first cause to end the wait is the one it reports.
    if (auto w = waits_.find(id); w != waits_.end() && w->second.cause == WaitCause::None) {
      w->second.cause = WaitCause::Cancelled;
      w->second.cancel();
    }
    return {copyLocked(job), {}};
  }
  if (job.State == State::Running) return {copyLocked(job), ErrNotCancellable};
  return {copyLocked(job), ErrJobFinished};
}

// The mutex covers only the lookup, so reading a large log does not hold up the queue. The file
// may be pruned in between, which then looks the same as a log that was not yet written.
base::Result<Jobs::Chunk> Jobs::ReadLog(const std::string& id, int64_t offset) const {
  {
    base::MutexLock lock(mu_);
    if (!jobs_.contains(id)) return std::unexpected(ErrJobNotFound);
  }
  if (offset < 0) offset = 0;
  auto fd = root_.OpenFile(logName(id), O_RDONLY);
  if (!fd) {
    if (base::fs::IsNotExist(fd.error())) return Chunk{"", 0};
    return std::unexpected(fd.error());
  }
  struct stat st {};
  // At or past the end the caller gets its own offset back and can ask again from there once more
  // text has been added.
  if (::fstat(fd->get(), &st) == 0 && offset >= st.st_size) return Chunk{"", offset};
  std::string buf(maxLogChunk, '\0');
  std::size_t got = 0;
  while (got < buf.size()) {
    // pread may return less than asked for, so the loop goes on until the buffer is full or the
    // end is reached. A signal that interrupts it is no error and the read is repeated.
    ssize_t n = ::pread(fd->get(), buf.data() + got, buf.size() - got, offset + got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return std::unexpected(base::fs::MakePathError("read", root_.PathOf(logName(id)), errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  buf.resize(got);
  // A chunk that ends inside a character leaves it for the next read, so
  // both chunks stay valid UTF-8.
  if (got == maxLogChunk) buf.resize(CompleteUTF8(buf));
  // The new offset counts the bytes kept, not those read. If a full chunk from offset 0 ends with
  // two bytes of a three-byte character, 65534 bytes are returned and the next read starts at
  // 65534, at the character's lead byte.
  return Chunk{buf, offset + static_cast<int64_t>(buf.size())};
}

// May be called again: the first call closes the queue and later ones only wait. A caller whose
// ctx ran out can thus try once more, and the destructor can follow an explicit shutdown.
base::Error Jobs::Shutdown(const base::Context& ctx) {
  base::MutexLock lock(mu_);
  if (!closed_) {
    closed_ = true;
    // finishLocked does not touch queue_, so the loop stays valid; the queue is emptied in one go
    // afterwards. Queued jobs are not terminal, so pruning along the way cannot remove one that is
    // still to come.
    for (const std::string& id : queue_) {
      finishLocked(jobs_.at(id), {State::Interrupted, "interrupted", std::string(kStoppedBefore)});
    }
    queue_.clear();
    for (auto& [id, wait] : waits_) {
      // A cancel by the user that came first keeps its cause, so that job ends as cancelled and
      // not as interrupted.
      if (wait.cause == WaitCause::None) wait.cause = WaitCause::Shutdown;
      wait.cancel();
    }
    stopping_ = true;
    wake_.NotifyAll();
  }
  // Wait for the worker, waking up to look at ctx.
  auto stop_wait = ctx.OnCancel([this] {
    // Taking the mutex before the signal keeps it from falling between the test of ctx.Done() and
    // the start of the wait below, where it would be lost.
    base::MutexLock l(mu_);
    done_cv_.NotifyAll();
  });
  while (!done_ && !ctx.Done()) done_cv_.Wait(mu_);
  // Only this wait is given up. The running job goes on and the worker still ends after it.
  if (!done_) return base::Errorf("a job is still running: {}", ctx.Err());
  return {};
}

void Jobs::run() {
  while (std::optional<Next> next = takeNext()) runJob(*next);
}

std::optional<Jobs::Next> Jobs::takeNext() {
  base::MutexLock lock(mu_);
  // After the shutdown the queue is empty and stays so: the worker ends.
  while (queue_.empty() || closed_) {
    if (stopping_) {
      done_ = true;
      done_cv_.NotifyAll();
      return std::nullopt;
    }
    wake_.Wait(mu_);
  }
  // Leaving the queue, gaining an entry in waits_ and turning to Waiting happen under one lock.
  // Cancel therefore finds the job either in the queue or with a wait that it can end.
  Next next{.id = queue_.front()};
  queue_.erase(queue_.begin());
  std::tie(next.wait_ctx, next.cancel) = base::WithCancel(base::Background());
  waits_[next.id] = Wait{next.cancel, WaitCause::None};
  Job& job = jobs_.at(next.id);
  job.State = State::Waiting;
  saveLocked(job);
  return next;
}

void Jobs::runJob(const Next& next) {
  // Declared outside the guarded call, so the store lock is released below even when a fault ends
  // work after the lock was taken.
  ReleaseFunc release;
  Outcome end = guarded([&] { return work(next, release); });
  next.cancel();
  // The end is on record before the store lock is free for another
  // operation.
  recordEnd(next.id, end);
  if (release) release();
}

Jobs::Outcome Jobs::work(const Next& next, ReleaseFunc& release) {
  auto lock = takeStoreLock(next);
  if (!lock) return lock.error();
  // Handed to the caller before planning begins, so that every later way out, an error or an
  // exception, leaves runJob with something to release.
  release = std::move(*lock);
  auto plan = planAgainAndCompare(next.id);
  if (!plan) return plan.error();
  return runSteps(next.id, *plan);
}

std::expected<ReleaseFunc, Jobs::Outcome> Jobs::takeStoreLock(const Next& next) {
  const std::string& id = next.id;
  std::string summary;
  {
    base::MutexLock lock(mu_);
    summary = jobs_.at(id).Summary;
  }
  // Must be called without mu_: the wait can be long, and the callback for a busy lock takes mu_
  // itself. The summary was copied beforehand for the same reason.
  auto release = backend_.Lock(
      next.wait_ctx, "qob serve: " + summary, [this, &id](const store::LockHolder& holder) {
        base::MutexLock lock(mu_);
        Job& job = jobs_.at(id);
        job.WaitingFor = holder.String();
        saveLocked(job);
        appendLog(id, "== waiting for another qob operation to finish (" + job.WaitingFor + ")");
      });
  base::MutexLock lock(mu_);
  // The cause is read before the entry is erased, and it matters only if the wait ended without
  // the lock. With no cause set, the lock itself failed and its own message is reported.
  WaitCause cause = waits_[id].cause;
  waits_.erase(id);
  if (!release) {
    if (cause == WaitCause::Cancelled) {
      return std::unexpected(Outcome{State::Cancelled, "cancelled", std::string(kNothingChanged)});
    }
    if (cause == WaitCause::Shutdown) {
      return std::unexpected(
          Outcome{State::Interrupted, "interrupted", std::string(kStoppedBefore)});
    }
    return std::unexpected(
        Outcome{State::Failed, "lock",
                "Could not take the package store lock: " + release.error().message()});
  }
  Job& job = jobs_.at(id);
  // Set under the same lock that removed the wait, so from here Cancel answers ErrNotCancellable.
  // The save comes before any step is run: after a stop, load tells by this state whether the
  // store may have been changed.
  job.State = State::Running;
  job.StartedAt = options_.clock.Now().UTC();
  job.WaitingFor.clear();
  saveLocked(job);
  appendLog(id, "== started");
  return std::move(*release);
}

std::expected<pkgops::Plan, Jobs::Outcome> Jobs::planAgainAndCompare(const std::string& id) {
  pkgops::Request request;
  std::string reviewed;
  {
    base::MutexLock lock(mu_);
    request = jobs_.at(id).Request;
    reviewed = jobs_.at(id).ReviewedFingerprint;
  }
  // Planning again is bounded: a registry that stops answering fails the
  // job unchanged instead of holding the worker and the store lock.
  auto [plan_ctx, cancel_plan] = base::WithTimeout(base::Background(), options_.plan_timeout);
  // Runs with the store lock held, so other operations that respect the lock cannot change the
  // store between this plan and its execution. The mutex is free meanwhile, and the queue can
  // still be listed and added to.
  auto plan = backend_.Plan(plan_ctx, request);
  cancel_plan();
  if (!plan) {
    return std::unexpected(
        Outcome{State::Failed, errorKind(plan.error()),
                "Planning again failed before anything was changed: " + plan.error().message()});
  }
  std::string fingerprint = pkgops::FingerprintOf(*plan);
  {
    base::MutexLock lock(mu_);
    Job& job = jobs_.at(id);
    // Recorded before the comparison, so a job that fails because its plan changed still shows the
    // plan it found.
    job.Plan = PlanText(PlanJSON(*plan));
    saveLocked(job);
  }
  // Equal fingerprints let the job go on even if some packages could not be checked; those matter
  // only as the explanation of a difference.
  if (fingerprint != reviewed) {
    if (!plan->Unchecked.empty()) {
      auto [kind, message] = UncheckedFailure(*plan);
      return std::unexpected(Outcome{State::Failed, kind, message});
    }
    return std::unexpected(Outcome{State::Failed, "plan_changed", std::string(kPlanChanged)});
  }
  // Blockers are looked at only once the plan is known to be the reviewed one. Only the first is
  // reported.
  if (!plan->Blockers.empty()) {
    return std::unexpected(Outcome{State::Failed, "blocked", plan->Blockers.front().Message});
  }
  appendLog(id, "== plan unchanged since the review (" + fingerprint + ")");
  return std::move(*plan);
}

Jobs::Outcome Jobs::runSteps(const std::string& id, const pkgops::Plan& plan) {
  // Passes the output of the steps to the job's log as it comes, so ReadLog can follow a running
  // job.
  struct LogWriter : base::Writer {
    const Jobs* jobs;
    const std::string* id;
    base::Error Write(std::string_view data) override {
      jobs->appendLog(*id, data);
      // Reports success even if the log could not be written, so a full disk under the logs does
      // not stop steps halfway.
      return {};
    }
    base::Error Flush() override { return {}; }
  } out;
  out.jobs = this;
  out.id = &id;
  // Not bounded by the serving context: steps once begun run to their end,
  // so that a stop never leaves the store half changed.
  auto [result, err] = backend_.Execute(base::Background(), plan, out);
  {
    base::MutexLock lock(mu_);
    // Kept for failed runs too, since some steps may have been applied. It reaches the record with
    // the save in finishLocked.
    jobs_.at(id).Result = result;
  }
  if (err) {
    std::string message = err.message();
    // With 2 installed before the error the sentence is added; if packages were merely skipped,
    // Done gives 0 and the message stays as it is.
    if (Done(result) > 0) message += " (the steps logged before this one were applied)";
    return {State::Failed, errorKind(err), message};
  }
  return {State::Succeeded, "", ""};
}

void Jobs::recordEnd(const std::string& id, const Outcome& outcome) {
  base::MutexLock lock(mu_);
  // A fault inside the store-lock wait leaves the wait behind.
  waits_.erase(id);
  Job& job = jobs_.at(id);
  // Guards against ending a job twice, which would overwrite its first outcome and run the finish
  // callback again.
  if (!Terminal(job.State)) finishLocked(job, outcome);
}

// The common end of a job for the worker, Cancel and Shutdown. The state must be set before the
// save and the copy for the callback, as both are taken from the job itself.
void Jobs::finishLocked(Job& job, const Outcome& outcome) {
  job.State = outcome.State;
  job.FinishedAt = options_.clock.Now().UTC();
  job.WaitingFor.clear();
  job.ErrorKind = outcome.Kind;
  job.Error = outcome.Message;
  const std::string state(Text(outcome.State));
  // Gives "== succeeded" for an outcome without a message and, for example, "== failed: " followed
  // by the message otherwise.
  appendLog(job.ID,
            outcome.Message.empty() ? "== " + state : "== " + state + ": " + outcome.Message);
  saveLocked(job);
  log_(fmt::format("qob serve: job {} ({}): {}\n", job.ID, job.Summary, state));
  if (on_finish_) {
    // Counted before the thread exists and under mu_, so the destructor cannot see zero while a
    // callback is about to start.
    ++finishing_;
    // On a thread of its own: the callback may call back into the server,
    // and the caller holds mu_.
    std::thread([this, copy = copyLocked(job)] {
      // Works on a copy made before the thread began, so later changes to the job or its removal
      // from the history do not reach it. The count drops only after the callback has returned.
      on_finish_(copy);
      base::MutexLock lock(mu_);
      if (--finishing_ == 0) done_cv_.NotifyAll();
    }).detach();
  }
  // The job just ended may now be the oldest ended one. It is kept out of the pruning because
  // callers such as Cancel still use their reference to it after this returns.
  pruneHistoryLocked(job.ID);
}

}  // namespace qob::serve
