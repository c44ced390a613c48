#include "core/base/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace qob::base {

void ParallelFor(std::size_t count, std::size_t threads,
                 const std::function<void(std::size_t)>& each, const std::function<bool()>& stop) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < count; i = next++) {
      if (stop && stop()) return;
      each(i);
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < std::min(threads, count); ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no thread to be had: the ones running take the rest
    }
  }
  work();
  for (std::thread& helper : helpers) helper.join();
}

}  // namespace qob::base
