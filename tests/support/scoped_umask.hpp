#pragma once

// Sets this process's file mode creation mask for one test and restores the
// old mask when it goes away. Process-wide, like the mask itself.

#include <sys/stat.h>

namespace qob::tests::support {

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

}  // namespace qob::tests::support
