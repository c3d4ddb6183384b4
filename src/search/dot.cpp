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
HWY_EXPORT(dot_product_listed_rows_target);

float dot_product(const float* a, const float* b, std::size_t n) {
    return HWY_DYNAMIC_DISPATCH(dot_product_target)(a, b, n);
}

void dot_product_rows(const float* rows, std::size_t count, std::size_t dimension,
                      const float* query, float* scores) {
    HWY_DYNAMIC_DISPATCH(dot_product_rows_target)(rows, count, dimension, query, scores);
}

void dot_product_listed_rows(const float* rows, const std::uint32_t* listed, std::size_t count,
                             std::size_t dimension, const float* query, float* scores) {
    HWY_DYNAMIC_DISPATCH(dot_product_listed_rows_target)
    (rows, listed, count, dimension, query, scores);
}

}  // namespace vorn::search
#endif  // HWY_ONCE
