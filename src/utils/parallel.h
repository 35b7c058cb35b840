#pragma once

#include <cstddef>
#include <functional>

// The process-wide data-parallel pool: one set of worker threads for loops whose iterations are
// independent (similarity matrices, per-node graph work, label matching).
namespace tesvani::utils::parallel {

//! Threads that work on a loop started now: the calling thread plus pool workers, one per
//! processor the caller may use (its affinity mask, read at each call).
std::size_t thread_count();

//! Runs `body(begin, end)` over [0, n) cut into consecutive chunks of `chunk` items (0: about
//! four chunks per thread) on the pool; the calling thread takes chunks too and returns when
//! every chunk is done. A call from inside a chunk runs inline. `body` must not throw and may
//! run on any thread; chunks run in no particular order.
void for_each_chunk(std::size_t n, std::size_t chunk,
                    const std::function<void(std::size_t begin, std::size_t end)>& body);

}  // namespace tesvani::utils::parallel
