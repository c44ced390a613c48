/*
 * Runs a target over a corpus of seed inputs, then over random mutations of them until a run count
 * or a time limit is reached. A failure is expected to end the process, not to be returned. Main
 * therefore keeps a pointer to the live input in a global, which the sanitizer's death callback
 * uses to save that input to disk. Main must fill in the file name before it registers the
 * callback, and the seeds must outlive the mutator that refers to them.
 */
#include "tests/fuzz/driver.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "core/base/fs.hpp"

// Provided by the sanitizer runtime; a weak reference, null in a build
// without the sanitizers.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace qob::tests::fuzz {
namespace {

// The input being run, for the death callback.
const std::string* current_input = nullptr;
std::string crash_file;

// Takes no arguments because the callback type allows none, so its data comes from the two globals
// above. It writes the raw bytes by size, so embedded zeros survive.
void SaveCurrentInput() {
  if (current_input == nullptr) return;
  if (FILE* f = std::fopen(crash_file.c_str(), "wb")) {
    std::fwrite(current_input->data(), 1, current_input->size(), f);
    std::fclose(f);
    std::fprintf(stderr, "fuzz: input written to %s\n", crash_file.c_str());
  }
}

struct Options {
  double seconds = 10;
  long runs = -1;  // no limit
  unsigned seed = 1;
  std::vector<std::string> corpus_dirs;
};

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Consumes the following argument whatever it looks like, so "-runs -1" works. With nothing
    // left it yields null, the option's branch fails, and the leading dash sends the argument to
    // the usage error.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "-seconds" && (v = value())) {
      o.seconds = std::strtod(v, nullptr);
    } else if (arg == "-runs" && (v = value())) {
      o.runs = std::strtol(v, nullptr, 10);
    } else if (arg == "-seed" && (v = value())) {
      o.seed = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
    } else if (!arg.empty() && arg[0] != '-') {
      o.corpus_dirs.emplace_back(arg);
    } else {
      return false;
    }
  }
  return !o.corpus_dirs.empty();
}

// An unreadable directory is reported and skipped, an unreadable file is skipped silently, and
// subdirectories are not entered. Main checks for an empty result.
std::vector<std::string> ReadCorpus(const std::vector<std::string>& dirs) {
  std::vector<std::string> seeds;
  for (const std::string& dir : dirs) {
    auto entries = base::fs::ReadDir(dir);
    if (!entries) {
      fmt::print(stderr, "fuzz: {}\n", entries.error().message());
      continue;
    }
    for (const base::fs::DirEntry& e : *entries) {
      if (!e.IsRegular()) continue;
      if (auto data = base::fs::ReadFile(dir + "/" + e.name)) seeds.push_back(std::move(*data));
    }
  }
  return seeds;
}

class Mutator {
 public:
  Mutator(unsigned seed, const std::vector<std::string>& seeds,
          const std::vector<std::string>& dictionary)
      : rng_(seed), seeds_(seeds), dictionary_(dictionary) {}

  std::string Next() {
    // Works on a copy, so later inputs still start from the unmodified seeds.
    std::string s = seeds_[Below(seeds_.size())];
    const size_t rounds = 1 + Below(8);
    for (size_t i = 0; i < rounds; ++i) MutateOnce(s);
    return s;
  }

 private:
  size_t Below(size_t n) {
    // Returns a value from 0 to n - 1. The bounds are inclusive, and without the zero check n - 1
    // would wrap to the largest size_t.
    return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_);
  }

  void MutateOnce(std::string& s) {
    static constexpr char kInteresting[] = {'\0', '\xff', '\x80', '"', '\\', '{', '}', '[', ']',
                                            ':',  ',',    '\n',   ' ', '-',  '&', '*', '!', '#'};
    switch (Below(7)) {
      case 0:  // flip a bit
        if (!s.empty()) s[Below(s.size())] ^= static_cast<char>(1u << Below(8));
        break;
      case 1:  // an interesting byte
        if (!s.empty()) s[Below(s.size())] = kInteresting[Below(sizeof kInteresting)];
        break;
      case 2: {  // delete a range
        if (s.empty()) break;
        size_t at = Below(s.size());
        // The length stays within the string: with size 10 and at 7, the minimum is 3, so 1 to 3
        // bytes go.
        s.erase(at, 1 + Below(std::min<size_t>(s.size() - at, 64)));
        break;
      }
      case 3: {  // duplicate a range somewhere
        if (s.empty()) break;
        size_t at = Below(s.size());
        std::string chunk = s.substr(at, 1 + Below(std::min<size_t>(s.size() - at, 256)));
        // The size check limits growth by this case only.
        if (s.size() < (1u << 20)) s.insert(Below(s.size() + 1), chunk);
        break;
      }
      case 4:  // a dictionary token
        if (!dictionary_.empty())
          s.insert(Below(s.size() + 1), dictionary_[Below(dictionary_.size())]);
        break;
      case 5: {  // splice in a piece of another seed
        const std::string& other = seeds_[Below(seeds_.size())];
        if (other.empty()) break;
        size_t from = Below(other.size());
        s.insert(Below(s.size() + 1), other.substr(from, 1 + Below(other.size() - from)));
        break;
      }
      default:  // truncate
        s.resize(Below(s.size() + 1));
        break;
    }
  }

  std::mt19937 rng_;
  // Held by reference, so both vectors must outlive the mutator.
  const std::vector<std::string>& seeds_;
  const std::vector<std::string>& dictionary_;
};

}  // namespace

int Main(int argc, char** argv, const Target& target) {
  Options o;
  if (!ParseOptions(argc, argv, o)) {
    fmt::print(stderr, "usage: {} [-seconds N] [-runs N] [-seed N] CORPUS_DIR...\n", target.name);
    return 2;
  }
  std::vector<std::string> seeds = ReadCorpus(o.corpus_dirs);
  if (seeds.empty()) {
    fmt::print(stderr, "fuzz: no seed inputs\n");
    return 2;
  }
  crash_file = target.name + "-crash.input";
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(SaveCurrentInput);

  Mutator mutator(o.seed, seeds, target.dictionary);
  // Set before the seeds run, so their time counts against the limit.
  const auto stop = std::chrono::steady_clock::now() + std::chrono::duration<double>(o.seconds);
  long runs = 0;
  // Each seed runs unmodified whatever the limits, and counts towards the runs.
  for (const std::string& seed : seeds) {
    current_input = &seed;
    target.run(seed);
    ++runs;
  }
  while ((o.runs < 0 || runs < o.runs) && std::chrono::steady_clock::now() < stop) {
    std::string input = mutator.Next();
    current_input = &input;
    target.run(input);
    // The input is destroyed at the end of this iteration, so the callback must not be left with a
    // dangling pointer.
    current_input = nullptr;
    ++runs;
  }
  fmt::print(stderr, "fuzz: {}: {} runs, seed {}, no failure\n", target.name, runs, o.seed);
  return 0;
}

}  // namespace qob::tests::fuzz
