#pragma once

// The settings of one package build, shared by the package builder
// (build.hpp) and the step and var runners (steps.hpp). A plain value that
// the builder only reads.

#include <string>

#include "core/base/io.hpp"
#include "internal/platform/platform.hpp"

namespace qob::build {

struct Options {
  // Directory of the recipe: file sources, step and var working directories
  // and declared outputs are taken from it. Made absolute before use.
  std::string RecipeDir{};
  // The platform built; the empty platform means a platform-neutral build.
  platform::Platform Platform{};
  // The bundle directory to create; it must not exist.
  std::string OutputDir{};
  // Receives the standard output of build steps; null discards it. Not
  // owned; must stay alive while the build runs.
  base::Writer* Stdout = nullptr;
  // Receives the standard error of steps and vars and the verbose lines;
  // null discards them. Not owned; may be the same writer as Stdout.
  base::Writer* Stderr = nullptr;
  // Announce each var, each step and each packaged file on Stderr.
  bool Verbose = false;
};

}  // namespace qob::build
