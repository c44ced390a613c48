/*
 * Runs the job queue against a temporary directory and a scripted backend, and checks the states,
 * errors, logs and record files that come out. A test sets the script or takes the store lock
 * first, submits an upgrade with the fingerprint of the plan it expects, then waits for the job's
 * ID to turn up in the script's finished list. That list and the script's settings are shared with
 * the queue's callbacks and guarded by the script's mutex. The tests of loading write record files
 * by hand while no queue is open, because records are read when one opens.
 */
#include "internal/serve/jobs.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/json.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/oci/errors.hpp"
#include "internal/serve/test_backend.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::serve {
namespace {

using testing::FakeBackend;
using testing::PlanFor;
using testing::Script;

class JobsTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void TearDown() override {
    // A test may stop early with an execution still held, so that is released before the shutdown.
    // jobs_ is null when Open failed, since ASSERT leaves only the function it stands in.
    Release();
    if (jobs_) {
      ASSERT_FALSE(jobs_->Shutdown(base::Background()));
    }
  }
  void Open(Jobs::Options options = {}) {
    auto jobs = Jobs::Open(
        dir_.Path("state/jobs"), backend_,
        [this](const std::string& line) {
          std::lock_guard l(log_mu_);
          log_ += line;
        },
        [this](const Job& job) {
          // The ID is recorded under the script's mutex and the waiters are woken while it is
          // held, so Finished cannot miss the end of a job.
          base::MutexLock l(script_.mu);
          script_.finished.push_back(job.ID);
          script_.cv.NotifyAll();
        },
        std::move(options));
    ASSERT_TRUE(jobs) << jobs.error().message();
    jobs_ = std::move(*jobs);
  }
  // Closes the queue and destroys it before opening a new one, so two never work on the same
  // directory. The new queue knows only what the old one left on disk, while script_ and its
  // finished list carry over.
  void Restart(Jobs::Options options = {}) {
    ASSERT_FALSE(jobs_->Shutdown(base::Background()));
    jobs_.reset();
    Open(std::move(options));
  }
  static pkgops::Request Upgrade(const std::string& name) {
    return {.Kind = "upgrade", .Name = name};
  }
  // The fingerprint a client would send after reviewing the plan for this version. A job runs only
  // if planning again gives the same one, so the version here has to match the script's unless a
  // test wants the mismatch.
  std::string Fingerprint(const pkgops::Request& r, const std::string& version = "2.0.0") {
    return pkgops::FingerprintOf(PlanFor(r, version));
  }
  Job Submit(const std::string& name, const std::string& key) {
    auto s = jobs_->Submit(Upgrade(name), Fingerprint(Upgrade(name)), key);
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    // After a failure the caller gets an empty Job.
    EXPECT_TRUE(s) << s.error().message();
    return s ? s->Job : Job{};
  }
  // Waits until the job has ended and returns it.
  Job Finished(const std::string& id) {
    script_.Await([&] {
      return std::find(script_.finished.begin(), script_.finished.end(), id) !=
             script_.finished.end();
    });
    // Fetches the job anew, since the copy that Submit returned does not change. The ID has to be
    // known still: the result is dereferenced unchecked.
    return *jobs_->Get(id);
  }
  // Holds the store lock as another qob would.
  void HoldLock() {
    // This is the home directory the fake backend was given, so the queue's jobs meet this lock.
    // The command text is what a waiting job later shows in WaitingFor.
    auto lock = store::TryLock(dir_.Path("home"), "qob install other");
    ASSERT_TRUE(lock) << lock.error().message();
    other_ = std::move(*lock);
  }
  void Release() {
    {
      // The flag changes under the mutex and the wake-up follows, so a woken execution finds it
      // already cleared.
      base::MutexLock l(script_.mu);
      script_.hold_execute = false;
    }
    script_.Notify();
  }
  std::string Log(const std::string& id) {
    auto chunk = jobs_->ReadLog(id, 0);
    return chunk ? chunk->Text : "";
  }

