#pragma once

// Root ignores file modes, and the tests run as root: for its lifetime a
// PlainOwner takes from the calling thread's effective capabilities those
// that override modes (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER),
// so that root is held to a file's mode bits as any owner is, and gives
// them back at its end. For another user it changes nothing: modes hold
// anyway.

#include <cstdint>

namespace qob::tests::support {

class PlainOwner {
 public:
  PlainOwner();
  ~PlainOwner();
  PlainOwner(const PlainOwner&) = delete;
  PlainOwner& operator=(const PlainOwner&) = delete;

 private:
  bool dropped_ = false;
  uint32_t effective_ = 0;  // the first word of the effective set before
};

}  // namespace qob::tests::support
