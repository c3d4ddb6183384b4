// Seeds for randomised tests: fresh on each run, replayable through VORN_TEST_SEED.
#pragma once

#include <cstddef>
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

/// The draws of a randomised test, from one seed.
class Random {
  public:
    explicit Random(std::uint64_t seed) : engine_(seed) {}

    /// A number in [0, n); n must be positive.
    std::size_t below(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine_);
    }
    bool chance(double p) { return std::bernoulli_distribution(p)(engine_); }
    template <class T, std::size_t N>
    const T& pick(const T (&items)[N]) {
        return items[below(N)];
    }

  private:
    std::mt19937_64 engine_;
};

}  // namespace vorn::testing