  tests::support::TempDir dir_;
  Script script_;
  // Takes script_ in its constructor, so it has to be declared after it.
  FakeBackend backend_{dir_.Path("home"), script_};
  std::mutex log_mu_;
  std::string log_;
  store::Lock other_;
  // Declared last and so destroyed first: the queue's callbacks use script_, log_mu_ and log_,
  // which have to outlive it.
  std::unique_ptr<Jobs> jobs_;
};

// Each state has one text form, the one answers and records carry.
TEST(JobStateTest, TextForms) {
  const std::pair<State, std::string_view> cases[] = {
      {State::Queued, "queued"},           {State::Waiting, "waiting"},
      {State::Running, "running"},         {State::Succeeded, "succeeded"},
      {State::Failed, "failed"},           {State::Cancelled, "cancelled"},
      {State::Interrupted, "interrupted"},
  };
  for (auto [state, text] : cases) {
    EXPECT_EQ(Text(state), text);
    EXPECT_EQ(ParseState(text), state) << text;
  }
  // Only an exact text is a state: the empty text, another case, an unknown word and a trailing
  // blank all give nullopt.
  for (std::string_view other : {"", "Queued", "done", "running "}) {
    EXPECT_EQ(ParseState(other), std::nullopt) << other;
  }
}

TEST_F(JobsTest, RunsAJobAndRecordsIt) {
  Job job = Submit("app", "key-00000001");
  EXPECT_EQ(job.State, State::Queued);
  EXPECT_TRUE(job.Cancellable);
  // Date, time and eight hex digits, as in 20260101T000000-0000000a. The ID is also the stem of
  // the job's .json and .log files.
  EXPECT_TRUE(RE2::FullMatch(job.ID, "^[0-9]{8}T[0-9]{6}-[0-9a-f]{8}$"));
  Job done = Finished(job.ID);
  EXPECT_EQ(done.State, State::Succeeded);
  EXPECT_FALSE(done.Cancellable);
  ASSERT_TRUE(done.Result);
  EXPECT_EQ(done.Result->Upgraded, 1);
  EXPECT_FALSE(done.Plan.empty());
  std::string fp = Fingerprint(Upgrade("app"));
  // The whole log is compared, so an extra, missing or reordered line fails. The fingerprint in it
  // is the submitted one, as planning again gave the same plan.
  EXPECT_EQ(Log(job.ID),
            "== queued: upgrade app\n== started\n== plan unchanged since the review (" + fp +
                ")\nstep one\n== succeeded\n");
  {
    std::lock_guard l(log_mu_);
    EXPECT_NE(log_.find("qob serve: job " + job.ID + " (upgrade app): succeeded\n"),
              std::string::npos);
  }
  auto record = base::fs::ReadFile(dir_.Path("state/jobs/" + job.ID + ".json"));
  ASSERT_TRUE(record);
  base::json::Value r = base::json::Value::parse(*record);
  EXPECT_EQ(r["state"], "succeeded");
  EXPECT_EQ(r["cancellable"], false);
  // Options left at their defaults do not appear in the record: of the request only kind and name
  // are written.
  EXPECT_EQ(r["request"].dump(), R"({"kind":"upgrade","name":"app"})");
  EXPECT_TRUE(r["created_at"].get<std::string>().ends_with("Z"));
}

