// Single-precision dot products over contiguous vectors, on the widest instruction set the CPU has.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::search {

/// The sum of a[i] * b[i] for i < n, accumulated in single precision, in no fixed order.
float dot_product(const float* a, const float* b, std::size_t n);

/// scores[r] = dot_product(rows + r * dimension, query, dimension) for every r < count.
void dot_product_rows(const float* rows, std::size_t count, std::size_t dimension,
                      const float* query, float* scores);

/// scores[q * count + r] = dot_product(rows + r * dimension, queries[q], dimension) for every
/// q < query_count and r < count, bit for bit, in one pass over the rows.
void dot_product_rows_many(const float* rows, std::size_t count, std::size_t dimension,
                           const float* const* queries, std::size_t query_count, float* scores);

/// scores[i] = dot_product(rows + listed[i] * dimension, query, dimension) for every i < count.
void dot_product_listed_rows(const float* rows, const std::uint32_t* listed, std::size_t count,
                             std::size_t dimension, const float* query, float* scores);

}  // namespace vorn::search
