#include "core/base/memory.hpp"

#if __has_include(<malloc.h>)
#include <malloc.h>  // glibc's allocator controls, where there are any
#endif

#include "core/base/mutex.hpp"

namespace qob::base {

void UseOneArena() {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

void ReleaseFreedMemory() {
#if defined(__GLIBC__)
  static Mutex mu;
  MutexLock lock(mu);
  ::malloc_trim(0);
#endif
}

}  // namespace qob::base
