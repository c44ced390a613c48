#pragma once

// Test fixtures of package install: a private data home, cache home, bin
// directory and temporary directory, a fake registry whose pull writes a
// bundle (manifest::Write) into the pull's directory, a recording trust
// gate, a fixed clock and a warning sink. Only the tests include this.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/hash.hpp"
#include "core/base/io.hpp"
#include "core/base/path.hpp"
#include "internal/hooks/hooks.hpp"
#include "internal/install/install.hpp"
#include "internal/install/services.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/progress/progress.hpp"
#include "tests/support/bundle.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::install::fixture {

using tests::support::BundleFile;
using tests::support::Exists;
using tests::support::Names;

// What the fake registry serves for one reference.
struct Package {
  std::string name;
  std::string version;
  std::string type = "pkg";
  std::vector<BundleFile> files;
  std::map<std::string, std::string> entrypoints;
  std::vector<std::string> shared_dirs;
  std::optional<platform::Platform> platform;
};

// A script that prints its package and version, for entry points.
inline BundleFile ToolScript(const std::string& name, const std::string& version) {
  return {"bin/tool", "#!/bin/sh\necho " + name + " " + version + " \"$@\"\n", 0755};
}

// A pkg with one command "tool" and two shared files.
inline Package Tool(const std::string& version, const std::string& name = "acme/tool") {
  return Package{.name = name,
                 .version = version,
                 .files = {ToolScript(name, version),
                           {"share/doc/acme/README", "readme of " + version + "\n"},
                           {"lib/libacme.so", "library " + version + "\n"}},
                 .entrypoints = {{"tool", "bin/tool"}}};
}

// The digest the fake registry reports for ref.
inline std::string DigestOf(const std::string& ref) { return base::SHA256Digest("ref " + ref); }

// Writes the bundle of p at dir and returns its verified manifest.
inline base::Result<manifest::Manifest> WriteBundle(const std::string& dir, const Package& p) {
  manifest::Manifest m;
  m.SchemaVersion = manifest::SchemaVersion;
  m.Name = p.name;
  m.Version = p.version;
  m.Type = p.type;
  m.Platform = p.platform;
  m.Entrypoints = p.entrypoints;
  m.SharedDirs = p.shared_dirs;
  tests::support::WriteBundle(dir, std::move(m), p.files);
  return manifest::VerifyBundle(dir);
}

// One call of the trust gate.
struct GateCall {
  std::string home, ref, name, type;
};

// The whole environment of one test. Installs its services on creation
// and puts the defaults back (no hooks, no re-signer) when it goes away.
struct Env {
  tests::support::TempDir dir;
  std::string home = dir.Path("data");
  std::string cache = dir.Path("cache");
  std::string bin = dir.Path("bin");
  std::string tmp = dir.Path("tmp");
  tests::support::ScopedEnv vars;

  std::map<std::string, Package> registry;  // reference to what it serves
  std::vector<std::string> pulled;          // references pulled, in order
  std::vector<std::string> pulled_into;     // the output directory of each pull
  std::vector<GateCall> gate_calls;
  std::vector<std::string> gate_moved_from;  // the gate's last argument, call by call
  base::Error gate_refusal;                  // returned by the gate when set
  base::Time now = base::Time::Date(2026, 3, 4, 5, 6, 7, 890000000);
  base::StringWriter warnings;
  std::vector<progress::Event> events;
  base::Context ctx =
      progress::With(base::Background(), [this](const progress::Event& e) { events.push_back(e); });

  Env() {
    vars.Set("QOB_BIN_HOME", bin);
    vars.Set("QOB_CACHE_HOME", cache);
    vars.Set("TMPDIR", tmp);
    EXPECT_FALSE(base::fs::MkdirAll(tmp, 0700));
    Services s;
    s.Pull = [this](const base::Context&, const PullArgs& args) -> base::Result<Pulled> {
      pulled.push_back(args.Ref);
      pulled_into.push_back(args.OutputDir);
      auto it = registry.find(args.Ref);
      if (it == registry.end()) {
        return std::unexpected(base::Errorf("fetch package: {}: not found", args.Ref));
      }
      base::Result<manifest::Manifest> m = WriteBundle(args.OutputDir, it->second);
      if (!m) return std::unexpected(m.error());
      return Pulled{.Manifest = *m, .Digest = DigestOf(args.Ref)};
    };
    s.Enforce = [this](const base::Context&, const std::string& h, const std::string& ref,
                       const std::string& name, const std::string& type, const CredentialFunc&,
                       const std::string& moved_from) -> base::Error {
      gate_moved_from.push_back(moved_from);
      gate_calls.push_back({h, ref, name, type});
      return gate_refusal;
    };
    s.Clock.now = [this] { return now; };
    s.Stderr = &warnings;
    SetServices(std::move(s));
  }
  ~Env() {
    SetServices({});
    hooks::Set(std::nullopt);
    SetMacSign(std::nullopt);
  }

  // Serves p at reg.example/<name>:<version> and returns that reference.
  std::string Publish(const Package& p) {
    const std::string ref = "reg.example/" + p.name + ":" + p.version;
    registry[ref] = p;
    return ref;
  }

  base::Result<store::Receipt> Install(const Package& p, Options opts = {}) {
    return install::Install(ctx, home, cache, Publish(p), opts);
  }

  // Events of the given names, as "event package@version message".
  std::vector<std::string> EventLines() const {
    std::vector<std::string> out;
    for (const progress::Event& e : events) {
      std::string line = e.Event + " " + e.Package + "@" + e.Version;
      if (!e.Message.empty()) line += " " + e.Message;
      out.push_back(line);
    }
    return out;
  }

  std::string Testdata(const std::string& rel) const {
    char cwd[4096];
    EXPECT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    return base::path::Clean(std::string(cwd) + "/" + rel);
  }
};

// The target of the symbolic link at path; empty when it is none.
inline std::string LinkTarget(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// Runs a command (a linked entry point) with this process's PATH and
// returns its output; a failure fails the test.
inline std::string RunCommand(const std::string& path, std::vector<std::string> args = {}) {
  std::string out;
  base::exec::Command cmd{.path = path, .args = std::move(args)};
  cmd.env = base::exec::FromParent({"PATH"});
  base::Error err = base::exec::CombinedOutput(base::Background(), cmd, &out);
  EXPECT_FALSE(err) << path << ": " << err.message() << "\n" << out;
  return out;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace qob::install::fixture
