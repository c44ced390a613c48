#pragma once

// Spreading independent items over a few threads: the loop that copies
// blobs, lists tags, reads cached layers and asks registries for their
// latest versions.

#include <cstddef>
#include <functional>

namespace qob::base {

// Calls each(i) once for every i in [0, count), on up to `threads` threads
// (the calling thread among them), handing out the indexes in order, and
// returns once every call has returned. When no further thread can be
// started, the ones running take the rest. Calls run concurrently, so each
// guards whatever it shares. Once stop (when set) returns true, no further
// index is handed out; the indexes not handed out are never called.
void ParallelFor(std::size_t count, std::size_t threads,
                 const std::function<void(std::size_t)>& each,
                 const std::function<bool()>& stop = {});

}  // namespace qob::base
