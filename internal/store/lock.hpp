#pragma once

// The store lock: one exclusive advisory lock (flock) on qob.lock in the
// data home serialises every change of the local store between processes,
// and the holder record qob.lock.info says who holds it (process id, command
// label, start time) so that a waiting process can tell the user. The
// record is information only; exclusion comes from the lock, which the
// operating system drops when the holder's file is closed or it ends, so a
// waiter never waits for a dead process. The package never takes the lock
// itself: the command line, the terminal UI and the web server do.
//
// The lock is not re-entrant: a second attempt while a lock is held, from
// this process too, is refused like any other. A Lock is used by one thread
// at a time; it is move-only and released by Unlock or its destructor.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/fs.hpp"
#include "core/base/root.hpp"
#include "core/base/time.hpp"

namespace qob::store {

// The time between two attempts of AcquireLock.
inline constexpr std::chrono::milliseconds lockPollInterval{200};

// The holder record: compact JSON {"pid":..,"command":..,"since":..}.
struct LockHolder {
  int PID = 0;            // process id of the holder; 0 when unknown
  std::string Command{};  // the holder's command label, "qob install hello"
  base::Time Since{};     // when the lock was taken (UTC); zero when unknown

  // "unknown holder" for PID 0; else "pid %d", then ": <command>" when there
  // is one, then ", since HH:MM:SS" in the local time zone when Since is set.
  std::string String() const;

  friend bool operator==(const LockHolder&, const LockHolder&) = default;
};

// Returned, wrapped by the error of a refused attempt; test with base::Is.
inline const base::Error ErrLocked =
    base::Sentinel("the package store is locked by another qob operation");

// The payload of the error of a refused attempt (find it with base::As).
// The error's text is Error() and it wraps ErrLocked.
struct LockedError {
  LockHolder Holder;  // the zero holder when no record could be read

  // "<ErrLocked> (<Holder.String()>)".
  std::string Error() const;
  base::Error Unwrap() const { return ErrLocked; }
};

// data home/qob.lock and data home/qob.lock.info.
std::string LockPath(const std::string& data_home);
std::string LockInfoPath(const std::string& data_home);

// A held store lock.
class Lock {
 public:
  Lock() = default;  // a released lock
  Lock(Lock&&) noexcept = default;
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  // Unlocks when still held.
  ~Lock();

  // True while held.
  bool Held() const { return static_cast<bool>(file_); }

  // Removes the holder record (ignoring failures), releases the lock and
  // closes the file; returns the release error, else the close error. A
  // released lock returns no error and does nothing.
  base::Error Unlock();

 private:
  friend base::Result<Lock> TryLock(const std::string&, const std::string&);
  Lock(base::fs::UniqueFd file, std::string lock_path, base::fs::Root home)
      : file_(std::move(file)), lock_path_(std::move(lock_path)), home_(std::move(home)) {}

  base::fs::UniqueFd file_;  // the open, locked qob.lock; empty once released
  std::string lock_path_;    // for messages
  base::fs::Root home_;      // the data home, whose holder record goes at release
};

// One attempt, never waiting: creates the data home (0755) and qob.lock
// (0644) when missing and takes the lock, then writes the holder record of
// this process with command (a failure to write it is ignored). Refused:
// an error with a LockedError payload holding the record that could be read.
// Other failures of the lock request: "lock %s: %w"; of creating or opening:
// the file system's error.
base::Result<Lock> TryLock(const std::string& data_home, const std::string& command);

// Called once, on the caller's thread, with the holder of the first refused
// attempt.
using WaitingFunc = std::function<void(const LockHolder& holder)>;

// Tries TryLock every poll until it holds the lock or ctx ends; errors other
// than a refusal are returned at once. waiting (optional) is called once
// before the first wait. When ctx ends: "waiting for the store lock (%s): %w"
// with the latest holder and ctx's error.
base::Result<Lock> AcquireLock(const base::Context& ctx, const std::string& data_home,
                               const std::string& command, const WaitingFunc& waiting = nullptr,
                               std::chrono::milliseconds poll = lockPollInterval);

// The holder record of data_home, or nothing when it is missing, unreadable
// or does not decode.
std::optional<LockHolder> ReadLockHolder(const std::string& data_home);

}  // namespace qob::store
