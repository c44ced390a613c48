#pragma once

// Test fixtures shared by the tests of creds and dockerconfig: environment
// variables set for one test, and fake native credential helpers
// (tests/support/bin/docker-credential-fake) on a search path of their own.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/path.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::creds::testing {

using tests::support::ScopedEnv;

// A test's private world: HOME, DOCKER_CONFIG and the search path point
// into a temporary directory, the ZORVIK_ credential pair is unset, and
// helpers named by Install run the fake program.
class HelperFixture : public ::testing::Test {
 protected:
  HelperFixture() {
    env_.Set("HOME", tmp_.Path("home"));
    env_.Set("DOCKER_CONFIG", tmp_.Path("docker"));
    env_.Set("DOCKER_CREDENTIAL_FAKE_DIR", tmp_.Path("fake"));
    env_.Set("PATH", tmp_.Path("bin"));
    env_.Unset("ZORVIK_USERNAME");
    env_.Unset("ZORVIK_PASSWORD");
    EXPECT_FALSE(base::fs::MkdirAll(tmp_.Path("bin")));
    EXPECT_FALSE(base::fs::MkdirAll(tmp_.Path("fake")));
  }

  // Puts docker-credential-<name> on the search path; it keeps its state in
  // HelperDir(name).
  void Install(const std::string& name) {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // Tests run in their package directory; the fake lives in tests/support/bin.
    const std::string fake =
        base::path::Join({cwd, "../../tests/support/bin/docker-credential-fake"});
    const std::string link = tmp_.Path("bin/docker-credential-" + name);
    ASSERT_EQ(::symlink(fake.c_str(), link.c_str()), 0) << link;
  }

  std::string HelperDir(const std::string& name) const { return tmp_.Path("fake/" + name); }
  // A file of the helper's directory ("" when missing).
  std::string HelperFile(const std::string& name, const std::string& file) const {
    base::Result<std::string> data = base::fs::ReadFile(HelperDir(name) + "/" + file);
    return data ? *data : "";
  }
  // Makes the helper print output and exit with code from now on.
  void Fail(const std::string& name, int code, const std::string& output) const {
    tmp_.Put("fake/" + name + "/exit", std::to_string(code));
    tmp_.Put("fake/" + name + "/output", output);
  }
  // Makes the helper hang from now on.
  void Hang(const std::string& name) const { tmp_.Put("fake/" + name + "/hang", ""); }

  tests::support::TempDir tmp_;
  ScopedEnv env_;
};

}  // namespace qob::creds::testing
