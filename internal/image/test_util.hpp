#pragma once

// Test helpers of the image library: layers read back by an independent
// tar reader (Python's tarfile module) and small file queries.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/exec.hpp"
#include "tests/support/temp_dir.hpp"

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

// Writes a package recipe at <rel>/Duzerazuvi below dir: a pkg named name at
// version with a command named after the name's last element (bin/tool) and
// share/doc/<name>/README, for the platforms given (platform-neutral without). Returns the recipe's
// path.
inline std::string PutPackageRecipe(const tests::support::TempDir& dir, const std::string& rel,
                                    const std::string& name, const std::string& version,
                                    const std::string& platforms = "") {
  const std::string command = name.substr(name.rfind('/') + 1);
  dir.Put(rel + "/tool.sh", "#!/bin/sh\necho " + name + "\n", 0755);
  dir.Put(rel + "/README", "about " + name + "\n");
  return dir.Put(rel + "/Duzerazuvi",
                 "name: " + name + "\nversion: \"" + version + "\"\ntype: pkg\n" +
                     (platforms.empty() ? "" : "platforms: [" + platforms + "]\n") +
                     "files:\n"
                     "  - source: tool.sh\n    target: bin/tool\n    mode: 0755\n"
                     "  - source: README\n    target: share/doc/" +
                     name +
                     "/README\n"
                     "entrypoints:\n  " +
                     command + ": bin/tool\n");
}

}  // namespace qob::image::testing