TEST_F(JobsTest, IdempotentSubmissions) {
  HoldLock();  // the first job waits, so the others stay unfinished
  Job first = Submit("app", "key-00000001");
  // Once the lock wait is counted, the first job has left the queue and stays unfinished until
  // other_ is unlocked.
  script_.Await([&] { return script_.lock_waits == 1; });

  auto again = jobs_->Submit(Upgrade("app"), Fingerprint(Upgrade("app")), "key-00000001");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Created);
  EXPECT_EQ(again->Job.ID, first.ID);

  // A key is bound to the request and the fingerprint together. Here the request differs, in the
  // next call only the fingerprint, and either one is a conflict.
  auto other_request =
      jobs_->Submit(Upgrade("other"), Fingerprint(Upgrade("other")), "key-00000001");
  ASSERT_FALSE(other_request);
  EXPECT_TRUE(base::Is(other_request.error(), ErrIdempotencyConflict));
  auto other_fp = jobs_->Submit(Upgrade("app"), std::string(24, '0'), "key-00000001");
  ASSERT_FALSE(other_fp);
  EXPECT_TRUE(base::Is(other_fp.error(), ErrIdempotencyConflict));

  // A new key for an identical unfinished request gives that job.
  auto same = jobs_->Submit(Upgrade("app"), std::string(24, '1'), "key-00000002");
  ASSERT_TRUE(same);
  // The fingerprint of ones is not the first job's, yet no conflict arises: under a new key it is
  // enough that the request equals that of an unfinished job.
  EXPECT_FALSE(same->Created);
  EXPECT_EQ(same->Job.ID, first.ID);

  (void)other_.Unlock();
  Finished(first.ID);
  // The key that was answered with the first job is kept for it: a retry
  // under it gets that job, ended as it is, and not a new one; under it
  // another fingerprint is a conflict.
  auto retry = jobs_->Submit(Upgrade("app"), std::string(24, '1'), "key-00000002");
  ASSERT_TRUE(retry);
  EXPECT_FALSE(retry->Created);
  EXPECT_EQ(retry->Job.ID, first.ID);
  auto retry_fp = jobs_->Submit(Upgrade("app"), std::string(24, '2'), "key-00000002");
  ASSERT_FALSE(retry_fp);
  EXPECT_TRUE(base::Is(retry_fp.error(), ErrIdempotencyConflict));
  // Once ended, the same request makes a new job; the old key still
  // names the old one, also after a restart.
  Job second = Submit("app", "key-00000003");
  EXPECT_NE(second.ID, first.ID);
  Finished(second.ID);
  // From here on the keys can come only from the record files, so this shows that they are stored
  // with the jobs.
  Restart();
  auto reloaded = jobs_->Submit(Upgrade("app"), Fingerprint(Upgrade("app")), "key-00000001");
  ASSERT_TRUE(reloaded);
  EXPECT_FALSE(reloaded->Created);
  EXPECT_EQ(reloaded->Job.ID, first.ID);
  EXPECT_EQ(reloaded->Job.State, State::Succeeded);
}

TEST_F(JobsTest, FullQueue) {
  HoldLock();
  Job waiting = Submit("w", "key-waiting");
  // Without this wait the first job might still take a place in the queue, and the last of the 20
  // submissions below could be refused.
  script_.Await([&] { return script_.lock_waits == 1; });
  std::vector<Job> queued;
  for (int i = 0; i < 20; ++i)
    queued.push_back(Submit("p" + std::to_string(i), "key-q-" + std::to_string(i)));
  // One job waits for the lock and 20 are queued, so the bound of 20 does not count the waiting
  // one. This is the 22nd submission and the first to be refused.
  auto full = jobs_->Submit(Upgrade("one-more"), Fingerprint(Upgrade("one-more")), "key-full");
  ASSERT_FALSE(full);
  EXPECT_TRUE(base::Is(full.error(), ErrQueueFull));
  // An identical unfinished request is looked for before the bound applies, so a full queue still
  // answers with the job it has.
  auto dup = jobs_->Submit(Upgrade("p3"), Fingerprint(Upgrade("p3")), "key-dup-3");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->Job.ID, queued[3].ID);
  // Shutting down ends the queued jobs and the wait as interrupted.
  ASSERT_FALSE(jobs_->Shutdown(base::Background()));
  for (const Job& j : jobs_->List()) {
    EXPECT_EQ(j.State, State::Interrupted) << j.Summary;
    EXPECT_EQ(j.Error, "qob serve stopped before this job started; nothing was changed.");
  }
  auto closed = jobs_->Submit(Upgrade("late"), Fingerprint(Upgrade("late")), "key-late");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(base::Is(closed.error(), ErrShuttingDown));
}

