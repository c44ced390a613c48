#pragma once

// Helpers shared by the setup tests.

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "core/base/fs.hpp"
#include "core/base/path.hpp"
#include "internal/installerkit/zip_writer.hpp"
#include "internal/setup/model.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::setup::testing {

// The content of a golden file in testdata/ ("" when unreadable, which the
// comparison then shows).
inline std::string Golden(const std::string& name) {
  auto data = base::fs::ReadFile("testdata/" + name);
  return data ? *data : std::string();
}

// Each change as "<package> <key> <action>".
inline std::vector<std::string> Actions(const std::vector<Change>& cs) {
  std::vector<std::string> out;
  for (const Change& c : cs) out.push_back(c.Package + " " + c.Key + " " + c.Action);
  return out;
}

// A zip archive of the given entries (name, data), deflated.
inline std::string Zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  installerkit::StringZipSink sink(&out);
  installerkit::ZipWriter w(sink);
  for (const auto& [name, data] : entries) (void)w.Add({.name = name}, data);
  (void)w.Finish();
  return out;
}

// A VSIX whose package.json declares publisher, name and version.
inline std::string VSIX(const std::string& publisher, const std::string& name,
                        const std::string& version) {
  return Zip({{"extension/package.json", "{\"publisher\":\"" + publisher + "\",\"name\":\"" + name +
                                             "\",\"version\":\"" + version + "\"}"}});
}

// The fake VS Code tool of tests/support/bin over a fresh state directory.
struct FakeCode {
  tests::support::TempDir dir;
  tests::support::ScopedEnv env;
  std::string tool;

  FakeCode() {
    char cwd[4096];
    // Tests run in internal/setup; the fake lives in tests/support/bin.
    tool = base::path::Join({::getcwd(cwd, sizeof cwd), "../../tests/support/bin/code"});
    env.Set("CODE_FAKE_DIR", dir.path());
  }
  // The installed extensions, as the fake lists them.
  std::string Extensions() const {
    auto data = base::fs::ReadFile(dir.Path("extensions"));
    return data ? *data : std::string();
  }
  void Install(const std::string& line) const { dir.Put("extensions", Extensions() + line + "\n"); }
  // Makes runs whose first argument is arg fail.
  void Fail(const std::string& arg) const { dir.Put("fail", arg + "\n"); }
  std::string Calls() const {
    auto data = base::fs::ReadFile(dir.Path("calls"));
    return data ? *data : std::string();
  }
};

}  // namespace qob::setup::testing
