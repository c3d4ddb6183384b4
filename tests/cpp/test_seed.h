// Seeds for randomised tests: fresh on each run, replayable through VORN_TEST_SEED.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>

namespace vorn::testing {

/// A fresh seed, or the one in VORN_TEST_SEED; printed so that a failure can be replayed.
inline std::uint64_t test_seed(const char* what) {
    std::uint64_t seed = 0;
    if (const char* given = std::getenv("VORN_TEST_SEED")) {
        seed = std::strtoull(given, nullptr, 10);
    } else {
        seed = std::random_device{}();
    }
    std::cout << what << " seed " << seed << " (rerun with VORN_TEST_SEED=" << seed << ")\n";
    return seed;
}

}  // namespace vorn::testing
