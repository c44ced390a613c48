#include "internal/store/lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/json.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::store {
namespace {

using std::chrono::milliseconds;
using tests::support::TempDir;
using Clock = std::chrono::steady_clock;

// A child process that holds the store lock of a data home: it takes the
// lock with TryLock, says so on a pipe, and releases it and exits when the
// parent writes a byte to another pipe (or closes it). The lock code runs
// in the forked child itself; nothing is executed.
class Holder {
 public:
  Holder(const std::string& home, const std::string& command) {
    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      base::Result<Lock> lock = TryLock(home, command);
      const char status = lock ? 'L' : 'E';
      (void)!::write(ready[1], &status, 1);
      char byte;
      (void)!::read(go[0], &byte, 1);
      const bool unlocked = lock && !lock->Unlock();
      ::_exit(unlocked ? 0 : 1);  // no atexit handlers, no leak report of the copy
    }
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    char status = 0;
    if (::read(ready[0], &status, 1) != 1 || status != 'L') ADD_FAILURE() << "child took no lock";
    ::close(ready[0]);
  }
  ~Holder() {
    Release();
    Wait();
  }

  pid_t pid() const { return pid_; }
  // Tells the child to unlock and end.
  void Release() {
    if (go_ >= 0) {
      (void)!::write(go_, "x", 1);
      ::close(go_);
      go_ = -1;
    }
  }
  // Waits for the child; returns its wait status.
  int Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  // Kills the child; there is nobody left to tell anything.
  void Kill() {
    ::kill(pid_, SIGKILL);
    ::close(go_);
    go_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;  // write end of the pipe the child waits on
};

TEST(LockTest, FreeStoreLocksAtOnceAndWritesTheHolderRecord) {
  TempDir dir;
  const std::string home = dir.Path("data/qob");
  base::Result<Lock> lock = TryLock(home, "qob install hello");
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_TRUE(lock->Held());
  EXPECT_EQ(tests::support::ModeOf(LockPath(home)) & 0600, 0600u);
  EXPECT_EQ(tests::support::ModeOf(LockInfoPath(home)), 0600u);
  EXPECT_EQ(tests::support::Names(home), (std::vector<std::string>{"qob.lock", "qob.lock.info"}));

  const std::string record = *base::fs::ReadFile(LockInfoPath(home));
  ASSERT_FALSE(record.empty());
  EXPECT_NE(record.back(), '\n');
  std::string outside = record;  // compact: no blanks but the command's own
  outside.erase(outside.find("qob install hello"), std::string("qob install hello").size());
  EXPECT_EQ(outside.find_first_of(" \t\n"), std::string::npos) << record;
  base::Result<base::json::Value> v = base::json::Parse(record);
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  for (const auto& [k, unused] : v->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"pid", "command", "since"}));
  EXPECT_EQ((*v)["pid"].get<int>(), ::getpid());
  EXPECT_TRUE((*v)["since"].get<std::string>().ends_with("Z"));

  std::optional<LockHolder> holder = ReadLockHolder(home);
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->PID, ::getpid());
  EXPECT_EQ(holder->Command, "qob install hello");
  EXPECT_LT(base::Clock::SystemNow().Sub(holder->Since), std::chrono::minutes(1));

  EXPECT_FALSE(lock->Unlock());
  EXPECT_FALSE(lock->Held());
  EXPECT_FALSE(tests::support::Exists(LockInfoPath(home)));
  EXPECT_TRUE(tests::support::Exists(LockPath(home)));  // never removed
  EXPECT_FALSE(lock->Unlock());                         // a second call does nothing
}

TEST(LockTest, NotReentrantWithinOneProcess) {
  TempDir dir;
  base::Result<Lock> first = TryLock(dir.path(), "qob install a");
  ASSERT_TRUE(first);
  base::Result<Lock> second = TryLock(dir.path(), "qob install b");
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), ErrLocked));
  const LockedError* locked = base::As<LockedError>(second.error());
  ASSERT_NE(locked, nullptr);
  EXPECT_EQ(locked->Holder.Command, "qob install a");
  EXPECT_EQ(locked->Unwrap(), ErrLocked);
  // The refused attempt leaves the holder's record alone.
  EXPECT_EQ(ReadLockHolder(dir.path())->Command, "qob install a");

  // Released by the destructor as well.
  { Lock moved = std::move(*first); }
  EXPECT_TRUE(TryLock(dir.path(), "qob install b"));
}

