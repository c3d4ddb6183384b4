// Compiled once per instruction set that Highway targets; the CPU picks one at the first call.
#include <cstddef>
#include <cstdint>

// foreach_target.h includes this file again for each target; the Highway headers must follow it.
// clang-format off
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "search/dot.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>
#include <hwy/contrib/dot/dot-inl.h>
// clang-format on

HWY_BEFORE_NAMESPACE();
namespace vorn::search {
namespace HWY_NAMESPACE {

// Four independent accumulators with fused multiply-add, unaligned loads, a masked tail:
// a single accumulator would be bound by the add latency instead of by memory.
inline float dot_one(const float* a, const float* b, std::size_t n) {
    const hwy::HWY_NAMESPACE::ScalableTag<float> d;
    return hwy::HWY_NAMESPACE::Dot::Compute<0>(d, a, b, n);
}

float dot_product_target(const float* a, const float* b, std::size_t n) { return dot_one(a, b, n); }

void dot_product_rows_target(const float* rows, std::size_t count, std::size_t dimension,
                             const float* query, float* scores) {
    for (std::size_t r = 0; r < count; ++r)
        scores[r] = dot_one(rows + r * dimension, query, dimension);
}

// dot_one of R rows with G queries, scored as a tile: each vector loaded once serves G or R
// multiply-adds. Every sum is taken in exactly dot_one's order, so the scores are bit for bit
// its own: dot_one keeps four accumulators, each a chain of its own (accumulator k takes the
// vectors k, k + 4, ... of its main loop; the first also the up to three whole vectors after it,
// the second the masked tail), reduced as (0 + 1) + (2 + 3). Those chains are independent, so
// they are run one after another here, which needs only R * G accumulators at a time.
template <std::size_t R, std::size_t G>
void dot_tile(const float* HWY_RESTRICT rows, const float* const* queries, std::size_t n,
              float* scores, std::size_t stride) {
    namespace hn = hwy::HWY_NAMESPACE;
    const hn::ScalableTag<float> d;
    using V = decltype(hn::Zero(d));
    const std::size_t N = hn::Lanes(d);
    if (n < N) {
        for (std::size_t g = 0; g < G; ++g) {
            for (std::size_t r = 0; r < R; ++r)
                scores[g * stride + r] = dot_one(rows + r * n, queries[g], n);
        }
        return;
    }
    const std::size_t main_end = n / (4 * N) * (4 * N);
    const std::size_t whole_end = n / N * N;
    HWY_ALIGN float chains[4][R * G * hn::MaxLanes(hn::ScalableTag<float>())];
    for (std::size_t chain = 0; chain < 4; ++chain) {
        V sum[R * G];
        for (V& s : sum) s = hn::Zero(d);
        const auto add = [&](std::size_t i, auto load) {
            V a[R];
            for (std::size_t r = 0; r < R; ++r) a[r] = load(rows + r * n + i);
            for (std::size_t g = 0; g < G; ++g) {
                const V b = load(queries[g] + i);
                for (std::size_t r = 0; r < R; ++r)
                    sum[r * G + g] = hn::MulAdd(a[r], b, sum[r * G + g]);
            }
        };
        const auto whole = [&](const float* p) { return hn::LoadU(d, p); };
        for (std::size_t i = chain * N; i < main_end; i += 4 * N) add(i, whole);
        if (chain == 0) {
            for (std::size_t i = main_end; i < whole_end; i += N) add(i, whole);
        } else if (chain == 1 && whole_end < n) {
            // The last N elements, with those already counted zeroed.
            const auto skip = hn::FirstN(d, N - (n - whole_end));
            add(n - N, [&](const float* p) { return hn::IfThenZeroElse(skip, hn::LoadU(d, p)); });
        }
        for (std::size_t k = 0; k < R * G; ++k) hn::Store(sum[k], d, chains[chain] + k * N);
    }
    for (std::size_t g = 0; g < G; ++g) {
        for (std::size_t r = 0; r < R; ++r) {
            const std::size_t k = (r * G + g) * N;
            const V low = hn::Add(hn::Load(d, chains[0] + k), hn::Load(d, chains[1] + k));
            const V high = hn::Add(hn::Load(d, chains[2] + k), hn::Load(d, chains[3] + k));
            scores[g * stride + r] = hn::GetLane(hn::SumOfLanes(d, hn::Add(low, high)));
        }
    }
}

// The tile: as many rows and queries as keep their accumulators and loaded vectors in registers.
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3
constexpr std::size_t TILE_ROWS = 4;
#else
constexpr std::size_t TILE_ROWS = 2;
#endif
constexpr std::size_t TILE_QUERIES = 4;

// The rows [0, count) for the G queries at `queries`, in tiles, then the rows left over.
template <std::size_t G>
void dot_rows_for(const float* rows, std::size_t count, std::size_t dimension,
                  const float* const* queries, float* scores) {
    std::size_t r = 0;
    for (; r + TILE_ROWS <= count; r += TILE_ROWS) {
        dot_tile<TILE_ROWS, G>(rows + r * dimension, queries, dimension, scores + r, count);
    }
    for (; r < count; ++r) {
        dot_tile<1, G>(rows + r * dimension, queries, dimension, scores + r, count);
    }
}

void dot_product_rows_many_target(const float* rows, std::size_t count, std::size_t dimension,
                                  const float* const* queries, std::size_t query_count,
                                  float* scores) {
#if HWY_HAVE_SCALABLE
    // Vectors of a size unknown at compile time cannot form arrays: one query at a time.
    for (std::size_t q = 0; q < query_count; ++q)
        dot_product_rows_target(rows, count, dimension, queries[q], scores + q * count);
#else
    std::size_t q = 0;
    for (; q + TILE_QUERIES <= query_count; q += TILE_QUERIES) {
        dot_rows_for<TILE_QUERIES>(rows, count, dimension, queries + q, scores + q * count);
    }
    for (; q < query_count; ++q) {
        dot_rows_for<1>(rows, count, dimension, queries + q, scores + q * count);
    }
#endif
}

void dot_product_listed_rows_target(const float* rows, const std::uint32_t* listed,
                                    std::size_t count, std::size_t dimension, const float* query,
                                    float* scores) {
    for (std::size_t i = 0; i < count; ++i)
        scores[i] = dot_one(rows + listed[i] * dimension, query, dimension);
}

}  // namespace HWY_NAMESPACE
}  // namespace vorn::search
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "search/dot.h"

