#pragma once

// Test helpers of the image library: layers read back by an independent
// tar reader (Python's tarfile module) and small file queries.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/exec.hpp"

namespace qob::image::testing {

// One line per entry of the gzip-compressed tar at path, in archive order:
// "<name> <type> <mode> <uid>:<gid> <uname>:<gname> <mtime> <size> <link>",
// type being one of file, dir, link, other. A read failure fails the test.
inline std::vector<std::string> LayerEntries(const std::string& path) {
  static constexpr const char* kScript = R"(
import sys, tarfile
kinds = {tarfile.REGTYPE: "file", tarfile.DIRTYPE: "dir", tarfile.SYMTYPE: "link"}
with tarfile.open(sys.argv[1], "r:gz") as t:
    for m in t:
        print(m.name + ("/" if m.isdir() else ""), kinds.get(m.type, "other"), "%o" % m.mode,
              "%d:%d" % (m.uid, m.gid), "%s:%s" % (m.uname, m.gname), int(m.mtime), m.size,
              m.linkname or "-")
)";
  std::string out, err;
  base::exec::Command cmd{.path = "/usr/bin/python3", .args = {"-c", kScript, path}};
  cmd.stdout_to = base::exec::Output::Capture(&out);
  cmd.stderr_to = base::exec::Output::Capture(&err);
  base::Error run = base::exec::Run(base::Background(), cmd);
  EXPECT_FALSE(run) << run.message() << ": " << err;
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < out.size();) {
    const std::size_t nl = out.find('\n', start);
    lines.push_back(out.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

}  // namespace qob::image::testing
