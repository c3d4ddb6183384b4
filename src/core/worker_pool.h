// The process-wide worker pool that runs the parallel parts of queries and index builds.
#pragma once

#include <cstddef>
#include <functional>

namespace vorn {

/// Whether the calling thread runs a pool job: as one of the pool's workers, or having entered it
/// from outside.
bool inside_pool();

/// Runs `work` inside the process-wide worker pool (parallel algorithms called from it use the
/// pool's workers, and the calling thread takes part). An exception thrown by `work` or by any of
/// its parallel parts is rethrown here.
void run_in_pool(const std::function<void()>& work);

/// Runs both tasks in the pool and returns when both have finished; an exception of either is
/// rethrown here.
void fork_join(const std::function<void()>& first, const std::function<void()>& second);

/// Calls body(begin, end) over slices of [0, count), at least `grain` positions each except the
/// last, in the pool; returns when every slice is done.
void parallel_for(std::size_t count, std::size_t grain,
                  const std::function<void(std::size_t, std::size_t)>& body);

}  // namespace vorn
