// The plain kernel that the vectorised dot products are tested against.
#pragma once

#include <cstddef>

namespace vorn::search {

/// a[0] * b[0] + a[1] * b[1] + ..., added strictly from left to right.
inline float dot_product_reference(const float* a, const float* b, std::size_t n) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

}  // namespace vorn::search