// The instant that reads h:m:s in the local time zone on 2026-03-04.
base::Time LocalClock(int h, int m, int s) {
  const int offset = base::Time::Date(2026, 3, 4, h, m, s).Local().offset();
  return base::Time::Date(2026, 3, 4, h, m, s, 0, offset).UTC();
}

TEST(LockHolderTest, StringAndErrorTexts) {
  const struct {
    LockHolder holder;
    const char* want;
  } cases[] = {
      {{}, "unknown holder"},
      {{.Command = "qob install x", .Since = LocalClock(1, 2, 3)}, "unknown holder"},
      {{.PID = 4242, .Command = "qob install hello", .Since = LocalClock(9, 15, 2)},
       "pid 4242: qob install hello, since 09:15:02"},
      {{.PID = 77, .Since = LocalClock(23, 0, 0)}, "pid 77, since 23:00:00"},
      {{.PID = 77, .Command = "qob remove x"}, "pid 77: qob remove x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.holder.String(), c.want);
  }
  EXPECT_EQ(LockedError{cases[2].holder}.Error(),
            "the package store is locked by another qob operation (pid 4242: qob install hello, "
            "since 09:15:02)");
  EXPECT_EQ(LockedError{}.Error(),
            "the package store is locked by another qob operation (unknown holder)");
}

TEST(LockTest, HeldByAnotherProcess) {
  TempDir dir;
  Holder holder(dir.path(), "qob install hello");
  base::Result<Lock> lock = TryLock(dir.path(), "qob remove hello");
  ASSERT_FALSE(lock);
  const LockedError* locked = base::As<LockedError>(lock.error());
  ASSERT_NE(locked, nullptr);
  EXPECT_EQ(locked->Holder.PID, holder.pid());
  EXPECT_EQ(locked->Holder.Command, "qob install hello");
  EXPECT_EQ(lock.error().message(), locked->Error());
  EXPECT_TRUE(lock.error().message().starts_with(
      fmt::format("the package store is locked by another qob operation (pid {}: qob install "
                  "hello, since ",
                  holder.pid())));

  // Without a record the holder is unknown.
  ASSERT_EQ(::unlink(LockInfoPath(dir.path()).c_str()), 0);
  lock = TryLock(dir.path(), "qob remove hello");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(),
            "the package store is locked by another qob operation (unknown holder)");
  // Nor does a record that does not decode tell anything.
  ASSERT_FALSE(base::fs::WriteFile(LockInfoPath(dir.path()), "{\"pid\":\"x\""));
  lock = TryLock(dir.path(), "qob remove hello");
  ASSERT_FALSE(lock);
  EXPECT_EQ(base::As<LockedError>(lock.error())->Holder, LockHolder{});
}

// The second process waits, says once whom it waits for, and takes the lock
// when the first releases it.
TEST(LockTest, AcquireWaitsForTheHolderAndReportsItOnce) {
  TempDir dir;
  Holder holder(dir.path(), "qob install hello");
  const pid_t holder_pid = holder.pid();
  std::vector<LockHolder> waited_for;
  std::thread releaser;
  base::Result<Lock> lock = AcquireLock(
      base::Background(), dir.path(), "qob remove hello",
      [&](const LockHolder& h) {
        waited_for.push_back(h);
        // Released only after five more refused attempts, each of which opens
        // the lock file.
        const int watch = ::inotify_init1(IN_CLOEXEC);
        if (watch < 0 || ::inotify_add_watch(watch, LockPath(dir.path()).c_str(), IN_OPEN) < 0) {
          ADD_FAILURE() << "inotify: " << std::strerror(errno);
          if (watch >= 0) ::close(watch);
          holder.Release();
          return;
        }
        releaser = std::thread([&, watch] {
          for (int opens = 0; opens < 5;) {
            alignas(inotify_event) char events[4096];
            const ssize_t n = ::read(watch, events, sizeof events);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n; ++opens) {
              at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(events + at)->len;
            }
          }
          ::close(watch);
          holder.Release();
        });
      },
      milliseconds(5));
  if (releaser.joinable()) releaser.join();
  ASSERT_TRUE(lock) << lock.error().message();
  ASSERT_EQ(waited_for.size(), 1u);
  EXPECT_EQ(waited_for[0].PID, holder_pid);
  EXPECT_EQ(waited_for[0].Command, "qob install hello");
  EXPECT_EQ(ReadLockHolder(dir.path())->PID, ::getpid());
  EXPECT_EQ(ReadLockHolder(dir.path())->Command, "qob remove hello");
  EXPECT_EQ(holder.Wait(), 0);  // the child unlocked cleanly
}

