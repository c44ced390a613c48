/*
 * Clears the mode-overriding capabilities from the calling thread's effective set and later puts
 * them back, through the raw capget and capset calls. The permitted set keeps the bits, which is
 * what allows the destructor to raise them again.
 */
#include "tests/support/plain_owner.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qob::tests::support {

namespace {

constexpr uint32_t kOverrides =
    (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);

struct Caps {
  // A pid of 0 means the calling thread, so a PlainOwner must be destroyed on the thread that made
  // it.
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  __user_cap_data_struct data[2]{};
};

bool Get(Caps& c) { return ::syscall(SYS_capget, &c.header, c.data) == 0; }
bool Set(Caps& c) { return ::syscall(SYS_capset, &c.header, c.data) == 0; }

}  // namespace

PlainOwner::PlainOwner() {
  Caps c;
  if (!Get(c)) {
    ADD_FAILURE() << "capget failed";
    return;
  }
  effective_ = c.data[0].effective;
  // Nothing to drop: dropped_ stays false and the destructor leaves the thread alone.
  if ((effective_ & kOverrides) == 0) return;
  c.data[0].effective &= ~kOverrides;
  dropped_ = Set(c);
  EXPECT_TRUE(dropped_) << "capset failed";
}

PlainOwner::~PlainOwner() {
  if (!dropped_) return;
  Caps c;
  if (!Get(c)) return;
  c.data[0].effective = effective_;
  EXPECT_TRUE(Set(c)) << "capset failed";
}

}  // namespace qob::tests::support
