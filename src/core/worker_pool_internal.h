// A look into the worker pool for tests and benchmarks.
#pragma once

#include <cstddef>

namespace vorn {

/// The number of threads that can work on one pool job at once (creates the pool if needed).
std::size_t pool_size();

}  // namespace vorn
