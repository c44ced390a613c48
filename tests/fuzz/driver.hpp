#pragma once

// A seeded random-mutation fuzz driver for parsers of hostile input. It has
// no coverage feedback: it mutates the seed inputs (bit flips, interesting
// bytes, deleted, duplicated and spliced ranges, dictionary tokens) and
// hands each result to the target, which must not crash, hang or trip a
// sanitizer. The same seed gives the same inputs, so a failure reproduces.
// When a sanitizer stops the process, the input that did it is written to
// "<name>-crash.input" in the working directory.
//
// Usage of a fuzz program: NAME [-seconds N] [-runs N] [-seed N] CORPUS_DIR...
// (defaults: 10 seconds, no run limit, seed 1).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qob::tests::fuzz {

struct Target {
  std::string name;                           // names the crash file
  std::function<void(std::string_view)> run;  // gets one input
  std::vector<std::string> dictionary;        // tokens worth inserting
};

// Runs the driver over the command line; returns the process exit status.
int Main(int argc, char** argv, const Target& target);

}  // namespace qob::tests::fuzz
