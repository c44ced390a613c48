#pragma once

// Helpers shared by the tests of package paths: build a resolver from a
// platform and a variable table, and print resolved values in one line each
// so that tables of cases stay short.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/paths/resolver.hpp"

namespace qob::core::paths::testutil {

using Env = std::map<std::string, std::string>;

inline Resolver MustNew(const Application& app, const std::string& platform, const Env& env,
                        std::vector<Option> extra = {}) {
  std::vector<Option> options{WithPlatform(platform), WithEnvironment(env)};
  options.insert(options.end(), extra.begin(), extra.end());
  base::Result<Resolver> r = New(app, options);
  EXPECT_TRUE(r) << r.error().message();
  return *r;
}

// "path (source)" or "error: message".
inline std::string Describe(const base::Result<value>& v) {
  if (!v) return "error: " + v.error().message();
  return v->Path + " (" + String(v->Source) + ")";
}

inline constexpr PathKind kAllKinds[] = {
    PathKind::ConfigPath,  PathKind::DataPath, PathKind::StatePath, PathKind::CachePath,
    PathKind::RuntimePath, PathKind::LogPath,  PathKind::BinPath,
};

// Describe of every kind, in the order config, data, state, cache, runtime,
// log, bin.
inline std::vector<std::string> AllDirs(const Resolver& r) {
  std::vector<std::string> out;
  for (PathKind kind : kAllKinds) out.push_back(Describe(r.DirValue(kind)));
  return out;
}

// "path priority source" per layer, or "error: message"; the file-system
// flags are left out.
inline std::vector<std::string> Layers(const base::Result<std::vector<SearchResult>>& list) {
  if (!list) return {"error: " + list.error().message()};
  std::vector<std::string> out;
  for (const SearchResult& s : *list) {
    out.push_back(s.Path + " " + std::to_string(s.Priority) + " " + String(s.Source));
  }
  return out;
}

// The command-line program qob, for a user and for the whole system.
inline const Application kUser{"qob"};
inline const Application kSystem{"qob", ApplicationKind::CLI, Scope::SystemScope};

// A path with the source the tables expect it from.
inline std::string PD(const std::string& path) { return path + " (platform-default)"; }
inline std::string SD(const std::string& path) { return path + " (system-directory)"; }

inline const std::string kNoHome = "error: paths: home directory not available";
inline const std::string kNoRuntime = "error: paths: runtime directory not available";

}  // namespace qob::core::paths::testutil
