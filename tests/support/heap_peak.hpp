#pragma once

// The most heap a stretch of a test holds at once, counted by the
// sanitizer's allocator as each block is allocated and freed: exact, and
// the same however busy the machine is. Counts every thread's blocks; one
// measurement at a time in a process.

#include <cstddef>

namespace qob::tests::support {

class HeapPeak {
 public:
  // Whether the build counts blocks (the sanitizer builds); without, the
  // figures stay 0.
  static bool Supported();

  // Starts counting from the heap held now.
  HeapPeak();
  // Stops counting.
  ~HeapPeak();
  HeapPeak(const HeapPeak&) = delete;
  HeapPeak& operator=(const HeapPeak&) = delete;

  // The most bytes held at once since the start, beyond what was held then.
  std::size_t Peak() const;
  // The bytes held now beyond what was held at the start (0 when less).
  std::size_t Now() const;
};

}  // namespace qob::tests::support