TEST_F(JobsTest, CancelInEveryState) {
  HoldLock();
  Job waiting = Submit("w", "key-waiting");
  script_.Await([&] { return script_.lock_waits == 1; });
  Job queued = Submit("q", "key-queued");

  // No worker has taken this job yet, so it ends within the call and the returned copy already
  // says Cancelled.
  auto [q, qerr] = jobs_->Cancel(queued.ID);
  EXPECT_FALSE(qerr);
  EXPECT_EQ(q.State, State::Cancelled);
  EXPECT_EQ(q.Error, "Cancelled before it started; nothing was changed.");

  auto got = jobs_->Get(waiting.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->State, State::Waiting);
  EXPECT_EQ(got->WaitingFor.find("qob install other") != std::string::npos, true)
      << got->WaitingFor;
  // For a waiting job the call only asks for the end: the returned copy still says Waiting, and
  // the state changes once the wait has stopped. The outcome is therefore read after Finished.
  auto [w, werr] = jobs_->Cancel(waiting.ID);
  EXPECT_FALSE(werr);
  EXPECT_EQ(w.State, State::Waiting);
  EXPECT_TRUE(w.Cancellable);
  Job cancelled = Finished(waiting.ID);
  EXPECT_EQ(cancelled.State, State::Cancelled);
  EXPECT_EQ(cancelled.ErrorKind, "cancelled");
  // The text is matched only up to the process number, which differs from run to run.
  EXPECT_NE(Log(waiting.ID).find("== waiting for another qob operation to finish (pid "),
            std::string::npos);

  (void)other_.Unlock();
  {
    base::MutexLock l(script_.mu);
    // Set before the job is submitted, else it could run to its end before Cancel is called.
    script_.hold_execute = true;
  }
  Job running = Submit("r", "key-running");
  script_.Await([&] { return script_.executing; });
  // Cancel returns a job along with the error, so a refusal still shows the state that caused it.
  auto [r, rerr] = jobs_->Cancel(running.ID);
  EXPECT_TRUE(base::Is(rerr, ErrNotCancellable));
  EXPECT_EQ(r.State, State::Running);
  Release();
  Finished(running.ID);
  auto [f, ferr] = jobs_->Cancel(running.ID);
  EXPECT_TRUE(base::Is(ferr, ErrJobFinished));
  auto [n, nerr] = jobs_->Cancel("20260101T000000-00000000");
  EXPECT_TRUE(base::Is(nerr, ErrJobNotFound));
}

TEST_F(JobsTest, FailuresAndTheirKinds) {
  // A new release between review and run.
  {
    base::MutexLock l(script_.mu);
    // Submit sends the fingerprint for 2.0.0 while the backend now plans 3.0.0, so the two differ
    // when the job runs.
    script_.version = "3.0.0";
  }
  Job changed = Finished(Submit("a", "key-changed").ID);
  EXPECT_EQ(changed.State, State::Failed);
  EXPECT_EQ(changed.ErrorKind, "plan_changed");
  EXPECT_EQ(changed.Error,
            "The situation changed since the plan was reviewed (another operation or a new "
            "release).");
  // The job keeps the new plan, not the reviewed one, and has no result because nothing was
  // executed.
  EXPECT_NE(changed.Plan.find("3.0.0"), std::string::npos);
  EXPECT_FALSE(changed.Result);

  // An execution that failed after one step.
  {
    base::MutexLock l(script_.mu);
    // Back to the version that Submit's fingerprint stands for. Otherwise the job would end as
    // plan_changed and never reach the execution error.
    script_.version = "2.0.0";
    script_.execute_error = cliutil::Codedf(cliutil::Kind::kAuth, "pull b: 401 unauthorized");
  }
  Job failed = Finished(Submit("b", "key-failed").ID);
  EXPECT_EQ(failed.State, State::Failed);
  EXPECT_EQ(failed.ErrorKind, "registry_auth");
  // The note in brackets is added to the backend's message because execution had begun, so earlier
  // steps may have taken effect.
  EXPECT_EQ(failed.Error,
            "pull b: 401 unauthorized (the steps logged before this one were applied)");

  // A registry that stops answering while planning again: the job fails
  // unchanged once the planning limit passes.
  Restart({.plan_timeout = std::chrono::milliseconds(50)});
  {
    base::MutexLock l(script_.mu);
    script_.hang_plan = true;
  }
  // The execution error set above is still in the script but plays no part, as the job ends while
  // planning.
  Job hung = Finished(Submit("c", "key-hung").ID);
  EXPECT_EQ(hung.State, State::Failed);
  EXPECT_EQ(
      hung.Error,
      "Planning again failed before anything was changed: describe: context deadline exceeded");
}

