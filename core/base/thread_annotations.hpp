#pragma once

// Annotations that say which mutex guards which member, and which functions
// expect it held. Under clang they are its thread-safety attributes (checked
// with -Wthread-safety against the annotated mutexes of core/base/mutex.hpp);
// under other compilers they expand to nothing and serve as documentation.
//
//   base::Mutex mu_;
//   int count_ QOB_GUARDED_BY(mu_);
//   void bumpLocked() QOB_REQUIRES(mu_);

#if defined(__clang__)
#define QOB_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QOB_THREAD_ANNOTATION(x)
#endif

// The member is read and written only with the mutex held.
#define QOB_GUARDED_BY(mu) QOB_THREAD_ANNOTATION(guarded_by(mu))
// What the pointer member points to is guarded by the mutex.
#define QOB_PT_GUARDED_BY(mu) QOB_THREAD_ANNOTATION(pt_guarded_by(mu))
// The function is called with the mutexes held.
#define QOB_REQUIRES(...) QOB_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The function is called without the mutexes held (it takes them itself).
#define QOB_EXCLUDES(...) QOB_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The class is a lock (a capability) that the annotations above can name.
#define QOB_CAPABILITY(name) QOB_THREAD_ANNOTATION(capability(name))
// The class holds a lock for its lifetime (a scoped lock).
#define QOB_SCOPED_CAPABILITY QOB_THREAD_ANNOTATION(scoped_lockable)
// The function takes the mutexes (or this object) and returns holding them.
#define QOB_ACQUIRE(...) QOB_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The function releases the mutexes (or this object).
#define QOB_RELEASE(...) QOB_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// As QOB_ACQUIRE and QOB_RELEASE, for a reader's (shared) hold.
#define QOB_ACQUIRE_SHARED(...) QOB_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define QOB_RELEASE_SHARED(...) QOB_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