// With the default interval the next attempt comes 200 ms after a refusal.
TEST(LockTest, AcquirePollsEvery200MillisecondsByDefault) {
  EXPECT_EQ(lockPollInterval, milliseconds(200));
  TempDir dir;
  Holder holder(dir.path(), "qob install hello");
  Clock::time_point refused;
  base::Result<Lock> lock =
      AcquireLock(base::Background(), dir.path(), "qob remove hello", [&](const LockHolder&) {
        holder.Release();
        EXPECT_EQ(holder.Wait(), 0);  // free from here on
        refused = Clock::now();
      });
  const auto waited = Clock::now() - refused;
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_GE(waited, milliseconds(190));
  EXPECT_LT(waited, milliseconds(5000));
}

TEST(LockTest, AcquireEndsWithItsContext) {
  TempDir dir;
  Holder holder(dir.path(), "qob install hello");
  const std::string holder_text = ReadLockHolder(dir.path()).value_or(LockHolder{}).String();

  // Already cancelled: one attempt, the callback once, the error at once
  // (not after a poll of ten seconds).
  auto [cancelled, cancel] = base::WithCancel(base::Background());
  cancel();
  int calls = 0;
  const Clock::time_point start = Clock::now();
  base::Result<Lock> lock = AcquireLock(
      cancelled, dir.path(), "qob remove hello", [&](const LockHolder&) { ++calls; },
      std::chrono::seconds(10));
  ASSERT_FALSE(lock);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(lock.error().message(),
            "waiting for the store lock (" + holder_text + "): context canceled");
  EXPECT_TRUE(base::Is(lock.error(), base::ErrCanceled));

  // A deadline that passes while waiting.
  auto [timed, stop] = base::WithTimeout(base::Background(), milliseconds(60));
  calls = 0;
  lock = AcquireLock(
      timed, dir.path(), "qob remove hello", [&](const LockHolder&) { ++calls; }, milliseconds(10));
  stop();
  ASSERT_FALSE(lock);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(base::Is(lock.error(), base::ErrDeadlineExceeded));
}

TEST(LockTest, OtherFailuresAreReturnedAtOnce) {
  TempDir dir;
  dir.Put("file", "not a directory");
  int calls = 0;
  base::Result<Lock> lock = AcquireLock(base::Background(), dir.Path("file/home"), "qob x",
                                        [&](const LockHolder&) { ++calls; });
  ASSERT_FALSE(lock);
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(base::Is(lock.error(), ErrLocked));
  EXPECT_NE(base::As<base::fs::PathError>(lock.error()), nullptr) << lock.error().message();
}

// A holder that dies without unlocking frees the lock; its record stays
// until the next holder overwrites it.
TEST(LockTest, KilledHolderFreesTheLock) {
  TempDir dir;
  Holder holder(dir.path(), "qob install hello");
  const pid_t dead = holder.pid();
  holder.Kill();
  const int status = holder.Wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(ReadLockHolder(dir.path())->PID, dead);  // stale

  base::Result<Lock> lock = TryLock(dir.path(), "qob remove hello");
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_EQ(ReadLockHolder(dir.path())->PID, ::getpid());
  EXPECT_EQ(ReadLockHolder(dir.path())->Command, "qob remove hello");
}

}  // namespace
}  // namespace qob::store