// A run-time fault while taking the lock, planning or executing ends that
// job as an internal failure; the worker goes on with the next job, which
// gets the store lock.
// A registry that fails between the review and the run makes the fresh
// plan differ; the job reports that registry's failure, not a changed
// situation.
TEST_F(JobsTest, ARegistryThatFailsAfterTheReviewFailsTheJobWithItsError) {
  // One registry failure with the kind and the full text the job should end with. The kind follows
  // from the error's chain, not its message: "locked" is registry_auth through the 401 response it
  // wraps, "gone" wraps nothing and is a plain error.
  struct Case {
    std::string name;
    base::Error cause;
    std::string kind, error;
  };
  const std::vector<Case> cases = {
      {"gone", base::NewError("registry 127.0.0.1:5000: connection refused"), "error",
       "Could not check gone for updates: registry 127.0.0.1:5000: connection refused. Nothing "
       "was changed; review the plan again once the registry answers."},
      {"locked",
       // The registry's answer is the cause, as the update check keeps it.
       base::NewError(
           "registry 127.0.0.1:5000: credentials refused (401 Unauthorized); run qob "
           "login 127.0.0.1:5000",
           {oci::NewResponseError("GET", "http://127.0.0.1:5000/v2/locked/tags/list", 401, "")}),
       "registry_auth",
       "Could not check locked for updates: registry 127.0.0.1:5000: credentials refused (401 "
       "Unauthorized); run qob login 127.0.0.1:5000. Nothing was changed; review the plan again "
       "once the registry answers."},
      // Bytes from a registry that are no UTF-8 are kept in the job's
      // error, and its record is written and read again.
      {"garbled", base::NewError("registry 127.0.0.1:5000: \xff\xfe\xc3 answer"), "error",
       "Could not check garbled for updates: registry 127.0.0.1:5000: \xff\xfe\xc3 answer. "
       "Nothing was changed; review the plan again once the registry answers."},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    {
      base::MutexLock l(script_.mu);
      // Replaces the whole list, so just the package of this case counts as unchecked.
      script_.unchecked = {{c.name, c.cause}};
    }
    Job job = Finished(Submit(c.name, "key-" + c.name).ID);
    ids.push_back(job.ID);
    EXPECT_EQ(job.State, State::Failed) << c.name;
    EXPECT_EQ(job.ErrorKind, c.kind) << c.name;
    EXPECT_EQ(job.Error, c.error);
    EXPECT_NE(job.Plan.find(c.name), std::string::npos) << c.name << ": " << job.Plan;
  }
  // Reads the records back from disk. A record that the raw bytes of "garbled" had made unreadable
  // would be missing from Get below.
  Restart();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto job = jobs_->Get(ids[i]);
    ASSERT_TRUE(job) << cases[i].name;
    EXPECT_EQ(job->State, State::Failed) << cases[i].name;
    EXPECT_NE(job->Plan.find(cases[i].name), std::string::npos) << cases[i].name;
  }
}

TEST_F(JobsTest, RunTimeFaultEndsTheJobNotTheQueue) {
  // Each round makes one backend call fault, then runs a second job without a fault. For "lock"
  // the first job ends with "internal error: lock fault".
  for (std::string call : {"lock", "plan", "execute"}) {
    {
      base::MutexLock l(script_.mu);
      script_.fault_in = call;
    }
    Job faulted = Finished(Submit("f-" + call, "key-fault-" + call).ID);
    EXPECT_EQ(faulted.State, State::Failed) << call;
    EXPECT_EQ(faulted.ErrorKind, "internal") << call;
    EXPECT_EQ(faulted.Error, "internal error: " + call + " fault");
    {
      base::MutexLock l(script_.mu);
      script_.fault_in.clear();
    }
    Job next = Finished(Submit("n-" + call, "key-next-" + call).ID);
    // Success needs the store lock, so this also shows that the faulted job did not keep it.
    EXPECT_EQ(next.State, State::Succeeded) << call << ": " << next.Error;
  }
}

