// Kernel micro-benchmark of the vector ranking: ms per query for 100k x 384 float32 vectors,
// top 10, sequential and sliced, with and without a filter; beside it the machine's read
// bandwidth and the cost of entering the worker pool. Run:
// build/<dir>/benchmarks/vector_search_bench
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "search/vector_search.h"
#include "search/vector_search_internal.h"
#include "core/worker_pool.h"
#include "core/worker_pool_internal.h"

namespace {

using Clock = std::chrono::steady_clock;
using vorn::search::ScanMode;

constexpr std::size_t ROWS = 100000;
constexpr std::size_t DIMENSION = 384;
constexpr std::size_t TOP_K = 10;
constexpr int REPEATS = 21;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Sums 64-bit words: vectorised integer adds, so the loop waits on memory, not on the adder.
std::uint64_t sum_words(const std::uint64_t* words, std::size_t count) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += words[i];
    return sum;
}

// Best read bandwidth in GB/s over a buffer much larger than the caches, on one thread or on the
// pool.
double read_bandwidth(bool on_pool) {
    const std::size_t count = std::size_t{64} << 20;  // 512 MiB
    std::vector<std::uint64_t> words(count);
    for (std::size_t i = 0; i < count; ++i) words[i] = i;
    double best = 1e30;
    std::uint64_t check = 0;
    for (int r = 0; r < 5; ++r) {
        const auto start = Clock::now();
        if (on_pool) {
            std::atomic<std::uint64_t> total{0};
            vorn::parallel_for(count, count / 64, [&](std::size_t begin, std::size_t end) {
                total += sum_words(words.data() + begin, end - begin);
            });
            check += total.load();
        } else {
            check += sum_words(words.data(), count);
        }
        best = std::min(best, ms_since(start));
    }
    if (check == 42) std::printf("(unlikely)\n");
    return static_cast<double>(count * sizeof(std::uint64_t)) / (best * 1e6);
}

double entry_micros() {
    const int calls = 20000;
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) vorn::fork_join([] {}, [] {});
    return ms_since(start) * 1000.0 / calls;
}

}  // namespace

int main() {
    std::mt19937_64 random(7);
    std::normal_distribution<float> normal;
    std::vector<float> data(ROWS * DIMENSION);
    for (float& x : data) x = normal(random);
    std::vector<float> query(DIMENSION);
    for (float& x : query) x = normal(random);
    const vorn::search::VectorRows rows{data.data(), ROWS, DIMENSION};
    const double megabytes = static_cast<double>(data.size() * sizeof(float)) / 1e6;

    std::printf("pool threads: %zu\n", vorn::pool_size());
    const double bandwidth_one = read_bandwidth(false);
    const double bandwidth_pool = read_bandwidth(true);
    std::printf("read bandwidth: %.1f GB/s on one thread, %.1f GB/s on the pool\n", bandwidth_one,
                bandwidth_pool);

    const std::function<bool(std::size_t)> tenth = [](std::size_t i) { return i % 10 == 0; };
    struct Run {
        const char* name;
        ScanMode mode;
        const std::function<bool(std::size_t)>* accept;
        double bandwidth;
    };
    const Run runs[] = {
        {"sequential", ScanMode::sequential, nullptr, bandwidth_one},
        {"sequential, 10% filter", ScanMode::sequential, &tenth, bandwidth_one},
        {"sliced", ScanMode::sliced, nullptr, bandwidth_pool},
        {"sliced, 10% filter", ScanMode::sliced, &tenth, bandwidth_pool},
    };
    std::printf("%zu x %zu float32 (%.1f MB), top %zu:\n", ROWS, DIMENSION, megabytes, TOP_K);
    for (const Run& run : runs) {
        const std::function<bool(std::size_t)> none;
        const auto& accept = run.accept ? *run.accept : none;
        std::vector<double> times;
        std::size_t found = 0;
        for (int r = 0; r < REPEATS; ++r) {
            const auto start = Clock::now();
            found +=
                vorn::search::embedding_search_with(rows, query.data(), TOP_K, accept, run.mode)
                    .size();
            times.push_back(ms_since(start));
        }
        // On a shared machine the best run shows what the code can do; the median what it got.
        const double best = *std::min_element(times.begin(), times.end());
        const double gbps = megabytes / best;  // MB per ms is GB per s
        std::printf(
            "  %-24s median %6.2f ms, best %6.2f ms = %5.1f GB/s = %3.0f%% of read bandwidth\n",
            run.name, median(times), best, gbps, 100.0 * gbps / run.bandwidth);
        if (found != REPEATS * TOP_K) std::printf("  unexpected result size\n");
    }

    std::printf("fork_join of two empty tasks: %.2f us from the main thread", entry_micros());
    double other = 0;
    std::thread([&] { other = entry_micros(); }).join();
    std::printf(", %.2f us from another thread\n", other);
}
