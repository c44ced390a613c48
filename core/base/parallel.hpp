#pragma once

// Spreading independent items over a few threads: the loop that copies
// blobs, lists tags, reads cached layers and asks registries for their
// latest versions.

#include <cstddef>
#include <functional>

#include "core/base/context.hpp"
#include "core/base/error.hpp"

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

// ParallelFor of each(item_ctx, i), where item_ctx derives from ctx and is
// cancelled by the first failure, after which no further index is handed
// out. Returns that first failure (the later ones may be its
// cancellation); else ctx's own error when ctx ended, since some items may
// then never have run; else no error.
[[nodiscard]] Error ParallelForFirstError(
    const Context& ctx, std::size_t count, std::size_t threads,
    const std::function<Error(const Context& item_ctx, std::size_t i)>& each);

}  // namespace qob::base