TEST_F(JobsTest, ReadLogChunks) {
  // Keeps the job waiting, so that it does not go on to write to the log while the test replaces
  // the file.
  HoldLock();
  Job job = Submit("app", "key-log");
  script_.Await([&] { return script_.lock_waits == 1; });
  std::string path = dir_.Path("state/jobs/" + job.ID + ".log");
  // 65535 ASCII bytes, then a two-byte character across the chunk end.
  std::string text = std::string(65535, 'a') + "\xc3\xa9" + "tail";
  ASSERT_FALSE(base::fs::WriteFile(path, text, 0600));
  auto first = jobs_->ReadLog(job.ID, 0);
  ASSERT_TRUE(first);
  // A cut at 64 KiB, 65536 bytes, would fall between the two bytes of the character. The chunk
  // ends before it instead, at 65535, and the next one starts with the whole character.
  EXPECT_EQ(first->Text.size(), 65535u);
  EXPECT_EQ(first->Offset, 65535);
  auto second = jobs_->ReadLog(job.ID, first->Offset);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Text, "\xc3\xa9tail");
  // A negative offset reads from the start, so this gives the first chunk again.
  auto negative = jobs_->ReadLog(job.ID, -5);
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->Offset, 65535);
  // Reading at the end, offset 65541 here, is no error but an empty chunk, as a reader that polls
  // for more will see.
  auto end = jobs_->ReadLog(job.ID, static_cast<int64_t>(text.size()));
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Text, "");

  ASSERT_EQ(::unlink(path.c_str()), 0);
  // With the log file gone the offset falls back from 10 to 0, so a reader starts over. Only an
  // unknown job is an error.
  auto missing = jobs_->ReadLog(job.ID, 10);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Text, "");
  EXPECT_EQ(missing->Offset, 0);
  EXPECT_TRUE(base::Is(jobs_->ReadLog("20260101T000000-00000000", 0).error(), ErrJobNotFound));
  (void)other_.Unlock();
}

// A record whose state is not one of the known texts is taken as never
// started, as a queued one is.
TEST_F(JobsTest, LoadMarksARecordOfAnUnknownStateInterrupted) {
  // The queue that SetUp opened has to be gone first, as records are read on opening.
  ASSERT_FALSE(jobs_->Shutdown(base::Background()));
  jobs_.reset();
  const std::string id = "20260101T000000-0000000a";
  base::json::Value record = ToJSON(Job{.ID = id, .Request = Upgrade("app"), .Summary = "s"});
  // Written into the JSON directly, since no State value has this text.
  record["state"] = "paused";
  ASSERT_FALSE(
      base::fs::WriteFile(dir_.Path("state/jobs/" + id + ".json"), record.dump() + "\n", 0600));
  Open();
  auto job = jobs_->Get(id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->State, State::Interrupted);
  EXPECT_EQ(job->Error, "qob serve stopped before this job started; nothing was changed.");
}

