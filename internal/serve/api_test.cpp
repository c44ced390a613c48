/*
 * Runs validRequest over a table of requests against a fake backend. Refused cases fix the exact
 * message and the exit code, 2 for bad usage and 3 for a package that is not installed; accepted
 * ones fix the whole normalised request. A change of wording in validRequest therefore has to be
 * made here too.
 */
#include "internal/serve/api.hpp"

#include <gtest/gtest.h>

#include "internal/cliutil/coded.hpp"
#include "internal/serve/test_backend.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::serve {
namespace {

// Each kind takes only its own fields; references are resolved, platforms
// made canonical, package names must be installed ("app" is).
TEST(ValidRequest, ChecksAndNormalises) {
  // Declared before the backend, which is given a path inside it, so the directory is removed
  // after the backend is gone.
  tests::support::TempDir dir;
  testing::Script script;
  testing::FakeBackend backend(dir.Path("home"), script);
  // An input with what it should lead to: error and code for a refusal, out for an accepted
  // request. Rows for refusals leave out at its default, as it is not looked at.
  struct Case {
    pkgops::Request in;
    std::string error;  // empty: valid
    int code = 0;       // of the error
    pkgops::Request out = {};
  } cases[] = {
      {{.Kind = "apply", .File = "x.yaml"},
       "unknown operation \"apply\" (want install, upgrade or setup)",
       2},
      {{.Kind = "install", .Reference = "r/x", .Name = "x"},
       "install takes a reference, an optional platform and trust",
       2},
      {{.Kind = "install", .Reference = "r/x", .Keep = true},
       "install takes a reference, an optional platform and trust",
       2},
      {{.Kind = "install", .Reference = "bad"},
       "bad is not a configured registry (see \"qob registry add\")",
       2},
      {{.Kind = "install", .Reference = "r/x", .Platform = "linux"},
       "invalid platform \"linux\" (want os/arch[/variant])",
       2},
      {{.Kind = "install", .Reference = "r/x", .Platform = "linux/" + std::string(70, 'a')},
       "invalid platform \"linux/" + std::string(70, 'a') + "\" (want os/arch[/variant])",
       2},
      {{.Kind = "install", .Reference = "  short:1 ", .Platform = "linux/arm64/v8", .Trust = true},
       "",
       0,
       {.Kind = "install",
        .Reference = "127.0.0.1:5000/org/short:1",
        .Platform = "linux/arm64/v8",
        .Trust = true}},
      {{.Kind = "upgrade", .Reference = "r/x"},
       "upgrade takes an optional package name, prune and trust",
       2},
      {{.Kind = "upgrade", .Force = true},
       "upgrade takes an optional package name, prune and trust",
       2},
      {{.Kind = "upgrade", .Name = "missing"}, "package missing is not installed", 3},
      {{.Kind = "upgrade", .Name = "app", .Prune = true},
       "",
       0,
       {.Kind = "upgrade", .Name = "app", .Prune = true}},
      {{.Kind = "setup", .Prune = true},
       "setup takes an optional package name, force and trust",
       2},
      {{.Kind = "setup", .Name = "missing"}, "package missing is not installed", 3},
      {{.Kind = "setup", .Name = "app", .Force = true, .Trust = true},
       "",
       0,
       {.Kind = "setup", .Name = "app", .Force = true, .Trust = true}},
  };
  for (const Case& c : cases) {
    auto got = validRequest(backend, c.in);
    if (c.error.empty()) {
      // ASSERT stops the test here, because the next line reads the value, which a failed result
      // does not have.
      ASSERT_TRUE(got) << c.in.Kind << ": " << got.error().message();
      // Compares whole requests, so a field that validation changed by accident fails too.
      EXPECT_TRUE(*got == c.out) << c.in.Kind << " " << c.in.Reference;
      continue;
    }
    // The same guard the other way round: error() may be read just from a failed result.
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_EQ(cliutil::ExitCode(got.error()), c.code) << c.error;
  }
}

}  // namespace
}  // namespace qob::serve