namespace vorn::search {

HWY_EXPORT(dot_product_target);
HWY_EXPORT(dot_product_rows_target);
HWY_EXPORT(dot_product_rows_many_target);
HWY_EXPORT(dot_product_listed_rows_target);

float dot_product(const float* a, const float* b, std::size_t n) {
    return HWY_DYNAMIC_DISPATCH(dot_product_target)(a, b, n);
}

void dot_product_rows(const float* rows, std::size_t count, std::size_t dimension,
                      const float* query, float* scores) {
    HWY_DYNAMIC_DISPATCH(dot_product_rows_target)(rows, count, dimension, query, scores);
}

void dot_product_rows_many(const float* rows, std::size_t count, std::size_t dimension,
                           const float* const* queries, std::size_t query_count, float* scores) {
    HWY_DYNAMIC_DISPATCH(dot_product_rows_many_target)
    (rows, count, dimension, queries, query_count, scores);
}

void dot_product_listed_rows(const float* rows, const std::uint32_t* listed, std::size_t count,
                             std::size_t dimension, const float* query, float* scores) {
    HWY_DYNAMIC_DISPATCH(dot_product_listed_rows_target)
    (rows, listed, count, dimension, query, scores);
}

}  // namespace vorn::search
#endif  // HWY_ONCE