TEST_F(JobsTest, LoadMarksUnfinishedJobsAndPrunes) {
  ASSERT_FALSE(jobs_->Shutdown(base::Background()));
  jobs_.reset();
  // Writes a record as a queue would have left it. All get the same creation time, so only the IDs
  // tell old from new: those starting with 2025 sort before those starting with 2026.
  auto write = [&](const std::string& id, State state, const std::string& key) {
    Job j{.ID = id,
          .Request = Upgrade("x" + id),
          .Summary = "s",
          .IdempotencyKey = key,
          .State = state,
          .CreatedAt = base::Time::Unix(1700000000)};
    ASSERT_FALSE(base::fs::WriteFile(dir_.Path("state/jobs/" + id + ".json"),
                                     base::json::Encode(ToJSON(j)).value() + "\n", 0600));
  };
  write("20260101T000000-00000001", State::Running, "key-running");
  write("20260101T000000-00000002", State::Waiting, "key-waiting");
  write("20260101T000000-00000003", State::Queued, "key-queued");
  // Named after another job than the one inside.
  write("20260101T000000-00000004", State::Succeeded, "key-bad");
  // The file is now named ...05 while the record inside says ...04, which makes it unreadable to
  // the queue.
  ASSERT_EQ(::rename(dir_.Path("state/jobs/20260101T000000-00000004.json").c_str(),
                     dir_.Path("state/jobs/20260101T000000-00000005.json").c_str()),
            0);
  // With the three unfinished jobs above this makes 202 valid records, two more than are kept.
  for (int i = 0; i < 199; ++i) {
    write(fmt::format("20250101T000000-{:08x}", i), State::Succeeded, fmt::format("key-old-{}", i));
  }
  Open();
  auto running = jobs_->Get("20260101T000000-00000001");
  ASSERT_TRUE(running);
  EXPECT_EQ(running->State, State::Interrupted);
  // A job that was running may have changed something, so its text differs from that of the
  // waiting and queued ones.
  EXPECT_TRUE(running->Error.starts_with("qob serve stopped while this job was running."));
  EXPECT_EQ(jobs_->Get("20260101T000000-00000002")->Error,
            "qob serve stopped before this job started; nothing was changed.");
  // The test wrote no log for this job, so this line was added while loading.
  EXPECT_EQ(Log("20260101T000000-00000002"),
            "== qob serve stopped before this job started; nothing was changed.\n");
  {
    std::lock_guard l(log_mu_);
    EXPECT_NE(
        log_.find("qob serve: ignoring unreadable job record 20260101T000000-00000005.json\n"),
        std::string::npos);
  }
  // An ignored record is left on disk, not deleted.
  EXPECT_TRUE(base::fs::ReadFile(dir_.Path("state/jobs/20260101T000000-00000005.json")));
  // 202 records: the two oldest ended ones are gone with their keys.
  EXPECT_EQ(jobs_->List().size(), 200u);
  EXPECT_FALSE(jobs_->Get("20250101T000000-00000000"));
  EXPECT_FALSE(jobs_->Get("20250101T000000-00000001"));
  EXPECT_TRUE(jobs_->Get("20250101T000000-00000002"));
  EXPECT_FALSE(base::fs::ReadFile(dir_.Path("state/jobs/20250101T000000-00000000.json")));
  // The key belonged to a pruned job. Were it still remembered, this would return Created false or
  // a conflict.
  auto reused = jobs_->Submit(Upgrade("x20250101T000000-00000000"),
                              Fingerprint(Upgrade("x20250101T000000-00000000")), "key-old-0");
  ASSERT_TRUE(reused);
  EXPECT_TRUE(reused->Created);
  Finished(reused->Job.ID);
}

TEST(Summarize, Table) {
  // Trust reads differently by kind: for install and upgrade it adds "setup --trust" at the end,
  // for setup it turns the verb into "grant & setup apply". Without a name, upgrade says "all" and
  // setup names nothing.
  struct Case {
    pkgops::Request r;
    std::string want;
  } cases[] = {
      {{.Kind = "install", .Reference = "r/app:1", .Platform = "linux/amd64", .Trust = true},
       "install r/app:1 (linux/amd64), setup --trust"},
      {{.Kind = "upgrade"}, "upgrade all"},
      {{.Kind = "upgrade", .Name = "app", .Prune = true, .Trust = true},
       "upgrade app, prune, setup --trust"},
      {{.Kind = "setup", .Name = "app", .Force = true, .Trust = true},
       "grant & setup apply app, force"},
      {{.Kind = "setup"}, "setup apply"},
      {{.Kind = "apply"}, "apply"},
  };
  for (const Case& c : cases) EXPECT_EQ(summarize(c.r), c.want);
}

}  // namespace
}  // namespace qob::serve
