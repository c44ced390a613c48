#pragma once

// A mutex, its scoped lock and a condition variable that clang's
// -Wthread-safety can check: members marked QOB_GUARDED_BY(mu_) of a
// base::Mutex mu_ are verified, at compile time under clang, to be touched
// only with mu_ held (a plain std::mutex carries no such annotation, so the
// checker could say nothing about it). Under other compilers the
// annotations are documentation and these are thin wrappers of std::mutex.
//
//   base::Mutex mu_;
//   int count_ QOB_GUARDED_BY(mu_);
//   ...
//   base::MutexLock lock(mu_);
//   while (count_ == 0) cv_.Wait(mu_);
//
// Conditions are waited for in a loop around Wait in the caller's own code,
// not in a predicate lambda: the checker cannot see that a lambda runs with
// the mutex held.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "core/base/thread_annotations.hpp"

namespace qob::base {

class QOB_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() QOB_ACQUIRE() { mu_.lock(); }
  void Unlock() QOB_RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds mu from construction to destruction.
class QOB_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) QOB_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() QOB_RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// A condition variable used with a base::Mutex that the caller holds; each
// wait releases it while blocked and holds it again on return. Wake-ups may
// be spurious: wait in a loop that tests the condition.
class CondVar {
 public:
  void Wait(Mutex& mu) QOB_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();  // the caller's MutexLock still owns the mutex
  }
  // Waits until notified or until the deadline; false once it has passed.
  template <class Clock, class Duration>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline)
      QOB_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const bool notified = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return notified;
  }
  // Waits until notified or for at most timeout; false when it ran out.
  template <class Rep, class Period>
  bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout) QOB_REQUIRES(mu) {
    return WaitUntil(mu, std::chrono::steady_clock::now() + timeout);
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// A mutex that many readers may hold at once, or one writer: members
// QOB_GUARDED_BY it are read under either lock and written under a
// WriterLock only.
class QOB_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() QOB_ACQUIRE() { mu_.lock(); }
  void Unlock() QOB_RELEASE() { mu_.unlock(); }
  void LockShared() QOB_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() QOB_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds mu exclusively from construction to destruction.
class QOB_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) QOB_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() QOB_RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds mu shared from construction to destruction.
class QOB_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) QOB_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() QOB_RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace qob::base
