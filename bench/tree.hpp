#pragma once

// What the store and install benchmarks share: a generated, verified bundle
// of a 1000-file, 100 MiB tree, /bin/cp as the peer to compare with, and the
// fatal error of a benchmark's set-up. Single-threaded, like the benchmarks.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <string>

#include "core/base/error.hpp"
#include "internal/manifest/manifest.hpp"

namespace qob::bench {

inline constexpr int kFiles = 1000;
inline constexpr int64_t kTotal = int64_t{100} << 20;

// Prints "<program>: <message>" and exits with status 1.
[[noreturn]] void Die(const base::Error& err);

// Removes path with everything in it, or dies.
void Discard(const std::string& path);

struct TreeOptions {
  // The usual modes (0644, and 0755 for every tenth file: store files are
  // copies of their blobs) or read-only ones (0444 and 0555: store files are
  // hard links to their blobs).
  bool read_only = false;
  std::string type = "generic";
  std::string prefix{};   // put before each file's "d<k>/f<i>" path
  bool commands = false;  // every hundredth file becomes bin/tool<k>, an entry point
};

// A bundle "bench/tree" 1.0.0 of kFiles files adding up to kTotal bytes
// (sizes from 4 KiB to about 200 KiB, pseudo-random content, 50 files per
// directory), written once under a new temporary directory (root()) that is
// removed when the value goes away.
class TreeBundle {
 public:
  explicit TreeBundle(const TreeOptions& options);
  ~TreeBundle();
  TreeBundle(const TreeBundle&) = delete;
  TreeBundle& operator=(const TreeBundle&) = delete;

  const std::string& root() const { return root_; }  // scratch space beside the bundle
  const std::string& dir() const { return dir_; }    // the bundle directory
  const manifest::Manifest& manifest() const { return manifest_; }

 private:
  std::string root_;
  std::string dir_;
  manifest::Manifest manifest_;
};

// Runs step once per iteration of state, timed, and then undo, untimed; an
// error of step ends the benchmark. Counts the tree's kTotal bytes and
// kFiles items for each iteration.
void TimeSteps(benchmark::State& state, const std::function<base::Error()>& step,
               const std::function<void()>& undo);

// Times `cp <flags> <payload of b> <a new directory>` (/bin/cp, started by
// fork and execve and timed to its exit) for state; the copy is removed
// after each iteration, outside the timed region.
void TimeCp(benchmark::State& state, const TreeBundle& b, const char* flags);

}  // namespace qob::bench
