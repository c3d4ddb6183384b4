// Compiled once per instruction set that Highway targets; the CPU picks one at the first call.
#include <cstddef>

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

// dot_one of one row with G queries at once, each query's sums taken in exactly dot_one's order
// (the same four accumulators, remainder and tail, and reduction tree), so that the scores are
// bit for bit those of dot_one; the row is loaded once for all G.
template <std::size_t G>
void dot_group(const float* HWY_RESTRICT row, const float* const* queries, std::size_t n,
               float* scores, std::size_t stride) {
    namespace hn = hwy::HWY_NAMESPACE;
    const hn::ScalableTag<float> d;
    using V = decltype(hn::Zero(d));
    const std::size_t N = hn::Lanes(d);
    if (n < N) {
        for (std::size_t g = 0; g < G; ++g) scores[g * stride] = dot_one(row, queries[g], n);
        return;
    }
    V sum0[G], sum1[G], sum2[G], sum3[G];
    for (std::size_t g = 0; g < G; ++g) {
        sum0[g] = hn::Zero(d);
        sum1[g] = hn::Zero(d);
        sum2[g] = hn::Zero(d);
        sum3[g] = hn::Zero(d);
    }
    std::size_t i = 0;
    for (; i + 4 * N <= n; i += 4 * N) {
        const V a0 = hn::LoadU(d, row + i);
        for (std::size_t g = 0; g < G; ++g)
            sum0[g] = hn::MulAdd(a0, hn::LoadU(d, queries[g] + i), sum0[g]);
        const V a1 = hn::LoadU(d, row + i + N);
        for (std::size_t g = 0; g < G; ++g)
            sum1[g] = hn::MulAdd(a1, hn::LoadU(d, queries[g] + i + N), sum1[g]);
        const V a2 = hn::LoadU(d, row + i + 2 * N);
        for (std::size_t g = 0; g < G; ++g)
            sum2[g] = hn::MulAdd(a2, hn::LoadU(d, queries[g] + i + 2 * N), sum2[g]);
        const V a3 = hn::LoadU(d, row + i + 3 * N);
        for (std::size_t g = 0; g < G; ++g)
            sum3[g] = hn::MulAdd(a3, hn::LoadU(d, queries[g] + i + 3 * N), sum3[g]);
    }
    for (; i + N <= n; i += N) {
        const V a = hn::LoadU(d, row + i);
        for (std::size_t g = 0; g < G; ++g)
            sum0[g] = hn::MulAdd(a, hn::LoadU(d, queries[g] + i), sum0[g]);
    }
    if (const std::size_t remaining = n - i; remaining != 0) {
        // The last N elements, with those already counted zeroed, as dot_one takes its tail.
        i += remaining - N;
        const auto skip = hn::FirstN(d, N - remaining);
        const V a = hn::IfThenZeroElse(skip, hn::LoadU(d, row + i));
        for (std::size_t g = 0; g < G; ++g) {
            const V b = hn::IfThenZeroElse(skip, hn::LoadU(d, queries[g] + i));
            sum1[g] = hn::MulAdd(a, b, sum1[g]);
        }
    }
    for (std::size_t g = 0; g < G; ++g) {
        const V total = hn::Add(hn::Add(sum0[g], sum1[g]), hn::Add(sum2[g], sum3[g]));
        scores[g * stride] = hn::GetLane(hn::SumOfLanes(d, total));
    }
}

// Queries taken together per row: as many as keep their accumulators in registers.
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3
constexpr std::size_t QUERY_GROUP = 4;
#else
constexpr std::size_t QUERY_GROUP = 2;
#endif

void dot_product_rows_many_target(const float* rows, std::size_t count, std::size_t dimension,
                                  const float* const* queries, std::size_t query_count,
                                  float* scores) {
#if HWY_HAVE_SCALABLE
    // Vectors of a size unknown at compile time cannot form arrays: one query at a time.
    for (std::size_t q = 0; q < query_count; ++q)
        dot_product_rows_target(rows, count, dimension, queries[q], scores + q * count);
#else
    std::size_t q = 0;
    for (; q + QUERY_GROUP <= query_count; q += QUERY_GROUP) {
        for (std::size_t r = 0; r < count; ++r) {
            dot_group<QUERY_GROUP>(rows + r * dimension, queries + q, dimension,
                                   scores + q * count + r, count);
        }
    }
    for (; q < query_count; ++q) {
        for (std::size_t r = 0; r < count; ++r) {
            dot_group<1>(rows + r * dimension, queries + q, dimension, scores + q * count + r,
                         count);
        }
    }
#endif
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

}  // namespace vorn::search
#endif  // HWY_ONCE
