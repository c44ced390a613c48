/*
 * Tells by a slash in arg0 whether to build the path from text or read the /proc/self/exe link.
 */
#include "core/base/selfpath.hpp"

#include <unistd.h>

#include "core/base/path.hpp"

namespace qob::base {

Result<std::string> SelfPath(const std::string& arg0, const std::string& dir) {
  if (arg0.find('/') != std::string::npos) {
    return path::IsAbs(arg0) ? path::Clean(arg0) : path::Join({dir, arg0});
  }
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink cuts a long target without an error, so a full buffer counts as failure.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) {
    return std::unexpected(NewError("cannot find executable path"));
  }
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace qob::base
